#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>

#include <vector>

class Connection;

// The sockets accepted while every place is taken: each reads its first message as it comes and
// hands it on as soon as it is whole; kept open, it then waits for a place to read on.
//
// Whom the room serves first when a place comes free: one that has handed on its first message
// (a kept-open machine that wants to go on), then one that has not; among equals the one accepted
// first, and an address's sockets always in the order they were accepted.
//
// Whom it closes first, gracefully like a place that is yielded, when it is full and a peer waits
// in the system's queue (which is served in order, where nothing tells an honest machine from a
// flood): a socket that has been in the room for c_roomGrace and has handed on its first message
// or has had no bytes of a message for that long, or that has been there for c_roomLongest
// whatever it does (a long message still arriving has what is left of it read in the close's
// window); of the address with the most sockets in the room, the one accepted first. So every
// socket of the room may go c_roomLongest after it came, and a peer in the system's queue is
// taken in within that, behind at most as many of the queue as the room holds.
class WaitingRoom
{
    Q_DISABLE_COPY(WaitingRoom)

public:
    // What the receiver tells of a socket waiting for a place.
    struct Peer
    {
        QHostAddress address;
        // It has read a whole message: its peer speaks, rather than only holding a connection.
        bool holdsMessage = false;
        qint64 bytesRead = 0;
        // Its peer has closed.
        bool peerGone = false;
    };

    explicit WaitingRoom(int maxWaiting);

    int maxWaiting() const { return m_maxWaiting; }
    void setMaxWaiting(int maxWaiting);
    int count() const { return int(m_waiting.size()); }
    bool isFull() const { return count() >= m_maxWaiting; }
    bool isEmpty() const { return m_waiting.empty(); }
    const std::vector<Connection*>& sockets() const { return m_waiting; }
    QList<Peer> peers() const;

    void add(Connection* connection);
    bool remove(Connection* connection);

    // The socket to serve next; null when none may be.
    Connection* nextToServe() const;
    // The socket to close for a peer in the system's queue; null when none may go at `now`,
    // with when one may in `*mayAt` (-1: none, as things stand).
    Connection* toClose(qint64 now, qint64* mayAt) const;
    // The addresses of waiting sockets that `others` does not hold.
    int addressesBeyond(const QHash<QHostAddress, int>& others) const;

private:
    // In the order accepted.
    std::vector<Connection*> m_waiting;
    QHash<QHostAddress, int> m_perAddress;
    int m_maxWaiting;
};
