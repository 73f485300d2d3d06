// The connector's configuration document: reading it into the connector's state and editing it.

#include "kestrum/dqp/connector_p.h"

#include "kestrum/dqp/communicator_p.h"
#include "kestrum/dqp/device_p.h"
#include "kestrum/dqp/publishedevent_p.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/eventmanager.h"
#include "kestrum/xmltext_p.h"
#include "kestrum/xmlupdate.h"
#include "outsidetext/outsidetext.h"

#include <QFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

namespace {

// A Qt resource path. When the resource can't be opened, builtInConfiguration() returns an empty
// string, and an edit of that empty document then fails at the root check with "no configuration
// found".
const QString c_builtInConfiguration = QStringLiteral(":/Kestrum/DQPConfiguration.xml");

// Section and field names match without regard to case, unlike the root element, which
// applyConfiguration requires to be exactly "DQP".
bool isNamed(const QXmlStreamReader& reader, const QString& name)
{
    return reader.name().compare(name, Qt::CaseInsensitive) == 0;
}

// Text of nested child elements is included and the result trimmed, so "<Version> 2.1 </Version>"
// yields "2.1".
QString elementText(QXmlStreamReader& reader)
{
    return reader.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
}

// A missing attribute gives an empty string, the same as one that holds only spaces.
QString attributeText(const QXmlStreamReader& reader, const QString& name)
{
    return reader.attributes().value(name).toString().trimmed();
}

// Whether the document can hold the id so that its reader finds it again: the reader trims
// the attribute, and XML holds no control character or lone surrogate.
bool isAddressable(const QString& id)
{
    // An id such as " A" is refused, because the reader would trim it to "A" and miss the entry.
    // So is any id that xmlSafeText alters.
    if (id != id.trimmed() || xmlSafeText(id) != id)
        return false;
    // A high surrogate followed by a low one is a valid pair and both are skipped. A surrogate
    // standing alone, including a high one at the very end, makes the id unaddressable.
    for (int i = 0; i < id.size(); ++i) {
        if (id.at(i).isHighSurrogate() && i + 1 < id.size() && id.at(i + 1).isLowSurrogate())
            ++i;
        else if (id.at(i).isSurrogate())
            return false;
    }
    return true;
}

// Ids are compared exactly, type and name after trimming, along with the list of valid versions.
// The reported version and the event sets play no part, so addRequiredDevice treats a device that
// differs only there as already listed.
bool sameDevice(const Device& a, const Device& b)
{
    return a.id() == b.id() && a.type().trimmed() == b.type().trimmed() &&
           a.name().trimmed() == b.name().trimmed() &&
           RecordAccess::d(a)->validVersions == RecordAccess::d(b)->validVersions;
}

// Logs the message as critical and returns false, so callers can end with "return fail(...)".
bool fail(const QString& source, const QString& message)
{
    EventManager::critical(source, message);
    return false;
}

// Compared without regard to case. setIdentification drops these three from the caller's
// subscriptions and appends each once itself, so each appears exactly once whatever the caller
// passed.
bool isSystemEvent(const QString& type)
{
    return type.compare(QLatin1String("DEVICE_CONNECT"), Qt::CaseInsensitive) == 0 ||
           type.compare(QLatin1String("DEVICE_DISCONNECT"), Qt::CaseInsensitive) == 0 ||
           type.compare(QLatin1String("SHUTDOWN"), Qt::CaseInsensitive) == 0;
}

} // namespace

QString ConnectorPrivate::builtInConfiguration()
{
    QFile file(c_builtInConfiguration);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // The resource bytes are read as UTF-8.
    return QString::fromUtf8(file.readAll());
}

// Everything a document reading or an edit writes to: the communicator's fields, the own device's
// record, the required devices and the shutdown action. Known devices and path tables are not part
// of it, because reading never touches them.
struct ConnectorPrivate::Snapshot
{
    QString configuration;
    QString id;
    QString group;
    QString host;
    quint16 port = 0;
    qint64 messageID = 0;
    ConnectionState state = ConnectionState::Unconfigured;
    DevicePrivate own;
    QHash<QString, Device> requiredDevices;
    int shutdownAction = 2;
};

