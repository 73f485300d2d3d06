#include "plugins/lws7/s7partschedule.h"

#include <QtTest>

namespace {

const QString c_part = QStringLiteral("State (DB1, offset 0, 2 bytes)");
const QString c_error = QStringLiteral("PLC: address out of range");

// A schedule of the part under test (0) beside another part (1, of otherRefresh, or none when
// negative), both polled from 0.
struct Played
{
    S7PartSchedule schedule;
    QStringList lines;
};

// Plays events on the schedule: a read of the part under test that failed (F) or succeeded (S),
// or of the other part (f, s), from and to the given milliseconds ("F1000-4000"); a connect that
// failed after a failed read, at the given milliseconds (W4000); the PLC ending the connection at
// the part's read (E1000-1001).
// "*n" repeats an event n times, each one refresh of the part after the last one's end.
void play(Played* played, int refresh, int otherRefresh, const QString& events)
{
    S7PartSchedule& schedule = played->schedule;
    QCOMPARE(schedule.addPart(c_part, refresh), 0);
    schedule.addPart(QStringLiteral("Other part"), otherRefresh);
    schedule.poll(0, 0);
    schedule.poll(1, 0);
    for (const QString& event : events.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList repeated = event.split(QLatin1Char('*'));
        const int times = repeated.size() > 1 ? repeated.at(1).toInt() : 1;
        const QChar kind = repeated.at(0).at(0);
        const QStringList span = repeated.at(0).mid(1).split(QLatin1Char('-'));
        qint64 start = span.value(0).toLongLong();
        const qint64 took = span.value(1).toLongLong() - start;
        for (int i = 0; i < times; ++i) {
            const int part = kind.isUpper() ? 0 : 1;
            const qint64 end = start + took;
            if (kind == QLatin1Char('F') || kind == QLatin1Char('f'))
                played->lines += schedule.readFailed(part, start, end, c_error);
            else if (kind == QLatin1Char('S') || kind == QLatin1Char('s'))
                played->lines += schedule.readSucceeded(part, start, end);
            else if (kind == QLatin1Char('W'))
                schedule.plcWentAway(start);
            else if (kind == QLatin1Char('E'))
                schedule.readEndedConnection(0, start, end, c_error);
            start = std::max(end, schedule.dueMs(part));
        }
    }
}

} // namespace

class TestS7PartSchedule : public QObject
{
    Q_OBJECT

private slots:
    void backOff_data()
    {
        QTest::addColumn<int>("refresh");
        QTest::addColumn<qint64>("failures");
        QTest::addColumn<qint64>("pause");

        QTest::newRow("none after one failure") << 1000 << qint64(1) << qint64(0);
        QTest::newRow("two failures") << 1000 << qint64(2) << qint64(2000);
        QTest::newRow("doubles") << 1000 << qint64(3) << qint64(4000);
        QTest::newRow("capped at six seconds") << 1000 << qint64(4) << qint64(6000);
        QTest::newRow("stays at the cap") << 1000 << qint64(1000000) << qint64(6000);
        QTest::newRow("a quick part starts at half a second") << 100 << qint64(2) << qint64(1000);
        QTest::newRow("refresh 0 as well") << 0 << qint64(3) << qint64(2000);
        QTest::newRow("a long refresh is its own cap") << 90000 << qint64(3) << qint64(90000);
        QTest::newRow("the longest refresh") << std::numeric_limits<int>::max() << qint64(5)
                                             << qint64(std::numeric_limits<int>::max());
    }

    void backOff()
    {
        QFETCH(int, refresh);
        QFETCH(qint64, failures);
        QFETCH(qint64, pause);
        QCOMPARE(S7PartSchedule::backOffMs(refresh, failures), pause);
    }

