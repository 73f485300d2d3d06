// The cloud under load through LwJson: a slow cloud with a held machine released mid-run, a
// silent cloud that speaks again, clouds that turn away a share of the rows at random, one
// machine's rows always or one row always.
#include "pacedmachines.h"
#include "report.h"
#include "scenariosupport.h"
#include "wallclock.h"

#include <chrono>
#include <cstdio>
#include <thread>

int slowCloud(const BenchSetup& setup)
{
    // At a time factor of 1 the run pushes for 60 s; every duration below scales from this value,
    // so a factor of 2 doubles the push time, the mid-run pause and the window judged at the end.
    const double seconds = 60 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    // Each PUT is answered only after 300 ms, so LwJson must keep many uploads in flight to keep
    // up with 150 rows/s; the cloud's most-held count checks that it stays at 64 or fewer.
    cloud.setPutDelayMs(300);
    // The new machine's permission comes late, so its rows are held and then released together.
    cloud.setLatePermission(QStringLiteral("NEW-"), 5000);
    LoadRun run;
    quint16 port = 0;
    // An empty timeout string is passed here, while silentCloud passes "0"; a failed start returns
    // -1 so the caller can tell a broken setup from missed targets.
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    PacedMachines machines(port, {"SLOW-1", "SLOW-2", "SLOW-3", "SLOW-4", "SLOW-5"}, 30, seconds);
    machines.start();
    // The burst comes 25/60 of the way in, 25 s at a factor of 1, while the five paced machines
    // are still pushing.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 25 / 60));
    // Mid-run: the sixth machine, new to the connector, pushes 100 rows at once.
    int newTaken = 0;
    for (int i = 0; i < 100; ++i)
        newTaken += PacedMachines::pushOne(port, "NEW-6") ? 1 : 0;
    machines.join();
    const int64_t pushedEnd = nowNs();
    // Expected counts only rows LwJson accepted, so the delivery target is not failed by pushes
    // that never entered the queue.
    const int expected = int(machines.taken()) + newTaken;
    // Up to 10 s more is allowed after pushing ends; end is taken after this wait so the common
    // figures cover the drain as well.
    waitForRows(cloud, expected, 10000);
    const int64_t end = nowNs();
    // The program is stopped before the report is built, so the rows and log read below no longer
    // change.
    run.stop();

    Report report(QStringLiteral("slow cloud: 150 rows/s from 5 machines for %1 s, PUTs answered "
                                 "after 0.3 s, a new machine's 100 held rows released mid-run")
                      .arg(number(seconds)));
    const Delivery all = delivery(cloud.rows());
    // The start time given is 15 s before the pushing ended (scaled by the time factor), matching
    // the report's last-15-s label; with a factor of 2 it reaches back 30 s.
    const Delivery last = delivery(cloud.rows(), pushedEnd - int64_t(15e9 * setup.timeFactor));
    report.figure(QStringLiteral("pushed / taken by LwJson"),
                  QStringLiteral("%1 / %2").arg(machines.pushed() + 100).arg(expected));
    report.target(QStringLiteral("delivered (rows stored by the cloud)"),
                  QString::number(all.unique), QStringLiteral("every row (%1)").arg(expected),
                  all.unique == expected);
    if (all.duplicates)
        report.note(QStringLiteral("%1 rows arrived twice").arg(all.duplicates));
    report.figure(QStringLiteral("push-to-store delay p50 / p95"),
                  number(percentile(all.delays, 0.5), 2) + QStringLiteral(" s / ") +
                      number(percentile(all.delays, 0.95), 2) + QStringLiteral(" s"));
    const double p95Last = percentile(last.delays, 0.95);
    report.target(QStringLiteral("p95 delay of the rows pushed in the last 15 s"),
                  number(p95Last, 2) + QStringLiteral(" s"), QStringLiteral("under 2 s"),
                  !last.delays.empty() && p95Last < 2.0);
    report.target(QStringLiteral("most uploads in flight, seen by the cloud"),
                  QString::number(cloud.mostHeld()), QStringLiteral("at most 64"),
                  cloud.mostHeld() <= 64);
    commonFigures(report, run, cloud, start, end, 0);
    report.print();
    // The return is the Report's missed value, kept apart from the -1 returned when the connector
    // does not start.
    return report.missed();
}

