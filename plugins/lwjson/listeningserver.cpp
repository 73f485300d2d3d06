#include "listeningserver.h"

#include "connection.h"
#include "lwjslogging.h"
#include "receivershared.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

namespace {
// How long a socket of a full room may go without bytes of its message before it may be closed
// for a peer waiting in the system's queue. A machine's message follows its connect within a
// round trip, and a long one keeps coming.
constexpr qint64 c_roomGrace = 1000;
// How long a socket closed to make room in the room goes on reading; as for a connection.
constexpr qint64 c_closingTime = 2000;
// What a waiting socket reads at a time.
constexpr qint64 c_readChunk = 64 * 1024;
// After a failed accept, or one that came near the limit of open files: short, so that machines
// wait little once descriptors are free again, and long enough that trying costs nothing worth
// measuring.
constexpr qint64 c_acceptPause = 500;
// Descriptors below the process's limit that accepting leaves to the rest of the program: the
// uploads (64 at most), the DQP and PLC connections, the log file. A quarter of the limit when
// that is less.
constexpr quint64 c_descriptorReserve = 64;
// The limit of open files is read again at least this often while accepting.
constexpr qint64 c_limitAge = 1000;
// Short of descriptors, the peers taken from the system's queue in one go to sort them out.
constexpr int c_sortOutBatch = 64;

quint64 reserveOf(quint64 limit)
{
    return std::min(c_descriptorReserve, limit / 4);
}

// Why an accept failed, with the limit that was reached where it is known.
QString acceptFailure(int error, quint64 limit)
{
    QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (error == EMFILE && limit != 0)
        reason += QStringLiteral(" (this process may have %1 files open at once)").arg(limit);
    else if (error == ENFILE)
        reason += QStringLiteral(" (the system's limit of open files is reached)");
    return reason;
}

// Why accepting must wait for a descriptor, or an empty text when it may take a connection: an
// accept takes the lowest free number, so taking only numbers below the limit less the reserve,
// accepting never eats into the reserve, whichever numbers closed connections left free.
QString shortOfDescriptors(const PeerListener::Descriptors& now, quint64 reserve)
{
    if (now.limit == 0)
        return QString();
    if (now.lowestFree < 0)
        return acceptFailure(now.error, now.limit);
    if (quint64(now.lowestFree) + reserve < now.limit)
        return QString();
    return QStringLiteral("this process may have %1 files open at once, and the last %2 are kept "
                          "for the rest of the program")
        .arg(now.limit)
        .arg(reserveOf(now.limit));
}
} // namespace

struct ListeningServer::Waiting
{
    Waiting(ListeningServer& server, ReceiverClock& clock)
        : closingTimer(clock, [&server, this] { server.closingOver(this); })
    {
    }

    std::unique_ptr<PeerSocket> socket;
    QHostAddress peer;
    // When it was accepted, and its place in line.
    quint64 order = 0;
    quint64 line = 0;
    QByteArray read;
    // Nesting of the first message so far.
    qint64 depth = 0;
    bool holdsMessage = false;
    qint64 acceptedAt = 0;
    // When bytes of its message last came; when it was accepted before any did.
    qint64 progressAt = 0;
    // Its share of the bytes that all unfinished messages may hold.
    qint64 charged = 0;
    bool peerGone = false;
    // Reading waits until the bytes of all unfinished messages leave room.
    bool heldByBudget = false;
    // Read as much as a message may hold without a whole one.
    bool full = false;
    bool counted = false;
    ReceiverClock::Timer closingTimer;
};

ListeningServer::ListeningServer(std::unique_ptr<PeerListener> listener, int maxWaiting,
                                 ReceiverShared& shared, Owner& owner)
    : m_listener(std::move(listener)), m_shared(shared), m_owner(owner),
      m_maxWaiting(std::max(1, maxWaiting)), m_roomDue(*shared.clock, [this] { updateWatch(); }),
      m_resume(*shared.clock, [this] { tryResuming(); }),
      m_acceptFailures(lcLwjs,
                       QStringLiteral("Accepting connections paused %1 times in all for want of "
                                      "descriptors or memory"),
                       *shared.clock)
{
    m_listener->setReadyHandler([this] { acceptWaiting(); });
}

