#include "gamingscenarios.h"

#include "deliveryscenarios.h"
#include "floodtools.h"
#include "loadcloud.h"
#include "loadrun.h"
#include "wallclock.h"

#include <QHostAddress>
#include <QMap>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace FloodTools;

namespace {

// The `i`th address of 127.`net`.0.0/16, from .0.1 on.
QHostAddress loopbackAddress(int net, int i)
{
    return QHostAddress(quint32((127u << 24) | (quint32(net) << 16) | quint32(i + 1)));
}

// Kept-open connections on the benchmark's event loop that each send `message` every
// `intervalMs` and connect again at once when closed, each time from the address `from` gives.
class SendingFlood
{
public:
    SendingFlood(quint16 port, int count, int intervalMs, QByteArray message,
                 std::function<QHostAddress()> from)
        : m_port(port), m_message(std::move(message)), m_from(std::move(from))
    {
        // The first connections are opened before the tick starts. Each one connects
        // asynchronously.
        for (int i = 0; i < count; ++i)
            open();
        // Every tick writes the message to each connected socket. A socket still connecting skips
        // the tick, but it sends the message anyway once it connects.
        QObject::connect(&m_tick, &QTimer::timeout, &m_tick, [this] {
            for (QTcpSocket* socket : m_sockets) {
                if (socket->state() == QAbstractSocket::ConnectedState)
                    socket->write(m_message);
            }
        });
        m_tick.start(intervalMs);
    }
    ~SendingFlood() { stop(); }
    SendingFlood(const SendingFlood&) = delete;
    SendingFlood& operator=(const SendingFlood&) = delete;

    void stop()
    {
        m_stopped = true;
        m_tick.stop();
        for (QTcpSocket* socket : m_sockets) {
            // With no arguments, disconnect() drops every handler of the socket, including the
            // stateChanged one. The abort() below is therefore neither counted nor followed by a
            // reopen.
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
        }
        m_sockets.clear();
    }
    int closed() const { return m_closed; }

private:
    void open()
    {
        // The socket has no parent; it is owned through m_sockets and freed with deleteLater.
        auto* socket = new QTcpSocket;
        // m_from is called once for each connection, reconnects included, so every reopen moves on
        // to the address the generator gives next.
        socket->bind(m_from());
        m_sockets.push_back(socket);
        QObject::connect(socket, &QTcpSocket::connected, socket,
                         [this, socket] { socket->write(m_message); });
        // Closed by the connector, refused, or reset: the same peer comes again.
        QObject::connect(socket, &QTcpSocket::stateChanged, socket,
                         [this, socket](QAbstractSocket::SocketState state) {
                             if (state != QAbstractSocket::UnconnectedState || m_stopped)
                                 return;
                             // This counts every fall to the unconnected state, including refused
                             // connects, not only closes by the connector.
                             ++m_closed;
                             socket->disconnect();
                             m_sockets.erase(
                                 std::remove(m_sockets.begin(), m_sockets.end(), socket),
                                 m_sockets.end());
                             socket->deleteLater();
                             // Queued with 0 ms on m_tick's context. The new socket is therefore
                             // opened after the dying one's signal returns, and the timer is
                             // dropped if the SendingFlood is destroyed first.
                             QTimer::singleShot(0, &m_tick, [this] {
                                 if (!m_stopped)
                                     open();
                             });
                         });
        // The handlers are connected first, so even an immediate failure is seen.
        socket->connectToHost(QHostAddress::LocalHost, m_port);
    }

