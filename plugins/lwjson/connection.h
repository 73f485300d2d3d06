#pragma once

#include "charcountstreamsplitter.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>

class QTcpSocket;
class ReceiverShared;

// One accepted connection: frames and parses what the peer sends and closes itself after the
// first message (or, when kept open, when the peer has gone or stayed silent too long).
//
// A connection closed to make room or for inactivity closes gracefully: it shuts its sending
// side, so that a peer which looks sees the close, and goes on reading for a short time, so that
// a message the peer sent before it saw the close is still delivered. Only then is it closed.
class Connection : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Connection)

public:
    // Told when the connection is done with (it may then be deleted later, never at once).
    using FinishedHandler = std::function<void(Connection* connection)>;
    // Told of every message parsed; the map is empty when the message was not a JSON object.
    using ParsedHandler = std::function<void(const QHostAddress& source, const QVariantMap& data)>;
    // Told when the connection begins to close gracefully: it holds no place any more, though it
    // may still deliver messages until it is done with.
    using ClosingHandler = std::function<void(Connection* connection)>;

    // Largest message a machine may send, in bytes; a connection holds no more unread.
    static constexpr int c_maxMessageSize = 2097152;

    // Takes over the socket, accepted from `peer`, with the bytes read from it before (they come
    // first) and whatever it still holds: a socket that waited for a place may hold its peer's
    // whole message and have seen the peer leave. A zero time-out switches the inactivity timer
    // off. The unfinished message is held within the budget the receiver shares with its
    // connections, which also gives the clock and gathers the lines.
    Connection(QTcpSocket* socket, const QHostAddress& peer, QByteArray readAhead,
               std::chrono::milliseconds timeout, bool noEagerTermination,
               std::shared_ptr<ReceiverShared> shared, QObject* parent = nullptr);

    // A message must be complete this long after its first byte, however steadily its bytes
    // trickle in; never shorter than the inactivity time-out, off with it.
    void setMessageDeadline(std::chrono::milliseconds deadline);
    ~Connection() override;

    QHostAddress peerAddress() const { return peer; }
    // A message is being handed on down the chain; closing now would pull the connection away
    // under it.
    bool isHandling() const { return handling; }
    // Since the connection was accepted or its last message was complete.
    qint64 waitingMs() const;
    // Since bytes of a message last came, a message was complete or the connection was taken
    // in.
    qint64 quietMs() const;
    // Bytes have come that have not been framed yet: those of a peer that has just been taken
    // in, for one.
    bool hasUnread() const;
    // A message that parsed came within the last `ms`: the peer is a machine that speaks, not
    // one that only holds a place.
    bool deliveredWithin(qint64 ms) const;
    // Shut for sending and reading what the peer still sends, before it is closed.
    bool isClosing() const { return draining; }

    // Closes the connection gracefully to make room for another; only for one that is not
    // handling a message.
    void evict();
    // Closes the connection at once, also while it closes gracefully. The receiver is told as
    // for any other close.
    void closeAtOnce();

    // Called directly rather than through signals: a connection lasts one message, and
    // connecting and disconnecting for each would cost more than the message.
    void setHandlers(FinishedHandler finished, ParsedHandler parsed, ClosingHandler closing = {});

public slots:
    void readData();
    void killConnection();
    void finish();
    void receivedParsedData(const QVariantMap& data);
    void timeoutReached();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    qint64 now() const;
    // What the socket read before it was taken over raised its signals before anyone listened.
    void takeOverWaiting();
    // Frames what is left in a later turn of the event loop.
    void scheduleNextTurn();
    void closeGracefully();
    void close();
    void notifyFinished();
    // The timer fires when the inactivity time-out or the open message's deadline is due.
    void scheduleTimer();
    // Bytes that belong to a message, or complete one, count as activity; bytes between
    // messages (a peer sending blanks to hold its connection) do not.
    void noteActivity(int completedBefore);
    // Takes the unfinished message's bytes from the budget; false when they would pass it.
    bool chargeUnfinished();
    void releaseUnfinished();

    QTcpSocket* socket;
    // A plain timer of this object: one less object and connection for every peer.
    QBasicTimer timer;
    // Framing and parsing are called directly: no objects or connections of their own for
    // every peer.
    CharCountStreamsplitter splitter;
    // Kept from the start: an aborted socket no longer knows its peer.
    QHostAddress peer;
    // Read from the socket (or before the connection took it over) and framed from
    // `unframedFrom` on; the socket is read again once all of it is framed.
    QByteArray unframed;
    int unframedFrom = 0;
    // A turn to frame what is left is posted.
    bool turnScheduled = false;
    bool peerFinished = false;
    bool dataPending = false;
    bool timedOut = false;
    bool noEagerTermination;
    bool closed = false;
    // Shut for sending; reading until the peer goes or the time for it has passed.
    bool draining = false;
    // A block of received bytes is being framed, parsed and handed on.
    bool handling = false;
    // Closed while handling: the receiver is told once the handling is over.
    bool finishPending = false;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds messageDeadline;
    // Times on the receiver's clock, in milliseconds.
    qint64 lastActivityAt;
    qint64 waitingSince;
    // While a message is being collected: when its first byte came; otherwise negative.
    qint64 messageStartedAt = -1;
    // When the last message that parsed came; negative before the first.
    qint64 lastDeliveredAt = -1;
    int completedMessages = 0;
    std::shared_ptr<ReceiverShared> shared;
    FinishedHandler onFinished;
    ParsedHandler onParsed;
    ClosingHandler onClosing;
    // This connection's share of the budget.
    qint64 charged = 0;
};
