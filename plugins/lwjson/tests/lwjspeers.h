#pragma once

// Peers of the receiver for its tests: a receiver on an ephemeral loopback port, machines that
// send with plain blocking calls from threads of their own, and a flood from one address.
#include "connection.h"
#include "lwjs.h"
#include "tests/support/testdeadline.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpSocket>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <arpa/inet.h>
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
    Receiver(bool noEagerTermination, std::chrono::milliseconds timeout)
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

// Peers on one address of their own that each send half a message and hold it, and connect
// again as soon as they are closed.
class Flood : public QObject
{
public:
    Flood(const QHostAddress& from, quint16 port, int peers) : from(from), port(port)
    {
        for (int i = 0; i < peers; ++i)
            open();
    }
    ~Flood() override { stop(); }

    void stop()
    {
        stopped = true;
        for (QTcpSocket* socket : findChildren<QTcpSocket*>()) {
            socket->disconnect(this);
            socket->abort();
        }
    }
    bool bound = true;
    int reconnects = 0;

private:
    void open()
    {
        auto* socket = new QTcpSocket(this);
        if (!socket->bind(from)) {
            bound = false;
            return;
        }
        connect(socket, &QTcpSocket::connected, this, [socket] { send(*socket, c_halfMessage); });
        // Closed by a reset or by an orderly close alike.
        connect(socket, &QTcpSocket::stateChanged, this,
                [this, socket](QAbstractSocket::SocketState state) {
                    if (state != QAbstractSocket::UnconnectedState)
                        return;
                    socket->disconnect(this);
                    socket->deleteLater();
                    ++reconnects;
                    if (!stopped)
                        open();
                });
        socket->connectToHost(QHostAddress::LocalHost, port);
    }

    QHostAddress from;
    quint16 port;
    bool stopped = false;
};

// Connects to the receiver and sends the message with plain blocking calls, as a machine does;
// the descriptor, or -1 when that failed. The bytes are on their way before the call returns,
// whatever the receiver's thread is doing.
inline int connectAndSend(quint16 port, const QByteArray& message)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool written = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    for (qsizetype done = 0; written && done < message.size();) {
        const ssize_t n =
            ::send(fd, message.constData() + done, size_t(message.size() - done), MSG_NOSIGNAL);
        written = n > 0;
        done += n;
    }
    if (!written) {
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

// The socket of a connection just taken in that still has bytes to frame, read while it waited
// for a place; null when there is none.
inline QTcpSocket* takenSocketWithUnread(const Lwjs& lwjs)
{
    for (const Connection* connection : lwjs.findChildren<Connection*>()) {
        if (connection->hasUnread())
            return connection->findChild<QTcpSocket*>();
    }
    return nullptr;
}

// Whether a socket waiting for a place has read `bytes` and, unless `connected`, has seen its
// peer leave.
inline bool waitingSocketHolds(const Lwjs& lwjs, qint64 bytes, bool connected)
{
    const QList<ListeningServer::WaitingPeer> waiting = lwjs.waitingPeers();
    return std::any_of(waiting.begin(), waiting.end(),
                       [&](const ListeningServer::WaitingPeer& peer) {
                           return peer.bytesRead == bytes && peer.peerGone != connected;
                       });
}
} // namespace LwjsTest
