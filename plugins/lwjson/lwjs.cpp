#include "lwjs.h"

#include "connection.h"
#include "listeningserver.h"
#include "lwjslogging.h"
#include "messagebudget.h"

#include <QHash>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {
constexpr int c_defaultMaxConnections = 256;
constexpr qint64 c_defaultMessageBudget = 64 * 1024 * 1024;
// A connection that has not finished its message this long after it was accepted (or after its
// last message) may be closed to make room for a new peer.
constexpr std::chrono::milliseconds c_evictionGrace{3000};
// A flood that pauses for this long has ended; its count is logged then, so a steady flood
// costs two lines rather than one per connection closed.
constexpr int c_evictionQuietMs = 10000;
} // namespace

Lwjs::Lwjs(QObject* parent)
    : QObject(parent), server(new ListeningServer(Connection::c_maxMessageSize, this)),
      m_maxConnections(c_defaultMaxConnections),
      m_budget(std::make_shared<MessageBudget>(c_defaultMessageBudget)),
      m_evictionQuiet(new QTimer(this)), m_evictionDue(new QTimer(this)),
      m_evictionGrace(c_evictionGrace)
{
    m_evictionQuiet->setSingleShot(true);
    m_evictionQuiet->setInterval(c_evictionQuietMs);
    connect(m_evictionQuiet, &QTimer::timeout, this, &Lwjs::endEvicting);
    m_evictionDue->setSingleShot(true);
    connect(m_evictionDue, &QTimer::timeout, this, &Lwjs::acceptPending);
    // The server goes on accepting in one go until its queue of waiting sockets is full, even
    // after accepting was paused; with a queue of one, at most one socket waits there while
    // the receiver is full.
    server->setMaxPendingConnections(1);
    connect(server, &QTcpServer::newConnection, this, &Lwjs::createConnection);
}

Lwjs::~Lwjs()
{
    // Connections and the server are children; stop listening before they go.
    server->close();
    endEvicting();
}

void Lwjs::start(bool* ok)
{
    server->close();
    bool listening = false;
    if (m_listenInterface.isNull() || m_listenPort > 65535)
        qCWarning(lcLwjs) << "Refusing to listen without a valid address and port";
    else
        listening = server->listen(m_listenInterface, quint16(m_listenPort));
    m_acceptingPaused = false;
    m_full = false;
    if (listening)
        updateAccepting();
    if (ok)
        *ok = listening;
}

void Lwjs::stop()
{
    server->close();
}

void Lwjs::setNoEagerTermination(bool noEagerTermination)
{
    m_noEagerTermination = noEagerTermination;
}

void Lwjs::setListenInterface(const QHostAddress& address)
{
    m_listenInterface = address;
}

void Lwjs::setListenPort(quint64 port)
{
    m_listenPort = port;
}

void Lwjs::setTimeout(std::chrono::milliseconds timeout)
{
    m_timeout = timeout;
}

void Lwjs::setMaxConnections(int maxConnections)
{
    m_maxConnections = std::max(1, maxConnections);
    acceptPending();
}

void Lwjs::setMessageDeadline(std::chrono::milliseconds deadline)
{
    m_messageDeadline = deadline;
}

void Lwjs::setEvictionGrace(std::chrono::milliseconds grace)
{
    m_evictionGrace = grace;
    // The connection next in line may be due at another time now.
    m_evictionDue->stop();
    acceptPending();
}

void Lwjs::setMessageBudget(qint64 bytes)
{
    m_budget->setLimit(bytes);
}

qint64 Lwjs::unfinishedBytes() const
{
    return m_budget->used();
}

bool Lwjs::peerWaiting() const
{
    return server->hasPendingConnections();
}

quint16 Lwjs::serverPort() const
{
    return server->isListening() ? server->serverPort() : 0;
}

void Lwjs::createConnection()
{
    acceptPending();
}

