/*
 * Routes each dataset by its variant type name through two tables that the constructor fills:
 * checks, which can drop a dataset with a logged reason, and fixers, which can hand back a
 * repaired copy. A dataset that passes its check still goes through a fixer when its type has one;
 * otherwise it is forwarded unchanged. Condition definitions that pass record each id's datatype
 * per machine in conditionDatatypes, and the condition data fixers read that map to turn text
 * values into numbers or booleans, so a value is converted only after its definition has arrived.
 * The callback given to typedMachines removes a forgotten machine's datatypes, and maintenance
 * definitions without a unit code get one derived from their unit text.
 */
#include "validator.h"

#include "datasets/datasets.h"
#include "outsidetext/outsidetext.h"
#include "pluginapi/accountlines.h"

#include <QLoggingCategory>

#include <cmath>

namespace {

Q_LOGGING_CATEGORY(lcValidator, "validator")

const QString c_invalidTimestamp =
    QStringLiteral("The timestamp is invalid. A valid timestamp is mandatory.");

// The unit code that a maintenance unit text stands for; empty when it names none.
QString unitCodeFor(const QString& unit)
{
    // Word matches ignore case, so "hours", "Hours" and "h" all give HUR; "#" is compared as it
    // stands.
    const QString upper = unit.toUpper();
    if (upper == QLatin1String("STUNDEN") || upper == QLatin1String("HOURS") ||
        upper == QLatin1String("H")) {
        return QStringLiteral("HUR");
    }
    if (upper == QLatin1String("SEKUNDEN") || upper == QLatin1String("SECONDS") ||
        upper == QLatin1String("S")) {
        return QStringLiteral("SEC");
    }
    if (unit == QLatin1String("#")) {
        return QStringLiteral("NPT");
    }
    // Any other unit text, such as "min", gives no code, and addUnitCode then leaves the
    // definition as it is.
    return QString();
}

// Gives a maintenance definition without unit code the code of its unit text.
bool addUnitCode(MaintenanceDefinitionV1& definition)
{
    // An existing code is kept even when it disagrees with the unit text. The result is true only
    // when the definition changed, and callers use it as their modified flag.
    if (!definition.unitCode.isEmpty()) {
        return false;
    }
    const QString code = unitCodeFor(definition.unit);
    if (code.isEmpty()) {
        return false;
    }
    definition.unitCode = code;
    return true;
}

} // namespace

// The callback removes the forgotten machine's datatypes, so conditionDatatypes shrinks together
// with the tracker.
Validator::Validator(QObject* parent)
    : QObject(parent),
      typedMachines(lcValidator(), QStringLiteral("the condition types of"),
                    QStringLiteral("; their condition values pass as they come until their "
                                   "definitions come again"),
                    [this](const QString& machine) { conditionDatatypes.remove(machine); })
{
    // Keys must equal the names that data.typeName() gives back in processData; a type found in
    // neither table is forwarded unchanged.
    checks.insert(QStringLiteral("StateV1"), &Validator::checkStateV1);
    checks.insert(QStringLiteral("NotificationsAddV1"), &Validator::checkNotificationsAddV1);
    checks.insert(QStringLiteral("NotificationsRemoveV1"), &Validator::checkNotificationsRemoveV1);
    checks.insert(QStringLiteral("NotificationsRemoveAllV1"),
                  &Validator::checkNotificationsRemoveAllV1);
    checks.insert(QStringLiteral("ConditionDefinitionV2"), &Validator::checkConditionDefinitionV2);
    checks.insert(QStringLiteral("ConditionDefinitionsV2"),
                  &Validator::checkConditionDefinitionsV2);

    fixers.insert(QStringLiteral("MaintenanceDefinitionV1"),
                  &Validator::fixMaintenanceDefinitionV1);
    fixers.insert(QStringLiteral("MaintenanceDefinitionsV1"),
                  &Validator::fixMaintenanceDefinitionsV1);
    fixers.insert(QStringLiteral("ConditionDataV2"), &Validator::fixConditionDataV2);
    fixers.insert(QStringLiteral("ConditionDatasV2"), &Validator::fixConditionDatasV2);
}

Validator::~Validator() = default;

bool Validator::init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared)
{
    Q_UNUSED(configuration)
    Q_UNUSED(shared)
    return true;
}

QString Validator::getPluginName()
{
    return QStringLiteral("Validator");
}

unsigned int Validator::getPriority()
{
    return 900;
}

