/*
 * Sits between application code and a set of Connector objects built once by
 * ConnectorManagerPrivate from a map of connector ids to configurations. The private part connects
 * each connector's signals to the on... slots here, and each slot re-emits the matching manager
 * signal with the emitting connector's id in front. Outgoing calls go the other way: the connector
 * is looked up by id and the call is forwarded, giving SendFailed when no connector has that id.
 * One process-wide manager lives in s_instance; instance() creates it, and it ends through
 * cleanupInstance (registered once as a post routine) or a plain delete.
 */
#include "kestrum/dqp/connectormanager.h"

#include "kestrum/dqp/connector.h"
#include "kestrum/dqp/connectormanager_p.h"
#include "kestrum/eventmanager.h"

#include <QCoreApplication>

namespace Kestrum {
namespace DQP {

namespace {

// Set only by instance(), and cleared by cleanupInstance or by the destructor of that same object,
// so instance() never returns a deleted manager.
ConnectorManager* s_instance = nullptr;

} // namespace

// The private part is built before the body runs, and its constructor creates the connectors and
// wires them to this object's slots; a map yielding no valid connector is reported through
// EventManager::fatal from there.
ConnectorManager::ConnectorManager(const QHash<QString, QString>& configuration)
    : QObject(nullptr), d(new ConnectorManagerPrivate(configuration, this))
{
}

ConnectorManager::~ConnectorManager()
{
    // Deleting d deletes every connector, which also removes their connections to this object's
    // slots.
    delete d;
    // A manager made directly with the constructor is not the shared instance and leaves
    // s_instance untouched.
    if (s_instance == this)
        s_instance = nullptr;
}

ConnectorManager* ConnectorManager::instance(const QHash<QString, QString>& configuration)
{
    // Once a manager exists its configuration is fixed: a later call gets the same object whatever
    // map it passes, empty or not.
    if (s_instance)
        return s_instance;
    // An empty map on the first call is reported through EventManager::fatal before anything is
    // constructed.
    if (configuration.isEmpty())
        EventManager::fatal(QStringLiteral("instance"),
                            QStringLiteral("no connector configuration"));
    s_instance = new ConnectorManager(configuration);
    // The function-local static runs the lambda only once per process, so cleanupInstance is
    // registered once even if the instance is deleted and created again.
    static const bool cleanupRegistered = [] {
        qAddPostRoutine(&ConnectorManager::cleanupInstance);
        return true;
    }();
    Q_UNUSED(cleanupRegistered)
    return s_instance;
}

// Runs from QCoreApplication's teardown or when called directly; a second call finds s_instance
// null and returns.
void ConnectorManager::cleanupInstance()
{
    if (!s_instance)
        return;
    // Each connector's deactivate runs while the manager and its slots still exist, before the
    // destructor deletes them.
    s_instance->deactivate();
    delete s_instance;
    s_instance = nullptr;
}

namespace {

// The id of the connector whose signal is being delivered.
QString senderID(QObject* sender)
{
    // sender() is null when a slot is called directly and not through a signal, and qobject_cast
    // yields null for any non-Connector; both cases give an empty id.
    const Connector* connector = qobject_cast<const Connector*>(sender);
    return connector ? connector->id() : QString();
}

} // namespace

void ConnectorManager::onConnected()
{
    // The same pattern serves every on... slot: because the id comes from the sender, a single
    // slot handles all connectors.
    emit connected(senderID(sender()));
}

void ConnectorManager::onDisconnected()
{
    emit disconnected(senderID(sender()));
}

void ConnectorManager::onShutdown()
{
    emit shutdown(senderID(sender()));
}

void ConnectorManager::onRestart()
{
    emit restart(senderID(sender()));
}

void ConnectorManager::onDeviceConnected(const QString& deviceID)
{
    emit deviceConnected(senderID(sender()), deviceID);
}

void ConnectorManager::onDeviceDisconnected(const QString& deviceID)
{
    emit deviceDisconnected(senderID(sender()), deviceID);
}

void ConnectorManager::onRequestReceived(const QString& deviceID, const Request& request)
{
    emit requestReceived(senderID(sender()), deviceID, request);
}

void ConnectorManager::onResponseReceived(const QString& deviceID, const Response& response)
{
    emit responseReceived(senderID(sender()), deviceID, response);
}

void ConnectorManager::onEventReceived(const QString& deviceID, const Event& event)
{
    emit eventReceived(senderID(sender()), deviceID, event);
}

void ConnectorManager::onRequestSequenceReceived(const QString& deviceID,
                                                 const RequestSequence& requestSequence)
{
    emit requestSequenceReceived(senderID(sender()), deviceID, requestSequence);
}

void ConnectorManager::onResponseSequenceReceived(const QString& deviceID,
                                                  const ResponseSequence& responseSequence)
{
    emit responseSequenceReceived(senderID(sender()), deviceID, responseSequence);
}

// The connector's call is placed before && so short-circuiting never skips it: results true,
// false, true activate all three and give false.
bool ConnectorManager::activate()
{
    bool all = true;
    for (Connector* connector : qAsConst(d->connectors))
        all = connector->activate() && all;
    return all;
}

void ConnectorManager::deactivate()
{
    for (Connector* connector : qAsConst(d->connectors))
        connector->deactivate();
}

QString ConnectorManager::name(const QString& connectorID) const
{
    // Every created connector has an entry here, which is an empty string when its configuration
    // had no Name element.
    return d->names.value(connectorID);
}

Device ConnectorManager::device(const QString& connectorID, const QString& deviceID) const
{
    const Connector* connector = d->connectors.value(connectorID);
    // Unlike the send methods, an unknown id here is not logged.
    return connector ? connector->device(deviceID) : Device();
}

QStringList ConnectorManager::connectorIds() const
{
    // The order is QHash iteration order, so it is neither the configuration's order nor sorted.
    return d->connectors.keys();
}

SendState ConnectorManager::raiseEvent(const QString& connectorID, const Event& event,
                                       bool sendBlocking)
{
    // connectorFor already logs an unknown id under the given operation name, so each send only
    // has to turn null into SendFailed.
    Connector* connector = d->connectorFor(connectorID, QStringLiteral("raiseEvent"));
    return connector ? connector->raiseEvent(event, sendBlocking) : SendState::SendFailed;
}

SendState ConnectorManager::raiseEvent(const QString& connectorID, const QString& type,
                                       const QString& eventContent, bool sendBlocking)
{
    Connector* connector = d->connectorFor(connectorID, QStringLiteral("raiseEvent"));
    return connector ? connector->raiseEvent(type, eventContent, sendBlocking)
                     : SendState::SendFailed;
}

SendState ConnectorManager::raiseEvent(const QString& connectorID, const QString& type,
                                       const QString& subtype, const QString& eventContent,
                                       bool sendBlocking)
{
    Connector* connector = d->connectorFor(connectorID, QStringLiteral("raiseEvent"));
    return connector ? connector->raiseEvent(type, subtype, eventContent, sendBlocking)
                     : SendState::SendFailed;
}

SendState ConnectorManager::sendRequest(const QString& connectorID, const Request& request,
                                        bool synchron)
{
    Connector* connector = d->connectorFor(connectorID, QStringLiteral("sendRequest"));
    return connector ? connector->sendRequest(request, synchron) : SendState::SendFailed;
}

SendState ConnectorManager::sendRequest(const QString& connectorID, const QString& deviceID,
                                        const QString& requestContent, RequestType requestType,
                                        QString* requestID)
{
    Connector* connector = d->connectorFor(connectorID, QStringLiteral("sendRequest"));
    // With an unknown id the connector is never reached, so *requestID stays as the caller left
    // it.
    return connector ? connector->sendRequest(deviceID, requestContent, requestType, requestID)
                     : SendState::SendFailed;
}

SendState ConnectorManager::sendRequest(const QString& connectorID, const QString& deviceID,
                                        const QString& requestContent, QObject* receiver,
                                        const QString& slot, RequestType requestType,
                                        QString* requestID)
{
    Connector* connector = d->connectorFor(connectorID, QStringLiteral("sendRequest"));
    // The receiver and slot name are handed on unchecked; on an unknown id they are never used.
    return connector ? connector->sendRequest(deviceID, requestContent, receiver, slot, requestType,
                                              requestID)
                     : SendState::SendFailed;
}

SendState ConnectorManager::sendResponse(const QString& connectorID, const Response& response,
                                         bool sendBlocking)
{
    Connector* connector = d->connectorFor(connectorID, QStringLiteral("sendResponse"));
    return connector ? connector->sendResponse(response, sendBlocking) : SendState::SendFailed;
}

SendState ConnectorManager::sendResponse(const QString& connectorID, const QString& deviceID,
                                         const QString& responseID, const QString& response,
                                         ResponseType responseType, bool sendBlocking)
{
    Connector* connector = d->connectorFor(connectorID, QStringLiteral("sendResponse"));
    return connector
               ? connector->sendResponse(deviceID, responseID, response, responseType, sendBlocking)
               : SendState::SendFailed;
}

SendState ConnectorManager::sendRequestSequence(const QString& connectorID,
                                                const RequestSequence& requestSequence,
                                                bool synchron)
{
    Connector* connector = d->connectorFor(connectorID, QStringLiteral("sendRequestSequence"));
    return connector ? connector->sendRequestSequence(requestSequence, synchron)
                     : SendState::SendFailed;
}

SendState ConnectorManager::sendResponseSequence(const QString& connectorID,
                                                 const ResponseSequence& responseSequence,
                                                 bool sendBlocking)
{
    Connector* connector = d->connectorFor(connectorID, QStringLiteral("sendResponseSequence"));
    return connector ? connector->sendResponseSequence(responseSequence, sendBlocking)
                     : SendState::SendFailed;
}

} // namespace DQP
} // namespace Kestrum