int silentCloud(const BenchSetup& setup)
{
    // 45 s at a factor of 1; the cloud stays silent for exactly this span, measured from the start
    // below.
    const double seconds = 45 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    LoadRun run;
    quint16 port = 0;
    // Timeout 0: libcurl puts no limit on a transfer.
    if (!startConnector(run, setup, cloud, QStringLiteral("0"), &port))
        return -1;

    const int64_t start = nowNs();
    // The silence runs from the first push to the planned end of pushing, so every row pushed
    // meets a cloud that does not answer until pushing is over.
    cloud.setSilentUntilNs(start + int64_t(seconds * 1e9));
    PacedMachines machines(port, {"QUIET-1", "QUIET-2", "QUIET-3", "QUIET-4", "QUIET-5"}, 6,
                           seconds);
    machines.start();
    machines.join();
    // Read after the machines join but before the wait for rows, so this is the most seen by the
    // sampler up to the end of pushing, while uploads were still waiting on the silent cloud.
    const int silentDescriptors = run.mostDescriptors();
    const int expected = int(machines.taken());
    // Once the cloud speaks, every held row must follow.
    waitForRows(cloud, expected, 15000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("silent cloud, timeout 0: 30 rows/s for %1 s, then the cloud "
                                 "answers")
                      .arg(number(seconds)));
    const Delivery all = delivery(cloud.rows());
    report.target(QStringLiteral("pushes taken by LwJson"),
                  QStringLiteral("%1 of %2").arg(machines.taken()).arg(machines.pushed()),
                  QStringLiteral("every push"), machines.taken() == machines.pushed());
    report.target(QStringLiteral("delivered after the cloud spoke again"),
                  QString::number(all.unique), QStringLiteral("every row (%1)").arg(expected),
                  all.unique == expected);
    if (all.duplicates)
        report.note(QStringLiteral("%1 rows arrived twice").arg(all.duplicates));
    report.figure(QStringLiteral("push-to-store delay p50 / p95"),
                  number(percentile(all.delays, 0.5), 2) + QStringLiteral(" s / ") +
                      number(percentile(all.delays, 0.95), 2) + QStringLiteral(" s"));
    report.figure(QStringLiteral("most uploads in flight, seen by the cloud"),
                  QString::number(cloud.mostHeld()));
    report.figure(QStringLiteral("most descriptors while the cloud was silent"),
                  QString::number(silentDescriptors));
    // This scenario passes 100 where the others pass 0.
    commonFigures(report, run, cloud, start, end, 100);
    report.print();
    return report.missed();
}

