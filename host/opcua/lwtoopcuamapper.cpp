/*
 * Turns machine records arriving through processData into the records an OPC UA server side takes,
 * and re-emits each one as dataProcessed. Configured identifications are read once in init and
 * emitted together with a default state per machine. Later records are routed by their type name,
 * but only once the machine has announced its capabilities or a grace period has passed. A machine
 * that supplies its own identification or state has its software-version, general and state
 * records passed on unmapped. Per-machine tables are bounded by c_maxMachines, with the least
 * recently seen machine evicted. A repeating timer marks silent machines offline by feeding a
 * state record back through processData.
 */
#include "lwtoopcuamapper.h"
#include "lwtoopcuamapper_p.h"

#include "datasets/generalv1.h"
#include "datasets/orderv1.h"
#include "datasets/statev1.h"
#include "datasets/swverv1.h"
#include "datasets/textconversion.h"
#include "outsidetext/outsidetext.h"

#include <chrono>
#include <limits>

Q_LOGGING_CATEGORY(lcLwToOpcUaMapper, "lwtoopcuamapper")

namespace {

// The source given with every record taken from the configuration.
const QString c_configSource = QStringLiteral("Corvane.ini");

qint64 steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Also used when a number cannot be read, not only when a key is absent.
void warnMissing(const char* key)
{
    qCWarning(lcLwToOpcUaMapper).noquote()
        << QStringLiteral("Config is missing value for mandatory node '%1'").arg(key);
}

QString mandatoryText(const QMap<QString, QVariant>& group, const char* key)
{
    // An absent key and an empty value are treated alike: both warn and give an empty text.
    const QString value = group.value(QLatin1String(key)).toString();
    if (value.isEmpty())
        warnMissing(key);
    return value;
}

std::optional<QString> optionalText(const QMap<QString, QVariant>& group, const char* key)
{
    // An absent key gives nullopt; a key present with an empty value gives a present empty text.
    const auto it = group.constFind(QLatin1String(key));
    if (it == group.constEnd())
        return std::nullopt;
    return it.value().toString();
}

// Year and month follow the woodworking parsers: a number that does not fit the record's field
// is refused rather than cut to its low bits, which would turn 2300 into a plausible but wrong
// year.
std::optional<quint64> unsignedNumber(const QMap<QString, QVariant>& group, const char* key,
                                      quint64 largest)
{
    bool ok = false;
    // toULongLong fails on an absent key and on a non-number, and both are reported as missing.
    // With largest 65535, a value of 70000 is refused with the range warning.
    const qulonglong value = group.value(QLatin1String(key)).toULongLong(&ok);
    if (!ok) {
        warnMissing(key);
        return std::nullopt;
    }
    if (value > largest) {
        qCWarning(lcLwToOpcUaMapper).noquote()
            << QStringLiteral("Config value for node '%1' is out of range: %2").arg(key).arg(value);
        return std::nullopt;
    }
    return value;
}

WwIdentification identificationFromGroup(const QMap<QString, QVariant>& group)
{
    WwIdentification identification;
    identification.locale = group.value(QStringLiteral("locale")).toString();
    if (identification.locale.isEmpty()) {
        qCWarning(lcLwToOpcUaMapper) << "No 'locale' set; defaulting to 'en'";
        identification.locale = QStringLiteral("en");
    }
    // Each optional field stays absent when its key is.
    identification.assetId = optionalText(group, "AssetId");
    identification.componentName = optionalText(group, "ComponentName");
    identification.customerCompanyName = optionalText(group, "CustomerCompanyName");
    identification.hardwareRevision = optionalText(group, "HardwareRevision");
    identification.location = optionalText(group, "Location");
    identification.locationGPS = optionalText(group, "LocationGPS");
    identification.locationPlant = optionalText(group, "LocationPlant");
    identification.manufacturerUri = optionalText(group, "ManufacturerUri");
    identification.productCode = optionalText(group, "ProductCode");
    identification.softwareRevision = optionalText(group, "SoftwareRevision");
    identification.deviceClass = mandatoryText(group, "DeviceClass");
    // A date stringToTime cannot read leaves initialOperationDate unset and is warned about as
    // missing.
    const QDateTime initialOperation =
        stringToTime(group.value(QStringLiteral("InitialOperationDate")).toString());
    if (initialOperation.isValid())
        identification.initialOperationDate = initialOperation;
    else
        warnMissing("InitialOperationDate");
    identification.manufacturer = mandatoryText(group, "Manufacturer");
    identification.model = mandatoryText(group, "Model");
    {
        // Not a number gives a present 0; a number too large for a month leaves it absent.
        bool ok = false;
        // Example: "May" gives month 0, 300 leaves the month absent, and 5 gives 5.
        group.value(QStringLiteral("MonthOfConstruction")).toULongLong(&ok);
        const std::optional<quint64> month =
            unsignedNumber(group, "MonthOfConstruction", std::numeric_limits<quint8>::max());
        if (month)
            identification.monthOfConstruction = quint8(*month);
        else if (!ok)
            identification.monthOfConstruction = 0;
    }
    identification.productInstanceUri = mandatoryText(group, "ProductInstanceUri");
    identification.serialNumber = mandatoryText(group, "SerialNumber");
    // An absent, non-numeric or out-of-range year (above 65535) becomes 0 rather than absent.
    identification.yearOfConstruction =
        quint16(unsignedNumber(group, "YearOfConstruction", std::numeric_limits<quint16>::max())
                    .value_or(0));
    return identification;
}

// The state a configured machine starts with before it has said anything. Only a machine that
// moves an axis to work knows "moving"; the others know whether their feed runs.
WwState defaultStateFor(const QString& deviceClass)
{
    WwFlags flags = defaultWwFlags();
    // MachiningCenter and Press clear feedRuns; every other class, an empty one included, clears
    // moving.
    const bool movesAxes =
        deviceClass == QLatin1String("MachiningCenter") || deviceClass == QLatin1String("Press");
    if (movesAxes)
        flags.feedRuns.reset();
    else
        flags.moving.reset();
    WwState state;
    state.machine.flags = flags;
    state.machine.values = defaultWwValues();
    return state;
}

} // namespace

