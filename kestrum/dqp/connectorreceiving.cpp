// What the transport reports, on its way to the connector's slots: a queue of the connector's
// own, filled on the transport's thread and handled from the connector's event loop a slice at a
// time. Queued signals would instead pile up in the thread's event queue, where everything is
// handled before the loop looks at anything else (a stop request, a timer), and where nothing
// can be counted or dropped.

#include "kestrum/dqp/connector_p.h"

#include "kestrum/dqp/communicator_p.h"
#include "kestrum/dqp/event_p.h"
#include "kestrum/dqp/messagehandler.h"
#include "kestrum/dqp/messagehandler_p.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/response_p.h"
#include "kestrum/eventmanager.h"

#include <QElapsedTimer>
#include <QMutexLocker>
#include <QTimer>

namespace Kestrum {
namespace DQP {

namespace {

qint64 textBytes(const QString& text)
{
    return qint64(text.size()) * qint64(sizeof(QChar));
}

qint64 blockBytes(const QList<QByteArray>& blocks)
{
    qint64 bytes = 0;
    for (const QByteArray& block : blocks)
        bytes += block.size();
    return bytes;
}

} // namespace

void ConnectorPrivate::connectTransport()
{
    // Direct: the records are taken on the transport's thread, in the order it reports them.
    const Qt::ConnectionType direct = Qt::DirectConnection;
    MessageHandler* const h = messageHandler;
    connect(
        h, &MessageHandler::connectionEstablised, this,
        [this] {
            take(
                0, [this] { onConnectionEstablised(); }, false);
        },
        direct);
    connect(
        h, &MessageHandler::connectionClosed, this,
        [this] {
            take(
                0, [this] { onConnectionClosed(); }, false);
        },
        direct);
    connect(
        h, &MessageHandler::connectionError, this,
        [this](int error, const QString& text) {
            take(
                textBytes(text), [this, error, text] { onConnectionError(error, text); }, false);
        },
        direct);
    connect(
        h, &MessageHandler::deviceConnected, this,
        [this](const QString& path, const QString& identification) {
            take(textBytes(path) + textBytes(identification),
                 [this, path, identification] { onDeviceConnected(path, identification); });
        },
        direct);
    connect(
        h, &MessageHandler::deviceDisconnected, this,
        [this](const QString& path, const QString& identification) {
            take(textBytes(path) + textBytes(identification),
                 [this, path, identification] { onDeviceDisconnected(path, identification); });
        },
        direct);
    connect(
        h, &MessageHandler::shutdown, this, [this] { take(0, [this] { onShutdown(); }); }, direct);
    connect(
        h, &MessageHandler::communicatorRequestReceived, this,
        [this](const Request& request) {
            take(textBytes(request.content()), [this, request] { onCommunicatorRequest(request); });
        },
        direct);
    connect(
        h, &MessageHandler::requestReceived, this,
        [this](const Request& request) {
            take(textBytes(request.content()) + blockBytes(RecordAccess::d(request)->dataBlocks),
                 [this, request] { onRequest(request); });
        },
        direct);
    connect(
        h, &MessageHandler::responseReceived, this,
        [this](const Response& response) {
            take(textBytes(response.content()) + blockBytes(RecordAccess::d(response)->dataBlocks),
                 [this, response] { onResponse(response); });
        },
        direct);
    connect(
        h, &MessageHandler::eventReceived, this,
        [this](const Event& event) {
            take(textBytes(event.content()) + blockBytes(RecordAccess::d(event)->dataBlocks),
                 [this, event] { onEvent(event); });
        },
        direct);
    connect(
        h, &MessageHandler::requestSequenceReceived, this,
        [this](const RequestSequence& sequence) {
            take(textBytes(sequence.xml()), [this, sequence] { onRequestSequence(sequence); });
        },
        direct);
    connect(
        h, &MessageHandler::responseSequenceReceived, this,
        [this](const ResponseSequence& sequence) {
            take(textBytes(sequence.xml()), [this, sequence] { onResponseSequence(sequence); });
        },
        direct);
}

void ConnectorPrivate::take(qint64 bytes, std::function<void()> handle, bool fromPeer)
{
    // Counted into the transport's backlog until handled: while this queue is full the
    // transport stops reading, and the communicator is held back by TCP instead of the queue
    // growing.
    const qint64 cost = bytes + MessageHandlerPrivate::c_recordCost;
    backlog->cost.fetchAndAddOrdered(cost);
    QMutexLocker lock(&receivedMutex);
    received.push_back({std::move(handle), cost, fromPeer});
    if (handlingPosted)
        return;
    handlingPosted = true;
    lock.unlock();
    QMetaObject::invokeMethod(this, &ConnectorPrivate::handleReceived, Qt::QueuedConnection);
}

void ConnectorPrivate::handleReceived()
{
    const QPointer<ConnectorPrivate> alive(this);
    QElapsedTimer slice;
    slice.start();
    for (;;) {
        Received next;
        {
            QMutexLocker lock(&receivedMutex);
            if (received.empty()) {
                handlingPosted = false;
                return;
            }
            next = std::move(received.front());
            received.pop_front();
        }
        releaseBacklog(backlog, transport, next.cost);
        next.handle();
        // A receiver may have destroyed the connector.
        if (!alive)
            return;
        if (slice.elapsed() >= c_receivedSliceMs)
            break;
    }
    // The rest comes after what else waits in the event loop.
    QMetaObject::invokeMethod(this, &ConnectorPrivate::handleReceived, Qt::QueuedConnection);
}

int ConnectorPrivate::receivedBacklog() const
{
    QMutexLocker lock(&receivedMutex);
    return int(received.size());
}

int ConnectorPrivate::flushTimeout() const
{
    return MessageHandlerPrivate::get(messageHandler)->flushTimeoutMs.loadAcquire();
}

void ConnectorPrivate::setFlushTimeout(int milliseconds)
{
    MessageHandlerPrivate::get(messageHandler)->flushTimeoutMs.storeRelease(qMax(0, milliseconds));
}

int ConnectorPrivate::close()
{
    if (closed)
        return 0;
    closed = true;
    attemptWanted = false;
    reconnectTimer->stop();
    disconnect(messageHandler, nullptr, this, nullptr);
    // Asked before anything waits for the transport: it leaves a packet it is reading at once
    // instead of reading it to its end while this thread waits, a stop with it.
    transportThread->requestInterruption();
    // The transport drops its socket: nothing more arrives, and a take() under way has ended
    // once the blocking call returns.
    invokeTransport("cleanup", Qt::BlockingQueuedConnection);
    if (communicator.isConnected()) {
        RecordAccess::d(communicator)->setState(ConnectionState::Disconnected);
        forgetDevices();
    }

    std::deque<Received> dropped;
    {
        QMutexLocker lock(&receivedMutex);
        dropped.swap(received);
    }
    qint64 cost = 0;
    int records = 0;
    for (const Received& record : dropped) {
        cost += record.cost;
        if (record.fromPeer)
            ++records;
    }
    releaseBacklog(backlog, transport, cost);
    // The transport's own notices (a refused connection, a close) are no records of the peer's.
    if (records > 0) {
        EventManager::warning(
            QStringLiteral("close"),
            QStringLiteral("%1 received records were not handled and are dropped").arg(records));
    }
    return records;
}

} // namespace DQP
} // namespace Kestrum
