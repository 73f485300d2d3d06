// The cloud under load through LwJson when the trouble lies with some machines: 10, 15 and 19 of
// 20 machines refused always, a share of the permission questions never answered, a burst of a
// refused machine while the others are idle, a cloud that refuses every machine, and one that
// refuses one table of every machine.
#include "pacedmachines.h"
#include "report.h"
#include "scenariosupport.h"
#include "wallclock.h"

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Targets of one run with refused machines; a negative one is no target.
struct RefusedCase
{
    // How many of the 20 machines the cloud refuses; the rest are good.
    int refused;
    // Push time at a time factor of 1.
    double seconds;
    // Least fraction of the good rows stored by the end of pushing; it is always checked.
    double leastStoredByEnd;
    // Largest p95 delay of the good rows in seconds; only a value above zero makes it a target.
    double mostP95;
    // Largest count of hold lines in the log; negative reports the count only.
    int mostHoldLines;
};

int refusedOf20(const BenchSetup& setup, const RefusedCase& with)
{
    const double seconds = with.seconds * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    // Only names beginning with REFUSED- are refused, and the refused machine names below are
    // built from that same prefix.
    cloud.setRefusedMachine(QStringLiteral("REFUSED-"), 503);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    PacedMachines refused(port, machineNames("REFUSED-", with.refused), 10, seconds);
    // Good and refused machines always add up to 20, each pushing 10 rows/s, so the total rate
    // stays 200 rows/s whatever the split.
    PacedMachines good(port, machineNames("GOOD-", 20 - with.refused), 10, seconds);
    refused.start();
    good.start();
    refused.join();
    good.join();
    const int64_t pushedEnd = nowNs();
    // Refused rows never reach the cloud, so only the good machines' taken rows are expected.
    const int expected = int(good.taken());
    waitForRows(cloud, expected, 15000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("%1 of 20 machines refused: 10 rows/s from each for %2 s, every "
                                 "PUT of the refused ones answered 503, the others' after 0.1 s")
                      .arg(with.refused)
                      .arg(number(seconds)));
    const std::vector<LoadCloud::Row> rows = cloud.rows();
    const Delivery all = delivery(rows);
    const Delivery byEnd = deliveredBy(rows, pushedEnd);
    // Guarded so no good rows taken gives a share of 0; e.g. 5,400 of 6,000 good rows stored by
    // the end gives 0.9.
    const double share = expected > 0 ? double(byEnd.unique) / expected : 0;
    report.figure(QStringLiteral("good rows taken / refused rows taken"),
                  QStringLiteral("%1 / %2").arg(expected).arg(refused.taken()));
    report.figure(QStringLiteral("PUTs answered 503"), QString::number(cloud.failedPuts()));
    report.target(QStringLiteral("good rows stored by the end of pushing"),
                  QStringLiteral("%1 (%2 %)").arg(byEnd.unique).arg(number(share * 100, 1)),
                  QStringLiteral("at least %1 %").arg(number(with.leastStoredByEnd * 100)),
                  share >= with.leastStoredByEnd);
    report.target(QStringLiteral("good rows stored in the end"), QString::number(all.unique),
                  QStringLiteral("every row (%1)").arg(expected), all.unique == expected);
    report.figure(QStringLiteral("push-to-store delay p50 / p95 / most of the good"),
                  delayFigures(all.delays));
    const double p95 = percentile(all.delays, 0.95);
    // Unlike FailingCase, a zero here also disables the target, since the check is above zero.
    if (with.mostP95 > 0) {
        report.target(QStringLiteral("push-to-store delay p95 of the good"),
                      number(p95, 2) + QStringLiteral(" s"),
                      QStringLiteral("at most %1 s").arg(number(with.mostP95)),
                      !all.delays.empty() && p95 <= with.mostP95);
    }
    const QString lines = QString::number(holdLines(run));
    // holdLines is read once for the printed value and again for the comparison.
    if (with.mostHoldLines >= 0) {
        report.target(QStringLiteral("hold lines"), lines,
                      QStringLiteral("at most %1").arg(with.mostHoldLines),
                      holdLines(run) <= with.mostHoldLines);
    } else {
        report.figure(QStringLiteral("hold lines"), lines);
    }
    report.figure(QStringLiteral("outages of the whole queue told"), outageLines(run));
    report.figure(QStringLiteral("refused rows held at the stop"),
                  QString::number(LogFigures::lostAtStop(run.logText())));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}

} // namespace

