/*
 * Runs four flood scenarios against the real program, each started through startConnector with its
 * own LoadCloud and LoadRun: a gateway beside half messages from many addresses, a flood of
 * never-ending messages against the memory bound, the program held to few descriptors, and a
 * machine that resets while queued. Each scenario drives peers from this process, through
 * FloodPeers or its own threads and sockets, then waits for the cloud's rows and stops the run.
 * Only after that does it report each figure through target, which adds to the returned count of
 * missed targets; -1 means the scenario could not run. The second octet of every loopback source
 * address keeps the roles apart.
 */
#include "manyaddressscenarios.h"

#include "deliveryscenarios.h"
#include "floodpeers.h"
#include "floodtools.h"
#include "loadcloud.h"
#include "loadrun.h"
#include "wallclock.h"

#include <QDir>
#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace FloodTools;

namespace {

// The `i`th address of 127.`net`.0.0/16, from .0.1 on.
QString loopbackAddress(int net, int i)
{
    return QStringLiteral("127.%1.%2.%3").arg(net).arg((i + 1) / 256).arg((i + 1) % 256);
}

int openDescriptors(qint64 pid)
{
    // Each entry under /proc/<pid>/fd is one descriptor the process holds open, so this works only
    // on Linux and needs read access to that directory.
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

int countLines(const QString& text)
{
    // Counts newline characters only, so a last line without one is not counted; callers only take
    // the difference of two counts.
    return int(text.count(QLatin1Char('\n')));
}

} // namespace

int gatewayBesideManyAddresses(const DeliverySetup& setup, int addresses, int perAddress,
                               int relays, int keepers, int seconds)
{
    // Each scenario uses a fresh cloud and run, so the rows and log lines it counts come from that
    // scenario alone.
    LoadCloud cloud(c_key);
    LoadRun run;
    // Kept open, as a gateway needs; otherwise the defaults: 256 places, a 10 s time-out.
    run.setValue(QStringLiteral("lwjson/noEagerTermination"), QStringLiteral("true"));
    quint16 port = 0;
    // A program that fails to start makes the scenario return -1, which main turns into exit
    // status 1.
    if (!startConnector(run, setup, cloud, &port))
        return -1;
    std::printf("\n%d peers from %d addresses holding half messages (connecting again at once), "
                "a gateway over %d kept-open connections, %d machines sending every 4 s without "
                "looking, for %d s\n",
                addresses * perAddress, addresses, relays, keepers, seconds);
    FloodPeers flood(port);
    for (int a = 0; a < addresses; ++a)
        flood.holdReconnecting(perAddress, QHostAddress(loopbackAddress(1, a)), 0);
    // Three seconds for the flood to connect before any machine sends; the predicate never ends
    // the wait early.
    runUntil(3000, [] { return false; });
    line(QStringLiteral("flood connections open when the machines start"),
         QString::number(flood.open()));

    // The gateway relays 50 machines, ten messages a second in turn over its connections, and
    // connects anew when it finds one closed.
    std::atomic<int> relayed{0};
    std::atomic<int> relayFailures{0};
    // Sends seconds × 10 messages 100 ms apart, message k over connection k % relays; with 20
    // relays each connection sends every 2 s. Machine names cycle through GW-0 to GW-49.
    std::thread gateway([&] {
        const std::string from = loopbackAddress(2, 0).toStdString();
        std::vector<int> fds(size_t(relays), -1);
        const int64_t start = nowNs();
        for (int k = 0; k < seconds * 10; ++k) {
            // Due times count from start rather than from the previous send, so a late send does
            // not push back the ones after it; the thread sleeps only when it is ahead.
            const int64_t due = start + int64_t(k) * 100000000;
            if (due > nowNs())
                std::this_thread::sleep_for(std::chrono::nanoseconds(due - nowNs()));
            int& fd = fds[size_t(k % relays)];
            // This check is the gateway looking before it sends: a connection the program closed
            // is released and set to -1 before deliver gets it.
            if (fd >= 0 && closedByReceiver(fd)) {
                ::close(fd);
                fd = -1;
            }
            const std::string machine = "GW-" + std::to_string(k % 50);
            if (deliver(&fd, port, from.c_str(), versionMessage(machine, nowNs())))
                ++relayed;
            else
                ++relayFailures;
        }
        for (const int fd : fds)
            ::close(fd);
    });
    std::atomic<int> kept{0};
    std::vector<std::thread> keeperThreads;
    for (int m = 0; m < keepers; ++m) {
        // m is copied into each thread so every keeper has its own address and name. Sends go out
        // at 0, 4, 8, … s while k × 4 < seconds, so 60 s gives 15 messages. Keepers never check
        // for a close before sending.
        keeperThreads.emplace_back([&, m] {
            const std::string from = loopbackAddress(3, m).toStdString();
            const std::string machine = "KEEP-" + std::to_string(m);
            int fd = -1;
            const int64_t start = nowNs();
            for (int k = 0; k * 4 < seconds; ++k) {
                const int64_t due = start + int64_t(k) * 4000000000;
                if (due > nowNs())
                    std::this_thread::sleep_for(std::chrono::nanoseconds(due - nowNs()));
                if (deliver(&fd, port, from.c_str(), versionMessage(machine, nowNs())))
                    ++kept;
            }
            ::close(fd);
        });
    }
    // All senders are joined before reading relayed and kept, so the counts awaitRows waits for
    // are final.
    gateway.join();
    for (std::thread& keeper : keeperThreads)
        keeper.join();
    const int gatewayRows = awaitRows(cloud, QStringLiteral("GW-"), relayed.load());
    const int keeperRows = awaitRows(cloud, QStringLiteral("KEEP-"), kept.load());
    flood.closeAll();
    run.stop();

    int missed = 0;
    line(QStringLiteral("gateway messages sent / could not be sent"),
         QStringLiteral("%1 / %2").arg(relayed.load()).arg(relayFailures.load()));
    // Met only when every relayed message is stored and no send failed, because a failure never
    // reaches the cloud to be counted as missing.
    target(QStringLiteral("gateway messages stored by the cloud"),
           QStringLiteral("%1 of %2").arg(gatewayRows).arg(relayed.load()),
           QStringLiteral("every one"), gatewayRows == relayed.load() && relayFailures == 0,
           &missed);
    delayTargets(QStringLiteral("gateway delay from send to cloud"),
                 delaysOf(cloud, QStringLiteral("GW-")), 1.0, 5.0, &missed);
    target(QStringLiteral("messages sent every 4 s without looking: stored"),
           QStringLiteral("%1 of %2").arg(keeperRows).arg(kept.load()), QStringLiteral("every one"),
           keeperRows == kept.load(), &missed);
    line(QStringLiteral("flood connections the program closed"),
         QString::number(flood.closedByPeer()));
    return missed;
}

int budgetFlood(const DeliverySetup& setup, int peers, int bytes, int honest, int seconds)
{
    LoadCloud cloud(c_key);
    LoadRun run;
    quint16 port = 0;
    // The default settings: 64 MiB for the unfinished messages of all connections together.
    if (!startConnector(run, setup, cloud, &port))
        return -1;
    std::printf("\n%d peers sending %d bytes of a message that never ends (connecting again at "
                "once), %d honest machines once a second for %d s\n",
                peers, bytes, honest, seconds);
    // The log count before the flood lets the scenario report only the lines the flood adds.
    const int linesBefore = countLines(run.logText());
    // An object head whose pad string is never closed. With bytes = 2000000, each peer sends about
    // 2 MB and no message ever completes.
    const QByteArray opening = "{\"table\":\"tmpstatus\",\"pad\":\"" + QByteArray(bytes, 'x');
    FloodPeers flood(port);
    flood.holdReconnecting(peers, QHostAddress(QStringLiteral("127.0.23.1")), 0, opening);
    const int64_t start = nowNs();
    PushingMachines machines(port, "BUDGET-HONEST-", honest, seconds);
    runUntil(seconds * 1000, [] { return false; });
    // Counted at the end of the flood window, before the machines are joined and the flood closed.
    const int linesDuring = countLines(run.logText()) - linesBefore;
    const double floodSeconds = secondsBetween(start, nowNs());
    machines.join();
    flood.closeAll();
    // One message per machine per second, so 20 machines over 30 s means 600 rows are expected.
    const int stored = awaitRows(cloud, QStringLiteral("BUDGET-HONEST-"), honest * seconds);
    run.stop();

    int missed = 0;
    target(QStringLiteral("log lines the flood added"),
           QStringLiteral("%1 in %2 s").arg(linesDuring).arg(floodSeconds, 0, 'f', 0),
           QStringLiteral("<= 200"), linesDuring <= 200, &missed);
    const QRegularExpression closed(QStringLiteral("Closed (\\d+) connections in all whose "
                                                   "unfinished messages"));
    int closedForBudget = 0;
    // A line that does not match captures an empty string, which toInt makes 0, so only matching
    // lines add to the sum.
    for (const QString& warning : run.warningLines())
        closedForBudget += closed.match(warning).captured(1).toInt();
    line(QStringLiteral("  connections closed for the memory bound (the program's count)"),
         QString::number(closedForBudget));
    line(QStringLiteral("honest messages pushed / not sent"),
         QStringLiteral("%1 / %2").arg(machines.pushed()).arg(machines.unsent()));
    target(QStringLiteral("honest messages stored by the cloud"),
           QStringLiteral("%1 of %2").arg(stored).arg(honest * seconds),
           QStringLiteral("every one"), stored == honest * seconds, &missed);
    delayTargets(QStringLiteral("delay from push to cloud"),
                 delaysOf(cloud, QStringLiteral("BUDGET-HONEST-")), 2.0, 10.0, &missed);
    return missed;
}

int shortOfDescriptors(const DeliverySetup& setup, int limit, int connections)
{
    // This process holds the peers' side of the connections.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    // The peers' ends of the connections are held by this process. Raising its soft limit to the
    // hard limit lets 400 connections open here even when the program is held to 200.
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);

