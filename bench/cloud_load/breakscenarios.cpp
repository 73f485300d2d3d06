// Attempts to break the cloud target from outside through the real program: machines that flap
// between refused and taken, a cloud that goes silent instead of refusing, many new machines at
// once, thousands of distinct machine names, and a stop at the worst moment.
#include "pacedmachines.h"
#include "report.h"
#include "scenariosupport.h"
#include "wallclock.h"

#include <QElapsedTimer>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// The cloud refuses (503) the PUTs of the machines named `prefix` for 5 s, takes them for 5 s,
// and so on; the others' after 0.1 s. Starts the connector; false when it could not.
bool startFlapping(const BenchSetup& setup, LoadCloud& cloud, LoadRun& run, const QString& prefix,
                   quint16* port)
{
    // Every PUT the cloud takes waits 100 ms; the flap period applies only to the refused prefix,
    // and its windows follow the wall clock in 5 s steps, not this call.
    cloud.setPutDelayMs(100);
    cloud.setRefusedMachine(prefix, 503);
    cloud.setRefusedFlapMs(5000);
    // port is filled in by startConnector and later given to the machines as the connector's port.
    return startConnector(run, setup, cloud, QString(), port);
}

} // namespace

int flappingMachines(const BenchSetup& setup)
{
    // timeFactor scales the run: with 0.5 the machines push for 60 s instead of 120 s.
    const double seconds = 120 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    LoadRun run;
    quint16 port = 0;
    if (!startFlapping(setup, cloud, run, QStringLiteral("FLAP-"), &port))
        return -1;

    // start is read before any machine pushes, so the minutes and common figures cover the whole
    // push and the wait for the last rows.
    const int64_t start = nowNs();
    // Two groups of five machines at 10 rows/s each; only FLAP- matches the refused prefix, and
    // the STEADY- rows are reported apart below to show what the flapping group costs them.
    PacedMachines flapping(port, machineNames("FLAP-", 5), 10, seconds);
    PacedMachines steady(port, machineNames("STEADY-", 5), 10, seconds);
    flapping.start();
    steady.start();
    // Both groups are joined before counting, so expected holds every row taken from either group.
    flapping.join();
    steady.join();
    const int expected = int(flapping.taken() + steady.taken());
    // Refused in every other 5 s: every row gets through in the end.
    waitForRows(cloud, expected, 60000);
    const int64_t end = nowNs();
    // end is read before the stop, so the stop's own time is not in the figures, while the log
    // read after it holds every line written up to the end.
    run.stop();

    Report report(QStringLiteral("flapping machines: 10 machines push 10 rows/s each for %1 s; "
                                 "the cloud refuses 5 of them (503) for 5 s, takes them for 5 s, "
                                 "and so on")
                      .arg(number(seconds)));
    // The steady subset is picked by name prefix from one copy of the rows.
    const std::vector<LoadCloud::Row> rows = cloud.rows();
    std::vector<LoadCloud::Row> steadyRows;
    for (const LoadCloud::Row& row : rows) {
        if (row.machine.startsWith(QLatin1String("STEADY-")))
            steadyRows.push_back(row);
    }
    const Delivery all = delivery(rows);
    const Delivery steadyDelivery = delivery(steadyRows);
    // The target compares unique rows, so a row stored twice cannot make up for one missing.
    report.target(QStringLiteral("rows stored in the end"), QString::number(all.unique),
                  QStringLiteral("every row (%1)").arg(expected), all.unique == expected);
    report.figure(QStringLiteral("steady machines' delay p50 / p95 / most"),
                  delayFigures(steadyDelivery.delays));
    report.figure(QStringLiteral("every row's delay p50 / p95 / most"), delayFigures(all.delays));
    const QString log = run.logText();
    const int held = log.count(QStringLiteral("The cloud keeps refusing the rows of"));
    const int released = log.count(QStringLiteral("The cloud takes the rows of"));
    // Nanoseconds over 60e9 give minutes, truncated by int(): a 130 s run gives 2.17, so 2, and
    // allows three of each line.
    const double minutes = double(end - start) / 60e9;
    report.target(QStringLiteral("machine hold lines (held / taken again)"),
                  QStringLiteral("%1 / %2").arg(held).arg(released),
                  QStringLiteral("at most one of each a minute"),
                  held <= int(minutes) + 1 && released <= int(minutes) + 1);
    report.figure(QStringLiteral("outages of the whole queue told"), outageLines(run));
    report.figure(QStringLiteral("PUTs answered 503"), QString::number(cloud.failedPuts()));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    // missed() becomes the scenario's result, while -1 stands for a connector that did not start.
    return report.missed();
}