int refused10(const BenchSetup& setup)
{
    // Half the machines refused: at least 90 % stored by the end, p95 at most 2 s, and at most 10
    // hold lines.
    return refusedOf20(setup, {10, 60, 0.9, 2, 10});
}

int refused15(const BenchSetup& setup)
{
    // 15 refused: only the share stored by the end is a target; delay and hold lines are reported.
    return refusedOf20(setup, {15, 60, 0.9, -1, -1});
}

int refused19(const BenchSetup& setup)
{
    // 19 machines for 45 s are 8,550 refused rows, all held: below the queue's bound of 10,000.
    return refusedOf20(setup, {19, 45, 0.9, 5, -1});
}

int unansweredQuestions(const BenchSetup& setup)
{
    const double seconds = 60 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    // 30 % of the permission questions go unanswered, chosen with seed 41.
    cloud.setSilentQuestions(0.3, 41);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    const std::vector<std::string> machines = machineNames("NEW-", 20);
    // Twenty new machines at 5 rows/s each push 100 rows/s.
    PacedMachines pushing(port, machines, 5, seconds);
    pushing.start();
    pushing.join();
    const int64_t pushedEnd = nowNs();
    const int expected = int(pushing.taken());
    // A machine whose question goes unanswered twice waits for two time limits of 30 s.
    waitForRows(cloud, expected, 75000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("unanswered questions: 20 new machines push 5 rows/s each for %1 "
                                 "s, 30 % of the permission questions never answered (time limit "
                                 "30 s), PUTs answered after 0.1 s")
                      .arg(number(seconds)));
    const std::vector<LoadCloud::Row> rows = cloud.rows();
    const Delivery all = delivery(rows);
    const Delivery byEnd = deliveredBy(rows, pushedEnd);
    // The first row stored of each machine whose first question was answered at once.
    int answered = 0;
    double longestFirst = 0;
    // Machines whose first question went unanswered are skipped, since their rows are delayed by
    // the time limit on purpose.
    for (const std::string& machine : machines) {
        const QString name = QString::fromStdString(machine);
        if (!cloud.firstQuestionAnswered(name))
            continue;
        ++answered;
        int64_t first = -1;
        for (const LoadCloud::Row& row : rows) {
            if (row.machine == name && (first < 0 || row.storedNs < first))
                first = row.storedNs;
        }
        // A machine answered at once but with no stored row counts as 1e9 s, so it alone fails the
        // 5 s target; e.g. first rows at 0.4, 1.2 and 3.1 s after start give 3.1 s.
        longestFirst = std::max(longestFirst, first < 0 ? 1e9 : double(first - start) / 1e9);
    }
    report.figure(QStringLiteral("machines answered at their first question"),
                  QStringLiteral("%1 of %2").arg(answered).arg(machines.size()));
    report.target(QStringLiteral("their first row stored after the first push"),
                  number(longestFirst, 2) + QStringLiteral(" s at most"),
                  QStringLiteral("within 5 s"), answered > 0 && longestFirst <= 5);
    report.figure(QStringLiteral("stored by the end of pushing"),
                  QStringLiteral("%1 (%2 %)")
                      .arg(byEnd.unique)
                      .arg(number(expected > 0 ? 100.0 * byEnd.unique / expected : 0, 1)));
    report.target(QStringLiteral("delivered in the end"), QString::number(all.unique),
                  QStringLiteral("every row (%1)").arg(expected), all.unique == expected);
    report.figure(QStringLiteral("push-to-store delay p50 / p95 / most"), delayFigures(all.delays));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}