ListeningServer::~ListeningServer()
{
    stopListening();
    for (auto* list : {&m_waiting, &m_closing}) {
        for (auto& waiting : *list)
            m_shared.budget.recharge(waiting->charged, 0);
    }
}

qint64 ListeningServer::now() const
{
    return m_shared.now();
}

void ListeningServer::setMaxWaiting(int maxWaiting)
{
    m_maxWaiting = std::max(1, maxWaiting);
    updateWatch();
}

bool ListeningServer::startListening(const QHostAddress& address, quint16 port)
{
    stopListening();
    if (!m_listener->listen(address, port))
        return false;
    updateWatch();
    return true;
}

void ListeningServer::stopListening()
{
    m_paused = false;
    m_resume.stop();
    m_roomDue.stop();
    m_listener->close();
}

QList<ListeningServer::WaitingPeer> ListeningServer::waitingPeers() const
{
    QList<WaitingPeer> peers;
    for (int i = 0; i < int(m_waiting.size()); ++i)
        peers.append(peerAt(i));
    return peers;
}

ListeningServer::WaitingPeer ListeningServer::peerAt(int index) const
{
    const Waiting& waiting = *m_waiting.at(size_t(index));
    return {waiting.peer, waiting.holdsMessage, waiting.read.size(), waiting.peerGone};
}

int ListeningServer::addressesBeyond(const QHash<QHostAddress, int>& others) const
{
    int beyond = 0;
    for (auto it = m_perAddress.cbegin(); it != m_perAddress.cend(); ++it) {
        if (!others.contains(it.key()))
            ++beyond;
    }
    return beyond;
}

int ListeningServer::takeNewlyWaitingCount()
{
    int count = 0;
    for (auto& waiting : m_waiting) {
        if (!waiting->counted) {
            waiting->counted = true;
            ++count;
        }
    }
    return count;
}

int ListeningServer::nextToServe() const
{
    if (m_waiting.size() <= 1)
        return m_waiting.empty() ? -1 : 0;
    // Only the earliest of an address may go: its peers are served in the order they came.
    QHash<QHostAddress, quint64> earliest;
    for (const auto& waiting : m_waiting) {
        auto it = earliest.find(waiting->peer);
        if (it == earliest.end())
            earliest.insert(waiting->peer, waiting->order);
        else if (waiting->order < it.value())
            it.value() = waiting->order;
    }
    int next = -1;
    // A whole message first; in line, so the first of equals has waited longest.
    for (int i = 0; i < int(m_waiting.size()); ++i) {
        const Waiting& waiting = *m_waiting.at(size_t(i));
        if (waiting.order != earliest.value(waiting.peer))
            continue;
        if (waiting.holdsMessage)
            return i;
        if (next < 0)
            next = i;
    }
    return next;
}

ListeningServer::Taken ListeningServer::take(int index)
{
    std::unique_ptr<Waiting> waiting = std::move(m_waiting.at(size_t(index)));
    m_waiting.erase(m_waiting.begin() + index);
    if (--m_perAddress[waiting->peer] <= 0)
        m_perAddress.remove(waiting->peer);
    // What it read goes with it; the connection holds it apart from the bound.
    m_shared.budget.recharge(waiting->charged, 0);
    waiting->socket->setReadyHandler(nullptr);
    waiting->socket->setWatched(false);
    Taken taken{std::move(waiting->socket), waiting->peer, waiting->order,
                std::move(waiting->read)};
    updateWatch();
    return taken;
}

std::vector<ListeningServer::Taken> ListeningServer::takeAll()
{
    std::vector<Taken> all;
    for (auto* list : {&m_waiting, &m_closing}) {
        for (auto& waiting : *list) {
            m_shared.budget.recharge(waiting->charged, 0);
            waiting->closingTimer.stop();
            waiting->socket->setReadyHandler(nullptr);
            waiting->socket->setWatched(false);
            all.push_back({std::move(waiting->socket), waiting->peer, waiting->order,
                           std::move(waiting->read)});
        }
        list->clear();
    }
    m_perAddress.clear();
    std::sort(all.begin(), all.end(),
              [](const Taken& a, const Taken& b) { return a.order < b.order; });
    updateWatch();
    return all;
}

