#pragma once

// Peers of the receiver for its tests: a receiver on an ephemeral loopback port, machines that
// send with plain blocking calls from threads of their own, and a flood from one address.
#include "connection.h"
#include "lwjs.h"
#include "manualclock.h"
#include "systemclock.h"
#include "systemlistener.h"
#include "tests/support/machineconnection.h"
#include "tests/support/testdeadline.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

Q_DECLARE_METATYPE(QHostAddress)

namespace LwjsTest {
inline constexpr int c_limit = 2097152;
// What a peer sends to hold its connection: a message that never completes.
inline const QByteArray c_halfMessage = "{\"table\":\"tmpstatus\",\"data\":[\"SN-HOLD\",";

inline QByteArray compact(const QVariantMap& map)
{
    return map.isEmpty()
               ? QByteArray()
               : QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

// A valid message of exactly `size` bytes.
inline QByteArray messageOfSize(int size)
{
    const QByteArray head = QByteArrayLiteral("{\"pad\":\"");
    const QByteArray tail = QByteArrayLiteral("\"}");
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

struct Receiver
{
    // On the system's clock, or on `clock` when given.
    Receiver(bool noEagerTermination, std::chrono::milliseconds timeout,
             std::shared_ptr<ReceiverClock> clock = nullptr)
        : lwjs(clock ? std::move(clock) : std::make_shared<SystemClock>(),
               std::make_unique<SystemListener>())
    {
        lwjs.setListenInterface(QHostAddress::LocalHost);
        lwjs.setListenPort(0);
        lwjs.setNoEagerTermination(noEagerTermination);
        lwjs.setTimeout(timeout);
        bool ok = false;
        lwjs.start(&ok);
        listening = ok;
    }

    // From 127.0.0.1 unless told otherwise.
    std::unique_ptr<QTcpSocket> connect(const QHostAddress& from = QHostAddress())
    {
        auto socket = std::make_unique<QTcpSocket>();
        if (!from.isNull() && !socket->bind(from))
            return nullptr;
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->connectToHost(QHostAddress::LocalHost, lwjs.serverPort());
        if (!socket->waitForConnected(CorvaneTest::deadline()))
            return nullptr;
        return socket;
    }

    QList<QByteArray> received() const
    {
        QList<QByteArray> result;
        for (const QList<QVariant>& args : spy)
            result.append(compact(args.at(1).toMap()));
        return result;
    }

    Lwjs lwjs;
    QSignalSpy spy{&lwjs, &Lwjs::dataReceived};
    bool listening = false;
};

inline void send(QTcpSocket& socket, const QByteArray& bytes)
{
    socket.write(bytes);
    socket.flush();
}

// What each peer of a flood does once it has connected.
enum class FloodShape
{
    // Half a message, then nothing.
    HalfMessage,
    // A blank every tenth of a second: bytes, but no message.
    Blanks,
    // The start of a message, then one more byte of it every tenth of a second.
    TrickledBytes,
    // 100 kB of a message that never ends.
    BigUnfinished,
    // Nothing at all.
    Silent
};

// Peers that hold connections without delivering a message, `perAddress` from each address
// given (addresses of 127/8, all routed to the loopback), and, when `reconnecting`, connect again
// as soon as they are closed.
class Flood : public QObject
{
public:
    Flood(const QList<QHostAddress>& from, int perAddress, quint16 port,
          FloodShape shape = FloodShape::HalfMessage, bool reconnecting = true)
        : port(port), shape(shape), reconnecting(reconnecting)
    {
        QObject::connect(&trickle, &QTimer::timeout, this, [this] {
            for (QTcpSocket* socket : findChildren<QTcpSocket*>()) {
                if (socket->state() == QAbstractSocket::ConnectedState)
                    socket->write(this->shape == FloodShape::Blanks ? " " : "x");
            }
        });
        if (shape == FloodShape::Blanks || shape == FloodShape::TrickledBytes)
            trickle.start(100);
        for (const QHostAddress& address : from) {
            for (int i = 0; i < perAddress; ++i)
                open(address);
        }
    }
    // Half messages from one address, connecting again when closed.
    Flood(const QHostAddress& from, quint16 port, int peers)
        : Flood(QList<QHostAddress>{from}, peers, port)
    {
    }
    ~Flood() override { stop(); }

    void stop()
    {
        stopped = true;
        trickle.stop();
        for (QTcpSocket* socket : findChildren<QTcpSocket*>()) {
            socket->disconnect(this);
            socket->abort();
        }
    }
    bool bound = true;
    int reconnects = 0;

private:
    QByteArray opening() const
    {
        switch (shape) {
        case FloodShape::HalfMessage:
            return c_halfMessage;
        case FloodShape::TrickledBytes:
            return "{\"table\":\"tmpswver\",\"data\":[\"SN-TRICKLE\",\"";
        case FloodShape::BigUnfinished:
            return "{\"pad\":\"" + QByteArray(100000, 'x');
        case FloodShape::Blanks:
        case FloodShape::Silent:
            break;
        }
        return QByteArray();
    }

    void open(const QHostAddress& from)
    {
        auto* socket = new QTcpSocket(this);
        if (!socket->bind(from)) {
            bound = false;
            return;
        }
        const QByteArray first = opening();
        if (!first.isEmpty())
            connect(socket, &QTcpSocket::connected, this,
                    [socket, first] { send(*socket, first); });
        // Closed by a reset or by an orderly close alike.
        connect(socket, &QTcpSocket::stateChanged, this,
                [this, socket, from](QAbstractSocket::SocketState state) {
                    if (state != QAbstractSocket::UnconnectedState)
                        return;
                    socket->disconnect(this);
                    socket->deleteLater();
                    ++reconnects;
                    if (!stopped && reconnecting)
                        open(from);
                });
        socket->connectToHost(QHostAddress::LocalHost, port);
    }

    quint16 port;
    FloodShape shape;
    bool reconnecting;
    bool stopped = false;
    QTimer trickle;
};

// `count` addresses of 127.`net`.0.0/16, from .1 on.
inline QList<QHostAddress> loopbackAddresses(int net, int count)
{
    QList<QHostAddress> addresses;
    for (int i = 1; i <= count; ++i)
        addresses.append(QHostAddress(quint32((127u << 24) | (quint32(net) << 16) | quint32(i))));
    return addresses;
}

using MachineConnection::closedByReceiver;
using MachineConnection::connectFrom;
using MachineConnection::sendAll;

// Connects to the receiver and sends the message with plain blocking calls, as a machine does;
// the descriptor, or -1 when that failed. The bytes are on their way before the call returns,
// whatever the receiver's thread is doing.
inline int connectAndSend(quint16 port, const QByteArray& message)
{
    int fd = connectFrom(port);
    if (fd >= 0 && !sendAll(fd, message)) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// A machine on a thread of its own: for each message it connects, sends the message at once and
// closes, one message every `interval`. Its bytes and its close are on their way before the
// receiver, on the test's thread, has taken the socket in.
class Machine
{
public:
    // The `i`th message, made when it is sent.
    using MessageMaker = std::function<QByteArray(int i)>;

    Machine(quint16 port, const QList<QByteArray>& messages, std::chrono::milliseconds interval)
        : Machine(
              port, int(messages.size()), [messages](int i) { return messages.at(i); }, interval)
    {
    }
    Machine(quint16 port, int count, MessageMaker message, std::chrono::milliseconds interval)
        : thread([this, port, count, message, interval] {
              auto next = std::chrono::steady_clock::now();
              for (int i = 0; i < count; ++i) {
                  const int fd = connectAndSend(port, message(i));
                  if (fd >= 0) {
                      ::close(fd);
                      ++m_sent;
                  }
                  next += interval;
                  std::this_thread::sleep_until(next);
              }
          })
    {
    }
    ~Machine() { thread.join(); }
    Q_DISABLE_COPY(Machine)

    // Messages written whole; the count is final once the receiver has them all.
    int sent() const { return m_sent; }

private:
    std::atomic<int> m_sent{0};
    std::thread thread;
};

// An honest machine of one of the shapes machines come in, on a thread of its own with plain
// blocking calls, from an address of its own. Each message names the machine, its number and
// when it was sent; a machine that learns of a close from a failed send sends that message
// again on a new connection, as machines do.
class HonestMachine
{
public:
    enum class Shape
    {
        // A connection for each message, closed after it.
        ConnectionPerMessage,
        // Three kept-open connections that relay the messages in turn; looks before it sends.
        Gateway,
        // Keeps its connection open; its first message comes `lateBy` after its connect. Looks
        // before it sends.
        LateFirstMessage,
        // Keeps its connection open and sends without looking whether it was closed.
        NeverLooks
    };

    HonestMachine(Shape shape, quint16 port, const QByteArray& from, int messages,
                  std::chrono::milliseconds interval, std::chrono::milliseconds lateBy = {})
        : shape(shape), port(port), from(from), thread([=] { run(messages, interval, lateBy); })
    {
    }
    ~HonestMachine() { thread.join(); }
    Q_DISABLE_COPY(HonestMachine)

    // The serial every message carries, with its number.
    static QByteArray serial(int i) { return "SN-HONEST-" + QByteArray::number(i); }
    static QByteArray message(int i, qint64 sentMs)
    {
        return "{\"table\":\"tmpstatus\",\"data\":[\"" + serial(i) + "\"," +
               QByteArray::number(sentMs) + "]}";
    }
    static qint64 steadyMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    bool done() const { return finished; }
    // The messages sent whole (the machine's send returned for all their bytes), by number.
    QList<int> sent() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sentMessages;
    }
    int failures() const { return sendFailures; }

private:
    // Sends message `i` on `*fd`, connecting anew while that fails; false when it never worked.
    bool deliver(int* fd, int i)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (*fd < 0)
                *fd = connectFrom(port, from);
            if (*fd >= 0 && sendAll(*fd, message(i, steadyMs())))
                return true;
            ++sendFailures;
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void run(int messages, std::chrono::milliseconds interval, std::chrono::milliseconds lateBy)
    {
        std::vector<int> fds(shape == Shape::Gateway ? 3 : 1, -1);
        if (shape != Shape::ConnectionPerMessage) {
            for (int& fd : fds)
                fd = connectFrom(port, from);
        }
        std::this_thread::sleep_for(lateBy);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < messages; ++i) {
            int& fd = fds[size_t(i) % fds.size()];
            const bool looks = shape == Shape::Gateway || shape == Shape::LateFirstMessage;
            if (looks && fd >= 0 && closedByReceiver(fd)) {
                ::close(fd);
                fd = -1;
            }
            if (deliver(&fd, i)) {
                std::lock_guard<std::mutex> lock(mutex);
                sentMessages.append(i);
            }
            if (shape == Shape::ConnectionPerMessage && fd >= 0) {
                ::close(fd);
                fd = -1;
            }
            next += interval;
            std::this_thread::sleep_until(next);
        }
        for (const int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
        finished = true;
    }

    Shape shape;
    quint16 port;
    QByteArray from;
    mutable std::mutex mutex;
    QList<int> sentMessages;
    std::atomic<int> sendFailures{0};
    std::atomic<bool> finished{false};
    std::thread thread;
};

// Whether a socket waiting for a place has read `bytes` and, unless `connected`, has seen its
// peer leave.
inline bool waitingSocketHolds(const Lwjs& lwjs, qint64 bytes, bool connected)
{
    const QList<WaitingRoom::Peer> waiting = lwjs.waitingPeers();
    return std::any_of(waiting.begin(), waiting.end(), [&](const WaitingRoom::Peer& peer) {
        return peer.bytesRead == bytes && peer.peerGone != connected;
    });
}
} // namespace LwjsTest
