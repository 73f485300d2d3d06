/*
 * Relabels and rescales maintenance and condition records per machine, driven by a "unitOverwrite"
 * configuration section. That section nests machine, then kind, then item ID, each entry holding a
 * unit text and a factor. init flattens it into the overwrites map. processData forwards data
 * untouched for machines absent from that map; otherwise overwritten picks the record or list type
 * from the QVariant, finds each item's entry through findEntry and applies the matching overwrite
 * function. Definitions take the new unit text, lose their unitCode and unitDisplay and get their
 * limits multiplied, while data records get their values multiplied; numbers held as text go
 * through readNumber, scaled and numberText and stay unchanged when unreadable.
 */
#include "unitoverwrite.h"

#include "datasets/datasets.h"

#include <QLoggingCategory>

#include <charconv>
#include <cmath>
#include <optional>

namespace {

Q_LOGGING_CATEGORY(lcUnitOverwrite, "unitOverwrite")

std::optional<double> readNumber(const QString& text)
{
    bool ok = false;
    const double number = text.toDouble(&ok);
    // "nan" and "inf" read as numbers but would spread into every value they touch.
    if (!ok || !std::isfinite(number)) {
        return std::nullopt;
    }
    return number;
}

// Written as C's %g writes it: 6 significant digits, exponent from 1e-5 and 1e6 on, a tie
// rounded to even and a negative zero kept. to_chars does that without the process locale,
// which might write a decimal comma.
QString numberText(double number)
{
    // 32 bytes hold any result at 6 significant digits, for example "1.23457e+06" for 1234567.0;
    // the buffer is not null-terminated, so the length comes from result.ptr.
    char text[32];
    const std::to_chars_result result =
        std::to_chars(text, text + sizeof text, number, std::chars_format::general, 6);
    return QString::fromLatin1(text, int(result.ptr - text));
}

// The product, unless the value or the product is not finite: it would travel on as "inf" or
// "nan".
std::optional<double> scaled(std::optional<double> number, double factor)
{
    // The product is checked, not just the inputs: 1e300 times 1e10 overflows to inf and is
    // refused although both inputs are finite.
    if (!number || !std::isfinite(*number * factor)) {
        return std::nullopt;
    }
    return *number * factor;
}

// A bool counts as 1 or 0, the listed arithmetic types convert directly, text must read as a
// finite number, and any other type gives no number.
std::optional<double> conditionValueAsNumber(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::Bool:
        return value.toBool() ? 1.0 : 0.0;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return value.toDouble();
    case QMetaType::QString:
        return readNumber(value.toString());
    default:
        return std::nullopt;
    }
}

// Both limits are multiplied by the factor; a warning of 40 with factor 60 becomes 2400.
void overwrite(MaintenanceDefinitionV1& record, const UnitOverwrite::OverwriteEntry& entry)
{
    record.unit = entry.unitText;
    record.unitCode = QLatin1String("");
    record.unitDisplay = QLatin1String("");
    record.warning *= entry.factor;
    record.critical *= entry.factor;
}

// Only the two values are scaled; no unit field is touched.
void overwrite(MaintenanceDataV1& record, const UnitOverwrite::OverwriteEntry& entry)
{
    record.actual *= entry.factor;
    record.total *= entry.factor;
}

// These limits are text, so they go through rescaledText and stay as they were when unreadable.
void overwrite(ConditionDefinitionV2& record, const UnitOverwrite::OverwriteEntry& entry)
{
    record.unitString = entry.unitText;
    record.unitCode = QLatin1String("");
    record.unitDisplay = QLatin1String("");
    record.warning = UnitOverwrite::rescaledText(record.warning, entry.factor);
    record.critical = UnitOverwrite::rescaledText(record.critical, entry.factor);
}

void overwrite(ConditionDataV2& record, const UnitOverwrite::OverwriteEntry& entry)
{
    // A value that is no number stays as it came rather than turning into a made-up 0.
    if (const std::optional<double> product =
            scaled(conditionValueAsNumber(record.value), entry.factor)) {
        // The result is stored as text even when the value arrived as a number: an int 3 with
        // factor 2.5 becomes the string "7.5".
        record.value = numberText(*product);
    }
}

} // namespace

UnitOverwrite::UnitOverwrite(QObject* parent) : QObject(parent) {}

