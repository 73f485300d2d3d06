#include "floodtools.h"

#include "deliveryscenarios.h"
#include "loadcloud.h"
#include "loadrun.h"
#include "wallclock.h"

#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace FloodTools {

const QByteArray c_key = "flood-connector-key";

void line(const QString& label, const QString& value)
{
    std::printf("%-52s %s\n", qPrintable(label), qPrintable(value));
    std::fflush(stdout);
}

void target(const QString& label, const QString& value, const QString& wanted, bool met,
            int* missed)
{
    line(label, QStringLiteral("%1   (target: %2%3)")
                    .arg(value, wanted, met ? QString() : QStringLiteral(", MISSED")));
    if (!met)
        ++*missed;
}

std::string versionMessage(const std::string& machine, int64_t pushNs)
{
    return "{\"table\":\"tmpswver\",\"data\":[\"" + machine + "\",\"t" + std::to_string(pushNs) +
           "\"]}";
}

int connectTo(quint16 port, const char* from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A machine gives up on a receiver that does not answer within half a minute.
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (from) {
        ::inet_pton(AF_INET, from, &address.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
    }
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool closedByConnector(int fd)
{
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void awaitClose(int fd)
{
    char buffer[256];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
}

void runUntil(int ms, const std::function<bool()>& done)
{
    QEventLoop loop;
    QTimer probe;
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

bool startConnector(LoadRun& run, const DeliverySetup& setup, const LoadCloud& cloud, quint16* port)
{
    run.setValue(QStringLiteral("lwjson/port"), QStringLiteral("0"));
    run.setValue(QStringLiteral("ostrel/baseurl"), cloud.baseUrl());
    run.setValue(QStringLiteral("ostrel/key"), QString::fromLatin1(c_key));
    run.setValue(QStringLiteral("proxy/useSystemProvided"), QStringLiteral("false"));
    if (setup.keep)
        run.keepFiles();
    QString error;
    if (!run.start(setup.program, {setup.lwjson, setup.ostrel}, QStringLiteral("server listens on"),
                   &error)) {
        std::fprintf(stderr, "lwjson_flood: %s\n", qPrintable(error));
        return false;
    }
    if (setup.keep)
        line(QStringLiteral("program files kept in"), run.dir());
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("server listens on: 127\\.0\\.0\\.1:(\\d+)"))
            .match(run.logText());
    *port = quint16(match.captured(1).toUInt());
    return *port != 0;
}

std::vector<double> delaysOf(const LoadCloud& cloud, const QString& prefix)
{
    std::vector<double> delays;
    for (const LoadCloud::Row& row : cloud.rows()) {
        if (row.machine.startsWith(prefix) && row.delayNs >= 0)
            delays.push_back(double(row.delayNs) / 1e9);
    }
    return delays;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

PushingMachines::PushingMachines(quint16 port, const std::string& prefix, int machines, int seconds)
{
    for (int m = 0; m < machines; ++m) {
        m_threads.emplace_back([this, port, prefix, m, seconds] {
            const std::string machine = prefix + std::to_string(m);
            const int64_t start = nowNs();
            for (int k = 0; k < seconds; ++k) {
                const int64_t due = start + int64_t(k) * 1000000000;
                if (due > nowNs())
                    std::this_thread::sleep_for(std::chrono::nanoseconds(due - nowNs()));
                const int64_t pushNs = nowNs();
                ++m_pushed;
                const int fd = connectTo(port);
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
        if (thread.joinable())
            thread.join();
    }
}

} // namespace FloodTools