    LoadCloud cloud(c_key);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, &port))
        return -1;
    // Both limits: the program raises its soft limit to the hard one at start.
    const rlimit lowered{rlim_t(limit), rlim_t(limit)};
    // This is applied to the running program after it has started. Setting the hard limit too
    // keeps the program from lifting its soft limit back.
    if (::prlimit(pid_t(run.pid()), RLIMIT_NOFILE, &lowered, nullptr) != 0) {
        std::fprintf(stderr, "lwjson_flood: cannot set the program's limit of open files\n");
        return -1;
    }
    std::printf("\n%d connections from one peer holding half messages, the program limited to %d "
                "descriptors\n",
                connections, limit);
    const double before = run.cpuSeconds();
    int mostDescriptors = 0;
    FloodPeers flood(port);
    // Each connection sends 40 bytes of a message and then holds.
    flood.sendUnfinished(connections, 40);
    // Samples the descriptor count at each check. The predicate returns false, so the wait lasts
    // the full 15 s.
    runUntil(15000, [&] {
        mostDescriptors = std::max(mostDescriptors, openDescriptors(run.pid()));
        return false;
    });
    // CPU over the 15 s window; the 1.5 s target is a tenth of one core.
    const double cpu = run.cpuSeconds() - before;
    line(QStringLiteral("peer connections open after 15 s"), QString::number(flood.open()));
    flood.closeAll();

    // The next machine, once the peer has closed them.
    const int64_t closedAt = nowNs();
    // The delay is measured from the moment the flood closed. The message comes from the default
    // source address.
    const int fd = connectFrom(port);
    const bool sent = fd >= 0 && sendAll(fd, versionMessage("AFTER-1", nowNs()));
    if (fd >= 0)
        ::close(fd);
    const int stored = awaitRows(cloud, QStringLiteral("AFTER-"), 1);
    const double storedAfter = secondsBetween(closedAt, nowNs());
    const QStringList warnings = run.warningLines();
    run.stop();

    int missed = 0;
    target(QStringLiteral("CPU the program used in 15 s"),
           QStringLiteral("%1 s").arg(cpu, 0, 'f', 2), QStringLiteral("<= 1.5 s"), cpu <= 1.5,
           &missed);
    line(QStringLiteral("most descriptors of the program"), QString::number(mostDescriptors));
    const QString why = QStringLiteral("Not accepting connections for now: this process may have "
                                       "%1 files open at once")
                            .arg(limit);
    // Exactly one reason line is expected. None means the bound was never logged; more than one
    // means it was repeated.
    const int told = int(std::count_if(warnings.begin(), warnings.end(),
                                       [&](const QString& w) { return w.contains(why); }));
    target(QStringLiteral("lines saying why it stopped accepting"), QString::number(told),
           QStringLiteral("1"), told == 1, &missed);
    line(QStringLiteral("warnings in all"), QString::number(warnings.size()));
    target(QStringLiteral("the next machine's message, once they closed: stored"),
           stored == 1 && sent ? QStringLiteral("yes, after %1 s").arg(storedAfter, 0, 'f', 1)
                               : QStringLiteral("no"),
           QStringLiteral("yes"), stored == 1 && sent, &missed);
    return missed;
}

