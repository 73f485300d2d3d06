#include "plugins/lws7/s7partschedule.h"

#include <QtTest>

namespace {

const QString c_part = QStringLiteral("State (DB1, offset 0, 2 bytes)");

// Plays events on the schedule's one part and returns the lines they gave. An event is a read
// that failed (F) or succeeded (S) after the given milliseconds, a connection set up (N), a failed
// connect (C) or a connection ended unanswered (E) at the given time, or an answer of the PLC
// (A); "*n" repeats it.
QStringList play(S7PartSchedule* schedule, const QString& events)
{
    QStringList lines;
    for (const QString& event : events.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList repeated = event.split(QLatin1Char('*'));
        const int times = repeated.size() > 1 ? repeated.at(1).toInt() : 1;
        const QChar kind = repeated.at(0).at(0);
        const qint64 ms = repeated.at(0).mid(1).toLongLong();
        for (int i = 0; i < times; ++i) {
            if (kind == QLatin1Char('F'))
                lines += schedule->readFailed(0, ms, QStringLiteral("PLC: address out of range"));
            else if (kind == QLatin1Char('S'))
                lines += schedule->readSucceeded(0, ms);
            else if (kind == QLatin1Char('N'))
                schedule->connected();
            else if (kind == QLatin1Char('C'))
                schedule->connectFailed(ms);
            else if (kind == QLatin1Char('A'))
                schedule->answered();
            else if (kind == QLatin1Char('E'))
                schedule->endedUnanswered(ms);
        }
    }
    return lines;
}

} // namespace

class TestS7PartSchedule : public QObject
{
    Q_OBJECT

private slots:
    void backOffStep_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("refresh");
        QTest::addColumn<int>("cap");
        QTest::addColumn<int>("next");

