// The cloud under load through LwJson when some machines are silent, many are refused, questions
// go unanswered, the cloud is away or refuses one table for minutes, and names come by the tens
// of thousands: each good machine must stay its own matter.
#include "pacedmachines.h"
#include "report.h"
#include "scenariosupport.h"
#include "wallclock.h"

#include <QDateTime>
#include <QMap>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

void sleepUntil(int64_t ns)
{
    // A deadline already passed gives a wait of zero or less, and no sleep.
    const int64_t wait = ns - nowNs();
    if (wait > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
}

// Each machine's rows `rows` at once, every `everyS` seconds from `fromS` on, for `times`
// times; the rows LwJson took.
int pushBursts(quint16 port, const std::vector<std::string>& machines, int rows, double fromS,
               double everyS, int times, int64_t startNs)
{
    // Each machine name is repeated `rows` times, e.g. 10 machines × 8 rows give 80 entries.
    // pushEach sends one message per entry, so each machine sends its 8 rows together.
    std::vector<std::string> burst;
    for (const std::string& machine : machines) {
        for (int i = 0; i < rows; ++i)
            burst.push_back(machine);
    }
    int taken = 0;
    for (int k = 0; k < times; ++k) {
        // Each burst is timed from startNs, not from the previous burst, so a slow burst does not
        // shift later ones: fromS 5 and everyS 15 give 5, 20, 35 s.
        sleepUntil(startNs + int64_t((fromS + k * everyS) * 1e9));
        taken += pushEach(port, burst, 10);
    }
    return taken;
}

// The share of the good rows stored by the end of pushing and some seconds after, and their
// delays.
void goodRowFigures(Report& report, const std::vector<LoadCloud::Row>& good, int expected,
                    int64_t pushedEnd, double withinS, double leastShare, double mostP95)
{
    // `all` holds every good row stored in the end; `byEnd` only those stored by pushedEnd plus
    // withinS.
    const Delivery all = delivery(good);
    const Delivery byEnd = deliveredBy(good, pushedEnd + int64_t(withinS * 1e9));
    // No expected rows give a share of 0 instead of dividing by zero.
    const double share = expected > 0 ? double(byEnd.unique) / expected : 0;
    // A leastShare of 0 skips this target, and a mostP95 of 0 skips the one below; the delay
    // figures and final count are reported either way.
    if (leastShare > 0) {
        report.target(QStringLiteral("good rows stored within %1 s of the end of pushing")
                          .arg(number(withinS)),
                      QStringLiteral("%1 of %2 (%3 %)")
                          .arg(byEnd.unique)
                          .arg(expected)
                          .arg(number(share * 100, 1)),
                      QStringLiteral("at least %1 %").arg(number(leastShare * 100)),
                      share >= leastShare);
    }
    const double p95 = percentile(all.delays, 0.95);
    if (mostP95 > 0) {
        report.target(QStringLiteral("push-to-store delay p95 of the good rows"),
                      number(p95, 2) + QStringLiteral(" s"),
                      QStringLiteral("at most %1 s").arg(number(mostP95)),
                      !all.delays.empty() && p95 <= mostP95);
    }
    report.figure(QStringLiteral("their delay p50 / p95 / most"), delayFigures(all.delays));
    report.figure(QStringLiteral("good rows stored in the end"),
                  QStringLiteral("%1 of %2").arg(all.unique).arg(expected));
}

// What a run of silent machines beside others showed.
struct BesideSilent
{
    int64_t start = 0;
    int64_t pushedEnd = 0;
    int64_t end = 0;
    int expected = 0; // the others' rows LwJson took
    uint64_t silentTaken = 0;
};

// `silentCount` machines whose PUTs the cloud never answers push beside `othersCount` machines
// named `others`, a row a second each for `seconds`; then the others' rows are waited for and the
// connector stops. False when it could not start.
bool pushBesideSilent(const BenchSetup& setup, LoadCloud& cloud, LoadRun& run, int silentCount,
                      const char* others, int othersCount, double seconds, BesideSilent* result)
{
    // The cloud is configured before startConnector starts it, so the silent prefix holds from the
    // first row.
    cloud.setPutDelayMs(100);
    cloud.setSilentMachine(QStringLiteral("SILENT-"));
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return false;
    result->start = nowNs();
    PacedMachines silent(port, machineNames("SILENT-", silentCount), 1, seconds);
    // Both groups push side by side. Both are joined before pushedEnd is taken, so it marks the
    // end of all pushing.
    PacedMachines good(port, machineNames(others, othersCount), 1, seconds);
    silent.start();
    good.start();
    silent.join();
    good.join();
    result->pushedEnd = nowNs();
    // Only the other machines' rows are waited for, since the silent ones' PUTs are never
    // answered.
    result->expected = int(good.taken());
    result->silentTaken = silent.taken();
    waitForRows(cloud, result->expected, 15000);
    result->end = nowNs();
    // Stopping comes after `end` is taken, so the run time excludes the stop.
    run.stop();
    return true;
}

} // namespace

