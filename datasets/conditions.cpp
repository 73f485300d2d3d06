/*
 * Parses a condition's datatype and compares condition records field by field. The list records
 * compare their times through sameTime and their lists through QList's ==, which applies the
 * element operators defined here in order.
 */
#include "datasets/conditions.h"

#include "datasets/recordequality_p.h"

using DatasetEquality::sameTime;

E_ConditionDatatypeV1 conditionDatatypeFromString(const QString& text)
{
    // Comparison ignores case, so "float" and "Float" both give FLOAT; an empty or unknown text
    // gives STRING.
    const QString upper = text.toUpper();
    if (upper == QLatin1String("INTEGER"))
        return INTEGER;
    if (upper == QLatin1String("FLOAT"))
        return FLOAT;
    if (upper == QLatin1String("BOOLEAN"))
        return BOOLEAN;
    return STRING;
}

bool operator==(const ConditionDefinitionV2& a, const ConditionDefinitionV2& b)
{
    // Limits are compared as texts, so "10" and "10.0" count as different definitions.
    return a.id == b.id && a.groupId == b.groupId && a.name == b.name &&
           a.description == b.description && a.datatype == b.datatype && a.unitCode == b.unitCode &&
           a.unitDisplay == b.unitDisplay && a.unitString == b.unitString &&
           a.reference == b.reference && a.warning == b.warning && a.critical == b.critical &&
           a.warningMsgId == b.warningMsgId && a.criticalMsgId == b.criticalMsgId &&
           a.referencePercentage == b.referencePercentage;
}

bool operator==(const ConditionDefinitionsV2& a, const ConditionDefinitionsV2& b)
{
    // The same definitions in a different order compare unequal, because QList compares position
    // by position.
    return sameTime(a.timestamp, b.timestamp) && a.definitions == b.definitions;
}

// The value under QVariant's own comparison: it holds plain numbers, texts and flags.
bool operator==(const ConditionDataV2& a, const ConditionDataV2& b)
{
    return a.id == b.id && a.value == b.value;
}

bool operator==(const ConditionDatasV2& a, const ConditionDatasV2& b)
{
    return sameTime(a.timestamp, b.timestamp) && a.values == b.values;
}

bool operator==(const ConditionGroupDefinitionV1& a, const ConditionGroupDefinitionV1& b)
{
    return a.id == b.id && a.name == b.name && a.description == b.description &&
           a.parent == b.parent;
}

bool operator==(const ConditionGroupDefinitionsV1& a, const ConditionGroupDefinitionsV1& b)
{
    return sameTime(a.timestamp, b.timestamp) && a.groups == b.groups;
}
