// The row builders: one per record type, each turning a record into the positional rows of
// its cloud table.
#include "ostrelrows.h"

#include "ostrel.h"

#include "datasets/datasets.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>

#include <cmath>

namespace {

// Written where a row's time column has no time yet: an order's end without a valid end time, the
// removal time of an added notification, the add time of a removal.
const QString c_placeholderTime = QStringLiteral("0000-00-00 00:00:00");

QJsonValue valueToJson(const QVariant& value)
{
    switch (int(value.userType())) {
    case QMetaType::UnknownType:
        return QJsonValue(QJsonValue::Null);
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Float:
        return double(value.value<float>());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Double:
        return value.toDouble();
    default:
        return QJsonValue::fromVariant(value);
    }
}

// The largest magnitude up to which every whole number is exact as a double.
constexpr qulonglong c_exactInDouble = 1ull << 53;

// Qt's JSON values carry every number as a double: a whole number beyond 2^53 would lose its
// last digits, so it is written by hand.
bool wideInteger(const QVariant& value, QByteArray* digits)
{
    switch (int(value.userType())) {
    case QMetaType::Long:
    case QMetaType::LongLong: {
        const qlonglong number = value.toLongLong();
        // The magnitude is taken as unsigned, so negating the smallest qlonglong cannot overflow.
        // Example: 9007199254740992 (2^53) still goes through the JSON writer, while
        // 9007199254740993 is written as its own digits.
        if ((number < 0 ? 0ull - qulonglong(number) : qulonglong(number)) <= c_exactInDouble)
            return false;
        *digits = QByteArray::number(number);
        return true;
    }
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong number = value.toULongLong();
        // The same bound for unsigned values: only those above 2^53 are written by hand.
        if (number <= c_exactInDouble)
            return false;
        *digits = QByteArray::number(number);
        return true;
    }
    default:
        return false;
    }
}

// Reads a bound as a float after trimming spaces. Text that is no number, an empty part too,
// counts as 0, so " 2.5 " gives 2.5 and "abc" gives 0.
float floatOrZero(const QString& text)
{
    bool ok = false;
    const float number = text.trimmed().toFloat(&ok);
    return ok ? number : 0.0f;
}

// The datatype name carried by a condition_definitions row; a value outside these four gives an
// empty name.
const char* datatypeName(E_ConditionDatatypeV1 datatype)
{
    switch (datatype) {
    case STRING:
        return "String";
    case INTEGER:
        return "Integer";
    case FLOAT:
        return "Float";
    case BOOLEAN:
        return "Boolean";
    }
    return "";
}

} // namespace

// Each value is converted on its own, in row order, so the array has exactly the row's columns.
QJsonArray rowToJson(const QList<QVariant>& row)
{
    QJsonArray array;
    for (const QVariant& value : row)
        array.append(valueToJson(value));
    return array;
}

QByteArray rowToJsonText(const QList<QVariant>& row)
{
    QByteArray digits;
    // any_of stops at the first wide integer. Most rows hold none and take the single JSON-writer
    // pass below.
    const bool wide = std::any_of(row.cbegin(), row.cend(), [&digits](const QVariant& value) {
        return wideInteger(value, &digits);
    });
    if (!wide)
        return QJsonDocument(rowToJson(row)).toJson(QJsonDocument::Compact);
    // Rare: the row is put together value by value, every other value still by the JSON writer.
    QByteArray text("[");
    for (int i = 0; i < row.size(); ++i) {
        if (i > 0)
            text += ',';
        // The digits are worked out again for each value here, because the scan above kept only
        // those of the first wide value.
        if (wideInteger(row.at(i), &digits)) {
            text += digits;
            continue;
        }
        // An ordinary value is written as a one-element array and its brackets are cut off. For
        // 1.5 the writer gives "[1.5]" and mid keeps "1.5", so strings keep their quotes and
        // escaping.
        const QByteArray one =
            QJsonDocument(QJsonArray{valueToJson(row.at(i))}).toJson(QJsonDocument::Compact);
        text += one.mid(1, one.size() - 2);
    }
    text += ']';
    return text;
}

QString OstrelRows::timeText(const QDateTime& time)
{
    return time.isValid() ? time.toString(Ostrel::c_datetimeFormat) : QStringLiteral("");
}

