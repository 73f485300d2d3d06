/*
 * Inline builders that fill only the fields the tests compare (id with datatype and name, id with
 * value, id with actual and total), leaving every other field at its default.
 */
#pragma once

#include "datasets/datasets.h"

// Small builders for the element records the processor tests feed in.

inline ConditionDefinitionV2 conditionDefinition(const QString& id,
                                                 E_ConditionDatatypeV1 datatype = STRING,
                                                 const QString& name = QString())
{
    ConditionDefinitionV2 record;
    record.id = id;
    record.datatype = datatype;
    record.name = name;
    return record;
}

inline ConditionDataV2 conditionData(const QString& id, const QVariant& value)
{
    ConditionDataV2 record;
    record.id = id;
    record.value = value;
    return record;
}

inline MaintenanceDataV1 maintenanceData(const QString& id, double actual, double total)
{
    MaintenanceDataV1 record;
    record.id = id;
    record.actual = actual;
    record.total = total;
    return record;
}
