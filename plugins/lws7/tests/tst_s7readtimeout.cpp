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

    // answers reads answered in answerMs, the first of them in slowestMs.
    void timeout()
    {
        QFETCH(int, answers);
        QFETCH(qint64, answerMs);
        QFETCH(qint64, slowestMs);
        QFETCH(int, fullMs);
        QFETCH(int, timeout);
        S7ReadTimeout timeouts;
        for (int i = 0; i < answers; ++i)
            timeouts.answered(i % 3, i == 0 ? slowestMs : answerMs);
        QCOMPARE(timeouts.timeoutMs(0, fullMs), timeout);
    }

    // The slowest of the last 32 answers counts.
    void slowAnswerForgotten()
    {
        S7ReadTimeout timeouts;
        timeouts.answered(0, 700);
        for (int i = 0; i < 31; ++i)
            timeouts.answered(0, 5);
        QCOMPARE(timeouts.timeoutMs(0, 3000), 2800);
        timeouts.answered(0, 5);
        QCOMPARE(timeouts.timeoutMs(0, 3000), 1000);
    }

    // A part the PLC answers slowly keeps a time-out four times its answer, however many quick
    // answers of other parts come between its reads; the others get theirs.
    void slowPartKeepsItsOwn()
    {
        S7ReadTimeout timeouts;
        timeouts.answered(0, 2500);
        for (int i = 0; i < 100; ++i)
            timeouts.answered(1, 5);
        QCOMPARE(timeouts.timeoutMs(0, 3000), 3000);
        QCOMPARE(timeouts.timeoutMs(1, 3000), 1000);
        timeouts.answered(0, 400);
        QCOMPARE(timeouts.timeoutMs(0, 3000), 1600);
    }

    // A part whose read timed out is given the whole time-out at its next read, and the others
    // keep theirs; its next answer gives it the short one again.
    void afterATimeOut()
    {
        S7ReadTimeout timeouts;
        for (int i = 0; i < 8; ++i)
            timeouts.answered(1, 5);
        timeouts.timedOut(2);
        QCOMPARE(timeouts.timeoutMs(2, 3000), 3000);
        QCOMPARE(timeouts.timeoutMs(1, 3000), 1000);
        timeouts.answered(2, 2000);
        QCOMPARE(timeouts.timeoutMs(2, 3000), 3000);
        for (int i = 0; i < 32; ++i)
            timeouts.answered(2, 5);
        QCOMPARE(timeouts.timeoutMs(2, 3000), 1000);
    }
};

QTEST_GUILESS_MAIN(TestS7ReadTimeout)
#include "tst_s7readtimeout.moc"
