/*
 * A fake DQP communicator for tests. It listens on localhost and does all socket work on its own
 * thread, where the private object is moved. Public calls either set fields under the mutex or
 * push work onto that thread and block until it is done. Each connection's bytes go through its
 * own codec into frames, which are parsed, recorded and then answered. A request with an empty
 * DEST is answered by the communicator itself (identification and registrations), and any other
 * request is answered as its device, from the configured DeviceAnswer. Events and requests the
 * tests raise are encoded and written to every open connection.
 */
#include "standindqpcommunicator.h"

#include "standindqpcodec.h"
#include "standindqpxml.h"

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <functional>

using namespace StandInDqpXml;

class StandInDqpCommunicatorPrivate : public QObject
{
public:
    // q is used only to queue packetReceived onto the public object's thread.
    explicit StandInDqpCommunicatorPrivate(StandInDqpCommunicator* q) : q(q) {}

    // Runs `work` on the stand-in's thread and returns when it is done.
    void run(const std::function<void()>& work)
    {
        QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
    }

    void accept();
    void received(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const StandInDqpCommunicator::ReceivedPacket& packet);
    void sendTo(QTcpSocket* socket, const QByteArray& packet,
                const QList<QByteArray>& blocks = QList<QByteArray>());
    void sendToAll(const QByteArray& bytes);
    void closeAll();

    StandInDqpCommunicator* const q;
    QThread thread;
    // Owned by the stand-in's thread.
    QTcpServer* server = nullptr;
    // Each socket gets its own codec, holding that connection's partial frame and its
    // refused-frame count.
    QHash<QTcpSocket*, StandInDqpCodec> connections;

    mutable QMutex mutex;
    quint16 port = 0;
    // accepted only grows, while open goes down again as connections end.
    int accepted = 0;
    int open = 0;
    int malformed = 0;
    QString group = QStringLiteral("Plant");
    // Built from the latest Identification request. It is the DEST of the communicator's answers
    // and of sendDeviceRequest.
    QString clientPath;
    StandInDqpCommunicator::IdentificationReply identificationReply =
        StandInDqpCommunicator::IdentificationReply::Group;
    QString identificationError;
    StandInDqpCommunicator::Reply registrationReply = StandInDqpCommunicator::Reply::Ack;
    QString registrationError;
    // Keyed by the request's body element name; the entry under an empty name is the fallback.
    QHash<QString, StandInDqpCommunicator::DeviceAnswer> deviceAnswers;
    QList<StandInDqpCommunicator::ReceivedPacket> packets;
    int requestCounter = 0;
    // Owned by the stand-in's thread.
    bool reading = true;
};

void StandInDqpCommunicatorPrivate::accept()
{
    // Drains every pending connection on each signal.
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        connections.insert(socket, StandInDqpCodec());
        // Qt's own buffer would otherwise go on taking what the client sends.
        if (!reading)
            socket->setReadBufferSize(1);
        {
            QMutexLocker lock(&mutex);
            ++accepted;
            ++open;
        }
        QObject::connect(socket, &QTcpSocket::readyRead, this,
                         [this, socket] { received(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // open is decremented only for sockets still in the table, so sockets dropped by the
            // destructor are not counted down.
            if (connections.remove(socket)) {
                QMutexLocker lock(&mutex);
                --open;
            }
            // deleteLater, because the socket is emitting the signal that runs this handler.
            socket->deleteLater();
        });
    }
}

