#include "listeningserver.h"

#include "host/accountlines.h"
#include "lwjslogging.h"

#include <QHash>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// What Qt itself buffers of a waiting socket beyond the read-ahead: a waiting socket costs a
// descriptor and at most this and the read-ahead in memory, whatever its peer sends.
constexpr qint64 c_socketBuffer = 16 * 1024;
// After a failed accept, or one that came near the limit of open files: short, so that machines
// wait little once descriptors are free again, and long enough that trying costs nothing worth
// measuring.
constexpr std::chrono::milliseconds c_acceptPause{500};
// How long a socket of a full room may wait without a whole message before it may be closed for a
// peer waiting in the system's queue. A machine's message follows its connect within a round
// trip.
constexpr qint64 c_roomGrace = 1000;
// How long a socket closed to make room in the room goes on reading; as for a connection.
constexpr std::chrono::milliseconds c_closingTime{2000};
// Descriptors below the process's limit that accepting leaves to the rest of the program: the
// uploads (64 at most), the DQP and PLC connections, the log file. A quarter of the limit when
// that is less.
constexpr quint64 c_descriptorReserve = 64;
// Short of descriptors, the peers taken from the system's queue in one go to sort them out.
constexpr int c_sortOutBatch = 64;

// The process's limit of open files; 0 when there is none.
quint64 openFilesLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return quint64(limit.rlim_cur);
}

// Why an accept failed, with the limit that was reached where it is known.
QString acceptFailure(int error)
{
    QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (error == EMFILE) {
        if (const quint64 limit = openFilesLimit())
            reason += QStringLiteral(" (this process may have %1 files open at once)").arg(limit);
    } else if (error == ENFILE) {
        reason += QStringLiteral(" (the system's limit of open files is reached)");
    }
    return reason;
}

// How the process stands with its descriptors.
struct Descriptors
{
    quint64 limit = 0;
    quint64 reserve = 0;
    // The number the next descriptor gets: every one below it is open. Negative when none is
    // free, with the reason in `error`.
    int lowestFree = 0;
    int error = 0;
};

// Costs two calls, and none without a limit.
Descriptors descriptorsNow(int listening)
{
    Descriptors now;
    now.limit = openFilesLimit();
    if (now.limit == 0)
        return now;
    now.reserve = std::min(c_descriptorReserve, now.limit / 4);
    now.lowestFree = ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
    if (now.lowestFree < 0)
        now.error = errno;
    else
        ::close(now.lowestFree);
    return now;
}

// Why accepting must wait for a descriptor, or an empty text when it may take a connection. An
// accept takes the lowest free number: taking only numbers below the limit less the reserve,
// accepting never eats into the reserve, whichever numbers closed connections left free.
QString shortOfDescriptors(const Descriptors& now)
{
    if (now.limit == 0)
        return QString();
    if (now.lowestFree < 0)
        return acceptFailure(now.error);
    if (quint64(now.lowestFree) + now.reserve < now.limit)
        return QString();
    return QStringLiteral("this process may have %1 files open at once, and the last %2 are kept "
                          "for the rest of the program")
        .arg(now.limit)
        .arg(now.reserve);
}

// Whether sorting out the system's queue may still keep a peer: it may use half of the reserve.
bool mayKeepSortedOut(const Descriptors& now)
{
    return now.limit == 0 ||
           (now.lowestFree >= 0 && quint64(now.lowestFree) + now.reserve / 2 < now.limit);
}

// Counts braces as the framing does, from `*depth` on: true when a whole message ends in
// `bytes`. Bytes before the first '{' are no part of a message.
bool endsMessage(qint64* depth, const char* bytes, qint64 size)
{
    for (qint64 i = 0; i < size; ++i) {
        if (bytes[i] == '{')
            ++*depth;
        else if (bytes[i] == '}' && *depth > 0 && --*depth == 0)
            return true;
    }
    return false;
}
} // namespace

ListeningServer::ListeningServer(int maxWaiting, int readAhead, QObject* parent)
    : QTcpServer(parent), m_maxWaiting(std::max(1, maxWaiting)), m_readAhead(readAhead),
      m_acceptFailures(lcLwjs, QStringLiteral("Accepting connections paused %1 times in all for "
                                              "want of descriptors or memory"))
{
    m_resume.setSingleShot(true);
    m_resume.setInterval(int(c_acceptPause.count()));
    connect(&m_resume, &QTimer::timeout, this, &ListeningServer::tryResuming);
    m_roomDue.setSingleShot(true);
    connect(&m_roomDue, &QTimer::timeout, this, &ListeningServer::updateNotifier);
}