ConnectorPrivate::Snapshot ConnectorPrivate::snapshot() const
{
    const CommunicatorPrivate* c = RecordAccess::d(communicator);
    Snapshot before;
    before.configuration = configuration;
    before.id = c->id;
    before.group = c->group;
    before.host = c->host;
    before.port = c->port;
    before.messageID = c->messageID;
    before.state = c->state;
    // Copies the own device's record by value, so later reading into that record leaves the
    // snapshot intact.
    before.own = *RecordAccess::d(c->device);
    before.requiredDevices = requiredDevices;
    before.shutdownAction = shutdownAction;
    return before;
}

void ConnectorPrivate::restore(const Snapshot& before)
{
    CommunicatorPrivate* c = RecordAccess::d(communicator);
    configuration = before.configuration;
    c->id = before.id;
    c->group = before.group;
    c->host = before.host;
    c->port = before.port;
    c->messageID = before.messageID;
    c->state = before.state;
    // Field by field: the record is shared, its count must stay.
    DevicePrivate* own = RecordAccess::d(c->device);
    // Copying the whole record back would overwrite the live share count with the one current when
    // the snapshot was taken, a number that need not match the handles that exist now.
    const int shareCount = own->shareCount;
    *own = before.own;
    own->shareCount = shareCount;
    requiredDevices = before.requiredDevices;
    shutdownAction = before.shutdownAction;
}

// Works all or nothing: a refused document leaves every field as before, including the stored
// document.
bool ConnectorPrivate::setConfiguration(const QString& document)
{
    // Refused while connected, like every other setter here, because the reading rewrites the
    // communicator's host, port and id.
    if (communicator.isConnected())
        return fail(QStringLiteral("setConfiguration"),
                    QStringLiteral("permission denied, active connection"));
    const Snapshot before = snapshot();
    if (applyConfiguration(document))
        return true;
    restore(before);
    return false;
}

bool ConnectorPrivate::applyConfiguration(const QString& document)
{
    const QString source = QStringLiteral("setConfiguration");
    // The stored document is emptied first and set again only at the end, so a failed reading
    // leaves it empty until a caller restores the snapshot.
    configuration.clear();

    QXmlStreamReader reader(document);
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("DQP"))
        return fail(source, QStringLiteral("no configuration found"));

    // The own device is reset before reading, because readEvents only appends and inserts into its
    // event sets.
    communicator.device().clear();
    bool identificationSeen = false;
    bool communicatorSeen = false;
    // Sections are read in document order. readDeviceList and readShutdown compare against
    // communicator.id(), which readCommunicatorList may set. A communicator section placed after
    // them therefore filters with the id held before it.
    while (reader.readNextStartElement()) {
        if (isNamed(reader, QStringLiteral("Identification"))) {
            identificationSeen = true;
            if (!readIdentification(reader, communicator.device(), true))
                return fail(source,
                            QStringLiteral("set configuration failed, invalid identification"));
        } else if (isNamed(reader, QStringLiteral("Communicators")) ||
                   isNamed(reader, QStringLiteral("CommunicatorList"))) {
            communicatorSeen = true;
            if (!readCommunicatorList(reader))
                return fail(source, QStringLiteral("invalid communicator section"));
        } else if (isNamed(reader, QStringLiteral("Events"))) {
            readEvents(reader, communicator.device());
        } else if (isNamed(reader, QStringLiteral("DeviceList"))) {
            readDeviceList(reader);
        } else if (isNamed(reader, QStringLiteral("OnShutdown"))) {
            readShutdown(reader);
        } else {
            reader.skipCurrentElement();
        }
    }
    // A document cut off or broken somewhere is refused as a whole; taking the sections before
    // the fault would run the connector on half a configuration.
    if (reader.hasError())
        return fail(source, QStringLiteral("no configuration found"));
    // Either section alone is enough. A document with only events or devices is refused.
    if (!identificationSeen && !communicatorSeen)
        return fail(source, QStringLiteral("DQP configuration incomplete"));

    // Stored only once every check has passed.
    configuration = document;
    return true;
}

