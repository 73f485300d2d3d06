/*
 * Turns a woodworking machine's state and identification into a flat list of conditions, each
 * holding a definition and a current value. Three constant tables give each item's name, datatype,
 * unit code and a reader function. Each reader is a template instance bound to one member pointer,
 * and the overloaded variantOf turns that member's type into a QVariant. An absent optional
 * member, or an absent flags or values block, gives an invalid variant, and that item is left out.
 * Conditions come out in table order, with ids built from the machine name, a fixed path and the
 * item name.
 */
#include "wwconditions.h"

#include <QDateTime>

namespace {

// Condition values keep the width of the woodworking member; the 64-bit counters travel as
// unsigned long, the type the cloud rows and the validator know.
static_assert(sizeof(unsigned long) == sizeof(quint64), "64-bit counters need a 64-bit long");

QVariant variantOf(bool value)
{
    return QVariant(value);
}

// Widened to int, so the variant holds a plain int, e.g. quint8 200 becomes int 200, and every
// quint16 value up to 65535 fits without a change of sign.
QVariant variantOf(quint8 value)
{
    return QVariant(int(value));
}

QVariant variantOf(quint16 value)
{
    return QVariant(int(value));
}

// Kept as quint32 rather than int: converting to int would turn values above INT_MAX, e.g.
// 3000000000, negative.
QVariant variantOf(quint32 value)
{
    return QVariant::fromValue<quint32>(value);
}

QVariant variantOf(quint64 value)
{
    // The cast can't drop bits, since the static_assert above makes both types 64 bits wide.
    return QVariant::fromValue<unsigned long>(static_cast<unsigned long>(value));
}

QVariant variantOf(double value)
{
    return QVariant(value);
}

QVariant variantOf(const QString& text)
{
    return QVariant(text);
}

// Date and time to the second, then "Z", the offset, or nothing for a local time.
QVariant variantOf(const QDateTime& time)
{
    // An invalid time still gives a valid variant, one holding an empty string, so that item is
    // not left out.
    return QVariant(time.toString(Qt::ISODate));
}

// An absent member gives an invalid variant: the item is left out.
template <typename T> QVariant variantOf(const std::optional<T>& member)
{
    // The nested call picks the overload for T, so an optional quint32 that is present gives a
    // quint32 variant.
    return member ? variantOf(*member) : QVariant();
}

// Taking the member as a template argument gives each table row its own plain function. With the
// whole flags block absent, every flag item reads invalid and is skipped.
template <auto member> QVariant flag(const WwBaseState& state)
{
    return state.flags ? variantOf((*state.flags).*member) : QVariant();
}

template <auto member> QVariant value(const WwBaseState& state)
{
    // Same as flag, but over the optional values block; absent values leave out all value items at
    // once.
    return state.values ? variantOf((*state.values).*member) : QVariant();
}

template <auto member> QVariant identificationItem(const WwIdentification& identification)
{
    // Identification members are read directly; members declared optional resolve to the optional
    // overload and may be left out.
    return variantOf(identification.*member);
}

struct StateItem
{
    const char* name;
    E_ConditionDatatypeV1 datatype;
    const char* unitCode;
    // Returns an invalid variant when the item is absent, which is the only thing the append step
    // checks.
    QVariant (*read)(const WwBaseState&);
};

// Flags always get the BOOLEAN datatype and an empty unit code.
#define WW_FLAG(Name, member)                                                                      \
    {                                                                                              \
        Name, BOOLEAN, "", &flag<&WwFlags::member>                                                 \
    }
#define WW_VALUE(Name, member, datatype, unit)                                                     \
    {                                                                                              \
        Name, datatype, unit, &value<&WwValues::member>                                            \
    }

// The order of this table is the order of the flag conditions in the result.
const StateItem c_flagItems[] = {
    WW_FLAG("MachineOn", machineOn),
    WW_FLAG("MachineInitialized", machineInitialized),
    WW_FLAG("PowerPresent", powerPresent),
    WW_FLAG("AirPresent", airPresent),
    WW_FLAG("DustChipSuction", dustChipSuction),
    WW_FLAG("Emergency", emergency),
    WW_FLAG("Safety", safety),
    WW_FLAG("Calibrated", calibrated),
    WW_FLAG("Remote", remote),
    WW_FLAG("WorkpiecePresent", workpiecePresent),
    WW_FLAG("Moving", moving),
    WW_FLAG("LoadingEnabled", loadingEnabled),
    WW_FLAG("Alarm", alarm),
    WW_FLAG("Warning", warning),
    WW_FLAG("Error", error),
    WW_FLAG("Hold", hold),
    WW_FLAG("RecipeInRun", recipeInRun),
    WW_FLAG("RecipeInSetup", recipeInSetup),
    WW_FLAG("RecipeInHold", recipeInHold),
    WW_FLAG("ManualActivityRequired", manualActivityRequired),
    WW_FLAG("WaitUnload", waitUnload),
    WW_FLAG("WaitLoad", waitLoad),
    WW_FLAG("EnergySaving", energySaving),
    WW_FLAG("ExternalEmergency", externalEmergency),
    WW_FLAG("MaintenanceRequired", maintenanceRequired),
    WW_FLAG("FeedRuns", feedRuns),
};

// Unit codes are passed through unchanged into each condition's definition.
const StateItem c_valueItems[] = {
    WW_VALUE("AxisOverride", axisOverride, INTEGER, "P1"),
    WW_VALUE("SpindleOverride", spindleOverride, INTEGER, "P1"),
    WW_VALUE("FeedSpeed", feedSpeed, FLOAT, "2X"),
    WW_VALUE("ActualCycle", actualCycle, FLOAT, "B7"),
    WW_VALUE("AbsoluteMachineOffTime", absoluteMachineOffTime, INTEGER, "C26"),
    WW_VALUE("AbsoluteStandbyTime", absoluteStandbyTime, INTEGER, "C26"),
    WW_VALUE("RelativeStandbyTime", relativeStandbyTime, INTEGER, "C26"),
    WW_VALUE("AbsoluteReadyTime", absoluteReadyTime, INTEGER, "C26"),
    WW_VALUE("RelativeReadyTime", relativeReadyTime, INTEGER, "C26"),
    WW_VALUE("AbsoluteWorkingTime", absoluteWorkingTime, INTEGER, "C26"),
    WW_VALUE("RelativeWorkingTime", relativeWorkingTime, INTEGER, "C26"),
    WW_VALUE("AbsoluteErrorTime", absoluteErrorTime, INTEGER, "C26"),
    WW_VALUE("RelativeErrorTime", relativeErrorTime, INTEGER, "C26"),
    WW_VALUE("AbsoluteMachineOnTime", absoluteMachineOnTime, INTEGER, "C26"),
    WW_VALUE("RelativeMachineOnTime", relativeMachineOnTime, INTEGER, "C26"),
    WW_VALUE("AbsolutePowerPresentTime", absolutePowerPresentTime, INTEGER, "C26"),
    WW_VALUE("RelativePowerPresentTime", relativePowerPresentTime, INTEGER, "C26"),
    WW_VALUE("AbsoluteProductionTime", absoluteProductionTime, INTEGER, "C26"),
    WW_VALUE("RelativeProductionTime", relativeProductionTime, INTEGER, "C26"),
    WW_VALUE("AbsoluteProductionWithoutWorkpieceTime", absoluteProductionWithoutWorkpieceTime,
             INTEGER, "C26"),
    WW_VALUE("RelativeProductionWithoutWorkpieceTime", relativeProductionWithoutWorkpieceTime,
             INTEGER, "C26"),
    WW_VALUE("AbsoluteProductionWaitWorkpieceTime", absoluteProductionWaitWorkpieceTime, INTEGER,
             "C26"),
    WW_VALUE("RelativeProductionWaitWorkpieceTime", relativeProductionWaitWorkpieceTime, INTEGER,
             "C26"),
    WW_VALUE("AbsoluteRunsGood", absoluteRunsGood, INTEGER, "RU"),
    WW_VALUE("RelativeRunsGood", relativeRunsGood, INTEGER, "RU"),
    WW_VALUE("AbsoluteRunsTotal", absoluteRunsTotal, INTEGER, "RU"),
    WW_VALUE("RelativeRunsTotal", relativeRunsTotal, INTEGER, "RU"),
    WW_VALUE("AbsoluteRunsAborted", absoluteRunsAborted, INTEGER, "RU"),
    WW_VALUE("RelativeRunsAborted", relativeRunsAborted, INTEGER, "RU"),
    WW_VALUE("AbsoluteLength", absoluteLength, INTEGER, "MMT"),
    WW_VALUE("RelativeLength", relativeLength, INTEGER, "MMT"),
    WW_VALUE("AbsolutePiecesIn", absolutePiecesIn, INTEGER, "NPT"),
    WW_VALUE("RelativePiecesIn", relativePiecesIn, INTEGER, "NPT"),
    WW_VALUE("AbsolutePiecesOut", absolutePiecesOut, INTEGER, "NPT"),
    WW_VALUE("RelativePiecesOut", relativePiecesOut, INTEGER, "NPT"),
};

#undef WW_FLAG
#undef WW_VALUE

struct IdentificationItem
{
    const char* name;
    E_ConditionDatatypeV1 datatype;
    // Identification items carry no unit code; their conditions get an empty one.
    QVariant (*read)(const WwIdentification&);
};

#define WW_ITEM(Name, member, datatype)                                                            \
    {                                                                                              \
        Name, datatype, &identificationItem<&WwIdentification::member>                             \
    }

const IdentificationItem c_identificationItems[] = {
    WW_ITEM("ProductInstanceUri", productInstanceUri, STRING),
    WW_ITEM("Manufacturer", manufacturer, STRING),
    WW_ITEM("ManufacturerUri", manufacturerUri, STRING),
    WW_ITEM("Model", model, STRING),
    WW_ITEM("ProductCode", productCode, STRING),
    WW_ITEM("HardwareRevision", hardwareRevision, STRING),
    WW_ITEM("SoftwareRevision", softwareRevision, STRING),
    WW_ITEM("DeviceClass", deviceClass, STRING),
    WW_ITEM("SerialNumber", serialNumber, STRING),
    WW_ITEM("YearOfConstruction", yearOfConstruction, INTEGER),
    WW_ITEM("MonthOfConstruction", monthOfConstruction, INTEGER),
    WW_ITEM("InitialOperationDate", initialOperationDate, STRING),
    WW_ITEM("AssetId", assetId, STRING),
    WW_ITEM("ComponentName", componentName, STRING),
    WW_ITEM("Location", location, STRING),
    WW_ITEM("LocationPlant", locationPlant, STRING),
    WW_ITEM("LocationGPS", locationGPS, STRING),
    WW_ITEM("CustomerCompanyName", customerCompanyName, STRING),
};

#undef WW_ITEM

// The id is the full path, while the name is only the item name. Both the name and the unit come
// from the char literals in the tables and are read as Latin-1.
WwCondition condition(const QString& id, const char* name, E_ConditionDatatypeV1 datatype,
                      const char* unitCode, const QVariant& value)
{
    WwCondition condition;
    condition.definition.id = id;
    condition.definition.name = QString::fromLatin1(name);
    condition.definition.datatype = datatype;
    condition.definition.unitCode = QString::fromLatin1(unitCode);
    condition.value = value;
    return condition;
}

// The count is deduced from the array, so either state table can be passed. The id for machine
// "M1" and the item Moving is "M1/State/Machine/Flags/Moving".
template <std::size_t count>
void appendStateItems(QList<WwCondition>& conditions, const QString& prefix,
                      const StateItem (&items)[count], const WwBaseState& state)
{
    for (const StateItem& item : items) {
        const QVariant value = item.read(state);
        if (value.isValid()) {
            conditions.append(condition(prefix + QLatin1String(item.name), item.name, item.datatype,
                                        item.unitCode, value));
        }
    }
}

} // namespace

QList<WwCondition> wwStateConditions(const QString& machine, const WwBaseState& state)
{
    QList<WwCondition> conditions;
    // Flags are appended before values, so all flag conditions precede all value conditions.
    appendStateItems(conditions, machine + QStringLiteral("/State/Machine/Flags/"), c_flagItems,
                     state);
    appendStateItems(conditions, machine + QStringLiteral("/State/Machine/Values/"), c_valueItems,
                     state);
    return conditions;
}

QList<WwCondition> wwIdentificationConditions(const QString& machine,
                                              const WwIdentification& identification)
{
    QList<WwCondition> conditions;
    // For example "M1/Identification/SerialNumber".
    const QString prefix = machine + QStringLiteral("/Identification/");
    for (const IdentificationItem& item : c_identificationItems) {
        const QVariant value = item.read(identification);
        if (value.isValid()) {
            conditions.append(
                condition(prefix + QLatin1String(item.name), item.name, item.datatype, "", value));
        }
    }
    return conditions;
}
