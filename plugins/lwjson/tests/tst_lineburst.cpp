// A burst of lines that peers can repeat without end costs two: the first, written by the
// caller, and after the quiet period of 10 s without another, one with the count of the whole
// burst; a burst of one needs no second line. The clock is moved by hand.
#include "lineburst.h"
#include "simulation/virtualclock.h"
#include "tests/support/logcapture.h"

#include <QLoggingCategory>
#include <QTest>

namespace {
Q_LOGGING_CATEGORY(lcBurst, "burst")

// The lines written, as the stream wrote their text: quoted.
QStringList told(const LogCapture& log)
{
    QStringList lines;
    for (QString line : log.lines(QtWarningMsg))
        lines.append(line.remove(QLatin1Char('"')));
    return lines;
}

// Runs the timers the clock has due by `at`, in order.
void moveTo(VirtualClock& clock, qint64 at)
{
    for (qint64 due = clock.nextDue(); due >= 0 && due <= at; due = clock.nextDue()) {
        clock.setNow(due);
        clock.runDue();
    }
    clock.setNow(at);
}
} // namespace

class TestLineBurst : public QObject
{
    Q_OBJECT

private slots:
    void burstEndsWithItsCount_data()
    {
        // When each count comes (ms on the clock) and how many it adds.
        QTest::addColumn<QList<qint64>>("times");
        QTest::addColumn<QList<int>>("counts");
        // The lines that begin a burst, and the counts told when bursts end.
        QTest::addColumn<int>("begun");
        QTest::addColumn<QStringList>("told");

        QTest::newRow("one") << QList<qint64>{0} << QList<int>{1} << 1 << QStringList{};
        QTest::newRow("two") << QList<qint64>{0, 100} << QList<int>{1, 1} << 1
                             << QStringList{QStringLiteral("2 in all")};
        QTest::newRow("one of several at once")
            << QList<qint64>{0} << QList<int>{3} << 1 << QStringList{QStringLiteral("3 in all")};
        // Each line puts the end off by the quiet period.
        QTest::newRow("kept going past the quiet period")
            << QList<qint64>{0, 9000, 18000, 27000} << QList<int>{1, 1, 1, 1} << 1
            << QStringList{QStringLiteral("4 in all")};
        QTest::newRow("two bursts")
            << QList<qint64>{0, 100, 10100, 10200} << QList<int>{1, 1, 2, 1} << 2
            << QStringList{QStringLiteral("2 in all"), QStringLiteral("3 in all")};
        QTest::newRow("just within the quiet period")
            << QList<qint64>{0, 9999} << QList<int>{1, 1} << 1
            << QStringList{QStringLiteral("2 in all")};
    }

    void burstEndsWithItsCount()
    {
        QFETCH(QList<qint64>, times);
        QFETCH(QList<int>, counts);
        QFETCH(int, begun);
        QFETCH(QStringList, told);

        LogCapture log("burst");
        VirtualClock clock;
        LineBurst burst(lcBurst, QStringLiteral("%1 in all"), clock);
        int began = 0;
        for (int i = 0; i < times.size(); ++i) {
            moveTo(clock, times.at(i));
            if (burst.add(counts.at(i)))
                ++began;
        }
        QCOMPARE(began, begun);
        // Not yet: the quiet period has not passed since the last.
        moveTo(clock, times.last() + 9999);
        QCOMPARE(::told(log), told.mid(0, told.size() - 1));
        moveTo(clock, times.last() + 10000);
        QCOMPARE(::told(log), told);
        QCOMPARE(burst.count(), 0);
    }

    // What a burst still open has counted is told when it is ended, or when it goes.
    void openBurstIsToldAtItsEnd()
    {
        LogCapture log("burst");
        VirtualClock clock;
        {
            LineBurst burst(lcBurst, QStringLiteral("%1 in all"), clock);
            QVERIFY(burst.begins());
            QVERIFY(!burst.begins());
            burst.end();
            QCOMPARE(told(log), QStringList{QStringLiteral("2 in all")});
            QVERIFY(burst.begins());
            QVERIFY(!burst.add(4));
        }
        QCOMPARE(told(log), (QStringList{QStringLiteral("2 in all"), QStringLiteral("5 in all")}));
    }
};

QTEST_GUILESS_MAIN(TestLineBurst)
#include "tst_lineburst.moc"