void StandInDqpCommunicatorPrivate::received(QTcpSocket* socket)
{
    auto found = connections.find(socket);
    // While paused, bytes stay with the socket; setReading(true) calls this again to collect them.
    if (found == connections.end() || !reading)
        return;
    // The codec's count is cumulative, so only the growth in this call is added to the shared
    // total.
    const int malformedBefore = found->malformed();
    const QList<StandInDqpCodec::Frame> frames = found->feed(socket->readAll());
    {
        QMutexLocker lock(&mutex);
        malformed += found->malformed() - malformedBefore;
    }
    for (const StandInDqpCodec::Frame& frame : frames) {
        const StandInDqpCommunicator::ReceivedPacket packet = parsePacket(frame);
        {
            QMutexLocker lock(&mutex);
            packets.append(packet);
        }
        // The answer is written before packetReceived is queued, so a test woken by the signal
        // finds the reply already sent.
        answer(socket, packet);
        QMetaObject::invokeMethod(q, &StandInDqpCommunicator::packetReceived, Qt::QueuedConnection);
        // An answer that closed the connection may already have removed the socket, and then the
        // remaining frames are dropped.
        if (!connections.contains(socket))
            return;
    }
}

void StandInDqpCommunicatorPrivate::answer(QTcpSocket* socket,
                                           const StandInDqpCommunicator::ReceivedPacket& packet)
{
    using Reply = StandInDqpCommunicator::Reply;
    using Identification = StandInDqpCommunicator::IdentificationReply;
    // Only requests get an answer; everything else is only recorded.
    if (packet.element != QLatin1String("Request"))
        return;

    QMutexLocker lock(&mutex);
    const QString idAttribute = attribute(QStringLiteral("ID"), packet.id);
    // An empty or blank DEST addresses the communicator itself.
    if (packet.dest.trimmed().isEmpty()) {
        if (packet.body == QLatin1String("Identification")) {
            const QHash<QString, QString> identity =
                childTexts(packet.record, QStringLiteral("Identification"));
            // For example, group "Plant" with DeviceType "Lathe" and DeviceName "M7" gives
            // "Plant.Lathe.M7".
            clientPath = QStringLiteral("%1.%2.%3")
                             .arg(group, identity.value(QStringLiteral("DeviceType")).trimmed(),
                                  identity.value(QStringLiteral("DeviceName")).trimmed());
            const QString dest = attribute(QStringLiteral("DEST"), clientPath);
            QString response;
            switch (identificationReply) {
            case Identification::Group:
                response = QStringLiteral("<Group>%1</Group><Ack/>").arg(escaped(group));
                break;
            case Identification::EmptyGroup:
                response = QStringLiteral("<Group></Group><Ack/>");
                break;
            case Identification::TwoGroups:
                response =
                    QStringLiteral("<Group>%1</Group><Group></Group><Ack/>").arg(escaped(group));
                break;
            case Identification::NoGroup:
                response = QStringLiteral("<Ack/>");
                break;
            case Identification::Nack:
                // The error text goes in as given, not escaped, so a test can put markup inside
                // the Nack.
                response = QStringLiteral("<Nack>%1</Nack>").arg(identificationError);
                break;
            case Identification::Silence:
                return;
            case Identification::Close:
                // The lock is released first because disconnecting can run the disconnected
                // handler, which takes the same mutex.
                lock.unlock();
                socket->disconnectFromHost();
                return;
            }
            lock.unlock();
            sendTo(socket, QStringLiteral("<Packet%1><Response%2>%3</Response></Packet>")
                               .arg(dest, idAttribute, response)
                               .toUtf8());
            return;
        }
        // Requests other than registrations are always acked; only PublishedEvents and
        // SubscribedEvents use the configured reply.
        Reply reply = Reply::Ack;
        QString error;
        if (packet.body == QLatin1String("PublishedEvents") ||
            packet.body == QLatin1String("SubscribedEvents")) {
            reply = registrationReply;
            error = registrationError;
        }
        const QString dest = attribute(QStringLiteral("DEST"), clientPath);
        lock.unlock();
        switch (reply) {
        case Reply::Silence:
            return;
        case Reply::Close:
            socket->disconnectFromHost();
            return;
        case Reply::Ack:
            sendTo(socket, QStringLiteral("<Packet%1><Response%2><Ack/></Response></Packet>")
                               .arg(dest, idAttribute)
                               .toUtf8());
            return;
        case Reply::Nack:
            sendTo(socket,
                   QStringLiteral("<Packet%1><Response%2><Nack>%3</Nack></Response></Packet>")
                       .arg(dest, idAttribute, error)
                       .toUtf8());
            return;
        }
        return;
    }

    // A request to a device: answered as that device.
    const bool sequence =
        packet.action.compare(QLatin1String("Sequence"), Qt::CaseInsensitive) == 0;
    const StandInDqpCommunicator::DeviceAnswer deviceAnswer =
        deviceAnswers.value(packet.body, deviceAnswers.value(QString()));
    lock.unlock();
    // SRC and DEST are swapped, so the answer comes from the requested device back to the
    // requester.
    const QString addresses = attribute(QStringLiteral("SRC"), packet.dest) +
                              attribute(QStringLiteral("DEST"), packet.src);
    switch (deviceAnswer.reply) {
    case Reply::Silence:
        return;
    case Reply::Close:
        socket->disconnectFromHost();
        return;
    case Reply::Ack:
    case Reply::Nack:
        break;
    }
    const QString verdict = deviceAnswer.reply == Reply::Ack
                                ? QStringLiteral("<Ack/>")
                                : QStringLiteral("<Nack>%1</Nack>").arg(deviceAnswer.body);
    QString response;
    // A sequence answer carries the same verdict at the top and once for each member ID found in
    // the request, and it sends no data blocks.
    if (sequence) {
        QString members;
        for (const QString& member : sequenceMemberIds(packet.record))
            members += QStringLiteral("<Response%1>%2</Response>")
                           .arg(attribute(QStringLiteral("ID"), member), verdict);
        response = QStringLiteral("<Response%1>%2%3</Response>").arg(idAttribute, verdict, members);
    } else if (deviceAnswer.reply == Reply::Ack) {
        // On Ack the configured body stands before the Ack element; on Nack the body becomes the
        // Nack text instead.
        response =
            QStringLiteral("<Response%1>%2<Ack/></Response>").arg(idAttribute, deviceAnswer.body);
    } else {
        response = QStringLiteral("<Response%1>%2</Response>").arg(idAttribute, verdict);
    }
    sendTo(socket, QStringLiteral("<Packet%1>%2</Packet>").arg(addresses, response).toUtf8(),
           sequence ? QList<QByteArray>() : deviceAnswer.dataBlocks);
}

