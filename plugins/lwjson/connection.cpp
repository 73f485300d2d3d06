#include "connection.h"

#include "charcountstreamsplitter.h"
#include "host/accountlines.h"
#include "jsonparser.h"
#include "lwjslogging.h"
#include "receivershared.h"

#include <QTcpSocket>
#include <QTimerEvent>

#include <algorithm>
#include <utility>

#include <sys/socket.h>

namespace {
// Even over a slow link a message of the largest size arrives well within this.
constexpr std::chrono::milliseconds c_defaultMessageDeadline{60000};
// How long a connection that closes gracefully goes on reading after it has shut its sending
// side. A peer that looks before it sends sees the close within a round trip; this is for the
// message it had already sent, or was sending, when the close came. A peer that keeps its side
// open beyond it holds nothing more than one descriptor for this long.
constexpr std::chrono::milliseconds c_closingTime{2000};
// What a connection reads of its peer at a time; the rest waits with the system, where TCP holds
// a peer that floods back rather than this process's memory.
constexpr qint64 c_readChunk = 64 * 1024;
// Messages a connection frames and hands on in one turn of the event loop; what is left of its
// bytes waits for the next turn. A block of small messages can hold hundreds of thousands of
// them: framed at once, one peer would keep every other peer, the timers and the stop waiting
// for seconds.
constexpr int c_messagesPerTurn = 64;
} // namespace

Connection::Connection(QTcpSocket* socket, const QHostAddress& peer, QByteArray readAhead,
                       std::chrono::milliseconds timeout, bool noEagerTermination,
                       std::shared_ptr<ReceiverShared> receiverShared, QObject* parent)
    : QObject(parent), socket(socket),
      splitter('{', '}', c_maxMessageSize, !noEagerTermination,
               [this](const QByteArray& message) {
                   receivedParsedData(
                       JsonParser::parse(message, &shared->parseErrors, &shared->repairs));
               }),
      peer(peer), unframed(std::move(readAhead)), noEagerTermination(noEagerTermination),
      timeout(timeout), messageDeadline(std::max(timeout, c_defaultMessageDeadline)),
      shared(receiverShared ? std::move(receiverShared) : std::make_shared<ReceiverShared>(0))
{
    splitter.setOverflowLines(&shared->oversized);
    lastActivityAt = now();
    waitingSince = lastActivityAt;
    socket->setParent(this);
    // While the chain waits further down, or the connection waits for its next turn, the socket
    // goes on reading only this far.
    socket->setReadBufferSize(c_readChunk);

    connect(socket, &QTcpSocket::readyRead, this, &Connection::readData);
    connect(socket, &QTcpSocket::disconnected, this, &Connection::finish);

    scheduleTimer();

    // Handled from the event loop, once whoever took the connection in has set its handlers.
    if (hasUnread() || socket->state() != QAbstractSocket::ConnectedState)
        QMetaObject::invokeMethod(this, &Connection::takeOverWaiting, Qt::QueuedConnection);
}

qint64 Connection::now() const
{
    return shared->now();
}

void Connection::takeOverWaiting()
{
    if (closed)
        return;
    if (socket->state() != QAbstractSocket::ConnectedState)
        finish();
    else if (hasUnread())
        readData();
}

void Connection::setMessageDeadline(std::chrono::milliseconds deadline)
{
    messageDeadline = std::max(timeout, deadline);
    scheduleTimer();
}

void Connection::setHandlers(FinishedHandler finished, ParsedHandler parsed, ClosingHandler closing)
{
    onFinished = std::move(finished);
    onParsed = std::move(parsed);
    onClosing = std::move(closing);
}

Connection::~Connection()
{
    // The socket goes with its parent; its signals must not reach a half-destroyed connection.
    socket->disconnect(this);
    releaseUnfinished();
}

void Connection::readData()
{
    if (closed || handling)
        return;
    handling = true;
    if (unframedFrom >= unframed.size()) {
        // Exactly what the socket holds: readAll() would first make room for another 16 KiB
        // and shrink again, an allocation larger than the message for every message.
        unframed = socket->read(socket->bytesAvailable());
        unframedFrom = 0;
    }
    dataPending = true;
    const int completedBefore = completedMessages;
    unframedFrom = splitter.receiveData(unframed, unframedFrom, c_messagesPerTurn);
    if (unframedFrom >= unframed.size()) {
        unframed = QByteArray();
        unframedFrom = 0;
    }
    noteActivity(completedBefore);
    if (!closed)
        chargeUnfinished();
    handling = false;

    // The chain behind a message may have waited in an event loop of its own, and bytes that
    // came during that wait raise no second readyRead: what is left, of this block or in the
    // socket, is framed in the next turn. A peer that has gone is closed once all it sent is.
    if (hasUnread())
        scheduleNextTurn();
    else if (peerFinished)
        close();
    if (finishPending) {
        finishPending = false;
        notifyFinished();
    }
}

void Connection::scheduleNextTurn()
{
    if (turnScheduled)
        return;
    turnScheduled = true;
    // Posted, so the other peers, the timers and a stop come first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            turnScheduled = false;
            readData();
        },
        Qt::QueuedConnection);
}