void Validator::processData(const QDateTime& timestamp, const QString& machine,
                            const QString& source, const QVariant& data)
{
    const QString type = QString::fromLatin1(data.typeName());

    const auto check = checks.constFind(type);
    if (check != checks.cend()) {
        QString reason;
        // A failed check drops the dataset: nothing is emitted, so processors after this one never
        // see it.
        if (!(this->*check.value())(machine, reason, data)) {
            // One pass over all four, so a "%1" inside a machine name stays as it is.
            qCAccountWarning(lcValidator)
                << QStringLiteral("Dataset %1 from %2(%3) is invalid: %4. Dropping it.")
                       .arg(type, boundedOutside(machine), boundedOutside(source), reason);
            return;
        }
    }

    // Checked types that passed also arrive here; condition definitions have no fixer and are
    // emitted unchanged at the end.
    const auto fix = fixers.constFind(type);
    if (fix != fixers.cend()) {
        QString reason;
        bool modified = false;
        const QVariant fixed = (this->*fix.value())(machine, reason, modified, data);
        // When the fixer reports no change, its return value is ignored and the original variant
        // is forwarded.
        if (modified) {
            qCDebug(lcValidator) << QStringLiteral("Dataset %1 from %2(%3) was modified: %4.")
                                        .arg(type, boundedOutside(machine), boundedOutside(source),
                                             reason);
            emit dataProcessed(timestamp, machine, source, fixed);
            return;
        }
    }

    emit dataProcessed(timestamp, machine, source, data);
}

bool Validator::checkStateV1(const QString& machine, QString& reason, const QVariant& data)
{
    Q_UNUSED(machine)
    const qint32 state = data.value<StateV1>().state;
    // Both ends are included: 1 and 7 pass, while 0 and 8 are dropped.
    if (state >= 1 && state <= 7) {
        return true;
    }
    reason = QStringLiteral("received State %1. Only states between including 1 and 7 are valid!")
                 .arg(state);
    return false;
}

bool Validator::checkNotificationsAddV1(const QString& machine, QString& reason,
                                        const QVariant& data)
{
    Q_UNUSED(machine)
    const NotificationsAddV1 notification = data.value<NotificationsAddV1>();
    // The tests run in order and only the first failing reason is reported.
    if (!notification.time.isValid()) {
        reason = c_invalidTimestamp;
        return false;
    }
    if (notification.message.isEmpty()) {
        reason = QStringLiteral("The message is missing or empty. A valid message is mandatory.");
        return false;
    }
    // A message code of "0" counts as missing, just like an empty one.
    if (notification.messageCode.isEmpty() || notification.messageCode == QLatin1String("0")) {
        reason = QStringLiteral(
            "The message code is empty or \"0\". A valid message code is mandatory.");
        return false;
    }
    return true;
}

bool Validator::checkNotificationsRemoveV1(const QString& machine, QString& reason,
                                           const QVariant& data)
{
    Q_UNUSED(machine)
    const NotificationsRemoveV1 notification = data.value<NotificationsRemoveV1>();
    // The ID is tested before the time, so a record missing both is reported for its ID.
    if (notification.id.isEmpty()) {
        reason = QStringLiteral("ID is missing or empty. To acknowledge a specific notification. "
                                "The ID is mandatory.");
        return false;
    }
    if (!notification.time.isValid()) {
        reason = c_invalidTimestamp;
        return false;
    }
    return true;
}

bool Validator::checkNotificationsRemoveAllV1(const QString& machine, QString& reason,
                                              const QVariant& data)
{
    Q_UNUSED(machine)
    if (!data.value<NotificationsRemoveAllV1>().time.isValid()) {
        reason = c_invalidTimestamp;
        return false;
    }
    return true;
}

bool Validator::checkConditionDefinitionV2(const QString& machine, QString& reason,
                                           const QVariant& data)
{
    Q_UNUSED(reason)
    const ConditionDefinitionV2 definition = data.value<ConditionDefinitionV2>();
    // This check never fails and only records the datatype; a later definition with the same id
    // replaces the earlier type.
    typedMachines.seen(machine);
    conditionDatatypes[machine][definition.id] = definition.datatype;
    return true;
}

bool Validator::checkConditionDefinitionsV2(const QString& machine, QString& reason,
                                            const QVariant& data)
{
    Q_UNUSED(reason)
    const ConditionDefinitionsV2 list = data.value<ConditionDefinitionsV2>();
    typedMachines.seen(machine);
    // operator[] creates the machine's map even for an empty list, so fixConditionDataV2 then
    // treats the machine as known.
    QMap<QString, E_ConditionDatatypeV1>& datatypes = conditionDatatypes[machine];
    for (const ConditionDefinitionV2& definition : list.definitions) {
        datatypes[definition.id] = definition.datatype;
    }
    return true;
}