void StandInDqpCommunicatorPrivate::sendTo(QTcpSocket* socket, const QByteArray& packet,
                                           const QList<QByteArray>& blocks)
{
    socket->write(StandInDqpCodec::encode(packet, blocks));
}

void StandInDqpCommunicatorPrivate::sendToAll(const QByteArray& bytes)
{
    // The same bytes go to every open connection, and nowhere if none is open.
    for (QTcpSocket* socket : connections.keys())
        socket->write(bytes);
}

void StandInDqpCommunicatorPrivate::closeAll()
{
    // The keys are copied because disconnecting can remove sockets from the table during the loop.
    const QList<QTcpSocket*> sockets = connections.keys();
    for (QTcpSocket* socket : sockets)
        socket->disconnectFromHost();
}

StandInDqpCommunicator::StandInDqpCommunicator(QObject* parent)
    : QObject(parent), d(new StandInDqpCommunicatorPrivate(this))
{
    d->thread.setObjectName(QStringLiteral("standin-dqp"));
    d->moveToThread(&d->thread);
    d->thread.start();
}

StandInDqpCommunicator::~StandInDqpCommunicator()
{
    // The sockets are closed first; then the server is deleted on the thread it lives on, before
    // that thread stops.
    close();
    d->run([this] {
        // The connections are the server's children; those still closing go with it.
        d->connections.clear();
        delete d->server;
        d->server = nullptr;
    });
    d->thread.quit();
    d->thread.wait();
    delete d;
}

