#pragma once

#include "charcountstreamsplitter.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>

class MessageBudget;
class QTcpSocket;

// One accepted connection: frames and parses what the peer sends and closes itself after the
// first message (or, when kept open, when the peer has gone or stayed silent too long).
class Connection : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Connection)

public:
    // Told when the connection is done with (it may then be deleted later, never at once).
    using FinishedHandler = std::function<void(Connection* connection)>;
    // Told of every message parsed; the map is empty when the message was not a JSON object.
    using ParsedHandler = std::function<void(const QHostAddress& source, const QVariantMap& data)>;

    // Largest message a machine may send, in bytes; a connection holds no more unread.
    static constexpr int c_maxMessageSize = 2097152;

    // Takes over the socket, accepted from `peer`, with whatever it has already read: a socket
    // that waited for a place may hold its peer's whole message and have seen the peer leave.
    // A zero time-out switches the inactivity timer off. The unfinished message is held within
    // the budget shared by all connections (none: no common bound).
    Connection(QTcpSocket* socket, const QHostAddress& peer, std::chrono::milliseconds timeout,
               bool noEagerTermination, std::shared_ptr<MessageBudget> budget = {},
               QObject* parent = nullptr);

    // A message must be complete this long after its first byte, however steadily its bytes
    // trickle in; never shorter than the inactivity time-out, off with it.
    void setMessageDeadline(std::chrono::milliseconds deadline);
    ~Connection() override;

    QHostAddress peerAddress() const { return peer; }
    // A message is being handed on down the chain; closing now would pull the connection away
    // under it.
    bool isHandling() const { return handling; }
    // Since the connection was accepted or its last message was complete.
    qint64 waitingMs() const { return waitingSince.elapsed(); }
    // Since bytes of a message last came, a message was complete or the connection was taken
    // in.
    qint64 quietMs() const { return sinceActivity.elapsed(); }
    // The socket holds bytes that have not been framed yet: those of a peer that has just been
    // taken in, for one.
    bool hasUnread() const;
    // A complete message came: the peer is a machine that speaks, not one that only holds a place.
    bool hasDeliveredMessage() const { return completedMessages > 0; }

    // Closes the connection at once to make room for another; only for one that is not
    // handling a message. The receiver is told as for any other close.
    void evict();

    // Called directly rather than through signals: a connection lasts one message, and
    // connecting and disconnecting for each would cost more than the message.
    void setHandlers(FinishedHandler finished, ParsedHandler parsed);

public slots:
    void readData();
    void killConnection();
    void finish();
    void receivedParsedData(const QVariantMap& data);
    void timeoutReached();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    // What the socket read before it was taken over raised its signals before anyone listened.
    void takeOverWaiting();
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
    bool peerFinished = false;
    bool dataPending = false;
    bool timedOut = false;
    bool noEagerTermination;
    bool closed = false;
    // A block of received bytes is being framed, parsed and handed on.
    bool handling = false;
    // Closed while handling: the receiver is told once the handling is over.
    bool finishPending = false;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds messageDeadline;
    QElapsedTimer sinceActivity;
    QElapsedTimer waitingSince;
    // Runs while a message is being collected.
    QElapsedTimer messageAge;
    int completedMessages = 0;
    std::shared_ptr<MessageBudget> budget;
    FinishedHandler onFinished;
    ParsedHandler onParsed;
    // This connection's share of the budget.
    qint64 charged = 0;
};