UnitOverwrite::~UnitOverwrite() = default;

// Returns true on every path, and a null configuration adds nothing. Entries are added to the
// existing map, which is not cleared first.
bool UnitOverwrite::init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared)
{
    Q_UNUSED(shared)
    if (!configuration) {
        return true;
    }
    const QVariantMap section = configuration->value(QStringLiteral("unitOverwrite")).toMap();
    for (auto machine = section.cbegin(); machine != section.cend(); ++machine) {
        const QVariantMap kinds = machine.value().toMap();
        for (auto kindIt = kinds.cbegin(); kindIt != kinds.cend(); ++kindIt) {
            // Kind keys are compared upper-cased. If "MAINTENANCE" and "maintenance" both hold an
            // ID, the lowercase key sorts later in the map and its entry wins. Keys matching
            // neither kind are stored as Other.
            const QString kindKey = kindIt.key().toUpper();
            OverwriteKind kind = Other;
            if (kindKey == QLatin1String("MAINTENANCE")) {
                kind = Maintenance;
            } else if (kindKey == QLatin1String("CONDITION")) {
                kind = Condition;
            }
            const QVariantMap ids = kindIt.value().toMap();
            for (auto id = ids.cbegin(); id != ids.cend(); ++id) {
                const QVariantMap values = id.value().toMap();
                OverwriteEntry entry;
                // An unquoted comma makes the file reader split the text into a list.
                const QVariant unitText = values.value(QStringLiteral("unitText"));
                // Rejoining with ',' restores the text; a list of "m" and "s" becomes "m,s".
                entry.unitText = unitText.userType() == QMetaType::QStringList
                                     ? unitText.toStringList().join(QLatin1Char(','))
                                     : unitText.toString();
                // A missing or unreadable factor (a decimal comma reads as a list) must not
                // zero every value of the item: it means no rescaling.
                bool ok = false;
                const QVariant factor = values.value(QStringLiteral("factor"));
                const double number = factor.toDouble(&ok);
                // An absent key, a list or a non-finite value leaves entry.factor at
                // OverwriteEntry's own default; the warning is given only for the two known kinds.
                if (factor.isValid() && ok && std::isfinite(number)) {
                    entry.factor = number;
                } else if (kind != Other) {
                    qCWarning(lcUnitOverwrite)
                        << QStringLiteral("factor of %1/%2/%3 is missing or not a number, using 1")
                               .arg(machine.key(), kindIt.key(), id.key());
                }
                // Every entry is stored, including one with an unreadable factor or of kind Other;
                // a repeated machine, kind and ID replaces the earlier entry.
                overwrites[machine.key()][kind][id.key()] = entry;
            }
        }
    }
    return true;
}

QString UnitOverwrite::getPluginName()
{
    return QStringLiteral("Unit Overwrite");
}

unsigned int UnitOverwrite::getPriority()
{
    return 500;
}

// The whole text is tried as one number first, so "10" with factor 2 gives "20". Otherwise a text
// with exactly one ':' is rescaled side by side: "10:20" gives "20:40" and ":20" gives ":40". Any
// other text, such as "a:b" or "1:2:3", comes back unchanged, and so does an overflowing product.
QString UnitOverwrite::rescaledText(const QString& text, double factor)
{
    if (const std::optional<double> product = scaled(readNumber(text), factor)) {
        return numberText(*product);
    }
    // A low and a high limit, "low:high": each side on its own, order and ':' kept.
    const QStringList sides = text.split(QLatin1Char(':'));
    if (sides.size() != 2) {
        return text;
    }
    QStringList rescaled;
    for (const QString& side : sides) {
        // A blank side is kept character for character, spaces included.
        if (side.trimmed().isEmpty()) {
            rescaled << side;
        } else if (const std::optional<double> product = scaled(readNumber(side), factor)) {
            rescaled << numberText(*product);
        } else {
            // One unreadable side returns the original text, so a half-rescaled range is never
            // produced.
            return text;
        }
    }
    return rescaled.join(QLatin1Char(':'));
}

