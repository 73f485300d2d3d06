/*
 * Tests the cloud simulation: hand-made fleets shaped like cases that broke promises, seeds of
 * generated fleets that once did, then a long series of generated fleets. Each case builds a
 * CloudSimulation, runs it once and fails on any broken promise. Only on a failure is the fleet
 * shrunk and run again, with optional tracing from the environment, to build a message with both
 * fleets and what each broke.
 */
#include "cloudsimulation.h"

#include <QElapsedTimer>
#include <QtTest>

// Lets SimFleet be a column of QTest data and be read with QFETCH.
Q_DECLARE_METATYPE(SimFleet)

namespace {

// The machine pushes from 0 ms to toMs at the given rate, with no idle time or bursts unless added
// later.
SimMachine machine(SimPut put, SimAsk ask, double rate, qint64 toMs)
{
    SimMachine made;
    made.put = put;
    made.ask = ask;
    made.rate = rate;
    made.toMs = toMs;
    return made;
}

void add(SimFleet& fleet, int count, const SimMachine& machine)
{
    for (int i = 0; i < count; ++i)
        fleet.machines.push_back(machine);
}

QString failure(const SimFleet& fleet, const SimResult& result)
{
    // Shrinking can take up to 20 s, which is why this is called only for a failing case.
    const SimFleet smallest = shrinkFleet(fleet);
    CloudSimulation again(smallest);
    // CORVANE_SIM_TRACE=<machine> tells what happens to that machine's rows in the shrunk fleet.
    again.trace(qEnvironmentVariable("CORVANE_SIM_TRACE"));
    // The message holds the fleet's description, the promises it broke, the shrunk fleet's
    // description and what that one broke in its own run.
    return QStringLiteral("%1\n%2\nshrunk to:\n%3\n%4")
        .arg(fleet.describe(), result.broken.join('\n'), smallest.describe(),
             again.run().broken.join('\n'));
}

} // namespace

// The upload schedule, its holds and the permission questions in virtual time against a model of
// the cloud: the shapes that broke promises before, then thousands of generated fleets. A
// failing case prints its seed and fleet, shrunk. CORVANE_SIM_CASES sets how many fleets,
// CORVANE_SIM_SEED runs one fleet alone, CORVANE_SIM_TRACE traces a machine of the shrunk one.
class tst_CloudSimulation : public QObject
{
    Q_OBJECT

private slots:
    void knownShapes_data();
    void knownShapes();
    void foundFleets_data();
    void foundFleets();
    void generatedFleets();
};

