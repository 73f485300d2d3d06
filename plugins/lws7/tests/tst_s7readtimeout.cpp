#include "plugins/lws7/s7readtimeout.h"

#include <QtTest>

class TestS7ReadTimeout : public QObject
{
    Q_OBJECT

private slots:
    void timeout_data()
    {
        QTest::addColumn<int>("answers");
        QTest::addColumn<qint64>("answerMs");
        QTest::addColumn<qint64>("slowestMs");
        QTest::addColumn<int>("fullMs");
        QTest::addColumn<int>("timeout");

        QTest::newRow("too few answers: the client's")
            << 7 << qint64(5) << qint64(5) << 3000 << 3000;
        QTest::newRow("quick answers: 1 s") << 8 << qint64(5) << qint64(5) << 3000 << 1000;
        QTest::newRow("four times the slowest") << 32 << qint64(5) << qint64(500) << 3000 << 2000;
        QTest::newRow("at most the client's") << 32 << qint64(5) << qint64(900) << 3000 << 3000;
        QTest::newRow("a slow part keeps it") << 32 << qint64(2500) << qint64(2500) << 3000 << 3000;
        QTest::newRow("a client's shorter time-out") << 32 << qint64(5) << qint64(5) << 500 << 500;
    }

    // answers reads of parts 1 to 3 answered in answerMs, the first of them in slowestMs, one
    // a second.
    void timeout()
    {
        QFETCH(int, answers);
        QFETCH(qint64, answerMs);
        QFETCH(qint64, slowestMs);
        QFETCH(int, fullMs);
        QFETCH(int, timeout);
        S7ReadTimeout timeouts;
        for (int i = 0; i < answers; ++i)
            timeouts.answered(1 + i % 3, i == 0 ? slowestMs : answerMs, 1000 * i);
        QCOMPARE(timeouts.timeoutMs(0, fullMs, 1000 * answers), timeout);
    }

    // For the PLC, the slowest of its last 32 answers counts.
    void slowAnswerForgotten()
    {
        S7ReadTimeout timeouts;
        timeouts.answered(1, 700, 0);
        for (int i = 0; i < 31; ++i)
            timeouts.answered(2, 5, i);
        QCOMPARE(timeouts.timeoutMs(0, 3000, 100), 2800);
        timeouts.answered(2, 5, 100);
        QCOMPARE(timeouts.timeoutMs(0, 3000, 100), 1000);
    }

    // A part the PLC answered slowly keeps a time-out four times that answer for five minutes at
    // least, however many quick answers of its own or of other parts come between its reads; the
    // others get theirs. After fifteen minutes without a slow answer it gets the PLC's.
    void slowPartKeepsItsOwn_data()
    {
        QTest::addColumn<qint64>("quickFromMs");
        QTest::addColumn<int>("part0");

        QTest::newRow("right after") << qint64(1000) << 3000;
        QTest::newRow("four minutes after") << qint64(240000) << 3000;
        QTest::newRow("five minutes after") << qint64(300000) << 3000;
        QTest::newRow("fifteen minutes after") << qint64(900000) << 1000;
    }

    void slowPartKeepsItsOwn()
    {
        QFETCH(qint64, quickFromMs);
        QFETCH(int, part0);
        S7ReadTimeout timeouts;
        timeouts.answered(0, 2500, 0);
        qint64 now = quickFromMs;
        for (int i = 0; i < 100; ++i, now += 10) {
            timeouts.answered(0, 5, now);
            timeouts.answered(1, 5, now);
        }
        QCOMPARE(timeouts.timeoutMs(0, 3000, now), part0);
        QCOMPARE(timeouts.timeoutMs(1, 3000, now), 1000);
    }

    // After a read timed out, every read waits the whole time-out until the PLC answers one: a
    // PLC that became slow, as under load, costs that one read, and its next answer is learned.
    // The part whose read was cut short waits the whole time-out at its next try, answered or
    // not by then, so that a part that became slow on its own is read.
    void afterATimeOut()
    {
        S7ReadTimeout timeouts;
        for (int i = 0; i < 8; ++i)
            timeouts.answered(1, 5, i);
        QCOMPARE(timeouts.timeoutMs(1, 3000, 10), 1000);
        timeouts.timedOut(2, 1000, 3000, 1010);
        QCOMPARE(timeouts.timeoutMs(2, 3000, 1010), 3000);
        QCOMPARE(timeouts.timeoutMs(1, 3000, 1010), 3000);
        timeouts.answered(1, 1500, 2510);
        QCOMPARE(timeouts.timeoutMs(1, 3000, 2510), 3000);
        QCOMPARE(timeouts.timeoutMs(3, 3000, 2510), 3000);
        QCOMPARE(timeouts.timeoutMs(2, 3000, 2510), 3000);
        for (int i = 0; i < 32; ++i)
            timeouts.answered(3, 5, 3000 + i);
        QCOMPARE(timeouts.timeoutMs(3, 3000, 3100), 1000);
        QCOMPARE(timeouts.timeoutMs(2, 3000, 3100), 3000);
        timeouts.answered(2, 5, 3200);
        QCOMPARE(timeouts.timeoutMs(2, 3000, 3200), 1000);
    }