ListeningServer::~ListeningServer()
{
    // The notifier goes before the socket it watches is closed.
    stopListening();
    for (const Waiting& waiting : qAsConst(m_waiting))
        release(waiting.socket);
    for (const Waiting& closing : qAsConst(m_closing))
        release(closing.socket);
}

void ListeningServer::setMaxWaiting(int maxWaiting)
{
    m_maxWaiting = std::max(1, maxWaiting);
    updateNotifier();
}

bool ListeningServer::startListening(const QHostAddress& address, quint16 port)
{
    stopListening();
    if (!listen(address, port))
        return false;
    QTcpServer::pauseAccepting();
    m_notifier = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ListeningServer::acceptWaiting);
    updateNotifier();
    return true;
}

void ListeningServer::stopListening()
{
    delete m_notifier;
    m_notifier = nullptr;
    m_paused = false;
    m_resume.stop();
    m_roomDue.stop();
    close();
}

QList<ListeningServer::WaitingPeer> ListeningServer::waitingPeers() const
{
    QList<WaitingPeer> peers;
    peers.reserve(m_waiting.size());
    for (const Waiting& waiting : qAsConst(m_waiting))
        peers.append({waiting.peer, waiting.holdsMessage, waiting.readAhead.size(),
                      waiting.socket->state() != QAbstractSocket::ConnectedState});
    return peers;
}

int ListeningServer::takeNewlyWaitingCount()
{
    int count = 0;
    for (Waiting& waiting : m_waiting) {
        if (!waiting.counted) {
            waiting.counted = true;
            ++count;
        }
    }
    return count;
}

QTcpSocket* ListeningServer::take(int index, QHostAddress* peer, QByteArray* readAhead)
{
    if (index < 0 || index >= m_waiting.size())
        return nullptr;
    Waiting taken = m_waiting.takeAt(index);
    taken.socket->disconnect(this);
    if (peer)
        *peer = taken.peer;
    if (readAhead)
        *readAhead = std::move(taken.readAhead);
    updateNotifier();
    return taken.socket;
}

QList<QPair<QHostAddress, QByteArray>> ListeningServer::closeWaiting()
{
    QList<QPair<QHostAddress, QByteArray>> read;
    for (Waiting& waiting : m_waiting) {
        // What the system holds for it too, and Qt's own buffer: a whole message may end there.
        // Heard by no one, so that nobody takes a socket out of the room meanwhile.
        waiting.socket->disconnect(this);
        waiting.socket->waitForReadyRead(0);
        waiting.readAhead += waiting.socket->readAll();
        read.append({waiting.peer, waiting.readAhead});
        release(waiting.socket);
    }
    m_waiting.clear();
    updateNotifier();
    return read;
}

void ListeningServer::descriptorFreed()
{
    if (m_paused)
        resume();
}

void ListeningServer::acceptWaiting()
{
    const int listening = int(socketDescriptor());
    while (m_notifier && !m_paused) {
        const QString reason = shortOfDescriptors(descriptorsNow(listening));
        if (!reason.isEmpty()) {
            pause(reason);
            sortOutQueue();
            releaseDescriptor();
            break;
        }
        if (m_waiting.size() >= m_maxWaiting && !makeRoomInRoom())
            break;
        sockaddr_storage address{};
        const int descriptor = acceptOne(&address);
        if (descriptor == c_tryAgain)
            continue;
        if (descriptor < 0)
            break;
        adopt(descriptor, address, true);
    }
    updateNotifier();
}

int ListeningServer::acceptOne(sockaddr_storage* address)
{
    socklen_t length = sizeof *address;
    // The address comes with the connection: a peer that has reset meanwhile no longer has one
    // to ask for, though what it sent may still be read.
    const int descriptor = ::accept4(int(socketDescriptor()), reinterpret_cast<sockaddr*>(address),
                                     &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor >= 0)
        return descriptor;
    const int error = errno;
    // A peer that went before it was accepted costs only its own connection.
    if (error == EINTR || error == ECONNABORTED || error == EPROTO)
        return c_tryAgain;
    if (error != EAGAIN && error != EWOULDBLOCK) {
        pause(acceptFailure(error));
        releaseDescriptor();
    }
    return -1;
}

