/*
 * Receives DQP events and answers from a connector, parses the machines' XML into dataset records
 * and emits each one as dataReceived with a time, the machine's serial and the sending device. The
 * constructor builds the table of type, subtype and parser member and wires the connector's
 * signals. init reads the address from the "dqp" section and subscribes to DEVICE_READY plus every
 * table row; start and stop switch the running flag and the connector. Events reach the first
 * matching table row; answers are dispatched by element name. Shared state is the device-to-serial
 * map and the per-serial condition tags, each bounded and evicted oldest first.
 */
#include "lwdqp.h"

#include "datasets/datasets.h"
#include "kestrum/dqp/connector.h"
#include "kestrum/dqp/device.h"
#include "kestrum/dqp/subscribedevent.h"
#include "kestrum/outsidexmlreader.h"
#include "lwdqplogging.h"
#include "outsidetext/outsidetext.h"

#include <QXmlStreamReader>

Q_LOGGING_CATEGORY(lwdqp, "lwdqp")

namespace {
// Devices and machines are announced by the communicator and the machines; a peer that makes up
// new names without end must not grow the tables without end.
constexpr int c_maxDevices = 10000;
// Counts pairs of serial and condition id over all machines together, not per machine.
constexpr int c_maxConditionTags = 100000;
constexpr int c_maxWorkpieceItems = 10000;

// DEVICE_READY is no table row: init subscribes to it separately and receiveEvent handles it only
// after no row matched.
const QString c_deviceReady = QStringLiteral("DEVICE_READY");

// One warning when a bounded table starts dropping its oldest entries and one with how many it
// dropped once an insert needs no drop again, so that a flood leaves two lines, not one an entry.
// `count` is the table's own counter of entries dropped since.
void noteForgotten(int& count, int forgotten, const QString& starting, const QString& stopped)
{
    // Example with the device bound: three new devices each forcing one eviction give the starting
    // warning on the first and a count of 3; the next call that forgets nothing, even an update of
    // a known device, writes "Forgot the serials of 3 devices" and resets the count.
    if (forgotten > 0) {
        if (count == 0)
            qCWarning(lwdqp) << starting;
        count += forgotten;
    } else if (count > 0) {
        qCWarning(lwdqp) << stopped.arg(count);
        count = 0;
    }
}
} // namespace

LwDqp::LwDqp(QObject* parent)
    : QObject(parent), maxDevices(c_maxDevices), maxConditionTags(c_maxConditionTags),
      maxWorkpieceItems(c_maxWorkpieceItems)
{
    registerDatasetTypes();
    // receiveEvent takes the first row whose type matches and whose subtype is empty or equal, so
    // a row with an empty subtype takes that type with any subtype, and order decides between rows
    // that could both match.
    lookupTable = {
        {QStringLiteral("LATHEWATCH_STATE"), QString(), &LwDqp::parseLathewatchState},
        {QStringLiteral("LATHEWATCH_OPDATA"), QString(), &LwDqp::parseLathewatchOpdata},
        {QStringLiteral("LATHEWATCH_SWVER"), QString(), &LwDqp::parseLathewatchSwver},
        {QStringLiteral("LATHEWATCH_ORDERDATA"), QString(), &LwDqp::parseLathewatchOrderdata},
        {QStringLiteral("LATHEWATCH_RAWDATA"), QString(), &LwDqp::parseLathewatchRawdata},
        {QStringLiteral("NOTIFICATION_CHANGED"), QStringLiteral("ADD"),
         &LwDqp::parseNotificationChangedAdd},
        {QStringLiteral("NOTIFICATION_CHANGED"), QStringLiteral("REMOVE"),
         &LwDqp::parseNotificationChangedRemove},
        {QStringLiteral("NOTIFICATION_CHANGED"), QStringLiteral("REMOVE_ALL"),
         &LwDqp::parseNotificationChangedRemoveAll},
        {QStringLiteral("MAINTENANCE_CHANGED"), QString(), &LwDqp::parseMaintenanceChanged},
        {QStringLiteral("MAINTENANCE_ACTUALVALUES_CHANGED"), QString(),
         &LwDqp::parseMaintenanceActualvaluesChanged},
        {QStringLiteral("CONDITION_GROUPS_CHANGED"), QStringLiteral("FULL"),
         &LwDqp::parseConditionGroupsChangedFull},
        {QStringLiteral("CONDITION_DEFINITIONS_CHANGED"), QStringLiteral("FULL"),
         &LwDqp::parseConditionDefinitionsChangedFull},
        {QStringLiteral("WW_IDENTIFICATION_CHANGED"), QString(),
         &LwDqp::parseWwIdentificationChanged},
        {QStringLiteral("WW_STATE_CHANGED"), QString(), &LwDqp::parseWwStateChanged},
        {QStringLiteral("CONDITION_ACTUALVALUES_CHANGED"), QStringLiteral("ADD"),
         &LwDqp::parseConditionActualvaluesChangedAdd},
        {QStringLiteral("WORKPIECE_CHANGED"), QString(), &LwDqp::parseWorkpieceChanged},
    };
    // Created without a parent: the destructor owns it and deletes it after closing it.
    connector = new Kestrum::DQP::Connector(QStringLiteral("corvane_lwdqp"));
    using Kestrum::DQP::Connector;
    connect(connector, &Connector::connected, this, &LwDqp::dqpConnected);
    connect(connector, &Connector::disconnected, this, &LwDqp::dqpDisconnected);
    connect(connector, &Connector::deviceConnected, this, &LwDqp::machineConnected);
    // qOverload selects the overload taking the connector's Event; the overload with four QStrings
    // does the work. The same holds for receiveResponse below.
    connect(connector, &Connector::eventReceived, this,
            qOverload<QString, Kestrum::DQP::Event>(&LwDqp::receiveEvent));
    connect(connector, &Connector::responseReceived, this,
            qOverload<QString, Kestrum::DQP::Response>(&LwDqp::receiveResponse));
    // Records the parsers produce come back through this signal, so that onDataParsed can resolve
    // the serial before anything reaches the host.
    connect(this, &LwDqp::dataParsed, this, &LwDqp::onDataParsed);
}