    quint16 m_port;
    QByteArray m_message;
    std::function<QHostAddress()> m_from;
    std::vector<QTcpSocket*> m_sockets;
    QTimer m_tick;
    int m_closed = 0;
    bool m_stopped = false;
};

// A machine on a thread of its own that sends once every `intervalMs`, `count` times, with its
// push time in each message: on a connection per message, or kept open and looking before each
// send whether the connector has closed it.
class HonestMachine
{
public:
    HonestMachine(quint16 port, std::string from, std::string machine, bool keptOpen,
                  int intervalMs, int count)
        : m_thread([=] {
              int fd = -1;
              const int64_t start = nowNs();
              for (int k = 0; k < count; ++k) {
                  // Due at start + k × intervalMs. With 1000 ms the sends are due at 0 s, 1 s, 2 s
                  // and so on; a late one goes at once without shifting the rest.
                  const int64_t due = start + int64_t(k) * intervalMs * 1000000;
                  if (due > nowNs())
                      std::this_thread::sleep_for(std::chrono::nanoseconds(due - nowNs()));
                  // A kept-open machine looks before each send. When closedByReceiver reports a
                  // close, the fd is dropped so that deliver connects anew.
                  if (fd >= 0 && closedByReceiver(fd)) {
                      ::close(fd);
                      fd = -1;
                  }
                  // The push time is taken after the wait and the close check, so any reconnects
                  // inside deliver count as delay.
                  if (deliver(&fd, port, from.c_str(), versionMessage(machine, nowNs())))
                      ++m_sent;
                  else
                      ++m_failed;
                  // deliver leaves the fd open on success, so the per-message machine closes it
                  // here.
                  if (!keptOpen && fd >= 0) {
                      ::close(fd);
                      fd = -1;
                  }
              }
              if (fd >= 0)
                  ::close(fd);
          })
    {
    }
    ~HonestMachine() { join(); }
    HonestMachine(const HonestMachine&) = delete;
    HonestMachine& operator=(const HonestMachine&) = delete;

    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    int sent() const { return m_sent.load(); }
    int failed() const { return m_failed.load(); }

private:
    std::atomic<int> m_sent{0};
    std::atomic<int> m_failed{0};
    std::thread m_thread;
};

// What the log counts as not stored: LwJson's stop, and the cloud target's stop and bounds.
int countedInLog(const QString& log)
{
    // Built once. Each pattern's numbers are summed over all its matches; for example, two "Upload
    // queue dropped 3 rows" lines add 6.
    static const QRegularExpression counts[] = {
        QRegularExpression(QStringLiteral("Stopping: (\\d+) whole messages were dropped")),
        QRegularExpression(QStringLiteral("Stopping with (\\d+) rows not uploaded yet")),
        QRegularExpression(QStringLiteral("and (\\d+) datasets still waiting for their machine")),
        QRegularExpression(QStringLiteral("Dropped (\\d+) datasets that waited")),
        QRegularExpression(QStringLiteral("Upload queue dropped (\\d+) rows")),
    };
    int counted = 0;
    for (const QRegularExpression& count : counts) {
        for (auto it = count.globalMatch(log); it.hasNext();)
            counted += it.next().captured(1).toInt();
    }
    return counted;
}

// Starts the cloud and the program with LwJson kept open and the settings given besides.
bool startKeptOpen(LoadRun& run, const DeliverySetup& setup, LoadCloud& cloud, quint16* port,
                   const QMap<QString, QString>& more = {})
{
    run.setValue(QStringLiteral("lwjson/noEagerTermination"), QStringLiteral("true"));
    for (auto it = more.cbegin(); it != more.cend(); ++it)
        run.setValue(it.key(), it.value());
    return startConnector(run, setup, cloud, port);
}

void honestTargets(const LoadCloud& cloud, const QString& prefix, const QString& what, int sent,
                   int failed, int* missed)
{
    // awaitRows gives up after 10 s without a new row, so `stored` can fall short of `sent`.
    const int stored = awaitRows(cloud, prefix, sent);
    target(QStringLiteral("%1: stored").arg(what),
           QStringLiteral("%1 of %2 (%3 could not be sent)").arg(stored).arg(sent).arg(failed),
           QStringLiteral("every one"), stored == sent && failed == 0, missed);
    delayTargets(QStringLiteral("%1: delay").arg(what), delaysOf(cloud, prefix), 1.0, 5.0, missed);
}

} // namespace

