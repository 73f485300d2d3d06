#include "s7partsimulation.h"

#include <QtTest>

#include <limits>

Q_DECLARE_METATYPE(S7FaultPlan::Phase)

namespace {

using Fault = S7FaultPlan::Fault;
using Phase = S7FaultPlan::Phase;

constexpr qint64 c_end = std::numeric_limits<qint64>::max();

// The shipped example map as the benchmark reads it: state, operating data, notifications and
// maintenance every second, conditions every half second.
S7SimulationCase exampleMap(qint64 runMs)
{
    S7SimulationCase c;
    c.kind = QStringLiteral("the example map");
    c.refreshes = {1000, 1000, 1000, 1000, 500};
    c.timing.answerMs = 5;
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
    // Generated timelines: every oracle holds on every case. A case that breaks one is shrunk
    // and printed, with the seed that S7PartSimulation::generate() makes it from again; more
    // cases or other seeds: CORVANE_S7_SIMULATION_CASES, CORVANE_S7_SIMULATION_SEED.
    void generatedTimelines()
    {
        const int asked = qEnvironmentVariableIntValue("CORVANE_S7_SIMULATION_CASES");
        const int cases = asked > 0 ? asked : 2000;
        const quint32 first = quint32(qEnvironmentVariableIntValue("CORVANE_S7_SIMULATION_SEED"));
        // Seeds of timelines that broke a promise in longer runs before: two parts that make the
        // PLC end the connection, slow parts beside quick ones, boot phases of minutes.
        const QVector<quint32> found{4392,  7755,  8562,  9665,  12448, 12992, 31542, 33942,
                                     36969, 44695, 52690, 63033, 73635, 74266, 78507, 164152};
        QVector<quint32> seeds = found;
        for (int i = 0; i < cases; ++i)
            seeds.append(first + quint32(i));
        int failed = 0;
        for (int i = 0; i < seeds.size() && failed < 3; ++i) {
            // The seeds found were found before the later kinds of timelines came.
            const S7SimulationCase generated =
                i < found.size() ? S7PartSimulation::generateFirstKinds(seeds.at(i))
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
        QTest::addColumn<qint64>("runMs");
        QTest::addColumn<qint64>("backWithinMs");
        QTest::addColumn<int>("leastPercent");

        // Parts 0 to 4 read DB 100 to 104; part 0 is the state, part 4 the conditions.
        QTest::newRow("one state read unanswered") << QVector<Phase>{[] {
            Phase blip = phase(20000, c_end, Fault::SilentOnRead, 0, 100);
            blip.count = 1;
            return blip;
        }()} << qint64(120000) << qint64(1100) << 95;
        QTest::newRow("one condition read answered 3.5 s late") << QVector<Phase>{[] {
            Phase blip = phase(20000, c_end, Fault::DelayAnswer, 3500, 104);
            blip.count = 1;
            return blip;
        }()} << qint64(120000) << qint64(1100) << 95;
        QTest::newRow("connects refused for 30 s (a restart)")
            << QVector<Phase>{phase(20000, 50000, Fault::RefuseConnection)} << qint64(120000)
            << qint64(10000) << 0;
        QTest::newRow("connects refused for 10 min")
            << QVector<Phase>{phase(20000, 620000, Fault::RefuseConnection)} << qint64(700000)
            << qint64(10000) << 0;
        QTest::newRow("silent for 120 s") << QVector<Phase>{phase(20000, 140000, Fault::Silent)}
                                          << qint64(240000) << qint64(15000) << 0;
        QTest::newRow("a restart whose boot phase refuses every read for 30 s")
            << QVector<Phase>{phase(20000, 50000, Fault::RefuseConnection),
                              phase(50000, 80000, Fault::ItemError, 0x05)}
            << qint64(180000) << qint64(10000) << 0;
        QTest::newRow("a restart whose boot phase answers no read for 30 s")
            << QVector<Phase>{phase(20000, 50000, Fault::RefuseConnection),
                              phase(50000, 80000, Fault::SilentOnRead)}
            << qint64(180000) << qint64(10000) << 0;
        QTest::newRow("a restart whose boot phase answers no read for 2 min")
            << QVector<Phase>{phase(20000, 50000, Fault::RefuseConnection),
                              phase(50000, 170000, Fault::SilentOnRead)}
            << qint64(300000) << qint64(10000) << 0;
        QTest::newRow("every block refused for 35 s (a program download)")
            << QVector<Phase>{phase(20000, 55000, Fault::ItemError, 0x05)} << qint64(120000)
            << qint64(10000) << 0;
        QTest::newRow("every block refused for 70 s")
            << QVector<Phase>{phase(20000, 90000, Fault::ItemError, 0x05)} << qint64(180000)
            << qint64(10000) << 0;
        QTest::newRow("1 % of the reads unanswered") << QVector<Phase>{[] {
            Phase share = phase(0, c_end, Fault::SilentOnRead);
            share.perMillion = 10000;
            return share;
        }()} << qint64(600000) << qint64(-1) << 90;
        QTest::newRow("the conditions never answered")
            << QVector<Phase>{phase(0, c_end, Fault::SilentOnRead, 0, 104)} << qint64(600000)
            << qint64(-1) << 90;
    }

    void namedTimelines()
    {
        QFETCH(QVector<Phase>, phases);
        QFETCH(qint64, runMs);
        QFETCH(qint64, backWithinMs);
        QFETCH(int, leastPercent);

        S7SimulationCase simulated = exampleMap(runMs);
        simulated.kind = QString::fromLatin1(QTest::currentDataTag());
        simulated.phases = phases;
        const S7SimulationResult result = S7PartSimulation::run(simulated);
        QVERIFY2(result.violations.isEmpty(), qPrintable(result.violations.join('\n')));
        if (backWithinMs >= 0)
            QVERIFY2(result.slowestRecoveryMs >= 0 && result.slowestRecoveryMs <= backWithinMs,
                     qPrintable(QString::number(result.slowestRecoveryMs)));
        const QVector<qint64> healthy = S7PartSimulation::healthyReads(simulated);
        for (int part = 0; part < healthy.size(); ++part) {
            // The part that never answers keeps none.
            if (phases.size() == 1 && phases.first().db == 100 + part && phases.first().count < 0)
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
               "(check rack and slot). It is tried again at least once every 5 s until it "
               "answers; none of its parts is read meanwhile.";
        QTest::newRow("closed after the setup")
            << Fault::CloseAfterRequests
            << "The PLC ended 3 connections in a row after the setup, before answering a read: "
               "Connection closed by the PLC. It is connected again at least once every 5 s until "
               "it answers; none of its parts is read meanwhile.";
    }

    void plcAwayIsToldAndSpared()
    {
        QFETCH(Fault, fault);
        QFETCH(QString, lost);

        S7SimulationCase simulated = exampleMap(600000);
        simulated.phases = {phase(0, c_end, fault)};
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
        const S7SimulationCase generated = S7PartSimulation::generate(quint32(seed));
        const S7SimulationResult result = S7PartSimulation::run(generated, true);
        qWarning("%s\n%s\n%s", qPrintable(generated.describe()),
                 qPrintable(result.violations.join(QLatin1Char('\n'))),
                 qPrintable(result.trace.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestS7PartSimulation)
#include "tst_s7partsimulation.moc"