        const int connects = S7PartSchedule::c_maxConnectBackOffMs;
        const int parts = S7PartSchedule::c_maxPartBackOffMs;
        QTest::newRow("doubles") << 1000 << 1000 << connects << 2000;
        QTest::newRow("doubles again") << 2000 << 1000 << connects << 4000;
        QTest::newRow("capped at five minutes") << 262144 << 1000 << connects << 300000;
        QTest::newRow("stays at the cap") << 300000 << 1000 << connects << 300000;
        QTest::newRow("never overflows") << 1 << 30 << connects << 2;
        QTest::newRow("far beyond the cap") << 1073741824 << 1000 << connects << 300000;
        QTest::newRow("long refresh is its own cap") << 600000 << 600000 << connects << 600000;
        QTest::newRow("refresh 0 waits a second") << 0 << 0 << connects << 1000;
        QTest::newRow("refresh 0 then doubles") << 1000 << 0 << connects << 2000;
        QTest::newRow("never polled stays") << -1 << -1 << connects << -1;
        QTest::newRow("other negative stays") << -7 << -7 << connects << -7;
        QTest::newRow("a part's cap is a minute") << 32000 << 500 << parts << 60000;
        QTest::newRow("a part's long refresh is its cap") << 90000 << 90000 << parts << 90000;
    }

    void backOffStep()
    {
        QFETCH(int, current);
        QFETCH(int, refresh);
        QFETCH(int, cap);
        QFETCH(int, next);
        QCOMPARE(S7PartSchedule::backedOffInterval(current, refresh, cap), next);
    }

    void interval_data()
    {
        QTest::addColumn<int>("refresh");
        QTest::addColumn<QString>("events");
        QTest::addColumn<int>("interval");

        QTest::newRow("refresh") << 1000 << "" << 1000;
        QTest::newRow("a failure doubles") << 1000 << "F5" << 2000;
        QTest::newRow("failures double") << 1000 << "F5*3" << 8000;
        QTest::newRow("failures capped at a minute") << 1000 << "F5*40" << 60000;
        QTest::newRow("a long refresh is its own cap") << 90000 << "F5*3" << 90000;
        QTest::newRow("refresh 0 waits a second") << 0 << "F5" << 1000;
        QTest::newRow("refresh 0 then doubles") << 0 << "F5*2" << 2000;
        QTest::newRow("a good read returns to the refresh") << 1000 << "F5*6 S5" << 1000;
        QTest::newRow("failures kept across reconnects") << 1000 << "F5*2 N A N A" << 4000;
        // A part the PLC does not answer waits nine times its time-out, up to the cap.
        QTest::newRow("a failure that held the PLC") << 100 << "F500" << 4500;
        QTest::newRow("one that held it long") << 100 << "F10000" << 60000;
        QTest::newRow("the doubling takes over") << 1000 << "F500*3" << 8000;
        QTest::newRow("a held failure with a long refresh") << 120000 << "F3000" << 120000;
        QTest::newRow("a failed connect doubles") << 1000 << "C" << 2000;
        QTest::newRow("failed connects capped at five minutes") << 1000 << "C*40" << 300000;
        QTest::newRow("an answer ends the connect back-off") << 1000 << "C*3 N A" << 1000;
        QTest::newRow("a setup alone does not") << 1000 << "C*3 N" << 8000;
        QTest::newRow("ended before an answer is a failed connect") << 1000 << "N E" << 2000;
        QTest::newRow("again and again") << 1000 << "N E N E N E" << 8000;
        QTest::newRow("ended after an answer is not") << 1000 << "N A E" << 1000;
        QTest::newRow("connect back-off the longer") << 1000 << "F5 C*3" << 8000;
        QTest::newRow("own back-off the longer") << 1000 << "F5*4 C" << 16000;
        QTest::newRow("own back-off up to a minute") << 1000 << "F5*40 C*40 N A" << 60000;
        QTest::newRow("never polled") << -1 << "F5 C" << -1;
        // A slow read within the time-out: the part waits as long as it held the PLC.
        QTest::newRow("a quick read keeps the refresh") << 500 << "S999" << 500;
        QTest::newRow("a slow read waits as long as it held") << 500 << "S2500" << 2500;
        QTest::newRow("a read of many slow PDUs") << 500 << "S25000" << 25000;
        QTest::newRow("a slow read with a longer refresh") << 120000 << "S3000" << 120000;
        QTest::newRow("a quick read after slow ones") << 500 << "S2500*3 S5" << 500;
        QTest::newRow("a slow read after failures") << 500 << "F5*3 S2000" << 2000;
        QTest::newRow("a slow read, then failed connects") << 500 << "S2000 C*3" << 4000;
    }

    void interval()
    {
        QFETCH(int, refresh);
        QFETCH(QString, events);
        QFETCH(int, interval);
        S7PartSchedule schedule;
        QCOMPARE(schedule.addPart(c_part, refresh), 0);
        play(&schedule, events);
        QCOMPARE(schedule.interval(0), interval);
    }

    void mayConnect_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<bool>("may");

        QTest::newRow("at first") << "" << qint64(0) << true;
        QTest::newRow("after one failed connect") << "C5000" << qint64(5001) << true;
        QTest::newRow("within a second of the second") << "C4000 C5000" << qint64(5999) << false;
        QTest::newRow("a second after it") << "C4000 C5000" << qint64(6000) << true;
        QTest::newRow("after two ended unanswered") << "N E4000 N E5000" << qint64(5500) << false;
        QTest::newRow("one of them after an answer") << "N E4000 N A E5000" << qint64(5500) << true;
        QTest::newRow("an answer between") << "C4000 N A C5000" << qint64(5500) << true;
    }

    void mayConnect()
    {
        QFETCH(QString, events);
        QFETCH(qint64, now);
        QFETCH(bool, may);
        S7PartSchedule schedule;
        schedule.addPart(c_part, 1000);
        play(&schedule, events);
        QCOMPARE(schedule.mayConnect(now), may);
    }

    void warnings_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<QStringList>("lines");

        const QString burst = c_part + " failed 3 reads in a row: PLC: address out of range. It is "
                                       "tried again less and less often, at least once every 60 "
                                       "s, until it is read again; ";
        const QString fast = burst + "the PLC's other parts are read at their refresh.";
        const QString slowAnswers =
            c_part + " took 1.2 s to answer, 3 reads in a row. The PLC's other parts wait while "
                     "it is read, so they are read less often than their refresh.";
        QTest::newRow("two failures") << "F5 F5 S5" << QStringList();
        QTest::newRow("a burst told once") << "F5*5" << QStringList{fast};
        QTest::newRow("and its end with the count")
            << "F5*5 S5" << QStringList{fast, c_part + " is read again after 5 failed reads."};
        QTest::newRow("a new burst told anew")
            << "F5*3 S5 F5*3"
            << QStringList{fast, c_part + " is read again after 3 failed reads.", fast};
        QTest::newRow("failures that held the others")
            << "F5 F5 F3000"
            << QStringList{burst + "each try keeps the PLC's other parts waiting, 3.0 s the "
                                   "last time."};
        QTest::newRow("two slow answers") << "S1200 S1200 S5" << QStringList();
        QTest::newRow("slow answers told once") << "S1200*4" << QStringList{slowAnswers};
        QTest::newRow("and their end")
            << "S1200*3 S5"
            << QStringList{slowAnswers, c_part + " answers within 1.0 s again after 3 slow reads."};
        QTest::newRow("a failure between slow answers")
            << "S1200*2 F5 S1200" << QStringList{slowAnswers};
    }

    void warnings()
    {
        QFETCH(QString, events);
        QFETCH(QStringList, lines);
        S7PartSchedule schedule;
        schedule.addPart(c_part, 1000);
        QCOMPARE(play(&schedule, events), lines);
    }
};

QTEST_GUILESS_MAIN(TestS7PartSchedule)
#include "tst_s7partschedule.moc"