int silentBesideIdle(const BenchSetup& setup)
{
    const double seconds = 90 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    cloud.setSilentMachine(QStringLiteral("SILENT-"));
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    PacedMachines silent(port, machineNames("SILENT-", 5), 2, seconds);
    silent.start();
    // The good machines idle between their bursts, longer than the 5 s the whole queue's hold
    // would need.
    const int times = qMax(1, int(seconds / 15));
    // The start and the spacing are both scaled by timeFactor, so shortened runs keep the same
    // shape.
    const int taken = pushBursts(port, machineNames("GOOD-", 10), 8, 5 * setup.timeFactor,
                                 15 * setup.timeFactor, times, start);
    // Pushing ends when the silent machines finish, after the last burst.
    silent.join();
    const int64_t pushedEnd = nowNs();
    waitForRows(cloud, taken, 15000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("silent beside idle: 5 machines whose PUTs the cloud never "
                                 "answers push 2 rows/s each for %1 s; 10 good ones push 8 rows "
                                 "each at once every 15 s and idle between")
                      .arg(number(seconds)));
    goodRowFigures(report, rowsOf(cloud.rows(), QStringLiteral("GOOD-")), taken, pushedEnd, 10,
                   0.99, 3);
    report.figure(QStringLiteral("outages of the whole queue told"), outageLines(run));
    report.figure(
        QStringLiteral("silent rows taken / held at the stop"),
        QStringLiteral("%1 / %2").arg(silent.taken()).arg(LogFigures::lostAtStop(run.logText())));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}

int refusedBesideFew(const BenchSetup& setup)
{
    const double seconds = 140 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    // A rate of 0.2 is one row every 5 s per machine.
    PacedMachines refused(port, machineNames("REFUSED-", 200), 0.2, seconds);
    refused.start();
    // The 200 are stored for a while, then all refused at once: what the whole queue's hold
    // takes for an outage. The good machines come after, and idle most of the time.
    sleepUntil(start + int64_t(15e9 * setup.timeFactor));
    // From 15 s on, every PUT of the 200 gets 503.
    cloud.setRefusedMachine(QStringLiteral("REFUSED-"), 503);
    // 140 s gives (140 − 20) / 20 = 6 bursts, at 20, 40, ..., 120 s.
    const int times = qMax(1, int((seconds - 20 * setup.timeFactor) / (20 * setup.timeFactor)));
    const int taken = pushBursts(port, machineNames("GOOD-", 3), 2, 20 * setup.timeFactor,
                                 20 * setup.timeFactor, times, start);
    refused.join();
    const int64_t pushedEnd = nowNs();
    waitForRows(cloud, taken, 15000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("200 refused beside 3 good: 200 machines push a row every 5 s "
                                 "each for %1 s, stored for 15 s, then every PUT answered 503; "
                                 "3 good ones push 2 rows each every 20 s from 20 s on")
                      .arg(number(seconds)));
    goodRowFigures(report, rowsOf(cloud.rows(), QStringLiteral("GOOD-")), taken, pushedEnd, 10,
                   0.95, 5);
    const int holds = run.logText().count(QStringLiteral("holding rows to upload them later"));
    // The scenario must make the whole queue hold at least once, or it did not test what it means
    // to.
    report.target(QStringLiteral("holds of the whole queue told"), QString::number(holds),
                  QStringLiteral("at least one (the scenario's point)"), holds > 0);
    report.figure(QStringLiteral("refused rows taken"), QString::number(refused.taken()));
    report.figure(QStringLiteral("outages of the whole queue told"), outageLines(run));
    report.figure(QStringLiteral("hold lines"), QString::number(holdLines(run)));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}