int burstAfterIdle(const BenchSetup& setup)
{
    // Each phase is 10 s at a factor of 1; the run lasts five phases.
    const double phase = 10 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    cloud.setRefusedMachine(QStringLiteral("REFUSED-"), 503);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const std::vector<std::string> others = machineNames("OTHER-", 5);
    const int64_t start = nowNs();
    // The refused machine pushes 5 rows/s for all five phases, 50 s at a factor of 1, across the
    // others' push, idle time and return.
    PacedMachines refused(port, {"REFUSED-1"}, 5, 5 * phase);
    refused.start();
    uint64_t taken = 0;
    {
        // The braces end each group's life once its taken count has been added; before pushes for
        // two phases, 20 s at a factor of 1.
        PacedMachines before(port, others, 8, 2 * phase);
        before.start();
        before.join();
        taken += before.taken();
    }
    // The others are idle for 20 s; the refused machine pushes a burst of 100 at once.
    int burst = 0;
    for (int i = 0; i < 100; ++i)
        burst += PacedMachines::pushOne(port, "REFUSED-1") ? 1 : 0;
    // The others stay idle for two phases while the burst waits in the queue.
    std::this_thread::sleep_for(std::chrono::duration<double>(2 * phase));
    // Marks the others' return; only their rows from here on are judged for delay.
    const int64_t backNs = nowNs();
    {
        PacedMachines after(port, others, 8, phase);
        after.start();
        after.join();
        taken += after.taken();
    }
    refused.join();
    // Only the other machines' rows are expected; the burst and the refused paced rows are never
    // stored.
    const int expected = int(taken);
    waitForRows(cloud, expected, 15000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("burst after an idle time: 5 machines push 8 rows/s each for %1 "
                                 "s, idle %1 s while a sixth, refused always, pushes a burst of "
                                 "100, then push %2 s more")
                      .arg(number(2 * phase), number(phase)));
    const Delivery all = delivery(cloud.rows());
    // The rows passed with backNs are the ones the report treats as pushed after the idle time.
    const Delivery back = delivery(cloud.rows(), backNs);
    report.figure(QStringLiteral("others' rows taken / refused burst taken"),
                  QStringLiteral("%1 / %2").arg(expected).arg(burst));
    report.target(QStringLiteral("others' rows stored in the end"), QString::number(all.unique),
                  QStringLiteral("every row (%1)").arg(expected), all.unique == expected);
    const double p95 = percentile(back.delays, 0.95);
    report.target(QStringLiteral("p95 delay of the others' rows after the idle time"),
                  number(p95, 2) + QStringLiteral(" s"), QStringLiteral("at most 3 s"),
                  !back.delays.empty() && p95 <= 3);
    report.figure(QStringLiteral("their delay p50 / p95 / most"), delayFigures(back.delays));
    const QString log = run.logText();
    report.target(QStringLiteral("outages of the whole queue told"), outageLines(run),
                  QStringLiteral("none"),
                  log.count(QStringLiteral("holding rows to upload them later")) == 0);
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}

int refusingEverything(const BenchSetup& setup)
{
    const double seconds = 60 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    // Every machine name built below begins with ALL-, so every PUT is answered 503.
    cloud.setRefusedMachine(QStringLiteral("ALL-"), 503);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    PacedMachines machines(port, machineNames("ALL-", 20), 5, seconds);
    machines.start();
    machines.join();
    const int64_t pushedEnd = nowNs();
    // No row can be stored, so there is no wait for rows and the program is stopped right after
    // pushing.
    run.stop();

    Report report(QStringLiteral("a cloud that refuses everything: 20 machines push 5 rows/s each "
                                 "for %1 s, every PUT answered 503")
                      .arg(number(seconds)));
    const QString log = run.logText();
    const int outages = log.count(QStringLiteral("holding rows to upload them later"));
    report.target(QStringLiteral("outages of the whole queue told"), QString::number(outages),
                  QStringLiteral("one"), outages == 1);
    // Once the queue holds, one probe per back-off (1 s and longer) reaches the cloud; a probe
    // per machine would be 20 per back-off.
    const double windowS = std::min(40.0, seconds / 2);
    const int64_t from = pushedEnd - int64_t(windowS * 1e9);
    std::vector<int64_t> late;
    for (const int64_t at : cloud.failedPutTimes()) {
        // Only failed PUTs inside the window count; times after pushedEnd are left out.
        if (at >= from && at <= pushedEnd)
            late.push_back(at);
    }
    // Sorting makes neighbouring entries consecutive in time so the gaps below are between
    // successive PUTs.
    std::sort(late.begin(), late.end());
    double closest = -1;
    for (size_t i = 1; i < late.size(); ++i) {
        const double gap = double(late[i] - late[i - 1]) / 1e9;
        // Keeps the smallest gap; it stays -1 with fewer than two PUTs and then prints as a dash.
        closest = closest < 0 ? gap : std::min(closest, gap);
    }
    report.target(QStringLiteral("PUTs in the last %1 s of pushing").arg(number(windowS)),
                  QString::number(late.size()),
                  QStringLiteral("at most %1, one per back-off").arg(number(windowS)),
                  double(late.size()) <= windowS);
    report.figure(QStringLiteral("closest two of them"),
                  closest < 0 ? QStringLiteral("-") : number(closest, 2) + QStringLiteral(" s"));
    report.figure(QStringLiteral("PUTs answered 503 in all"), QString::number(cloud.failedPuts()));
    report.figure(QStringLiteral("rows held at the stop"),
                  QString::number(LogFigures::lostAtStop(log)));
    // pushedEnd is passed as the end, since this scenario has no drain time.
    commonFigures(report, run, cloud, start, pushedEnd, 0, true);
    report.print();
    return report.missed();
}