int flappingCloud(const BenchSetup& setup)
{
    const double seconds = 90 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    LoadRun run;
    quint16 port = 0;
    // Every machine: the whole cloud refuses for 5 s, takes for 5 s, and so on.
    if (!startFlapping(setup, cloud, run, QStringLiteral("M-"), &port))
        return -1;

    const int64_t start = nowNs();
    // Twenty machines at 5 rows/s are 100 rows/s, every one matching the refused prefix M-.
    PacedMachines machines(port, machineNames("M-", 20), 5, seconds);
    machines.start();
    machines.join();
    const int expected = int(machines.taken());
    waitForRows(cloud, expected, 60000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("flapping cloud: 20 machines push 5 rows/s each for %1 s; the "
                                 "cloud refuses every PUT (503) for 5 s, takes them for 5 s, and "
                                 "so on")
                      .arg(number(seconds)));
    const Delivery all = delivery(cloud.rows());
    report.target(QStringLiteral("rows stored in the end"), QString::number(all.unique),
                  QStringLiteral("every row (%1)").arg(expected), all.unique == expected);
    // A row pushed at the start of a refusing period waits it out, 5 s, and the probe's
    // back-off after it: a cloud back is found within seconds, not held for longer.
    const double p95 = percentile(all.delays, 0.95);
    // The target fails on an empty delay list, so a run whose rows carried no push time cannot
    // pass on the p95 alone.
    report.target(QStringLiteral("delay p95"), number(p95, 2) + QStringLiteral(" s"),
                  QStringLiteral("at most 8 s"), !all.delays.empty() && p95 <= 8);
    report.figure(QStringLiteral("delay p50 / p95 / most"), delayFigures(all.delays));
    const QString log = run.logText();
    const double minutes = double(end - start) / 60e9;
    // With every machine refused, either hold line may appear, so both count; a 95 s run gives
    // int(1.58) + 1 = 2 and allows four.
    const int held = log.count(QStringLiteral("holding rows to upload them later")) +
                     log.count(QStringLiteral("The cloud keeps refusing the rows of"));
    report.target(QStringLiteral("hold lines (the queue's and machines')"), QString::number(held),
                  QStringLiteral("at most two a minute"), held <= 2 * (int(minutes) + 1));
    report.figure(QStringLiteral("outages of the whole queue told"), outageLines(run));
    report.figure(QStringLiteral("PUTs answered 503"), QString::number(cloud.failedPuts()));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}

int silentEverything(const BenchSetup& setup)
{
    const double seconds = 90 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    LoadRun run;
    quint16 port = 0;
    // The default time limit of 30 s: the cloud's silence ends each upload's try.
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    // The cloud speaks again halfway through: at factor 1, 45 s after start.
    const int64_t speaksNs = start + int64_t(seconds * 1e9 / 2);
    // Only PUTs wait for this moment; each one received before it is stored at once but answered
    // then.
    cloud.setSilentUntilNs(speaksNs);
    PacedMachines machines(port, machineNames("QUIET-", 10), 10, seconds);
    machines.start();
    machines.join();
    const int expected = int(machines.taken());
    waitForRows(cloud, expected, 60000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("a cloud silent for everything: 10 machines push 10 rows/s each "
                                 "for %1 s; the cloud answers no PUT for the first %2 s "
                                 "(time limit 30 s), then every one")
                      .arg(number(seconds), number(seconds / 2)));
    const Delivery all = delivery(cloud.rows());
    // The second delivery keeps only the rows pushed from speaksNs on, so their delays show the
    // recovery apart from the backlog.
    const Delivery after = delivery(cloud.rows(), speaksNs);
    report.target(QStringLiteral("rows stored in the end"), QString::number(all.unique),
                  QStringLiteral("every row (%1)").arg(expected), all.unique == expected);
    // The cloud stores a row when the PUT arrives, even one the connector gives up before the late
    // answer, so a row sent again can arrive twice.
    if (all.duplicates)
        report.note(QStringLiteral("%1 rows arrived twice").arg(all.duplicates));
    report.figure(QStringLiteral("delay p50 / p95 / most"), delayFigures(all.delays));
    report.figure(QStringLiteral("delay of the rows pushed once it spoke p50 / p95 / most"),
                  delayFigures(after.delays));
    const QString log = run.logText();
    const int outages = log.count(QStringLiteral("holding rows to upload them later"));
    // Only the queue's hold line is counted here; the machines' hold lines are a figure, not a
    // target.
    report.target(QStringLiteral("outages of the whole queue told"), outageLines(run),
                  QStringLiteral("at most one"), outages <= 1);
    report.figure(QStringLiteral("machine hold lines"),
                  QString::number(log.count(QStringLiteral("The cloud keeps refusing"))));
    commonFigures(report, run, cloud, start, end, 100, true);
    report.print();
    return report.missed();
}

