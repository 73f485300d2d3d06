#pragma once

// The loopback network of a simulation: connections from peers to the receiver's listening
// socket, the system's queue in front of it, the descriptors of the process, and the events
// that make virtual time pass. The receiver sees it through SimListener and SimSocket, the
// seams the program fills with the system's own.
#include <QByteArray>
#include <QHostAddress>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class SimListener;
class SimSocket;
class VirtualClock;

// One TCP connection: what its peer sent, what the receiver read of it, and how each side ended.
struct SimLink
{
    // A message the peer sent whole: its number and where its bytes lie.
    struct Message
    {
        qint64 id;
        qint64 begin;
        qint64 end;
        qint64 sentAt;
    };

    int id = 0;
    QHostAddress from;
    // Everything the peer sent, in order, and what the receiver has read of it.
    QByteArray sent;
    qint64 read = 0;
    std::vector<Message> messages;
    // When the system took the connect in; when the receiver accepted it (negative: not yet).
    qint64 queuedAt = -1;
    qint64 acceptedAt = -1;
    bool peerClosed = false;
    bool peerReset = false;
    // The receiver shut its sending side, or closed the socket.
    bool shut = false;
    bool closed = false;
    qint64 shutAt = -1;
    qint64 closedAt = -1;
    // Refused: the listening socket closed, or the program stopped, while it was queued.
    bool refused = false;
    SimSocket* socket = nullptr;
    // Told, in an event of its own, when the receiver shuts or closes it.
    std::function<void()> onReceiverEnd;
};

class SimNetwork
{
public:
    explicit SimNetwork(VirtualClock& clock);
    ~SimNetwork();

    qint64 now() const;
    // Runs `event` at `time` (not before now), after the events already due then.
    void at(qint64 time, std::function<void()> event);
    // Runs events and the receiver's timers until `end`; false when the receiver spun (kept
    // doing things at one moment without end).
    bool runUntil(qint64 end);

    // The system's queue and the descriptors.
    void setBacklog(int backlog) { m_backlog = backlog; }
    int backlog() const { return m_backlog; }
    void setDescriptorLimit(quint64 limit) { m_limit = limit; }
    quint64 descriptorLimit() const { return m_limit; }
    // Descriptors the rest of the program holds besides the receiver's sockets.
    void setOtherDescriptors(int others) { m_others = others; }
    int openDescriptors() const { return m_others + m_sockets; }

    // A peer connects: the link, queued with the system, or null when the system turned the
    // connect away (its queue full, or nobody listening).
    std::shared_ptr<SimLink> connect(const QHostAddress& from);
    // The peer sends; what it sends to a link the receiver has closed is lost, as over TCP.
    void send(SimLink& link, const QByteArray& bytes, qint64 messageId = -1);
    void closeByPeer(SimLink& link);
    void resetByPeer(SimLink& link);

    const std::vector<std::shared_ptr<SimLink>>& links() const { return m_links; }

    // For the seams.
    void setListener(SimListener* listener) { m_listener = listener; }
    bool listening() const { return m_listening; }
    void setListening(bool listening);
    std::shared_ptr<SimLink> acceptNext();
    bool peerQueued() const { return !m_queue.empty(); }
    void socketOpened() { ++m_sockets; }
    void socketClosed() { --m_sockets; }
    // A socket or the listener may have something to tell: told in an event of its own.
    void poke(SimSocket* socket);
    void pokeListener();
    void receiverEnded(SimLink& link);

private:
    struct Event
    {
        qint64 time;
        quint64 order;
        std::function<void()> run;
        // The heap's order: the latest first, so that the earliest is on top.
        bool operator<(const Event& other) const
        {
            return time != other.time ? time > other.time : order > other.order;
        }
    };

    VirtualClock& m_clock;
    // A heap: an event costs no allocation of its own, and a case runs millions of them.
    std::vector<Event> m_events;
    quint64 m_order = 0;
    std::vector<std::shared_ptr<SimLink>> m_links;
    std::deque<std::shared_ptr<SimLink>> m_queue;
    SimListener* m_listener = nullptr;
    bool m_listening = false;
    bool m_listenerPoked = false;
    int m_backlog = 8;
    quint64 m_limit = 0;
    int m_others = 16;
    int m_sockets = 0;
    int m_nextLink = 0;
};