QPair<float, float> OstrelRows::rangeBounds(const QString& text)
{
    // With a semicolon, the first two parts are taken as they stand, without ordering. A missing
    // part reads as 0, so "3;" gives (3, 0).
    if (text.contains(QLatin1Char(';'))) {
        const QStringList parts = text.split(QLatin1Char(';'));
        return {floatOrZero(parts.value(0)), floatOrZero(parts.value(1))};
    }
    // The S7 datasource writes "low:high", the JSON conversion "high:low": order them.
    if (text.count(QLatin1Char(':')) == 1) {
        // Example: "10:2" gives a = 10 and b = 2 and returns (2, 10); "2:10" gives the same pair.
        const int colon = text.indexOf(QLatin1Char(':'));
        const float a = floatOrZero(text.left(colon));
        const float b = floatOrZero(text.mid(colon + 1));
        return {qMin(a, b), qMax(a, b)};
    }
    // Neither form: the whole text is one number used for both bounds, so "7" gives (7, 7). Text
    // with two or more colons does not read as a number and gives (0, 0).
    const float both = floatOrZero(text);
    return {both, both};
}

quint32 OstrelRows::low32Bits(double value)
{
    // The fraction is dropped toward zero, the value is reduced modulo 2^32, and a negative
    // remainder is moved into range. So -1.7 gives -1 and then 4294967295, and 4294967301.9 gives
    // 5.
    const double whole = std::trunc(value);
    if (!std::isfinite(whole))
        return 0;
    double low = std::fmod(whole, 4294967296.0);
    if (low < 0)
        low += 4294967296.0;
    return quint32(low);
}

using namespace OstrelRows;

void Ostrel::sendState(const QString& machine, const QVariant& data)
{
    const StateV1 record = data.value<StateV1>();
    // Each builder hands sendData the table name and a positional list with the machine first; the
    // list's order is the order of the columns sent.
    sendData(QStringLiteral("tmpstatus"), {machine, qint32(record.state)}, machine);
}

void Ostrel::sendSwver(const QString& machine, const QVariant& data)
{
    const SwVerV1 record = data.value<SwVerV1>();
    sendData(QStringLiteral("tmpswver"), {machine, record.version}, machine);
}

void Ostrel::sendGeneral(const QString& machine, const QVariant& data)
{
    const GeneralV1 r = data.value<GeneralV1>();
    // Only the low 32 bits of opPerfQ are sent, as an unsigned value.
    sendData(QStringLiteral("tmpopdata"),
             {machine, r.opHours, r.feedHours, quint32(r.opPerfQ & 0xffffffffu), r.opPerfF,
              r.opPerfA, r.opPerfV},
             machine);
}

void Ostrel::sendOrder(const QString& machine, const QVariant& data)
{
    const OrderV1 r = data.value<OrderV1>();
    // Two columns are always sent as 0. An invalid start time goes as empty text, an invalid end
    // time as the placeholder, and totalUnits as its low 32 bits.
    sendData(QStringLiteral("orderdata"),
             {machine, r.machineName, r.orderNumber, r.description, r.runningMeters, int(r.unit),
              low32Bits(r.totalUnits), r.actualUnits, r.reproductionUnits, 0, 0,
              timeText(r.startTime), r.endTime.isValid() ? timeText(r.endTime) : c_placeholderTime,
              r.duration, r.user, r.identification},
             machine);
}

void Ostrel::sendNotificationAdd(const QString& machine, const QVariant& data)
{
    const NotificationsAddV1 r = data.value<NotificationsAddV1>();
    // Message, context and family path are joined by single spaces, and empty parts are skipped,
    // so no doubled or trailing space appears.
    QString text = r.message;
    if (!r.contextInfo.isEmpty())
        text += QLatin1Char(' ') + r.contextInfo;
    if (!r.familyPath.isEmpty())
        text += QLatin1Char(' ') + r.familyPath;
    sendData(
        QStringLiteral("notifications"),
        {machine, r.id, timeText(r.time), c_placeholderTime, qint32(r.type), r.messageCode, text},
        machine);
}

void Ostrel::sendNotificationRemove(const QString& machine, const QVariant& data)
{
    const NotificationsRemoveV1 r = data.value<NotificationsRemoveV1>();
    // A removal fills the same notifications table: the add time is the placeholder, the removal
    // time is the record's, and type, code and text are empty.
    sendData(QStringLiteral("notifications"),
             {machine, r.id, c_placeholderTime, timeText(r.time), 0, QStringLiteral(""),
              QStringLiteral("")},
             machine);
}

void Ostrel::sendNotificationRemoveAll(const QString& machine, const QVariant& data)
{
    const NotificationsRemoveAllV1 r = data.value<NotificationsRemoveAllV1>();
    // Removing all notifications is sent as a removal with id 0.
    sendData(QStringLiteral("notifications"),
             {machine, 0, c_placeholderTime, timeText(r.time), 0, QStringLiteral(""),
              QStringLiteral("")},
             machine);
}

