/*
 * Builds the condition and maintenance definition records of one block of a data-block map. Each
 * source definition is copied field by field into a new record. Its per-language texts are picked
 * through the supplied translate callback, with a label naming the item and the field. Each record
 * carries the id that s7ItemId() gives.
 */
#include "plugins/lws7/s7definitions.h"

#include "plugins/lws7/s7values.h"

#include <QDateTime>

E_ConditionDatatypeV1 s7ConditionDatatype(E_S7Datatype datatype)
{
    if (datatype == E_S7Bool)
        return BOOLEAN;
    // Values 2 to 13 of the enumeration are all taken as integer types, which relies on their
    // order in E_S7Datatype.
    if (datatype >= 2 && datatype <= 13)
        return INTEGER;
    if (datatype == E_S7Real || datatype == E_S7LReal)
        return FLOAT;
    // Every value not matched above is reported as a string condition, whatever its type.
    return STRING;
}

QString s7ItemId(const QString& id, int blockIndex, int componentIndex)
{
    // An empty id falls back to indices, e.g. blockIndex 1 and componentIndex 4 give "1.4".
    if (!id.isEmpty())
        return id;
    return QStringLiteral("%1.%2").arg(blockIndex).arg(componentIndex);
}

ConditionDefinitionsV2 s7ConditionDefinitions(const lwS7StaticConditions& block, int blockIndex,
                                              const S7Translate& translate)
{
    ConditionDefinitionsV2 definitions;
    // The whole block carries one timestamp, taken when the records are built rather than when the
    // PLC is read.
    definitions.timestamp = QDateTime::currentDateTime();
    // The component index n is the position in the map's list, so reordering the components in the
    // map changes every fallback id.
    for (int n = 0; n < block.definitions.size(); ++n) {
        const auto& source = block.definitions.at(n);
        ConditionDefinitionV2 definition;
        definition.id = s7ItemId(source.id, blockIndex, n);
        // The label names the item and the field, so a text the callback cannot pick can be logged
        // against it; which language is chosen is left to translate.
        definition.name = translate(
            source.names, QStringLiteral("ConditionDefinition %1 name").arg(definition.id));
        definition.description =
            translate(source.descriptions,
                      QStringLiteral("ConditionDefinition %1 description").arg(definition.id));
        definition.datatype = s7ConditionDatatype(source.datatype);
        definition.unitCode = source.unit;
        definition.unitDisplay = source.displayUnit;
        definition.unitString =
            translate(source.textUnits,
                      QStringLiteral("ConditionDefinition %1 unitString").arg(definition.id));
        definition.reference = source.reference;
        // The low and high limits are joined into the record's single range text by
        // conditionRangeText(), once for warning and once for critical.
        definition.warning = conditionRangeText(source.warningLow, source.warningHigh);
        definition.critical = conditionRangeText(source.criticalLow, source.criticalHigh);
        definition.warningMsgId = source.warningMsgId;
        definition.criticalMsgId = source.criticalMsgId;
        definitions.definitions.append(definition);
    }
    return definitions;
}

MaintenanceDefinitionsV1 s7MaintenanceDefinitions(const lwS7StaticMaintenances& block,
                                                  int blockIndex, const S7Translate& translate)
{
    MaintenanceDefinitionsV1 definitions;
    definitions.timestamp = QDateTime::currentDateTime();
    for (int n = 0; n < block.definitions.size(); ++n) {
        const auto& source = block.definitions.at(n);
        MaintenanceDefinitionV1 definition;
        definition.id = s7ItemId(source.id, blockIndex, n);
        // A reference used only to shorten the labels below; it stays valid because definition
        // lives until the append.
        const QString& id = definition.id;
        definition.name =
            translate(source.names, QStringLiteral("MaintenanceDefinition %1 Name").arg(id));
        definition.unit = source.unit;
        definition.unitCode = source.unitCode;
        definition.warning = source.warning;
        definition.critical = source.critical;
        definition.affectedMachineParts =
            translate(source.affectedMachineParts,
                      QStringLiteral("MaintenanceDefinition %1 Affected Machine Part").arg(id));
        definition.instructions = translate(
            source.instructions, QStringLiteral("MaintenanceDefinition %1 instruction").arg(id));
        definition.comment =
            translate(source.comments, QStringLiteral("MaintenanceDefinition %1 comment").arg(id));
        definition.operatingMaterials =
            translate(source.operatingMaterials,
                      QStringLiteral("MaintenanceDefinition %1 operatingMaterial").arg(id));
        definition.msgCodeWarning = source.msgCodeWarning;
        definition.msgCodeCritical = source.msgCodeCritical;
        definitions.definitions.append(definition);
    }
    return definitions;
}