int resetInTheQueue(const DeliverySetup& setup)
{
    LoadCloud cloud(c_key);
    LoadRun run;
    // One place, so that machines wait; the dataset log line names each dataset's source.
    run.setValue(QStringLiteral("lwjson/maxConnections"), QStringLiteral("1"));
    // Quoted: a semicolon would begin a comment.
    run.setValue(QStringLiteral("core/log"),
                 QStringLiteral("\"*.debug=false;dataset.debug=true\""));
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, &port))
        return -1;
    std::printf("\na machine that resets while it waits in the system's queue\n");
    // An unfinished object takes the single place and keeps it, so every later connection has to
    // wait.
    const int holder = connectFrom(port);
    if (holder < 0 || !sendAll(holder, "{\"table\":\"tmpstatus\",\"data\":[\"HOLD\","))
        return -1;
    // The waiting room (256 sockets) full of machines that have sent their messages, so the
    // next one waits in the system's queue. They all repeat one machine's version: the limit
    // processor passes only the first, so the dataset lines, which the log guard writes at most
    // 100 of in 10 s, are not spent before the resetting machine's.
    std::vector<int> waiting;
    for (int i = 0; i < 256; ++i) {
        const std::string from = loopbackAddress(4, i).toStdString();
        waiting.push_back(connectFrom(port, from.c_str()));
        if (waiting.back() < 0 || !sendAll(waiting.back(), versionMessage("ROOM", 0)))
            return -1;
    }
    // A second for the room to fill before the resetting machine connects.
    runUntil(1000, [] { return false; });
    const int resetting = connectFrom(port, "127.5.0.1");
    if (resetting < 0 || !sendAll(resetting, versionMessage("RESET-1", nowNs())))
        return -1;
    // A linger of zero seconds makes the close send a reset instead of an orderly shutdown. The
    // machine's message has already been written, then the holder frees the place.
    const linger abort{1, 0};
    ::setsockopt(resetting, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(resetting);
    ::close(holder);
    const int stored = awaitRows(cloud, QStringLiteral("RESET-"), 1);
    for (const int fd : waiting)
        ::close(fd);
    // The dataset line names the source and the machine.
    const bool named = run.logHas(QStringLiteral("Source: 127.5.0.1 Maschine: RESET-1"));
    run.stop();

    int missed = 0;
    // Met only when the message is stored and the log ties its dataset to 127.5.0.1.
    target(QStringLiteral("its message stored, its dataset from its address"),
           QStringLiteral("%1, %2").arg(stored == 1 ? "stored" : "not stored",
                                        named ? "127.5.0.1" : "no address"),
           QStringLiteral("stored, 127.5.0.1"), stored == 1 && named, &missed);
    return missed;
}