void ListeningServer::descriptorFreed()
{
    if (m_paused)
        tryResuming();
}

void ListeningServer::acceptWaiting()
{
    if (m_accepting)
        return;
    m_accepting = true;
    while (m_listener->isListening() && !m_paused) {
        if (int(m_waiting.size()) >= m_maxWaiting && !makeRoomInRoom())
            break;
        PeerListener::Accepted accepted = m_listener->accept();
        if (!accepted.socket) {
            if (accepted.error != 0) {
                pause(acceptFailure(accepted.error, m_listener->limit(true)));
                sortOutQueue();
                releaseDescriptor();
            }
            break;
        }
        const int descriptor = accepted.descriptor;
        adopt(std::move(accepted));
        if (shortAfterAccepting(descriptor)) {
            pause(
                shortOfDescriptors(m_listener->descriptors(), reserveOf(m_listener->limit(false))));
            break;
        }
    }
    m_accepting = false;
    updateWatch();
}

bool ListeningServer::shortAfterAccepting(int descriptor)
{
    const qint64 at = now();
    const bool readAgain =
        descriptor > m_highestAccepted || m_limitReadAt < 0 || at - m_limitReadAt >= c_limitAge;
    if (readAgain) {
        m_highestAccepted = descriptor;
        m_limitReadAt = at;
    }
    const quint64 limit = m_listener->limit(readAgain);
    // The next accept takes a higher number unless one below was freed: it must stay below the
    // reserve too.
    return limit != 0 && descriptor >= 0 && quint64(descriptor) + 1 + reserveOf(limit) >= limit;
}

void ListeningServer::adopt(PeerListener::Accepted accepted)
{
    const quint64 order = m_nextOrder++;
    // The usual peer: a place is free, and nobody waits before it.
    if (m_waiting.empty() && m_owner.takeAtOnce(accepted.socket, accepted.peer, order))
        return;
    auto waiting = std::make_unique<Waiting>(*this, *m_shared.clock);
    Waiting* raw = waiting.get();
    raw->socket = std::move(accepted.socket);
    raw->peer = accepted.peer;
    raw->order = order;
    raw->line = m_nextLine++;
    raw->acceptedAt = now();
    raw->progressAt = raw->acceptedAt;
    raw->socket->setReadyHandler([this, raw] { waitingReady(raw); });
    raw->socket->setWatched(true);
    ++m_perAddress[raw->peer];
    m_waiting.push_back(std::move(waiting));
    m_owner.waitingChanged();
}

void ListeningServer::readAhead(Waiting& waiting)
{
    MessageBudget& budget = m_shared.budget;
    while (!waiting.holdsMessage && !waiting.peerGone) {
        // Bytes before the first brace count too: they are what a message of the largest size
        // may be preceded by, and no more.
        const qint64 left =
            qint64(Connection::c_maxMessageSize) + c_readChunk - waiting.read.size();
        if (left <= 0) {
            waiting.full = true;
            break;
        }
        qint64 want = std::min(c_readChunk, left);
        if (budget.limit() > 0) {
            want = std::min(want, budget.limit() - budget.used());
            waiting.heldByBudget = want <= 0;
            if (waiting.heldByBudget)
                break;
        }
        const QByteArray bytes = waiting.socket->read(want);
        if (bytes.isEmpty()) {
            waiting.peerGone = waiting.socket->atEnd();
            break;
        }
        budget.recharge(waiting.charged, waiting.charged + bytes.size());
        waiting.charged += bytes.size();
        // Counts braces as the framing does: bytes before the first are no part of a message.
        bool messageBytes = waiting.depth > 0;
        for (const char c : bytes) {
            if (c == '{') {
                ++waiting.depth;
                messageBytes = true;
            } else if (c == '}' && waiting.depth > 0 && --waiting.depth == 0) {
                waiting.holdsMessage = true;
                break;
            }
        }
        if (messageBytes)
            waiting.progressAt = now();
        waiting.read += bytes;
        if (bytes.size() < want)
            break;
    }
    waiting.socket->setWatched(!waiting.holdsMessage && !waiting.peerGone &&
                               !waiting.heldByBudget && !waiting.full);
}