bool StandInDqpCommunicator::listen(quint16 port)
{
    bool ok = false;
    d->run([this, port, &ok] {
        if (!d->server) {
            d->server = new QTcpServer(d);
            QObject::connect(d->server, &QTcpServer::newConnection, d, [this] { d->accept(); });
        }
        // Listening again succeeds whatever port is asked for, and the first port is kept.
        if (d->server->isListening()) {
            ok = true;
            return;
        }
        // Port 0 lets the system pick one; serverPort() records the one it chose.
        ok = d->server->listen(QHostAddress::LocalHost, port);
        QMutexLocker lock(&d->mutex);
        if (ok)
            d->port = d->server->serverPort();
    });
    return ok;
}

quint16 StandInDqpCommunicator::port() const
{
    QMutexLocker lock(&d->mutex);
    return d->port;
}

void StandInDqpCommunicator::close()
{
    d->run([this] {
        // The server object is kept, so a later listen() can start it again.
        if (d->server)
            d->server->close();
        d->closeAll();
    });
}

void StandInDqpCommunicator::closeConnections()
{
    d->run([this] { d->closeAll(); });
}

int StandInDqpCommunicator::connectionCount() const
{
    QMutexLocker lock(&d->mutex);
    // Counts every connection ever accepted, including those already closed.
    return d->accepted;
}

int StandInDqpCommunicator::openConnections() const
{
    QMutexLocker lock(&d->mutex);
    return d->open;
}

void StandInDqpCommunicator::setGroup(const QString& group)
{
    QMutexLocker lock(&d->mutex);
    d->group = group;
}

QString StandInDqpCommunicator::group() const
{
    QMutexLocker lock(&d->mutex);
    return d->group;
}

void StandInDqpCommunicator::setIdentificationReply(IdentificationReply reply, const QString& error)
{
    QMutexLocker lock(&d->mutex);
    d->identificationReply = reply;
    d->identificationError = error;
}

void StandInDqpCommunicator::setRegistrationReply(Reply reply, const QString& error)
{
    QMutexLocker lock(&d->mutex);
    d->registrationReply = reply;
    d->registrationError = error;
}

void StandInDqpCommunicator::setDeviceAnswer(const QString& body, const DeviceAnswer& answer)
{
    QMutexLocker lock(&d->mutex);
    // An empty body sets the fallback used for any request without an entry of its own.
    d->deviceAnswers.insert(body, answer);
}

QString StandInDqpCommunicator::clientPath() const
{
    QMutexLocker lock(&d->mutex);
    return d->clientPath;
}

QList<StandInDqpCommunicator::ReceivedPacket> StandInDqpCommunicator::packets() const
{
    QMutexLocker lock(&d->mutex);
    return d->packets;
}

QList<StandInDqpCommunicator::ReceivedPacket>
StandInDqpCommunicator::packets(const QString& element, const QString& name) const
{
    QList<ReceivedPacket> matching;
    for (const ReceivedPacket& packet : packets()) {
        if (packet.element == element &&
            (name.isEmpty() || packet.body == name || packet.eventType == name))
            matching.append(packet);
    }
    return matching;
}

void StandInDqpCommunicator::clearPackets()
{
    QMutexLocker lock(&d->mutex);
    d->packets.clear();
}

int StandInDqpCommunicator::malformedFrames() const
{
    QMutexLocker lock(&d->mutex);
    return d->malformed;
}

QString StandInDqpCommunicator::identification(const QString& path, const QString& version)
{
    // Missing parts become empty and parts after the third are ignored: "Plant.Lathe" gives an
    // empty DeviceName.
    const QStringList parts = path.split(QLatin1Char('.'));
    return QStringLiteral("<Identification><Group>%1</Group><DeviceType>%2</DeviceType>"
                          "<DeviceName>%3</DeviceName><Version>%4</Version></Identification>")
        .arg(escaped(parts.value(0)), escaped(parts.value(1)), escaped(parts.value(2)),
             escaped(version));
}

void StandInDqpCommunicator::announceDevice(const QString& path, const QString& version)
{
    announceDeviceRaw(path, identification(path, version));
}

