#include "connection.h"

#include "pluginapi/accountlines.h"
#include "jsonparser.h"
#include "lwjslogging.h"
#include "peersocket.h"
#include "receivershared.h"
#include "stopaccount.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {
// Even over a slow link a message of the largest size arrives well within this.
constexpr std::chrono::milliseconds c_defaultMessageDeadline{60000};
// How long a connection that closes gracefully goes on reading after it has shut its sending
// side. A peer that looks before it sends sees the close within a round trip; this is for the
// message it had already sent, or was sending, when the close came. A peer that keeps its side
// open beyond it holds nothing more than one descriptor for this long.
constexpr qint64 c_closingTime = 2000;
// What a connection reads of its peer at a time; the rest waits with the system, where TCP holds
// a peer that floods back rather than this process's memory.
constexpr qint64 c_readChunk = 64 * 1024;
// Messages a connection frames and hands on in one turn of the event loop; what is left of its
// bytes waits for the next turn. A block of small messages can hold hundreds of thousands of
// them: framed at once, one peer would keep every other peer, the timers and the stop waiting
// for seconds.
constexpr int c_messagesPerTurn = 64;
} // namespace

Connection::Connection(std::unique_ptr<PeerSocket> socket, const QHostAddress& peer, quint64 order,
                       std::chrono::milliseconds timeout, bool noEagerTermination,
                       ReceiverShared& shared, Owner& owner, State state)
    : m_socket(std::move(socket)), m_shared(shared), m_owner(owner),
      m_splitter('{', '}', c_maxMessageSize, false,
                 [this](const QByteArray& message) { messageComplete(message); }),
      m_peer(peer), m_order(order), m_timer(*shared.clock, [this] { timerFired(); }),
      m_turn(*shared.clock, [this] { readTurn(); }), m_timeout(timeout),
      m_messageDeadline(std::max(timeout, c_defaultMessageDeadline)), m_state(state),
      m_noEagerTermination(noEagerTermination)
{
    m_splitter.setOverflowLines(&m_shared.oversized);
    m_acceptedAt = m_shared.now();
    m_placedAt = m_acceptedAt;
    m_lastActivityAt = m_acceptedAt;
    m_socket->setReadyHandler([this] { readTurn(); });
    scheduleTimer();
    m_socket->setWatched(true);
}

Connection::~Connection()
{
    m_socket->setReadyHandler(nullptr);
    releaseUnfinished();
}

void Connection::setMessageDeadline(std::chrono::milliseconds deadline)
{
    m_messageDeadline = std::max(m_timeout, deadline);
    m_timer.stop();
    scheduleTimer();
}

qint64 Connection::heldMs() const
{
    return m_shared.now() - m_placedAt;
}

bool Connection::hasPending() const
{
    return hasUnread() || (!m_closed && m_socket->bytesAvailable() > 0);
}

bool Connection::paused() const
{
    return m_holding ||
           (m_state == State::Waiting && m_noEagerTermination && m_completedMessages > 0);
}

void Connection::takePlace()
{
    if (m_state != State::Waiting)
        return;
    m_state = State::Placed;
    m_placedAt = m_shared.now();
    scheduleTurn();
}

void Connection::releaseFirst()
{
    if (!m_holding || m_releasing)
        return;
    m_releasing = true;
    scheduleTurn();
}

void Connection::deliver(const QVariantMap& data)
{
    if (m_owner.handOn(m_peer, data))
        m_delivered = true;
}

