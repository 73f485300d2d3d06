#include "lwjs.h"

#include "lwjslogging.h"
#include "peerlistener.h"
#include "receivershared.h"
#include "stopaccount.h"
#include "systemclock.h"
#include "systemlistener.h"

#include <algorithm>
#include <tuple>
#include <utility>

// Whom the receiver serves, and for how long: P places (maxConnections, 256), a waiting room of
// W sockets (256) and the system's queue of the listening socket behind it (Q, 50 connections).
//
// - A peer accepted while a place is free and nobody waits takes the place at once.
// - Otherwise it waits. Waiting peers are served in the order they came, those that hold a whole
//   message first; one address's peers always in the order they came (see ListeningServer).
// - While a peer waits, places are time slices. A connection may yield its place once it has
//   held it for c_slice, or for c_grace when none of its messages has become datasets (the only
//   messages that count as delivery: an empty object or a refused table does not) or its
//   address holds more than its share of the places while a peer of another address waits (the
//   share: P divided by the addresses that hold or wait for places, at least one). Of those that
//   may, the one that has delivered nothing yields first, then one of an address over its share,
//   then one of the address holding the most places, then the one that has held its place
//   longest. A connection that is handing a message on yields once that is done.
// - Yielding is graceful (see Connection): the connection is shut for sending and every message
//   its peer completes in the next 2 s is still delivered; a machine connects again and waits
//   its turn.
//
// The bound: from any moment, every place may yield within c_slice (after the message in hand),
// so while peers wait, P of them are served in every c_slice. A peer that holds a whole message
// has ahead of it at most the W sockets of the room and the Q of the system's queue, so it waits
// at most ceil((W + Q) / P) × c_slice and the time the chain takes for a message in hand: 4 s
// with the defaults. A peer whose message is still arriving is served after those that hold
// whole ones, and gains their place once its message is whole.
namespace {
constexpr int c_defaultMaxConnections = 256;
constexpr qint64 c_defaultMessageBudget = 64 * 1024 * 1024;
// A connection's slice of time at a place while peers wait.
constexpr qint64 c_slice = 2000;
// A connection that has delivered nothing, or of an address beyond its share, may yield after
// this: a machine sends as soon as it has connected.
constexpr qint64 c_grace = 1000;
// A connection handing a message on yields when that is done: looked at again this often.
constexpr qint64 c_handlingRecheck = 100;
// Accepted sockets that may wait for a place. The system's own queue of a listening socket is
// short and served in order: a flood that reconnects as soon as it is closed fills it, and the
// system then turns honest machines' connects away for seconds at a time. Taken into the room
// instead, every waiting peer is seen and served by the rule above. Each waiting socket costs a
// descriptor and what it reads, which counts against the bytes all unfinished messages may hold,
// so the room holds a fixed number rather than one per place.
constexpr int c_maxWaiting = 256;
// A flood that pauses for this long has ended; its count is logged then, so a steady flood
// costs two lines rather than one per connection closed or per time the bound is reached.
constexpr qint64 c_quietMs = 10000;
} // namespace

Lwjs::Lwjs(QObject* parent)
    : Lwjs(std::make_shared<SystemClock>(), std::make_unique<SystemListener>(), parent)
{
}

Lwjs::Lwjs(std::shared_ptr<ReceiverClock> clock, std::unique_ptr<PeerListener> listener,
           QObject* parent)
    : QObject(parent), m_clock(std::move(clock)),
      m_shared(std::make_unique<ReceiverShared>(m_clock, c_defaultMessageBudget)),
      m_server(std::make_unique<ListeningServer>(std::move(listener), c_maxWaiting, *m_shared,
                                                 static_cast<ListeningServer::Owner&>(*this))),
      m_maxConnections(c_defaultMaxConnections), m_quiet(c_quietMs),
      m_boundQuiet(*m_clock, [this] { endBoundReached(); }),
      m_yields(lcLwjs,
               QStringLiteral("%1 connections in all yielded their places to waiting peers"),
               *m_clock),
      m_yieldDue(*m_clock, [this] { acceptPending(); })
{
}

Lwjs::~Lwjs()
{
    m_stopping = true;
    if (const int waiting = m_server->waitingCount())
        qCWarning(lcLwjs)
            << QStringLiteral("Closing %1 connections that still wait for a place").arg(waiting);
    m_server->stopListening();
    m_yields.end();
    if (m_boundReached)
        endBoundReached();
    for (auto* list : {&m_places, &m_closing}) {
        for (Connection* connection : *list)
            delete connection;
        list->clear();
    }
    m_server.reset();
    m_shared->sweep();
}

void Lwjs::start(bool* ok)
{
    m_server->stopListening();
    bool listening = false;
    if (m_listenInterface.isNull() || m_listenPort > 65535)
        qCWarning(lcLwjs) << "Refusing to listen without a valid address and port";
    else
        listening = m_server->startListening(m_listenInterface, quint16(m_listenPort));
    if (ok)
        *ok = listening;
}

