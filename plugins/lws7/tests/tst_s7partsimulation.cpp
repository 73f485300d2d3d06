#include "s7partsimulation.h"

#include <QRandomGenerator>
#include <QtTest>

#include <limits>

Q_DECLARE_METATYPE(S7FaultPlan::Phase)
Q_DECLARE_METATYPE(LossSpell)

namespace {

using Fault = S7FaultPlan::Fault;
using Phase = S7FaultPlan::Phase;

constexpr qint64 c_end = std::numeric_limits<qint64>::max();
// Fresh seeds each run, beside the fixed window.
constexpr int c_freshCases = 300;

// The shipped example map as the benchmark reads it: state, operating data, notifications and
// maintenance every second, conditions every half second.
S7SimulationCase exampleMap(qint64 runMs)
{
    S7SimulationCase c;
    c.kind = QStringLiteral("the example map");
    S7PlcCase plc;
    plc.refreshes = {1000, 1000, 1000, 1000, 500};
    plc.sizes = {2, 24, 2, 22, 246};
    plc.timing.answerMs = 5;
    c.plcs = {plc};
    c.runMs = runMs;
    return c;
}

Phase phase(qint64 fromMs, qint64 toMs, Fault fault, int parameter = 0, int db = -1)
{
    return S7FaultPlan::phase(fromMs, toMs, fault, parameter, db);
}

} // namespace

class TestS7PartSimulation : public QObject
{
    Q_OBJECT

private slots:
    // Generated timelines: every oracle holds on every case, of a fixed window of seeds, of
    // seeds found breaking a promise before, and of fresh seeds each run. A case that breaks one
    // is shrunk and printed, with the seed that S7PartSimulation::generate() makes it from again;
    // more cases or other seeds: CORVANE_S7_SIMULATION_CASES, CORVANE_S7_SIMULATION_SEED.
    void generatedTimelines()
    {
        const int asked = qEnvironmentVariableIntValue("CORVANE_S7_SIMULATION_CASES");
        const int cases = asked > 0 ? asked : 2000;
        const quint32 first = quint32(qEnvironmentVariableIntValue("CORVANE_S7_SIMULATION_SEED"));
        // Seeds of timelines that broke a promise in longer runs before: two parts that make the
        // PLC end the connection, slow parts beside quick ones, boot phases of minutes.
        const QVector<quint32> foundFirst{4392,  7755,  8562,  9665,  12448, 12992, 31542, 33942,
                                          36969, 44695, 52690, 63033, 73635, 74266, 78507, 164152};
        // And of the later kinds: parts held for a link's loss, blocks of many PDUs answered
        // slowly, slow setups after a silence, parts late with no line, fleets lost at once.
        const QVector<quint32> found{
            8702,    13475,   14529,   31313,   38563,   41507,     46876,   62882,   66279,
            104640,  105612,  109560,  110438,  111377,  1005108,   1005623, 1006192, 1013696,
            1027923, 1035652, 1070881, 1072725, 1073718, 997019776, 78983,   1035516};
        QVector<quint32> seeds = foundFirst + found;
        for (int i = 0; i < cases; ++i)
            seeds.append(first + quint32(i));
        // Fresh seeds, printed when one fails, so that it joins the seeds found.
        const quint32 fresh = QRandomGenerator::system()->bounded(1000000u, 4000000000u);
        for (int i = 0; i < c_freshCases; ++i)
            seeds.append(fresh + quint32(i));
        int failed = 0;
        for (int i = 0; i < seeds.size() && failed < 3; ++i) {
            // The seeds found first were found before the later kinds of timelines came.
            const S7SimulationCase generated =
                i < foundFirst.size() ? S7PartSimulation::generateFirstKinds(seeds.at(i))
                                      : S7PartSimulation::generate(seeds.at(i));
            if (S7PartSimulation::run(generated).violations.isEmpty())
                continue;
            ++failed;
            const S7SimulationCase shrunk = S7PartSimulation::shrink(generated);
            qWarning(
                "%s\n  shrunk to %s\n  %s", qPrintable(generated.describe()),
                qPrintable(shrunk.describe()),
                qPrintable(S7PartSimulation::run(shrunk).violations.join(QStringLiteral("\n  "))));
        }
        QCOMPARE(failed, 0);
    }