bool ConnectorPrivate::readIdentification(QXmlStreamReader& reader, const Device& device,
                                          bool versionRequired)
{
    DevicePrivate* p = RecordAccess::d(device);
    // The device stays Unconfigured while its fields are read, and also if the section turns out
    // invalid.
    p->setState(ConnectionState::Unconfigured);
    while (reader.readNextStartElement()) {
        // A field whose element is absent keeps its earlier value. For the own device that value
        // was reset just before; for a required device it is the one taken from the device list.
        if (isNamed(reader, QStringLiteral("Group")))
            p->group = elementText(reader);
        else if (isNamed(reader, QStringLiteral("DeviceType")))
            p->type = elementText(reader);
        else if (isNamed(reader, QStringLiteral("DeviceName")))
            p->name = elementText(reader);
        else if (isNamed(reader, QStringLiteral("Version")))
            p->version = elementText(reader);
        else
            reader.skipCurrentElement();
    }
    // versionRequired is true for the own identity and for required devices. For announced devices
    // a missing version only produces the warning below.
    if (p->type.isEmpty() || p->name.isEmpty() || (versionRequired && p->version.isEmpty()))
        return fail(QStringLiteral("readIdentification"),
                    QStringLiteral("error in identification"));
    if (p->version.isEmpty())
        EventManager::warning(
            QStringLiteral("readIdentification"),
            QStringLiteral("no version for device %1").arg(escapedOutside(device.path())));
    // The final state follows the communicator: Identified once it is, otherwise Disconnected.
    p->setState(communicator.isIdentified() ? ConnectionState::Identified
                                            : ConnectionState::Disconnected);
    return true;
}

bool ConnectorPrivate::readCommunicatorList(QXmlStreamReader& reader)
{
    CommunicatorPrivate* c = RecordAccess::d(communicator);
    // The communicator stays Unconfigured unless some entry yields both a host and a port.
    c->setState(ConnectionState::Unconfigured);
    while (reader.readNextStartElement()) {
        if (!isNamed(reader, QStringLiteral("Communicator"))) {
            reader.skipCurrentElement();
            continue;
        }
        const QString entryID = attributeText(reader, QStringLiteral("ID"));
        // While the communicator has no id, the first entry is taken and its id becomes the
        // communicator's. After that, only entries with that same id are considered. Example:
        // entries A with PORT "x" and then A with PORT "5000" end with port 5000.
        const bool otherCommunicator = !c->id.isEmpty() && c->id != entryID;
        // Once an entry has set both host and a nonzero port, later entries are passed over.
        const bool alreadyChosen = !c->host.isEmpty() && c->port != 0;
        if (!otherCommunicator && !alreadyChosen) {
            c->id = entryID;
            c->host = attributeText(reader, QStringLiteral("ADDR"));
            bool ok = false;
            const uint port = attributeText(reader, QStringLiteral("PORT")).toUInt(&ok);
            // A port beyond 16 bits is as unusable as one that is no number; cutting it would
            // connect somewhere nobody configured.
            c->port = ok && port <= 0xffff ? quint16(port) : 0;
        }
        // Only the entry's attributes matter; its content is skipped.
        reader.skipCurrentElement();
    }
    if (!c->host.isEmpty() && c->port != 0) {
        c->setState(ConnectionState::Disconnected);
        return true;
    }
    return fail(QStringLiteral("readCommunicatorList"),
                QStringLiteral("invalid communicator setting"));
}

void ConnectorPrivate::readEvents(QXmlStreamReader& reader, const Device& device)
{
    DevicePrivate* p = RecordAccess::d(device);
    while (reader.readNextStartElement()) {
        // Both lists are read the same way and differ only in where each event is stored.
        const bool subscribed = isNamed(reader, QStringLiteral("SubscribedEvents"));
        const bool published = isNamed(reader, QStringLiteral("PublishedEvents"));
        if (!subscribed && !published) {
            reader.skipCurrentElement();
            continue;
        }
        while (reader.readNextStartElement()) {
            const QString type = attributeText(reader, QStringLiteral("TYPE"));
            // Only Event elements with a non-empty TYPE count. The rest of each child is skipped
            // below.
            if (isNamed(reader, QStringLiteral("Event")) && !type.isEmpty()) {
                const QString subtype = attributeText(reader, QStringLiteral("SUBTYPE"));
                // Subscriptions are appended, so duplicates in the document stay duplicates.
                if (subscribed) {
                    p->subscribedEvents.append(SubscribedEvent(
                        type, subtype, attributeText(reader, QStringLiteral("DEVICE_TYPE")),
                        attributeText(reader, QStringLiteral("DEVICE_NAME"))));
                } else {
                    // Published events are keyed "TYPE#SUBTYPE", for example "ALARM#" when SUBTYPE
                    // is missing. A repeated key replaces the earlier entry, and
                    // onCommunicatorRequest looks subscriptions up by the same key.
                    p->publishedEvents.insert(QStringLiteral("%1#%2").arg(type, subtype),
                                              PublishedEvent(type, subtype));
                }
            }
            reader.skipCurrentElement();
        }
    }
}

