/*
 * Turns one machine message, a "table" name plus a positional "data" array, into a MappedJsonData
 * holding one dataset record with its table, serial and timestamp. Both entry points wrap the data
 * in a Row and hand it to convert, which picks the converter by table. The serial is item 0, or
 * item 1 for servicenotes. Converters that read a time from the row report it through their
 * timestamp argument; otherwise the time of conversion is used.
 */
#include "datasets/lwjsonconversion.h"

#include "datasets/conditions.h"
#include "datasets/generalv1.h"
#include "datasets/maintenance.h"
#include "datasets/notifications.h"
#include "datasets/orderv1.h"
#include "datasets/sensors.h"
#include "datasets/statev1.h"
#include "datasets/swverv1.h"
#include "datasets/textconversion.h"
#include "outsidetext/outsidetext.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QJsonObject>

#include <array>

namespace {

// FromQString casts each name's position to TargetTable::Names, so the order here decides which
// enum value a name maps to.
const std::array<QLatin1String, 12> c_tableNames = {
    QLatin1String("tmpstatus"),
    QLatin1String("tmpopdata"),
    QLatin1String("tmpswver"),
    QLatin1String("orderdata"),
    QLatin1String("servicenotes"),
    QLatin1String("machinedescription"),
    QLatin1String("cmspindletemp"),
    QLatin1String("notifications"),
    QLatin1String("maintenance_data"),
    QLatin1String("maintenance_actualvalues"),
    QLatin1String("condition_definitions"),
    QLatin1String("condition_actualvalues"),
};

// Positional reader over "data". An item past the end reads as an invalid variant, so a short
// row fills its missing members with 0, false, empty texts and null times.
//
// Over a parsed JSON array only the items a table reads become variants, each as the variant map
// of the whole message would hold it: a machine may send thousands of items where a table reads
// a handful, and a variant for each would take many times the message's size.
class Row
{
public:
    // Holds an already converted variant list; items are returned as they are.
    explicit Row(QVariantList items) : m_items(std::move(items)) {}
    // Holds a CBOR array and converts only the items a converter asks for.
    explicit Row(QCborArray items) : m_array(std::move(items)), m_parsed(true) {}

    int size() const { return m_parsed ? int(m_array.size()) : m_items.size(); }
    QVariant item(int index) const
    {
        if (!m_parsed)
            return m_items.value(index);
        // A negative index or one past the end gives an invalid variant, just as
        // QVariantList::value does on the other path.
        return index >= 0 && index < m_array.size() ? m_array.at(index).toVariant() : QVariant();
    }
    QString text(int index) const { return item(index).toString(); }
    double number(int index) const { return item(index).toDouble(); }
    quint32 unsignedNumber(int index) const { return item(index).toUInt(); }
    qint32 integer(int index) const { return item(index).toInt(); }
    bool flag(int index) const { return item(index).toBool(); }
    // Only the number 1 is true; 2 or any other value is false.
    bool oneIfOne(int index) const { return unsignedNumber(index) == 1; }