void ListeningServer::adopt(int descriptor, const sockaddr_storage& address, bool waits)
{
    auto* socket = new QTcpSocket(this);
    socket->setReadBufferSize(c_socketBuffer);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(descriptor);
        delete socket;
        return;
    }
    Waiting waiting;
    waiting.socket = socket;
    waiting.peer = QHostAddress(reinterpret_cast<const sockaddr*>(&address));
    waiting.since.start();
    if (!waits) {
        closeGracefully(waiting);
        return;
    }
    m_waiting.append(waiting);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { waitingReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { waitingPeerGone(socket); });
    // The receiver takes it in at once when it has a place.
    emit newConnection();
}

void ListeningServer::sortOutQueue()
{
    // Twice a second at most: the queue holds few, and a flood that connects again at once
    // would otherwise be taken and closed as fast as it comes.
    if (m_sortedOut.isValid() && m_sortedOut.elapsed() < c_acceptPause.count())
        return;
    m_sortedOut.start();
    const int listening = int(socketDescriptor());
    for (int i = 0; i < c_sortOutBatch && peerInQueue(); ++i) {
        if (!mayKeepSortedOut(descriptorsNow(listening)))
            return;
        sockaddr_storage address{};
        const int descriptor = acceptOne(&address);
        if (descriptor == c_tryAgain)
            continue;
        if (descriptor < 0)
            return;
        if (m_peek.size() < m_readAhead)
            m_peek.resize(m_readAhead);
        const ssize_t peeked =
            ::recv(descriptor, m_peek.data(), size_t(m_readAhead), MSG_PEEK | MSG_DONTWAIT);
        qint64 depth = 0;
        // One that has not sent a whole message yet is closed gracefully: what it sends before
        // it sees the close brings it back.
        adopt(descriptor, address, peeked > 0 && endsMessage(&depth, m_peek.constData(), peeked));
    }
}

void ListeningServer::pause(const QString& reason)
{
    m_paused = true;
    updateNotifier();
    m_resume.start();
    if (m_acceptFailures.begins()) {
        qCAccountWarning(lcLwjs) << QStringLiteral(
                                        "Not accepting connections for now: %1; trying again "
                                        "every %2 ms and whenever a connection closes")
                                        .arg(reason)
                                        .arg(c_acceptPause.count());
    }
}

void ListeningServer::resume()
{
    m_paused = false;
    m_resume.stop();
    updateNotifier();
}

void ListeningServer::tryResuming()
{
    if (!shortOfDescriptors(descriptorsNow(int(socketDescriptor()))).isEmpty()) {
        m_acceptFailures.begins();
        m_resume.start();
        sortOutQueue();
        releaseDescriptor();
        return;
    }
    resume();
}

void ListeningServer::updateNotifier()
{
    if (!m_notifier)
        return;
    // A full room listens only while it could make room, so that the notifier does not fire
    // again and again for a peer that has to wait.
    const bool roomFree = m_waiting.size() < m_maxWaiting;
    m_notifier->setEnabled(!m_paused &&
                           (roomFree || (!m_roomDue.isActive() && roomCandidate() >= 0)));
}

int ListeningServer::roomCandidate(qint64* due) const
{
    QHash<QHostAddress, int> perAddress;
    for (const Waiting& waiting : m_waiting)
        ++perAddress[waiting.peer];
    int candidate = -1;
    // Past the grace, then the address with the most sockets here; in the order accepted, so the
    // first of equals has waited longest.
    std::pair<bool, int> best;
    for (int i = 0; i < m_waiting.size(); ++i) {
        const Waiting& waiting = m_waiting.at(i);
        if (waiting.holdsMessage)
            continue;
        const std::pair<bool, int> rank(waiting.since.elapsed() >= c_roomGrace,
                                        perAddress.value(waiting.peer));
        if (candidate < 0 || rank > best) {
            candidate = i;
            best = rank;
        }
    }
    if (due && candidate >= 0)
        *due = c_roomGrace - m_waiting.at(candidate).since.elapsed();
    return candidate;
}

bool ListeningServer::makeRoomInRoom()
{
    qint64 due = 0;
    const int candidate = roomCandidate(&due);
    if (candidate < 0)
        return false;
    if (due > 0) {
        m_roomDue.start(int(due));
        return false;
    }
    if (!peerInQueue())
        return false;
    closeWaiting(candidate);
    return true;
}