void ListeningServer::waitingReady(Waiting* waiting)
{
    const bool held = waiting->holdsMessage;
    readAhead(*waiting);
    if (waiting->holdsMessage) {
        if (!held)
            m_owner.waitingChanged();
        return;
    }
    if (!waiting->peerGone)
        return;
    // A peer that left without a whole message sent nothing that could ever be delivered: its
    // place in the room goes at once.
    const auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                                 [waiting](const auto& w) { return w.get() == waiting; });
    if (it == m_waiting.end())
        return;
    std::unique_ptr<Waiting> gone = std::move(*it);
    m_waiting.erase(it);
    if (--m_perAddress[gone->peer] <= 0)
        m_perAddress.remove(gone->peer);
    release(std::move(gone));
    // The next of its address may go now.
    m_owner.waitingChanged();
    updateWatch();
}

int ListeningServer::roomCandidate(qint64* due) const
{
    const qint64 at = now();
    int candidate = -1;
    qint64 earliest = -1;
    // The address with the most sockets here, then the one accepted first.
    std::pair<int, qint64> best;
    for (int i = 0; i < int(m_waiting.size()); ++i) {
        const Waiting& waiting = *m_waiting.at(size_t(i));
        if (waiting.holdsMessage || waiting.heldByBudget)
            continue;
        const qint64 mayGoAt = waiting.full ? at : waiting.progressAt + c_roomGrace;
        if (mayGoAt > at) {
            if (earliest < 0 || mayGoAt < earliest)
                earliest = mayGoAt;
            continue;
        }
        const std::pair<int, qint64> rank(m_perAddress.value(waiting.peer), -qint64(waiting.order));
        if (candidate < 0 || rank > best) {
            candidate = i;
            best = rank;
        }
    }
    if (due)
        *due = candidate >= 0 ? at : earliest;
    return candidate;
}

bool ListeningServer::makeRoomInRoom()
{
    qint64 due = -1;
    const int candidate = roomCandidate(&due);
    if (candidate < 0) {
        if (due >= 0)
            m_roomDue.startAt(due);
        return false;
    }
    if (!m_listener->peerWaiting())
        return false;
    closeInRoom(candidate);
    return true;
}

void ListeningServer::closeInRoom(int index)
{
    std::unique_ptr<Waiting> closing = std::move(m_waiting.at(size_t(index)));
    m_waiting.erase(m_waiting.begin() + index);
    if (--m_perAddress[closing->peer] <= 0)
        m_perAddress.remove(closing->peer);
    if (!closing->socket->shutdownWrite()) {
        release(std::move(closing));
        return;
    }
    Waiting* raw = closing.get();
    raw->socket->setReadyHandler([this, raw] { closingReady(raw); });
    raw->closingTimer.start(c_closingTime);
    m_closing.push_back(std::move(closing));
    // Each holds a descriptor for a moment: a flood closed faster than its peers go cuts the
    // moment short for the oldest, which still reads what the system holds for it.
    if (int(m_closing.size()) > m_maxWaiting)
        closingOver(m_closing.front().get());
    m_owner.waitingChanged();
}

void ListeningServer::closingReady(Waiting* waiting)
{
    readAhead(*waiting);
    if (waiting->holdsMessage)
        backInLine(waiting);
    else if (waiting->peerGone)
        closingOver(waiting);
}

void ListeningServer::closingOver(Waiting* waiting)
{
    const auto it = std::find_if(m_closing.begin(), m_closing.end(),
                                 [waiting](const auto& w) { return w.get() == waiting; });
    if (it == m_closing.end())
        return;
    // What came last may complete its message.
    if (!waiting->holdsMessage && !waiting->peerGone)
        readAhead(*waiting);
    if (waiting->holdsMessage) {
        backInLine(waiting);
        return;
    }
    std::unique_ptr<Waiting> done = std::move(*it);
    m_closing.erase(it);
    release(std::move(done));
    descriptorFreed();
}

