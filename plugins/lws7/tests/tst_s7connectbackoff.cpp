#include "plugins/lws7/s7connectbackoff.h"

#include <QtTest>

namespace {

const QString c_refused = QStringLiteral("Connection refused");

// Plays failed connects (C) or connections the PLC ended before an answer (E) that ended at the
// given milliseconds after the given time ("C5000+3000": ended at 5000, took 3000), and answers
// (A) at the given milliseconds; returns the lines.
QStringList play(S7ConnectBackOff* backOff, const QString& events)
{
    QStringList lines;
    for (const QString& event : events.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList times = event.mid(1).split(QLatin1Char('+'));
        const qint64 at = times.value(0).toLongLong();
        const qint64 took = times.value(1).toLongLong();
        if (event.at(0) == QLatin1Char('A'))
            lines += backOff->answered(at);
        else
            lines += backOff->failed(at, took, c_refused, event.at(0) == QLatin1Char('E'));
    }
    return lines;
}

} // namespace

class TestS7ConnectBackOff : public QObject
{
    Q_OBJECT

private slots:
    void wait_data()
    {
        QTest::addColumn<qint64>("failures");
        QTest::addColumn<qint64>("wait");

        QTest::newRow("none") << qint64(0) << qint64(0);
        QTest::newRow("one may be a passing fault") << qint64(1) << qint64(0);
        QTest::newRow("two") << qint64(2) << qint64(1000);
        QTest::newRow("three") << qint64(3) << qint64(2000);
        QTest::newRow("four") << qint64(4) << qint64(4000);
        QTest::newRow("five seconds at most") << qint64(5) << qint64(5000);
        QTest::newRow("for ever") << qint64(1000000) << qint64(5000);
    }

    void wait()
    {
        QFETCH(qint64, failures);
        QFETCH(qint64, wait);
        QCOMPARE(S7ConnectBackOff::waitMs(failures), wait);
    }

    void mayConnect_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<bool>("may");

        QTest::newRow("at first") << "" << qint64(0) << true;
        QTest::newRow("after one failed connect") << "C5000" << qint64(5000) << true;
        QTest::newRow("within a second of the second") << "C4000 C5000" << qint64(5999) << false;
        QTest::newRow("a second after it") << "C4000 C5000" << qint64(6000) << true;
        QTest::newRow("after two ended unanswered") << "E4000 E5000" << qint64(5500) << false;
        QTest::newRow("an answer between") << "C4000 A4500 C5000" << qint64(5000) << true;
        QTest::newRow("five seconds after many") << "C1 C2 C3 C4 C5 C6 C7" << qint64(5006) << false;
        QTest::newRow("and then") << "C1 C2 C3 C4 C5 C6 C7" << qint64(5007) << true;
    }

    void mayConnect()
    {
        QFETCH(QString, events);
        QFETCH(qint64, now);
        QFETCH(bool, may);
        S7ConnectBackOff backOff;
        play(&backOff, events);
        QCOMPARE(backOff.mayConnect(now), may);
    }

    // The PLC's loss is told once, at the third failed connection in a row, and its return once.
    void lines_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<QStringList>("lines");

        const QString lost = "The PLC could not be connected 3 times in a row: Connection refused. "
                             "It is tried again at least once every %1 s until it answers; none "
                             "of its parts is read meanwhile.";
        QTest::newRow("two") << "C1000 C2000 A3000" << QStringList();
        QTest::newRow("refused") << "C1000 C2000 C4000 C8000" << QStringList{lost.arg(5)};
        QTest::newRow("silent: each connect takes 3 s")
            << "C4000+3000 C8000+3000 C12000+3000" << QStringList{lost.arg(8)};
        QTest::newRow("and back")
            << "C1000+1 C2000 C4000 C8000 A12000"
            << QStringList{lost.arg(5),
                           "The PLC answers again after 4 failed connections in 11.0 s."};
        QTest::newRow("ended after the setup")
            << "E1000 E2000 E4000"
            << QStringList{"The PLC ended 3 connections in a row after the setup, before "
                           "answering a read: Connection refused. It is connected again at least "
                           "once every 5 s until it answers; none of its parts is read "
                           "meanwhile."};
        QTest::newRow("a new loss told anew")
            << "C1 C2 C3 A4 C5 C6 C7"
            << QStringList{lost.arg(5),
                           "The PLC answers again after 3 failed connections in 0.0 s.",
                           lost.arg(5)};
    }

    void lines()
    {
        QFETCH(QString, events);
        QFETCH(QStringList, lines);
        S7ConnectBackOff backOff;
        QCOMPARE(play(&backOff, events), lines);
    }

    void toldFailures()
    {
        S7ConnectBackOff backOff;
        QVERIFY(backOff.tellsFailure(c_refused));
        backOff.failed(1000, 1, c_refused, false);
        QVERIFY(!backOff.tellsFailure(c_refused));
        QVERIFY(backOff.tellsFailure(QStringLiteral("No answer from the PLC within the time-out")));
        backOff.answered(2000);
        QVERIFY(backOff.tellsFailure(c_refused));
    }
};

QTEST_GUILESS_MAIN(TestS7ConnectBackOff)
#include "tst_s7connectbackoff.moc"