void Connection::readTurn()
{
    if (m_closed || m_handling)
        return;
    m_turn.stop();
    if (m_releasing) {
        m_releasing = false;
        m_holding = false;
        m_handling = true;
        const QVariantMap first = std::move(m_heldFirst);
        m_heldFirst.clear();
        deliver(first);
        m_handling = false;
        if (!m_closed)
            m_owner.firstHandedOn(this);
        if (m_closed) {
            if (m_finishPending) {
                m_finishPending = false;
                m_owner.connectionFinished(this);
            }
            return;
        }
    }
    // One for one message whose first waited: what came after it is counted now.
    if (!m_noEagerTermination && !m_holding && m_completedMessages > 0) {
        dropAfterFirst();
        return;
    }
    if (paused()) {
        waitPaused();
        return;
    }
    m_handling = true;
    m_socket->setWatched(false);
    // Whether the socket gave less than was asked: nothing more is there for now.
    bool drained = false;
    if (m_unframedFrom >= m_unframed.size()) {
        qint64 want = c_readChunk;
        if (m_readLimit >= 0)
            want = std::min(want, m_readLimit);
        m_unframed = want > 0 ? m_socket->read(want) : QByteArray();
        m_unframedFrom = 0;
        m_bytesRead += m_unframed.size();
        if (m_readLimit >= 0)
            m_readLimit -= m_unframed.size();
        drained = m_unframed.size() < want || want == 0;
    }
    const int completedBefore = m_completedMessages;
    // A connection for one message frames one, and so does every connection up to its first: the
    // first may have to wait before it is handed on, and nothing after it may pass it.
    const int bound = m_noEagerTermination && m_completedMessages > 0 ? c_messagesPerTurn : 1;
    m_unframedFrom = m_splitter.receiveData(m_unframed, m_unframedFrom, bound);
    if (!m_noEagerTermination && m_completedMessages > 0 && !m_holding)
        dropAfterFirst();
    if (m_unframedFrom >= m_unframed.size()) {
        m_unframed = QByteArray();
        m_unframedFrom = 0;
    }
    if (!m_closed) {
        noteActivity(completedBefore);
        chargeUnfinished();
    }
    m_handling = false;

    if (m_closed) {
        if (m_finishPending) {
            m_finishPending = false;
            m_owner.connectionFinished(this);
        }
        return;
    }
    // The chain behind a message may have waited in an event loop of its own: what is left, of
    // this block or in the socket, is framed in the next turn, after the other peers, the timers
    // and a stop. A peer that has gone is closed once all it sent is framed, as is one whose
    // graceful close is over once what the system held then is.
    if (paused()) {
        waitPaused();
        return;
    }
    if (hasUnread() || !drained)
        scheduleTurn();
    else if (m_socket->atEnd()) {
        m_peerFinished = true;
        close();
    } else if (m_finishing && m_readLimit <= 0)
        close();
    else
        m_socket->setWatched(true);
}

void Connection::waitPaused()
{
    // Waiting for a place with nothing more read, a peer that has gone is seen at once; what
    // more it sends waits with the system.
    if (m_holding || hasUnread() || m_socket->bytesAvailable() > 0) {
        m_socket->setWatched(false);
        return;
    }
    m_unframed = m_socket->read(1);
    m_unframedFrom = 0;
    m_bytesRead += m_unframed.size();
    if (m_unframed.isEmpty() && m_socket->atEnd()) {
        m_peerFinished = true;
        close();
        return;
    }
    m_socket->setWatched(m_unframed.isEmpty());
}

void Connection::scheduleTurn()
{
    if (!m_turn.isActive())
        m_turn.start(0);
}

void Connection::messageComplete(const QByteArray& message)
{
    ++m_completedMessages;
    // Complete: the chain may take its time with it, and the deadline only holds the next one.
    const qint64 at = m_shared.now();
    m_messageStartedAt = -1;
    m_lastActivityAt = at;
    const QVariantMap data = JsonParser::parse(message, &m_shared.parseErrors, &m_shared.repairs);
    if (m_atOnce) {
        if (!m_stop || m_stop->takeMessage())
            deliver(data);
        return;
    }
    if (m_completedMessages == 1 && m_owner.holdFirst(this)) {
        m_heldFirst = data;
        m_holding = true;
        return;
    }
    deliver(data);
    if (m_completedMessages == 1 && !m_closed)
        m_owner.firstHandedOn(this);
}

