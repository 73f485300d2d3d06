/*
 * Helpers shared by the LwJson scenarios. A scenario calls startConnector, pushes rows through
 * pushEach or paced machines, and waits with waitForRows. It then stops the run and reads the
 * cloud's rows and the connector's log. delivery and deliveredBy turn stored rows into unique and
 * duplicate counts plus delays. commonFigures, outageLines and holdLines put log-derived figures
 * into a Report.
 */
#include "scenariosupport.h"

#include "pacedmachines.h"
#include "report.h"
#include "wallclock.h"

#include <QPair>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>

const QByteArray c_loadKey = "load-connector-key";

bool startConnector(LoadRun& run, const BenchSetup& setup, LoadCloud& cloud, const QString& timeout,
                    quint16* port)
{
    // The cloud must be listening first: its baseUrl is handed to the connector.
    if (!cloud.start())
        return false;
    // An empty timeout writes no ostrel/timeout value at all.
    if (!timeout.isEmpty())
        run.setValue(QStringLiteral("ostrel/timeout"), timeout);
    if (setup.keep)
        run.keepFiles();
    QString error;
    *port = run.startLwJsonAndOstrel(setup.program, setup.lwjson, setup.ostrel, cloud.baseUrl(),
                                     c_loadKey, &error);
    // A port of 0 is the failure case, with `error` filled.
    if (*port == 0) {
        std::fprintf(stderr, "cloud_load: %s\n", qPrintable(error));
        return false;
    }
    if (setup.keep)
        std::printf("connector files kept in %s\n", qPrintable(run.dir()));
    return true;
}

void waitForRows(const LoadCloud& cloud, int expected, int quietMs)
{
    // The destructor runs on every way out of the function, the quiet return as well as the loop
    // ending. It waits until 0.5 s have passed since the cloud's last answer, so answers still in
    // progress are finished.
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
    // The quiet timer restarts whenever the count changes. With quietMs 15000, a count stuck at
    // 480 of 500 for over 15 s returns early. The count is polled every 50 ms.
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

Delivery delivery(const std::vector<LoadCloud::Row>& rows, int64_t pushedFromNs)
{
    Delivery result;
    QSet<QPair<QString, qint64>> seen;
    for (const LoadCloud::Row& row : rows) {
        // Rows with a negative delay are skipped entirely, counted neither as unique nor as
        // duplicate.
        if (row.delayNs < 0)
            continue;
        // The push time is rebuilt as stored minus delay, so the same row stored twice gives the
        // same machine and push time and counts as a duplicate.
        const qint64 pushed = row.storedNs - row.delayNs;
        const QPair<QString, qint64> key(row.machine, pushed);
        if (seen.contains(key)) {
            ++result.duplicates;
            continue;
        }
        seen.insert(key);
        ++result.unique;
        // Every unique row is counted, but only those pushed at or after pushedFromNs add a delay.
        if (pushed >= pushedFromNs)
            result.delays.push_back(double(row.delayNs) / 1e9);
    }
    return result;
}

Delivery deliveredBy(const std::vector<LoadCloud::Row>& rows, int64_t storedByNs)
{
    std::vector<LoadCloud::Row> early;
    // The cut-off is inclusive, and the default pushedFromNs of 0 keeps every delay.
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(early),
                 [storedByNs](const LoadCloud::Row& row) { return row.storedNs <= storedByNs; });
    return delivery(early);
}

void commonFigures(Report& report, const LoadRun& run, const LoadCloud& cloud, int64_t startNs,
                   int64_t endNs, int mostDescriptorsTarget, bool noneDropped)
{
    const QString log = run.logText();
    const uint64_t dropped = LogFigures::dropped(log);
    // With noneDropped, any drop makes this a missed target; otherwise it is only a figure.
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
    // A target of 0 or less reports the descriptors only as a figure.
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
    // Nanoseconds to minutes: a 90e9 ns run is 1.5 min, so 30 warning lines give 20.0 per minute.
    const double minutes = double(endNs - startNs) / 60e9;
    report.figure(
        QStringLiteral("warning lines per minute"),
        number(warnings.size() / minutes, 1) +
            QStringLiteral(" (%1 in %2 min)").arg(warnings.size()).arg(number(minutes, 1)));
}

QString outageLines(const LoadRun& run)
{
    const QString log = run.logText();
    // The two phrases are counted over the whole log, giving e.g. "4 ("not reachable": 2)".
    return QStringLiteral("%1 (\"not reachable\": %2)")
        .arg(log.count(QStringLiteral("holding rows to upload them later")))
        .arg(log.count(QStringLiteral("not reachable")));
}

int holdLines(const LoadRun& run)
{
    const QString log = run.logText();
    return log.count(QStringLiteral("holding rows to upload them later")) +
           log.count(QStringLiteral("The cloud answers again")) +
           log.count(QStringLiteral("The cloud keeps refusing the rows of")) +
           log.count(QStringLiteral("The cloud takes the rows of"));
}

std::vector<std::string> machineNames(const char* prefix, int count)
{
    std::vector<std::string> machines;
    // Numbering starts at 1: ("GOOD-", 3) gives GOOD-1, GOOD-2, GOOD-3; a count of 0 gives none.
    for (int i = 1; i <= count; ++i)
        machines.push_back(prefix + std::to_string(i));
    return machines;
}

QString delayFigures(const std::vector<double>& seconds)
{
    // Shares 0.5, 0.95 and 1 give the median, the 95th percentile and the largest; no delays give
    // 0.00 for all three.
    return number(percentile(seconds, 0.5), 2) + QStringLiteral(" s / ") +
           number(percentile(seconds, 0.95), 2) + QStringLiteral(" s / ") +
           number(percentile(seconds, 1), 2) + QStringLiteral(" s");
}

int pushEach(quint16 port, const std::vector<std::string>& machines, int threads)
{
    std::atomic<int> taken{0};
    std::atomic<size_t> next{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            // next++ is atomic, so each index goes to exactly one thread and every name is pushed
            // once. A thread ends when its index passes the end. The lambda captures by reference,
            // which holds because every thread is joined before return.
            for (size_t i = next++; i < machines.size(); i = next++)
                taken += PacedMachines::pushOne(port, machines[i]) ? 1 : 0;
        });
    }
    for (std::thread& client : clients)
        client.join();
    return taken.load();
}

std::vector<LoadCloud::Row> rowsOf(const std::vector<LoadCloud::Row>& rows, const QString& prefix,
                                   const QString& table)
{
    std::vector<LoadCloud::Row> of;
    for (const LoadCloud::Row& row : rows) {
        // An empty table matches rows of every table.
        if (row.machine.startsWith(prefix) && (table.isEmpty() || row.table == table))
            of.push_back(row);
    }
    return of;
}