// Without a start time the result is 0.
qint64 LwToOpcUaMapper::Stopwatch::elapsed(qint64 now) const
{
    // A clock set back (only a test clock can be) counts as no time passed.
    return startedAt ? std::max<qint64>(0, now - *startedAt) : 0;
}

qint64 LwToOpcUaMapper::Stopwatch::restart(qint64 now)
{
    const qint64 passed = elapsed(now);
    startedAt = now;
    return passed;
}

// The clock defaults to steady milliseconds; setClock swaps it in, and a null clock brings back
// this default.
LwToOpcUaMapper::LwToOpcUaMapper(QObject* parent) : QObject(parent), clock(steadyMilliseconds)
{
    offlineTimer.setSingleShot(false);
    // The check runs at the same interval as the offline limit, so a machine is marked between one
    // and two intervals after it was last seen.
    offlineTimer.setInterval(int(c_offlineAfterMs));
    connect(&offlineTimer, &QTimer::timeout, this, &LwToOpcUaMapper::markOfflineMachines);
    offlineTimer.start();
}

LwToOpcUaMapper::~LwToOpcUaMapper() = default;

bool LwToOpcUaMapper::init(QMap<QString, QVariant>* settings, QMap<QString, QVariant>*)
{
    qCInfo(lcLwToOpcUaMapper) << "LwToOpcUaMapper::init";
    if (settings && settings->contains(QStringLiteral("opcuaserver"))) {
        const QMap<QString, QVariant> server =
            settings->value(QStringLiteral("opcuaserver")).toMap();
        const QVariant flag = server.value(QStringLiteral("enableWwBaseEventPrefix"));
        // ok starts true, so an absent flag gives false without a warning. A present text that
        // stringToBool rejects gives false and a warning.
        bool ok = true;
        // The configuration's own boolean words: a plain variant conversion reads "no" as true.
        eventPrefixEnabled = flag.isValid() && stringToBool(flag.toString(), ok);
        if (!ok)
            qCWarning(lcLwToOpcUaMapper).noquote()
                << QStringLiteral("'enableWwBaseEventPrefix' is not a boolean: %1; taking false")
                       .arg(escapedOutside(flag.toString()));
    }
    // Read even without an opcuaserver section; null settings only warn there.
    readIdentificationConfig(settings);
    return true;
}

QString LwToOpcUaMapper::getPluginName()
{
    return QStringLiteral("lwtoopcuamapper");
}

unsigned int LwToOpcUaMapper::getPriority()
{
    return 50;
}