// Looks up machine, then kind, then ID, returning nullptr at the first miss; the returned pointer
// refers into overwrites and is valid only while that map is unchanged.
const UnitOverwrite::OverwriteEntry*
UnitOverwrite::findEntry(const QString& machine, OverwriteKind kind, const QString& id) const
{
    const auto machineIt = overwrites.constFind(machine);
    if (machineIt == overwrites.cend()) {
        return nullptr;
    }
    const auto kindIt = machineIt->constFind(kind);
    if (kindIt == machineIt->cend()) {
        return nullptr;
    }
    // An exact ID match takes precedence over "*", and Condition lookups have no wildcard.
    auto entry = kindIt->constFind(id);
    if (entry == kindIt->cend() && kind == Maintenance) {
        // "*" stands for every maintenance item without an entry of its own.
        entry = kindIt->constFind(QStringLiteral("*"));
    }
    return entry == kindIt->cend() ? nullptr : &entry.value();
}

namespace {

// With no matching entry the received QVariant itself is returned; otherwise a new QVariant holds
// the modified copy.
template <typename Record, typename Find>
QVariant overwrittenRecord(const QVariant& data, Find find)
{
    Record record = data.value<Record>();
    const UnitOverwrite::OverwriteEntry* entry = find(record.id);
    if (!entry) {
        return data;
    }
    overwrite(record, *entry);
    return QVariant::fromValue(record);
}

// Changed elements move behind the unchanged ones, each group in its received order.
template <typename Element, typename Find>
QList<Element> overwrittenList(const QList<Element>& elements, Find find)
{
    // For IDs 1, 2, 3 where only 2 has an entry, the result is 1, 3, 2.
    QList<Element> unchanged;
    QList<Element> changed;
    for (const Element& element : elements) {
        if (const UnitOverwrite::OverwriteEntry* entry = find(element.id)) {
            Element copy = element;
            overwrite(copy, *entry);
            changed << copy;
        } else {
            unchanged << element;
        }
    }
    return unchanged + changed;
}

} // namespace

// Dispatches on the exact registered type: maintenance records and lists use Maintenance entries,
// condition ones use Condition entries, and any other type comes back as received.
QVariant UnitOverwrite::overwritten(const QString& machine, const QVariant& data) const
{
    const auto maintenance = [&](const QString& id) { return findEntry(machine, Maintenance, id); };
    const auto condition = [&](const QString& id) { return findEntry(machine, Condition, id); };
    const int type = data.userType();

    if (type == qMetaTypeId<MaintenanceDefinitionV1>()) {
        return overwrittenRecord<MaintenanceDefinitionV1>(data, maintenance);
    }
    if (type == qMetaTypeId<MaintenanceDataV1>()) {
        return overwrittenRecord<MaintenanceDataV1>(data, maintenance);
    }
    if (type == qMetaTypeId<ConditionDefinitionV2>()) {
        return overwrittenRecord<ConditionDefinitionV2>(data, condition);
    }
    if (type == qMetaTypeId<ConditionDataV2>()) {
        return overwrittenRecord<ConditionDataV2>(data, condition);
    }
    if (type == qMetaTypeId<MaintenanceDefinitionsV1>()) {
        MaintenanceDefinitionsV1 list = data.value<MaintenanceDefinitionsV1>();
        list.definitions = overwrittenList(list.definitions, maintenance);
        return QVariant::fromValue(list);
    }
    if (type == qMetaTypeId<MaintenanceDatasV1>()) {
        MaintenanceDatasV1 list = data.value<MaintenanceDatasV1>();
        list.values = overwrittenList(list.values, maintenance);
        return QVariant::fromValue(list);
    }
    if (type == qMetaTypeId<ConditionDefinitionsV2>()) {
        ConditionDefinitionsV2 list = data.value<ConditionDefinitionsV2>();
        list.definitions = overwrittenList(list.definitions, condition);
        return QVariant::fromValue(list);
    }
    if (type == qMetaTypeId<ConditionDatasV2>()) {
        ConditionDatasV2 list = data.value<ConditionDatasV2>();
        list.values = overwrittenList(list.values, condition);
        return QVariant::fromValue(list);
    }
    return data;
}

void UnitOverwrite::processData(const QDateTime& timestamp, const QString& machine,
                                const QString& source, const QVariant& data)
{
    // Machines without configuration skip the type dispatch; either way exactly one emission
    // follows with the received timestamp, machine and source.
    if (!overwrites.contains(machine)) {
        emit dataProcessed(timestamp, machine, source, data);
        return;
    }
    emit dataProcessed(timestamp, machine, source, overwritten(machine, data));
}