int newcomersBesideUnanswered(const BenchSetup& setup)
{
    const double seconds = 60 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    cloud.setUnansweredQuestions(QStringLiteral("UNANSWERED-"));
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    // The 16 push for the whole run; the 20 newcomers start 5 s in and push for half as long.
    PacedMachines unanswered(port, machineNames("UNANSWERED-", 16), 1, seconds);
    unanswered.start();
    sleepUntil(start + int64_t(5e9 * setup.timeFactor));
    PacedMachines newcomers(port, machineNames("NEW-", 20), 1, seconds / 2);
    newcomers.start();
    newcomers.join();
    unanswered.join();
    // Only newcomers' rows are expected, since the unanswered machines' questions never get a
    // reply.
    const int expected = int(newcomers.taken());
    waitForRows(cloud, expected, 15000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("unanswered, then new machines: 16 machines whose questions the "
                                 "cloud never answers push a row a second each for %1 s; 5 s in, "
                                 "20 new machines push a row a second each for %2 s")
                      .arg(number(seconds), number(seconds / 2)));
    // Each new machine's first row: the one it pushed first.
    QMap<QString, QPair<int64_t, int64_t>> first;
    for (const LoadCloud::Row& row : rowsOf(cloud.rows(), QStringLiteral("NEW-"))) {
        const int64_t pushed = row.storedNs - row.delayNs;
        const auto known = first.find(row.machine);
        // A machine's entry is replaced when a row pushed earlier turns up, so each keeps the push
        // time and delay of its first row; QMap::insert overwrites.
        if (known == first.end() || pushed < known->first)
            first.insert(row.machine, qMakePair(pushed, row.delayNs));
    }
    double longest = 0;
    for (const auto& row : qAsConst(first))
        longest = std::max(longest, double(row.second) / 1e9);
    report.target(QStringLiteral("new machines with a row stored"), QString::number(first.size()),
                  QStringLiteral("every one (20)"), first.size() == 20);
    report.target(QStringLiteral("their first row stored after its push, at most"),
                  number(longest, 2) + QStringLiteral(" s"), QStringLiteral("within 5 s"),
                  first.size() == 20 && longest <= 5);
    report.target(QStringLiteral("new machines' rows stored in the end"),
                  QString::number(delivery(rowsOf(cloud.rows(), QStringLiteral("NEW-"))).unique),
                  QStringLiteral("every row (%1)").arg(expected),
                  delivery(rowsOf(cloud.rows(), QStringLiteral("NEW-"))).unique == expected);
    const QString log = run.logText();
    report.figure(QStringLiteral("lines about failed questions"),
                  QString::number(log.count(QStringLiteral("Checking key failed"))));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}

int manySilentBesideGood(const BenchSetup& setup)
{
    const double seconds = 60 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    LoadRun run;
    BesideSilent pushed;
    // 80 silent machines beside 40 good ones, all at a row a second.
    if (!pushBesideSilent(setup, cloud, run, 80, "GOOD-", 40, seconds, &pushed))
        return -1;

    Report report(QStringLiteral("80 silent beside 40 good: 120 machines push a row a second "
                                 "each for %1 s; the cloud never answers the PUTs of 80 of them")
                      .arg(number(seconds)));
    const std::vector<LoadCloud::Row> goodRows = rowsOf(cloud.rows(), QStringLiteral("GOOD-"));
    const Delivery all = delivery(goodRows);
    const double share = pushed.expected > 0 ? double(all.unique) / pushed.expected : 0;
    report.target(QStringLiteral("good rows stored"),
                  QStringLiteral("%1 of %2 (%3 %)")
                      .arg(all.unique)
                      .arg(pushed.expected)
                      .arg(number(share * 100, 1)),
                  QStringLiteral("at least 90 %"), share >= 0.9);
    // With the target values at 0, this adds only the good rows' delay figures and final count;
    // the share target is reported above.
    goodRowFigures(report, goodRows, pushed.expected, pushed.pushedEnd, 0, 0, 0);
    report.figure(QStringLiteral("silent rows taken / held at the stop"),
                  QStringLiteral("%1 / %2")
                      .arg(pushed.silentTaken)
                      .arg(LogFigures::lostAtStop(run.logText())));
    commonFigures(report, run, cloud, pushed.start, pushed.end, 0, true);
    report.print();
    return report.missed();
}