void ListeningServer::releaseDescriptor()
{
    if (!peerInQueue())
        return;
    qint64 due = 0;
    const int candidate = roomCandidate(&due);
    if (candidate >= 0 && due <= 0)
        closeWaiting(candidate);
    else
        emit descriptorWanted();
}

bool ListeningServer::peerInQueue() const
{
    pollfd listening{int(socketDescriptor()), POLLIN, 0};
    return ::poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
}

void ListeningServer::closeWaiting(int index)
{
    Waiting closing = m_waiting.takeAt(index);
    closing.socket->disconnect(this);
    closeGracefully(closing);
}

void ListeningServer::closeGracefully(const Waiting& closing)
{
    QTcpSocket* socket = closing.socket;
    if (::shutdown(int(socket->socketDescriptor()), SHUT_WR) != 0) {
        release(socket);
        return;
    }
    m_closing.append(closing);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { closingReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { closingDone(socket); });
    QTimer::singleShot(c_closingTime, socket, [this, socket] { closingDone(socket); });
    // Each holds a descriptor for a moment: a flood closed faster than its peers go cuts the
    // moment short for the oldest.
    if (m_closing.size() > m_maxWaiting)
        release(m_closing.takeFirst().socket);
}

void ListeningServer::closingReadyRead(QTcpSocket* socket)
{
    const int index = indexOf(m_closing, socket);
    if (index < 0)
        return;
    readAhead(m_closing[index]);
    if (!m_closing.at(index).holdsMessage)
        return;
    // It speaks after all: it waits for a place again, among the first to be served.
    Waiting back = m_closing.takeAt(index);
    socket->disconnect(this);
    m_waiting.append(back);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { waitingReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { waitingPeerGone(socket); });
    updateNotifier();
    emit messageWaiting();
}

void ListeningServer::closingDone(QTcpSocket* socket)
{
    const int index = indexOf(m_closing, socket);
    if (index < 0)
        return;
    // What came last may complete its message.
    closingReadyRead(socket);
    const int stillClosing = indexOf(m_closing, socket);
    if (stillClosing < 0)
        return;
    m_closing.removeAt(stillClosing);
    release(socket);
    descriptorFreed();
}

void ListeningServer::readAhead(Waiting& waiting)
{
    const qint64 room = m_readAhead - waiting.readAhead.size();
    if (room <= 0)
        return;
    const QByteArray bytes = waiting.socket->read(room);
    waiting.readAhead += bytes;
    if (!waiting.holdsMessage)
        waiting.holdsMessage = endsMessage(&waiting.depth, bytes.constData(), bytes.size());
}

void ListeningServer::waitingReadyRead(QTcpSocket* socket)
{
    const int index = indexOf(m_waiting, socket);
    if (index < 0)
        return;
    const bool held = m_waiting.at(index).holdsMessage;
    readAhead(m_waiting[index]);
    if (!held && m_waiting.at(index).holdsMessage)
        emit messageWaiting();
}

void ListeningServer::waitingPeerGone(QTcpSocket* socket)
{
    const int index = indexOf(m_waiting, socket);
    if (index < 0)
        return;
    Waiting& waiting = m_waiting[index];
    readAhead(waiting);
    // All the peer sent is here now: what the read-ahead had no room for waits in the socket's
    // buffer (the close is seen only once that has taken the rest), and is looked at there.
    if (!waiting.holdsMessage && waiting.readAhead.size() >= m_readAhead) {
        const QByteArray rest = socket->peek(socket->bytesAvailable());
        qint64 depth = waiting.depth;
        if (endsMessage(&depth, rest.constData(), rest.size())) {
            waiting.holdsMessage = true;
            emit messageWaiting();
        }
    }
    // A peer that left without a whole message sent nothing that could ever be delivered: its
    // place in the room goes at once.
    if (waiting.holdsMessage)
        return;
    m_waiting.removeAt(index);
    release(socket);
    descriptorFreed();
    updateNotifier();
}

int ListeningServer::indexOf(const QList<Waiting>& list, const QTcpSocket* socket)
{
    for (int i = 0; i < list.size(); ++i) {
        if (list.at(i).socket == socket)
            return i;
    }
    return -1;
}

void ListeningServer::release(QTcpSocket* socket)
{
    socket->disconnect(this);
    socket->abort();
    // Possibly from inside one of its own signals.
    socket->deleteLater();
}
