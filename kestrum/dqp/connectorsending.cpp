// The connector's sending path: events, requests, responses and their sequences checked,
// numbered, addressed and handed to the transport thread; synchronous requests through the pool
// of blocking requests.

#include "kestrum/dqp/connector_p.h"
#include "kestrum/dqp/messagehandler_p.h"

#include "kestrum/dqp/communicator_p.h"
#include "kestrum/dqp/device_p.h"
#include "kestrum/dqp/event_p.h"
#include "kestrum/dqp/managedrequest.h"
#include "kestrum/dqp/publishedevent_p.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/recordxml_p.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/requestsequence_p.h"
#include "kestrum/dqp/response_p.h"
#include "kestrum/dqp/responsesequence_p.h"
#include "kestrum/eventmanager.h"
#include "outsidetext/outsidetext.h"

#include <QMutexLocker>

namespace Kestrum {
namespace DQP {

namespace {

// Logs the message as critical under the given source and returns SendFailed, so each check can
// report and leave in one statement. fillAddresses uses only the logging and returns its own
// false.
SendState failed(const QString& source, const QString& message)
{
    EventManager::critical(source, message);
    return SendState::SendFailed;
}

// A fragment that is not well-formed would go out cut at its first error while the send reports
// success; it is refused instead.
bool isWellFormed(const QString& fragment)
{
    // The fragment is written into a throwaway string; only writeFragment's verdict is kept.
    QString written;
    QXmlStreamWriter writer(&written);
    return writeFragment(fragment, writer);
}

// The fragment of an answer that goes on the wire: the body of an Ack, the error of any other.
// Empty when it is well-formed, else the message naming it.
QString invalidAnswerFragment(const Response& response, const QString& prefix)
{
    if (response.type() == ResponseType::Ack) {
        if (!isWellFormed(response.content()))
            return QStringLiteral("%1, invalid content %2")
                .arg(prefix, escapedOutside(response.content()));
    } else if (!isWellFormed(response.error())) {
        return QStringLiteral("%1, invalid error %2").arg(prefix, escapedOutside(response.error()));
    }
    return QString();
}

} // namespace

// Pre-increments the counter kept in the communicator's record and returns it as decimal text:
// with the counter at 41 the next id is "42". Events, requests and sequences all draw from this
// one counter.
QString ConnectorPrivate::nextMessageID()
{
    return QString::number(++RecordAccess::d(communicator)->messageID);
}

// Fills missing addresses in place. A preset destination wins without any device lookup. Otherwise
// the deviceID is looked up first among the required devices, which must be connected, then among
// the known ones, which are taken whatever their state. On failure it logs under operation with
// messagePrefix, e.g. "failed to send request, unknown deviceID x", and returns false for the
// caller to turn into SendFailed.
bool ConnectorPrivate::fillAddresses(QString& source, QString& destination, const QString& deviceID,
                                     const QString& operation, const QString& messagePrefix)
{
    // The source is filled before any lookup, so it stays set on the record even when resolution
    // fails. It is empty while the own device lacks group, type or name.
    if (source.isEmpty())
        source = communicator.device().path();
    if (!destination.isEmpty())
        return true;
    // A required device shadows a known device with the same id. A disconnected required device is
    // refused here rather than falling through to the known devices.
    if (requiredDevices.contains(deviceID)) {
        const Device required = requiredDevices.value(deviceID);
        if (!required.isConnected()) {
            failed(operation, QStringLiteral("%1, deviceID %2 not connected")
                                  .arg(messagePrefix, escapedOutside(deviceID)));
            return false;
        }
        destination = required.path();
        return true;
    }
    if (!knownDevices.contains(deviceID)) {
        failed(
            operation,
            QStringLiteral("%1, unknown deviceID %2").arg(messagePrefix, escapedOutside(deviceID)));
        return false;
    }
    destination = knownDevices.value(deviceID).path();
    return true;
}

// Checks run in a fixed order: connection, identification, type, publication, subscribers,
// content. The first that fails ends the call. The event is passed by const reference, yet its
// record is filled through RecordAccess, so the caller's object carries the assigned id and sender
// fields afterwards.
SendState ConnectorPrivate::raiseEvent(const Event& event, bool sendBlocking)
{
    const QString source = QStringLiteral("raiseEvent");
    if (!communicator.isConnected())
        return failed(source, QStringLiteral("failed to raise event, device not connected"));
    if (!communicator.isIdentified())
        return failed(source, QStringLiteral("failed to raise event, device not identified"));
    if (event.type().isEmpty())
        return failed(source, QStringLiteral("failed to raise event, no event type"));
    const Device own = communicator.device();
    const QHash<QString, PublishedEvent>& published = RecordAccess::d(own)->publishedEvents;
    // The key is built from the trimmed type and subtype, the same way addPublishedEvents stores
    // it: type " Alarm " with an empty subtype looks up "Alarm#".
    const auto found = published.constFind(
        QStringLiteral("%1#%2").arg(event.type().trimmed(), event.subtype().trimmed()));
    if (found == published.constEnd())
        return failed(source, QStringLiteral("failed to raise event, event %1 not published")
                                  .arg(escapedOutside(event.type())));
    // No subscribers is not an error: nothing is logged, no id is assigned and nothing is sent.
    if (RecordAccess::d(found.value())->subscriberCount == 0)
        return SendState::NoSubscriber;
    if (!isWellFormed(event.content()))
        return failed(source, QStringLiteral("failed to raise event, invalid content %1")
                                  .arg(escapedOutside(event.content())));
    EventPrivate* p = RecordAccess::d(event);
    // An id is assigned only once, so raising the same Event object again reuses its id.
    if (p->id.isEmpty())
        p->id = nextMessageID();
    // The sender fields are filled only when source() is empty, that is when any of group, device
    // type or name is missing. A complete set given by the caller is kept.
    if (event.source().isEmpty()) {
        p->group = own.group();
        p->deviceType = own.type();
        p->deviceName = own.name();
    }
    // Non-blocking: the event goes to the transport through a queued invocation, and Queued is
    // returned before anything is on the wire.
    if (!sendBlocking) {
        invokeTransport("raiseEvent", Qt::QueuedConnection, QGenericArgument("Event", &event));
        return SendState::Queued;
    }
    // Blocking: the hand-over to the message handler decides between Sent and a logged failure.
    if (!handOverBlocking(messageHandler, "raiseEvent", "Event", &event))
        return failed(source, QStringLiteral("failed to raise event"));
    return SendState::Sent;
}

// An empty destination means the request was aimed at the communicator itself, so the message
// names its host and port instead of a device path.
SendState ConnectorPrivate::failedSynchronousSend(const QString& source, const QString& destination)
{
    if (destination.isEmpty())
        return failed(source, QStringLiteral("failed to send request to communicator on %1:%2")
                                  .arg(communicator.host())
                                  .arg(communicator.port()));
    return failed(source,
                  QStringLiteral("failed to send request to %1").arg(escapedOutside(destination)));
}

// The id is assigned before the identification check, so a request refused later still keeps its
// new id. Both paths report Sent only after the hand-over or the synchronous exchange has
// succeeded.
SendState ConnectorPrivate::sendRequest(const Request& request, bool synchron)
{
    const QString source = QStringLiteral("sendRequest");
    if (!communicator.isConnected())
        return failed(source, QStringLiteral("failed to send request, device not connected"));
    if (request.type() == RequestType::None)
        return failed(source, QStringLiteral("failed to send request, no request type"));
    RequestPrivate* p = RecordAccess::d(request);
    if (p->id.isEmpty())
        p->id = nextMessageID();
    // A request without device id goes to the communicator itself, which needs no
    // identification: this is how the identification goes out.
    if (!p->deviceID.isEmpty()) {
        if (!communicator.isIdentified())
            return failed(source, QStringLiteral("failed to send request, device not identified"));
        // Only requests with a deviceID get their addresses resolved; without one, source and
        // destination stay as the caller set them.
        if (!fillAddresses(p->source, p->destination, p->deviceID, source,
                           QStringLiteral("failed to send request")))
            return SendState::SendFailed;
    }
    // Synchronous: a pooled ManagedRequest performs the exchange. The answer is copied into the
    // request's record only on success. The ManagedRequest goes back to the pool on both outcomes
    // before the result is reported.
    if (synchron) {
        ManagedRequest* managed = acquireManagedRequest();
        const bool sent = managed->sendRequest(request);
        if (sent)
            p->response = managed->response();
        releaseManagedRequest(managed);
        if (!sent)
            return failedSynchronousSend(source, p->destination);
        return SendState::Sent;
    }
    // The non-synchronous path still uses the blocking hand-over, whereas events and responses are
    // queued when not blocking.
    if (!handOverBlocking(messageHandler, "sendRequest", "Request", &request))
        return failed(
            source,
            QStringLiteral("failed to send request to %1").arg(escapedOutside(p->destination)));
    return SendState::Sent;
}

SendState ConnectorPrivate::sendRequestSequence(const RequestSequence& requestSequence,
                                                bool synchron)
{
    const QString source = QStringLiteral("sendRequestSequence");
    if (!communicator.isConnected())
        return failed(source,
                      QStringLiteral("failed to send request sequence, device not connected"));
    RequestSequencePrivate* p = RecordAccess::d(requestSequence);
    // Numbering happens only when the sequence has no id yet. With the counter at 41 the sequence
    // becomes "42" and its three requests "42.1", "42.2" and "42.3". A sequence that already has
    // an id leaves its members' ids untouched.
    if (p->id.isEmpty()) {
        p->id = nextMessageID();
        for (int i = 0; i < p->requests.size(); ++i)
            RecordAccess::d(p->requests.at(i))->id = QStringLiteral("%1.%2").arg(p->id).arg(i + 1);
    }
    if (!p->deviceID.isEmpty()) {
        if (!communicator.isIdentified())
            return failed(source, QStringLiteral("failed to send request, device not identified"));
        if (!fillAddresses(p->source, p->destination, p->deviceID, source,
                           QStringLiteral("failed to send request")))
            return SendState::SendFailed;
    }
    // Runs after resolution, so every member gets the sequence's resolved source, destination and
    // deviceID. These overwrite whatever the members held, even when the deviceID is empty.
    for (const Request& member : qAsConst(p->requests)) {
        RequestPrivate* m = RecordAccess::d(member);
        m->source = p->source;
        m->destination = p->destination;
        m->deviceID = p->deviceID;
    }
    // The same pooled exchange as for a single request; on success the sequence record takes the
    // response sequence.
    if (synchron) {
        ManagedRequest* managed = acquireManagedRequest();
        const bool sent = managed->sendRequestSequence(requestSequence);
        if (sent)
            p->response = managed->responseSequence();
        releaseManagedRequest(managed);
        if (!sent)
            return failedSynchronousSend(source, p->destination);
        return SendState::Sent;
    }
    if (!handOverBlocking(messageHandler, "sendRequestSequence", "RequestSequence",
                          &requestSequence))
        return failed(source, QStringLiteral("failed to send request sequence to %1")
                                  .arg(escapedOutside(p->destination)));
    return SendState::Sent;
}

// A response must already carry an id, since none is generated here. Unlike requests, addresses
// are always resolved, so a response needs either a preset destination or a deviceID found among
// the required or known devices.
SendState ConnectorPrivate::sendResponse(const Response& response, bool sendBlocking)
{
    const QString source = QStringLiteral("sendResponse");
    if (!communicator.isConnected())
        return failed(source, QStringLiteral("failed to send response, device not connected"));
    if (!communicator.isIdentified())
        return failed(source, QStringLiteral("failed to send response, device not identified"));
    if (response.type() == ResponseType::None)
        return failed(source, QStringLiteral("failed to send response, no response type"));
    if (response.id().isEmpty())
        return failed(source, QStringLiteral("failed to send response, no response id"));
    ResponsePrivate* p = RecordAccess::d(response);
    if (!fillAddresses(p->source, p->destination, p->deviceID, source,
                       QStringLiteral("failed to send response")))
        return SendState::SendFailed;
    const QString invalid =
        invalidAnswerFragment(response, QStringLiteral("failed to send response"));
    if (!invalid.isEmpty())
        return failed(source, invalid);
    // When not blocking, the return value says only that the invocation was posted.
    if (!sendBlocking) {
        invokeTransport("sendResponse", Qt::QueuedConnection,
                        QGenericArgument("Response", &response));
        return SendState::Queued;
    }
    if (!handOverBlocking(messageHandler, "sendResponse", "Response", &response))
        return failed(
            source,
            QStringLiteral("failed to send response to %1").arg(escapedOutside(p->destination)));
    return SendState::Sent;
}

// Validation runs before any member is touched. The sequence's own error is checked only when its
// type is not Ack. Each member is then checked by the same rule as a single response, stopping at
// the first bad one.
SendState ConnectorPrivate::sendResponseSequence(const ResponseSequence& responseSequence,
                                                 bool sendBlocking)
{
    const QString source = QStringLiteral("sendResponseSequence");
    const QString prefix = QStringLiteral("failed to send response sequence");
    if (!communicator.isConnected())
        return failed(source, prefix + QStringLiteral(", device not connected"));
    if (!communicator.isIdentified())
        return failed(source, prefix + QStringLiteral(", device not identified"));
    if (responseSequence.type() == ResponseType::None)
        return failed(source, prefix + QStringLiteral(", no response type"));
    if (responseSequence.id().isEmpty())
        return failed(source, prefix + QStringLiteral(", no response id"));
    ResponseSequencePrivate* p = RecordAccess::d(responseSequence);
    // Resolution comes before the fragment checks, so the sequence record keeps its filled
    // addresses even if a fragment is rejected afterwards.
    if (!fillAddresses(p->source, p->destination, p->deviceID, source, prefix))
        return SendState::SendFailed;
    if (p->type != ResponseType::Ack && !isWellFormed(p->error))
        return failed(source,
                      QStringLiteral("%1, invalid error %2").arg(prefix, escapedOutside(p->error)));
    for (const Response& member : qAsConst(p->responses)) {
        const QString invalid = invalidAnswerFragment(member, prefix);
        if (!invalid.isEmpty())
            return failed(source, invalid);
    }
    // Members receive the sequence's addresses only once every check has passed, so a refused
    // sequence leaves its members unchanged.
    for (const Response& member : qAsConst(p->responses)) {
        ResponsePrivate* m = RecordAccess::d(member);
        m->source = p->source;
        m->destination = p->destination;
        m->deviceID = p->deviceID;
    }
    if (!sendBlocking) {
        invokeTransport("sendResponseSequence", Qt::QueuedConnection,
                        QGenericArgument("ResponseSequence", &responseSequence));
        return SendState::Queued;
    }
    if (!handOverBlocking(messageHandler, "sendResponseSequence", "ResponseSequence",
                          &responseSequence))
        return failed(source, QStringLiteral("failed to send response sequence to %1")
                                  .arg(escapedOutside(p->destination)));
    return SendState::Sent;
}

// Takes the most recently released idle ManagedRequest under the mutex, or builds a new one on the
// message handler when none is idle. The caller holds it until it passes it to
// releaseManagedRequest.
ManagedRequest* ConnectorPrivate::acquireManagedRequest()
{
    QMutexLocker lock(&managedRequestMutex);
    if (managedRequestPool.isEmpty())
        return new ManagedRequest(messageHandler);
    return managedRequestPool.takeLast();
}

void ConnectorPrivate::releaseManagedRequest(ManagedRequest* request)
{
    QMutexLocker lock(&managedRequestMutex);
    // At most c_maxIdleManagedRequests stay idle; when the pool is already that size, the returned
    // object is deleted instead.
    if (managedRequestPool.size() < c_maxIdleManagedRequests)
        managedRequestPool.append(request);
    else
        delete request;
}

// Items are joined without a separator: two items a and b under "PublishedEvents" give
// "<PublishedEvents>ab</PublishedEvents>". The request goes out non-synchronously and its
// SendState is dropped, so a failure shows only as sendRequest's logged message.
void ConnectorPrivate::sendEventSetChange(RequestType type, const QString& element,
                                          const QStringList& events)
{
    // Written as text: an empty block still goes out as an opening and a closing tag.
    const QString content = QStringLiteral("<%1>%2</%1>").arg(element, events.join(QString()));
    sendRequest(Request(type, content), false);
}

// The own device's record is updated before the request is sent and stays updated whatever the
// send reports.
void ConnectorPrivate::appendPublishedEvents(const PublishedEvents& publishedEvents)
{
    RecordAccess::d(communicator.device())->addPublishedEvents(publishedEvents);
    QStringList listed;
    for (const PublishedEvent& event : publishedEvents)
        listed.append(event.xml());
    sendEventSetChange(RequestType::Add, QStringLiteral("PublishedEvents"), listed);
}

void ConnectorPrivate::removePublishedEvents(const PublishedEvents& publishedEvents)
{
    QHash<QString, PublishedEvent>& published =
        RecordAccess::d(communicator.device())->publishedEvents;
    QStringList listed;
    for (const PublishedEvent& event : publishedEvents) {
        // Only events whose key was present are announced; if none was, the request still goes out
        // with an empty block.
        if (published.remove(QStringLiteral("%1#%2").arg(event.type(), event.subtype())) > 0)
            listed.append(event.xml());
    }
    sendEventSetChange(RequestType::Remove, QStringLiteral("PublishedEvents"), listed);
}

void ConnectorPrivate::appendSubscribedEvents(const SubscribedEvents& subscribedEvents)
{
    DevicePrivate* own = RecordAccess::d(communicator.device());
    own->addSubscribedEvents(subscribedEvents);
    QStringList listed;
    for (const SubscribedEvent& event : subscribedEvents) {
        own->subscribedEvents.append(
            SubscribedEvent(event.type(), event.subtype(), QString(), QString()));
        listed.append(event.xml());
    }
    sendEventSetChange(RequestType::Add, QStringLiteral("SubscribedEvents"), listed);
}

// Every given event is announced, whether or not a matching entry was found and removed.
void ConnectorPrivate::removeSubscribedEvents(const SubscribedEvents& subscribedEvents)
{
    RecordAccess::d(communicator.device())->removeSubscribedEvents(subscribedEvents);
    QStringList listed;
    for (const SubscribedEvent& event : subscribedEvents)
        listed.append(event.xml());
    sendEventSetChange(RequestType::Remove, QStringLiteral("SubscribedEvents"), listed);
}

} // namespace DQP
} // namespace Kestrum