namespace {

// A cloud that turns away a share of the PUTs at random, and the targets it is held to; a
// negative target is not one.
struct FailingCase
{
    // Fraction of PUTs turned away, from 0 to 1; 0.3 prints as 30 % in the report.
    double share;
    // Push time at a time factor of 1; it is multiplied by the factor before use.
    double seconds;
    // Seed for the cloud's random choice of which PUTs fail; each case passes its own.
    quint32 seed;
    // Selects the failure kind: when true the report names bytes that are not HTTP, then a closed
    // connection; when false, a 503 answer.
    bool notHttp;
    // Least fraction of the taken rows that must be stored by the end of pushing, e.g. 0.9.
    double leastStoredByEnd;
    // Largest allowed p95 push-to-store delay, in seconds.
    double mostP95;
    // When true every taken row must reach the cloud; when false the stored count is only
    // reported.
    bool everyRow;
    // Most log lines telling an outage of the whole queue; 0 prints the target as none.
    int mostOutages;
};

int failingCloudWith(const BenchSetup& setup, const FailingCase& with)
{
    const double seconds = with.seconds * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    // Each PUT that is not turned away is answered after 100 ms, as the report text states.
    cloud.setFailShare(with.share, with.seed, with.notHttp);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    const int64_t start = nowNs();
    // Five machines at 40 rows/s each give the 200 rows/s in the report.
    PacedMachines machines(port, {"FLAKY-1", "FLAKY-2", "FLAKY-3", "FLAKY-4", "FLAKY-5"}, 40,
                           seconds);
    machines.start();
    machines.join();
    const int64_t pushedEnd = nowNs();
    const int expected = int(machines.taken());
    // Rows turned away wait out a back-off before they are retried, so 20 s is allowed here, the
    // longest wait in this file.
    waitForRows(cloud, expected, 20000);
    const int64_t end = nowNs();
    run.stop();

    // The share is shown as a percentage, e.g. 0.02 becomes 2.
    const QString percent = number(with.share * 100);
    Report report(QStringLiteral("failing cloud: 200 rows/s from 5 machines for %1 s, %2 % of "
                                 "PUTs answered %3 at random, the others after 0.1 s")
                      .arg(number(seconds), percent,
                           with.notHttp ? QStringLiteral("with bytes that are no HTTP, then "
                                                         "closed,")
                                        : QStringLiteral("503")));
    const std::vector<LoadCloud::Row> rows = cloud.rows();
    const Delivery all = delivery(rows);
    // Rows stored at or before pushedEnd, used for the share stored while pushing was still going
    // on.
    const Delivery byEnd = deliveredBy(rows, pushedEnd);
    // Guarded so no rows taken gives a share of 0 instead of a division by zero; e.g. 10,800 of
    // 12,000 rows stored by the end gives 0.9, which just meets a least share of 0.9.
    const double share = expected > 0 ? double(byEnd.unique) / expected : 0;
    report.figure(QStringLiteral("pushed / taken by LwJson"),
                  QStringLiteral("%1 / %2").arg(machines.pushed()).arg(expected));
    report.figure(QStringLiteral("PUTs turned away"), QString::number(cloud.failedPuts()));
    const QString storedByEnd =
        QStringLiteral("%1 (%2 %)").arg(byEnd.unique).arg(number(share * 100, 1));
    if (with.leastStoredByEnd >= 0) {
        report.target(QStringLiteral("stored by the end of pushing"), storedByEnd,
                      QStringLiteral("at least %1 %").arg(number(with.leastStoredByEnd * 100)),
                      share >= with.leastStoredByEnd);
    } else {
        report.figure(QStringLiteral("stored by the end of pushing"), storedByEnd);
    }
    report.figure(QStringLiteral("rows stored per second while pushing"),
                  number(byEnd.unique / (double(pushedEnd - start) / 1e9)));
    const double p95 = percentile(all.delays, 0.95);
    report.figure(QStringLiteral("push-to-store delay p50 / p99 / most"),
                  number(percentile(all.delays, 0.5), 2) + QStringLiteral(" s / ") +
                      number(percentile(all.delays, 0.99), 2) + QStringLiteral(" s / ") +
                      number(percentile(all.delays, 1), 2) + QStringLiteral(" s"));
    const QString p95Text = number(p95, 2) + QStringLiteral(" s");
    if (with.mostP95 >= 0) {
        report.target(QStringLiteral("push-to-store delay p95"), p95Text,
                      QStringLiteral("at most %1 s").arg(number(with.mostP95)),
                      !all.delays.empty() && p95 <= with.mostP95);
    } else {
        report.figure(QStringLiteral("push-to-store delay p95"), p95Text);
    }
    const QString delivered = QString::number(all.unique);
    if (with.everyRow) {
        report.target(QStringLiteral("delivered in the end (rows stored by the cloud)"), delivered,
                      QStringLiteral("every row (%1)").arg(expected), all.unique == expected);
    } else {
        report.figure(QStringLiteral("delivered in the end (rows stored by the cloud)"),
                      QStringLiteral("%1 of %2, the rest still waiting their own back-off")
                          .arg(delivered)
                          .arg(expected));
    }
    if (all.duplicates)
        report.note(QStringLiteral("%1 rows arrived twice").arg(all.duplicates));
    // Each occurrence of this sentence in the log counts as one outage told, and the count is set
    // against mostOutages.
    const int outages = run.logText().count(QStringLiteral("holding rows to upload them later"));
    if (with.mostOutages >= 0) {
        report.target(QStringLiteral("outages told"), outageLines(run),
                      with.mostOutages == 0 ? QStringLiteral("none")
                                            : QStringLiteral("at most %1").arg(with.mostOutages),
                      outages <= with.mostOutages);
    } else {
        report.figure(QStringLiteral("outages told"), outageLines(run));
    }
    report.figure(QStringLiteral("most uploads in flight, seen by the cloud"),
                  QString::number(cloud.mostHeld()));
    // The end passed here includes the 20 s wait for rows, not only the push time.
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}

} // namespace

