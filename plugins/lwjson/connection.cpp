#include "connection.h"

#include "charcountstreamsplitter.h"
#include "jsonparser.h"
#include "lwjslogging.h"
#include "messagebudget.h"

#include <QTcpSocket>
#include <QTimerEvent>

#include <algorithm>
#include <utility>

namespace {
// Even over a slow link a message of the largest size arrives well within this.
constexpr std::chrono::milliseconds c_defaultMessageDeadline{60000};
} // namespace

Connection::Connection(QTcpSocket* socket, const QHostAddress& peer,
                       std::chrono::milliseconds timeout, bool noEagerTermination,
                       std::shared_ptr<MessageBudget> budget, QObject* parent)
    : QObject(parent), socket(socket), splitter('{', '}', c_maxMessageSize, !noEagerTermination,
                                                [this](const QByteArray& message) {
                                                    receivedParsedData(JsonParser::parse(message));
                                                }),
      peer(peer), noEagerTermination(noEagerTermination), timeout(timeout),
      messageDeadline(std::max(timeout, c_defaultMessageDeadline)), budget(std::move(budget))
{
    socket->setParent(this);
    // While the chain waits further down, the socket goes on reading; a peer that floods
    // meanwhile is held back by TCP rather than by this process's memory.
    socket->setReadBufferSize(c_maxMessageSize);

    connect(socket, &QTcpSocket::readyRead, this, &Connection::readData);
    connect(socket, &QTcpSocket::disconnected, this, &Connection::finish);

    sinceActivity.start();
    waitingSince.start();
    scheduleTimer();

    // Handled from the event loop, once whoever took the connection in has set its handlers.
    if (socket->bytesAvailable() > 0 || socket->state() != QAbstractSocket::ConnectedState)
        QMetaObject::invokeMethod(this, &Connection::takeOverWaiting, Qt::QueuedConnection);
}

void Connection::takeOverWaiting()
{
    if (closed)
        return;
    if (socket->state() != QAbstractSocket::ConnectedState)
        finish();
    else if (socket->bytesAvailable() > 0)
        readData();
}

void Connection::setMessageDeadline(std::chrono::milliseconds deadline)
{
    messageDeadline = std::max(timeout, deadline);
    scheduleTimer();
}

void Connection::setHandlers(FinishedHandler finished, ParsedHandler parsed)
{
    onFinished = std::move(finished);
    onParsed = std::move(parsed);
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
    // The chain behind a message may wait in an event loop of its own; bytes that come during
    // that wait raise no second readyRead, so keep reading until the socket is drained.
    do {
        // Exactly what the socket holds: readAll() would first make room for another 16 KiB
        // and shrink again, an allocation larger than the message for every message.
        const QByteArray data = socket->read(socket->bytesAvailable());
        dataPending = true;
        const int completedBefore = completedMessages;
        splitter.receiveData(data);
        noteActivity(completedBefore);
        if (!closed && !chargeUnfinished())
            break;
    } while (!closed && socket->bytesAvailable() > 0);
    handling = false;

    if (peerFinished)
        close();
    if (finishPending) {
        finishPending = false;
        notifyFinished();
    }
}

void Connection::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    // A message in hand further down the chain is activity of its own.
    if (handling)
        sinceActivity.restart();
    if (messageAge.isValid() && messageAge.elapsed() >= messageDeadline.count()) {
        timer.stop();
        qCWarning(lcLwjs) << QStringLiteral("Closing the connection from %1: its message is not "
                                            "complete %2 ms after its first byte")
                                 .arg(peer.toString())
                                 .arg(messageDeadline.count());
        timedOut = true;
        close();
        return;
    }
    if (sinceActivity.elapsed() >= timeout.count())
        timeoutReached();
    else
        scheduleTimer();
}

void Connection::scheduleTimer()
{
    if (timeout.count() == 0 || closed)
        return;
    qint64 due = timeout.count() - sinceActivity.elapsed();
    if (messageAge.isValid())
        due = std::min(due, messageDeadline.count() - messageAge.elapsed());
    timer.start(int(std::max<qint64>(due, 1)), this);
}

void Connection::noteActivity(int completedBefore)
{
    const bool inMessage = splitter.bufferedBytes() > 0;
    if (inMessage || completedMessages != completedBefore)
        sinceActivity.restart();
    if (!inMessage)
        messageAge.invalidate();
    else if (!messageAge.isValid() || completedMessages != completedBefore)
        messageAge.start();
    scheduleTimer();
}

void Connection::killConnection()
{
    qCDebug(lcLwjs) << "Kill Connection called";
    if (!timedOut && (dataPending || (noEagerTermination && !peerFinished)))
        return;
    // A peer that has gone may have sent further messages before it went, in the block being
    // framed now or still unread in the socket: the handling in progress delivers them all and
    // then closes.
    if (!timedOut && noEagerTermination && handling)
        return;
    close();
}

bool Connection::hasUnread() const
{
    return !closed && socket->bytesAvailable() > 0;
}

void Connection::evict()
{
    if (!handling)
        close();
}

void Connection::finish()
{
    peerFinished = true;
    // While a message is being handled, the rest of what came is delivered first.
    if (handling)
        return;
    // A socket that waited for a place has read what its peer sent before anyone listened; it
    // is handled now, and the connection closed after it.
    if (socket->bytesAvailable() > 0)
        readData();
    // An unfinished message can never complete now, and without a time-out nothing else would
    // ever release the connection.
    close();
}

void Connection::receivedParsedData(const QVariantMap& data)
{
    ++completedMessages;
    dataPending = false;
    // Complete: the chain may take its time with it, and the deadline only holds the next one.
    messageAge.invalidate();
    sinceActivity.restart();
    waitingSince.restart();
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
    if (!budget || held == charged)
        return true;
    if (budget->recharge(charged, held)) {
        charged = held;
        return true;
    }
    // Only the peer that would pass the bound loses its message; the others keep theirs.
    qCWarning(lcLwjs) << QStringLiteral("Closing the connection from %1: its unfinished message of "
                                        "%2 bytes would pass the %3 bytes that all connections "
                                        "may hold together")
                             .arg(peer.toString())
                             .arg(held)
                             .arg(budget->limit());
    close();
    return false;
}

void Connection::releaseUnfinished()
{
    if (budget && charged != 0)
        budget->recharge(charged, 0);
    charged = 0;
}