void ConnectorPrivate::readDeviceList(QXmlStreamReader& reader)
{
    // Cleared only when a DeviceList section is present; a document without one keeps the required
    // devices already held.
    requiredDevices.clear();
    while (reader.readNextStartElement()) {
        if (!isNamed(reader, QStringLiteral("Device"))) {
            reader.skipCurrentElement();
            continue;
        }
        const QString id = attributeText(reader, QStringLiteral("ID"));
        // An entry without an id is logged and skipped, and reading goes on; the result of fail is
        // discarded here.
        if (id.isEmpty()) {
            fail(QStringLiteral("readDeviceList"), QStringLiteral("no device id"));
            reader.skipCurrentElement();
            continue;
        }
        QString communicatorID, type, name, versions;
        while (reader.readNextStartElement()) {
            if (isNamed(reader, QStringLiteral("CommunicatorID")))
                communicatorID = elementText(reader);
            else if (isNamed(reader, QStringLiteral("DeviceType")))
                type = elementText(reader);
            else if (isNamed(reader, QStringLiteral("DeviceName")))
                name = elementText(reader);
            else if (isNamed(reader, QStringLiteral("Versions")))
                versions = elementText(reader);
            else
                reader.skipCurrentElement();
        }
        // Entries that name another communicator, compared without regard to case, belong to that
        // communicator and are skipped. Entries without a CommunicatorID apply to every connector.
        if (!communicatorID.isEmpty() &&
            communicatorID.compare(communicator.id(), Qt::CaseInsensitive) != 0)
            continue;
        // Type and name are required, but the Versions text may be empty.
        if (type.isEmpty() || name.isEmpty()) {
            fail(QStringLiteral("readDeviceList"), QStringLiteral("invalid device definition"));
            continue;
        }
        const Device device(id, type, name, versions);
        RecordAccess::d(device)->setState(ConnectionState::Disconnected);
        // A later entry with the same id, compared case-sensitively, replaces the earlier one.
        requiredDevices.insert(id, device);
    }
}

void ConnectorPrivate::readShutdown(QXmlStreamReader& reader)
{
    // Anything but the listed words, and an element meant for another communicator, yields 2
    // (ignore). Because the result is always assigned, the last OnShutdown element in the document
    // decides.
    int action = 2;
    const QString communicatorID = attributeText(reader, QStringLiteral("COMMUNICATOR_ID"));
    if (!communicatorID.isEmpty() &&
        communicatorID.compare(communicator.id(), Qt::CaseInsensitive) != 0) {
        reader.skipCurrentElement();
    } else {
        // The text is compared untrimmed, so " QUIT " counts as none of the words.
        const QString text = reader.readElementText(QXmlStreamReader::IncludeChildElements);
        if (text.compare(QLatin1String("QUIT"), Qt::CaseInsensitive) == 0 ||
            text.compare(QLatin1String("SHUTDOWN"), Qt::CaseInsensitive) == 0 ||
            text.compare(QLatin1String("EXIT"), Qt::CaseInsensitive) == 0)
            action = 0;
        else if (text.compare(QLatin1String("RESTART"), Qt::CaseInsensitive) == 0)
            action = 1;
    }
    shutdownAction = action;
}

bool ConnectorPrivate::acceptsId(const QString& id)
{
    const QString source = QStringLiteral("setId");
    // An id of only spaces counts as empty.
    if (id.trimmed().isEmpty())
        return fail(source, QStringLiteral("empty id not allowed"));
    if (!isAddressable(id))
        return fail(source, QStringLiteral("id cannot be addressed in the configuration: %1")
                                .arg(escapedOutside(id)));
    return true;
}