    // After a time-out, a new connection the PLC set up quickly ends the whole wait of every read
    // but the part's own next try: the PLC is not slow as a whole, the answer was lost. One it
    // set up slowly does not. A part cut short again within five minutes of a whole try that was
    // answered waits as the PLC's answers ask: a link that loses an answer now and then costs
    // each loss its learned wait.
    void afterATimeOutAndANewConnection_data()
    {
        QTest::addColumn<qint64>("connectMs");
        QTest::addColumn<int>("timeout");

        QTest::newRow("set up quickly") << qint64(5) << 1000;
        QTest::newRow("set up slowly") << qint64(2500) << 3000;
    }

    void afterATimeOutAndANewConnection()
    {
        QFETCH(qint64, connectMs);
        QFETCH(int, timeout);
        S7ReadTimeout timeouts;
        for (int i = 0; i < 8; ++i)
            timeouts.answered(1, 5, i);
        timeouts.timedOut(2, 1000, 3000, 1000);
        timeouts.connected(connectMs);
        QCOMPARE(timeouts.timeoutMs(1, 3000, 1100), timeout);
        QCOMPARE(timeouts.timeoutMs(2, 3000, 1100), 3000);
        timeouts.answered(2, 5, 4000);
        timeouts.timedOut(2, 1000, 3000, 60000);
        timeouts.connected(5);
        QCOMPARE(timeouts.timeoutMs(2, 3000, 60100), 1000);
        timeouts.timedOut(2, 1000, 3000, 305000);
        QCOMPARE(timeouts.timeoutMs(2, 3000, 305100), 3000);
    }

    // A part left unanswered for the whole time-out is not slow but unanswered: its later tries
    // wait as long as the PLC's answers ask, and the whole time-out again after five minutes at
    // the earliest, so a part the PLC never answers holds it for a second a try, not three. Its
    // own slow answers before no longer speak for it.
    void unansweredForTheWholeTimeOut_data()
    {
        QTest::addColumn<qint64>("slowestOwnMs");
        QTest::addColumn<qint64>("nextTryMs");
        QTest::addColumn<int>("timeout");

        QTest::newRow("the next try") << qint64(5) << qint64(20000) << 1000;
        QTest::newRow("a part that answered slowly before")
            << qint64(2500) << qint64(20000) << 1000;
        QTest::newRow("cut short within five minutes: no whole wait")
            << qint64(5) << qint64(200000) << 1000;
        QTest::newRow("five minutes after its whole wait") << qint64(5) << qint64(320000) << 3000;
    }

    void unansweredForTheWholeTimeOut()
    {
        QFETCH(qint64, slowestOwnMs);
        QFETCH(qint64, nextTryMs);
        QFETCH(int, timeout);
        S7ReadTimeout timeouts;
        timeouts.answered(0, slowestOwnMs, 0);
        for (int i = 0; i < 32; ++i)
            timeouts.answered(1, 5, 100 + i);
        // Cut short, then the whole time-out in vain, then cut short again.
        timeouts.timedOut(0, 1000, 3000, 10000);
        timeouts.timedOut(0, 3000, 3000, 14000);
        timeouts.answered(1, 5, 14100);
        QCOMPARE(timeouts.timeoutMs(0, 3000, 15000), 1000);
        timeouts.timedOut(0, 1000, 3000, nextTryMs - 1000);
        timeouts.answered(1, 5, nextTryMs - 900);
        QCOMPARE(timeouts.timeoutMs(0, 3000, nextTryMs), timeout);
    }

    // A part held for its own failures probes: it waits twice the PLC's slowest answer, at least
    // 0.8 s and at most the learned wait; the whole time-out when it is due one.
    void probing_data()
    {
        QTest::addColumn<qint64>("plcAnswerMs");
        QTest::addColumn<bool>("cutShort");
        QTest::addColumn<int>("timeout");

        QTest::newRow("a quick PLC") << qint64(5) << false << 800;
        QTest::newRow("a PLC answering in 0.6 s") << qint64(600) << false << 1200;
        QTest::newRow("a PLC answering in 0.9 s") << qint64(900) << false << 1800;
        QTest::newRow("its whole wait due") << qint64(5) << true << 3000;
    }

    void probing()
    {
        QFETCH(qint64, plcAnswerMs);
        QFETCH(bool, cutShort);
        QFETCH(int, timeout);
        S7ReadTimeout timeouts;
        for (int i = 0; i < 32; ++i)
            timeouts.answered(1, plcAnswerMs, i);
        if (cutShort) {
            timeouts.timedOut(0, 1000, 3000, 100);
            timeouts.answered(1, plcAnswerMs, 200);
        }
        QCOMPARE(timeouts.timeoutMs(0, 3000, 1000, true), timeout);
    }
};

QTEST_GUILESS_MAIN(TestS7ReadTimeout)
#include "tst_s7readtimeout.moc"