int slowBesideSilent(const BenchSetup& setup)
{
    const double seconds = 60 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setSlowMachine(QStringLiteral("SLOW-"), 2000, 5000, 29);
    LoadRun run;
    BesideSilent pushed;
    // Here the slow machines are the ones whose rows are waited for and judged.
    if (!pushBesideSilent(setup, cloud, run, 20, "SLOW-", 15, seconds, &pushed))
        return -1;

    Report report(QStringLiteral("slow beside silent: 15 machines whose PUTs the cloud answers "
                                 "after 2 to 5 s, 20 whose PUTs it never answers, a row a second "
                                 "each for %1 s")
                      .arg(number(seconds)));
    goodRowFigures(report, rowsOf(cloud.rows(), QStringLiteral("SLOW-")), pushed.expected,
                   pushed.pushedEnd, 15, 0.95, 10);
    commonFigures(report, run, cloud, pushed.start, pushed.end, 0, true);
    report.print();
    return report.missed();
}

int outageOfConnections(const BenchSetup& setup)
{
    const double seconds = 90 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(50);
    LoadRun run;
    // Every try that meets no connection is logged at debug level: they are counted. Quoted: a
    // semicolon would begin a comment.
    run.setValue(QStringLiteral("core/log"), QStringLiteral("\"*.debug=false;ostrel.debug=true\""));
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    PacedMachines machines(port, machineNames("M-", 200), 0.5, seconds);
    machines.start();
    sleepUntil(start + int64_t(20e9 * setup.timeFactor));
    // Wall-clock times are kept, not nowNs, because they are compared with the time stamps at the
    // start of log lines, parsed to the second.
    const QDateTime downAt = QDateTime::currentDateTime();
    cloud.pause();
    sleepUntil(start + int64_t(50e9 * setup.timeFactor));
    const QDateTime backAt = QDateTime::currentDateTime();
    // A failed resume makes the tries target miss, whatever the count.
    const bool resumed = cloud.resume();
    machines.join();
    const int expected = int(machines.taken());
    waitForRows(cloud, expected, 20000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("a cloud away: 200 machines push a row every 2 s each for %1 s; "
                                 "the cloud refuses connections from 20 s to 50 s")
                      .arg(number(seconds)));
    // The tries that met no connection, each second of the outage after its first.
    int tries = 0;
    const QStringList lines = run.logText().split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // Only lines that have both phrases count as a try that met no connection.
        if (!line.contains(QStringLiteral("Couldn't connect")) ||
            !line.contains(QStringLiteral("retrying later")))
            continue;
        const QDateTime at =
            QDateTime::fromString(line.left(19), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // The window runs from 2 s after the cloud went away until it came back.
        if (at >= downAt.addSecs(2) && at < backAt)
            ++tries;
    }
    // While the whole queue holds, its back-off grows to 2 s.
    const int allowed = int(double(downAt.secsTo(backAt)) - 2) / 2 + 1;
    report.target(QStringLiteral("tries without a connection in the outage, after its first 2 s"),
                  QString::number(tries),
                  QStringLiteral("at most %1, one per back-off of 2 s").arg(allowed),
                  resumed && tries <= allowed);
    const Delivery all = delivery(cloud.rows());
    // All rows of all machines count here; every row taken must be stored.
    report.target(QStringLiteral("rows stored in the end"), QString::number(all.unique),
                  QStringLiteral("every row (%1)").arg(expected), all.unique == expected);
    report.figure(QStringLiteral("delay p50 / p95 / most"), delayFigures(all.delays));
    report.figure(QStringLiteral("outages of the whole queue told"), outageLines(run));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}