// The order matters: signals are cut first, then close reports what it dropped, and only then is
// the connector deleted.
LwDqp::~LwDqp()
{
    // Its transport may still report while it ends; nothing of that is for this half-destroyed
    // object.
    connector->disconnect();
    // The stop does not wait for a backlog from the communicator: what was not handled goes.
    const int dropped = connector->close();
    // Written as an account line, so the log guard never holds back the count of lost records.
    if (dropped > 0)
        qCAccountWarning(lwdqp)
            << QStringLiteral("Dropped %1 received DQP records at the stop").arg(dropped);
    delete connector;
}

// A null configuration gives an empty section, and then host and port keep the values they already
// have.
bool LwDqp::init(QMap<QString, QVariant>* config, QMap<QString, QVariant>*)
{
    const QVariantMap section =
        config ? config->value(QStringLiteral("dqp")).toMap() : QVariantMap();
    host = section.value(QStringLiteral("host"), host).toString();

    bool ok = false;
    // The current port is the default, so a missing key keeps it; a value that is not a number
    // ("abc") or is above 65535 (70000) makes init fail before the connector is touched.
    const uint number = section.value(QStringLiteral("port"), port).toUInt(&ok);
    if (!ok || number > 65535) {
        qCWarning(lwdqp) << QStringLiteral("Invalid port configuration");
        return false;
    }
    port = quint16(number);
    // An empty host or port 0 is refused here, and the connector keeps its built-in address.
    connector->setCommuicator(host, port);

    // The two trailing empty strings in each subscription are left empty for every entry,
    // DEVICE_READY included.
    Kestrum::DQP::SubscribedEvents subscriptions{
        Kestrum::DQP::SubscribedEvent(c_deviceReady, QString(), QString(), QString())};
    for (const lookupEntry& row : qAsConst(lookupTable))
        subscriptions.append(
            Kestrum::DQP::SubscribedEvent(row.type, row.subtype, QString(), QString()));
    QString name = QStringLiteral("Lathewatch DQP");
    // "Lathewatch DQP" becomes "Lathewatch_DQP".
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    connector->setIdentification(
        Kestrum::DQP::Device(QStringLiteral("Corvane"), name, QStringLiteral("dev"),
                             Kestrum::DQP::PublishedEvents(), subscriptions));
    return true;
}

QString LwDqp::getPluginName()
{
    return QStringLiteral("lwDqp");
}

void LwDqp::start(bool* ok)
{
    // receiveEvent drops every event until this flag is set.
    running = true;
    // Reconnecting is the connector's business; the host only looks at the flag.
    connector->activate(QString());
    // The caller may pass null; otherwise the result is always true.
    if (ok)
        *ok = true;
}

void LwDqp::stop()
{
    // From here on receiveEvent ignores events.
    running = false;
    connector->deactivate();
}