void Connection::dropAfterFirst()
{
    countAfterFirst();
    close();
}

void Connection::countAfterFirst()
{
    int rest = 0;
    if (m_unframedFrom < m_unframed.size()) {
        // Framed as the connection would have framed them, only counted.
        CharCountStreamsplitter counter('{', '}', c_maxMessageSize, false,
                                        [&rest](const QByteArray& message) {
                                            if (!message.isEmpty())
                                                ++rest;
                                        });
        counter.setOverflowLines(&m_shared.oversized);
        counter.receiveData(m_unframed, m_unframedFrom, std::numeric_limits<int>::max());
    }
    if (rest > 0 && m_shared.afterFirst.add(rest)) {
        qCAccountWarning(lcLwjs) << QStringLiteral(
                                        "Dropped %1 whole messages that came after the first "
                                        "on a connection from %2: a connection carries one "
                                        "message unless noEagerTermination is set")
                                        .arg(rest)
                                        .arg(m_peer.toString());
    }
    m_unframed = QByteArray();
    m_unframedFrom = 0;
}

void Connection::timerFired()
{
    // The time for closing gracefully has passed.
    if (m_draining) {
        finishNow();
        return;
    }
    const qint64 at = m_shared.now();
    // A message in hand further down the chain is activity of its own.
    if (m_handling) {
        m_lastActivityAt = at;
        scheduleTimer();
        return;
    }
    if (m_messageStartedAt >= 0 && at - m_messageStartedAt >= m_messageDeadline.count()) {
        if (m_shared.deadlineCloses.begins()) {
            qCAccountWarning(lcLwjs)
                << QStringLiteral("Closing the connection from %1: its message is "
                                  "not complete %2 ms after its first byte")
                       .arg(m_peer.toString())
                       .arg(m_messageDeadline.count());
        }
        close();
        return;
    }
    if (m_timeout.count() != 0 && at - m_lastActivityAt >= m_timeout.count())
        closeGracefully();
    else
        scheduleTimer();
}

void Connection::scheduleTimer()
{
    if (m_timeout.count() == 0 || m_closed || m_draining)
        return;
    qint64 due = m_lastActivityAt + m_timeout.count();
    if (m_messageStartedAt >= 0)
        due = std::min(due, m_messageStartedAt + m_messageDeadline.count());
    // Moving the timer at every read would cost more than the read: one that is due too early
    // finds nothing to do and schedules itself anew.
    if (!m_timer.isActive() || m_timer.due() > due)
        m_timer.startAt(due);
}

void Connection::noteActivity(int completedBefore)
{
    const bool inMessage = m_splitter.bufferedBytes() > 0;
    const qint64 at = m_shared.now();
    if (inMessage || m_completedMessages != completedBefore)
        m_lastActivityAt = at;
    if (!inMessage)
        m_messageStartedAt = -1;
    else if (m_messageStartedAt < 0 || m_completedMessages != completedBefore)
        m_messageStartedAt = at;
    scheduleTimer();
}

void Connection::yieldPlace()
{
    if (!m_handling)
        closeGracefully();
}

void Connection::closeGracefully()
{
    if (m_closed || m_draining)
        return;
    startClosing();
    const bool shut = m_socket->shutdownWrite();
    m_owner.connectionClosing(this);
    if (m_closed)
        return;
    // Nothing to wait for from a socket that cannot be shut.
    if (!shut) {
        finishNow();
        return;
    }
    m_timer.start(c_closingTime);
    // One that waited for a place reads on now, what its peer sent meanwhile first.
    scheduleTurn();
}

void Connection::startClosing()
{
    if (!m_draining)
        m_closingSince = m_shared.now();
    m_draining = true;
    m_state = State::Closing;
    m_timer.stop();
}