int failingCloud(const BenchSetup& setup)
{
    // 2 % answered 503 for 60 s: at least 90 % stored by the end of pushing, p95 at most 5 s,
    // every row delivered, and outages only reported.
    return failingCloudWith(setup, {0.02, 60, 34, false, 0.9, 5, true, -1});
}

int failingCloud30(const BenchSetup& setup)
{
    // 30 % answered 503: the p95 bound widens to 15 s, rows still waiting out their back-off at
    // the stop are allowed, and at most two outages may be told.
    return failingCloudWith(setup, {0.3, 60, 35, false, 0.9, 15, false, 2});
}

int failingCloud60(const BenchSetup& setup)
{
    // 60 % answered 503 for 90 s: only the outage count is a target; the stored share and p95 are
    // reported as figures.
    return failingCloudWith(setup, {0.6, 90, 36, false, -1, -1, false, 2});
}

int notHttpCloud(const BenchSetup& setup)
{
    // 10 % answered with bytes that are not HTTP for 30 s: every row must arrive and no outage may
    // be told.
    return failingCloudWith(setup, {0.1, 30, 37, true, 0.9, 5, true, 0});
}

int failingMachine(const BenchSetup& setup)
{
    const double seconds = 60 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    // Only rows of machines whose names begin with REFUSED- are answered 503; all others get the
    // 100 ms answer.
    cloud.setRefusedMachine(QStringLiteral("REFUSED-"), 503);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    // The refused machine comes first with a burst, so its rows are the oldest of all.
    int refusedTaken = 0;
    for (int i = 0; i < 10; ++i)
        refusedTaken += PacedMachines::pushOne(port, "REFUSED-1") ? 1 : 0;
    const int64_t start = nowNs();
    PacedMachines others(port, {"OTHER-1", "OTHER-2", "OTHER-3", "OTHER-4", "OTHER-5"}, 40,
                         seconds);
    // The refused machine keeps pushing at 5 rows/s alongside the others for the whole run.
    PacedMachines refused(port, {"REFUSED-1"}, 5, seconds);
    others.start();
    refused.start();
    others.join();
    refused.join();
    const int64_t pushedEnd = nowNs();
    // The burst and paced counts are summed only for the report; refused rows are left out of
    // expected because the cloud never stores them.
    refusedTaken += int(refused.taken());
    const int expected = int(others.taken());
    // The other machines' rows are expected; this wait also checks they are not blocked behind the
    // refused machine's older rows.
    waitForRows(cloud, expected, 15000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("failing machine: 200 rows/s from 5 machines for %1 s; a sixth "
                                 "machine, after a burst of 10, pushes 5 rows/s that the cloud "
                                 "answers 503 always")
                      .arg(number(seconds)));
    const std::vector<LoadCloud::Row> rows = cloud.rows();
    const Delivery all = delivery(rows);
    const Delivery byEnd = deliveredBy(rows, pushedEnd);
    // Share of the other machines' rows stored while pushing, 0 when none were taken.
    const double share = expected > 0 ? double(byEnd.unique) / expected : 0;
    report.figure(QStringLiteral("other machines' rows taken / refused machine's rows taken"),
                  QStringLiteral("%1 / %2").arg(expected).arg(refusedTaken));
    report.figure(QStringLiteral("PUTs of the refused machine answered 503"),
                  QString::number(cloud.failedPuts()));
    report.target(QStringLiteral("other machines' rows stored by the end of pushing"),
                  QStringLiteral("%1 (%2 %)").arg(byEnd.unique).arg(number(share * 100, 1)),
                  QStringLiteral("at least 95 %"), share >= 0.95);
    report.target(QStringLiteral("other machines' rows stored in the end"),
                  QString::number(all.unique), QStringLiteral("every row (%1)").arg(expected),
                  all.unique == expected);
    report.figure(QStringLiteral("push-to-store delay p50 / p95 of the others"),
                  number(percentile(all.delays, 0.5), 2) + QStringLiteral(" s / ") +
                      number(percentile(all.delays, 0.95), 2) + QStringLiteral(" s"));
    const QString log = run.logText();
    const int outages = log.count(QStringLiteral("holding rows to upload them later"));
    report.target(QStringLiteral("outages told"), outageLines(run), QStringLiteral("none"),
                  outages == 0 && !log.contains(QStringLiteral("not reachable")));
    report.figure(QStringLiteral("refused machine's rows still held at the stop"),
                  QString::number(LogFigures::lostAtStop(log)));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}

