/*
 * Implements Connector as a thin public face: nearly every call forwards to ConnectorPrivate, and
 * the accessors read the communicator record or the device tables it holds. The one process-wide
 * instance lives in s_instance. instance() creates it lazily, and cleanupInstance() destroys it
 * when Qt runs the post routines as the application ends. The constructor registers the record
 * types with the meta-type system before a queued signal can carry them. The convenience overloads
 * build Event, Request or Response records from plain strings and pass them on.
 */
#include "kestrum/dqp/connector.h"

#include "kestrum/dqp/connector_p.h"

#include <QCoreApplication>

namespace Kestrum {
namespace DQP {

namespace {

// The destructor clears this when it is the instance, so after a plain delete the next instance()
// call makes a new one.
Connector* s_instance = nullptr;

// Queued signals and the invocations of answer slots carry the records by these names.
void registerRecordTypes()
{
    // The static initializer runs once per process, however many connectors are built.
    static const bool registered = [] {
        // Each type is registered both under the given name and under its declared name, so queued
        // invocations find it by either spelling.
        qRegisterMetaType<RequestSequence>("RequestSequence");
        qRegisterMetaType<ResponseSequence>("ResponseSequence");
        qRegisterMetaType<Request>("Request");
        qRegisterMetaType<Response>("Response");
        qRegisterMetaType<Event>("Event");
        qRegisterMetaType<RequestSequence>();
        qRegisterMetaType<ResponseSequence>();
        qRegisterMetaType<Request>();
        qRegisterMetaType<Response>();
        qRegisterMetaType<Event>();
        // Lets a queued invocation carry a pointer to a result flag.
        qRegisterMetaType<bool*>("bool*");
        return true;
    }();
    Q_UNUSED(registered)
}

} // namespace

Connector::Connector(const QString& id) : QObject(nullptr), d(new ConnectorPrivate(id, this))
{
    registerRecordTypes();
}

Connector::~Connector()
{
    // The private part, with its transport thread, is torn down before the singleton pointer is
    // cleared.
    delete d;
    if (s_instance == this)
        s_instance = nullptr;
}

Connector* Connector::instance(const QString& id)
{
    if (!s_instance) {
        s_instance = new Connector(id);
        // The static flag means the post routine is added only on the first creation, not again
        // when a later call recreates the instance.
        static const bool cleanupRegistered = [] {
            qAddPostRoutine(&Connector::cleanupInstance);
            return true;
        }();
        Q_UNUSED(cleanupRegistered)
    } else if (!id.isEmpty()) {
        s_instance->setId(id);
    }
    return s_instance;
}

void Connector::cleanupInstance()
{
    if (!s_instance)
        return;
    // Deactivating first stops reconnection and disconnects the transport before the destructor
    // ends its thread.
    s_instance->deactivate();
    delete s_instance;
    s_instance = nullptr;
}

QString Connector::configuration() const
{
    return d->configuration;
}

Communicator Connector::communicator() const
{
    return d->communicator;
}

QString Connector::id() const
{
    return d->communicator.id();
}

QString Connector::host() const
{
    return d->communicator.host();
}

quint16 Connector::port() const
{
    return d->communicator.port();
}

QString Connector::group() const
{
    return d->communicator.group();
}

QString Connector::path() const
{
    return d->communicator.device().path();
}

QString Connector::type() const
{
    return d->communicator.device().type();
}

QString Connector::name() const
{
    return d->communicator.device().name();
}

QString Connector::version() const
{
    return d->communicator.device().version();
}

bool Connector::isInitialized() const
{
    // Initialized only means a configuration text is held; it says nothing about the connection.
    return !d->configuration.isEmpty();
}

bool Connector::isConnected() const
{
    return d->communicator.isConnected();
}

bool Connector::isDisconnected() const
{
    // Unconfigured and Error count as disconnected as well.
    return !isConnected();
}

bool Connector::isIdentified() const
{
    return d->communicator.isIdentified();
}

QList<Device> Connector::requiredDevices() const
{
    return d->requiredDevices.values();
}

QList<Device> Connector::allDevices() const
{
    // The lists are concatenated without merging: required devices first, then the announced ones.
    return d->requiredDevices.values() + d->knownDevices.values();
}

Device Connector::device(const QString& deviceID) const
{
    return d->device(deviceID);
}

bool Connector::setId(const QString& id)
{
    return d->setId(id);
}

bool Connector::activate(const QString& configuration)
{
    return d->activate(configuration);
}

void Connector::deactivate()
{
    d->deactivate();
}

int Connector::flushTimeout() const
{
    return d->flushTimeout();
}

void Connector::setFlushTimeout(int milliseconds)
{
    d->setFlushTimeout(milliseconds);
}

int Connector::receivedBacklog() const
{
    return d->receivedBacklog();
}

int Connector::close()
{
    return d->close();
}

bool Connector::setConfiguration(const QString& configuration)
{
    return d->setConfiguration(configuration);
}

bool Connector::setCommuicator(const QString& host, quint16 port)
{
    return d->setCommunicator(host, port);
}

bool Connector::setIdentification(const Device& device)
{
    return d->setIdentification(device);
}

bool Connector::addRequiredDevice(const Device& device)
{
    return d->addRequiredDevice(device);
}

bool Connector::addRequiredDevice(const QString& deviceID)
{
    return d->addRequiredDevice(Device(deviceID, deviceID, QStringLiteral("001"), QString()));
}

SendState Connector::raiseEvent(const Event& event, bool sendBlocking)
{
    return d->raiseEvent(event, sendBlocking);
}

SendState Connector::raiseEvent(const QString& type, const QString& eventContent, bool sendBlocking)
{
    // The event is raised with an empty subtype.
    return raiseEvent(type, QString(), eventContent, sendBlocking);
}

SendState Connector::raiseEvent(const QString& type, const QString& subtype,
                                const QString& eventContent, bool sendBlocking)
{
    return d->raiseEvent(Event(eventContent, type, subtype), sendBlocking);
}

SendState Connector::sendRequest(const Request& request, bool synchron)
{
    return d->sendRequest(request, synchron);
}

SendState Connector::sendRequest(const QString& deviceID, const QString& requestContent,
                                 RequestType requestType, QString* requestID)
{
    // Delegates with no receiver and an empty slot name.
    return sendRequest(deviceID, requestContent, nullptr, QString(), requestType, requestID);
}

SendState Connector::sendRequest(const QString& deviceID, const QString& requestContent,
                                 QObject* receiver, const QString& slot, RequestType requestType,
                                 QString* requestID)
{
    const Request request(deviceID, requestContent, requestType, receiver, slot);
    // This path is always asynchronous. The id is read from the local record after sending,
    // whatever state is returned.
    const SendState state = d->sendRequest(request, false);
    if (requestID)
        *requestID = request.id();
    return state;
}

SendState Connector::sendResponse(const Response& response, bool sendBlocking)
{
    return d->sendResponse(response, sendBlocking);
}

SendState Connector::sendResponse(const QString& deviceID, const QString& responseID,
                                  const QString& response, ResponseType responseType,
                                  bool sendBlocking)
{
    // The answer starts with an empty body; ack() or nack() then fills it from the text.
    Response answer(deviceID, responseID, QString());
    if (responseType == ResponseType::Ack)
        answer.ack(response);
    else
        answer.nack(response);
    return d->sendResponse(answer, sendBlocking);
}

SendState Connector::sendRequestSequence(const RequestSequence& requestSequence, bool synchron)
{
    return d->sendRequestSequence(requestSequence, synchron);
}

void Connector::appendPublishedEvents(PublishedEvents publishedEvents)
{
    d->appendPublishedEvents(publishedEvents);
}

void Connector::removePublishedEvents(PublishedEvents publishedEvents)
{
    d->removePublishedEvents(publishedEvents);
}

void Connector::appendSubscribedEvents(SubscribedEvents subscribedEvents)
{
    d->appendSubscribedEvents(subscribedEvents);
}

void Connector::removeSubscribedEvents(SubscribedEvents subscribedEvents)
{
    d->removeSubscribedEvents(subscribedEvents);
}

SendState Connector::sendResponseSequence(const ResponseSequence& responseSequence,
                                          bool sendBlocking)
{
    return d->sendResponseSequence(responseSequence, sendBlocking);
}

} // namespace DQP
} // namespace Kestrum
