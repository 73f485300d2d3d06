/*
 * Runs a case's discrete-event loop and keeps the state of its connections. Peers and the
 * receiver's seams schedule work through at(), a heap ordered by time and then by insertion. The
 * receiver's own timers live on the VirtualClock. runUntil drains both at the current moment
 * before moving the clock on. Readiness and endings are never signalled inline: poke, pokeListener
 * and receiverEnded each post an event, so a callback never runs inside the call that caused it.
 */
#include "simnetwork.h"

#include "simlistener.h"
#include "simsocket.h"
#include "virtualclock.h"

#include <algorithm>

namespace {
// Steps at one moment of virtual time before the receiver counts as spinning.
constexpr int c_spin = 200000;
} // namespace

SimNetwork::SimNetwork(VirtualClock& clock) : m_clock(clock) {}

SimNetwork::~SimNetwork() = default;

qint64 SimNetwork::now() const
{
    return m_clock.now();
}

void SimNetwork::at(qint64 time, std::function<void()> event)
{
    // A past time is clamped to now. The rising order counter keeps events at the same time
    // first-in, first-out.
    m_events.push_back({std::max(time, now()), m_order++, std::move(event)});
    std::push_heap(m_events.begin(), m_events.end());
}

bool SimNetwork::runUntil(qint64 end)
{
    for (;;) {
        int steps = 0;
        for (bool progress = true; progress;) {
            progress = false;
            while (!m_events.empty() && m_events.front().time <= now()) {
                std::pop_heap(m_events.begin(), m_events.end());
                // The event is moved out before pop_back because running it may call at(), which
                // can reallocate the vector.
                const std::function<void()> event = std::move(m_events.back().run);
                m_events.pop_back();
                event();
                progress = true;
                // Steps are counted per moment, since the counter restarts each time the clock
                // moves.
                if (++steps > c_spin)
                    return false;
            }
            const qint64 due = m_clock.nextDue();
            if (due >= 0 && due <= now()) {
                m_clock.runDue();
                progress = true;
                if (++steps > c_spin)
                    return false;
            }
        }
        qint64 next = m_events.empty() ? -1 : m_events.front().time;
        const qint64 due = m_clock.nextDue();
        if (due >= 0 && (next < 0 || due < next))
            next = due;
        // Events due exactly at `end` still run, because the clock moves to them first. Only then
        // does the next pass find nothing left at or before `end`.
        if (next < 0 || next > end) {
            m_clock.setNow(std::max(now(), end));
            return true;
        }
        m_clock.setNow(next);
    }
}

std::shared_ptr<SimLink> SimNetwork::connect(const QHostAddress& from)
{
    // The connect is turned away when nobody is listening or the queue holds `backlog` links. An
    // accepted link stays in m_links for the whole case.
    if (!m_listening || int(m_queue.size()) >= m_backlog)
        return nullptr;
    auto link = std::make_shared<SimLink>();
    link->id = m_nextLink++;
    link->from = from;
    link->queuedAt = now();
    m_links.push_back(link);
    m_queue.push_back(link);
    pokeListener();
    return link;
}

void SimNetwork::send(SimLink& link, const QByteArray& bytes, qint64 messageId)
{
    if (link.closed || link.refused || link.peerClosed || link.peerReset)
        return;
    // The message's bounds are offsets into `sent`. With 100 bytes already sent, a 40-byte message
    // lies at [100, 140).
    if (messageId >= 0)
        link.messages.push_back(
            {messageId, link.sent.size(), link.sent.size() + bytes.size(), now()});
    link.sent += bytes;
    if (link.socket)
        poke(link.socket);
}

void SimNetwork::closeByPeer(SimLink& link)
{
    if (link.peerClosed || link.peerReset)
        return;
    link.peerClosed = true;
    if (link.socket)
        poke(link.socket);
}

void SimNetwork::resetByPeer(SimLink& link)
{
    // A reset may follow a close by the peer, but a second reset changes nothing.
    if (link.peerReset)
        return;
    link.peerReset = true;
    if (link.socket)
        poke(link.socket);
}

void SimNetwork::setListening(bool listening)
{
    m_listening = listening;
    if (listening)
        return;
    // Peers still queued with the system are refused.
    for (const auto& link : m_queue) {
        link->refused = true;
        receiverEnded(*link);
    }
    m_queue.clear();
}

std::shared_ptr<SimLink> SimNetwork::acceptNext()
{
    if (m_queue.empty())
        return nullptr;
    std::shared_ptr<SimLink> link = m_queue.front();
    m_queue.pop_front();
    link->acceptedAt = now();
    return link;
}

void SimNetwork::poke(SimSocket* socket)
{
    // The flag merges pokes: while one tell is pending, further pokes add nothing.
    if (socket->poked || !socket->watched() || !socket->readable())
        return;
    socket->poked = true;
    // The link outlives the case; the socket is gone once the receiver closed it.
    SimLink* link = socket->link();
    at(now(), [link, socket] {
        // A socket replaced on the link, or a flag cleared since, makes the event do nothing.
        if (link->socket != socket || !socket->poked)
            return;
        socket->poked = false;
        socket->tell();
    });
}

void SimNetwork::pokeListener()
{
    if (m_listenerPoked || !m_listener || !m_listener->watched() || !m_listening || m_queue.empty())
        return;
    m_listenerPoked = true;
    // The flag is cleared before tell() so that tell() can post the next event. The null check
    // covers a listener destroyed in the meantime.
    at(now(), [this] {
        m_listenerPoked = false;
        if (m_listener)
            m_listener->tell();
    });
}

void SimNetwork::receiverEnded(SimLink& link)
{
    if (!link.onReceiverEnd)
        return;
    // The callback is copied rather than moved, so it stays on the link and can be told again.
    std::function<void()> told = link.onReceiverEnd;
    at(now(), std::move(told));
}