    void due_data()
    {
        QTest::addColumn<int>("refresh");
        QTest::addColumn<int>("otherRefresh");
        QTest::addColumn<QString>("events");
        QTest::addColumn<qint64>("due");

        QTest::newRow("first after one refresh") << 1000 << 1000 << "" << qint64(1000);
        QTest::newRow("at its refresh") << 1000 << 1000 << "S1000-1005" << qint64(2000);
        QTest::newRow("a late read keeps the ticks")
            << 1000 << 1000 << "S1500-1505" << qint64(2000);
        QTest::newRow("missed ticks are not made up")
            << 1000 << 1000 << "S3500-3505" << qint64(4000);
        QTest::newRow("refresh 0 reads on") << 0 << 1000 << "S0-5" << qint64(5);
        QTest::newRow("a single failure: the next tick")
            << 1000 << 1000 << "F1000-1005" << qint64(2000);
        QTest::newRow("a single time-out: the next tick")
            << 1000 << 1000 << "F1000-4000" << qint64(4000);
        QTest::newRow("a failure after a minute of good reads")
            << 1000 << 1000 << "S1000-1005*60 F61000-64000" << qint64(64000);
        QTest::newRow("two failures back off") << 1000 << 1000 << "F1000-1005*2" << qint64(4005);
        QTest::newRow("and more") << 1000 << 1000 << "F1000-1005*3" << qint64(8010);
        // Tries at 1000, 2000, 4005, 8010, then every 6005 ms: the twentieth at 104090.
        QTest::newRow("up to six seconds") << 1000 << 1000 << "F1000-1005*20" << qint64(110095);
        // The ticks go on from where the back-off left them (20020).
        QTest::newRow("a good read ends the back-off")
            << 1000 << 1000 << "F1000-1005*5 S30000-30005" << qint64(30020);
        // Time-outs beside a part that waits for them: after the allowance of one, the part
        // waits nine times as long as its last try kept the other part waiting, but is tried
        // again within 9 s of its last try's start, so that it is read within 10 s once its
        // trouble ends.
        QTest::newRow("time-outs beside a part kept waiting")
            << 1000 << 1000 << "F1000-4000 F4000-7000" << qint64(4000 + 9000);
        // Its share spent, the part is still tried 9 s after its last try began.
        QTest::newRow("a short try beside a part kept waiting")
            << 1000 << 1000 << "F1000-4000 F4000-7000 F13000-13800" << qint64(13000 + 9000);
        QTest::newRow("a part of a longer refresh at its tick")
            << 20000 << 1000 << "F20000-23000 F40000-43000" << qint64(60000);
        QTest::newRow("time-outs while no other part is due cost nothing")
            << 1000 << 600000 << "F1000-4000 F4000-7000 F9000-12000" << qint64(16000);
        QTest::newRow("a PLC of one part: the back-off alone")
            << 1000 << -1 << "F1000-4000 F4000-7000 F9000-12000" << qint64(16000);
        // The connect after the failed read failed too: the part is as before the read, due.
        QTest::newRow("the PLC went away") << 1000 << 1000 << "F1000-4000 W4000" << qint64(4000);
        QTest::newRow("after a burst") << 1000 << 1000 << "F1000-1005*3 W4010" << qint64(4010);
        QTest::newRow("the PLC ended the connection at the read: the next tick")
            << 1000 << 1000 << "E1000-1001" << qint64(2000);
        // Once the PLC answers another part, the connections it ended at this part's reads were
        // the part's doing: it backs off as after failed reads.
        QTest::newRow("connections ended at its reads, then another part answered")
            << 1000 << 1000 << "E1000-1001 s1100-1105 E2000-2001 s2100-2105" << qint64(4001);
        QTest::newRow("not while the PLC answers nothing")
            << 1000 << 1000 << "E1000-1001 E2000-2001" << qint64(3000);
        // Every part failed, then another answers: this one is tried at once.
        QTest::newRow("a program download ends")
            << 1000 << 1000 << "F1000-1005*4 f9000-9002 s10000-10005" << qint64(10005);
        QTest::newRow("and its time-outs are given back")
            << 1000 << 1000 << "F1000-4000*3 f5000-8000 s20000-20005 F20005-23005"
            << qint64(23005 + 6000);
        QTest::newRow("another part's good read alone brings nothing forward")
            << 1000 << 1000 << "F1000-1005*4 s10000-10005" << qint64(14015);
    }

    void due()
    {
        QFETCH(int, refresh);
        QFETCH(int, otherRefresh);
        QFETCH(QString, events);
        QFETCH(qint64, due);
        Played played;
        play(&played, refresh, otherRefresh, events);
        QCOMPARE(played.schedule.dueMs(0), due);
    }

    void nextPart_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<int>("part");
        QTest::addColumn<qint64>("nextDue");

