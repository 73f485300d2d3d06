#pragma once

#include "charcountstreamsplitter.h"
#include "receiverclock.h"

#include <QByteArray>
#include <QHostAddress>
#include <QVariantMap>

#include <chrono>
#include <memory>

class PeerSocket;
class ReceiverShared;
class StopAccount;

// One accepted connection: frames and parses what the peer sends and hands every message on;
// closes itself after the first message (or, when kept open, when the peer has gone or stayed
// silent too long).
//
// It reads its first message as it comes and hands it on as soon as it is whole, waiting for a
// place or at one alike; kept open, only a connection at a place reads on, one that waits leaves
// what follows with the system. An address's connections hand on their first messages in the
// order they were accepted (the owner says when one must wait), so one machine's messages arrive
// in the order it sent them.
//
// A connection that yields its place, or is closed for inactivity, closes gracefully: it shuts
// its sending side, so that a peer which looks sees the close, and goes on reading for
// c_closingTime, so that a message the peer sent before it saw the close is still delivered. When
// that time is over it reads what the system holds for it then, frames it and hands on every
// whole message; only then is it closed. So every message completed within the time arrives,
// however much was still unframed, and a peer that trickles does not stretch the time.
class Connection
{
    Q_DISABLE_COPY(Connection)

public:
    // Who holds the connection: told of what it parses and of how it ends.
    class Owner
    {
    public:
        // A message parsed (the map is empty when it was not a JSON object); true when it became
        // datasets, the only kind of message that counts as delivery.
        virtual bool handOn(const QHostAddress& source, const QVariantMap& data) = 0;
        // Its first message is whole: true when it must wait before it hands it on (released by
        // releaseFirst()).
        virtual bool holdFirst(Connection* connection) = 0;
        // Its first message is handed on: those after it of its address may hand on theirs, and
        // kept open, it wants a place to read on.
        virtual void firstHandedOn(Connection* connection) = 0;
        // Shut for sending: it holds no place any more, though it still reads.
        virtual void connectionClosing(Connection* connection) = 0;
        // Done with; the owner deletes it in a later turn, never at once.
        virtual void connectionFinished(Connection* connection) = 0;
        // Its unfinished message wants `bytes` more than all connections may hold together:
        // true when the owner made them free.
        virtual bool makeBudget(Connection* connection, qint64 bytes) = 0;

    protected:
        ~Owner() = default;
    };

    // Largest message a machine may send, in bytes; a connection holds no more unread.
    static constexpr int c_maxMessageSize = 2097152;

    enum class State
    {
        // In the waiting room: reads its first message, then waits for a place.
        Waiting,
        Placed,
        // Shut for sending, reading what the peer still sends; no place any more.
        Closing,
        Closed
    };

    // Takes over the socket, accepted `order`th from `peer`, waiting in the room or at a place.
    // A zero time-out switches the inactivity timer off. The unfinished message is held within
    // the budget the receiver shares with its connections, which also gives the clock and
    // gathers the lines.
    Connection(std::unique_ptr<PeerSocket> socket, const QHostAddress& peer, quint64 order,
               std::chrono::milliseconds timeout, bool noEagerTermination, ReceiverShared& shared,
               Owner& owner, State state);
    ~Connection();

    // A message must be complete this long after its first byte, however steadily its bytes
    // trickle in; never shorter than the inactivity time-out, off with it.
    void setMessageDeadline(std::chrono::milliseconds deadline);

    QHostAddress peerAddress() const { return m_peer; }
    // Its place in the order the receiver accepted its sockets.
    quint64 order() const { return m_order; }
    // A message is being handed on down the chain; closing now would pull the connection away
    // under it.
    bool isHandling() const { return m_handling; }
    State state() const { return m_state; }
    qint64 acceptedAt() const { return m_acceptedAt; }
    // Since it took its place.
    qint64 heldMs() const;
    // When bytes of a message last came, or it was accepted.
    qint64 lastProgressAt() const { return m_lastActivityAt; }
    // When the first byte of its unfinished message came; negative while it has none.
    qint64 messageStartedAt() const { return m_messageStartedAt; }
    // The bytes of its unfinished message, as the shared bound counts them.
    qint64 unfinishedBytes() const { return m_charged; }
    // A message it sent became datasets: its peer is a machine that speaks, not one that only
    // holds a place.
    bool hasDelivered() const { return m_delivered; }
    // Its first message is whole; handed on, unless it waits to be.
    bool hasFirstMessage() const { return m_completedMessages > 0; }
    bool firstHandedOn() const { return m_completedMessages > 0 && !m_holding; }
    bool holdsFirst() const { return m_holding; }
    qint64 bytesRead() const { return m_bytesRead; }
    bool peerGone() const { return m_peerFinished; }
    // Bytes have been read that have not been framed yet.
    bool hasUnread() const { return !m_closed && m_unframedFrom < m_unframed.size(); }
    // Bytes have come that are not framed yet, read or still with the system.
    bool hasPending() const;
    // Shut for sending and reading what the peer still sends, before it is closed.
    bool isClosing() const { return m_draining; }
    // When it began to close gracefully; negative while it does not.
    qint64 closingSince() const { return m_closingSince; }
    bool isClosed() const { return m_closed; }