void Connection::finishNow()
{
    if (m_closed)
        return;
    startClosing();
    // A first message that waits for an earlier one of its address goes now.
    if (m_holding)
        m_releasing = true;
    if (!m_finishing) {
        m_finishing = true;
        m_readLimit = m_socket->bytesAvailable();
    }
    // A turn in progress goes on to the end of what the system held.
    if (!m_handling)
        readTurn();
}

void Connection::finishAtOnce()
{
    if (m_closed)
        return;
    if (m_handling) {
        finishNow();
        return;
    }
    startClosing();
    m_turn.stop();
    drainNow(nullptr);
    close();
}

void Connection::dropUnfinished()
{
    if (!m_handling)
        close();
}

void Connection::handOnAtStop(StopAccount& account)
{
    if (m_closed || m_handling)
        return;
    m_timer.stop();
    m_turn.stop();
    drainNow(&account);
    account.noteSocket(m_socket->bytesAvailable());
    close();
}

void Connection::drainNow(StopAccount* account)
{
    m_atOnce = true;
    m_stop = account;
    if (m_holding) {
        m_holding = false;
        m_releasing = false;
        if (!account || account->takeMessage())
            deliver(m_heldFirst);
        m_heldFirst.clear();
    }
    // Without an account: what the system holds now, and no more.
    qint64 left = m_readLimit >= 0 ? m_readLimit : m_socket->bytesAvailable();
    for (;;) {
        // A connection for one message has what comes after its first counted.
        if (!m_noEagerTermination && m_completedMessages > 0) {
            countAfterFirst();
            break;
        }
        if (m_unframedFrom < m_unframed.size()) {
            const int bound = m_noEagerTermination ? std::numeric_limits<int>::max() : 1;
            m_unframedFrom = m_splitter.receiveData(m_unframed, m_unframedFrom, bound);
            if (m_closed)
                break;
            continue;
        }
        const qint64 allowance = account ? account->readAllowance() : left;
        if (allowance <= 0)
            break;
        m_unframed = m_socket->read(std::min(c_readChunk, allowance));
        m_unframedFrom = 0;
        if (m_unframed.isEmpty())
            break;
        m_bytesRead += m_unframed.size();
        if (account)
            account->noteRead(m_unframed.size());
        else
            left -= m_unframed.size();
    }
    m_stop = nullptr;
    m_atOnce = false;
}

void Connection::close()
{
    if (m_closed)
        return;
    qCDebug(lcLwjs) << "Kill Connection called";
    m_closed = true;
    m_state = State::Closed;
    m_timer.stop();
    m_turn.stop();
    // Whatever was still unfinished can never complete now.
    m_splitter.drop();
    m_unframed = QByteArray();
    m_unframedFrom = 0;
    releaseUnfinished();
    m_socket->close();
    // Released only once the message in hand is done with: the chain may have reached this
    // from inside an event loop of its own, below which this connection is still at work.
    if (m_handling)
        m_finishPending = true;
    else
        m_owner.connectionFinished(this);
}

bool Connection::chargeUnfinished()
{
    const qint64 held = m_splitter.bufferedBytes();
    MessageBudget& budget = m_shared.budget;
    if (held == m_charged || budget.limit() <= 0)
        return true;
    // Messages that have been arriving for long give way to those that arrive as machines send.
    if (budget.recharge(m_charged, held) ||
        (m_owner.makeBudget(this, held - m_charged) && budget.recharge(m_charged, held))) {
        m_charged = held;
        return true;
    }
    // Only the peer that would pass the bound loses its message; the others keep theirs.
    if (m_shared.budgetCloses.begins()) {
        qCAccountWarning(lcLwjs) << QStringLiteral(
                                        "Closing the connection from %1: its unfinished "
                                        "message of %2 bytes would pass the %3 bytes that all "
                                        "connections may hold together")
                                        .arg(m_peer.toString())
                                        .arg(held)
                                        .arg(budget.limit());
    }
    close();
    return false;
}

void Connection::releaseUnfinished()
{
    if (m_charged != 0)
        m_shared.budget.recharge(m_charged, 0);
    m_charged = 0;
}