void LwDqp::dqpConnected()
{
    // The flag keeps only the changes: a repeated connected signal writes nothing.
    if (connected)
        return;
    // The communicator lost and back: told whatever the filter rules say of debug lines.
    qCAccountInfo(lwdqp) << QStringLiteral("connected to DQP communicator");
    connected = true;
}

void LwDqp::dqpDisconnected()
{
    if (!connected)
        return;
    // Account line, so the loss of the communicator is never hidden by the log guard.
    qCAccountWarning(lwdqp) << QStringLiteral("disconnected from DQP communicator");
    connected = false;
}

void LwDqp::machineConnected(QString deviceId)
{
    qCDebug(lwdqp) << QStringLiteral("Requesting NotificationList, MaintenanceDefinitionList and "
                                     "ConditionDefinitionList from %1")
                          .arg(boundedOutside(deviceId));
    // Four requests go out, WwCapabilities among them; sendGetRequest refuses each one if the
    // device id is empty.
    for (const char* content : {"<NotificationList/>", "<MaintenanceDefinitionList/>",
                                "<ConditionDefinitionList/>", "<WwCapabilities/>"})
        sendGetRequest(deviceId, QLatin1String(content));
}

// The second argument is ignored; an unknown request name sends nothing.
void LwDqp::machineRequest(QString request, QVariant)
{
    QString content;
    if (request == QLatin1String("NotificationList"))
        content = QStringLiteral("<NotificationList/>");
    else if (request == QLatin1String("MaintenanceDefinitionList"))
        content = QStringLiteral("<MaintenanceDefinitionList/>");
    else if (request == QLatin1String("ConditionDefinitionList"))
        content = QStringLiteral("<ConditionDefinitionList/>");
    else
        return;
    // The keys of a map come in ascending order.
    const QStringList devices = deviceSerials.keys();
    // Only devices with a serial still in the bounded map are asked; any the bound has evicted get
    // no request.
    for (const QString& deviceID : devices)
        sendGetRequest(deviceID, content);
}

void LwDqp::sendGetRequest(const QString& deviceID, const QString& content)
{
    // An event whose sender has no complete path carries no device id; the connector would
    // send a request without one to the communicator itself, which is no machine.
    if (deviceID.isEmpty()) {
        LWDQP_WARNING("Not requesting %1 from a device without id")
            << QStringLiteral("Not requesting %1 from a device without id").arg(content);
        return;
    }
    // A refusal (not connected, device gone) is recorded by the connector itself.
    connector->sendRequest(deviceID, content, Kestrum::DQP::RequestType::Get, nullptr);
}

// The leading device id is ignored; the event's own source names the device.
void LwDqp::receiveEvent(QString, Kestrum::DQP::Event event)
{
    receiveEvent(event.type(), event.subtype(), event.source(), event.content());
}

void LwDqp::receiveResponse(QString deviceID, Kestrum::DQP::Response response)
{
    // The connector's device id and the one the answer carries are both passed on; only
    // parseWwCapabilities is given the second.
    dispatchResponse(deviceID, response.content(), response.deviceID());
}

void LwDqp::receiveEvent(const QString& type, const QString& subtype, const QString& source,
                         const QString& content)
{
    // Checked only on the event road; answers are dispatched whatever the flag says.
    if (!running)
        return;
    qCDebug(lwdqp) << QStringLiteral("Received Event %1 %2 from %3: %4")
                          .arg(boundedOutside(type), boundedOutside(subtype),
                               boundedOutside(source), boundedOutside(content));
    const WarningShare share(source, "event");
    // Example: NOTIFICATION_CHANGED with subtype REMOVE skips the ADD row, whose subtype differs,
    // and takes the REMOVE row; LATHEWATCH_STATE with any subtype takes the first row.
    for (const lookupEntry& row : qAsConst(lookupTable)) {
        if (row.type == type && (row.subtype.isEmpty() || row.subtype == subtype)) {
            (this->*row.parser)(source, content);
            return;
        }
    }
    // Any other type outside the table is dropped after the debug line. The lists are requested
    // before the serial is read, so the request goes out even when the SERIAL attribute is
    // missing.
    if (type == c_deviceReady) {
        machineConnected(source);
        readDeviceReady(source, content);
    }
}