    // A text that is no time gives a null time, never an invalid but non-null one.
    QDateTime time(int index) const
    {
        const QDateTime parsed = stringToTime(text(index));
        // An invalid result is replaced by a default QDateTime, so callers can test with isValid
        // or isNull alike.
        return parsed.isValid() ? parsed : QDateTime();
    }

private:
    QVariantList m_items;
    QCborArray m_array;
    bool m_parsed = false;
};

QString numberText(double value)
{
    // Six significant digits: 12.5 gives "12.5" and 1234567 gives "1.23457e+06".
    return QString::number(value, 'g', 6);
}

// One number when both ends agree, else "later:earlier" as the machines expect it.
QString limitText(double first, double second)
{
    // For example, 20 and 80 give "80:20", 5 and 5 give "5", and two missing items give "0".
    if (first == second)
        return numberText(first);
    return QStringLiteral("%1:%2").arg(numberText(second), numberText(first));
}

QVariant toState(const Row& row)
{
    StateV1 record;
    // Item 1 is read as unsigned and then stored in the signed 32-bit field.
    record.state = static_cast<qint32>(row.unsignedNumber(1));
    return QVariant::fromValue(record);
}

QVariant toGeneral(const Row& row)
{
    GeneralV1 record;
    record.opHours = row.number(1);
    record.feedHours = row.number(2);
    record.opPerfQ = row.unsignedNumber(3);
    record.opPerfF = row.number(4);
    record.opPerfA = row.number(5);
    record.opPerfV = row.number(6);
    return QVariant::fromValue(record);
}

QVariant toSoftwareVersion(const Row& row)
{
    SwVerV1 record;
    record.version = row.text(1);
    return QVariant::fromValue(record);
}

QVariant toOrder(const Row& row)
{
    OrderV1 record;
    record.machineName = row.text(1);
    record.orderNumber = row.text(2);
    record.description = row.text(3);
    record.runningMeters = row.number(4);
    record.unit = static_cast<quint8>(row.unsignedNumber(5));
    record.totalUnits = row.unsignedNumber(6);
    record.actualUnits = row.number(7);
    record.reproductionUnits = row.number(8);
    // Items 9 and 10 carry nothing this system uses.
    record.startTime = row.time(11);
    record.endTime = row.time(12);
    record.duration = row.number(13);
    record.user = row.text(14);
    record.identification = row.text(15);
    return QVariant::fromValue(record);
}

QVariant toSensorDefinitions(const Row& row)
{
    SensorDefinitionsV1 record;
    // Items 1 to 64 fill values[0] to values[63], items 65 to 80 fill the sixteen component ids
    // through sensorComponentId, and item 81 fills item81.
    for (int n = 1; n <= 64; ++n)
        record.values[n - 1] = row.number(n);
    for (int n = 1; n <= 16; ++n)
        *sensorComponentId(record, n) = row.text(64 + n);
    record.item81 = row.integer(81);
    return QVariant::fromValue(record);
}

QVariant toSensorData(const Row& row)
{
    SensorDataV1 record;
    record.item1 = row.number(1);
    record.item2 = row.flag(2);
    record.profileName = row.text(3);
    // Items 4 to 36 fill values, items 37 to 52 fill integerValues, and items 53 to 68 fill the
    // sixteen configurations.
    for (int n = 0; n < 33; ++n)
        record.values[n] = row.number(4 + n);
    for (int n = 0; n < 16; ++n)
        record.integerValues[n] = row.integer(37 + n);
    for (int n = 1; n <= 16; ++n)
        *sensorComponentConfiguration(record, n) = row.text(52 + n);
    return QVariant::fromValue(record);
}

// One row stands for an addition, the removal of one notification, or the removal of all.
QVariant toNotification(const Row& row, QDateTime& timestamp)
{
    const QString id = row.text(1);
    const QString removed = row.text(3);
    // Item 3 empty or "0" means an addition with its time in item 2. Otherwise item 3 is the
    // removal time: a real id (not empty or "0") removes that one notification, and any other id
    // removes all of them.
    if (removed.isEmpty() || removed == QLatin1String("0")) {
        NotificationsAddV1 record;
        record.id = id;
        record.time = row.time(2);
        record.type = static_cast<qint32>(row.unsignedNumber(4));
        const QString code = row.text(5);
        // A message code of "0" is stored as empty.
        record.messageCode = code == QLatin1String("0") ? QStringLiteral("") : code;
        record.message = row.text(6);
        timestamp = record.time;
        return QVariant::fromValue(record);
    }
    if (!id.isEmpty() && id != QLatin1String("0")) {
        NotificationsRemoveV1 record;
        record.id = id;
        record.time = row.time(3);
        timestamp = record.time;
        return QVariant::fromValue(record);
    }
    NotificationsRemoveAllV1 record;
    record.time = row.time(3);
    timestamp = record.time;
    return QVariant::fromValue(record);
}

// The row's own time stays in the record; the dataset carries the time of conversion.
QVariant toMaintenanceDefinition(const Row& row)
{
    MaintenanceDefinitionV1 record;
    record.id = row.text(1);
    record.time = row.time(2);
    record.name = row.text(3);
    record.unit = row.text(4);
    record.warning = row.number(5);
    record.critical = row.number(6);
    record.code = row.text(7);
    record.isUser = row.oneIfOne(8);
    record.once = row.oneIfOne(9);
    record.disabled = row.oneIfOne(10);
    record.warningRelative = row.oneIfOne(11);
    record.affectedMachineParts = row.text(12);
    record.instructions = row.text(13);
    record.operatingMaterials = row.text(14);
    record.comment = row.text(15);
    record.pictogram = static_cast<quint8>(row.unsignedNumber(16));
    record.msgCodeWarning = row.text(17);
    record.msgCodeCritical = row.text(18);
    return QVariant::fromValue(record);
}

QVariant toMaintenanceValues(const Row& row, QDateTime& timestamp)
{
    MaintenanceDataV1 value;
    value.id = row.text(1);
    timestamp = row.time(2);
    value.actual = row.number(3);
    // Older machines send rows without the total.
    if (row.size() >= 5)
        value.total = row.number(4);
    MaintenanceDatasV1 record;
    record.timestamp = timestamp;
    record.values.append(value);
    return QVariant::fromValue(record);
}

QVariant toConditionDefinitions(const Row& row, QDateTime& timestamp)
{
    // Item 1 is both the list's time and the dataset's timestamp; if it is not a valid time,
    // convert falls back to the current time.
    timestamp = row.time(1);
    ConditionDefinitionV2 definition;
    definition.id = row.text(2);
    definition.name = row.text(3);
    definition.description = row.text(4);
    definition.groupId = row.text(5);
    definition.datatype = conditionDatatypeFromString(row.text(6));
    definition.unitCode = row.text(7);
    definition.unitString = row.text(8);
    definition.reference = row.number(9);
    definition.warning = limitText(row.number(10), row.number(11));
    definition.warningMsgId = row.text(12);
    definition.critical = limitText(row.number(13), row.number(14));
    definition.criticalMsgId = row.text(15);
    ConditionDefinitionsV2 record;
    record.timestamp = timestamp;
    record.definitions.append(definition);
    return QVariant::fromValue(record);
}

QVariant toConditionValues(const Row& row, QDateTime& timestamp)
{
    timestamp = row.time(1);
    ConditionDataV2 value;
    value.id = row.text(2);
    // Delivered as text; the validator turns it into the definition's type.
    value.value = QVariant(row.text(3));
    ConditionDatasV2 record;
    record.timestamp = timestamp;
    record.values.append(value);
    return QVariant::fromValue(record);
}

} // namespace