    // From the waiting room to a place: reads on.
    void takePlace();
    // Hands on the first message it waited with, in a turn of its own.
    void releaseFirst();
    // Gives up its place, or its socket of the waiting room: closes gracefully. Only for one that
    // is not handling a message.
    void yieldPlace();
    // Ends a graceful close now: frames what it read and what the system holds for it now, hands
    // every whole message on and closes.
    void finishNow();
    // Ends a graceful close at once: as finishNow(), within this turn. For one that has to give
    // its descriptor back now.
    void finishAtOnce();
    // Closes at once and drops its unfinished message, whose bytes others want. Only for one that
    // is not handling a message.
    void dropUnfinished();
    // The program stops: reads what the system still holds for it, within the account's bounds,
    // hands every whole message on as the account allows, and closes.
    void handOnAtStop(StopAccount& account);

private:
    // Reads and frames one turn: at most c_messagesPerTurn messages.
    void readTurn();
    void scheduleTurn();
    void messageComplete(const QByteArray& message);
    void timerFired();
    // The timer fires when the inactivity time-out or the open message's deadline is due.
    void scheduleTimer();
    // Bytes that belong to a message, or complete one, count as activity; bytes between
    // messages (a peer sending blanks to hold its connection) do not.
    void noteActivity(int completedBefore);
    void closeGracefully();
    // Holds no place any more and reads only what its peer sent before it saw the close.
    void startClosing();
    void close();
    // In the one-message mode: what came after the first message is counted, not delivered, and
    // the connection closed.
    void dropAfterFirst();
    void countAfterFirst();
    // Takes the unfinished message's bytes from the budget; false when they would pass it.
    bool chargeUnfinished();
    void releaseUnfinished();
    // Frames and hands on, without a turn's bound, what it read and what the system holds for it,
    // within the account's bounds when one is given (the stop), else what it holds now.
    void drainNow(StopAccount* account);
    void deliver(const QVariantMap& data);
    // Whether it reads on now: not while it waits with its first message, nor, kept open, while
    // it waits for a place.
    bool paused() const;
    void waitPaused();

    std::unique_ptr<PeerSocket> m_socket;
    ReceiverShared& m_shared;
    Owner& m_owner;
    // Framing and parsing are called directly: no objects or connections of their own for every
    // peer.
    CharCountStreamsplitter m_splitter;
    QHostAddress m_peer;
    quint64 m_order;
    // Read from the socket (or before the connection took it over) and framed from
    // `m_unframedFrom` on; the socket is read again once all of it is framed.
    QByteArray m_unframed;
    int m_unframedFrom = 0;
    // Once a graceful close is over: the bytes still to read, those the system held then.
    qint64 m_readLimit = -1;
    ReceiverClock::Timer m_timer;
    ReceiverClock::Timer m_turn;
    std::chrono::milliseconds m_timeout;
    std::chrono::milliseconds m_messageDeadline;
    // Times on the receiver's clock, in milliseconds.
    qint64 m_acceptedAt;
    qint64 m_placedAt;
    qint64 m_lastActivityAt;
    qint64 m_closingSince = -1;
    qint64 m_bytesRead = 0;
    // While a message is being collected: when its first byte came; otherwise negative.
    qint64 m_messageStartedAt = -1;
    int m_completedMessages = 0;
    // This connection's share of the budget.
    qint64 m_charged = 0;
    // At the stop: what decides whether a message is handed on.
    StopAccount* m_stop = nullptr;
    // Framing all at once: no message waits for another.
    bool m_atOnce = false;
    // The first message, while it waits to be handed on.
    QVariantMap m_heldFirst;
    State m_state;
    bool m_noEagerTermination;
    bool m_holding = false;
    bool m_releasing = false;
    bool m_peerFinished = false;
    bool m_closed = false;
    // Shut for sending; reading until the peer goes or the time for it has passed.
    bool m_draining = false;
    // The time for a graceful close is over: reading what the system held then.
    bool m_finishing = false;
    // A block of received bytes is being framed, parsed and handed on.
    bool m_handling = false;
    // Closed while handling: the owner is told once the handling is over.
    bool m_finishPending = false;
    bool m_delivered = false;
};
