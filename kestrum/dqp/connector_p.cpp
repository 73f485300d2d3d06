// The connector's life cycle: construction with its transport thread, connecting,
// identification, event registration, reconnection and the reaction to a shutdown.

#include "kestrum/dqp/connector_p.h"

#include "kestrum/coreapplication.h"
#include "kestrum/dqp/communicator_p.h"
#include "kestrum/dqp/device_p.h"
#include "kestrum/dqp/managedrequest.h"
#include "kestrum/dqp/messagehandler.h"
#include "kestrum/dqp/messagehandler_p.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/eventmanager.h"
#include "kestrum/outsidexmlreader.h"
#include "kestrum/xmlupdate.h"
#include "outsidetext/outsidetext.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QMetaMethod>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

namespace {

const int c_threadEndTimeoutMs = 10000;

// The socket error codes the reconnect decision looks at, numbered as the platform's socket
// error enumeration.
enum E_SocketError
{
    E_ConnectionRefused = 0,
    E_RemoteHostClosed = 1,
    E_HostNotFound = 2,
    E_SocketAccess = 3,
    E_SocketResource = 4,
    E_SocketTimeout = 5,
    E_NetworkError = 7,
    E_UnsupportedSocketOperation = 10
};

} // namespace

ConnectorPrivate::ConnectorPrivate(const QString& id, Connector* owner) : owner(owner)
{
    RecordAccess::d(communicator)->id = id;

    transportThread = new QThread(this);
    transportThread->setObjectName(QStringLiteral("Kestrum::DQPTransport"));
    messageHandler = new MessageHandler;
    messageHandler->moveToThread(transportThread);
    ThreadEndWatch* const transportEnding = &transportEnd;
    connect(
        transportThread, &QThread::started, this,
        [transportEnding] { transportEnding->watchCurrentThread(); }, Qt::DirectConnection);
    transportThread->start();
    QCoreApplication* application = QCoreApplication::instance();
    if (application && application->objectName() == QLatin1String("Kestrum--Application") &&
        CoreApplication::isRunning() && !transportThread->isRunning()) {
        QEventLoop loop;
        connect(transportThread, &QThread::started, &loop, &QEventLoop::quit);
        if (!transportThread->isRunning())
            loop.exec();
    }
    invokeTransport("setup", Qt::QueuedConnection);

    backlog = MessageHandlerPrivate::get(messageHandler)->backlog;
    transport = messageHandler;
    connectTransport();

    shutdownAction = 2;
    reconnectTimer = new QTimer(this);
    reconnectTimer->setSingleShot(true);
    reconnectTimer->setInterval(reconnectDelayMs);
    connect(reconnectTimer, &QTimer::timeout, this, &ConnectorPrivate::onConnectToHost);

    // Such an id could not find its own entry again: the connector stays without configuration
    // and says why, as setId would.
    if (!acceptsId(id))
        return;
    XmlUpdate update;
    update.setDocument(builtInConfiguration());
    update.setAttribute(QStringLiteral("/DQP/CommunicatorList/Communicator"), QStringLiteral("ID"),
                        id);
    update.modify(QStringLiteral("/DQP/Identification/DeviceName"),
                  QString::number(QDateTime::currentMSecsSinceEpoch()));
    setConfiguration(update.document());
}

ConnectorPrivate::~ConnectorPrivate()
{
    // Nothing the transport reports from now on reaches this object, so this closing emits no
    // disconnected(); what it reported and was not handled is dropped with its count. Closing
    // asks the transport to leave a packet it is reading, so nothing below waits for its end.
    close();
    deactivate();
    invokeTransport("cleanup", Qt::BlockingQueuedConnection);
    if (transportThread->isRunning()) {
        transportThread->quit();
        transportThread->wait();
    }
    // The thread's own end still runs; a process that ended meanwhile would keep Qt's data of
    // it. It ends within moments, the bound is for a thread that would not.
    transportEnd.waitForEnds(c_threadEndTimeoutMs);
    delete messageHandler;
    // Only idle objects are pooled; their threads have ended. A synchronous send still waiting
    // holds its object outside the pool and blocks the thread that would destroy the connector.
    QMutexLocker lock(&managedRequestMutex);
    qDeleteAll(managedRequestPool);
    managedRequestPool.clear();
}