// Matching is exact and case-sensitive. An unknown name returns tmpstatus with ok false, so only
// ok tells it apart from a real tmpstatus.
TargetTable::Names TargetTable::FromQString(const QString& name, bool* ok)
{
    for (std::size_t i = 0; i < c_tableNames.size(); ++i) {
        if (name == c_tableNames[i]) {
            if (ok)
                *ok = true;
            return static_cast<Names>(i);
        }
    }
    if (ok)
        *ok = false;
    return tmpstatus;
}

QString getSerialNumberFromJsonData(TargetTable::Names table,
                                    const QMap<QString, QVariant>& message)
{
    const QVariantList data = message.value(QStringLiteral("data")).toList();
    // A missing or short "data" array gives an empty serial.
    return data.value(table == TargetTable::servicenotes ? 1 : 0).toString();
}

namespace {

// Fills result.error and leaves everything else at its default when the table is unknown. For a
// known table it sets the record, table, serial and timestamp.
MappedJsonData convert(const QString& tableName, const Row& row, bool* ok)
{
    MappedJsonData result;
    // Tolerate a caller that passes no flag rather than crash on it.
    bool known = false;
    const TargetTable::Names table = TargetTable::FromQString(tableName, &known);
    if (ok)
        *ok = known;
    if (!known) {
        result.error = QStringLiteral("Received lwJson with unknown table value: %1")
                           .arg(boundedOutside(tableName));
        return result;
    }

    QDateTime timestamp;
    switch (table) {
    case TargetTable::tmpstatus:
        result.data = toState(row);
        break;
    case TargetTable::tmpopdata:
        result.data = toGeneral(row);
        break;
    case TargetTable::tmpswver:
        result.data = toSoftwareVersion(row);
        break;
    case TargetTable::orderdata:
        result.data = toOrder(row);
        break;
    // No record is built for servicenotes, so data stays an invalid variant and only the serial,
    // table and timestamp are set.
    case TargetTable::servicenotes:
        break;
    case TargetTable::machinedescription:
        result.data = toSensorDefinitions(row);
        break;
    case TargetTable::cmspindletemp:
        result.data = toSensorData(row);
        break;
    case TargetTable::notifications:
        result.data = toNotification(row, timestamp);
        break;
    case TargetTable::maintenance_data:
        result.data = toMaintenanceDefinition(row);
        break;
    case TargetTable::maintenance_actualvalues:
        result.data = toMaintenanceValues(row, timestamp);
        break;
    case TargetTable::condition_definitions:
        result.data = toConditionDefinitions(row, timestamp);
        break;
    case TargetTable::condition_actualvalues:
        result.data = toConditionValues(row, timestamp);
        break;
    }

    // Converters that leave timestamp untouched, or whose row holds no valid time, get the current
    // local time.
    result.timestamp = timestamp.isValid() ? timestamp : currentLocalTime();
    result.table = table;
    result.serial = row.text(table == TargetTable::servicenotes ? 1 : 0);
    return result;
}

} // namespace

MappedJsonData lwJsonToStruct(const QMap<QString, QVariant>& message, bool* ok)
{
    // A missing "data" converts to an empty list, so every field takes its default and the serial
    // is empty.
    return convert(message.value(QStringLiteral("table")).toString(),
                   Row(message.value(QStringLiteral("data")).toList()), ok);
}

MappedJsonData lwJsonToStruct(const QJsonObject& message, bool* ok)
{
    // Shares the parsed document; its values convert as the variant map's would.
    const QCborMap map = QCborMap::fromJsonObject(message);
    const QCborValue data = map.value(QLatin1String("data"));
    // Data that is not an array, missing data included, goes through the variant list path, so
    // both entry points treat it alike.
    const Row row = data.isArray() ? Row(data.toArray()) : Row(data.toVariant().toList());
    return convert(map.value(QLatin1String("table")).toVariant().toString(), row, ok);
}