int tableDownForMinutes(const BenchSetup& setup)
{
    const double downS = 300 * setup.timeFactor;
    const double beforeS = 30 * setup.timeFactor;
    const double afterS = 60 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    // Besides, a fifth of every machine's PUTs refused at random throughout, the probes too.
    cloud.setFailShare(0.2, 53);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    // The same 20 names push spindle temperatures and version rows side by side. The spindle rows
    // stop when the table is taken again, and the version rows run 60 s longer.
    PacedMachines spindles(port, machineNames("M-", 20), 1, beforeS + downS);
    spindles.pushSpindleTemperatures();
    PacedMachines versions(port, machineNames("M-", 20), 0.2, beforeS + downS + afterS);
    spindles.start();
    versions.start();
    sleepUntil(start + int64_t(beforeS * 1e9));
    // Only this table is refused, from 30 s in; the random fifth of refusals goes on throughout.
    cloud.setRefusedTable(QStringLiteral("cmspindletemp"), 503);
    sleepUntil(start + int64_t((beforeS + downS) * 1e9));
    // An empty table with code 0 lifts the refusal; backNs marks that moment.
    cloud.setRefusedTable(QString(), 0);
    const int64_t backNs = nowNs();
    spindles.join();
    // Started only after the first spindle pushes end, so spindle rows go on after the table is
    // taken again.
    PacedMachines later(port, machineNames("M-", 20), 1, afterS);
    later.pushSpindleTemperatures();
    later.start();
    later.join();
    versions.join();
    const int spindleRows = int(spindles.taken());
    // The wait covers all three groups' rows.
    waitForRows(cloud, spindleRows + int(later.taken() + versions.taken()), 20000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("a table refused for every machine: 20 machines push spindle "
                                 "temperatures a row a second each and a version row every 5 s; "
                                 "every spindle row refused (503) for %1 s, a fifth of all PUTs "
                                 "refused at random throughout")
                      .arg(number(downS)));
    // The spindle rows pushed until the table was taken again, stored within a minute of it.
    std::vector<LoadCloud::Row> early;
    for (const LoadCloud::Row& row :
         rowsOf(cloud.rows(), QStringLiteral("M-"), QStringLiteral("cmspindletemp"))) {
        // Spindle rows pushed before backNs, so both those of the refused time and the 30 s before
        // it.
        if (row.storedNs - row.delayNs < backNs)
            early.push_back(row);
    }
    // They count as on time when stored within 60 s (scaled) after the table was taken again.
    const Delivery byMinute = deliveredBy(early, backNs + int64_t(60e9 * setup.timeFactor));
    report.target(QStringLiteral("spindle rows of the refused time stored within 60 s after"),
                  QStringLiteral("%1 of %2").arg(byMinute.unique).arg(spindleRows),
                  QStringLiteral("every row"), byMinute.unique == spindleRows);
    // Starting at backNs makes the figure 0 s when no such row was stored.
    int64_t lastNs = backNs;
    for (const LoadCloud::Row& row : early)
        lastNs = std::max(lastNs, row.storedNs);
    report.figure(QStringLiteral("the last of them stored after the table was taken again"),
                  number(double(lastNs - backNs) / 1e9, 1) + QStringLiteral(" s"));
    report.figure(QStringLiteral("version rows' delay p50 / p95 / most"),
                  delayFigures(delivery(rowsOf(cloud.rows(), QStringLiteral("M-"),
                                               QStringLiteral("tmpswver")))
                                   .delays));
    report.figure(QStringLiteral("outages of the whole queue told"), outageLines(run));
    report.figure(QStringLiteral("hold lines"), QString::number(holdLines(run)));
    report.figure(QStringLiteral("PUTs refused"), QString::number(cloud.failedPuts()));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}

