#include "lwjs.h"

#include "charcountstreamsplitter.h"
#include "connection.h"
#include "host/accountlines.h"
#include "jsonparser.h"
#include "listeningserver.h"
#include "lwjslogging.h"
#include "receivershared.h"

#include <QHash>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <tuple>
#include <utility>

// Whom the receiver serves first and whom it closes first when peers compete for its places.
//
// What a peer does counts before where it comes from. A connection that has delivered a message
// that parsed within the last c_recentDelivery (a gateway's, a kept-open machine's) speaks; so
// does a socket waiting for a place that has read a whole message. One that has delivered
// nothing (half messages, blanks, trickled bytes, silence) only holds a place.
//
// - Served first, of the sockets waiting: one that speaks; among equals, the one whose address
//   holds the fewest connections; then the one that has waited longest.
// - Closed first to make room for the socket served next: a connection that only holds a place.
//   A connection that speaks is closed only when no connection that only holds a place could be,
//   now or once its grace has passed, and only for a socket that speaks too. Among equals, the
//   connection of the address holding the most connections, then the one that has waited
//   longest since it was accepted or delivered its last message.
// - Among equals a connection goes only for a newcomer whose address holds at least two fewer:
//   an address that holds a single connection keeps it (a newcomer must not push out a machine
//   as entitled as itself), and a flood does not replace its own connections. A socket that
//   speaks outranks a connection that only holds a place, whatever the address.
// - No connection is closed before c_evictionGrace since it was accepted or delivered its last
//   message: a machine sends as soon as it has connected. Only a connection that holds a place,
//   of an address that holds more than half of the places, may go sooner, for a peer of another
//   address: once it has read what it was sent and had no message bytes for c_overShareQuiet.
// - Closing to make room, like closing for inactivity, is graceful (see Connection): the place
//   is free at once, and what the peer sends before it sees the close is still delivered.
namespace {
constexpr int c_defaultMaxConnections = 256;
constexpr qint64 c_defaultMessageBudget = 64 * 1024 * 1024;
// A connection that delivered a message this recently speaks. A minute: a machine that reports
// less often than that is closed by its inactivity time-out in between anyway (10 s by default).
constexpr qint64 c_recentDelivery = 60000;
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
// instead, every waiting peer is seen and served by the rule above. A flood of more sockets than
// the places and the room together fills the system's queue again. Each waiting socket costs a
// descriptor and its read-ahead below, so the room holds a fixed number rather than one per
// place.
constexpr int c_maxWaiting = 256;
// What a waiting socket reads of its peer's message ahead, enough for the usual message whole;
// the rest stays with the system until the socket is taken in, so nothing is lost, a peer that
// sends and closes included.
constexpr int c_waitingReadAhead = 64 * 1024;
// At the stop, the whole messages that waiting sockets have read are handed on, at most this
// many: a few tenths of a second through the chain.
constexpr int c_maxMessagesAtStop = 10000;
// A flood that pauses for this long has ended; its count is logged then, so a steady flood
// costs two lines rather than one per connection closed or per time the bound is reached.
constexpr int c_quietMs = 10000;
} // namespace

Lwjs::Lwjs(QObject* parent)
    : QObject(parent), server(new ListeningServer(c_maxWaiting, c_waitingReadAhead, this)),
      m_maxConnections(c_defaultMaxConnections),
      m_shared(std::make_shared<ReceiverShared>(c_defaultMessageBudget)),
      m_boundQuiet(new QTimer(this)),
      m_evictions(lcLwjs, QStringLiteral("Closed %1 connections to make room for new ones")),
      m_evictionDue(new QTimer(this)), m_evictionGrace(c_evictionGrace)
{
    m_boundQuiet->setSingleShot(true);
    m_boundQuiet->setInterval(c_quietMs);
    connect(m_boundQuiet, &QTimer::timeout, this, &Lwjs::endBoundReached);
    m_evictionDue->setSingleShot(true);
    connect(m_evictionDue, &QTimer::timeout, this, &Lwjs::acceptPending);
    connect(server, &QTcpServer::newConnection, this, &Lwjs::createConnection);
    connect(server, &ListeningServer::messageWaiting, this, &Lwjs::acceptPending);
    connect(server, &ListeningServer::descriptorWanted, this, &Lwjs::releaseDescriptor);
}

Lwjs::~Lwjs()
{
    // Connections and the server are children; stop listening before they go.
    if (const int waiting = server->waitingCount())
        qCAccountWarning(lcLwjs)
            << QStringLiteral("Closing %1 connections that still wait for a place").arg(waiting);
    server->stopListening();
    m_evictions.end();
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
    server->setMaxWaiting(maxWaiting);
}

