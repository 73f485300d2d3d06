#include "lwdqp.h"

#include "datasets/datasets.h"
#include "datasets/outsidetext.h"
#include "lwdqplogging.h"

#include <QXmlStreamReader>

Q_LOGGING_CATEGORY(lwdqp, "lwdqp")

namespace {
// Devices and machines are announced by the communicator and the machines; a peer that makes up
// new names without end must not grow the tables without end.
constexpr int c_maxDevices = 10000;
constexpr int c_maxTaggedMachines = 1000;
constexpr int c_maxTagsPerMachine = 100000;
} // namespace

LwDqp::LwDqp(QObject* parent) : QObject(parent)
{
    registerDatasetTypes();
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
    connect(this, &LwDqp::dataParsed, this, &LwDqp::onDataParsed);
}

LwDqp::~LwDqp() = default;

bool LwDqp::init(QMap<QString, QVariant>* config, QMap<QString, QVariant>*)
{
    const QVariantMap section =
        config ? config->value(QStringLiteral("dqp")).toMap() : QVariantMap();
    host = section.value(QStringLiteral("host"), host).toString();

    bool ok = false;
    const uint number = section.value(QStringLiteral("port"), port).toUInt(&ok);
    if (!ok || number > 65535) {
        qCWarning(lwdqp) << QStringLiteral("Invalid port configuration");
        return false;
    }
    port = quint16(number);
    return true;
}

QString LwDqp::getPluginName()
{
    return QStringLiteral("lwDqp");
}

void LwDqp::start(bool* ok)
{
    running = true;
    if (ok)
        *ok = true;
}

void LwDqp::stop()
{
    running = false;
}

void LwDqp::receiveEvent(const QString& type, const QString& subtype, const QString& source,
                         const QString& content)
{
    if (!running)
        return;
    qCDebug(lwdqp) << QStringLiteral("Received Event %1 %2 from %3: %4")
                          .arg(quotedOutside(type), quotedOutside(subtype), quotedOutside(source),
                               quotedOutside(content));
    for (const lookupEntry& row : qAsConst(lookupTable)) {
        if (row.type == type && (row.subtype.isEmpty() || row.subtype == subtype)) {
            (this->*row.parser)(source, content);
            return;
        }
    }
}

void LwDqp::receiveResponse(const QString& deviceID, const QString& content)
{
    QXmlStreamReader reader(content);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto name = reader.name();
        if (name == QLatin1String("NotificationList")) {
            qCDebug(lwdqp)
                << QStringLiteral("Received NotificationList from %1").arg(quotedOutside(deviceID));
            parseNotificationList(deviceID, reader);
        } else if (name == QLatin1String("MaintenanceDefinitionList")) {
            qCDebug(lwdqp) << QStringLiteral("Received MaintenanceDefinitionList from %1")
                                  .arg(quotedOutside(deviceID));
            parseMaintenanceDefinitionList(deviceID, reader);
        } else if (name == QLatin1String("ConditionDefinitionList")) {
            qCDebug(lwdqp) << QStringLiteral("Received ConditionDefinitionList from %1")
                                  .arg(quotedOutside(deviceID));
            parseConditionDefinitionList(deviceID, reader);
        } else if (name == QLatin1String("WwCapabilities")) {
            // The answering device is the one the follow-up requests go to.
            parseWwCapabilities(deviceID, reader, deviceID);
        } else if (name == QLatin1String("WwIdentification")) {
            QVariant data;
            QString serial;
            QDateTime timestamp;
            const bool parsed = parseWwIdentification(reader, &data, &serial, &timestamp);
            qCDebug(lwdqp) << "WwCsIdentification response: " << parsed;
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
    if (!serial.isEmpty()) {
        rememberSerial(eventSource, serial);
    } else if (!deviceSerials.contains(eventSource)) {
        warnOutside(QStringLiteral("Received data from a device without known serialno: %1"),
                    eventSource);
        return;
    }
    const QDateTime time = timestamp.isValid() ? timestamp : currentLocalTime();
    emit dataReceived(time, deviceSerials.value(eventSource), eventSource, data);
}

void LwDqp::rememberSerial(const QString& deviceID, const QString& serial)
{
    if (!deviceSerials.contains(deviceID)) {
        if (deviceSerials.size() >= c_maxDevices) {
            if (!deviceSerialsFull) {
                qCWarning(lwdqp) << QStringLiteral("More than %1 devices delivered a serial; "
                                                   "forgetting the oldest from now on")
                                        .arg(c_maxDevices);
                deviceSerialsFull = true;
            }
            deviceSerials.remove(deviceSerialOrder.takeFirst());
        }
        deviceSerialOrder.append(deviceID);
    }
    deviceSerials.insert(deviceID, serial);
}

QString LwDqp::tagSerial(const QString& contentSerial, const QString& source) const
{
    return contentSerial.isEmpty() ? deviceSerials.value(source) : contentSerial;
}

void LwDqp::storeConditionTag(const QString& serial, const QString& id, const QString& tag)
{
    if (serial.isEmpty())
        return;
    if (!conditionTags.contains(serial)) {
        if (conditionTags.size() >= c_maxTaggedMachines) {
            const QString oldest = conditionTagSerialOrder.takeFirst();
            conditionTags.remove(oldest);
            conditionTagOrder.remove(oldest);
            if (!conditionTagsFull) {
                qCWarning(lwdqp) << QStringLiteral("Condition tags of more than %1 machines; "
                                                   "forgetting the oldest from now on")
                                        .arg(c_maxTaggedMachines);
                conditionTagsFull = true;
            }
        }
        conditionTagSerialOrder.append(serial);
    }
    QMap<QString, QString>& tags = conditionTags[serial];
    if (!tags.contains(id)) {
        QList<QString>& order = conditionTagOrder[serial];
        if (tags.size() >= c_maxTagsPerMachine) {
            tags.remove(order.takeFirst());
            if (!conditionTagsFull) {
                qCWarning(lwdqp) << QStringLiteral("More than %1 condition tags for one machine; "
                                                   "forgetting the oldest from now on")
                                        .arg(c_maxTagsPerMachine);
                conditionTagsFull = true;
            }
        }
        order.append(id);
    }
    tags.insert(id, tag);
}

void warnOutside(const QString& pattern, const QString& first)
{
    qCWarning(lwdqp) << pattern.arg(quotedOutside(first));
}

void warnOutside(const QString& pattern, const QString& first, const QString& second)
{
    qCWarning(lwdqp) << pattern.arg(quotedOutside(first), quotedOutside(second));
}