bool ConnectorPrivate::invokeTransport(const char* slot, Qt::ConnectionType type,
                                       QGenericArgument first, QGenericArgument second)
{
    const int arguments = first.name() ? (second.name() ? 2 : 1) : 0;
    const QMetaObject* meta = messageHandler->metaObject();
    // By name and argument count: the slot's spelling of the record types plays no part.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Slot && method.name() == slot &&
            method.parameterCount() == arguments)
            return method.invoke(messageHandler, type, first, second);
    }
    // A send without a result flag also reaches a slot that always takes one.
    static bool* const noResult = nullptr;
    if (arguments == 1) {
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Slot && method.name() == slot &&
                method.parameterCount() == 2 && method.parameterTypes().at(1) == "bool*")
                return method.invoke(messageHandler, type, first,
                                     QGenericArgument("bool*", &noResult));
        }
    }
    return false;
}

bool ConnectorPrivate::activate(const QString& configurationText)
{
    if (closed) {
        EventManager::critical(QStringLiteral("activate"),
                               QStringLiteral("activation failed, connector closed"));
        return false;
    }
    if (!configurationText.isEmpty() && !setConfiguration(configurationText))
        return false;
    if (communicator.isIdentified())
        return true;
    if (configuration.isEmpty()) {
        EventManager::critical(QStringLiteral("activate"),
                               QStringLiteral("activation failed, device not configured"));
        return false;
    }
    onConnectToHost();
    return true;
}

void ConnectorPrivate::deactivate()
{
    // A scheduled attempt, or one under way, would bring the connection back after its user
    // stopped it.
    attemptWanted = false;
    reconnectTimer->stop();
    if (communicator.isConnected())
        invokeTransport("disconnectFromHost", Qt::BlockingQueuedConnection);
}

void ConnectorPrivate::onConnectToHost()
{
    if (communicator.isConnected())
        return;
    attemptWanted = true;
    const QString host = communicator.host();
    const quint16 port = communicator.port();
    invokeTransport("connectToHost", Qt::QueuedConnection, Q_ARG(QString, host),
                    QGenericArgument("ushort", &port));
    EventManager::information(QStringLiteral("onConnectToHost"),
                              QStringLiteral("try to connect to %1:%2").arg(host).arg(port));
}

void ConnectorPrivate::onConnectionEstablised()
{
    RecordAccess::d(communicator)->setState(ConnectionState::Connected);
    if (!attemptWanted) {
        invokeTransport("disconnectFromHost", Qt::BlockingQueuedConnection);
        return;
    }

    const Device own = communicator.device();
    Request identification(RequestType::Set, this, QStringLiteral("onIndentification"));
    QXmlStreamWriter* writer = identification.writer();
    writer->writeStartElement(QStringLiteral("Identification"));
    writer->writeTextElement(QStringLiteral("DeviceType"), own.type());
    writer->writeTextElement(QStringLiteral("DeviceName"), own.name());
    writer->writeTextElement(QStringLiteral("Version"), own.version());
    writer->writeEndElement();
    sendRequest(identification, false);
}

void ConnectorPrivate::onIndentification(const Response& response)
{
    // An answer that arrives after its connection ended must not identify the next one.
    if (!communicator.isConnected())
        return;
    if (response.type() == ResponseType::Nack) {
        failIdentification(response.error());
        return;
    }
    OutsideXmlReader reader(response.content());
    if (!reader.readNextStartElement())
        return;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isEndElement())
            break;
        if (!reader.isStartElement() ||
            reader.name().compare(QLatin1String("Group"), Qt::CaseInsensitive) != 0)
            continue;
        const QString group =
            reader.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        if (group.isEmpty()) {
            failIdentification(QStringLiteral("no communicator group received"));
            return;
        }
        RecordAccess::d(communicator)->group = group;
        DevicePrivate* own = RecordAccess::d(communicator.device());
        own->setState(ConnectionState::Identified);
        own->group = group;
        own->id = communicator.device().path();
        sendPublishedSubscribedEvents();
        emit owner->connected();
        // One identification makes one connection: a second Group in the answer must neither
        // register the events again nor undo it.
        return;
    }
}