void Ostrel::sendMaintenanceDefinition(const QString& machine, const QVariant& data)
{
    const MaintenanceDefinitionV1 r = data.value<MaintenanceDefinitionV1>();
    sendData(QStringLiteral("maintenance_data"),
             {machine, r.id, timeText(r.time), r.name, r.unit, r.warning, r.critical, r.code,
              r.isUser, r.once, r.disabled, r.warningRelative, r.affectedMachineParts,
              r.instructions, r.operatingMaterials, r.comment, int(r.pictogram), r.msgCodeWarning,
              r.msgCodeCritical},
             machine);
}

void Ostrel::sendMaintenanceDefinitions(const QString& machine, const QVariant& data)
{
    const MaintenanceDefinitionsV1 list = data.value<MaintenanceDefinitionsV1>();
    // Each definition is copied so that its time can be replaced by the list's timestamp before
    // the single-definition builder sends it.
    for (MaintenanceDefinitionV1 definition : list.definitions) {
        definition.time = list.timestamp;
        sendMaintenanceDefinition(machine, QVariant::fromValue(definition));
    }
}

void Ostrel::sendMaintenanceData(const QString& machine, const QVariant& data)
{
    const MaintenanceDataV1 r = data.value<MaintenanceDataV1>();
    // A single value is stamped with the current local time, while the list form below stamps
    // every value with the list's timestamp.
    sendData(QStringLiteral("maintenance_actualvalues"),
             {machine, r.id, timeText(QDateTime::currentDateTime()), r.actual}, machine);
}

void Ostrel::sendMaintenanceDatas(const QString& machine, const QVariant& data)
{
    const MaintenanceDatasV1 list = data.value<MaintenanceDatasV1>();
    for (const MaintenanceDataV1& value : list.values) {
        sendData(QStringLiteral("maintenance_actualvalues"),
                 {machine, value.id, timeText(list.timestamp), value.actual}, machine);
    }
}

void Ostrel::sendConditionGroupDefinitions(const QString& machine, const QVariant& data)
{
    const ConditionGroupDefinitionsV1 list = data.value<ConditionGroupDefinitionsV1>();
    for (const ConditionGroupDefinitionV1& group : list.groups) {
        // One row per group, all with the list's timestamp.
        sendData(QStringLiteral("condition_groups"),
                 {machine, timeText(list.timestamp), group.id, group.name, group.description,
                  group.parent},
                 machine);
    }
}

void Ostrel::sendConditionDefinitions(const QString& machine, const QVariant& data)
{
    const ConditionDefinitionsV2 list = data.value<ConditionDefinitionsV2>();
    for (const ConditionDefinitionV2& d : list.definitions) {
        // The warning and critical ranges each fill two columns, low bound then high bound.
        const QPair<float, float> warning = rangeBounds(d.warning);
        const QPair<float, float> critical = rangeBounds(d.critical);
        sendData(QStringLiteral("condition_definitions"),
                 {machine, timeText(list.timestamp), d.id, d.name, d.description, d.groupId,
                  QString::fromLatin1(datatypeName(d.datatype)), d.unitCode, d.unitString,
                  d.reference, warning.first, warning.second, d.warningMsgId, critical.first,
                  critical.second, d.criticalMsgId, d.referencePercentage},
                 machine);
    }
}

void Ostrel::sendConditionActualvalues(const QString& machine, const QVariant& data)
{
    const ConditionDatasV2 list = data.value<ConditionDatasV2>();
    for (const ConditionDataV2& value : list.values) {
        sendData(QStringLiteral("condition_actualvalues"),
                 {machine, timeText(list.timestamp), value.id, value.value}, machine);
    }
}

void Ostrel::sendSensorDefinition(const QString& machine, const QVariant& data)
{
    const SensorDefinitionsV1 r = data.value<SensorDefinitionsV1>();
    // The machine comes first, then every real value, then the components numbered 1 to 16, then
    // item81 as a 32-bit integer. reserve only sizes the list in advance.
    QList<QVariant> row{machine};
    row.reserve(82);
    for (double value : r.values)
        row.append(value);
    for (int number = 1; number <= 16; ++number)
        row.append(*sensorComponentId(r, number));
    row.append(qint32(r.item81));
    sendData(QStringLiteral("machinedescription"), row, machine);
}

void Ostrel::sendSensorData(const QString& machine, const QVariant& data)
{
    const SensorDataV1 r = data.value<SensorDataV1>();
    QList<QVariant> row{machine, r.item1, r.item2, r.profileName};
    row.reserve(69);
    for (double value : r.values)
        row.append(value);
    // Each integer keeps its low 32 bits, read as signed: 4294967295 is sent as -1 and 4294967301
    // as 5.
    for (qint64 value : r.integerValues)
        row.append(qint32(quint32(quint64(value) & 0xffffffffu)));
    for (int number = 1; number <= 16; ++number)
        row.append(*sensorComponentConfiguration(r, number));
    sendData(QStringLiteral("cmspindletemp"), row, machine);
}
