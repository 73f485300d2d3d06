#include "kestrum/dqp/messagehandler.h"
#include "kestrum/dqp/messagehandler_p.h"

#include "kestrum/dqp/event_p.h"
#include "kestrum/dqp/framewriter.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/recordxml_p.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/requestsequence_p.h"
#include "kestrum/dqp/response_p.h"
#include "kestrum/eventmanager.h"
#include "kestrum/outsidexmlreader.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QXmlStreamWriter>

#include <type_traits>

namespace Kestrum {
namespace DQP {

namespace {
const QString c_communicatorKey = QStringLiteral("communicator");

// Packets are UTF-8 and carry no XML declaration. A packet is decoded once, by its first bytes
// alone, and one that starts with a declaration is read without it: the encoding it names is
// never looked up, since Qt keeps every spelling of an encoding name it was asked for in a
// process-wide cache for good, so a peer varying the spelling would grow memory without bound.
QString packetText(const QByteArray& packet, int* invalid)
{
    QString text = OutsideXmlReader::decodedByFirstBytes(packet, invalid);
    int start = text.startsWith(QChar(QChar::ByteOrderMark)) ? 1 : 0;
    while (start < text.size() && text.at(start).isSpace())
        ++start;
    if (!OutsideXmlReader::startsXmlDeclaration(text, start))
        return text;
    const int end = text.indexOf(QLatin1String("?>"), start + 5);
    // Without its end the declaration is never looked at: the packet is not well-formed.
    if (end >= 0)
        text.remove(0, end + 2);
    return text;
}
} // namespace

QString MessageHandlerPrivate::peer() const
{
    if (!socket)
        return QStringLiteral("an unconnected peer");
    const QString name =
        socket->peerName().isEmpty() ? socket->peerAddress().toString() : socket->peerName();
    // The configured host or the address the system gives: no text of the peer's own.
    return QStringLiteral("%1:%2").arg(name, QString::number(socket->peerPort()));
}

QString MessageHandlerPrivate::tableKey(const QString& path)
{
    return path.isEmpty() ? c_communicatorKey : path;
}

bool MessageHandlerPrivate::isConnected() const
{
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}

template <typename Record>
bool MessageHandlerPrivate::send(const Record& record, const QString& source,
                                 const QString& notConnected, bool addresses, const QString& src,
                                 const QString& dest, const QList<QByteArray>& blocks)
{
    if (!isConnected()) {
        EventManager::critical(source, notConnected);
        return false;
    }
    QByteArray packet;
    {
        // A writer on a device: a request's body goes into the packet as its sender wrote it.
        QBuffer buffer(&packet);
        buffer.open(QIODevice::WriteOnly);
        QXmlStreamWriter writer(&buffer);
        writer.writeStartElement(QStringLiteral("Packet"));
        if (addresses) {
            writer.writeAttribute(QStringLiteral("SRC"), attributeText(src));
            writer.writeAttribute(QStringLiteral("DEST"), attributeText(dest));
        }
        record.write(writer);
        writer.writeEndElement();
    }
    return writeNetworkPacket(packet, blocks);
}

bool MessageHandlerPrivate::writeNetworkPacket(const QByteArray& packet,
                                               const QList<QByteArray>& blocks)
{
    if (socket->bytesToWrite() > maxBytesToWrite) {
        if (framesRefused++ == 0) {
            EventManager::warning(
                QStringLiteral("writeNetworkPacket"),
                QStringLiteral("more than %1 bytes wait to be sent, the communicator does not "
                               "read; frames are refused")
                    .arg(maxBytesToWrite));
        }
        return false;
    }
    const bool written = FrameWriter::write(socket, packet, blocks);
    if (written && framesRefused != 0) {
        EventManager::warning(
            QStringLiteral("writeNetworkPacket"),
            QStringLiteral("%1 frames were refused while the communicator did not read")
                .arg(framesRefused));
        framesRefused = 0;
    }
    return written;
}

void MessageHandlerPrivate::processReceiveBuffer(QByteArray packet, const QList<QByteArray>& blocks)
{
    int invalid = 0;
    QString text = packetText(packet, &invalid);
    const int packetBytes = packet.size();
    packet = QByteArray();
    // Read as it stands, with replacement characters; said once a connection, since a peer that
    // writes another encoding writes it in every packet.
    if (invalid > 0 && !invalidTextTold) {
        invalidTextTold = true;
        EventManager::warning(QStringLiteral("processReceiveBuffer"),
                              QStringLiteral("packet from %1 holds %2 byte sequences that are not "
                                             "valid UTF-8; they are read as replacement "
                                             "characters (told once per connection)")
                                  .arg(peer())
                                  .arg(invalid));
    }
    // A further declaration is not well-formed. It is refused wherever it stands: one right
    // behind the declaration cut off would be read as the packet's own, its encoding looked up.
    if (OutsideXmlReader::holdsXmlDeclaration(text)) {
        EventManager::critical(QStringLiteral("processReceiveBuffer"),
                               QStringLiteral("packet from %1 refused as malformed: it holds an "
                                              "XML declaration past its start")
                                   .arg(peer()));
        return;
    }
    OutsideXmlReader xml(text);
    // The reader keeps a copy of its own.
    text.clear();
    if (xml.refusal() != OutsideXmlReader::Refusal::None) {
        // Refused whole: the next frame is read as usual and the connection stays.
        EventManager::critical(QStringLiteral("processReceiveBuffer"),
                               QStringLiteral("packet from %1 refused: %2")
                                   .arg(peer(), OutsideXmlReader::refusalText(xml.refusal())));
        return;
    }
    // Comments and instructions in front of the root are read with a look for a stop too.
    if (!nextStartElement(xml) || xml.name() != QLatin1String("Packet")) {
        EventManager::critical(QStringLiteral("processReceiveBuffer"),
                               QStringLiteral("invalid packet received"));
        return;
    }
    const QXmlStreamAttributes attributes = xml.attributes();
    const QString src = attributes.value(QLatin1String("SRC")).toString().trimmed();
    const QString dest = attributes.value(QLatin1String("DEST")).toString().trimmed();
    // Every reader below leaves the reader on its element's end tag; a parse error ends the loop,
    // and so does a stop.
    while (!stopReading(xml) && nextStartElement(xml)) {
        if (xml.name() == QLatin1String("Request"))
            readRequest(xml, src, dest, blocks);
        else if (xml.name() == QLatin1String("Response"))
            readResponse(xml, src, dest, blocks);
        else if (xml.name() == QLatin1String("EventRaised"))
            readEventRaised(xml, blocks);
        else
            skipElement(xml);
    }
    if (readingStopped(xml)) {
        EventManager::warning(QStringLiteral("processReceiveBuffer"),
                              QStringLiteral("packet from %1 of %2 bytes dropped at the stop; "
                                             "its records from character %3 on are not read")
                                  .arg(peer())
                                  .arg(packetBytes)
                                  .arg(xml.characterOffset()));
    }
}

void MessageHandlerPrivate::readRequest(QXmlStreamReader& reader, const QString& src,
                                        const QString& dest, const QList<QByteArray>& blocks)
{
    Q_Q(MessageHandler);
    const QStringRef action = reader.attributes().value(QLatin1String("ACTION"));
    if (action.compare(QLatin1String("Sequence"), Qt::CaseInsensitive) == 0) {
        RequestSequence sequence;
        RecordAccess::d(sequence)->source = src;
        RecordAccess::d(sequence)->destination = dest;
        sequence.fromXml(reader);
        ++handedOn;
        emit q->requestSequenceReceived(sequence);
        return;
    }
    Request request;
    RequestPrivate* r = RecordAccess::d(request);
    r->source = src;
    r->destination = dest;
    if (!request.fromXml(reader))
        return;
    if (src.isEmpty()) {
        ++handedOn;
        emit q->communicatorRequestReceived(request);
        return;
    }
    r->dataBlocks = blocks;
    ++handedOn;
    emit q->requestReceived(request);
}

void MessageHandlerPrivate::readResponse(QXmlStreamReader& reader, const QString& src,
                                         const QString&, const QList<QByteArray>& blocks)
{
    Q_Q(MessageHandler);
    const QString key = tableKey(src);
    const QString id = reader.attributes().value(QLatin1String("ID")).toString().trimmed();
    if (readResponseSequence(reader, key, id))
        return;

    const auto pending = pendingRequests.find(key);
    if (pending == pendingRequests.end() || !pending->contains(id)) {
        // Also an answer from the communicator with nothing pending: skipping it whole keeps the
        // packet's further elements readable.
        skipElement(reader);
        EventManager::critical(
            QStringLiteral("readResponse"),
            QStringLiteral("unexpected response from %1").arg(escapedOutside(key)));
        return;
    }
    const Request request = pending->take(id);
    if (pending->isEmpty())
        pendingRequests.erase(pending);
    unlistPending(false, key, id);

    Response response = request.response();
    response.fromXml(reader);
    if (!blocks.isEmpty())
        RecordAccess::d(response)->dataBlocks = blocks;
    if (!response.invokeReceiver()) {
        ++handedOn;
        emit q->responseReceived(response);
    }
}

bool MessageHandlerPrivate::readResponseSequence(QXmlStreamReader& reader, const QString& key,
                                                 const QString& id)
{
    Q_Q(MessageHandler);
    const auto pending = pendingSequences.find(key);
    if (pending == pendingSequences.end() || !pending->contains(id))
        return false;
    const RequestSequence sequence = pending->take(id);
    if (pending->isEmpty())
        pendingSequences.erase(pending);
    unlistPending(true, key, id);

    ResponseSequence answer = sequence.response();
    answer.fromXml(reader);
    if (!answer.invokeReceiver()) {
        ++handedOn;
        emit q->responseSequenceReceived(answer);
    }
    return true;
}

void MessageHandlerPrivate::readEventRaised(QXmlStreamReader& reader,
                                            const QList<QByteArray>& blocks)
{
    Q_Q(MessageHandler);
    Event event = Event::fromXml(reader);
    if (!event.isValid())
        return;
    const QString type = event.type();
    if (type.compare(QLatin1String("DEVICE_CONNECT"), Qt::CaseInsensitive) == 0) {
        processDeviceConnect(event);
    } else if (type.compare(QLatin1String("DEVICE_DISCONNECT"), Qt::CaseInsensitive) == 0) {
        processDeviceDisconnect(event);
    } else if (type.compare(QLatin1String("SHUTDOWN"), Qt::CaseInsensitive) == 0) {
        ++handedOn;
        emit q->shutdown();
    } else {
        RecordAccess::d(event)->dataBlocks = blocks;
        ++handedOn;
        emit q->eventReceived(event);
    }
}

namespace {
// Calls `found` with the text of every "Identification" element (any case) inside the event's
// "Event" element. The content is read once more here, so its search looks for a stop too; the
// element a stop came upon is no identification.
template <typename Found> void forEachIdentification(const Event& event, Found found)
{
    OutsideXmlReader reader(event.content());
    if (!nextStartElement(reader))
        return;
    while (nextStartElement(reader)) {
        if (reader.name().compare(QLatin1String("Identification"), Qt::CaseInsensitive) != 0) {
            skipElement(reader);
            continue;
        }
        const QString identification = elementText(reader);
        if (readingStopped(reader))
            return;
        found(identification);
    }
}
} // namespace

void MessageHandlerPrivate::processDeviceConnect(const Event& event)
{
    Q_Q(MessageHandler);
    const QString path = event.source();
    forEachIdentification(event, [this, q, &path](const QString& identification) {
        ++handedOn;
        emit q->deviceConnected(path, identification);
    });
}

void MessageHandlerPrivate::processDeviceDisconnect(const Event& event)
{
    Q_Q(MessageHandler);
    const QString path = event.source();
    forEachIdentification(event, [this, q, &path](const QString& identification) {
        // A departed device answers nothing more; its sequences wait on.
        const auto departed = pendingRequests.constFind(path);
        if (departed != pendingRequests.constEnd()) {
            for (const QString& id : departed->keys())
                unlistPending(false, path, id);
            pendingRequests.remove(path);
        }
        ++handedOn;
        emit q->deviceDisconnected(path, identification);
    });
}

void processPacket(MessageHandler* handler, const QByteArray& packet)
{
    MessageHandlerPrivate::get(handler)->processReceiveBuffer(packet, QList<QByteArray>());
}

void keepPendingRequest(MessageHandler* handler, const Request& request)
{
    MessageHandlerPrivate* d = MessageHandlerPrivate::get(handler);
    d->keepPending(d->pendingRequests, QStringLiteral("sendRequest"), request);
}

bool handOverBlocking(QObject* handler, const char* slot, const char* type, const void* record)
{
    bool written = false;
    bool* result = &written;
    QMetaObject::invokeMethod(handler, slot, Qt::BlockingQueuedConnection,
                              QGenericArgument(type, record), QGenericArgument("bool*", &result));
    return written;
}

namespace {
// Removes the entry under `key` and `id`, and the key with its last entry; true when there was one.
template <typename Record>
bool forget(QMap<QString, QMap<QString, Record>>& table, const QString& key, const QString& id)
{
    const auto pending = table.find(key);
    if (pending == table.end() || pending->remove(id) == 0)
        return false;
    if (pending->isEmpty())
        table.erase(pending);
    return true;
}
} // namespace

template <typename Record>
void MessageHandlerPrivate::keepPending(QMap<QString, QMap<QString, Record>>& table,
                                        const QString& source, const Record& record)
{
    const bool sequence = std::is_same<Record, RequestSequence>::value;
    const QString key = tableKey(record.destination());
    // Ids start again after a reconnect: a request that replaces one with its id takes a new
    // place at the end.
    unlistPending(sequence, key, record.id());
    table[key].insert(record.id(), record);
    const quint64 serial = nextSerial++;
    PendingKey pendingKey{sequence, key, record.id()};
    pendingSerials.insert(pendingKey, serial);
    pendingOrder.emplace(serial, std::move(pendingKey));

    bool forgot = false;
    while (pendingOrder.size() > maxPending) {
        const auto oldest = pendingOrder.begin();
        const PendingKey forgotten = oldest->second;
        pendingOrder.erase(oldest);
        pendingSerials.remove(forgotten);
        // An entry leaves the order together with its table entry (answered, departed, replaced
        // by a later one with its id), so the oldest in the order is always still in its table.
        const bool removed = forgotten.sequence
                                 ? forget(pendingSequences, forgotten.key, forgotten.id)
                                 : forget(pendingRequests, forgotten.key, forgotten.id);
        Q_ASSERT(removed);
        Q_UNUSED(removed)
        forgot = true;
        if (pendingForgotten++ == 0)
            EventManager::warning(source, QStringLiteral("more than %1 requests wait for an "
                                                         "answer, the oldest are forgotten")
                                              .arg(maxPending));
    }
    if (!forgot && pendingForgotten != 0) {
        EventManager::warning(
            source,
            QStringLiteral("%1 requests were forgotten without an answer").arg(pendingForgotten));
        pendingForgotten = 0;
    }
}

void MessageHandlerPrivate::unlistPending(bool sequence, const QString& key, const QString& id)
{
    const auto serial = pendingSerials.find(PendingKey{sequence, key, id});
    if (serial == pendingSerials.end())
        return;
    pendingOrder.erase(serial.value());
    pendingSerials.erase(serial);
}

void MessageHandlerPrivate::readFrames()
{
    QTcpSocket* const current = socket;
    if (!current)
        return;
    reading = true;
    QElapsedTimer pass;
    pass.start();
    // A frame is handled whole before the next is read, unless a stop cuts it short; a slot
    // reached from a signal may have replaced or dropped the socket meanwhile. A stop does not
    // wait for the frames still to come.
    while (socket == current && !QThread::currentThread()->isInterruptionRequested()) {
        // Sends from the connector's thread wait for this thread's event loop, and the
        // connector's thread with them (a stop too): a flood is read a slice at a time.
        if (pass.elapsed() >= c_readSliceMs) {
            MessageHandler* const handler = q_ptr;
            QMetaObject::invokeMethod(
                handler, [handler] { MessageHandlerPrivate::get(handler)->readFrames(); },
                Qt::QueuedConnection);
            break;
        }
        if (backlog->cost.loadAcquire() >= maxBacklog) {
            const bool pausing = backlog->paused.testAndSetOrdered(0, 1);
            // The receiving thread may have caught up between the two looks.
            if (backlog->cost.loadAcquire() > maxBacklog / 2 ||
                !backlog->paused.testAndSetOrdered(1, 0)) {
                if (pausing) {
                    EventManager::warning(QStringLiteral("socketReadyRead"),
                                          QStringLiteral("receiver falls behind, reading paused"));
                }
                break;
            }
        }
        if (!reader.readFrame(current))
            break;
        handedOn = 0;
        QByteArray packet = reader.takePacket();
        const QList<QByteArray> blocks = reader.dataBlocks();
        qint64 bytes = packet.size();
        processReceiveBuffer(std::move(packet), blocks);
        for (const QByteArray& block : blocks)
            bytes += block.size();
        account(bytes);
    }
    reading = false;
}

void MessageHandlerPrivate::account(qint64 frameBytes)
{
    if (handedOn == 0)
        return;
    const qint64 cost = frameBytes + c_recordCost * handedOn;
    backlog->cost.fetchAndAddOrdered(cost);
    const QSharedPointer<MessageBacklog> shared = backlog;
    const QPointer<MessageHandler> handler = q_ptr;
    backlog->resumeAt.storeRelaxed(maxBacklog / 2);
    QMetaObject::invokeMethod(
        pacer, [shared, handler, cost] { releaseBacklog(shared, handler, cost); },
        Qt::QueuedConnection);
}

void releaseBacklog(const QSharedPointer<MessageBacklog>& backlog,
                    const QPointer<MessageHandler>& handler, qint64 cost)
{
    const qint64 left = backlog->cost.fetchAndAddOrdered(-cost) - cost;
    if (left <= backlog->resumeAt.loadRelaxed() && backlog->paused.testAndSetOrdered(1, 0) &&
        handler) {
        MessageHandler* const target = handler.data();
        QMetaObject::invokeMethod(
            target, [target] { MessageHandlerPrivate::get(target)->resumeReading(); },
            Qt::QueuedConnection);
    }
}

void MessageHandlerPrivate::resumeReading()
{
    EventManager::information(QStringLiteral("socketReadyRead"),
                              QStringLiteral("receiver caught up, reading resumed"));
    // Bytes that waited in the socket bring no new readyRead of their own.
    readFrames();
}

MessageHandler::MessageHandler() : QObject(nullptr), d_ptr(new MessageHandlerPrivate(this))
{
    Q_D(MessageHandler);
    // Not a child: it stays on this thread when the handler moves to its own.
    d->pacer = new QObject;
    d->flushTimer = new QTimer(this); // a child: it moves with the handler
    d->flushTimer->setSingleShot(true);
    connect(d->flushTimer, &QTimer::timeout, this, [d] {
        if (d->socket && d->socket->state() != QAbstractSocket::UnconnectedState)
            d->abortUnsent(QStringLiteral("disconnectFromHost"));
    });
}

void MessageHandlerPrivate::abortUnsent(const QString& source)
{
    if (const qint64 unsent = socket->bytesToWrite()) {
        EventManager::warning(
            source, QStringLiteral("%1 unsent bytes are dropped with the connection").arg(unsent));
    }
    socket->abort();
}

MessageHandler::~MessageHandler()
{
    Q_D(MessageHandler);
    delete d->socket;
    if (d->pacer->thread() == QThread::currentThread())
        delete d->pacer;
    else
        d->pacer->deleteLater();
    delete d;
}

void MessageHandler::setup()
{
    Q_D(MessageHandler);
    cleanup();
    d->socket = new QTcpSocket;
    d->socket->setReadBufferSize(MessageHandlerPrivate::c_readBufferSize);
    connect(d->socket, &QTcpSocket::connected, this, &MessageHandler::socketConnected);
    connect(d->socket, &QTcpSocket::disconnected, this, &MessageHandler::socketDisconnected);
    connect(d->socket, &QTcpSocket::errorOccurred, this, &MessageHandler::socketError);
    connect(d->socket, &QTcpSocket::readyRead, this, &MessageHandler::socketReadyRead);
    connect(d->socket, &QTcpSocket::aboutToClose, this, &MessageHandler::socketConnectionClosed);
}

void MessageHandler::cleanup()
{
    Q_D(MessageHandler);
    if (!d->socket)
        return;
    d->flushTimer->stop();
    if (d->socket->state() != QAbstractSocket::UnconnectedState)
        d->abortUnsent(QStringLiteral("cleanup"));
    disconnect(d->socket, nullptr, this, nullptr);
    QTcpSocket* socket = d->socket;
    d->socket = nullptr;
    // Reached from a signal while frames are read, the reading loop still holds the socket.
    if (d->reading)
        socket->deleteLater();
    else
        delete socket;
}

void MessageHandler::connectToHost(QString host, ushort port)
{
    Q_D(MessageHandler);
    if (!d->socket)
        return;
    if (d->isConnected()) {
        if (d->socket->peerName().toLower() == host.trimmed().toLower() &&
            d->socket->peerPort() == port) {
            EventManager::warning(
                QStringLiteral("connectToHost"),
                QStringLiteral("connection to %1:%2 already established").arg(host).arg(port));
            return;
        }
    }
    if (d->socket->state() != QAbstractSocket::UnconnectedState) {
        disconnectFromHost();
        // A socket still connecting or flushing would refuse the new connection.
        if (d->socket && d->socket->state() != QAbstractSocket::UnconnectedState)
            d->socket->abort();
    }
    if (!d->socket)
        return;
    d->flushTimer->stop();
    d->socket->connectToHost(host, port);
    d->reader.reset();
    d->invalidTextTold = false;
}

void MessageHandler::disconnectFromHost()
{
    Q_D(MessageHandler);
    if (d->socket) {
        d->socket->disconnectFromHost();
        // Closing waits for the unsent bytes; a communicator that does not read would hold it.
        if (d->socket->state() != QAbstractSocket::UnconnectedState)
            d->flushTimer->start(d->flushTimeoutMs.loadAcquire());
    }
    d->reader.reset();
}

void MessageHandler::sendRequest(Request request, bool* result)
{
    Q_D(MessageHandler);
    const bool addresses = !request.source().isEmpty() && !request.destination().isEmpty();
    const bool sent = d->send(request, QStringLiteral("sendRequest"),
                              QStringLiteral("device not connected"), addresses, request.source(),
                              request.destination(), RecordAccess::d(request)->dataBlocks);
    RecordAccess::d(request)->dataBlocks.clear();
    if (sent)
        d->keepPending(d->pendingRequests, QStringLiteral("sendRequest"), request);
    if (result)
        *result = sent;
}

void MessageHandler::sendRequestSequence(RequestSequence requestSequence, bool* result)
{
    Q_D(MessageHandler);
    const bool addresses =
        !requestSequence.source().isEmpty() && !requestSequence.destination().isEmpty();
    const bool sent =
        d->send(requestSequence, QStringLiteral("sendRequestSequence"),
                QStringLiteral("device not connected"), addresses, requestSequence.source(),
                requestSequence.destination(), QList<QByteArray>());
    if (sent)
        d->keepPending(d->pendingSequences, QStringLiteral("sendRequestSequence"), requestSequence);
    if (result)
        *result = sent;
}

void MessageHandler::sendResponse(Response response, bool* result)
{
    Q_D(MessageHandler);
    const bool sent =
        d->send(response, QStringLiteral("sendResponse"),
                QStringLiteral("sent response failed, device not connected"), true,
                response.source(), response.destination(), RecordAccess::d(response)->dataBlocks);
    if (result)
        *result = sent;
}

void MessageHandler::sendResponseSequence(ResponseSequence responseSequence, bool* result)
{
    Q_D(MessageHandler);
    const bool sent =
        d->send(responseSequence, QStringLiteral("sendResponseSequence"),
                QStringLiteral("sent response sequence failed, device not connected"), true,
                responseSequence.source(), responseSequence.destination(), QList<QByteArray>());
    if (result)
        *result = sent;
}

void MessageHandler::raiseEvent(Event event, bool* result)
{
    Q_D(MessageHandler);
    const bool sent = d->send(event, QStringLiteral("raiseEvent"),
                              QStringLiteral("raise event failed, device not connected"), false,
                              QString(), QString(), RecordAccess::d(event)->dataBlocks);
    if (result)
        *result = sent;
}

void MessageHandler::socketConnected()
{
    emit connectionEstablised();
}

void MessageHandler::socketDisconnected()
{
    emit connectionClosed();
}

void MessageHandler::socketConnectionClosed()
{
    emit connectionClosed();
}

void MessageHandler::socketError(QAbstractSocket::SocketError socketError)
{
    Q_D(MessageHandler);
    const QString text = d->socket ? d->socket->errorString() : QString();
    emit connectionError(int(socketError), text);
}

void MessageHandler::socketReadyRead()
{
    Q_D(MessageHandler);
    d->readFrames();
}

} // namespace DQP
} // namespace Kestrum