void LwDqp::readDeviceReady(const QString& source, const QString& content)
{
    Kestrum::OutsideXmlReader reader(content);
    // Every DeviceReady element in the content is handled, not only the first; a later serial
    // overwrites an earlier one for the same source.
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement ||
            reader.name() != QLatin1String("DeviceReady"))
            continue;
        // An empty serial would file the machine's later records under machine "".
        const QString serial = reader.attributes().value(QLatin1String("SERIAL")).toString();
        if (serial.isEmpty())
            warnOutside(
                QStringLiteral("Received DeviceReady from %1, but SERIAL attribute is missing."),
                source);
        else
            rememberSerial(source, serial);
    }
}

void LwDqp::receiveResponse(const QString& deviceID, const QString& content)
{
    // The device id serves both as the sender and as the answer's own device id.
    dispatchResponse(deviceID, content, deviceID);
}

void LwDqp::dispatchResponse(const QString& deviceID, const QString& content,
                             const QString& responseDeviceID)
{
    const WarningShare share(deviceID, "answer");
    Kestrum::OutsideXmlReader reader(content);
    // Every start element is examined, so an answer holding several lists has each of them parsed;
    // the list parsers advance the shared reader themselves.
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto name = reader.name();
        if (name == QLatin1String("NotificationList")) {
            qCDebug(lwdqp) << QStringLiteral("Received NotificationList from %1")
                                  .arg(boundedOutside(deviceID));
            parseNotificationList(deviceID, reader);
        } else if (name == QLatin1String("MaintenanceDefinitionList")) {
            qCDebug(lwdqp) << QStringLiteral("Received MaintenanceDefinitionList from %1")
                                  .arg(boundedOutside(deviceID));
            parseMaintenanceDefinitionList(deviceID, reader);
        } else if (name == QLatin1String("ConditionDefinitionList")) {
            qCDebug(lwdqp) << QStringLiteral("Received ConditionDefinitionList from %1")
                                  .arg(boundedOutside(deviceID));
            parseConditionDefinitionList(deviceID, reader);
        } else if (name == QLatin1String("WwCapabilities")) {
            parseWwCapabilities(deviceID, reader, responseDeviceID);
        } else if (name == QLatin1String("WwIdentification")) {
            QVariant data;
            QString serial;
            QDateTime timestamp;
            const bool parsed = parseWwIdentification(reader, &data, &serial, &timestamp);
            qCDebug(lwdqp) << "WwCsIdentification response: " << parsed;
            // An answer that does not parse emits nothing; the serial read from the content is
            // used as is and, unlike the list answers, is not recorded for the device.
            if (parsed)
                emitWwAnswer(timestamp, serial, deviceID, data);
        } else if (name == QLatin1String("WwState")) {
            QVariant data;
            QString serial;
            QDateTime timestamp;
            const bool parsed = parseWwState(reader, &data, &serial, &timestamp);
            qCDebug(lwdqp) << "WwCsState response: " << parsed;
            if (parsed)
                emitWwAnswer(timestamp, serial, deviceID, data);
        }
    }
}

void LwDqp::emitWwAnswer(const QDateTime& timestamp, const QString& serial, const QString& deviceID,
                         const QVariant& data)
{
    // A record without a valid time would reach the chain unusable; the event road fills in the
    // current time too.
    emit dataReceived(timestamp.isValid() ? timestamp : currentLocalTime(), serial, deviceID, data);
}

void LwDqp::onDataParsed(const QString& eventSource, const QDateTime& timestamp,
                         const QString& serial, const QVariant& data)
{
    // A serial in the record is recorded for its source and then used. Example: a first record
    // from M1 without a serial is dropped with the warning; after LATHEWATCH_SWVER has brought S1,
    // the next record from M1 without one goes out under machine S1.
    if (!serial.isEmpty()) {
        rememberSerial(eventSource, serial);
    } else if (!deviceSerials.contains(eventSource)) {
        warnOutside(QStringLiteral("Received data from a device without known serialno: %1"),
                    eventSource, LogPlace::accountLine());
        return;
    }
    const QDateTime time = timestamp.isValid() ? timestamp : currentLocalTime();
    // Read back from the map, so it is the serial just recorded or the one known before.
    emit dataReceived(time, deviceSerials.value(eventSource), eventSource, data);
}

template <typename Marker, typename Definitions, typename Values>
void LwDqp::emitListAnswer(const QString& deviceID, const QString& serial,
                           const Definitions& definitions, const Values& values)
{
    // The definitions go first, then the marker, then the values, and only non-empty values are
    // sent; each emit takes its own current time.
    emit dataReceived(currentLocalTime(), serial, deviceID, QVariant::fromValue(definitions));
    emit dataReceived(currentLocalTime(), serial, deviceID, QVariant::fromValue(Marker()));
    if (!values.values.isEmpty())
        emit dataReceived(currentLocalTime(), serial, deviceID, QVariant::fromValue(values));
    // Recorded only after the three emits.
    rememberSerial(deviceID, serial);
}

