#include "deliveryscenarios.h"

#include "floodpeers.h"
#include "floodtools.h"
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

using namespace FloodTools;

int deliveryAfterClose(const DeliverySetup& setup)
{
    LoadCloud cloud(c_key);
    // A new machine's permission question stays pending for a second.
    cloud.setLatePermission(QStringLiteral("ASK-"), 1000);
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
        const int holder = connectFrom(port, "127.0.23.1");
        if (holder < 0 || !sendAll(holder, "{\"table\":\"tmpstatus\",\"data\":[\"HOLD\","))
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string machine = "BLOCK-" + std::to_string(round);
        std::string block;
        for (int i = 0; i < 3; ++i)
            block += versionMessage(machine, nowNs());
        const int fd = connectFrom(port);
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
        const int fd = connectFrom(port);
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
        const int fd = connectFrom(port);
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

    PushingMachines machines(port, "HONEST-", honest, seconds);
    const int expected = honest * seconds;
    runUntil(seconds * 1000 + 60000,
             [&] { return rowsOf(cloud, QStringLiteral("HONEST-")) >= expected; });
    machines.join();
    flood.closeAll();
    // Places and sockets of the room yielded are told with their count once the flood has been
    // quiet for 10 s.
    runUntil(15000,
             [&] { return run.logHas(QStringLiteral("connections in all yielded their places")); });
    run.stop();

    const std::vector<double> delays = delaysOf(cloud, QStringLiteral("HONEST-"));
    int missed = 0;
    line(QStringLiteral("honest messages pushed / not sent"),
         QStringLiteral("%1 / %2").arg(machines.pushed()).arg(machines.unsent()));
    target(QStringLiteral("honest messages stored by the cloud"),
           QStringLiteral("%1 of %2").arg(delays.size()).arg(expected), QStringLiteral("every one"),
           int(delays.size()) == expected, &missed);
    delayTargets(QStringLiteral("delay from push to cloud"), delays, 2.0, 10.0, &missed);
    line(QStringLiteral("flood connections the program closed"),
         QString::number(flood.closedByPeer()));
    const QRegularExpression made(QStringLiteral("(\\d+) connections in all yielded their places"));
    int madeRoom = 0;
    for (const QString& warning : run.warningLines())
        madeRoom += made.match(warning).captured(1).toInt();
    line(QStringLiteral("  of them yielded to waiting peers (the program's count)"),
         QString::number(madeRoom));
    return missed;
}