        QTest::newRow("none due yet") << "" << qint64(999) << -1 << qint64(1000);
        QTest::newRow("the one due first") << "S1000-1005" << qint64(1500) << 1 << qint64(1000);
        QTest::newRow("then the other")
            << "S1000-1005 s1005-1010" << qint64(1500) << -1 << qint64(2000);
        // Both parts time out, so nothing on the PLC is read: the trouble is the PLC's or its
        // link's, not a part's, and each part is tried at its next tick (part 0's second failure
        // ended at 10000).
        const QString bothFail = "F1000-4000 f4000-7000 F7000-10000 f10000-13000";
        QTest::newRow("nothing read: the next tick")
            << bothFail << qint64(13000) << 0 << qint64(10000);
    }

    void nextPart()
    {
        QFETCH(QString, events);
        QFETCH(qint64, now);
        QFETCH(int, part);
        QFETCH(qint64, nextDue);
        Played played;
        play(&played, 1000, 1000, events);
        QCOMPARE(played.schedule.duePart(now), part);
        QCOMPARE(played.schedule.nextDueMs(), nextDue);
    }

    // An unanswered read is the part's own failure only as far as its reads go unanswered more
    // often than the other parts' do: a link that loses answers at random loses them for every
    // part, and a part unlucky twice in a row is read at its next tick, not backed off or held.
    void unansweredAlikeOrAlone_data()
    {
        QTest::addColumn<QVector<int>>("otherUnanswered");
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("tookMs");
        QTest::addColumn<qint64>("due");
        QTest::addColumn<bool>("probing");

        // Backed off after the second.
        QTest::newRow("the other part's reads answered: the part's own")
            << QVector<int>{} << 2 << 1000 << qint64(25000) << false;
        QTest::newRow("the other part's go unanswered as often: the link's")
            << QVector<int>{5, 10, 15} << 2 << 1000 << qint64(23000) << false;
        QTest::newRow("only once in a while: the part's own by its third")
            << QVector<int>{3} << 3 << 1000 << qint64(26000) << false;
        // Its share spent: held, and probing, but tried within 9 s of its try's start.
        QTest::newRow("time-outs of its own that held the others")
            << QVector<int>{} << 2 << 3000 << qint64(24000 + 9000) << true;
        QTest::newRow("time-outs like the others'")
            << QVector<int>{5, 10, 15} << 2 << 3000 << qint64(27000) << false;
    }

    void unansweredAlikeOrAlone()
    {
        QFETCH(QVector<int>, otherUnanswered);
        QFETCH(int, failures);
        QFETCH(int, tookMs);
        QFETCH(qint64, due);
        QFETCH(bool, probing);
        // Both parts read every second for 20 s, the other part's reads at the given seconds
        // unanswered; then the part's reads time out after tookMs, one after the other.
        QStringList events;
        for (int second = 1; second <= 20; ++second) {
            const qint64 at = 1000 * second;
            events << QStringLiteral("S%1-%2").arg(at).arg(at + 5);
            events << (otherUnanswered.contains(second)
                           ? QStringLiteral("f%1-%2").arg(at + 100).arg(at + 1100)
                           : QStringLiteral("s%1-%2").arg(at + 100).arg(at + 105));
        }
        for (int i = 0; i < failures; ++i)
            events
                << QStringLiteral("F%1-%2").arg(21000 + i * tookMs).arg(21000 + (i + 1) * tookMs);
        Played played;
        play(&played, 1000, 1000, events.join(QLatin1Char(' ')));
        QCOMPARE(played.schedule.failuresInARow(0), qint64(failures));
        QCOMPARE(played.schedule.dueMs(0), due);
        QCOMPARE(played.schedule.probing(0), probing);
    }

    // A new connection is set up for a part that is read fine, when one is due, and not for a
    // part whose reads fail, though it is due first; on a connection that is up, the part due
    // first is read first.
    void connectsForAPartReadFine()
    {
        Played played;
        play(&played, 1000, 1500, "F1000-1005 s1500-1505");
        QCOMPARE(played.schedule.dueMs(0), qint64(2000));
        QCOMPARE(played.schedule.dueMs(1), qint64(3000));
        QCOMPARE(played.schedule.duePart(3000), 0);
        QCOMPARE(played.schedule.duePart(3000, true), 1);
        QCOMPARE(played.schedule.duePart(2999, true), 0);
    }

    // While connects after failures wait for their pace (failingFromMs), a part whose failures
    // repeat, or that failed shortly before, waits too: its read may end the connection the
    // others need. A part's first failure in a while does not, so a blip costs it one read.
    void heldByThePace_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<int>("part");
        QTest::addColumn<qint64>("nextDue");

        QTest::newRow("a first failure: read at its next tick")
            << "F1000-1005" << qint64(2000) << 0 << qint64(2000);
        QTest::newRow("a second in a row: held")
            << "F1000-1005 F2000-2005" << qint64(4005) << -1 << qint64(9000);
        QTest::newRow("one shortly after another: held")
            << "F1000-1005 S2000-2005 F3000-3005" << qint64(4000) << -1 << qint64(9000);
        QTest::newRow("one a minute after the last: read at its next tick")
            << "F1000-1005 S2000-2005 F70000-70005" << qint64(71000) << 0 << qint64(71000);
        QTest::newRow("read once it is good again")
            << "F1000-1005 S2000-2005 F3000-3005 S9000-9005" << qint64(10000) << 0 << qint64(10000);
    }

    void heldByThePace()
    {
        QFETCH(QString, events);
        QFETCH(qint64, now);
        QFETCH(int, part);
        QFETCH(qint64, nextDue);
        Played played;
        play(&played, 1000, -1, events);
        const qint64 failingFromMs = 9000;
        QCOMPARE(played.schedule.duePart(now, false, failingFromMs), part);
        QCOMPARE(played.schedule.duePart(now, true, failingFromMs), part);
        QCOMPARE(played.schedule.nextDueMs(failingFromMs), nextDue);
    }

    void warnings_data()
    {
        QTest::addColumn<int>("otherRefresh");
        QTest::addColumn<QString>("events");
        QTest::addColumn<QStringList>("lines");

        const QString burst = c_part + " failed 3 reads in a row: PLC: address out of range. It is "
                                       "tried again less and less often, at least once every 6 "
                                       "s, until it is read again";
        const QString fast = burst + "; the PLC's other parts are read at their refresh.";
        const QString slowAnswers =
            c_part + " took 1.2 s to answer, 3 reads in a row. The PLC's other parts wait while "
                     "it is read, so they are read less often than their refresh.";
        QTest::newRow("two failures")
            << 1000 << "F1000-1005 F2000-2005 S5000-5005" << QStringList();
        QTest::newRow("a burst told once") << 1000 << "F1000-1005*5" << QStringList{fast};
        QTest::newRow("and its end with the count")
            << 1000 << "F1000-1005*5 S60000-60005"
            << QStringList{fast, c_part + " is read again after 5 failed reads."};
        QTest::newRow("a new burst a minute later told anew")
            << 1000 << "F1000-1005*3 S20000-20005 F70000-70005*3"
            << QStringList{fast, c_part + " is read again after 3 failed reads.", fast};
        // A part that fails now and then writes a few lines a minute, and every run is counted.
        QTest::newRow("a new burst within the minute counted")
            << 1000 << "F1000-1005*3 S20000-20005 F21000-21005*3 S30000-30005 F70000-70005*3"
            << QStringList{fast, c_part + " is read again after 3 failed reads.",
                           fast + " It had 1 more runs of 3 or more failed reads since its last "
                                  "such line."};
        QTest::newRow("and told at a good read a minute after the last line")
            << 1000 << "F1000-1005*3 S20000-20005 F21000-21005*3 S30000-30005 S64005-64010"
            << QStringList{fast, c_part + " is read again after 3 failed reads.",
                           c_part + " had 1 more runs of 3 or more failed reads since its last "
                                    "such line, and is read again."};
        QTest::newRow("or, while it lasts, once the minute is over")
            << 1000 << "F1000-1005*3 S20000-20005 F21000-21005*11"
            << QStringList{fast, c_part + " is read again after 3 failed reads.",
                           QString(fast).replace("failed 3 reads", "failed 11 reads")};
        QTest::newRow("failures that held the others")
            << 1000 << "F1000-1005 F2000-2005 F5000-8000"
            << QStringList{c_part + " failed 3 reads in a row: PLC: address out of range. It is "
                                    "tried again less and less often, at least once every 9 s, "
                                    "until it is read again; each try keeps the PLC's other parts "
                                    "waiting, 3.0 s the last time."};
        // A part held for its share is told when the hold begins, and when it is read again.
        const QString held =
            c_part + " is read less often than its refresh: it failed 2 reads in a row (PLC: "
                     "address out of range) while the PLC answered its other parts, and its last "
                     "try kept them waiting 2.0 s. It is tried again at least once every 9 s "
                     "until it is read again.";
        QTest::newRow("a hold told as it begins")
            << 1000 << "F1000-4000 s4000-4005 F4005-7005" << QStringList{held};
        QTest::newRow("and not again by the burst")
            << 1000 << "F1000-4000 s4000-4005 F4005-7005 F16000-16800" << QStringList{held};
        QTest::newRow("and its end")
            << 1000 << "F1000-4000 s4000-4005 F4005-7005 S16000-16005"
            << QStringList{held, c_part + " is read again after 2 failed reads."};
        QTest::newRow("while the other part fails too")
            << 1000 << "f500-505 F1000-1005*3"
            << QStringList{burst + "; no other part of the PLC is read either."};
        QTest::newRow("a PLC of one part") << -1 << "F1000-1005*3" << QStringList{burst + "."};
        QTest::newRow("two slow answers")
            << 1000 << "S1000-2200 S3400-4600 S5800-5805" << QStringList();
        QTest::newRow("slow answers told once")
            << 1000 << "S1000-2200*4" << QStringList{slowAnswers};
        QTest::newRow("and their end")
            << 1000 << "S1000-2200*3 S9000-9005"
            << QStringList{slowAnswers, c_part + " answers within 1.0 s again after 3 slow reads."};
        QTest::newRow("slow runs within the minute counted")
            << 1000 << "S1000-2200*3 S9000-9005 S10000-11200*3 S20000-20005 S70000-71200*3"
            << QStringList{slowAnswers, c_part + " answers within 1.0 s again after 3 slow reads.",
                           slowAnswers + " It had 1 more runs of 3 or more slow answers since "
                                         "its last such line."};
        QTest::newRow("a failure between slow answers")
            << 1000 << "S1000-2200*2 F5000-5005 S6000-7200" << QStringList{slowAnswers};
    }

    void warnings()
    {
        QFETCH(int, otherRefresh);
        QFETCH(QString, events);
        QFETCH(QStringList, lines);
        Played played;
        play(&played, 1000, otherRefresh, events);
        // The reads these timelines leave out make the parts late; that is told apart (see
        // S7LateParts).
        const QRegularExpression late(QStringLiteral("read less often than half their refresh"));
        QStringList told = played.lines;
        told.erase(std::remove_if(told.begin(), told.end(),
                                  [&late](const QString& line) { return line.contains(late); }),
                   told.end());
        QCOMPARE(told, lines);
    }

    // Which failed reads of a part are told as warnings: the first of a burst, once a minute with
    // the count of those not told, and a new reason; the third tells the burst itself.
    void toldFailures_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("told");

        const QString no = QStringLiteral("-");
        QTest::newRow("the first") << "" << qint64(1000) << c_error << "";
        QTest::newRow("not the second of a burst") << "F1000-1005" << qint64(2000) << c_error << no;
        QTest::newRow("nor the third") << "F1000-1005*2" << qint64(4005) << c_error << no;
        QTest::newRow("nor the fourth") << "F1000-1005*3" << qint64(8005) << c_error << no;
        QTest::newRow("unless its reason changed")
            << "F1000-1005*3" << qint64(8005) << "No answer from the PLC within the time-out"
            << "";
        QTest::newRow("a single one within the minute")
            << "F1000-1005 S2000-2005" << qint64(30000) << c_error << no;
        QTest::newRow("nor its burst")
            << "F1000-1005 S2000-2005 F30000-30005" << qint64(31000) << c_error << no;
        QTest::newRow("a minute later, with the count")
            << "F1000-1005 S2000-2005 F30000-30005 S31000-31005" << qint64(62000) << c_error
            << "; 1 more reads of this part failed since its last such line";
    }

    void toldFailures()
    {
        QFETCH(QString, events);
        QFETCH(qint64, now);
        QFETCH(QString, error);
        QFETCH(QString, told);
        Played played;
        play(&played, 1000, 1000, events);
        const std::optional<QString> tells = played.schedule.tellsFailure(0, error, now);
        QCOMPARE(tells.value_or(QStringLiteral("-")), told);
    }
};

QTEST_GUILESS_MAIN(TestS7PartSchedule)
#include "tst_s7partschedule.moc"
