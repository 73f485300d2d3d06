#include "plugins/lws7/s7lateparts.h"

#include <QtTest>

namespace {

const QString c_late = QStringLiteral("of the PLC's parts are read less often than half their "
                                      "refresh");
const QString c_onTime = QStringLiteral("The PLC's parts are read at their refresh again");

// Two parts of a refresh of 1 s, each read every everyMs from fromMs to toMs (exclusive), taking
// tookMs; the lines told.
QStringList readEvery(S7LateParts* late, qint64 fromMs, qint64 toMs, qint64 everyMs,
                      qint64 tookMs = 5)
{
    QStringList lines;
    for (qint64 at = fromMs; at < toMs; at += everyMs)
        for (int part = 0; part < 2; ++part)
            lines += late->readSucceeded(part, at + part * tookMs, tookMs);
    return lines;
}

} // namespace

class TestS7LateParts : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_late = S7LateParts();
        m_late.addPart(QStringLiteral("State (DB1, offset 0, 2 bytes)"), 1000);
        m_late.addPart(QStringLiteral("Operating data (DB2, offset 0, 24 bytes)"), 1000);
    }

    // Parts read at a fraction of their refresh over 10 s: late below half, on time again from
    // four fifths.
    void lateAndOnTime_data()
    {
        QTest::addColumn<qint64>("everyMs");
        QTest::addColumn<bool>("late");

        QTest::newRow("at their refresh") << qint64(1000) << false;
        QTest::newRow("at two thirds of it") << qint64(1500) << false;
        QTest::newRow("at a little more than half of it") << qint64(1800) << false;
        QTest::newRow("at two fifths of it") << qint64(2500) << true;
        QTest::newRow("once in 10 s") << qint64(10000) << true;
    }

    void lateAndOnTime()
    {
        QFETCH(qint64, everyMs);
        QFETCH(bool, late);
        const QStringList lines = readEvery(&m_late, 0, 60000, everyMs, 700);
        QCOMPARE(m_late.late(0), late);
        QCOMPARE(lines.filter(c_late).size(), late ? 1 : 0);
        if (late)
            QVERIFY2(lines.first().startsWith(QStringLiteral("1 ") + c_late) &&
                         lines.first().contains(QStringLiteral("the PLC takes 0.70 s a read")),
                     qPrintable(lines.first()));
    }

    // Told as it begins and as it ends, at most once a minute: a spell that begins within the
    // minute of the last such line is told once that minute is over, if it lasts.
    void toldOncePerSpell()
    {
        QStringList lines = readEvery(&m_late, 0, 30000, 4000);
        QCOMPARE(lines.filter(c_late).size(), 1);
        lines = readEvery(&m_late, 30000, 50000, 1000);
        QCOMPARE(lines, QStringList{c_onTime + "; the PLC takes 0.01 s a read on average."});
        // Late again within the minute, until after it.
        lines = readEvery(&m_late, 50000, 62000, 4000);
        QCOMPARE(lines, QStringList());
        lines = readEvery(&m_late, 62000, 100000, 1000);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.first().contains(c_late), qPrintable(lines.first()));
        QVERIFY2(lines.last().startsWith(c_onTime), qPrintable(lines.last()));
    }

    // A failed read of a part is told by lines of its own: the part's stretch begins anew, so a
    // part held for its failures is not told late besides. A failed connect begins every
    // stretch anew.
    void failuresBeginTheStretch_data()
    {
        QTest::addColumn<bool>("ownFailures");

        QTest::newRow("the part's own failures") << true;
        QTest::newRow("failed connects") << false;
    }

    void failuresBeginTheStretch()
    {
        QFETCH(bool, ownFailures);
        QStringList lines;
        // Part 0 read every 9 s, after a failed read of it or a failed connect; part 1 read at
        // its refresh, or with part 0.
        for (qint64 at = 0; at < 120000; at += 1000) {
            const bool round = at % 9000 == 0;
            if (round && ownFailures)
                m_late.failed(0);
            if (round && !ownFailures)
                m_late.disturbed();
            if (round)
                lines += m_late.readSucceeded(0, at, 5);
            if (round || ownFailures)
                lines += m_late.readSucceeded(1, at + 5, 5);
        }
        QCOMPARE(lines, QStringList());
    }

private:
    S7LateParts m_late;
};

QTEST_GUILESS_MAIN(TestS7LateParts)
#include "tst_s7lateparts.moc"
