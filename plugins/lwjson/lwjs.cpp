#include "lwjs.h"

#include "budgetyield.h"
#include "pluginapi/accountlines.h"
#include "lwjslogging.h"
#include "peerlistener.h"
#include "receivershared.h"
#include "stopaccount.h"
#include "systemclock.h"
#include "systemlistener.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

// Whom the receiver serves, and for how long: P places (maxConnections, 256), a waiting room of
// W sockets (256) and the system's queue of the listening socket behind it (Q, 50 connections).
//
// - A peer accepted while a place is free and nobody waits takes the place at once; otherwise it
//   waits in the room. Either way it reads its first message as it comes and hands it on as
//   soon as it is whole; in the one-message mode it is then closed. An address's sockets hand on
//   their messages in the order they were accepted: a first message waits while an earlier
//   socket of its address may still complete its first (at most c_orderHold after that one was
//   accepted), still holds its first back, waits in the room with bytes sent after its first,
//   frames at a place what came before (at most c_orderHold after this one was accepted), or
//   began to close gracefully before this one came and still holds bytes its peer sent before it
//   saw the close.
// - Kept open (noEagerTermination), only a connection at a place reads on. A socket of the room
//   that has handed on its first message waits for a place; the room serves them in the order
//   they came (see WaitingRoom).
// - While such a socket waits, places are time slices. A connection may yield its place once it
//   has held it for c_slice, or for c_grace when none of its messages has become datasets (the
//   only messages that count as delivery: an empty object or a refused table does not) or its
//   address holds more than its share of the places while a socket of another address waits
//   (the share: P divided by the addresses that hold or want places, at least one). Of those
//   that may, one that has delivered nothing yields first, then one of an address over its
//   share, then one of the address holding the most places, then the one that has held its place
//   longest. A connection that is handing a message on yields once that is done.
// - Yielding is graceful (see Connection): the connection is shut for sending and every message
//   its peer completes in the next 2 s is still delivered; a machine connects again.
// - A full room closes one of its sockets for a peer in the system's queue, likewise gracefully
//   (see WaitingRoom): every socket of the room may go 2 s after it came.
//
// The bound: a message on a connection the system has taken in is handed on within
// ceil(Q / W) × 2 s of that (the room takes in a socket of the queue for every one of its own
// that may go, and each may go 2 s after it came): 2 s with the defaults. Behind an earlier
// connection of its own address it may wait c_orderHold more, or as long as that one's close
// still hands on what its peer sent before the close (its 2 s at most, and what the system held
// then). A message on a kept-open connection that
// waits for a place is handed on within ceil((W + Q) / P) × c_slice of being sent: from any
// moment every place may yield within c_slice (after the message in hand), so P waiting sockets
// are served in every c_slice, and at most the W of the room and the Q of the queue came before
// it; 4 s with the defaults. The chain's own time for a message in hand comes on top.
namespace {
constexpr int c_defaultMaxConnections = 256;
constexpr qint64 c_defaultMessageBudget = 64 * 1024 * 1024;
// A connection's slice of time at a place while sockets wait for one.
constexpr qint64 c_slice = 2000;
// A connection that has delivered nothing, or of an address beyond its share, may yield after
// this: a machine sends as soon as it has connected.
constexpr qint64 c_grace = 1000;
// A socket's first message waits for an earlier socket of its address at most this long after
// that one was accepted: time for a segment that TCP sends again, not for a peer that holds its
// connection.
constexpr qint64 c_orderHold = 1000;
// A connection handing a message on yields when that is done: looked at again this often.
constexpr qint64 c_handlingRecheck = 100;
// Accepted sockets that may wait in the room. The system's own queue of a listening socket is
// short and served in order: a flood that reconnects as soon as it is closed fills it, and the
// system then turns honest machines' connects away for seconds at a time. Taken into the room
// instead, every waiting peer hands on its first message and is seen by the rule above. Each
// waiting socket costs a descriptor and what it reads, which counts against the bytes all
// unfinished messages may hold, so the room holds a fixed number rather than one per place.
constexpr int c_maxWaiting = 256;
// A flood that pauses for this long has ended; its count is logged then, so a steady flood
// costs two lines rather than one per connection closed or per time the bound is reached.
constexpr qint64 c_quietMs = 10000;

bool eraseFrom(std::vector<Connection*>& list, Connection* connection)
{
    const auto it = std::find(list.begin(), list.end(), connection);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}
} // namespace