int poisonTable(const BenchSetup& setup)
{
    const double seconds = 60 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    // Only rows of the cmspindletemp table are refused, for every machine; other rows get the 100
    // ms answer.
    cloud.setRefusedTable(QStringLiteral("cmspindletemp"), 503);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    PacedMachines spindles(port, machineNames("M-", 10), 10, seconds);
    // Set before start, so these machines push spindle temperature rows instead of version rows.
    spindles.pushSpindleTemperatures();
    // The same ten machine names push version rows at 0.2 rows/s, one every 5 s each; at a factor
    // of 1 that is about 120 version rows.
    PacedMachines versions(port, machineNames("M-", 10), 0.2, seconds);
    spindles.start();
    versions.start();
    spindles.join();
    versions.join();
    const int64_t pushedEnd = nowNs();
    // Only version rows are expected; spindle rows are all refused.
    const int expected = int(versions.taken());
    waitForRows(cloud, expected, 15000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("a table refused always: 10 machines push spindle temperatures "
                                 "10 rows/s each, every PUT of them answered 503, and a version "
                                 "row every 5 s each, answered after 0.1 s, for %1 s")
                      .arg(number(seconds)));
    const std::vector<LoadCloud::Row> rows = cloud.rows();
    const Delivery all = delivery(rows);
    const Delivery byEnd = deliveredBy(rows, pushedEnd);
    const double share = expected > 0 ? double(byEnd.unique) / expected : 0;
    report.figure(QStringLiteral("version rows taken / refused table's rows taken"),
                  QStringLiteral("%1 / %2").arg(expected).arg(spindles.taken()));
    report.target(QStringLiteral("version rows stored by the end of pushing"),
                  QStringLiteral("%1 (%2 %)").arg(byEnd.unique).arg(number(share * 100, 1)),
                  QStringLiteral("at least 90 %"), share >= 0.9);
    report.target(QStringLiteral("version rows stored in the end"), QString::number(all.unique),
                  QStringLiteral("every row (%1)").arg(expected), all.unique == expected);
    const double p95 = percentile(all.delays, 0.95);
    // Version rows must not wait behind the refused table of their own machine: p95 at most 2 s,
    // and empty delays fail.
    report.target(QStringLiteral("push-to-store delay p95 of the version rows"),
                  number(p95, 2) + QStringLiteral(" s"), QStringLiteral("at most 2 s"),
                  !all.delays.empty() && p95 <= 2);
    report.figure(QStringLiteral("their delay p50 / p95 / most"), delayFigures(all.delays));
    const QString log = run.logText();
    report.target(QStringLiteral("outages of the whole queue told"), outageLines(run),
                  QStringLiteral("none"),
                  log.count(QStringLiteral("holding rows to upload them later")) == 0);
    report.figure(QStringLiteral("hold lines"), QString::number(holdLines(run)));
    report.figure(QStringLiteral("PUTs answered 503"), QString::number(cloud.failedPuts()));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}