int manyMachineNames(const BenchSetup& setup)
{
    // At least 3 names, so each third gets one.
    const int names = qMax(3, int(90000 * setup.timeFactor));
    LoadCloud cloud(c_loadKey);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    // Three thirds of distinct names, one row each; the memory after each third, once the
    // connector has done its work.
    const int64_t start = nowNs();
    std::vector<long> residentKb;
    int taken = 0;
    for (int third = 0; third < 3; ++third) {
        std::vector<std::string> batch;
        // Integer division splits the names: 10 names give 0–2, 3–5 and 6–9.
        for (int i = third * names / 3; i < (third + 1) * names / 3; ++i)
            batch.push_back("NAME-" + std::to_string(i));
        taken += pushEach(port, batch, 8);
        waitForRows(cloud, taken, 30000);
        // Memory is read only once the rows are in and the connector has come to rest.
        run.waitForRest(60000);
        // The last sample's resident size, or 0 when there is none.
        residentKb.push_back(run.samples().empty() ? 0 : run.samples().back().residentKb);
    }
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("many machine names: %1 distinct names, one row each, in three "
                                 "thirds")
                      .arg(names));
    report.figure(QStringLiteral("resident memory after each third"),
                  QStringLiteral("%1 MB / %2 MB / %3 MB")
                      .arg(number(residentKb[0] / 1024.0, 1), number(residentKb[1] / 1024.0, 1),
                           number(residentKb[2] / 1024.0, 1)));
    // Bounded: the last third adds no more than the first's bounds took.
    report.target(QStringLiteral("growth over the last two thirds"),
                  number((residentKb[2] - residentKb[0]) / 1024.0, 1) + QStringLiteral(" MB"),
                  QStringLiteral("at most 5 MB"), residentKb[2] - residentKb[0] <= 5 * 1024);
    const Delivery all = delivery(cloud.rows());
    const uint64_t dropped = LogFigures::dropped(run.logText());
    report.target(QStringLiteral("rows stored / dropped and counted"),
                  QStringLiteral("%1 / %2").arg(all.unique).arg(dropped),
                  QStringLiteral("together every row (%1)").arg(taken),
                  all.unique + int(dropped) == taken);
    const QString log = run.logText();
    report.figure(QStringLiteral("lines about forgetting (answers, processors)"),
                  QString::number(log.count(QStringLiteral("forgetting"))) + QStringLiteral(" / ") +
                      QString::number(log.count(QStringLiteral("Forgot"))));
    // Drops are not a target here, so noneDropped stays false.
    commonFigures(report, run, cloud, start, end, 0);
    report.print();
    return report.missed();
}

int garbageQuestions(const BenchSetup& setup)
{
    const double seconds = 120 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    cloud.setGarbageQuestions(QStringLiteral("GARBAGE-"));
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    // 150 machines at a row every 2 s, beside 10 good ones at a row a second.
    PacedMachines garbage(port, machineNames("GARBAGE-", 150), 0.5, seconds);
    PacedMachines good(port, machineNames("GOOD-", 10), 1, seconds);
    garbage.start();
    good.start();
    garbage.join();
    good.join();
    const int expected = int(good.taken());
    waitForRows(cloud, expected, 15000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("garbage answers: 150 machines whose questions the cloud answers "
                                 "with bytes that are no JSON or an oversized 500 push a row "
                                 "every 2 s each for %1 s, beside 10 good ones a row a second")
                      .arg(number(seconds)));
    const QString log = run.logText();
    const int failed = log.count(QStringLiteral("Checking key failed"));
    const double minutes = double(end - start) / 60e9;
    // Gathered: the first after a second, then at most one a minute.
    const int allowed = int(minutes) + 2;
    report.target(QStringLiteral("lines about failed questions"),
                  QStringLiteral("%1 in %2 min").arg(failed).arg(number(minutes, 1)),
                  QStringLiteral("at most %1, one a minute").arg(allowed), failed <= allowed);
    const Delivery all = delivery(rowsOf(cloud.rows(), QStringLiteral("GOOD-")));
    // Every good row must be stored, however the garbage answers go.
    report.target(QStringLiteral("good rows stored"), QString::number(all.unique),
                  QStringLiteral("every row (%1)").arg(expected), all.unique == expected);
    report.figure(QStringLiteral("their delay p50 / p95 / most"), delayFigures(all.delays));
    report.figure(QStringLiteral("questions asked"), QString::number(cloud.questions()));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}