bool Lwjs::acceptPaused() const
{
    return server->isAcceptPaused();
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
    m_evictions.setQuietPeriod(quiet);
    m_shared->setQuietPeriod(quiet);
    server->setQuietPeriod(quiet);
}

void Lwjs::endBursts()
{
    m_evictions.end();
    for (LineBurst* burst : {&m_shared->budgetCloses, &m_shared->deadlineCloses,
                             &m_shared->oversized, &m_shared->parseErrors, &m_shared->repairs})
        burst->end();
}

void Lwjs::setClock(Clock clock)
{
    m_shared->clock = std::move(clock);
}

void Lwjs::reconsider()
{
    m_evictionDue->stop();
    acceptPending();
}

void Lwjs::setMessageBudget(qint64 bytes)
{
    m_shared->budget.setLimit(bytes);
}

qint64 Lwjs::unfinishedBytes() const
{
    return m_shared->budget.used();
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
        const QList<ListeningServer::WaitingPeer> waiting = server->waitingPeers();
        const int next = nextToTakeIn(waiting);
        if (connections.size() >= m_maxConnections) {
            m_heldBack += server->takeNewlyWaitingCount();
            if (!makeRoom(waiting.at(next)))
                break;
        }
        QHostAddress peer;
        QByteArray readAhead;
        QTcpSocket* socket = server->take(next, &peer, &readAhead);
        if (!socket)
            break;
        auto* connection = new Connection(socket, peer, std::move(readAhead), m_timeout,
                                          m_noEagerTermination, m_shared, this);
        if (m_messageDeadline.count() != 0)
            connection->setMessageDeadline(m_messageDeadline);
        connections.append(connection);
        connection->setHandlers([this](Connection* finished) { removeConnection(finished); },
                                [this](const QHostAddress& source, const QVariantMap& data) {
                                    emit dataReceived(source, data);
                                },
                                [this](Connection* closing) { connectionClosing(closing); });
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

int Lwjs::nextToTakeIn(const QList<ListeningServer::WaitingPeer>& waiting) const
{
    const QHash<QHostAddress, int> perAddress = connectionsPerAddress();
    int next = -1;
    // Speaking first, then the fewest connections held; in the order accepted, so the first of
    // equals has waited longest.
    std::pair<bool, int> best;
    for (int i = 0; i < waiting.size(); ++i) {
        const std::pair<bool, int> rank(!waiting.at(i).holdsMessage,
                                        perAddress.value(waiting.at(i).address));
        if (next < 0 || rank < best) {
            next = i;
            best = rank;
        }
    }
    return next;
}

Connection* Lwjs::evictionCandidate(const ListeningServer::WaitingPeer& newcomer,
                                    int* addressCount) const
{
    const QHash<QHostAddress, int> perAddress = connectionsPerAddress();
    const int newcomerHeld = perAddress.value(newcomer.address);
    Connection* victim = nullptr;
    // Holding a place only, the address's count, the time waited: the greatest goes first.
    std::tuple<bool, int, qint64> worst;
    for (Connection* connection : qAsConst(connections)) {
        if (connection->isHandling())
            continue;
        const bool speaks = connection->deliveredWithin(c_recentDelivery);
        const int count = perAddress.value(connection->peerAddress());
        // A connection that speaks goes only for a newcomer that speaks too. Among equals, only
        // for a newcomer whose address would then still hold fewer: an address keeps its only
        // connection, and a flood does not replace its own connections, which would keep every
        // place younger than the grace.
        const bool equals = speaks == newcomer.holdsMessage;
        if ((speaks && !newcomer.holdsMessage) || (equals && count < newcomerHeld + 2))
            continue;
        const std::tuple<bool, int, qint64> rank(!speaks, count, connection->waitingMs());
        if (!victim || rank > worst) {
            victim = connection;
            worst = rank;
        }
    }
    if (addressCount)
        *addressCount = std::get<1>(worst);
    return victim;
}

bool Lwjs::makeRoom(const ListeningServer::WaitingPeer& newcomer)
{
    int victimCount = 0;
    Connection* victim = evictionCandidate(newcomer, &victimCount);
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
    // machine just taken in, or one in the middle of sending. A connection that speaks keeps
    // the grace: a gateway that relays several machines over kept-open connections pauses
    // between its messages.
    if (victimCount * 2 > m_maxConnections && newcomer.address != victim->peerAddress() &&
        !victim->hasUnread() && !victim->deliveredWithin(c_recentDelivery))
        due = std::min(due, c_overShareQuiet.count() - victim->quietMs());
    if (due > 0) {
        if (!m_evictionDue->isActive() || m_evictionDue->remainingTime() > due)
            m_evictionDue->start(int(due));
        return false;
    }

    if (m_evictions.begins()) {
        qCAccountWarning(lcLwjs) << QStringLiteral(
                                        "Closing connections to make room for new ones, those "
                                        "that have delivered no message first; the first "
                                        "from %1, whose address holds %2 of %3 connections")
                                        .arg(victim->peerAddress().toString())
                                        .arg(victimCount)
                                        .arg(connections.size());
    }
    // Not handling a message, so it leaves its place at once.
    victim->evict();
    return connections.size() < m_maxConnections;
}

void Lwjs::noteBound()
{
    // Told once for a burst of reaching it, however often the count goes up and down meanwhile.
    if (connections.size() >= m_maxConnections) {
        m_boundQuiet->stop();
        if (!m_boundReached) {
            m_boundReached = true;
            qCAccountWarning(lcLwjs)
                << QStringLiteral("%1 connections are open, the most allowed; no "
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
    qCAccountWarning(lcLwjs) << QStringLiteral(
                                    "Accepting connections again (%1 of at most %2 open); %3 "
                                    "new connections found the bound reached")
                                    .arg(connections.size())
                                    .arg(m_maxConnections)
                                    .arg(m_heldBack);
    m_heldBack = 0;
}

void Lwjs::connectionClosing(Connection* connection)
{
    if (!connections.removeOne(connection))
        return;
    m_closing.append(connection);
    // Each holds a descriptor for a moment: a flood closed faster than its peers go cuts the
    // moment short for the oldest.
    if (m_closing.size() > m_maxConnections)
        m_closing.first()->closeAtOnce();
    acceptPending();
}

void Lwjs::releaseDescriptor()
{
    const QHash<QHostAddress, int> perAddress = connectionsPerAddress();
    Connection* victim = nullptr;
    // Whom the peer waiting with the system is unknown: only a connection that holds its place
    // past its grace goes, of the address holding the most, the one that has waited longest.
    std::pair<int, qint64> worst;
    for (Connection* connection : qAsConst(connections)) {
        if (connection->isHandling() || connection->deliveredWithin(c_recentDelivery) ||
            connection->waitingMs() < m_evictionGrace.count())
            continue;
        const std::pair<int, qint64> rank(perAddress.value(connection->peerAddress()),
                                          connection->waitingMs());
        if (!victim || rank > worst) {
            victim = connection;
            worst = rank;
        }
    }
    if (!victim)
        return;
    if (m_evictions.begins()) {
        qCAccountWarning(lcLwjs) << QStringLiteral(
                                        "Closing connections to make room for new ones, those "
                                        "that have delivered no message first; the first "
                                        "from %1, whose address holds %2 of %3 connections")
                                        .arg(victim->peerAddress().toString())
                                        .arg(worst.first)
                                        .arg(connections.size());
    }
    victim->evict();
}

void Lwjs::removeConnection(Connection* pConnection)
{
    const bool hadPlace = connections.removeOne(pConnection);
    m_closing.removeOne(pConnection);
    // Usually called from inside the connection's own socket signal.
    pConnection->deleteLater();
    // Its socket is closed.
    server->descriptorFreed();
    if (hadPlace)
        acceptPending();
}

void Lwjs::finishWaiting()
{
    const QList<QPair<QHostAddress, QByteArray>> waiting = server->closeWaiting();
    if (waiting.isEmpty())
        return;
    int handedOn = 0;
    int dropped = 0;
    for (const auto& socket : waiting) {
        const QHostAddress peer = socket.first;
        CharCountStreamsplitter splitter(
            '{', '}', Connection::c_maxMessageSize, !m_noEagerTermination,
            [&](const QByteArray& message) {
                if (handedOn >= c_maxMessagesAtStop) {
                    ++dropped;
                    return;
                }
                ++handedOn;
                emit dataReceived(
                    peer, JsonParser::parse(message, &m_shared->parseErrors, &m_shared->repairs));
            });
        splitter.setOverflowLines(&m_shared->oversized);
        splitter.receiveData(socket.second);
    }
    QString line = QStringLiteral("Closed %1 connections that still waited for a place; %2 whole "
                                  "messages they had read were handed on")
                       .arg(waiting.size())
                       .arg(handedOn);
    if (dropped > 0)
        line += QStringLiteral(", %1 more were dropped to end the stop in time").arg(dropped);
    qCAccountWarning(lcLwjs) << line;
}
