// The cloud under load through LwJson: a slow cloud with a held machine released mid-run, a
// silent cloud that speaks again, and a cloud that turns away a few rows at random.
#include "loadcloud.h"
#include "loadrun.h"
#include "pacedmachines.h"
#include "report.h"
#include "scenarios.h"
#include "wallclock.h"

#include <QPair>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>

namespace {

const QByteArray c_key = "load-connector-key";

// The program listens on a port of the system's choice and names it in its log.
quint16 listeningPort(const LoadRun& run)
{
    const QString log = run.logText();
    const int at = log.indexOf(QLatin1String("server listens on: 127.0.0.1:"));
    if (at < 0)
        return 0;
    return quint16(
        log.mid(at + 29, 5).remove(QRegularExpression(QStringLiteral("\\D.*"))).toUInt());
}

bool startConnector(LoadRun& run, const BenchSetup& setup, const LoadCloud& cloud,
                    const QString& timeout)
{
    run.setValue(QStringLiteral("lwjson/port"), QStringLiteral("0"));
    run.setValue(QStringLiteral("ostrel/baseurl"), cloud.baseUrl());
    run.setValue(QStringLiteral("ostrel/key"), QString::fromLatin1(c_key));
    run.setValue(QStringLiteral("proxy/useSystemProvided"), QStringLiteral("false"));
    if (!timeout.isEmpty())
        run.setValue(QStringLiteral("ostrel/timeout"), timeout);
    if (setup.keep)
        run.keepFiles();
    QString error;
    if (!run.start(setup.program, {setup.lwjson, setup.ostrel}, QStringLiteral("server listens on"),
                   &error)) {
        std::fprintf(stderr, "cloud_load: %s\n", qPrintable(error));
        return false;
    }
    if (setup.keep)
        std::printf("connector files kept in %s\n", qPrintable(run.dir()));
    return true;
}

// Waits until the cloud holds `expected` rows, or until none came for `quietMs`, and then
// until it has answered every row it holds.
void waitForRows(const LoadCloud& cloud, int expected, int quietMs)
{
    struct Answered
    {
        const LoadCloud& cloud;
        ~Answered()
        {
            while (nowNs() < cloud.lastAnswerNs() + 500000000)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } answered{cloud};
    int last = -1;
    int64_t lastChange = nowNs();
    while (cloud.rowCount() < expected) {
        const int now = cloud.rowCount();
        if (now != last) {
            last = now;
            lastChange = nowNs();
        } else if (nowNs() - lastChange > int64_t(quietMs) * 1000000) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

struct Delivery
{
    int unique = 0;
    int duplicates = 0;
    std::vector<double> delays; // seconds
};

// Rows told apart by their machine and push time.
Delivery delivery(const std::vector<LoadCloud::Row>& rows, int64_t pushedFromNs = 0)
{
    Delivery result;
    QSet<QPair<QString, qint64>> seen;
    for (const LoadCloud::Row& row : rows) {
        if (row.delayNs < 0)
            continue;
        const qint64 pushed = row.storedNs - row.delayNs;
        const QPair<QString, qint64> key(row.machine, pushed);
        if (seen.contains(key)) {
            ++result.duplicates;
            continue;
        }
        seen.insert(key);
        ++result.unique;
        if (pushed >= pushedFromNs)
            result.delays.push_back(double(row.delayNs) / 1e9);
    }
    return result;
}

// With `noneDropped`, that nothing was dropped is a target.
void commonFigures(Report& report, const LoadRun& run, const LoadCloud& cloud, int64_t startNs,
                   int64_t endNs, int mostDescriptorsTarget, bool noneDropped = false)
{
    const QString log = run.logText();
    const uint64_t dropped = LogFigures::dropped(log);
    if (noneDropped) {
        report.target(QStringLiteral("dropped (the connector's count)"), QString::number(dropped),
                      QStringLiteral("none"), dropped == 0);
    } else {
        report.figure(QStringLiteral("dropped (the connector's count)"), QString::number(dropped));
    }
    report.figure(QStringLiteral("lost at stop (the connector's count)"),
                  QString::number(LogFigures::lostAtStop(log)));
    report.figure(QStringLiteral("most uploads in flight, logged by the connector"),
                  QString::number(LogFigures::mostInFlight(log)) +
                      QStringLiteral(" (logged from 20 on)"));
    report.figure(QStringLiteral("cloud connections accepted"),
                  QString::number(cloud.connections()));
    if (mostDescriptorsTarget > 0) {
        report.target(QStringLiteral("most descriptors of the connector"),
                      QString::number(run.mostDescriptors()),
                      QStringLiteral("about %1 at most").arg(mostDescriptorsTarget),
                      run.mostDescriptors() <= mostDescriptorsTarget);
    } else {
        report.figure(QStringLiteral("most descriptors of the connector"),
                      QString::number(run.mostDescriptors()));
    }
    report.figure(QStringLiteral("peak resident memory"),
                  number(run.peakResidentKb() / 1024.0, 1) + QStringLiteral(" MB"));
    const QStringList warnings = run.warningLines();
    const double minutes = double(endNs - startNs) / 60e9;
    report.figure(
        QStringLiteral("warning lines per minute"),
        number(warnings.size() / minutes, 1) +
            QStringLiteral(" (%1 in %2 min)").arg(warnings.size()).arg(number(minutes, 1)));
}

} // namespace

int slowCloud(const BenchSetup& setup)
{
    const double seconds = 60 * setup.timeFactor;
    LoadCloud cloud(c_key);
    cloud.setPutDelayMs(300);
    // The new machine's permission comes late, so its rows are held and then released together.
    cloud.setLatePermission(QStringLiteral("NEW-"), 5000);
    if (!cloud.start())
        return -1;
    LoadRun run;
    if (!startConnector(run, setup, cloud, QString()))
        return -1;
    const quint16 port = listeningPort(run);

    const int64_t start = nowNs();
    PacedMachines machines(port, {"SLOW-1", "SLOW-2", "SLOW-3", "SLOW-4", "SLOW-5"}, 30, seconds);
    machines.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 25 / 60));
    // Mid-run: the sixth machine, new to the connector, pushes 100 rows at once.
    int newTaken = 0;
    for (int i = 0; i < 100; ++i)
        newTaken += PacedMachines::pushOne(port, "NEW-6") ? 1 : 0;
    machines.join();
    const int64_t pushedEnd = nowNs();
    const int expected = int(machines.taken()) + newTaken;
    waitForRows(cloud, expected, 10000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("slow cloud: 150 rows/s from 5 machines for %1 s, PUTs answered "
                                 "after 0.3 s, a new machine's 100 held rows released mid-run")
                      .arg(number(seconds)));
    const Delivery all = delivery(cloud.rows());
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
    return report.missed();
}

int silentCloud(const BenchSetup& setup)
{
    const double seconds = 45 * setup.timeFactor;
    LoadCloud cloud(c_key);
    if (!cloud.start())
        return -1;
    LoadRun run;
    // Timeout 0: libcurl puts no limit on a transfer.
    if (!startConnector(run, setup, cloud, QStringLiteral("0")))
        return -1;
    const quint16 port = listeningPort(run);

    const int64_t start = nowNs();
    cloud.setSilentUntilNs(start + int64_t(seconds * 1e9));
    PacedMachines machines(port, {"QUIET-1", "QUIET-2", "QUIET-3", "QUIET-4", "QUIET-5"}, 6,
                           seconds);
    machines.start();
    machines.join();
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
    commonFigures(report, run, cloud, start, end, 100);
    report.print();
    return report.missed();
}

int failingCloud(const BenchSetup& setup)
{
    const double seconds = 60 * setup.timeFactor;
    LoadCloud cloud(c_key);
    cloud.setPutDelayMs(100);
    cloud.setFailShare(0.02, 34);
    if (!cloud.start())
        return -1;
    LoadRun run;
    if (!startConnector(run, setup, cloud, QString()))
        return -1;
    const quint16 port = listeningPort(run);

    const int64_t start = nowNs();
    PacedMachines machines(port, {"FLAKY-1", "FLAKY-2", "FLAKY-3", "FLAKY-4", "FLAKY-5"}, 40,
                           seconds);
    machines.start();
    machines.join();
    const int64_t pushedEnd = nowNs();
    const int expected = int(machines.taken());
    waitForRows(cloud, expected, 15000);
    const int64_t end = nowNs();
    run.stop();

    Report report(QStringLiteral("failing cloud: 200 rows/s from 5 machines for %1 s, 2 % of "
                                 "PUTs answered 503 at random, the others after 0.1 s")
                      .arg(number(seconds)));
    const std::vector<LoadCloud::Row> rows = cloud.rows();
    std::vector<LoadCloud::Row> early;
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(early),
                 [pushedEnd](const LoadCloud::Row& row) { return row.storedNs <= pushedEnd; });
    const Delivery all = delivery(rows);
    const Delivery byEnd = delivery(early);
    const double share = expected > 0 ? double(byEnd.unique) / expected : 0;
    report.figure(QStringLiteral("pushed / taken by LwJson"),
                  QStringLiteral("%1 / %2").arg(machines.pushed()).arg(expected));
    report.figure(QStringLiteral("PUTs answered 503"), QString::number(cloud.failedPuts()));
    report.target(QStringLiteral("stored by the end of pushing"),
                  QStringLiteral("%1 (%2 %)").arg(byEnd.unique).arg(number(share * 100, 1)),
                  QStringLiteral("at least 90 %"), share >= 0.9);
    report.figure(QStringLiteral("rows stored per second while pushing"),
                  number(byEnd.unique / (double(pushedEnd - start) / 1e9)));
    const double p95 = percentile(all.delays, 0.95);
    report.figure(QStringLiteral("push-to-store delay p50 / p99 / most"),
                  number(percentile(all.delays, 0.5), 2) + QStringLiteral(" s / ") +
                      number(percentile(all.delays, 0.99), 2) + QStringLiteral(" s / ") +
                      number(percentile(all.delays, 1), 2) + QStringLiteral(" s"));
    report.target(QStringLiteral("push-to-store delay p95"), number(p95, 2) + QStringLiteral(" s"),
                  QStringLiteral("at most 5 s"), !all.delays.empty() && p95 <= 5.0);
    report.target(QStringLiteral("delivered in the end (rows stored by the cloud)"),
                  QString::number(all.unique), QStringLiteral("every row (%1)").arg(expected),
                  all.unique == expected);
    if (all.duplicates)
        report.note(QStringLiteral("%1 rows arrived twice").arg(all.duplicates));
    report.figure(
        QStringLiteral("outages told (\"The cloud is not reachable\")"),
        QString::number(run.logText().count(QStringLiteral("The cloud is not reachable"))));
    report.figure(QStringLiteral("most uploads in flight, seen by the cloud"),
                  QString::number(cloud.mostHeld()));
    commonFigures(report, run, cloud, start, end, 0, true);
    report.print();
    return report.missed();
}
