/*
 * Helpers shared by the flood scenarios. There are printers with aligned labels, blocking-socket
 * helpers for plain threads, and runUntil, which spins a nested Qt event loop so that Qt-based
 * floods keep running while a scenario waits. The row queries count or measure rows in LoadCloud
 * snapshots by machine prefix. PushingMachines runs one thread per machine.
 */
#include "floodtools.h"

#include "deliveryscenarios.h"
#include "loadcloud.h"
#include "loadrun.h"
#include "wallclock.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace FloodTools {

const QByteArray c_key = "flood-connector-key";

void line(const QString& label, const QString& value)
{
    // Labels are padded to 52 columns so that the values line up.
    std::printf("%-52s %s\n", qPrintable(label), qPrintable(value));
    std::fflush(stdout);
}

void target(const QString& label, const QString& value, const QString& wanted, bool met,
            int* missed)
{
    // Example: "9 of 9   (target: 9 of 9)"; a missed target adds ", MISSED" inside the
    // parentheses.
    line(label, QStringLiteral("%1   (target: %2%3)")
                    .arg(value, wanted, met ? QString() : QStringLiteral(", MISSED")));
    if (!met)
        ++*missed;
}

std::string versionMessage(const std::string& machine, int64_t pushNs)
{
    // Example: machine "A" and pushNs 5 give {"table":"tmpswver","data":["A","t5"]}.
    return "{\"table\":\"tmpswver\",\"data\":[\"" + machine + "\",\"t" + std::to_string(pushNs) +
           "\"]}";
}

void awaitClose(int fd)
{
    char buffer[256];
    // Reads and discards until recv returns 0 (orderly close) or -1 (error or time-out).
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
}

bool deliver(int* fd, quint16 port, const char* from, const std::string& message)
{
    // At most 20 attempts, 100 ms apart. A failed attempt closes the socket and sets it to -1 so
    // that the next one reconnects. On success the fd stays open for the caller.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (*fd < 0)
            *fd = connectFrom(port, from);
        if (*fd >= 0 && sendAll(*fd, message))
            return true;
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void runUntil(int ms, const std::function<bool()>& done)
{
    QEventLoop loop;
    QTimer probe;
    // `done` is polled every 50 ms, so completion is noticed up to 50 ms late. The single-shot
    // `ms` ends the loop in any case.
    QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    probe.start(50);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int rowsOf(const LoadCloud& cloud, const QString& prefix)
{
    const std::vector<LoadCloud::Row> rows = cloud.rows();
    return int(std::count_if(rows.begin(), rows.end(), [&](const LoadCloud::Row& row) {
        return row.machine.startsWith(prefix);
    }));
}

int awaitRows(const LoadCloud& cloud, const QString& prefix, int expected)
{
    int last = -1;
    int64_t lastChange = nowNs();
    // Ends at 600 s overall, or once the count has not changed for 10 s. It returns the count at
    // that point, which may be below `expected`. A count that keeps creeping up keeps it waiting.
    runUntil(600000, [&] {
        const int now = rowsOf(cloud, prefix);
        if (now != last) {
            last = now;
            lastChange = nowNs();
        }
        return now >= expected || nowNs() - lastChange > int64_t(10e9);
    });
    return rowsOf(cloud, prefix);
}

bool startConnector(LoadRun& run, const DeliverySetup& setup, LoadCloud& cloud, quint16* port)
{
    if (!cloud.start())
        return false;
    if (setup.keep)
        run.keepFiles();
    QString error;
    *port = run.startLwJsonAndOstrel(setup.program, setup.lwjson, setup.ostrel, cloud.baseUrl(),
                                     c_key, &error);
    // A port of 0 means the start failed, with the reason in `error`.
    if (*port == 0) {
        std::fprintf(stderr, "lwjson_flood: %s\n", qPrintable(error));
        return false;
    }
    if (setup.keep)
        line(QStringLiteral("program files kept in"), run.dir());
    return true;
}

std::vector<double> delaysOf(const LoadCloud& cloud, const QString& prefix)
{
    std::vector<double> delays;
    for (const LoadCloud::Row& row : cloud.rows()) {
        // Rows with a negative delayNs are left out.
        if (row.machine.startsWith(prefix) && row.delayNs >= 0)
            delays.push_back(double(row.delayNs) / 1e9);
    }
    return delays;
}

void delayTargets(const QString& what, const std::vector<double>& delays, double medianTarget,
                  double longestTarget, int* missed)
{
    const double median = percentile(delays, 0.5);
    // With no delays, the median and longest print as 0 but both targets count as missed.
    const double longest = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    target(QStringLiteral("%1: median").arg(what), QStringLiteral("%1 s").arg(median, 0, 'f', 3),
           QStringLiteral("<= %1 s").arg(medianTarget), !delays.empty() && median <= medianTarget,
           missed);
    line(QStringLiteral("%1: p95").arg(what),
         QStringLiteral("%1 s").arg(percentile(delays, 0.95), 0, 'f', 3));
    target(QStringLiteral("%1: longest").arg(what), QStringLiteral("%1 s").arg(longest, 0, 'f', 3),
           QStringLiteral("<= %1 s").arg(longestTarget),
           !delays.empty() && longest <= longestTarget, missed);
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The index is floor(share × size), capped at the last element. With 10 values, 0.95 gives
    // index 9 and 0.5 gives index 5, the upper middle for an even count.
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

PushingMachines::PushingMachines(quint16 port, const std::string& prefix, int machines, int seconds)
{
    for (int m = 0; m < machines; ++m) {
        m_threads.emplace_back([this, port, prefix, m, seconds] {
            const std::string machine = prefix + std::to_string(m);
            const int64_t start = nowNs();
            for (int k = 0; k < seconds; ++k) {
                // Each due time is reckoned from `start`, so a slow push does not shift the later
                // ones. A push that is overdue goes at once.
                const int64_t due = start + int64_t(k) * 1000000000;
                if (due > nowNs())
                    std::this_thread::sleep_for(std::chrono::nanoseconds(due - nowNs()));
                const int64_t pushNs = nowNs();
                // Counted before the attempt, so pushed() includes the failures that unsent() also
                // counts.
                ++m_pushed;
                const int fd = connectFrom(port);
                if (fd < 0 || !sendAll(fd, versionMessage(machine, pushNs)))
                    ++m_unsent;
                if (fd >= 0)
                    ::close(fd);
            }
        });
    }
}

void PushingMachines::join()
{
    for (std::thread& thread : m_threads) {
        // The joinable check keeps an explicit join followed by the destructor's join from joining
        // twice.
        if (thread.joinable())
            thread.join();
    }
}

} // namespace FloodTools
