/*
 * Registers each of the 26 dataset record types by name in one static table, pairing each type id
 * with a comparer that casts both variants to that type and uses its operator==. datasetsEqual
 * looks up the comparer for each variant's type id to decide how to compare them.
 */
#include "datasets/datasets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

using Comparer = bool (*)(const QVariant&, const QVariant&);

// Only valid when both variants hold a T; datasetsEqual ensures this by checking that both type
// ids match a T entry.
template <typename T> bool equalAs(const QVariant& a, const QVariant& b)
{
    return *static_cast<const T*>(a.constData()) == *static_cast<const T*>(b.constData());
}

// Registration by name gives the record the same type id in the host and in every plug-in,
// whichever of them registers it first.
template <typename T> std::pair<int, Comparer> record(const char* name)
{
    return {qRegisterMetaType<T>(name), &equalAs<T>};
}

// Stringizes the type, so each record is registered under its own class name.
#define CORVANE_RECORD(T) record<T>(#T)

const auto& records()
{
    // Built on the first call; every registration happens then, in table order.
    static const std::array<std::pair<int, Comparer>, 26> table = {
        CORVANE_RECORD(StateV1),
        CORVANE_RECORD(GeneralV1),
        CORVANE_RECORD(SwVerV1),
        CORVANE_RECORD(OrderV1),
        CORVANE_RECORD(NotificationsAddV1),
        CORVANE_RECORD(NotificationsRemoveV1),
        CORVANE_RECORD(NotificationsRemoveAllV1),
        CORVANE_RECORD(MaintenanceDefinitionV1),
        CORVANE_RECORD(MaintenanceDefinitionsV1),
        CORVANE_RECORD(MaintenanceDataV1),
        CORVANE_RECORD(MaintenanceDatasV1),
        CORVANE_RECORD(ConditionDefinitionV2),
        CORVANE_RECORD(ConditionDefinitionsV2),
        CORVANE_RECORD(ConditionDataV2),
        CORVANE_RECORD(ConditionDatasV2),
        CORVANE_RECORD(ConditionGroupDefinitionsV1),
        CORVANE_RECORD(SensorDefinitionsV1),
        CORVANE_RECORD(SensorDataV1),
        CORVANE_RECORD(NotificationList),
        CORVANE_RECORD(MaintenanceDefinitionList),
        CORVANE_RECORD(ConditionDefinitionList),
        CORVANE_RECORD(WwIdentification),
        CORVANE_RECORD(WwState),
        CORVANE_RECORD(WwCapabilities),
        CORVANE_RECORD(WwManufacturerSpecific),
        CORVANE_RECORD(WwBaseEventType),
    };
    return table;
}

#undef CORVANE_RECORD

Comparer comparerFor(int type)
{
    const auto& table = records();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [type](const auto& entry) { return entry.first == type; });
    return it == table.end() ? nullptr : it->second;
}

} // namespace

void registerDatasetTypes()
{
    // A function-local static is initialised once, even when threads race for it.
    records();
}

bool datasetsEqual(const QVariant& a, const QVariant& b)
{
    const Comparer compareA = comparerFor(a.userType());
    const Comparer compareB = comparerFor(b.userType());
    // Neither variant holds a record type from the table, so plain QVariant comparison applies.
    if (!compareA && !compareB)
        return a == b;
    // A record compared with a non-record, or records of two different types, gives false before
    // any cast happens.
    return compareA == compareB && a.userType() == b.userType() && compareA(a, b);
}