void StandInDqpCommunicator::announceDeviceRaw(const QString& path, const QString& content)
{
    raiseDeviceEvent(path, QStringLiteral("DEVICE_CONNECT"), QString(), content);
}

void StandInDqpCommunicator::departDevice(const QString& path)
{
    departDeviceRaw(path, identification(path, QString()));
}

void StandInDqpCommunicator::departDeviceRaw(const QString& path, const QString& content)
{
    raiseDeviceEvent(path, QStringLiteral("DEVICE_DISCONNECT"), QString(), content);
}

void StandInDqpCommunicator::raiseDeviceEvent(const QString& path, const QString& type,
                                              const QString& subtype, const QString& content,
                                              const QList<QByteArray>& dataBlocks)
{
    int id = 0;
    {
        QMutexLocker lock(&d->mutex);
        // Each event takes the next ID from the shared counter under the lock.
        id = ++d->requestCounter;
    }
    sendPacket(eventPacket(path, type, subtype, content, id), dataBlocks);
}

void StandInDqpCommunicator::sendShutdown()
{
    raiseDeviceEvent(QString(), QStringLiteral("SHUTDOWN"), QString(), QString());
}

void StandInDqpCommunicator::reportSubscription(const QString& action, const QString& type,
                                                const QString& subtype)
{
    int id = 0;
    {
        QMutexLocker lock(&d->mutex);
        id = ++d->requestCounter;
    }
    // SUBTYPE is left out entirely when the subtype is empty.
    const QString subtypeAttribute =
        subtype.isEmpty() ? QString() : attribute(QStringLiteral("SUBTYPE"), subtype);
    sendPacket(QStringLiteral("<Packet><Request ID=\"%1\"%2><SubscribedEvents><Event%3%4/>"
                              "</SubscribedEvents></Request></Packet>")
                   .arg(QString::number(id), attribute(QStringLiteral("ACTION"), action),
                        attribute(QStringLiteral("TYPE"), type), subtypeAttribute)
                   .toUtf8());
}

void StandInDqpCommunicator::sendDeviceRequest(const QString& path, const QString& id,
                                               const QString& action, const QString& body,
                                               const QList<QByteArray>& dataBlocks)
{
    // DEST is the client path learned from the latest Identification.
    sendPacket(QStringLiteral("<Packet%1%2><Request%3%4>%5</Request></Packet>")
                   .arg(attribute(QStringLiteral("SRC"), path),
                        attribute(QStringLiteral("DEST"), clientPath()),
                        attribute(QStringLiteral("ID"), id),
                        attribute(QStringLiteral("ACTION"), action), body)
                   .toUtf8(),
               dataBlocks);
}

void StandInDqpCommunicator::sendPacket(const QByteArray& packet,
                                        const QList<QByteArray>& dataBlocks)
{
    sendRaw(StandInDqpCodec::encode(packet, dataBlocks));
}

void StandInDqpCommunicator::sendRaw(const QByteArray& bytes)
{
    // The bytes are copied into the task, which hands them to every socket before this returns.
    d->run([this, bytes] { d->sendToAll(bytes); });
}

void StandInDqpCommunicator::announceDeviceRepeatedly(const QString& path, const QString& version,
                                                      int count)
{
    // All the frames are joined into one write, so they reach the client back to back.
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        int id = 0;
        {
            QMutexLocker lock(&d->mutex);
            id = ++d->requestCounter;
        }
        bytes += StandInDqpCodec::encode(eventPacket(path, QStringLiteral("DEVICE_CONNECT"),
                                                     QString(), identification(path, version), id),
                                         QList<QByteArray>());
    }
    sendRaw(bytes);
}

void StandInDqpCommunicator::setReading(bool reading)
{
    d->run([this, reading] {
        d->reading = reading;
        for (QTcpSocket* socket : d->connections.keys()) {
            // A buffer size of 0 removes the limit. On resume, received() is called directly so
            // data already waiting is read without waiting for new bytes.
            socket->setReadBufferSize(reading ? 0 : 1);
            if (reading)
                d->received(socket);
        }
    });
}