void ListeningServer::backInLine(Waiting* waiting)
{
    const auto it = std::find_if(m_closing.begin(), m_closing.end(),
                                 [waiting](const auto& w) { return w.get() == waiting; });
    if (it == m_closing.end())
        return;
    std::unique_ptr<Waiting> back = std::move(*it);
    m_closing.erase(it);
    back->closingTimer.stop();
    back->line = m_nextLine++;
    back->socket->setReadyHandler([this, waiting] { waitingReady(waiting); });
    ++m_perAddress[back->peer];
    m_waiting.push_back(std::move(back));
    m_owner.waitingChanged();
    updateWatch();
}

void ListeningServer::release(std::unique_ptr<Waiting> waiting)
{
    m_shared.budget.recharge(waiting->charged, 0);
    waiting->closingTimer.stop();
    waiting->socket->setReadyHandler(nullptr);
    // Possibly from inside one of its own signals.
    m_shared.retire(std::move(waiting->socket));
    descriptorFreed();
}

void ListeningServer::sortOutQueue()
{
    // Twice a second at most: the queue holds few, and a flood that connects again at once
    // would otherwise be taken as fast as it comes.
    const qint64 at = now();
    if (m_sortedOutAt >= 0 && at - m_sortedOutAt < c_acceptPause)
        return;
    m_sortedOutAt = at;
    for (int i = 0; i < c_sortOutBatch && m_listener->peerWaiting(); ++i) {
        const PeerListener::Descriptors descriptors = m_listener->descriptors();
        if (descriptors.limit != 0 &&
            (descriptors.lowestFree < 0 ||
             quint64(descriptors.lowestFree) + reserveOf(descriptors.limit) / 2 >=
                 descriptors.limit))
            return;
        if (int(m_waiting.size()) >= m_maxWaiting && !makeRoomInRoom())
            return;
        PeerListener::Accepted accepted = m_listener->accept();
        if (!accepted.socket)
            return;
        adopt(std::move(accepted));
    }
}

void ListeningServer::releaseDescriptor()
{
    if (!m_listener->peerWaiting())
        return;
    const int candidate = roomCandidate(nullptr);
    if (candidate >= 0)
        closeInRoom(candidate);
    else
        m_owner.descriptorWanted();
}

void ListeningServer::pause(const QString& reason)
{
    m_paused = true;
    updateWatch();
    m_resume.start(c_acceptPause);
    if (m_acceptFailures.begins()) {
        qCWarning(lcLwjs) << QStringLiteral("Not accepting connections for now: %1; trying again "
                                            "every %2 ms and whenever a connection closes")
                                 .arg(reason)
                                 .arg(c_acceptPause);
    }
}

void ListeningServer::resume()
{
    m_paused = false;
    m_resume.stop();
    updateWatch();
}

void ListeningServer::tryResuming()
{
    if (!m_paused)
        return;
    const PeerListener::Descriptors descriptors = m_listener->descriptors();
    if (!shortOfDescriptors(descriptors, reserveOf(descriptors.limit)).isEmpty()) {
        if (!m_resume.isActive()) {
            m_acceptFailures.begins();
            m_resume.start(c_acceptPause);
        }
        sortOutQueue();
        releaseDescriptor();
        return;
    }
    m_highestAccepted = -1;
    resume();
}

void ListeningServer::updateWatch()
{
    if (!m_listener->isListening())
        return;
    bool watch = !m_paused;
    // A full room listens only while it could make room, so that the listening socket does not
    // wake it again and again for a peer that has to wait.
    if (watch && int(m_waiting.size()) >= m_maxWaiting) {
        qint64 due = -1;
        watch = roomCandidate(&due) >= 0;
        if (!watch && due >= 0)
            m_roomDue.startAt(due);
    }
    m_listener->setWatched(watch);
}