Lwjs::Lwjs(QObject* parent)
    : Lwjs(std::make_shared<SystemClock>(), std::make_unique<SystemListener>(), parent)
{
}

Lwjs::Lwjs(std::shared_ptr<ReceiverClock> clock, std::unique_ptr<PeerListener> listener,
           QObject* parent)
    : QObject(parent), m_clock(std::move(clock)),
      m_shared(std::make_unique<ReceiverShared>(m_clock, c_defaultMessageBudget)),
      m_room(c_maxWaiting), m_maxConnections(c_defaultMaxConnections), m_quiet(c_quietMs),
      m_boundQuiet(*m_clock, [this] { endBoundReached(); }),
      m_yields(lcLwjs,
               QStringLiteral("%1 connections in all yielded their places to waiting peers"),
               *m_clock),
      m_yieldDue(*m_clock, [this] { acceptPending(); }),
      m_roomDue(*m_clock, [this] { m_server->spaceFreed(); }),
      m_heldDue(*m_clock, [this] { releaseHeld(); }),
      m_server(std::make_unique<ListeningServer>(std::move(listener), *m_shared,
                                                 static_cast<ListeningServer::Owner&>(*this)))
{
}

Lwjs::~Lwjs()
{
    m_stopping = true;
    if (const int waiting = m_room.count())
        qCAccountWarning(lcLwjs)
            << QStringLiteral("Closing %1 connections that still wait for a place").arg(waiting);
    m_server->stopListening();
    m_yields.end();
    if (m_boundReached)
        endBoundReached();
    for (const std::vector<Connection*>& list : {m_places, m_room.sockets(), m_closing}) {
        for (Connection* connection : list)
            delete connection;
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
    m_room.setMaxWaiting(maxWaiting);
    m_server->spaceFreed();
}

bool Lwjs::acceptPaused() const
{
    return m_server->isAcceptPaused();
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

bool Lwjs::hasSpace() const
{
    return !m_stopping && !m_room.isFull();
}

bool Lwjs::makeSpace()
{
    if (m_stopping)
        return false;
    qint64 mayAt = -1;
    Connection* leaving = m_room.toClose(m_clock->now(), &mayAt);
    if (!leaving) {
        if (mayAt >= 0 && (!m_roomDue.isActive() || m_roomDue.due() > mayAt))
            m_roomDue.startAt(mayAt);
        return false;
    }
    yieldPlace(leaving);
    return !m_room.isFull();
}

void Lwjs::adopt(std::unique_ptr<PeerSocket> socket, const QHostAddress& peer, quint64 order)
{
    std::vector<Connection*>& ofAddress = m_byAddress[peer];
    // The usual peer: a place is free, nobody waits before it, and nothing of its address is on
    // the way still.
    const bool placed = int(m_places.size()) < m_maxConnections && m_room.isEmpty() &&
                        std::none_of(ofAddress.begin(), ofAddress.end(),
                                     [](const Connection* c) { return !c->hasFirstMessage(); });
    auto* connection =
        new Connection(std::move(socket), peer, order, m_timeout, m_noEagerTermination, *m_shared,
                       *this, placed ? Connection::State::Placed : Connection::State::Waiting);
    if (m_messageDeadline.count() != 0)
        connection->setMessageDeadline(m_messageDeadline);
    ofAddress.push_back(connection);
    if (placed) {
        m_places.push_back(connection);
        ++m_placesPerAddress[peer];
    } else {
        if (int(m_places.size()) >= m_maxConnections)
            ++m_heldBack;
        m_room.add(connection);
        acceptPending();
    }
    noteBound();
}

bool Lwjs::earlierPending(const Connection& connection, qint64 now, qint64* until) const
{
    bool pending = false;
    const auto ofAddress = m_byAddress.constFind(connection.peerAddress());
    if (ofAddress == m_byAddress.constEnd())
        return false;
    for (const Connection* other : ofAddress.value()) {
        if (other == &connection || other->order() > connection.order() || other->isClosed())
            continue;
        // A connection for one message hands on nothing after its first: what more it holds is
        // counted, never delivered, so it holds back no later one (and the main road asks the
        // system for nothing here).
        if (!m_noEagerTermination && other->firstHandedOn())
            continue;
        // Closing, it still hands on what its peer sent before it saw the close, and kept open
        // in the room, what its peer sent after its first message (also while that first is
        // still held, for it goes before this one's): what it holds goes first.
        // Only a close that began before this socket came counts: a machine connects anew once
        // it has seen the close, and closes that begin later cannot hold a machine's message
        // one after another.
        // At a place it frames what came within a turn or two: what it holds goes first too,
        // for c_orderHold at most, so a peer that floods one connection of a gateway does not
        // hold the others' first messages.
        const bool heldBefore =
            other->isClosing() ? other->closingSince() <= connection.acceptedAt()
            : other->state() == Connection::State::Waiting
                ? other->hasFirstMessage()
                : other->firstHandedOn() && now < connection.acceptedAt() + c_orderHold;
        // One that still holds its first message hands it on first, as soon as the earlier ones
        // it waits for let it: the wait does not add up along an address's sockets.
        if ((heldBefore && other->hasPending()) || other->holdsFirst()) {
            pending = true;
            if (until)
                *until = std::min(*until, now + c_handlingRecheck);
            continue;
        }
        if (other->isClosing() || other->firstHandedOn())
            continue;
        const qint64 releasedAt = other->acceptedAt() + c_orderHold;
        if (releasedAt <= now)
            continue;
        pending = true;
        if (until)
            *until = std::min(*until, releasedAt);
    }
    return pending;
}

bool Lwjs::holdFirst(Connection* connection)
{
    if (m_stopping)
        return false;
    qint64 until = std::numeric_limits<qint64>::max();
    if (!earlierPending(*connection, m_clock->now(), &until))
        return false;
    m_held.push_back(connection);
    if (until != std::numeric_limits<qint64>::max() &&
        (!m_heldDue.isActive() || m_heldDue.due() > until))
        m_heldDue.startAt(until);
    return true;
}

void Lwjs::releaseHeld()
{
    // A release only schedules the socket's turn: one reading of the clock serves the pass.
    const qint64 now = m_clock->now();
    qint64 until = std::numeric_limits<qint64>::max();
    // The socket just before in the list, found still held in this pass: a later one of its
    // address waits for it (earlierPending says so whatever else it finds) and is looked at
    // again when it hands its first message on, or on the recheck at the latest. Machines that
    // connect for every message are held in the order they came, so each is looked at once.
    const Connection* stillHeld = nullptr;
    for (size_t i = 0; i < m_held.size();) {
        Connection* held = m_held.at(i);
        const bool behind = stillHeld && m_held.at(i - 1) == stillHeld &&
                            stillHeld->order() < held->order() && !stillHeld->isClosed() &&
                            stillHeld->holdsFirst() &&
                            stillHeld->peerAddress() == held->peerAddress();
        if (behind)
            until = std::min(until, now + c_handlingRecheck);
        if (behind || earlierPending(*held, now, &until)) {
            stillHeld = held;
            ++i;
            continue;
        }
        stillHeld = nullptr;
        m_held.erase(m_held.begin() + long(i));
        held->releaseFirst();
    }
    if (!m_held.empty() && until != std::numeric_limits<qint64>::max())
        m_heldDue.startAt(until);
}

void Lwjs::firstHandedOn(Connection* connection)
{
    // A connection for one message holds back no later socket once its message is handed on
    // (see earlierPending): it leaves its address's sockets, and the main road keeps them few.
    if (!m_noEagerTermination)
        forgetOfAddress(connection);
    if (!m_held.empty())
        releaseHeld();
    // Kept open, a socket of the room wants a place now.
    if (connection->state() == Connection::State::Waiting)
        acceptPending();
}

void Lwjs::place(Connection* connection)
{
    m_room.remove(connection);
    m_places.push_back(connection);
    ++m_placesPerAddress[connection->peerAddress()];
    connection->takePlace();
    m_server->spaceFreed();
}

void Lwjs::acceptPending()
{
    if (m_acceptingNow || m_stopping)
        return;
    m_acceptingNow = true;
    while (!m_room.isEmpty()) {
        Connection* next = m_room.nextToServe();
        if (!next)
            break;
        if (int(m_places.size()) >= m_maxConnections) {
            // A socket of the room reads its first message where it is: only one that has
            // handed it on and is kept open needs a place, to read on.
            if (!m_noEagerTermination || !next->firstHandedOn() || !makeRoom(*next))
                break;
            // Yielding a place may have set off more: whom to serve is looked at anew.
            continue;
        }
        place(next);
    }
    m_acceptingNow = false;
    noteBound();
}

bool Lwjs::makeRoom(const Connection& newcomer)
{
    // The addresses that hold or want places.
    const int addresses = m_placesPerAddress.size() + m_room.addressesBeyond(m_placesPerAddress);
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
        const bool overShare = held > share && connection->peerAddress() != newcomer.peerAddress();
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
        qCAccountWarning(lcLwjs) << QStringLiteral(
                                        "Peers wait for a place: connections yield theirs in "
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
    // Whom the peer waiting with the system is, is unknown: a socket of the room that may go,
    // or else a connection that has delivered nothing past its grace, of the address holding
    // the most, the one held longest.
    if (Connection* leaving = m_room.toClose(m_clock->now(), nullptr)) {
        yieldPlace(leaving);
        return;
    }
    Connection* victim = nullptr;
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
    if (hadPlace)
        leavePlace(connection);
    else if (!m_room.remove(connection))
        return;
    m_closing.push_back(connection);
    // Each holds a descriptor for a moment: a flood closed faster than its peers go cuts the
    // moment short for the oldest, which still hands on what the system holds for it.
    if (int(m_closing.size()) > m_maxConnections + m_room.maxWaiting()) {
        const auto oldest = std::find_if(m_closing.begin(), m_closing.end(),
                                         [](const Connection* c) { return !c->isHandling(); });
        if (oldest != m_closing.end())
            (*oldest)->finishAtOnce();
    }
    acceptPending();
    m_server->spaceFreed();
}

bool Lwjs::forgetOfAddress(Connection* connection)
{
    auto ofAddress = m_byAddress.find(connection->peerAddress());
    if (ofAddress == m_byAddress.end())
        return false;
    const bool listed = eraseFrom(ofAddress.value(), connection);
    if (ofAddress.value().empty())
        m_byAddress.erase(ofAddress);
    return listed;
}

void Lwjs::connectionFinished(Connection* connection)
{
    const bool hadPlace = std::find(m_places.begin(), m_places.end(), connection) != m_places.end();
    if (hadPlace)
        leavePlace(connection);
    else if (!m_room.remove(connection))
        eraseFrom(m_closing, connection);
    eraseFrom(m_held, connection);
    // One no longer among its address's sockets holds back no other (see earlierPending), so its
    // end releases none: the main road spares a look at every held socket.
    const bool mayHoldBack = forgetOfAddress(connection);
    // Possibly from inside its own work.
    m_shared->retire(connection);
    if (m_stopping)
        return;
    // Its socket is closed.
    m_server->descriptorFreed();
    if (!m_held.empty() && mayHoldBack)
        releaseHeld();
    acceptPending();
    m_server->spaceFreed();
}

bool Lwjs::makeBudget(Connection* connection, qint64 bytes)
{
    std::vector<Connection*> holders = m_places;
    holders.insert(holders.end(), m_room.sockets().begin(), m_room.sockets().end());
    holders.insert(holders.end(), m_closing.begin(), m_closing.end());
    return makeBudgetFor(*m_shared, holders, *connection, bytes, m_clock->now());
}

void Lwjs::noteBound()
{
    // Told once for a burst of reaching it, however often the count goes up and down meanwhile.
    if (int(m_places.size()) >= m_maxConnections) {
        m_boundQuiet.stop();
        if (!m_boundReached) {
            m_boundReached = true;
            qCAccountWarning(lcLwjs)
                << QStringLiteral("%1 connections are open, the most allowed; no "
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
    qCAccountWarning(lcLwjs) << QStringLiteral(
                                    "Accepting connections again (%1 of at most %2 open); %3 "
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
    m_roomDue.stop();
    m_heldDue.stop();
    StopAccount account(*m_clock);
    std::vector<Connection*> all = m_places;
    all.insert(all.end(), m_room.sockets().begin(), m_room.sockets().end());
    all.insert(all.end(), m_closing.begin(), m_closing.end());
    // In the order accepted: one machine's messages arrive in the order it sent them.
    std::sort(all.begin(), all.end(),
              [](const Connection* a, const Connection* b) { return a->order() < b->order(); });
    for (Connection* connection : all)
        connection->handOnAtStop(account);
    account.tell();
}