bool ConnectorPrivate::ownEntryAddressable(const QString& source) const
{
    // A connector constructed with an id that setId refuses has no entry the edit paths could
    // name: the edit would change nothing, and the reading succeed or fail for another reason.
    const QString id = communicator.id();
    if (!id.trimmed().isEmpty() && isAddressable(id))
        return true;
    return fail(source, QStringLiteral("no entry for the connector's id %1 can be addressed in "
                                       "the configuration")
                            .arg(escapedOutside(id)));
}

bool ConnectorPrivate::editConfiguration(
    const Snapshot& before, const std::function<void(XmlUpdate&, const QString&)>& edit)
{
    // Whatever document is stored is the base for the edit, so earlier edits and the user's
    // document carry over into this one.
    const QString document = configuration.isEmpty() ? builtInConfiguration() : configuration;
    XmlUpdate update;
    update.setDocument(document);
    // stringLiteral makes the old id usable inside a path predicate. before.id is the id from
    // before the change, because setId has already written the new id into the communicator.
    edit(update, XmlUpdate::stringLiteral(before.id));
    if (applyConfiguration(update.document()))
        return true;
    // The edit's own changes to the state (an id, a stored device) go with the document.
    restore(before);
    return false;
}

// Changes the id everywhere the document names the connector, then rereads the whole document.
bool ConnectorPrivate::setId(const QString& id)
{
    const QString source = QStringLiteral("setId");
    if (communicator.isConnected())
        return fail(source, QStringLiteral("permission denied, active connection"));
    if (!acceptsId(id) || !ownEntryAddressable(source))
        return false;
    const Snapshot before = snapshot();
    // Set before the reading, so that readCommunicatorList and readDeviceList, which filter by
    // communicator.id(), match the entries the edit has just renamed. The snapshot taken above
    // still holds the old id for restore.
    RecordAccess::d(communicator)->id = id;
    return editConfiguration(before, [&id](XmlUpdate& update, const QString& oldID) {
        // Both spellings of the communicator section are edited, because applyConfiguration
        // accepts either.
        update.setAttribute(QStringLiteral("/DQP/CommunicatorList/Communicator[@ID=%1]").arg(oldID),
                            QStringLiteral("ID"), id);
        update.setAttribute(QStringLiteral("/DQP/Communicators/Communicator[@ID=%1]").arg(oldID),
                            QStringLiteral("ID"), id);
        // Device entries that named the old id follow it, so required devices are not lost to the
        // filter in readDeviceList.
        update.modify(QStringLiteral("/DQP/DeviceList/Device/CommunicatorID[.=%1]").arg(oldID), id);
    });
}

// Only the CommunicatorList spelling is edited here, and the host is stored trimmed.
bool ConnectorPrivate::setCommunicator(const QString& host, quint16 port)
{
    const QString source = QStringLiteral("setCommunicator");
    if (communicator.isConnected())
        return fail(source, QStringLiteral("permission denied, active connection"));
    if (host.trimmed().isEmpty())
        return fail(source, QStringLiteral("invalid host"));
    if (port == 0)
        return fail(source, QStringLiteral("invalid port"));
    if (!ownEntryAddressable(source))
        return false;
    // A host or port of 0 is refused above; here the entry is rewritten and the document read
    // again.
    return editConfiguration(snapshot(), [&host, port](XmlUpdate& update, const QString& id) {
        const QString path = QStringLiteral("/DQP/CommunicatorList/Communicator[@ID=%1]").arg(id);
        update.setAttribute(path, QStringLiteral("ADDR"), host.trimmed());
        update.setAttribute(path, QStringLiteral("PORT"), QString::number(port));
    });
}

