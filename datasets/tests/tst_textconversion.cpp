/*
 * Table-driven tests for the text conversions: each _data slot fills rows of input and expected
 * output, and the slot of the same name fetches one row at a time, calls the global function and
 * compares. An invalid expected date-time in a row means the call must return a null date-time.
 * The clock test takes many currentLocalTime readings, each between two raw millisecond readings,
 * and checks both the instant and the local-time fields of every reading.
 */
#include "datasets/textconversion.h"
#include "tests/support/testdeadline.h"

#include <QTest>
#include <QTimeZone>

class TestTextConversion : public QObject
{
    Q_OBJECT

private slots:
    void stringToTime_data();
    void stringToTime();
    void stringToBool_data();
    void stringToBool();
    void currentLocalTimeIsTheLocalClock();
};

void TestTextConversion::stringToTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected");

    const QDate day(2024, 1, 5);
    QTest::newRow("iso with T and milliseconds, local")
        << "2024-01-05T10:11:12.345" << QDateTime(day, QTime(10, 11, 12, 345), Qt::LocalTime);
    QTest::newRow("iso with milliseconds, UTC")
        << "2024-01-05T10:11:12.345Z" << QDateTime(day, QTime(10, 11, 12, 345), Qt::UTC);
    QTest::newRow("iso without milliseconds, offset")
        << "2024-01-05T10:11:12+02:00"
        << QDateTime(day, QTime(10, 11, 12), Qt::OffsetFromUTC, 7200);
    QTest::newRow("colon milliseconds keep their milliseconds")
        << "2024-01-05 10:11:12:123" << QDateTime(day, QTime(10, 11, 12, 123), Qt::LocalTime);
    // Digits after the third colon are read as a plain number, so "45" is 45 ms, not the 450 ms
    // that a decimal fraction would give.
    QTest::newRow("colon with two millisecond digits")
        << "2024-01-05 10:11:12:45" << QDateTime(day, QTime(10, 11, 12, 45), Qt::LocalTime);
    QTest::newRow("colon with one millisecond digit")
        << "2024-01-05 10:11:12:7" << QDateTime(day, QTime(10, 11, 12, 7), Qt::LocalTime);
    // Not a time the machines write; taking it as 10:11:12 would hide that.
    QTest::newRow("colon with four digits") << "2024-01-05 10:11:12:1234" << QDateTime();
    QTest::newRow("full-stop milliseconds")
        << "2024-01-05 10:11:12.456" << QDateTime(day, QTime(10, 11, 12, 456), Qt::LocalTime);
    QTest::newRow("seconds only, local")
        << "2024-01-05 10:11:12" << QDateTime(day, QTime(10, 11, 12), Qt::LocalTime);
    // Day-first text fits none of the forms that are tried, so the result must be null rather than
    // a guessed day.
    QTest::newRow("day first with dots") << "05.01.2024 10:11:12" << QDateTime();
    QTest::newRow("empty") << "" << QDateTime();
    QTest::newRow("no such day") << "2024-02-30 10:11:12" << QDateTime();
    // The colon form is recognised by its shape alone, so an impossible hour must yield null here
    // instead of falling through to the ISO parser.
    QTest::newRow("colon milliseconds, no such hour") << "2024-01-05 25:11:12:123" << QDateTime();
}

void TestTextConversion::stringToTime()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);

    const QDateTime actual = ::stringToTime(text);
    if (!expected.isValid()) {
        // Null and invalid are both required, because failure rows expect a default-constructed
        // date-time; on failure the message prints what was read instead.
        QVERIFY2(actual.isNull() && !actual.isValid(),
                 qPrintable(actual.toString(Qt::ISODateWithMs)));
        return;
    }
    // Compare the written form as well: equal instants in different zones would hide a wrong time
    // zone.
    QCOMPARE(actual, expected);
    QCOMPARE(actual.timeSpec(), expected.timeSpec());
    QCOMPARE(actual.toString(Qt::ISODateWithMs), expected.toString(Qt::ISODateWithMs));
}

void TestTextConversion::stringToBool_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<bool>("ok");

    QTest::newRow("yes") << "yes" << true << true;
    QTest::newRow("Ja") << "Ja" << true << true;
    QTest::newRow("wahr") << "wahr" << true << true;
    QTest::newRow("TRUE") << "TRUE" << true << true;
    QTest::newRow("1") << "1" << true << true;
    QTest::newRow("nein") << "nein" << false << true;
    QTest::newRow("Falsch") << "Falsch" << false << true;
    QTest::newRow("no") << "no" << false << true;
    QTest::newRow("false") << "false" << false << true;
    QTest::newRow("0") << "0" << false << true;
    QTest::newRow("2") << "2" << false << false;
    QTest::newRow("empty") << "" << false << false;
    // Blanks are not trimmed: the upper-cased text must equal a whole word of a list, so " yes" is
    // no word and ok turns false.
    QTest::newRow("blank before") << " yes" << false << false;
    QTest::newRow("blank after") << "ja " << false << false;
}

void TestTextConversion::stringToBool()
{
    QFETCH(QString, text);
    QFETCH(bool, expected);
    QFETCH(bool, ok);

    // actualOk starts as the opposite of the expected flag, so the row fails if any path of
    // stringToBool leaves ok untouched.
    bool actualOk = !ok;
    QCOMPARE(::stringToBool(text, actualOk), expected);
    QCOMPARE(actualOk, ok);
}

void TestTextConversion::currentLocalTimeIsTheLocalClock()
{
    // Shared readings must still be exactly what a reading of their own would give.
    QDateTime first;
    // A thousand back-to-back calls mostly fall within one millisecond, so most results are the
    // shared reading, and each one must still match a fresh conversion.
    for (int i = 0; i < 1000; ++i) {
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QDateTime now = currentLocalTime();
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(now.timeSpec(), Qt::LocalTime);
        // The reading must lie between the raw readings taken before and after it, so a reading
        // kept from an earlier millisecond would fall below before.
        QVERIFY(now.toMSecsSinceEpoch() >= before && now.toMSecsSinceEpoch() <= after);
        const QDateTime own =
            QDateTime::fromMSecsSinceEpoch(now.toMSecsSinceEpoch(), Qt::LocalTime);
        // Date, time, offset and daylight flag are compared one by one, because QDateTime equality
        // compares instants only and would let wrong local fields pass.
        QCOMPARE(now.date(), own.date());
        QCOMPARE(now.time(), own.time());
        QCOMPARE(now.offsetFromUtc(), own.offsetFromUtc());
        QCOMPARE(now.isDaylightTime(), own.isDaylightTime());
        if (!first.isValid())
            first = now;
    }
    // After the loop the clock must move past the first reading, so the shared reading has to be
    // renewed rather than kept.
    CORVANE_TRY_VERIFY(currentLocalTime() > first);
}

QTEST_GUILESS_MAIN(TestTextConversion)
#include "tst_textconversion.moc"