    // The timelines of the benchmark, with its figures: every part is back within the seconds
    // given after the fault ends, and keeps the share of a healthy PLC's reads given.
    void namedTimelines_data()
    {
        QTest::addColumn<QVector<Phase>>("phases");
        QTest::addColumn<QVector<LossSpell>>("spells");
        QTest::addColumn<qint64>("runMs");
        QTest::addColumn<qint64>("backWithinMs");
        QTest::addColumn<int>("leastPercent");

        const QVector<LossSpell> sound;
        // Parts 0 to 4 read DB 100 to 104; part 0 is the state, part 4 the conditions.
        QTest::newRow("one state read unanswered") << QVector<Phase>{[] {
            Phase blip = phase(20000, c_end, Fault::SilentOnRead, 0, 100);
            blip.count = 1;
            return blip;
        }()} << sound << qint64(120000) << qint64(1100)
                                                   << 95;
        QTest::newRow("one condition read answered 3.5 s late") << QVector<Phase>{[] {
            Phase blip = phase(20000, c_end, Fault::DelayAnswer, 3500, 104);
            blip.count = 1;
            return blip;
        }()} << sound << qint64(120000) << qint64(1100) << 95;
        QTest::newRow("connects refused for 30 s (a restart)")
            << QVector<Phase>{phase(20000, 50000, Fault::RefuseConnection)} << sound
            << qint64(120000) << qint64(10000) << 0;
        QTest::newRow("connects refused for 10 min")
            << QVector<Phase>{phase(20000, 620000, Fault::RefuseConnection)} << sound
            << qint64(700000) << qint64(10000) << 0;
        QTest::newRow("silent for 120 s") << QVector<Phase>{phase(20000, 140000, Fault::Silent)}
                                          << sound << qint64(240000) << qint64(10000) << 0;
        // Honest slowness after the restart: each setup answer 2.5 s late.
        QTest::newRow("a restart with a slow confirm and setup")
            << QVector<Phase>{phase(20000, 50000, Fault::RefuseConnection),
                              phase(50000, c_end, Fault::DelayConnect, 2500)}
            << sound << qint64(120000) << qint64(10000) << 0;
        QTest::newRow("silent, then a slow confirm and setup")
            << QVector<Phase>{phase(20000, 140000, Fault::Silent),
                              phase(140000, c_end, Fault::DelayConnect, 2500)}
            << sound << qint64(240000) << qint64(10000) << 0;
        // The conditions' 246 bytes need two requests then.
        QTest::newRow("a restart with a smaller PDU")
            << QVector<Phase>{phase(20000, 50000, Fault::RefuseConnection),
                              phase(50000, c_end, Fault::SmallerPdu, 240)}
            << sound << qint64(120000) << qint64(10000) << 0;
        QTest::newRow("a restart whose boot phase refuses every read for 30 s")
            << QVector<Phase>{phase(20000, 50000, Fault::RefuseConnection),
                              phase(50000, 80000, Fault::ItemError, 0x05)}
            << sound << qint64(180000) << qint64(10000) << 0;
        QTest::newRow("a restart whose boot phase answers no read for 30 s")
            << QVector<Phase>{phase(20000, 50000, Fault::RefuseConnection),
                              phase(50000, 80000, Fault::SilentOnRead)}
            << sound << qint64(180000) << qint64(10000) << 0;
        QTest::newRow("a restart whose boot phase answers no read for 2 min")
            << QVector<Phase>{phase(20000, 50000, Fault::RefuseConnection),
                              phase(50000, 170000, Fault::SilentOnRead)}
            << sound << qint64(300000) << qint64(10000) << 0;
        QTest::newRow("every block refused for 35 s (a program download)")
            << QVector<Phase>{phase(20000, 55000, Fault::ItemError, 0x05)} << sound
            << qint64(120000) << qint64(10000) << 0;
        QTest::newRow("every block refused for 70 s")
            << QVector<Phase>{phase(20000, 90000, Fault::ItemError, 0x05)} << sound
            << qint64(180000) << qint64(10000) << 0;
        QTest::newRow("1 % of the reads unanswered") << QVector<Phase>{[] {
            Phase share = phase(0, c_end, Fault::SilentOnRead);
            share.perMillion = 10000;
            return share;
        }()} << sound << qint64(600000) << qint64(-1) << 90;
        QTest::newRow("the conditions never answered")
            << QVector<Phase>{phase(0, c_end, Fault::SilentOnRead, 0, 104)} << sound
            << qint64(600000) << qint64(-1) << 90;
        // The link's trouble, not a part's: no part is held for it.
        QTest::newRow("a link losing 5 % of the answers for 120 s")
            << QVector<Phase>{} << QVector<LossSpell>{LossSpell::atRandom(20000, 140000, 0.05)}
            << qint64(240000) << qint64(10000) << 75;
        QTest::newRow("a link losing 10 % of the answers for 10 min")
            << QVector<Phase>{} << QVector<LossSpell>{LossSpell::atRandom(20000, 620000, 0.10)}
            << qint64(720000) << qint64(10000) << 50;
        QTest::newRow("a link holding answers 3 s in every 5 s for 2 min")
            << QVector<Phase>{}
            << QVector<LossSpell>{LossSpell::flapping(20000, 140000, 3000, 5000)} << qint64(240000)
            << qint64(10000) << 0;
        QTest::newRow("the conditions never answered, on a link losing 5 %")
            << QVector<Phase>{phase(0, c_end, Fault::SilentOnRead, 0, 104)}
            << QVector<LossSpell>{LossSpell::atRandom(0, 600000, 0.05)} << qint64(600000)
            << qint64(-1) << 65;
        // Every answer in 8 pieces 100 ms apart: slow, and told.
        QTest::newRow("every answer taking 0.7 s for 2 min")
            << QVector<Phase>{phase(20000, 140000, Fault::AnswerInPieces, 100)} << sound
            << qint64(240000) << qint64(10000) << 0;
    }

