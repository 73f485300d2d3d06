#include "deliveryscenarios.h"

#include "floodpeers.h"
#include "loadcloud.h"
#include "loadrun.h"
#include "wallclock.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const QByteArray c_key = "flood-connector-key";

void line(const QString& label, const QString& value)
{
    std::printf("%-52s %s\n", qPrintable(label), qPrintable(value));
    std::fflush(stdout);
}

// A figure beside its target; counts a missed target.
void target(const QString& label, const QString& value, const QString& wanted, bool met,
            int* missed)
{
    line(label, QStringLiteral("%1   (target: %2%3)")
                    .arg(value, wanted, met ? QString() : QStringLiteral(", MISSED")));
    if (!met)
        ++*missed;
}

// One message whose version text carries its push time, so the cloud measures its delay.
std::string versionMessage(const std::string& machine, int64_t pushNs)
{
    return "{\"table\":\"tmpswver\",\"data\":[\"" + machine + "\",\"t" + std::to_string(pushNs) +
           "\"]}";
}

// A connection to the connector, with plain blocking calls as a machine makes it; -1 on failure.
int connectTo(quint16 port, const char* from = nullptr)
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

// Waits until the connector has closed the connection (at most the socket's time-out), then
// closes it here too.
void awaitClose(int fd)
{
    char buffer[256];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
}

// Runs the event loop until `done` holds, checked every 50 ms, or `ms` have passed.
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

// Until `expected` rows of machines starting with `prefix` are stored, or none came for 10 s.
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

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

} // namespace

int deliveryAfterClose(const DeliverySetup& setup)
{
    LoadCloud cloud(c_key);
    // A new machine's permission question stays pending for a second.
    cloud.setLatePermission(QStringLiteral("ASK-"), 1000);
    if (!cloud.start())
        return -1;
    LoadRun run;
    // Kept open, so a connection may carry many messages; one place, so a second peer waits.
    run.setValue(QStringLiteral("lwjson/noEagerTermination"), QStringLiteral("true"));
    run.setValue(QStringLiteral("lwjson/maxConnections"), QStringLiteral("1"));
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, &port))
        return -1;
    std::printf("\nmessages sent before a close (kept open, one place)\n");
    int missed = 0;

    // Three messages in one write while another peer holds the place, then a close (rounds
    // 0, 2, 4) or a half-close (1, 3, 5); the holder then leaves.
    for (int round = 0; round < 6; ++round) {
        const int holder = connectTo(port, "127.0.23.1");
        if (holder < 0 || !sendAll(holder, "{\"table\":\"tmpstatus\",\"data\":[\"HOLD\","))
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string machine = "BLOCK-" + std::to_string(round);
        std::string block;
        for (int i = 0; i < 3; ++i)
            block += versionMessage(machine, nowNs());
        const int fd = connectTo(port);
        if (fd < 0 || !sendAll(fd, block))
            return -1;
        if (round % 2 == 0)
            ::close(fd);
        else
            ::shutdown(fd, SHUT_WR);
        // Long enough for the waiting socket to have read the block and seen the close.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(holder);
        if (round % 2 == 1)
            awaitClose(fd);
    }
    const int blocks = awaitRows(cloud, QStringLiteral("BLOCK-"), 18);
    target(QStringLiteral("3-message blocks after a wait for a place: rows"),
           QStringLiteral("%1 of 18").arg(blocks), QStringLiteral("18 of 18"), blocks == 18,
           &missed);

    // A new machine's first message, then, while its permission question is pending, two more
    // in one write and a close.
    for (int round = 0; round < 3; ++round) {
        const std::string machine = "ASK-" + std::to_string(round);
        const int fd = connectTo(port);
        if (fd < 0 || !sendAll(fd, versionMessage(machine, nowNs())))
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!sendAll(fd, versionMessage(machine, nowNs()) + versionMessage(machine, nowNs())))
            return -1;
        ::close(fd);
        awaitRows(cloud, QStringLiteral("ASK-") + QString::number(round), 3);
    }
    const int asked = awaitRows(cloud, QStringLiteral("ASK-"), 9);
    target(QStringLiteral("blocks during a permission question: rows"),
           QStringLiteral("%1 of 9").arg(asked), QStringLiteral("9 of 9"), asked == 9, &missed);

    // A gateway relays 500 machines not seen before in one write and closes its sending side at
    // once; four such blocks, one right after the other.
    const int64_t gatewayStart = nowNs();
    std::vector<int> gateways;
    for (int b = 0; b < 4; ++b) {
        std::string block;
        for (int i = 0; i < 500; ++i)
            block += versionMessage("GW-" + std::to_string(b) + "-" + std::to_string(i), nowNs());
        const int fd = connectTo(port);
        if (fd < 0 || !sendAll(fd, block))
            return -1;
        ::shutdown(fd, SHUT_WR);
        gateways.push_back(fd);
    }
    const int relayed = awaitRows(cloud, QStringLiteral("GW-"), 2000);
    for (const int fd : gateways)
        ::close(fd);
    target(QStringLiteral("2,000 new machines in blocks of 500: rows"),
           QStringLiteral("%1 of 2000").arg(relayed), QStringLiteral("2000 of 2000"),
           relayed == 2000, &missed);
    line(QStringLiteral("  time until the last was stored"),
         QStringLiteral("%1 s").arg(secondsBetween(gatewayStart, nowNs()), 0, 'f', 1));
    run.stop();
    return missed;
}

