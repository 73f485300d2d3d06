/*
 * Gathers every text field of a dataset record held in a QVariant into one QStringList.
 * datasetTexts hands the variant to addAs, which compares its exact user type with each listed
 * record type in turn and calls the add overload for the first match. Records that wrap lists go
 * through the QList template, which calls the element's own overload; optional texts count only
 * when set; QVariant fields become JSON text when they hold an object or an array. A variant of
 * any type not in that list leaves the list empty.
 */
#pragma once

// Every text a dataset record holds, for the fuzzer's look at what leaves the parsers. A record
// type without texts gives none.

#include "datasets/datasets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace DatasetTexts {

// QJsonValue::fromVariant turns maps into objects and lists into arrays, and these are written out
// as JSON documents; anything else falls back to QVariant::toString, which gives an empty string
// for a type it cannot convert.
inline QString ofVariant(const QVariant& value)
{
    const QJsonValue json = QJsonValue::fromVariant(value);
    if (json.isObject())
        return QString::fromUtf8(QJsonDocument(json.toObject()).toJson());
    if (json.isArray())
        return QString::fromUtf8(QJsonDocument(json.toArray()).toJson());
    return value.toString();
}

// An unset optional adds nothing, so how many texts a record gives depends on which of its
// optional fields it carries.
inline void add(QStringList& texts, const std::optional<QString>& text)
{
    if (text)
        texts << *text;
}

inline void add(QStringList& texts, const OrderV1& r)
{
    texts << r.machineName << r.orderNumber << r.description << r.user << r.identification;
}

inline void add(QStringList& texts, const NotificationsAddV1& r)
{
    texts << r.id << r.message << r.messageCode << r.contextInfo << r.familyPath;
}

inline void add(QStringList& texts, const MaintenanceDefinitionV1& r)
{
    texts << r.id << r.name << r.unit << r.unitCode << r.unitDisplay << r.code
          << r.affectedMachineParts << r.instructions << r.operatingMaterials << r.comment
          << r.msgCodeWarning << r.msgCodeCritical;
}

inline void add(QStringList& texts, const ConditionDefinitionV2& r)
{
    texts << r.id << r.groupId << r.name << r.description << r.unitCode << r.unitDisplay
          << r.unitString << r.warning << r.critical << r.warningMsgId << r.criticalMsgId;
}

inline void add(QStringList& texts, const ConditionDataV2& r)
{
    texts << r.id << ofVariant(r.value);
}

inline void add(QStringList& texts, const ConditionGroupDefinitionV1& r)
{
    texts << r.id << r.name << r.description << r.parent;
}

inline void add(QStringList& texts, const SensorDefinitionsV1& r)
{
    // Components are numbered 1 to 16; a null pointer from the lookup is skipped.
    for (int number = 1; number <= 16; ++number) {
        if (const QString* id = sensorComponentId(r, number))
            texts << *id;
    }
}

inline void add(QStringList& texts, const SensorDataV1& r)
{
    texts << r.profileName;
    for (int number = 1; number <= 16; ++number) {
        if (const QString* configuration = sensorComponentConfiguration(r, number))
            texts << *configuration;
    }
}

inline void add(QStringList& texts, const WwIdentification& r)
{
    texts << r.locale << r.productInstanceUri << r.manufacturer << r.model << r.deviceClass
          << r.serialNumber;
    // Each listed field goes through the optional overload, so only the ones that are set are
    // added.
    for (const auto* optional :
         {&r.manufacturerUri, &r.productCode, &r.hardwareRevision, &r.softwareRevision, &r.assetId,
          &r.componentName, &r.location, &r.locationPlant, &r.locationGPS, &r.customerCompanyName})
        add(texts, *optional);
}

inline void add(QStringList& texts, const WwBaseState& r)
{
    // The manufacturer block may be absent; it is checked before it is dereferenced.
    if (r.manufacturerSpecific)
        add(texts, r.manufacturerSpecific->lastProgramName);
}

inline void add(QStringList& texts, const WwState& r)
{
    add(texts, r.machine);
    // Each sub-state's key is added before the texts of its value.
    for (auto unit = r.subStates.begin(); unit != r.subStates.end(); ++unit) {
        texts << unit.key();
        add(texts, unit.value());
    }
}

inline void add(QStringList& texts, const WwBaseEventType& r)
{
    texts << r.message << r.messageId << r.messageCode << ofVariant(r.contextInfo) << r.pathParts;
    for (auto message = r.localizedMessages.begin(); message != r.localizedMessages.end();
         ++message)
        texts << message.key() << message.value();
}

inline void add(QStringList& texts, const SwVerV1& r)
{
    texts << r.version;
}

inline void add(QStringList& texts, const NotificationsRemoveV1& r)
{
    texts << r.id;
}

inline void add(QStringList& texts, const MaintenanceDataV1& r)
{
    texts << r.id;
}

inline void add(QStringList& texts, const WwManufacturerSpecific& r)
{
    add(texts, r.lastProgramName);
}

// This must stay below the element overloads it calls: the call on a dependent element type finds,
// besides argument-dependent lookup, only the overloads declared before the template.
template <typename Element> void add(QStringList& texts, const QList<Element>& list)
{
    for (const Element& element : list)
        add(texts, element);
}

inline void add(QStringList& texts, const MaintenanceDefinitionsV1& r)
{
    add(texts, r.definitions);
}

inline void add(QStringList& texts, const MaintenanceDatasV1& r)
{
    add(texts, r.values);
}

inline void add(QStringList& texts, const ConditionDefinitionsV2& r)
{
    add(texts, r.definitions);
}

inline void add(QStringList& texts, const ConditionDatasV2& r)
{
    add(texts, r.values);
}

inline void add(QStringList& texts, const ConditionGroupDefinitionsV1& r)
{
    add(texts, r.groups);
}

// The fold over || stops at the first type whose id equals the variant's user type. The comma lets
// the void add count as true. For example, a MaintenanceDatasV1 is the eighth of datasetTexts'
// types: seven comparisons fail, then each value's id is added.
template <typename... Records> void addAs(QStringList& texts, const QVariant& record)
{
    (void)((record.userType() == qMetaTypeId<Records>() &&
            (add(texts, record.value<Records>()), true)) ||
           ...);
}

} // namespace DatasetTexts

// The comparison is on the exact type, so a variant holding any other type gives an empty list.
inline QStringList datasetTexts(const QVariant& record)
{
    QStringList texts;
    DatasetTexts::addAs<SwVerV1, OrderV1, NotificationsAddV1, NotificationsRemoveV1,
                        MaintenanceDefinitionV1, MaintenanceDefinitionsV1, MaintenanceDataV1,
                        MaintenanceDatasV1, ConditionDefinitionV2, ConditionDefinitionsV2,
                        ConditionDataV2, ConditionDatasV2, ConditionGroupDefinitionsV1,
                        SensorDefinitionsV1, SensorDataV1, WwIdentification, WwState,
                        WwManufacturerSpecific, WwBaseEventType>(texts, record);
    return texts;
}