void Lwjs::stop()
{
    m_server->stopListening();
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
    m_server->setMaxWaiting(maxWaiting);
}

bool Lwjs::acceptPaused() const
{
    return m_server->isAcceptPaused();
}

int Lwjs::maxWaiting() const
{
    return m_server->maxWaiting();
}

int Lwjs::waitingCount() const
{
    return m_server->waitingCount();
}

QList<ListeningServer::WaitingPeer> Lwjs::waitingPeers() const
{
    return m_server->waitingPeers();
}

void Lwjs::setMessageDeadline(std::chrono::milliseconds deadline)
{
    m_messageDeadline = deadline;
}

void Lwjs::setQuietPeriod(std::chrono::milliseconds quiet)
{
    m_quiet = quiet.count();
    if (m_boundQuiet.isActive())
        m_boundQuiet.start(m_quiet);
    m_yields.setQuietPeriod(quiet);
    m_shared->setQuietPeriod(quiet);
    m_server->setQuietPeriod(quiet);
}

void Lwjs::endBursts()
{
    m_yields.end();
    m_shared->endBursts();
    m_server->endBursts();
}

void Lwjs::setMessageBudget(qint64 bytes)
{
    m_shared->budget.setLimit(bytes);
}

qint64 Lwjs::unfinishedBytes() const
{
    return m_shared->budget.used();
}

quint16 Lwjs::serverPort() const
{
    return m_server->port();
}

bool Lwjs::handOn(const QHostAddress& source, const QVariantMap& data)
{
    if (m_deliver)
        return m_deliver(source, data);
    emit dataReceived(source, data);
    return !data.isEmpty();
}

bool Lwjs::takeAtOnce(std::unique_ptr<PeerSocket>& socket, const QHostAddress& peer, quint64 order)
{
    if (m_stopping || int(m_places.size()) >= m_maxConnections)
        return false;
    addConnection(std::move(socket), peer, order, QByteArray());
    noteBound();
    return true;
}

void Lwjs::waitingChanged()
{
    acceptPending();
}

void Lwjs::addConnection(std::unique_ptr<PeerSocket> socket, const QHostAddress& peer,
                         quint64 order, QByteArray readAhead)
{
    auto* connection = new Connection(std::move(socket), peer, order, std::move(readAhead),
                                      m_timeout, m_noEagerTermination, *m_shared, *this);
    if (m_messageDeadline.count() != 0)
        connection->setMessageDeadline(m_messageDeadline);
    m_places.push_back(connection);
    ++m_placesPerAddress[peer];
}

void Lwjs::acceptPending()
{
    if (m_acceptingNow || m_stopping)
        return;
    m_acceptingNow = true;
    while (m_server->waitingCount() > 0) {
        const int next = m_server->nextToServe();
        if (next < 0)
            break;
        if (int(m_places.size()) >= m_maxConnections) {
            m_heldBack += m_server->takeNewlyWaitingCount();
            if (!makeRoom(m_server->peerAt(next)))
                break;
        }
        ListeningServer::Taken taken = m_server->take(next);
        addConnection(std::move(taken.socket), taken.peer, taken.order, std::move(taken.readAhead));
    }
    m_acceptingNow = false;
    noteBound();
}

bool Lwjs::makeRoom(const ListeningServer::WaitingPeer& newcomer)
{
    // The addresses that hold or want places.
    const int addresses = m_placesPerAddress.size() + m_server->addressesBeyond(m_placesPerAddress);
    const int share = std::max(1, m_maxConnections / std::max(1, addresses));
    Connection* victim = nullptr;
    // Delivered nothing, over its share, its address's places, how long it held its place: the
    // greatest yields first.
    std::tuple<bool, bool, int, qint64> first;
    qint64 wait = -1;
    for (Connection* connection : m_places) {
        if (connection->isHandling()) {
            wait = wait < 0 ? c_handlingRecheck : std::min(wait, c_handlingRecheck);
            continue;
        }
        const int held = m_placesPerAddress.value(connection->peerAddress());
        const bool silent = !connection->hasDelivered();
        const bool overShare = held > share && connection->peerAddress() != newcomer.address;
        const qint64 heldMs = connection->heldMs();
        const qint64 mayYieldAfter = silent || overShare ? c_grace : c_slice;
        if (heldMs < mayYieldAfter) {
            const qint64 left = mayYieldAfter - heldMs;
            wait = wait < 0 ? left : std::min(wait, left);
            continue;
        }
        const std::tuple<bool, bool, int, qint64> rank(silent, overShare, held, heldMs);
        if (!victim || rank > first) {
            victim = connection;
            first = rank;
        }
    }
    if (!victim) {
        if (wait >= 0 && (!m_yieldDue.isActive() || m_yieldDue.due() > m_clock->now() + wait))
            m_yieldDue.start(wait);
        return false;
    }
    yieldPlace(victim);
    return int(m_places.size()) < m_maxConnections;
}

