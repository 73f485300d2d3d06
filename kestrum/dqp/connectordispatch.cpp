// The connector's device tables: devices announced and departed, senders resolved, received
// messages passed on and subscriber counts kept.

#include "kestrum/dqp/connector_p.h"

#include "kestrum/dqp/device_p.h"
#include "kestrum/dqp/event_p.h"
#include "kestrum/dqp/publishedevent_p.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/requestsequence_p.h"
#include "kestrum/eventmanager.h"
#include "kestrum/outsidexmlreader.h"
#include "outsidetext/outsidetext.h"

#include <QXmlStreamReader>

namespace Kestrum {
namespace DQP {

// These give the in-class constants storage, which C++ requires when one is bound to a reference.
const int ConnectorPrivate::c_maxKnownDevices;
const int ConnectorPrivate::c_maxDevicePaths;

// Warns once when drops begin (count goes from 0 to 1) and counts the rest silently. The next
// insertion that drops nothing reports the total and resets it. Example: three drops and then room
// gives "3 device paths forgotten". The log source is always "onDeviceConnected".
void ConnectorPrivate::noteForgotten(int& count, bool forgotten, int limit, const QString& what)
{
    const QString source = QStringLiteral("onDeviceConnected");
    if (forgotten) {
        if (count++ == 0)
            EventManager::warning(
                source,
                QStringLiteral("more than %1 %2, the oldest are forgotten").arg(limit).arg(what));
    } else if (count > 0) {
        EventManager::warning(source, QStringLiteral("%1 %2 forgotten").arg(count).arg(what));
        count = 0;
    }
}

void ConnectorPrivate::rememberPath(const QString& path, const QString& id)
{
    if (!deviceIDsByPath.contains(path)) {
        // A bounded first-in-first-out table: at c_maxDevicePaths entries the oldest path is
        // dropped to make room.
        const bool full = deviceIDsByPath.size() >= c_maxDevicePaths;
        if (full)
            deviceIDsByPath.remove(pathOrder.takeFirst());
        noteForgotten(forgottenPaths, full, c_maxDevicePaths, QStringLiteral("device paths"));
        pathOrder.append(path);
    }
    // An existing path gets its new id but keeps its place in pathOrder.
    deviceIDsByPath.insert(path, id);
}

void ConnectorPrivate::forgetPath(const QString& path)
{
    if (deviceIDsByPath.remove(path))
        pathOrder.removeOne(path);
}

void ConnectorPrivate::rememberKnownDevice(const QString& id, const Device& device)
{
    if (!knownDevices.contains(id)) {
        // This uses the member maxKnownDevices rather than the constant, so a lowered limit takes
        // effect.
        const bool full = knownDevices.size() >= maxKnownDevices;
        if (full)
            knownDevices.remove(knownDeviceOrder.takeFirst());
        noteForgotten(forgottenDevices, full, maxKnownDevices, QStringLiteral("announced devices"));
        knownDeviceOrder.append(id);
    }
    knownDevices.insert(id, device);
}

void ConnectorPrivate::forgetKnownDevice(const QString& id)
{
    if (knownDevices.remove(id))
        knownDeviceOrder.removeOne(id);
}

QString ConnectorPrivate::findDeviceID(const QHash<QString, Device>& devices,
                                       const QString& devicePath)
{
    // Example: "x.Scanner.Front" gives type "Scanner" and name "Front". Parts beyond the third are
    // ignored, and a path with fewer than three parts matches nothing.
    const QStringList parts = devicePath.split(QLatin1Char('.'));
    if (parts.size() < 3)
        return QString();
    const QString& type = parts.at(1);
    const QString& name = parts.at(2);
    // Hash order is unspecified, so when several devices share a type and name, any one of them
    // may be returned.
    for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
        if (it.value().type().compare(type, Qt::CaseInsensitive) == 0 &&
            it.value().name().compare(name, Qt::CaseInsensitive) == 0) {
            const QString id = it.key();
            // Every successful lookup caches the path, so the next call resolves it through
            // deviceIDsByPath.
            rememberPath(devicePath, id);
            return id;
        }
    }
    return QString();
}

QString ConnectorPrivate::resolveSender(const QString& path, bool event)
{
    // Order of lookup: cached paths, then required devices, then announced devices.
    QString id = deviceIDsByPath.value(path);
    if (id.isEmpty())
        id = findDeviceID(requiredDevices, path);
    if (id.isEmpty())
        id = findDeviceID(knownDevices, path);
    // An event may come from the connector's own device path. Otherwise an event from an
    // unresolved sender gets an empty id, while a request's sender falls back to its path.
    if (id.isEmpty() && event && !path.isEmpty() && path == communicator.device().id())
        id = path;
    if (id.isEmpty() && !event)
        id = path;
    return id;
}

Device ConnectorPrivate::device(const QString& deviceID) const
{
    // The id is trimmed, and required devices win over announced ones with the same id. An unknown
    // id yields a default Device.
    const QString id = deviceID.trimmed();
    if (requiredDevices.contains(id))
        return requiredDevices.value(id);
    if (knownDevices.contains(id))
        return knownDevices.value(id);
    return Device();
}

void ConnectorPrivate::onDeviceConnected(const QString& devicePath, const QString& identification)
{
    const QString failure = QStringLiteral("device connect failed, error in identification of %1");
    // Without a path the device could not be addressed: its id would be empty, and requests
    // meant for it would go to the communicator.
    if (devicePath.trimmed().isEmpty()) {
        EventManager::critical(QStringLiteral("onDeviceConnected"),
                               failure.arg(escapedOutside(devicePath)));
        return;
    }
    OutsideXmlReader reader(identification);
    // Moves the reader onto the root element, so readIdentification reads its children.
    reader.readNextStartElement();

    QString id = findDeviceID(requiredDevices, devicePath);
    if (!id.isEmpty()) {
        const Device required = requiredDevices.value(id);
        if (!readIdentification(reader, required, true)) {
            EventManager::critical(QStringLiteral("onDeviceConnected"),
                                   failure.arg(escapedOutside(devicePath)));
            return;
        }
        // An invalid version is only logged: the device still counts as connected, and
        // deviceConnected is emitted.
        if (!required.isVersionValid()) {
            EventManager::critical(
                QStringLiteral("onDeviceConnected"),
                QStringLiteral("%1: invalid version %2, valid version(s): %3")
                    .arg(escapedOutside(id), escapedOutside(required.version()),
                         RecordAccess::d(required)->validVersions.join(QStringLiteral(", "))));
        }
    } else {
        id = findDeviceID(knownDevices, devicePath);
        if (id.isEmpty())
            id = devicePath.trimmed();
        const Device announced;
        if (!readIdentification(reader, announced, false)) {
            EventManager::critical(QStringLiteral("onDeviceConnected"),
                                   failure.arg(escapedOutside(devicePath)));
            return;
        }
        RecordAccess::d(announced)->id = id;
        rememberKnownDevice(id, announced);
    }
    // Recorded in both branches, so the disconnect can find the id by path.
    rememberPath(devicePath, id);
    emit owner->deviceConnected(id);
}

void ConnectorPrivate::onDeviceDisconnected(const QString& devicePath, const QString&)
{
    // The path ".." is ignored.
    if (devicePath.compare(QLatin1String(".."), Qt::CaseInsensitive) == 0)
        return;
    const QString id = deviceIDsByPath.value(devicePath);
    // Required devices stay in their table, marked Disconnected. Announced devices are removed
    // altogether.
    if (!id.isEmpty() && requiredDevices.contains(id)) {
        RecordAccess::d(requiredDevices.value(id))->setState(ConnectionState::Disconnected);
        forgetPath(devicePath);
        emit owner->deviceDisconnected(id);
    } else if (id.isEmpty()) {
        // Only paths recorded by a connect, or by a sender lookup, can be resolved here.
        EventManager::critical(QStringLiteral("onDeviceDisconnected"),
                               QStringLiteral("disconnect device failed, device %1 not registered")
                                   .arg(escapedOutside(devicePath)));
    } else {
        forgetKnownDevice(id);
        forgetPath(devicePath);
        emit owner->deviceDisconnected(id);
    }
}

void ConnectorPrivate::onEvent(const Event& event)
{
    const QString id = resolveSender(event.source(), true);
    // The id is set before the signal, so receivers see it on the event.
    RecordAccess::d(event)->deviceID = id;
    emit owner->eventReceived(id, event);
}

void ConnectorPrivate::onRequest(const Request& request)
{
    const QString id = resolveSender(request.source(), false);
    RecordAccess::d(request)->deviceID = id;
    emit owner->requestReceived(id, request);
    // The users connected directly have answered into the request by now.
    const Response answer = request.response();
    // The answer is sent without blocking, and only if a receiver set a valid response.
    if (answer.isValid())
        sendResponse(answer, false);
}

void ConnectorPrivate::onRequestSequence(const RequestSequence& requestSequence)
{
    const QString id = resolveSender(requestSequence.source(), false);
    RecordAccess::d(requestSequence)->deviceID = id;
    emit owner->requestSequenceReceived(id, requestSequence);
    const ResponseSequence answer = requestSequence.response();
    if (answer.isValid())
        sendResponseSequence(answer, false);
}

void ConnectorPrivate::onResponse(const Response& response)
{
    // Responses already carry their device id, so nothing is resolved here.
    emit owner->responseReceived(response.deviceID(), response);
}

void ConnectorPrivate::onResponseSequence(const ResponseSequence& responseSequence)
{
    emit owner->responseSequenceReceived(responseSequence.deviceID(), responseSequence);
}

void ConnectorPrivate::onCommunicatorRequest(const Request& request)
{
    const QHash<QString, PublishedEvent>& published =
        RecordAccess::d(communicator.device())->publishedEvents;
    OutsideXmlReader reader(request.content());
    // The root element itself is skipped; its SubscribedEvents children are scanned.
    if (!reader.readNextStartElement())
        return;
    while (reader.readNextStartElement()) {
        if (reader.name().compare(QLatin1String("SubscribedEvents"), Qt::CaseInsensitive) != 0) {
            reader.skipCurrentElement();
            continue;
        }
        while (reader.readNextStartElement()) {
            if (reader.name().compare(QLatin1String("Event"), Qt::CaseInsensitive) == 0) {
                const QXmlStreamAttributes attributes = reader.attributes();
                // Built from trimmed attribute values, like the keys readEvents stores, and looked
                // up case-sensitively.
                const QString key = QStringLiteral("%1#%2").arg(
                    attributes.value(QLatin1String("TYPE")).toString().trimmed(),
                    attributes.value(QLatin1String("SUBTYPE")).toString().trimmed());
                const auto it = published.constFind(key);
                if (it != published.constEnd()) {
                    PublishedEventPrivate* event = RecordAccess::d(it.value());
                    // Add increments and Remove decrements but never below 0. Other request types,
                    // and events this connector does not publish, change nothing.
                    if (request.type() == RequestType::Add)
                        ++event->subscriberCount;
                    else if (request.type() == RequestType::Remove && event->subscriberCount > 0)
                        --event->subscriberCount;
                }
            }
            reader.skipCurrentElement();
        }
    }
}

} // namespace DQP
} // namespace Kestrum
