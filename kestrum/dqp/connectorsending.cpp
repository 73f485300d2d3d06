// The connector's sending path: requests, responses and response sequences numbered, addressed
// and handed to the transport thread.

#include "kestrum/dqp/connector_p.h"

#include "kestrum/dqp/communicator_p.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/response_p.h"
#include "kestrum/dqp/responsesequence_p.h"
#include "kestrum/eventmanager.h"
#include "kestrum/outsidetext_p.h"

namespace Kestrum {
namespace DQP {

namespace {

SendState failed(const QString& source, const QString& message)
{
    EventManager::critical(source, message);
    return SendState::SendFailed;
}

} // namespace

QString ConnectorPrivate::nextMessageID()
{
    return QString::number(++RecordAccess::d(communicator)->messageID);
}

bool ConnectorPrivate::fillAddresses(QString& source, QString& destination, const QString& deviceID,
                                     const QString& operation, const QString& messagePrefix)
{
    if (source.isEmpty())
        source = communicator.device().path();
    if (!destination.isEmpty())
        return true;
    if (requiredDevices.contains(deviceID)) {
        const Device required = requiredDevices.value(deviceID);
        if (!required.isConnected()) {
            failed(operation, QStringLiteral("%1, deviceID '%2' not connected")
                                  .arg(messagePrefix, quotedOutside(deviceID)));
            return false;
        }
        destination = required.path();
        return true;
    }
    if (!knownDevices.contains(deviceID)) {
        failed(operation, QStringLiteral("%1, unknown deviceID '%2'")
                              .arg(messagePrefix, quotedOutside(deviceID)));
        return false;
    }
    destination = knownDevices.value(deviceID).path();
    return true;
}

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
        if (!fillAddresses(p->source, p->destination, p->deviceID, source,
                           QStringLiteral("failed to send request")))
            return SendState::SendFailed;
    }
    if (synchron)
        return failed(source, QStringLiteral("failed to send request, synchronous requests are "
                                             "not available"));
    bool written = false;
    bool* result = &written;
    invokeTransport("sendRequest", Qt::BlockingQueuedConnection,
                    QGenericArgument("Request", &request), QGenericArgument("bool*", &result));
    if (!written)
        return failed(
            source,
            QStringLiteral("failed to send request to '%1'").arg(quotedOutside(p->destination)));
    return SendState::Sent;
}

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
    if (!sendBlocking) {
        invokeTransport("sendResponse", Qt::QueuedConnection,
                        QGenericArgument("Response", &response));
        return SendState::Queued;
    }
    bool written = false;
    bool* result = &written;
    invokeTransport("sendResponse", Qt::BlockingQueuedConnection,
                    QGenericArgument("Response", &response), QGenericArgument("bool*", &result));
    if (!written)
        return failed(
            source,
            QStringLiteral("failed to send response to '%1'").arg(quotedOutside(p->destination)));
    return SendState::Sent;
}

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
    if (!fillAddresses(p->source, p->destination, p->deviceID, source, prefix))
        return SendState::SendFailed;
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
    bool written = false;
    bool* result = &written;
    invokeTransport("sendResponseSequence", Qt::BlockingQueuedConnection,
                    QGenericArgument("ResponseSequence", &responseSequence),
                    QGenericArgument("bool*", &result));
    if (!written)
        return failed(source, QStringLiteral("failed to send response sequence to '%1'")
                                  .arg(quotedOutside(p->destination)));
    return SendState::Sent;
}

} // namespace DQP
} // namespace Kestrum