    void namedTimelines()
    {
        QFETCH(QVector<Phase>, phases);
        QFETCH(QVector<LossSpell>, spells);
        QFETCH(qint64, runMs);
        QFETCH(qint64, backWithinMs);
        QFETCH(int, leastPercent);

        S7SimulationCase simulated = exampleMap(runMs);
        simulated.kind = QString::fromLatin1(QTest::currentDataTag());
        simulated.plcs.first().phases = phases;
        simulated.plcs.first().spells = spells;
        const S7SimulationResult result = S7PartSimulation::run(simulated);
        QVERIFY2(result.violations.isEmpty(), qPrintable(result.violations.join('\n')));
        if (backWithinMs >= 0)
            QVERIFY2(result.slowestRecoveryMs >= 0 && result.slowestRecoveryMs <= backWithinMs,
                     qPrintable(QString::number(result.slowestRecoveryMs)));
        const QVector<qint64> healthy = S7PartSimulation::healthyReads(simulated);
        for (int part = 0; part < healthy.size(); ++part) {
            // The part that never answers keeps none.
            if (!phases.isEmpty() && phases.first().db == 100 + part && phases.first().count < 0)
                continue;
            QVERIFY2(100 * result.goodReads.at(part) >= leastPercent * healthy.at(part),
                     qPrintable(QStringLiteral("part %1: %2 good reads of %3")
                                    .arg(part)
                                    .arg(result.goodReads.at(part))
                                    .arg(healthy.at(part))));
        }
    }

    // A PLC that refuses every connect, or ends every connection after the setup, is connected
    // once every 2 s at most on average, and told as away, once.
    void plcAwayIsToldAndSpared_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("lost");

        QTest::newRow("refused")
            << Fault::RefuseConnection
            << "The PLC could not be connected 3 times in a row: ISO connection refused by the PLC "
               "(check rack and slot). It is tried again at least once every 3 s until it "
               "answers; none of its parts is read meanwhile.";
        QTest::newRow("closed after the setup")
            << Fault::CloseAfterRequests
            << "The PLC ended 3 connections in a row after the setup, before answering a read: "
               "Connection closed by the PLC. It is connected again at least once every 3 s until "
               "it answers; none of its parts is read meanwhile.";
    }

    void plcAwayIsToldAndSpared()
    {
        QFETCH(Fault, fault);
        QFETCH(QString, lost);

        S7SimulationCase simulated = exampleMap(600000);
        simulated.plcs.first().phases = {phase(0, c_end, fault)};
        const S7SimulationResult result = S7PartSimulation::run(simulated, true);
        QVERIFY2(result.violations.isEmpty(), qPrintable(result.violations.join('\n')));
        QVERIFY2(result.connects * 2000 <= simulated.runMs,
                 qPrintable(QString::number(result.connects)));
        const QStringList told = result.trace.filter(QStringLiteral("The PLC "));
        QCOMPARE(told.size(), 1);
        QVERIFY2(told.first().contains(lost), qPrintable(told.first()));
        // No part is said to be read.
        QCOMPARE(result.trace.filter(QStringLiteral("read at their refresh")).size(), 0);
    }

    // Debugging aid: CORVANE_S7_SIMULATION_TRACE=<seed> prints that case's exchanges and lines.
    void traceOne()
    {
        const int seed = qEnvironmentVariableIntValue("CORVANE_S7_SIMULATION_TRACE");
        if (seed <= 0)
            QSKIP("no seed to trace");
        // CORVANE_S7_SIMULATION_TRACE_FIRST_KINDS=1: a seed found with the first kinds.
        const S7SimulationCase generated =
            qEnvironmentVariableIntValue("CORVANE_S7_SIMULATION_TRACE_FIRST_KINDS") == 1
                ? S7PartSimulation::generateFirstKinds(quint32(seed))
                : S7PartSimulation::generate(quint32(seed));
        const S7SimulationResult result = S7PartSimulation::run(generated, true);
        qWarning("%s\n%s\n%s", qPrintable(generated.describe()),
                 qPrintable(result.violations.join(QLatin1Char('\n'))),
                 qPrintable(result.trace.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestS7PartSimulation)
#include "tst_s7partsimulation.moc"