QVariant Validator::fixMaintenanceDefinitionV1(const QString& machine, QString& reason,
                                               bool& modified, const QVariant& data)
{
    Q_UNUSED(machine)
    MaintenanceDefinitionV1 definition = data.value<MaintenanceDefinitionV1>();
    if (!addUnitCode(definition)) {
        return data;
    }
    modified = true;
    reason = QStringLiteral("Added unitcode to maintenance");
    return QVariant::fromValue(definition);
}

QVariant Validator::fixMaintenanceDefinitionsV1(const QString& machine, QString& reason,
                                                bool& modified, const QVariant& data)
{
    Q_UNUSED(machine)
    MaintenanceDefinitionsV1 list = data.value<MaintenanceDefinitionsV1>();
    bool added = false;
    for (MaintenanceDefinitionV1& definition : list.definitions) {
        // addUnitCode comes first so that it runs for every definition; with added on the left,
        // the first success would short-circuit and skip the rest.
        added = addUnitCode(definition) || added;
    }
    if (!added) {
        return data;
    }
    modified = true;
    reason = QStringLiteral("Added UnitCode");
    return QVariant::fromValue(list);
}

QVariant Validator::fixConditionDataV2(const QString& machine, QString& reason, bool& modified,
                                       const QVariant& data)
{
    ConditionDataV2 record = data.value<ConditionDataV2>();
    const auto machineIt = conditionDatatypes.constFind(machine);
    // Machines without definitions pass unchanged and are not marked as seen, so condition data
    // alone never adds a machine to the tracker.
    if (machineIt == conditionDatatypes.cend()) {
        return data;
    }
    // Refreshes the machine's recency, so a machine that keeps sending data keeps its datatypes.
    typedMachines.seen(machine);
    const auto datatype = machineIt->constFind(record.id);
    // Only string values are converted; an unknown id or a value that already has a type passes as
    // it came.
    if (datatype == machineIt->cend() || record.value.userType() != QMetaType::QString) {
        return data;
    }

    const QString text = record.value.toString();
    bool ok = false;
    QVariant converted;
    QString typeWord;
    QString convertedReason;
    switch (datatype.value()) {
    case INTEGER:
        // Base 10, so "010" reads as 10, while "0x1F" or a number beyond the int range fails.
        converted = text.toInt(&ok, 10);
        typeWord = QStringLiteral("Integer");
        convertedReason = QStringLiteral("Changed Variant Datatype from String to Int");
        break;
    case FLOAT:
        converted = text.toDouble(&ok);
        // "inf" and "nan" read as numbers; a NaN never equals itself, so Limit could never
        // thin it out, and neither means a measured value.
        ok = ok && std::isfinite(converted.toDouble());
        typeWord = QStringLiteral("Double");
        convertedReason = QStringLiteral("Changed Variant Datatype from String to Double");
        break;
    case BOOLEAN:
        converted = stringToBool(text, ok);
        typeWord = QStringLiteral("Bool");
        convertedReason = QStringLiteral("Changed Variant Datatype from String to Bool");
        break;
    // Any other datatype leaves the value as text.
    default:
        return data;
    }

    // A failed conversion only warns; the original text value is still forwarded and the dataset
    // is not dropped.
    if (!ok) {
        qCWarning(lcValidator) << QStringLiteral("Couldn't interpret %1 from %2 as %3")
                                      .arg(boundedOutside(text), boundedOutside(machine), typeWord);
        return data;
    }
    record.value = converted;
    modified = true;
    reason = convertedReason;
    return QVariant::fromValue(record);
}

QVariant Validator::fixConditionDatasV2(const QString& machine, QString& reason, bool& modified,
                                        const QVariant& data)
{
    // Each element is run through the single-value fixer. When two values change, the reason holds
    // two lines joined by '\n'.
    ConditionDatasV2 list = data.value<ConditionDatasV2>();
    QStringList reasons;
    for (ConditionDataV2& element : list.values) {
        QString elementReason;
        bool elementModified = false;
        const QVariant fixed = fixConditionDataV2(machine, elementReason, elementModified,
                                                  QVariant::fromValue(element));
        if (elementModified) {
            element = fixed.value<ConditionDataV2>();
            reasons << elementReason;
        }
    }
    // When no element changed, the original variant goes out and the rebuilt list is discarded.
    if (reasons.isEmpty()) {
        return data;
    }
    modified = true;
    reason = reasons.join(QLatin1Char('\n'));
    return QVariant::fromValue(list);
}
