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
// While a peer from another address waits, a connection of an address that holds more than
// half of the places may be closed to make room once it has gone this long without message
// bytes, instead of after the grace. A flood is then replaced as fast as honest machines come,
// and a machine in the middle of sending is not cut.
constexpr std::chrono::milliseconds c_overShareQuiet{500};
// Accepted sockets that may wait for a place. The system's own queue of a listening socket is
// short and served in order: a flood that reconnects as soon as it is closed fills it, and the
// system then turns honest machines' connects away for seconds at a time. Taken into the room
// instead, every waiting peer is seen, and a free place goes to the waiting socket whose address
// holds the fewest connections (the one that has waited longest among equals): an address that
// floods is served last, however many of its sockets wait, and machines on other addresses are
// served as soon as a place is free or can be made. A flood of more sockets than the places and
// the room together fills the system's queue again. Each waiting socket costs a descriptor and
// its read buffer below, so the room holds a fixed number rather than one per place.
constexpr int c_maxWaiting = 256;
// What a waiting socket reads of its peer's message ahead; the rest stays with the system until
// the socket is taken in, so nothing is lost, a peer that sends and closes included.
constexpr qint64 c_waitingReadBuffer = 64 * 1024;
// A flood that pauses for this long has ended; its count is logged then, so a steady flood
// costs two lines rather than one per connection closed or per time the bound is reached.
constexpr int c_quietMs = 10000;
} // namespace

Lwjs::Lwjs(QObject* parent)
    : QObject(parent), server(new ListeningServer(c_maxWaiting, c_waitingReadBuffer, this)),
      m_maxConnections(c_defaultMaxConnections),
      m_budget(std::make_shared<MessageBudget>(c_defaultMessageBudget)),
      m_boundQuiet(new QTimer(this)), m_evictionQuiet(new QTimer(this)),
      m_evictionDue(new QTimer(this)), m_evictionGrace(c_evictionGrace)
{
    m_boundQuiet->setSingleShot(true);
    m_boundQuiet->setInterval(c_quietMs);
    connect(m_boundQuiet, &QTimer::timeout, this, &Lwjs::endBoundReached);
    m_evictionQuiet->setSingleShot(true);
    m_evictionQuiet->setInterval(c_quietMs);
    connect(m_evictionQuiet, &QTimer::timeout, this, &Lwjs::endEvicting);
    m_evictionDue->setSingleShot(true);
    connect(m_evictionDue, &QTimer::timeout, this, &Lwjs::acceptPending);
    connect(server, &QTcpServer::newConnection, this, &Lwjs::createConnection);
}

Lwjs::~Lwjs()
{
    // Connections and the server are children; stop listening before they go.
    if (const int waiting = server->waitingCount())
        qCWarning(lcLwjs)
            << QStringLiteral("Closing %1 connections that still wait for a place").arg(waiting);
    server->close();
    endEvicting();
}

void Lwjs::start(bool* ok)
{
    server->stopListening();
    bool listening = false;
    if (m_listenInterface.isNull() || m_listenPort > 65535)
        qCWarning(lcLwjs) << "Refusing to listen without a valid address and port";
    else
        listening = server->startListening(m_listenInterface, quint16(m_listenPort));
    if (ok)
        *ok = listening;
}

