#include "waitingroom.h"

#include "connection.h"

#include <algorithm>

namespace {
// How long a socket of a full room may stay whatever it does: a machine's message follows its
// connect within a round trip, and a long one arrives within it over any link a machine uses.
constexpr qint64 c_roomLongest = 2000;
// How long one stays once it has handed on its first message, or while it has no bytes of a
// message.
constexpr qint64 c_roomGrace = 1000;
} // namespace

WaitingRoom::WaitingRoom(int maxWaiting) : m_maxWaiting(std::max(1, maxWaiting)) {}

void WaitingRoom::setMaxWaiting(int maxWaiting)
{
    m_maxWaiting = std::max(1, maxWaiting);
}

QList<WaitingRoom::Peer> WaitingRoom::peers() const
{
    QList<Peer> peers;
    for (const Connection* connection : m_waiting)
        peers.append({connection->peerAddress(), connection->hasFirstMessage(),
                      connection->bytesRead(), connection->peerGone()});
    return peers;
}

void WaitingRoom::add(Connection* connection)
{
    // Accepted after every socket here: the order stays the order accepted.
    m_waiting.push_back(connection);
    ++m_perAddress[connection->peerAddress()];
}

bool WaitingRoom::remove(Connection* connection)
{
    const auto it = std::find(m_waiting.begin(), m_waiting.end(), connection);
    if (it == m_waiting.end())
        return false;
    m_waiting.erase(it);
    auto count = m_perAddress.find(connection->peerAddress());
    if (count != m_perAddress.end() && --count.value() <= 0)
        m_perAddress.erase(count);
    return true;
}

Connection* WaitingRoom::nextToServe() const
{
    // In the order accepted, so an address's sockets too. One that has not completed its first
    // message holds back no later socket of its address that has handed on its own: nothing it
    // sends can come before that any more (its first message waits for no earlier one than it
    // did), and a peer that never completes a message would keep every machine behind its
    // address (a gateway, a NAT) from a place.
    Connection* next = nullptr;
    for (Connection* connection : m_waiting) {
        if (connection->firstHandedOn())
            return connection;
        if (!next && !connection->holdsFirst())
            next = connection;
    }
    return next;
}

Connection* WaitingRoom::toClose(qint64 now, qint64* mayAt) const
{
    Connection* candidate = nullptr;
    qint64 earliest = -1;
    // The address with the most sockets here, then the one accepted first.
    std::pair<int, qint64> best;
    for (Connection* connection : m_waiting) {
        if (connection->isHandling() || connection->holdsFirst())
            continue;
        const qint64 since = connection->acceptedAt();
        qint64 at = since + c_roomLongest;
        if (connection->firstHandedOn())
            at = since + c_roomGrace;
        else
            at = std::min(at, std::max(since, connection->lastProgressAt()) + c_roomGrace);
        if (at > now) {
            if (earliest < 0 || at < earliest)
                earliest = at;
            continue;
        }
        const std::pair<int, qint64> rank(m_perAddress.value(connection->peerAddress()),
                                          -qint64(connection->order()));
        if (!candidate || rank > best) {
            candidate = connection;
            best = rank;
        }
    }
    if (mayAt)
        *mayAt = candidate ? now : earliest;
    return candidate;
}

int WaitingRoom::addressesBeyond(const QHash<QHostAddress, int>& others) const
{
    int beyond = 0;
    for (auto it = m_perAddress.cbegin(); it != m_perAddress.cend(); ++it) {
        if (!others.contains(it.key()))
            ++beyond;
    }
    return beyond;
}