void tst_CloudSimulation::knownShapes_data()
{
    QTest::addColumn<SimFleet>("fleet");

    SimFleet silentBesideIdle;
    silentBesideIdle.stopMs = 120000;
    // Ten good machines with rate 0 push only in bursts of 8 rows every 15 s, at 0, 15000, and so
    // on up to 105000 ms, idle in between, beside five machines whose tries go unanswered.
    add(silentBesideIdle, 5, machine(SimPut::Silent, SimAsk::Enabled, 2, 120000));
    SimMachine bursty = machine(SimPut::Good, SimAsk::Enabled, 0, 120000);
    for (qint64 at = 0; at < 110000; at += 15000)
        bursty.bursts.emplace_back(at, 8);
    add(silentBesideIdle, 10, bursty);
    QTest::newRow("5 silent beside 10 good that idle between bursts") << silentBesideIdle;

    SimFleet refusedBesideFew;
    refusedBesideFew.stopMs = 140000;
    // 200 refused machines at 0.05 rows a second each push 10 rows a second in all, while the
    // three good ones push 2 rows every 20 s from 20 s to 120 s.
    add(refusedBesideFew, 200, machine(SimPut::Refused, SimAsk::Enabled, 0.05, 140000));
    SimMachine few = machine(SimPut::Good, SimAsk::Enabled, 0, 140000);
    for (qint64 at = 20000; at < 140000; at += 20000)
        few.bursts.emplace_back(at, 2);
    add(refusedBesideFew, 3, few);
    QTest::newRow("200 refused beside 3 good") << refusedBesideFew;

    SimFleet unansweredThenNew;
    unansweredThenNew.stopMs = 90000;
    // The 16 unanswered questions start at once, and the 20 good newcomers start at 5 s, behind
    // them in the line of new machines.
    add(unansweredThenNew, 16, machine(SimPut::Good, SimAsk::Unanswered, 1, 90000));
    SimMachine newcomer = machine(SimPut::Good, SimAsk::Enabled, 1, 90000);
    newcomer.fromMs = 5000;
    add(unansweredThenNew, 20, newcomer);
    QTest::newRow("16 unanswered questions, then 20 new machines") << unansweredThenNew;

    SimFleet manySilent;
    manySilent.stopMs = 90000;
    // Pushing ends at 60 s and the stop is at 90 s, leaving 30 s for the queue to drain.
    add(manySilent, 80, machine(SimPut::Silent, SimAsk::Enabled, 0.5, 60000));
    add(manySilent, 40, machine(SimPut::Good, SimAsk::Enabled, 0.5, 60000));
    QTest::newRow("80 silent beside 40 good") << manySilent;

    SimFleet slowBesideSilent;
    slowBesideSilent.stopMs = 90000;
    add(slowBesideSilent, 20, machine(SimPut::Silent, SimAsk::Enabled, 0.5, 60000));
    for (int i = 0; i < 15; ++i) {
        SimMachine slow = machine(SimPut::Slow, SimAsk::Enabled, 1, 60000);
        // Answer times of 2000, 2200 and on up to 4800 ms, so the slow tries end at different
        // moments.
        slow.answerMs = 2000 + i * 200;
        slowBesideSilent.machines.push_back(slow);
    }
    add(slowBesideSilent, 10, machine(SimPut::Good, SimAsk::Enabled, 1, 60000));
    QTest::newRow("20 silent beside slow and good") << slowBesideSilent;

    SimFleet noConnection;
    noConnection.stopMs = 90000;
    // 200 machines at 0.05 rows a second each make 10 rows a second in all; no try can connect
    // from 20 s to 50 s.
    add(noConnection, 200, machine(SimPut::Good, SimAsk::Enabled, 0.05, 90000));
    noConnection.faults.push_back({SimFaultKind::NoConnection, 20000, 50000});
    QTest::newRow("connections refused for 30 s") << noConnection;

    SimFleet tableDown;
    tableDown.stopMs = 8 * 60000;
    SimMachine twoTables = machine(SimPut::Good, SimAsk::Enabled, 0.5, 8 * 60000);
    twoTables.twoTables = true;
    add(tableDown, 20, twoTables);
    // The second table is refused from 30 s to 330 s, and the stop at 480 s leaves 150 s after it
    // ends.
    tableDown.faults.push_back({SimFaultKind::TableDown, 30000, 30000 + 5 * 60000});
    QTest::newRow("a table refused for every machine for 5 minutes") << tableDown;

    SimFleet refuseAll;
    refuseAll.stopMs = 100000;
    add(refuseAll, 20, machine(SimPut::Good, SimAsk::Enabled, 1, 100000));
    // Every row is refused from 10 s to 70 s, and 30 s remain before the stop.
    refuseAll.faults.push_back({SimFaultKind::RefuseAll, 10000, 70000});
    QTest::newRow("every row refused for a minute") << refuseAll;
}

void tst_CloudSimulation::knownShapes()
{
    QFETCH(SimFleet, fleet);
    CloudSimulation simulation(fleet);
    simulation.trace(qEnvironmentVariable("CORVANE_SIM_TRACE"));
    const SimResult result = simulation.run();
    // The description is made only for a failure: it shrinks the fleet, which takes a while.
    if (!result.ok())
        QFAIL(qPrintable(failure(fleet, result)));
    // Makes sure the shape really pushed rows, so an empty run cannot pass unnoticed.
    QVERIFY(result.pushed > 0);
    qInfo("%lld rows, %lld tries, %lld steps", result.pushed, result.tries, result.steps);
}