int honestDuringFlood(const DeliverySetup& setup, int flooders, int honest, int seconds,
                      int retryMs)
{
    LoadCloud cloud(c_key);
    if (!cloud.start())
        return -1;
    LoadRun run;
    quint16 port = 0;
    // The default settings: 256 places, a 10 s time-out, one message per connection.
    if (!startConnector(run, setup, cloud, &port))
        return -1;
    std::printf("\n%d flooders on one address (connecting again %s), %d honest machines once a "
                "second for %d s\n",
                flooders,
                retryMs == 0 ? "at once" : qPrintable(QStringLiteral("after %1 ms").arg(retryMs)),
                honest, seconds);
    FloodPeers flood(port);
    flood.holdReconnecting(flooders, QHostAddress(QStringLiteral("127.0.23.1")), retryMs);
    runUntil(3000, [] { return false; });
    line(QStringLiteral("flood connections open when the machines start"),
         QString::number(flood.open()));

    std::atomic<int> pushed{0};
    std::atomic<int> unsent{0};
    std::vector<std::thread> machines;
    for (int m = 0; m < honest; ++m) {
        machines.emplace_back([&, m] {
            const std::string machine = "HONEST-" + std::to_string(m);
            const int64_t start = nowNs();
            for (int k = 0; k < seconds; ++k) {
                const int64_t due = start + int64_t(k) * 1000000000;
                if (due > nowNs())
                    std::this_thread::sleep_for(std::chrono::nanoseconds(due - nowNs()));
                // The push time is taken before the connect: a connect that the system holds back
                // counts as delay.
                const int64_t pushNs = nowNs();
                ++pushed;
                const int fd = connectTo(port);
                if (fd < 0 || !sendAll(fd, versionMessage(machine, pushNs)))
                    ++unsent;
                if (fd >= 0)
                    ::close(fd);
            }
        });
    }
    const int expected = honest * seconds;
    runUntil(seconds * 1000 + 60000,
             [&] { return rowsOf(cloud, QStringLiteral("HONEST-")) >= expected; });
    for (std::thread& machine : machines)
        machine.join();
    flood.closeAll();
    // Making room is told with its count once the flood has been quiet for 10 s.
    runUntil(15000, [&] {
        return run.logHas(QStringLiteral("unfinished connections to make room for new ones"));
    });
    run.stop();

    std::vector<double> delays;
    for (const LoadCloud::Row& row : cloud.rows()) {
        if (row.machine.startsWith(QLatin1String("HONEST-")) && row.delayNs >= 0)
            delays.push_back(double(row.delayNs) / 1e9);
    }
    int missed = 0;
    line(QStringLiteral("honest messages pushed / not sent"),
         QStringLiteral("%1 / %2").arg(pushed.load()).arg(unsent.load()));
    target(QStringLiteral("honest messages stored by the cloud"),
           QStringLiteral("%1 of %2").arg(delays.size()).arg(expected), QStringLiteral("every one"),
           int(delays.size()) == expected, &missed);
    const double median = percentile(delays, 0.5);
    const double longest = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    target(QStringLiteral("delay from push to cloud: median"),
           QStringLiteral("%1 s").arg(median, 0, 'f', 3), QStringLiteral("<= 2 s"),
           !delays.empty() && median <= 2.0, &missed);
    line(QStringLiteral("delay from push to cloud: p95"),
         QStringLiteral("%1 s").arg(percentile(delays, 0.95), 0, 'f', 3));
    target(QStringLiteral("delay from push to cloud: longest"),
           QStringLiteral("%1 s").arg(longest, 0, 'f', 3), QStringLiteral("<= 10 s"),
           !delays.empty() && longest <= 10.0, &missed);
    line(QStringLiteral("flood connections the program closed"),
         QString::number(flood.closedByPeer()));
    const QRegularExpression made(QStringLiteral("Closed (\\d+) unfinished connections"));
    int madeRoom = 0;
    for (const QString& warning : run.warningLines())
        madeRoom += made.match(warning).captured(1).toInt();
    line(QStringLiteral("  of them to make room (the program's count)"), QString::number(madeRoom));
    return missed;
}