bool ConnectorPrivate::setIdentification(const Device& device)
{
    const QString source = QStringLiteral("setIdentification");
    if (communicator.isConnected())
        return fail(source, QStringLiteral("permission denied, active connection"));
    if (device.name().trimmed().isEmpty())
        return fail(source, QStringLiteral("no device name"));
    if (device.type().trimmed().isEmpty())
        return fail(source, QStringLiteral("no device type"));
    if (device.version().trimmed().isEmpty())
        return fail(source, QStringLiteral("no device version"));
    if (!ownEntryAddressable(source))
        return false;
    return editConfiguration(snapshot(), [&device](XmlUpdate& update, const QString&) {
        update.modify(QStringLiteral("/DQP/Identification/DeviceName"), device.name());
        update.modify(QStringLiteral("/DQP/Identification/DeviceType"), device.type());
        update.modify(QStringLiteral("/DQP/Identification/Version"), device.version());

        // The published events in the document are replaced wholesale by the device's own.
        update.remove(QStringLiteral("/DQP/Events/PublishedEvents/Event"));
        for (const PublishedEvent& event : device.publishedEvents())
            update.append(QStringLiteral("/DQP/Events/PublishedEvents"), event.xml());

        const QString subscribed = QStringLiteral("/DQP/Events/SubscribedEvents");
        update.remove(QStringLiteral("/DQP/Events/SubscribedEvents/Event"));
        for (const SubscribedEvent& event : device.subscribedEvents()) {
            if (!isSystemEvent(event.type()))
                update.append(subscribed, event.xml());
        }
        // Appended after the user's subscriptions, which were filtered of these three above.
        update.append(subscribed, SubscribedEvent("DEVICE_CONNECT").xml());
        update.append(subscribed, SubscribedEvent("DEVICE_DISCONNECT").xml());
        update.append(subscribed, SubscribedEvent("SHUTDOWN").xml());
    });
}

// Adds or replaces the entry under the device's id, then rewrites every device entry that belongs
// to this connector.
bool ConnectorPrivate::addRequiredDevice(const Device& device)
{
    const QString source = QStringLiteral("addRequiredDevice");
    if (communicator.isConnected())
        return fail(source, QStringLiteral("permission denied, active connection"));
    if (device.id().trimmed().isEmpty())
        return fail(source, QStringLiteral("no device id"));
    if (device.name().trimmed().isEmpty())
        return fail(source, QStringLiteral("no device name"));
    if (device.type().trimmed().isEmpty())
        return fail(source, QStringLiteral("no device type"));
    if (!ownEntryAddressable(source))
        return false;
    // Listing it again would rewrite the document for nothing.
    const auto listed = requiredDevices.constFind(device.id());
    // The shortcut applies only when a document is stored. With none, the built-in document is
    // edited even for a device already held, so the entry gets written into it.
    if (!configuration.isEmpty() && listed != requiredDevices.constEnd() &&
        sameDevice(*listed, device))
        return true;
    const Snapshot before = snapshot();
    // Inserted before the edit, so the lambda writes the new list. applyConfiguration then reads
    // the DeviceList back into requiredDevices, and restore undoes the insert if that reading
    // fails.
    requiredDevices.insert(device.id(), device);
    const QString communicatorID = communicator.id();
    return editConfiguration(before, [this, &communicatorID](XmlUpdate& update, const QString& id) {
        // Entries of other communicators and entries without a CommunicatorID stay as they are.
        // Only this connector's entries are rebuilt, from requiredDevices.
        update.remove(QStringLiteral("/DQP/DeviceList/Device[CommunicatorID=%1]").arg(id));
        for (const Device& required : qAsConst(requiredDevices)) {
            QString entry;
            // The writer escapes the id, type and name, so each entry is well-formed XML before it
            // is appended.
            QXmlStreamWriter writer(&entry);
            writer.writeStartElement(QStringLiteral("Device"));
            writer.writeAttribute(QStringLiteral("ID"), required.id());
            writer.writeTextElement(QStringLiteral("CommunicatorID"), communicatorID);
            writer.writeTextElement(QStringLiteral("DeviceType"), required.type());
            writer.writeTextElement(QStringLiteral("DeviceName"), required.name());
            // Valid versions are written joined by ';', the form readDeviceList hands to the
            // Device constructor.
            writer.writeTextElement(
                QStringLiteral("Versions"),
                RecordAccess::d(required)->validVersions.join(QLatin1Char(';')));
            writer.writeEndElement();
            update.append(QStringLiteral("/DQP/DeviceList"), entry);
        }
    });
}

} // namespace DQP
} // namespace Kestrum