void Lwjs::yieldPlace(Connection* victim)
{
    if (m_yields.begins()) {
        qCWarning(lcLwjs) << QStringLiteral("Peers wait for a place: connections yield theirs in "
                                            "turns, those that delivered no datasets first; the "
                                            "first from %1, whose address holds %2 of %3 places")
                                 .arg(victim->peerAddress().toString())
                                 .arg(m_placesPerAddress.value(victim->peerAddress()))
                                 .arg(m_places.size());
    }
    // Not handling a message, so it leaves its place at once.
    victim->yieldPlace();
}

void Lwjs::descriptorWanted()
{
    Connection* victim = nullptr;
    // Whom the peer waiting with the system is, is unknown: only a connection that has delivered
    // nothing past its grace goes, of the address holding the most, the one held longest.
    std::pair<int, qint64> first;
    for (Connection* connection : m_places) {
        if (connection->isHandling() || connection->hasDelivered() ||
            connection->heldMs() < c_grace)
            continue;
        const std::pair<int, qint64> rank(m_placesPerAddress.value(connection->peerAddress()),
                                          connection->heldMs());
        if (!victim || rank > first) {
            victim = connection;
            first = rank;
        }
    }
    if (victim)
        yieldPlace(victim);
}

void Lwjs::leavePlace(Connection* connection)
{
    const auto it = std::find(m_places.begin(), m_places.end(), connection);
    if (it == m_places.end())
        return;
    m_places.erase(it);
    auto count = m_placesPerAddress.find(connection->peerAddress());
    if (count != m_placesPerAddress.end() && --count.value() <= 0)
        m_placesPerAddress.erase(count);
}

void Lwjs::connectionClosing(Connection* connection)
{
    const bool hadPlace = std::find(m_places.begin(), m_places.end(), connection) != m_places.end();
    if (!hadPlace)
        return;
    leavePlace(connection);
    m_closing.push_back(connection);
    // Each holds a descriptor for a moment: a flood closed faster than its peers go cuts the
    // moment short for the oldest, which still hands on what the system holds for it.
    if (int(m_closing.size()) > m_maxConnections)
        m_closing.front()->finishNow();
    acceptPending();
}

void Lwjs::connectionFinished(Connection* connection)
{
    const bool hadPlace = std::find(m_places.begin(), m_places.end(), connection) != m_places.end();
    if (hadPlace) {
        leavePlace(connection);
    } else {
        const auto it = std::find(m_closing.begin(), m_closing.end(), connection);
        if (it != m_closing.end())
            m_closing.erase(it);
    }
    // Possibly from inside its own work.
    m_shared->retire(connection);
    if (m_stopping)
        return;
    // Its socket is closed.
    m_server->descriptorFreed();
    if (hadPlace)
        acceptPending();
}

void Lwjs::noteBound()
{
    // Told once for a burst of reaching it, however often the count goes up and down meanwhile.
    if (int(m_places.size()) >= m_maxConnections) {
        m_boundQuiet.stop();
        if (!m_boundReached) {
            m_boundReached = true;
            qCWarning(lcLwjs) << QStringLiteral("%1 connections are open, the most allowed; no "
                                                "further connection is accepted until one closes")
                                     .arg(m_places.size());
        }
    } else if (m_boundReached && !m_boundQuiet.isActive()) {
        m_boundQuiet.start(m_quiet);
    }
}

void Lwjs::endBoundReached()
{
    m_boundReached = false;
    qCWarning(lcLwjs) << QStringLiteral("Accepting connections again (%1 of at most %2 open); %3 "
                                        "new connections found the bound reached")
                             .arg(m_places.size())
                             .arg(m_maxConnections)
                             .arg(m_heldBack);
    m_heldBack = 0;
}

void Lwjs::finishAll()
{
    m_stopping = true;
    m_server->stopListening();
    m_yieldDue.stop();
    StopAccount account(*m_clock);
    std::vector<Connection*> all = m_places;
    all.insert(all.end(), m_closing.begin(), m_closing.end());
    // The sockets still waiting for a place read and hand on as connections do.
    for (ListeningServer::Taken& taken : m_server->takeAll()) {
        all.push_back(new Connection(std::move(taken.socket), taken.peer, taken.order,
                                     std::move(taken.readAhead), m_timeout, m_noEagerTermination,
                                     *m_shared, *this));
    }
    // In the order accepted: one machine's messages arrive in the order it sent them.
    std::sort(all.begin(), all.end(),
              [](const Connection* a, const Connection* b) { return a->order() < b->order(); });
    for (Connection* connection : all)
        connection->handOnAtStop(account);
    account.tell();
}