void LwToOpcUaMapper::setClock(Clock newClock)
{
    clock = newClock ? std::move(newClock) : Clock(steadyMilliseconds);
}

qint64 LwToOpcUaMapper::now() const
{
    return clock();
}

void LwToOpcUaMapper::readIdentificationConfig(QMap<QString, QVariant>* settings)
{
    if (!settings) {
        qCWarning(lcLwToOpcUaMapper) << "No settings were provided";
        return;
    }
    const QMap<QString, QVariant> section =
        settings->value(QStringLiteral("opcuawwcsidentification")).toMap();
    // Each group of the section is one machine keyed by its serial number; when two groups share a
    // serial, the one met later in key order stays in the tables.
    for (auto it = section.constBegin(); it != section.constEnd(); ++it) {
        const WwIdentification identification = identificationFromGroup(it.value().toMap());
        const QString& serial = identification.serialNumber;
        // For each machine the identification is emitted before its default state.
        emit dataProcessed(currentLocalTime(), serial, c_configSource,
                           QVariant::fromValue(identification));
        identifications.insert(serial, identification);
        // A separate copy, so that eviction can put the configured identification back.
        configuredIdentifications.insert(serial, identification);
        emit dataProcessed(currentLocalTime(), serial, c_configSource,
                           QVariant::fromValue(defaultStateFor(identification.deviceClass)));
    }
}

LwToOpcUaMapper::MachineData& LwToOpcUaMapper::machineEntry(const QString& machine)
{
    auto it = machines.find(machine);
    if (it == machines.end()) {
        // Evicts before inserting, so the table never grows past c_maxMachines.
        if (machines.size() >= c_maxMachines)
            forgetLeastRecentMachine();
        it = machines.insert(machine, MachineData());
    }
    return it.value();
}

void LwToOpcUaMapper::forgetLeastRecentMachine()
{
    const qint64 current = now();
    auto oldest = machines.end();
    for (auto it = machines.begin(); it != machines.end(); ++it) {
        // The longest time since last seen wins. A machine never started counts as 0 elapsed, and
        // on a tie the first one met is kept.
        if (oldest == machines.end() ||
            it->lastSeen.elapsed(current) > oldest->lastSeen.elapsed(current))
            oldest = it;
    }
    if (oldest == machines.end())
        return;
    const QString name = oldest.key();
    // Only the first eviction between two offline checks warns with a name; markOfflineMachines
    // reports the count and resets it.
    if (forgottenMachines == 0)
        qCWarning(lcLwToOpcUaMapper).noquote()
            << QStringLiteral("More than %1 machines seen; forgetting the longest silent ones, "
                              "first %2")
                   .arg(QString::number(c_maxMachines), escapedOutside(name));
    ++forgottenMachines;
    machines.erase(oldest);
    // firstSeen and capabilities go too, so a machine that returns starts its capabilities grace
    // period again. Its configured identification, if any, is put back.
    firstSeen.remove(name);
    capabilities.remove(name);
    identifications.remove(name);
    const auto configured = configuredIdentifications.constFind(name);
    if (configured != configuredIdentifications.constEnd())
        identifications.insert(name, configured.value());
}

bool LwToOpcUaMapper::hasCapability(const QString& machine, quint32 bit) const
{
    return (capabilities.value(machine) & bit) != 0;
}