int gamingFlood(const DeliverySetup& setup, int addresses, int perAddress, int seconds)
{
    LoadCloud cloud(c_key);
    LoadRun run;
    quint16 port = 0;
    // Kept open, as the flood needs to hold its connections; otherwise the defaults.
    if (!startKeptOpen(run, setup, cloud, &port))
        return -1;
    std::printf("\n%d addresses x %d kept-open connections sending {} every second (connecting "
                "again at once), beside a machine connecting for each message and one kept "
                "open, each once a second, for %d s\n",
                addresses, perAddress, seconds);
    int next = 0;
    SendingFlood flood(port, addresses * perAddress, 1000, "{}",
                       [&] { return loopbackAddress(7, (next++ / perAddress) % addresses); });
    // Three seconds of event loop let the flood connect and take its places before the honest
    // machines start.
    runUntil(3000, [] { return false; });
    HonestMachine perMessage(port, "127.8.0.1", "GAME-PER-MESSAGE", false, 1000, seconds);
    HonestMachine keptOpen(port, "127.8.0.2", "GAME-KEPT-OPEN", true, 1000, seconds);
    // Keeps the event loop turning for the flood while the honest threads send; 500 ms extra
    // covers the last send.
    runUntil(seconds * 1000 + 500, [] { return false; });
    perMessage.join();
    keptOpen.join();
    int missed = 0;
    honestTargets(cloud, QStringLiteral("GAME-PER-MESSAGE"),
                  QStringLiteral("machine connecting for each message"), perMessage.sent(),
                  perMessage.failed(), &missed);
    honestTargets(cloud, QStringLiteral("GAME-KEPT-OPEN"), QStringLiteral("kept-open machine"),
                  keptOpen.sent(), keptOpen.failed(), &missed);
    // closed() also counts refused connects.
    line(QStringLiteral("flood connections the program closed"), QString::number(flood.closed()));
    flood.stop();
    run.stop();
    return missed;
}