void tst_CloudSimulation::foundFleets_data()
{
    QTest::addColumn<quint32>("seed");
    // Fleets of the long run (up to 1,000 machines, 5 minutes, 60 rows a second) that broke a
    // promise once, each with what it broke.
    const std::pair<quint32, const char*> found[] = {
        {1053, "answers of slow tries begun before no connection ended the hold, probes 1 s apart"},
        {1594, "answers of slow tries begun before no connection ended the hold, probes 1 s apart"},
        {2383, "answers of slow tries begun before no connection ended the hold, probes 1 s apart"},
        {3494, "answers of slow tries begun before no connection ended the hold, probes 1 s apart"},
        {1146, "rows of a table down for every machine waited their own back-off of a minute"},
        {1136, "a store of a try begun before the cloud refused every row split its evidence"},
        {2978, "good machines refused with every other stayed in the lane behind failing ones"},
        {3924, "good machines refused with every other stayed in the lane behind failing ones"},
        {2944, "new machines whose held datasets were dropped at the bound in all"},
        {3008, "a new machine whose held dataset was dropped at the bound in all"},
        {3671, "new machines whose held datasets were dropped at the bound in all"},
        {11426, "machines refused on a table down for all waited turns in the lane after it"},
    };
    for (const auto& fleet : found)
        QTest::addRow("seed %u: %s", fleet.first, fleet.second) << fleet.first;
}

void tst_CloudSimulation::foundFleets()
{
    QFETCH(quint32, seed);
    // These have to stay the arguments of the long run the seeds were found with.
    const SimFleet fleet = SimFleet::generate(seed, 1000, 300000, 60);
    CloudSimulation simulation(fleet);
    simulation.trace(qEnvironmentVariable("CORVANE_SIM_TRACE"));
    const SimResult result = simulation.run();
    if (!result.ok())
        QFAIL(qPrintable(failure(fleet, result)));
}

void tst_CloudSimulation::generatedFleets()
{
    const bool one = qEnvironmentVariableIsSet("CORVANE_SIM_SEED");
    // With a single seed requested only that fleet runs, and only then is a machine traced.
    const quint32 first = one ? quint32(qEnvironmentVariableIntValue("CORVANE_SIM_SEED")) : 1;
    const int cases = one ? 1
                          : (qEnvironmentVariableIsSet("CORVANE_SIM_CASES")
                                 ? qEnvironmentVariableIntValue("CORVANE_SIM_CASES")
                                 : 2000);
    QElapsedTimer took;
    took.start();
    qint64 rows = 0;
    qint64 goodRows = 0;
    int failed = 0;
    for (int i = 0; i < cases; ++i) {
        // Consecutive seeds from the first one, each a fleet of up to 1000 machines, stopping
        // within 20 to 45 s, at up to 2 rows a second in all.
        const SimFleet fleet = SimFleet::generate(first + quint32(i), 1000, 45000, 2);
        CloudSimulation simulation(fleet);
        if (one)
            simulation.trace(qEnvironmentVariable("CORVANE_SIM_TRACE"));
        const SimResult result = simulation.run();
        rows += result.pushed;
        goodRows += result.goodRows;
        // The post-increment counts every failure, but only the first three are shrunk and
        // printed, since each shrink may take up to 20 s.
        if (!result.ok() && failed++ < 3)
            qWarning("%s", qPrintable(failure(fleet, result)));
    }
    qInfo("%d fleets, %lld rows (%lld of good machines) in %lld ms", cases, rows, goodRows,
          took.elapsed());
    QVERIFY2(failed == 0, qPrintable(QStringLiteral("%1 of %2 fleets broke a promise (the "
                                                    "first three above, with their seeds)")
                                         .arg(failed)
                                         .arg(cases)));
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(tst_CloudSimulation)
#include "tst_cloudsimulation.moc"