void Lwjs::stop()
{
    server->stopListening();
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

void Lwjs::setMaxWaiting(int maxWaiting)
{
    server->setMaxPendingConnections(std::max(1, maxWaiting));
}

int Lwjs::maxWaiting() const
{
    return server->maxWaiting();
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

void Lwjs::setQuietPeriod(std::chrono::milliseconds quiet)
{
    m_boundQuiet->setInterval(int(quiet.count()));
    m_evictionQuiet->setInterval(int(quiet.count()));
}

void Lwjs::setMessageBudget(qint64 bytes)
{
    m_budget->setLimit(bytes);
}

qint64 Lwjs::unfinishedBytes() const
{
    return m_budget->used();
}

int Lwjs::waitingCount() const
{
    return server->waitingCount();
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
    while (server->waitingCount() > 0) {
        if (connections.size() >= m_maxConnections) {
            m_heldBack += server->takeNewlyWaitingCount();
            if (!makeRoom(server->waitingPeers().value(nextToTakeIn())))
                break;
        }
        QHostAddress peer;
        QTcpSocket* socket = server->take(nextToTakeIn(), &peer);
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
    noteBound();
}

QHash<QHostAddress, int> Lwjs::connectionsPerAddress() const
{
    QHash<QHostAddress, int> perAddress;
    for (const Connection* connection : qAsConst(connections))
        ++perAddress[connection->peerAddress()];
    return perAddress;
}

int Lwjs::nextToTakeIn() const
{
    const QHash<QHostAddress, int> perAddress = connectionsPerAddress();
    const QList<QHostAddress> waiting = server->waitingPeers();
    int next = -1;
    int fewest = 0;
    // In the order accepted, so the first of the fewest has waited longest.
    for (int i = 0; i < waiting.size(); ++i) {
        const int held = perAddress.value(waiting.at(i));
        if (next < 0 || held < fewest) {
            next = i;
            fewest = held;
        }
    }
    return next;
}

Connection* Lwjs::evictionCandidate(int* addressCount) const
{
    const QHash<QHostAddress, int> perAddress = connectionsPerAddress();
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

bool Lwjs::makeRoom(const QHostAddress& newcomer)
{
    int victimCount = 0;
    Connection* victim = evictionCandidate(&victimCount);
    if (!victim)
        return false;
    // A machine sends its message as soon as it has connected; only a connection that has held
    // its slot for a while without finishing is taken for a flood. The others get that long.
    qint64 due = m_evictionGrace.count() - victim->waitingMs();
    // Not so an address that holds more than half of the places while another address waits:
    // its connections would otherwise become free to close only as fast as they age through
    // the grace, and its flood, taking every place that an honest machine leaves, would let
    // honest machines in no faster than that. Its connection must still have read what its
    // socket holds and have gone without message bytes for a moment: it may be an honest
    // machine just taken in, or one in the middle of sending. A connection that has delivered a
    // message keeps the grace: a gateway that relays several machines over kept-open
    // connections pauses between its messages.
    if (victimCount * 2 > m_maxConnections && newcomer != victim->peerAddress() &&
        !victim->hasUnread() && !victim->hasDeliveredMessage())
        due = std::min(due, c_overShareQuiet.count() - victim->quietMs());
    if (due > 0) {
        if (!m_evictionDue->isActive() || m_evictionDue->remainingTime() > due)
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

void Lwjs::noteBound()
{
    // Told once for a burst of reaching it, however often the count goes up and down meanwhile.
    if (connections.size() >= m_maxConnections) {
        m_boundQuiet->stop();
        if (!m_boundReached) {
            m_boundReached = true;
            qCWarning(lcLwjs) << QStringLiteral("%1 connections are open, the most allowed; no "
                                                "further connection is accepted until one closes")
                                     .arg(connections.size());
        }
    } else if (m_boundReached && !m_boundQuiet->isActive()) {
        m_boundQuiet->start();
    }
}

void Lwjs::endBoundReached()
{
    m_boundReached = false;
    qCWarning(lcLwjs) << QStringLiteral("Accepting connections again (%1 of at most %2 open); %3 "
                                        "new connections found the bound reached")
                             .arg(connections.size())
                             .arg(m_maxConnections)
                             .arg(m_heldBack);
    m_heldBack = 0;
}

void Lwjs::removeConnection(Connection* pConnection)
{
    const bool removed = connections.removeOne(pConnection);
    // Usually called from inside the connection's own socket signal.
    pConnection->deleteLater();
    if (removed)
        acceptPending();
}