int manyNewMachines(const BenchSetup& setup)
{
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(50);
    // Questions about NEW- machines are answered after 50 ms, and every PUT after 50 ms too.
    cloud.setLatePermission(QStringLiteral("NEW-"), 50);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    // 500 machines new to the connector, each with one message, all at once; then 20,000
    // distinct names, one message each, more than the connector keeps answers for.
    const int64_t start = nowNs();
    const int taken = pushEach(port, machineNames("NEW-", 500), 8);
    // The first group is waited for before the second starts, so newDone - start is the 500 rows'
    // time alone.
    waitForRows(cloud, taken, 30000);
    const int64_t newDone = nowNs();
    const int manyTaken = pushEach(port, machineNames("NAME-", 20000), 8);
    // expected is the sum of both groups' taken rows: 500 + 20,000 = 20,500 when every push is
    // taken.
    const int expected = taken + manyTaken;
    waitForRows(cloud, expected, 30000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("many machines: 500 new machines push one row each at once "
                                 "(questions answered after 50 ms), then 20,000 distinct names "
                                 "one row each"));
    const Delivery all = delivery(cloud.rows());
    report.figure(QStringLiteral("the 500 new machines' rows stored after"),
                  number(double(newDone - start) / 1e9, 1) + QStringLiteral(" s"));
    // Names come faster than 8 questions at once are answered: the datasets waiting for them
    // reach their bound, and the oldest are dropped and counted.
    const uint64_t dropped = LogFigures::dropped(run.logText());
    // A run with 20,300 rows stored and 200 dropped of 20,500 meets the target.
    report.target(QStringLiteral("rows stored / dropped and counted"),
                  QStringLiteral("%1 / %2").arg(all.unique).arg(dropped),
                  QStringLiteral("together every row (%1)").arg(expected),
                  all.unique + int(dropped) == expected);
    report.figure(QStringLiteral("delay p50 / p95 / most"), delayFigures(all.delays));
    const QString log = run.logText();
    // The figure puts the lines about forgetting the oldest answers over all lines about machines'
    // answers.
    report.figure(QStringLiteral("answers forgotten (the connector's lines)"),
                  QString::number(log.count(QStringLiteral("forgetting the oldest answers"))) +
                      QStringLiteral(" / ") +
                      QString::number(log.count(QStringLiteral("machines' answers"))));
    // peakResidentKb is in KB: 64 × 1024 = 65,536 KB is the bound, and dividing by 1024.0 shows
    // MB.
    report.target(QStringLiteral("peak resident memory"),
                  number(run.peakResidentKb() / 1024.0, 1) + QStringLiteral(" MB"),
                  QStringLiteral("under 64 MB"), run.peakResidentKb() < 64 * 1024);
    commonFigures(report, run, cloud, start, end, 0);
    report.print();
    return report.missed();
}

int stopAtTheWorstMoment(const BenchSetup& setup)
{
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    // No flap period is set, so REFUSED- PUTs are refused at once for the whole run.
    cloud.setRefusedMachine(QStringLiteral("REFUSED-"), 503);
    // Questions about the new machines are never answered; the other machines' rows are
    // answered only after a minute.
    cloud.setLatePermission(QStringLiteral("NEW-"), 10 * 60 * 1000);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    // PUTs are answered no earlier than 60 s after start, while the machines push for 10 s, so the
    // taken uploads are still held at the cloud when the stop comes.
    cloud.setSilentUntilNs(start + int64_t(60e9));
    PacedMachines refused(port, machineNames("REFUSED-", 5), 10, 10);
    PacedMachines slow(port, machineNames("SLOW-", 5), 10, 10);
    refused.start();
    slow.start();
    // The 50 new machines are pushed from this thread while the paced machines run; their
    // questions wait 10 minutes, far past the stop.
    pushEach(port, machineNames("NEW-", 50), 8);
    refused.join();
    slow.join();
    // holding is read before the stop, so it tells whether machines were held on their own at the
    // moment of SIGTERM.
    const bool holding = run.logHas(QStringLiteral("The cloud keeps refusing"));
    QElapsedTimer stopping;
    stopping.start();
    // The timer covers only stop(): SIGTERM to the exit, or more than 20 s when the program has to
    // be killed.
    run.stop();
    const qint64 stopMs = stopping.elapsed();

    Report report(QStringLiteral("a stop at the worst moment: 8 questions open and 42 waiting, 5 "
                                 "machines held on their own, 64 uploads the cloud keeps, then "
                                 "SIGTERM"));
    report.figure(QStringLiteral("machines held on their own before the stop"),
                  holding ? QStringLiteral("yes") : QStringLiteral("no"));
    report.target(QStringLiteral("time from SIGTERM to the end"),
                  QString::number(stopMs) + QStringLiteral(" ms"), QStringLiteral("under 5 s"),
                  stopMs < 5000);
    const QString log = run.logText();
    // The stop's line is looked for in the log written until the program's end.
    report.target(QStringLiteral("the stop's line"),
                  log.contains(QStringLiteral("Stopping with")) ? QStringLiteral("told")
                                                                : QStringLiteral("missing"),
                  QStringLiteral("told"), log.contains(QStringLiteral("Stopping with")));
    report.figure(QStringLiteral("questions given up at the stop"),
                  QString::number(log.count(QStringLiteral("given up: stopping"))));
    report.figure(QStringLiteral("lost at stop (the connector's count)"),
                  QString::number(LogFigures::lostAtStop(log)));
    report.print();
    return report.missed();
}