void LwToOpcUaMapper::processData(const QDateTime& timestamp, const QString& machine,
                                  const QString& source, const QVariant& data)
{
    // Every record is passed on as it came, before any mapping below and whether or not it is
    // mapped; mapped records follow as further emissions.
    emit dataProcessed(timestamp, machine, source, data);

    const qint64 current = now();
    Stopwatch& seenFirst = firstSeen[machine];
    // firstSeen starts once per machine and stays until eviction, while lastSeen restarts with
    // every record.
    if (!seenFirst.isValid())
        seenFirst.start(current);
    machineEntry(machine).lastSeen.start(current);

    const QByteArray type(data.typeName());
    // A WwCapabilities record replaces any earlier flags, an assumed 0 included.
    if (type == "WwCapabilities")
        capabilities.insert(machine, data.value<WwCapabilities>().flags);
    // Example: when no WwCapabilities record has come, a record arriving more than
    // c_capabilitiesGraceMs after the first is taken as capabilities 0, so the mapper does both
    // identification and state itself. Records before that are only passed on.
    if (!capabilities.contains(machine) &&
        firstSeen.value(machine).elapsed(current) > c_capabilitiesGraceMs)
        capabilities.insert(machine, 0);
    // Until then the machine may still announce that it delivers these records itself.
    if (!capabilities.contains(machine))
        return;

    const bool ownIdentification = hasCapability(machine, WwCapabilities::c_identification);
    const bool ownState = hasCapability(machine, WwCapabilities::c_state);

    if (type == "WwIdentification") {
        // Only a machine that announced identification may replace its stored identification.
        // Others are warned about and their record is only passed on.
        if (ownIdentification)
            identifications.insert(machine, data.value<WwIdentification>());
        else
            qCWarning(lcLwToOpcUaMapper)
                << "Machine" << boundedOutside(machine)
                << " did sent WwCsIdentification information without having announced the "
                   "capability";
    } else if (type == "SwVerV1") {
        // Software versions are mapped only while the mapper keeps the machine's identification
        // itself.
        if (!ownIdentification)
            handleSoftwareVersion(timestamp, machine, source, data.value<SwVerV1>().version);
    } else if (type == "GeneralV1") {
        if (!ownState)
            handleOperatingData(timestamp, machine, source, data.value<GeneralV1>());
    } else if (type == "OrderV1") {
        // Only lastProgramName is set; every other field stays as a default WwManufacturerSpecific
        // has it.
        WwManufacturerSpecific specific;
        specific.lastProgramName = data.value<OrderV1>().orderNumber;
        qCDebug(lcLwToOpcUaMapper)
            << "Updating WwManufacturerSpecific - Setting LastProgramName to "
            << boundedOutside(*specific.lastProgramName);
        emit dataProcessed(timestamp, machine, source, QVariant::fromValue(specific));
    } else if (type == "NotificationsAddV1") {
        // Notifications are mapped whatever the machine announced.
        handleNotificationAdd(timestamp, machine, source, data.value<NotificationsAddV1>());
    } else if (type == "NotificationsRemoveV1") {
        handleNotificationRemove(timestamp, machine, source, data.value<NotificationsRemoveV1>());
    } else if (type == "NotificationsRemoveAllV1") {
        handleNotificationRemoveAll(timestamp, machine, source);
    } else if (type == "StateV1") {
        if (!ownState)
            handleState(timestamp, machine, source, data.value<StateV1>());
    }
}

void LwToOpcUaMapper::handleSoftwareVersion(const QDateTime& timestamp, const QString& machine,
                                            const QString& source, const QString& version)
{
    // Only a machine with an identification, configured or sent, takes a version. The whole
    // updated identification is emitted, not the version alone.
    const auto it = identifications.find(machine);
    if (it == identifications.end()) {
        qCWarning(lcLwToOpcUaMapper)
            << "got a SwVerv1 struct for unknown machine: " << boundedOutside(machine);
        return;
    }
    it->softwareRevision = version;
    qCDebug(lcLwToOpcUaMapper) << "Updating WWIdentification - Setting SoftwareRevision to "
                               << boundedOutside(version);
    emit dataProcessed(timestamp, machine, source, QVariant::fromValue(it.value()));
}

void LwToOpcUaMapper::markOfflineMachines()
{
    // Evictions since the last tick are reported once as a count, then the count starts again.
    if (forgottenMachines > 0) {
        qCWarning(lcLwToOpcUaMapper).noquote()
            << QStringLiteral("Forgot %1 machines for room since the last offline check")
                   .arg(forgottenMachines);
        forgottenMachines = 0;
    }
    const qint64 current = now();
    // The processData call below may change the table.
    const QStringList names = machines.keys();
    for (const QString& name : names) {
        const auto it = machines.constFind(name);
        // Skipped: machines evicted meanwhile, machines never seen, and machines seen within
        // c_offlineAfterMs.
        if (it == machines.constEnd() || !it->lastSeen.isValid() ||
            it->lastSeen.elapsed(current) <= c_offlineAfterMs)
            continue;
        qCDebug(lcLwToOpcUaMapper) << "Timeout: marking " << boundedOutside(name) << " as OFFLINE";
        StateV1 offline;
        // Fed back through processData with an empty source, this restarts lastSeen, so a silent
        // machine is marked again only after another full interval of silence. It is mapped by
        // handleState only when the mapper keeps that machine's state itself.
        offline.state = 1;
        processData(currentLocalTime(), name, QString(), QVariant::fromValue(offline));
    }
}