// The template's body is only in this file; these explicit instantiations let code compiled
// elsewhere call the two combinations in use.
template void LwDqp::emitListAnswer<MaintenanceDefinitionList>(const QString&, const QString&,
                                                               const MaintenanceDefinitionsV1&,
                                                               const MaintenanceDatasV1&);
template void LwDqp::emitListAnswer<ConditionDefinitionList>(const QString&, const QString&,
                                                             const ConditionDefinitionsV2&,
                                                             const ConditionDatasV2&);

void LwDqp::rememberSerial(const QString& deviceID, const QString& serial)
{
    int forgotten = 0;
    // Only a new device can evict. A known device just has its serial replaced and keeps its
    // place, so the order is by first arrival. Example with a bound of 2: A and B are known, C
    // arrives, so A is removed, one device is forgotten and the order becomes B, C.
    if (!deviceSerials.contains(deviceID)) {
        // The check for an empty order ends the loop even when the bound cannot be met.
        while (deviceSerials.size() >= maxDevices && !deviceSerialOrder.isEmpty()) {
            deviceSerials.remove(deviceSerialOrder.takeFirst());
            ++forgotten;
        }
        deviceSerialOrder.append(deviceID);
    }
    deviceSerials.insert(deviceID, serial);
    noteForgotten(forgottenDevices, forgotten,
                  QStringLiteral("More than %1 devices delivered a serial; forgetting the oldest "
                                 "from now on")
                      .arg(maxDevices),
                  QStringLiteral("Forgot the serials of %1 devices"));
}

// The content's own serial wins; otherwise the serial known for the source, and an empty string
// for an unknown source, which storeConditionTag then ignores.
QString LwDqp::tagSerial(const QString& contentSerial, const QString& source) const
{
    return contentSerial.isEmpty() ? deviceSerials.value(source) : contentSerial;
}

void LwDqp::storeConditionTag(const QString& serial, const QString& id, const QString& tag)
{
    if (serial.isEmpty())
        return;
    int forgotten = 0;
    const auto known = conditionTags.constFind(serial);
    // A known pair only has its tag replaced and keeps its place in the queue.
    if (known == conditionTags.cend() || !known->contains(id)) {
        // A pair is queued once, when it first comes, and leaves the table only here; a queued
        // pair no longer in the table is skipped, so that it never costs a live one its place.
        while (conditionTagCount >= maxConditionTags && !conditionTagOrder.isEmpty()) {
            const QPair<QString, QString> oldest = conditionTagOrder.takeFirst();
            const auto machine = conditionTags.find(oldest.first);
            // remove returns 0 for a pair already gone; such a queue entry is discarded without
            // lowering the count.
            if (machine == conditionTags.end() || machine->remove(oldest.second) == 0)
                continue;
            --conditionTagCount;
            ++forgotten;
            // A machine whose last tag went is erased, so empty inner maps do not pile up.
            if (machine->isEmpty())
                conditionTags.erase(machine);
        }
        conditionTagOrder.append(qMakePair(serial, id));
        ++conditionTagCount;
    }
    // Example with a bound of 3: after (S1,a), (S1,b) and (S2,c), the new pair (S2,d) evicts
    // (S1,a) and the count returns to 3, while S1 keeps b.
    conditionTags[serial].insert(id, tag);
    noteForgotten(forgottenConditionTags, forgotten,
                  QStringLiteral("More than %1 condition tags; forgetting the oldest from now on")
                      .arg(maxConditionTags),
                  QStringLiteral("Forgot %1 condition tags"));
}

void warnOutside(const QString& pattern, const QString& first, LogPlace place)
{
    // The caller's place is used, so the line is counted at that place and keeps the account mark
    // when the caller passes one; only the outside text is bounded.
    LWDQP_WARNING_AT(pattern, place) << pattern.arg(boundedOutside(first));
}

void warnOutside(const QString& pattern, const QString& first, const QString& second,
                 LogPlace place)
{
    LWDQP_WARNING_AT(pattern, place) << pattern.arg(boundedOutside(first), boundedOutside(second));
}

void warnOutside(const QString& pattern, const QString& first, qint64 number, LogPlace place)
{
    // Only the outside text is bounded; the number is written out in full.
    LWDQP_WARNING_AT(pattern, place) << pattern.arg(boundedOutside(first), QString::number(number));
}