int gatewayBesideFreshFlooders(const DeliverySetup& setup, int relays, int flooders, int seconds)
{
    LoadCloud cloud(c_key);
    LoadRun run;
    quint16 port = 0;
    if (!startKeptOpen(run, setup, cloud, &port))
        return -1;
    std::printf("\na gateway over %d kept-open connections each sending every 4 s, beside %d "
                "kept-open connections from addresses never seen before that send an object of "
                "no table every second, for %d s\n",
                relays, flooders, seconds);
    int fresh = 0;
    // Each connection, reconnects included, takes a new address: n 0–59999 fall in 127.9.x.x, and
    // n 60000 is 127.10.0.1.
    SendingFlood flood(port, flooders, 1000, "{\"x\":1}", [&] {
        const int n = fresh++;
        return loopbackAddress(9 + n / 60000, n % 60000);
    });
    runUntil(3000, [] { return false; });
    std::atomic<int> sent{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> connections;
    for (int r = 0; r < relays; ++r) {
        connections.emplace_back([&, r] {
            int fd = -1;
            // The relays are staggered evenly over 4 s; with 4 relays they start at 0, 1, 2 and 3
            // s.
            const int64_t start = nowNs() + int64_t(r) * 4000000000 / relays;
            // k × 4 < seconds: with seconds 10, k runs 0, 1, 2, so each relay sends three
            // messages.
            for (int k = 0; k * 4 < seconds; ++k) {
                const int64_t due = start + int64_t(k) * 4000000000;
                if (due > nowNs())
                    std::this_thread::sleep_for(std::chrono::nanoseconds(due - nowNs()));
                if (fd >= 0 && closedByReceiver(fd)) {
                    ::close(fd);
                    fd = -1;
                }
                // Names cycle over 50 machines. With 10 relays, k 0 uses 0–9 and k 5 uses 0–9
                // again. Rows are still counted by prefix only.
                const std::string machine = "FRESH-GW-" + std::to_string((k * relays + r) % 50);
                if (deliver(&fd, port, "127.8.0.3", versionMessage(machine, nowNs())))
                    ++sent;
                else
                    ++failed;
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    // The extra 4.5 s covers the up to 4 s stagger of the last relay.
    runUntil(seconds * 1000 + 4500, [] { return false; });
    for (std::thread& connection : connections)
        connection.join();
    int missed = 0;
    honestTargets(cloud, QStringLiteral("FRESH-GW-"), QStringLiteral("gateway"), sent.load(),
                  failed.load(), &missed);
    line(QStringLiteral("flood connections the program closed"), QString::number(flood.closed()));
    flood.stop();
    run.stop();
    return missed;
}

int bigMessagesInFullRoom(const DeliverySetup& setup, int flooders)
{
    LoadCloud cloud(c_key);
    LoadRun run;
    quint16 port = 0;
    if (!startConnector(run, setup, cloud, &port))
        return -1;
    std::printf("\n%d peers from 200 addresses holding half messages (connecting again at once), "
                "and a machine sending whole messages of 60 kB to 400 kB\n",
                flooders);
    int next = 0;
    // A one-hour tick means that, within this scenario, each connection sends only the half
    // message written on connect. The program runs with the default settings here, not kept open.
    SendingFlood flood(port, flooders, 3600000, "{\"table\":\"tmpstatus\",\"data\":[\"HALF\",",
                       [&] { return loopbackAddress(10, next++ % 200); });
    runUntil(3000, [] { return false; });
    const int sizes[] = {60000, 70000, 200000, 400000};
    int sent = 0;
    for (int round = 0; round < 3; ++round) {
        for (const int size : sizes) {
            const std::string machine = "BIG-" + std::to_string(size) + "-" + std::to_string(round);
            std::string message = versionMessage(machine, nowNs());
            // Inserts the pad before the final '}', giving …"t<ns>"],"pad":"xxx…"}. `size` is the
            // pad's length, so the whole message is slightly longer.
            message.insert(message.size() - 1,
                           ",\"pad\":\"" + std::string(size_t(size), 'x') + "\"");
            // The thread and this loop share `sent` and `message`; the main thread reads them
            // again only after the join.
            std::thread machineThread([&] {
                const int fd = connectFrom(port, "127.8.0.4");
                if (fd >= 0 && sendAll(fd, message))
                    ++sent;
                if (fd >= 0)
                    ::close(fd);
            });
            // The benchmark's flood needs its event loop meanwhile.
            runUntil(1000, [] { return false; });
            machineThread.join();
        }
    }
    int missed = 0;
    // This waits only for `sent` rows, while the target below compares against all of them.
    const int stored = awaitRows(cloud, QStringLiteral("BIG-"), sent);
    target(QStringLiteral("whole messages of 60 to 400 kB: stored"),
           QStringLiteral("%1 of %2").arg(stored).arg(int(std::size(sizes)) * 3),
           QStringLiteral("every one"), stored == int(std::size(sizes)) * 3, &missed);
    for (const int size : sizes) {
        line(QStringLiteral("  of %1 bytes").arg(size),
             QString::number(rowsOf(cloud, QStringLiteral("BIG-%1-").arg(size))));
    }
    line(QStringLiteral("flood connections the program closed"), QString::number(flood.closed()));
    flood.stop();
    run.stop();
    return missed;
}

int stopAfterUnframedBlocks(const DeliverySetup& setup, int connections, int messages, int closing)
{
    int missed = 0;
    {
        LoadCloud cloud(c_key);
        LoadRun run;
        quint16 port = 0;
        if (!startKeptOpen(run, setup, cloud, &port))
            return -1;
        std::printf("\n%d kept-open connections each write %d whole messages, then SIGTERM at "
                    "once\n",
                    connections, messages);
        // The machines are known to the cloud target first: what follows is LwJson's.
        std::vector<int> fds;
        for (int c = 0; c < connections; ++c) {
            // Connection c comes from its own address: c 0 is 127.11.0.1.
            fds.push_back(connectFrom(port, loopbackAddress(11, c).toString().toLatin1()));
            if (fds.back() < 0 ||
                !sendAll(fds.back(), versionMessage("STOP-" + std::to_string(c), nowNs())))
                return -1;
        }
        // awaitRows can stop after 10 s without a new row, so a shortfall ends the scenario with
        // -1.
        if (awaitRows(cloud, QStringLiteral("STOP-"), connections) != connections)
            return -1;
        std::vector<std::thread> writers;
        for (int c = 0; c < connections; ++c) {
            writers.emplace_back([&, c] {
                std::string block;
                for (int m = 0; m < messages; ++m)
                    block += versionMessage("STOP-" + std::to_string(c), nowNs() + m);
                // All writers send at the same time; a failed sendAll is not noted.
                sendAll(fds[size_t(c)], block);
            });
        }
        for (std::thread& writer : writers)
            writer.join();
        // The stop comes right after the last write, so the blocks may still be buffered or
        // unread; what the program does with them is the subject of this measurement.
        const int64_t stopping = nowNs();
        run.stop();
        const double took = secondsBetween(stopping, nowNs());
        for (const int fd : fds)
            ::close(fd);
        // Each connection sent its first message plus its block; for example, 10 connections with
        // 100 messages give 1010.
        const int sent = connections * (messages + 1);
        const int stored = rowsOf(cloud, QStringLiteral("STOP-"));
        const QString log = run.logText();
        const int counted = countedInLog(log);
        // Rows in transfer when the cloud target stopped are counted, and may have been stored
        // all the same.
        const int inTransfer =
            QRegularExpression(QStringLiteral("\\((\\d+) of them in transfer\\)"))
                .match(log)
                .captured(1)
                .toInt();
        target(QStringLiteral("stored + counted"),
               QStringLiteral("%1 + %2 = %3 of %4 (%5 counted in transfer)")
                   .arg(stored)
                   .arg(counted)
                   .arg(stored + counted)
                   .arg(sent)
                   .arg(inTransfer),
               QStringLiteral("all sent"),
               stored + counted >= sent && stored + counted - inTransfer <= sent, &missed);
        // A stop ended by its deadline misses the target even when it took less than 10 s.
        const bool deadline = log.contains(QStringLiteral("The stop has not ended"));
        target(QStringLiteral("the stop took"),
               QStringLiteral("%1 s%2")
                   .arg(took, 0, 'f', 2)
                   .arg(deadline ? ", ended by its deadline" : ""),
               QStringLiteral("< 10 s"), took < 10 && !deadline, &missed);
    }
    {
        LoadCloud cloud(c_key);
        LoadRun run;
        quint16 port = 0;
        if (!startKeptOpen(run, setup, cloud, &port,
                           {{QStringLiteral("lwjson/timeout"), QStringLiteral("1")}}))
            return -1;
        std::printf("\n%d peers each send 1000 messages as soon as they see their connection "
                    "closed for inactivity (time-out 1 s)\n",
                    closing);
        std::atomic<int> sent{0};
        std::vector<std::thread> peers;
        for (int p = 0; p < closing; ++p) {
            peers.emplace_back([&, p] {
                const std::string machine = "WINDOW-" + std::to_string(p);
                // Peer p comes from its own address: p 0 is 127.12.0.1.
                const int fd = connectFrom(port, loopbackAddress(12, p).toString().toLatin1());
                if (fd < 0 || !sendAll(fd, versionMessage(machine, nowNs())))
                    return;
                ++sent;
                // Waits for the close, then sends at once: within the 2 s it reads on.
                char byte = 0;
                // Blocks until recv returns 0 for the connector's close, or -1 on an error.
                while (::recv(fd, &byte, 1, 0) > 0) {
                }
                std::string block;
                for (int m = 0; m < 1000; ++m)
                    block += versionMessage(machine, nowNs() + m);
                // Counted only when the whole block went out, which gives 1001 per peer.
                if (sendAll(fd, block))
                    sent += 1000;
                // Holding the socket open lets the connector read the block before this side
                // closes.
                std::this_thread::sleep_for(std::chrono::seconds(3));
                ::close(fd);
            });
        }
        // Eight seconds cover the 1 s time-out, the send, and each peer's 3 s hold before the
        // joins.
        runUntil(8000, [] { return false; });
        for (std::thread& peer : peers)
            peer.join();
        const int stored = awaitRows(cloud, QStringLiteral("WINDOW-"), sent.load());
        target(QStringLiteral("messages completed in the 2 s of a close: stored"),
               QStringLiteral("%1 of %2").arg(stored).arg(sent.load()), QStringLiteral("every one"),
               stored == sent.load() && sent.load() == closing * 1001, &missed);
        run.stop();
    }
    return missed;
}