void ConnectorPrivate::logAnswerError(const QString& source, const QString& error)
{
    // The communicator's error goes into the record as XML; one too long to quote whole goes
    // in as its capped text.
    if (error.size() <= c_maxOutsideCharacters)
        EventManager::critical(source, error, EventManager::MessageType::Xml);
    else
        EventManager::critical(source, escapedOutside(error), EventManager::MessageType::Text);
}

void ConnectorPrivate::failIdentification(const QString& error)
{
    deactivate();
    logAnswerError(QStringLiteral("onIndentification"), error);
    EventManager::critical(QStringLiteral("onIndentification"), QStringLiteral("disconnect"));
    emit owner->disconnected();
}

void ConnectorPrivate::sendPublishedSubscribedEvents()
{
    const Device own = communicator.device();
    const PublishedEvents published = own.publishedEvents();
    const SubscribedEvents subscribed = own.subscribedEvents();
    if (published.isEmpty() && subscribed.isEmpty())
        return;
    Request registration(RequestType::Add, this, QStringLiteral("onPublishedSubscribedEvents"));
    QXmlStreamWriter* writer = registration.writer();
    if (!published.isEmpty()) {
        writer->writeStartElement(QStringLiteral("PublishedEvents"));
        for (const PublishedEvent& event : published)
            event.write(*writer);
        writer->writeEndElement();
    }
    if (!subscribed.isEmpty()) {
        writer->writeStartElement(QStringLiteral("SubscribedEvents"));
        for (const SubscribedEvent& event : subscribed)
            event.write(*writer);
        writer->writeEndElement();
    }
    sendRequest(registration, false);
}

void ConnectorPrivate::onPublishedSubscribedEvents(const Response& response)
{
    if (response.type() == ResponseType::Nack)
        logAnswerError(QStringLiteral("onPublishedSubscribedEvents"), response.error());
}

void ConnectorPrivate::forgetDevices()
{
    deviceIDsByPath.clear();
    pathOrder.clear();
    knownDevices.clear();
    knownDeviceOrder.clear();
    noteForgotten(forgottenDevices, false, maxKnownDevices, QStringLiteral("announced devices"));
    noteForgotten(forgottenPaths, false, c_maxDevicePaths, QStringLiteral("device paths"));
    for (const Device& device : qAsConst(requiredDevices))
        RecordAccess::d(device)->setState(ConnectionState::Disconnected);
}

void ConnectorPrivate::onConnectionClosed()
{
    RecordAccess::d(communicator)->setState(ConnectionState::Disconnected);
    forgetDevices();
    emit owner->disconnected();
}

void ConnectorPrivate::onConnectionError(int socketError, const QString& socketErrorMsg)
{
    RecordAccess::d(communicator)->setState(ConnectionState::Error);
    forgetDevices();
    const QString source = QStringLiteral("onConnectionError");
    EventManager::critical(source, socketErrorMsg);
    switch (socketError) {
    case E_ConnectionRefused:
    case E_RemoteHostClosed:
    case E_SocketTimeout:
    case E_NetworkError:
    // No socket could be made (the process is out of descriptors or memory): a passing want,
    // not a wrong address, so the communicator is not given up for good.
    case E_SocketResource:
        // An attempt that was under way when the user deactivated the connector fails here
        // too; it must not bring the connector back.
        if (!attemptWanted)
            break;
        EventManager::information(source, QStringLiteral("try to reconnect within 1s..."));
        reconnectTimer->start(reconnectDelayMs);
        break;
    case E_HostNotFound:
    case E_SocketAccess:
    case E_UnsupportedSocketOperation:
        EventManager::information(source, QStringLiteral("deactivate client"));
        deactivate();
        break;
    default:
        break;
    }
    emit owner->disconnected();
}

void ConnectorPrivate::onShutdown()
{
    switch (shutdownAction) {
    case 0:
        emit owner->shutdown();
        break;
    case 1:
        emit owner->restart();
        break;
    default:
        EventManager::information(QStringLiteral("onShutdown"), QStringLiteral("shutdown ignored"));
        break;
    }
}

} // namespace DQP
} // namespace Kestrum
