/*
 * Equality for the maintenance records, member by member. Times go through sameTime, so two null
 * times match and two valid times match when they denote the same instant, whatever their zone.
 * The two list types compare their timestamp first, then their lists item by item in order, so the
 * same items in another order are unequal.
 */
#include "datasets/maintenance.h"

#include "datasets/recordequality_p.h"

using DatasetEquality::sameTime;

bool operator==(const MaintenanceDefinitionV1& a, const MaintenanceDefinitionV1& b)
{
    // Every member takes part. A member added to the struct must be added here too, or two records
    // that differ only in it compare equal.
    return a.id == b.id && sameTime(a.time, b.time) && a.name == b.name && a.unit == b.unit &&
           a.unitCode == b.unitCode && a.unitDisplay == b.unitDisplay && a.warning == b.warning &&
           a.critical == b.critical && a.code == b.code && a.isUser == b.isUser &&
           a.once == b.once && a.disabled == b.disabled && a.warningRelative == b.warningRelative &&
           a.affectedMachineParts == b.affectedMachineParts && a.instructions == b.instructions &&
           a.operatingMaterials == b.operatingMaterials && a.comment == b.comment &&
           a.pictogram == b.pictogram && a.msgCodeWarning == b.msgCodeWarning &&
           a.msgCodeCritical == b.msgCodeCritical;
}

bool operator==(const MaintenanceDefinitionsV1& a, const MaintenanceDefinitionsV1& b)
{
    return sameTime(a.timestamp, b.timestamp) && a.definitions == b.definitions;
}

bool operator==(const MaintenanceDataV1& a, const MaintenanceDataV1& b)
{
    return a.id == b.id && a.actual == b.actual && a.total == b.total;
}

bool operator==(const MaintenanceDatasV1& a, const MaintenanceDatasV1& b)
{
    return sameTime(a.timestamp, b.timestamp) && a.values == b.values;
}