int poisonRow(const BenchSetup& setup)
{
    const double seconds = 60 * setup.timeFactor;
    LoadCloud cloud(c_loadKey);
    cloud.setPutDelayMs(100);
    // The cloud answers 500 to any row carrying the POISON version, and only to those rows.
    cloud.setRefusedVersion(QStringLiteral("POISON"), 500);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, QString(), &port))
        return -1;

    // The poison row is pushed before start and before the paced machines, so it heads the queue
    // as its oldest row.
    const bool poisonTaken = PacedMachines::pushVersion(port, "ROW-1", "POISON");
    const int64_t start = nowNs();
    PacedMachines machines(port, {"ROW-1", "ROW-2", "ROW-3", "ROW-4", "ROW-5"}, 40, seconds);
    machines.start();
    // A third of the way in, the cloud refuses connections for 3 s.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 3));
    cloud.pause();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Taken right after resume, resumedNs is the reference for how soon uploads restart.
    const bool resumed = cloud.resume();
    const int64_t resumedNs = nowNs();
    machines.join();
    const int expected = int(machines.taken());
    waitForRows(cloud, expected, 15000);
    const int64_t end = nowNs();
    run.stop();
    // The run is stopped before this check so a failed resume still ends the program; -1 marks it
    // as a failed setup, not a missed target.
    if (!resumed)
        return -1;

    Report report(QStringLiteral("poison row: 200 rows/s from 5 machines for %1 s; one row the "
                                 "cloud answers 500 always, pushed first; connections refused "
                                 "for 3 s after %2 s")
                      .arg(number(seconds), number(seconds / 3)));
    const std::vector<LoadCloud::Row> rows = cloud.rows();
    const Delivery all = delivery(rows);
    int64_t firstAfter = -1;
    for (const LoadCloud::Row& row : rows) {
        // Every stored PUT was answered 100 ms after it arrived, so subtracting 100 ms estimates
        // when it reached the cloud.
        const int64_t sent = row.storedNs - int64_t(100e6);
        // Keeps the earliest arrival at or after the resume; it stays -1 when none arrived after
        // the cloud came back.
        if (sent >= resumedNs && (firstAfter < 0 || sent < firstAfter))
            firstAfter = sent;
    }
    report.figure(QStringLiteral("pushed / taken by LwJson (besides the poison row)"),
                  QStringLiteral("%1 / %2").arg(machines.pushed()).arg(expected));
    report.figure(QStringLiteral("poison row taken / its PUTs answered 500"),
                  QStringLiteral("%1 / %2").arg(poisonTaken ? 1 : 0).arg(cloud.failedPuts()));
    report.target(QStringLiteral("other rows stored in the end"), QString::number(all.unique),
                  QStringLiteral("every row (%1)").arg(expected), all.unique == expected);
    report.figure(QStringLiteral("first row reaching the cloud after it came back"),
                  firstAfter < 0 ? QStringLiteral("none")
                                 : number(double(firstAfter - resumedNs) / 1e9, 1) +
                                       QStringLiteral(" s later"));
    report.figure(QStringLiteral("push-to-store delay p50 / p95 / most"),
                  number(percentile(all.delays, 0.5), 2) + QStringLiteral(" s / ") +
                      number(percentile(all.delays, 0.95), 2) + QStringLiteral(" s / ") +
                      number(percentile(all.delays, 1), 2) + QStringLiteral(" s"));
    report.figure(QStringLiteral("outages told"), outageLines(run));
    const uint64_t lost = LogFigures::lostAtStop(run.logText());
    report.target(QStringLiteral("rows held at the stop (the connector's count)"),
                  QString::number(lost), QStringLiteral("the poison row alone"),
                  lost == (poisonTaken ? 1u : 0u));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}