void Lwjs::acceptPending()
{
    if (m_acceptingNow)
        return;
    m_acceptingNow = true;
    while (server->hasPendingConnections()) {
        if (connections.size() >= m_maxConnections && !makeRoom())
            break;
        QHostAddress peer;
        QTcpSocket* socket = server->takeNext(&peer);
        if (!socket)
            break;
        auto* connection =
            new Connection(socket, peer, m_timeout, m_noEagerTermination, m_budget, this);
        if (m_messageDeadline.count() != 0)
            connection->setMessageDeadline(m_messageDeadline);
        connections.append(connection);
        connection->setHandlers([this](Connection* finished) { removeConnection(finished); },
                                [this](const QHostAddress& source, const QVariantMap& data) {
                                    emit dataReceived(source, data);
                                });
    }
    m_acceptingNow = false;
    updateAccepting();
}

Connection* Lwjs::evictionCandidate(int* addressCount) const
{
    QHash<QHostAddress, int> perAddress;
    for (const Connection* connection : qAsConst(connections))
        ++perAddress[connection->peerAddress()];

    Connection* victim = nullptr;
    int victimCount = 0;
    for (Connection* connection : qAsConst(connections)) {
        if (connection->isHandling())
            continue;
        const int count = perAddress.value(connection->peerAddress());
        // Where every address holds one connection none floods, and a newcomer must not push
        // out a machine that is as entitled as itself.
        if (count < 2 || count < victimCount)
            continue;
        if (count > victimCount || connection->waitingMs() > victim->waitingMs()) {
            victim = connection;
            victimCount = count;
        }
    }
    if (addressCount)
        *addressCount = victimCount;
    return victim;
}

bool Lwjs::makeRoom()
{
    int victimCount = 0;
    Connection* victim = evictionCandidate(&victimCount);
    if (!victim)
        return false;
    // A machine sends its message as soon as it has connected; only a connection that has held
    // its slot for a while without finishing is taken for a flood. The others get that long.
    const qint64 due = m_evictionGrace.count() - victim->waitingMs();
    if (due > 0) {
        if (!m_evictionDue->isActive())
            m_evictionDue->start(int(due));
        return false;
    }

    if (m_evicted++ == 0) {
        qCWarning(lcLwjs) << QStringLiteral("Closing the unfinished connection that has waited "
                                            "longest from the address with the most "
                                            "connections (%1, %2 of %3) for each new one")
                                 .arg(victim->peerAddress().toString())
                                 .arg(victimCount)
                                 .arg(connections.size());
    }
    m_evictionQuiet->start();
    // Not handling a message, so the receiver is told at once and the slot is free.
    victim->evict();
    return connections.size() < m_maxConnections;
}

void Lwjs::endEvicting()
{
    m_evictionQuiet->stop();
    if (m_evicted == 0)
        return;
    qCWarning(lcLwjs) << QStringLiteral("Closed %1 unfinished connections to make room for new "
                                        "ones")
                             .arg(m_evicted);
    m_evicted = 0;
}

void Lwjs::updateAccepting()
{
    // Pausing and resuming reach into the listening socket, which a closed server lacks.
    if (!server->isListening())
        return;
    const bool full = connections.size() >= m_maxConnections;
    // While a connection may still be closed to make room, the server goes on taking one
    // waiting socket, so that the receiver knows a peer waits; it takes no more than that.
    if (full && !evictionCandidate(nullptr)) {
        // Taking a waiting socket switches accepting on again, so pause every time.
        server->pauseAccepting();
        m_acceptingPaused = true;
    } else if (m_acceptingPaused) {
        m_acceptingPaused = false;
        server->resumeAccepting();
    }

    if (full && !m_full) {
        m_full = true;
        qCWarning(lcLwjs) << QStringLiteral("%1 connections are open, the most allowed; no "
                                            "further connection is accepted until one closes")
                                 .arg(connections.size());
    } else if (!full && m_full) {
        m_full = false;
        qCWarning(lcLwjs) << QStringLiteral("Accepting connections again (%1 of at most %2 open)")
                                 .arg(connections.size())
                                 .arg(m_maxConnections);
    }
}

void Lwjs::removeConnection(Connection* pConnection)
{
    const bool removed = connections.removeOne(pConnection);
    // Usually called from inside the connection's own socket signal.
    pConnection->deleteLater();
    if (removed)
        acceptPending();
}