void Connection::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    // The time for closing gracefully has passed.
    if (draining) {
        close();
        return;
    }
    const qint64 at = now();
    // A message in hand further down the chain is activity of its own.
    if (handling)
        lastActivityAt = at;
    if (messageStartedAt >= 0 && at - messageStartedAt >= messageDeadline.count()) {
        timer.stop();
        if (shared->deadlineCloses.begins()) {
            qCAccountWarning(lcLwjs)
                << QStringLiteral("Closing the connection from %1: its message is "
                                  "not complete %2 ms after its first byte")
                       .arg(peer.toString())
                       .arg(messageDeadline.count());
        }
        timedOut = true;
        close();
        return;
    }
    if (at - lastActivityAt >= timeout.count())
        timeoutReached();
    else
        scheduleTimer();
}

void Connection::scheduleTimer()
{
    if (timeout.count() == 0 || closed || draining)
        return;
    const qint64 at = now();
    qint64 due = timeout.count() - (at - lastActivityAt);
    if (messageStartedAt >= 0)
        due = std::min(due, messageDeadline.count() - (at - messageStartedAt));
    timer.start(int(std::max<qint64>(due, 1)), this);
}

void Connection::noteActivity(int completedBefore)
{
    const bool inMessage = splitter.bufferedBytes() > 0;
    const qint64 at = now();
    if (inMessage || completedMessages != completedBefore)
        lastActivityAt = at;
    if (!inMessage)
        messageStartedAt = -1;
    else if (messageStartedAt < 0 || completedMessages != completedBefore)
        messageStartedAt = at;
    scheduleTimer();
}

void Connection::killConnection()
{
    qCDebug(lcLwjs) << "Kill Connection called";
    if (draining) {
        // Closing anyway: a connection for one message is done with once that has come.
        if (!noEagerTermination && !dataPending)
            close();
        return;
    }
    if (!timedOut && (dataPending || (noEagerTermination && !peerFinished)))
        return;
    // A peer that has gone may have sent further messages before it went, in the block being
    // framed now or still unread in the socket: the handling in progress delivers them all and
    // then closes.
    if (!timedOut && noEagerTermination && handling)
        return;
    if (timedOut && !peerFinished)
        closeGracefully();
    else
        close();
}

qint64 Connection::waitingMs() const
{
    return now() - waitingSince;
}

qint64 Connection::quietMs() const
{
    return now() - lastActivityAt;
}

bool Connection::hasUnread() const
{
    return !closed && (unframedFrom < unframed.size() || socket->bytesAvailable() > 0);
}

bool Connection::deliveredWithin(qint64 ms) const
{
    return lastDeliveredAt >= 0 && now() - lastDeliveredAt <= ms;
}

void Connection::evict()
{
    if (!handling)
        closeGracefully();
}

void Connection::closeAtOnce()
{
    close();
}

void Connection::closeGracefully()
{
    if (closed || draining)
        return;
    const qintptr descriptor = socket->socketDescriptor();
    // Nothing to wait for from a peer that has gone, or a socket that cannot be shut.
    if (peerFinished || descriptor < 0 || ::shutdown(int(descriptor), SHUT_WR) != 0) {
        close();
        return;
    }
    draining = true;
    timer.start(int(c_closingTime.count()), this);
    if (onClosing)
        onClosing(this);
}

void Connection::finish()
{
    peerFinished = true;
    // While a message is being handled, the rest of what came is delivered first.
    if (handling)
        return;
    // A socket that waited for a place has read what its peer sent before anyone listened; it
    // is handled now, and the connection closed after it.
    if (hasUnread())
        readData();
    // An unfinished message can never complete now, and without a time-out nothing else would
    // ever release the connection.
    else
        close();
}

void Connection::receivedParsedData(const QVariantMap& data)
{
    ++completedMessages;
    dataPending = false;
    // Complete: the chain may take its time with it, and the deadline only holds the next one.
    const qint64 at = now();
    messageStartedAt = -1;
    lastActivityAt = at;
    waitingSince = at;
    if (!data.isEmpty())
        lastDeliveredAt = at;
    if (onParsed)
        onParsed(peer, data);
    killConnection();
}

void Connection::timeoutReached()
{
    timer.stop();
    timedOut = true;
    killConnection();
}

void Connection::notifyFinished()
{
    if (onFinished)
        onFinished(this);
}

void Connection::close()
{
    if (closed)
        return;
    closed = true;
    timer.stop();
    // Whatever was still unfinished can never complete now.
    splitter.drop();
    unframed = QByteArray();
    unframedFrom = 0;
    releaseUnfinished();
    // Aborting may report the disconnect at once; the flag above keeps that from re-entering.
    socket->abort();
    // Released only once the message in hand is done with: the chain may have reached this
    // from inside an event loop of its own, below which this connection is still at work.
    if (handling)
        finishPending = true;
    else
        notifyFinished();
}

bool Connection::chargeUnfinished()
{
    const qint64 held = splitter.bufferedBytes();
    MessageBudget& budget = shared->budget;
    if (held == charged || budget.limit() <= 0)
        return true;
    if (budget.recharge(charged, held)) {
        charged = held;
        return true;
    }
    // Only the peer that would pass the bound loses its message; the others keep theirs.
    if (shared->budgetCloses.begins()) {
        qCAccountWarning(lcLwjs) << QStringLiteral(
                                        "Closing the connection from %1: its unfinished "
                                        "message of %2 bytes would pass the %3 bytes that all "
                                        "connections may hold together")
                                        .arg(peer.toString())
                                        .arg(held)
                                        .arg(budget.limit());
    }
    close();
    return false;
}

void Connection::releaseUnfinished()
{
    if (charged != 0)
        shared->budget.recharge(charged, 0);
    charged = 0;
}
