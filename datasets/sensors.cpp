/*
 * Gives numbered access to the sixteen component texts of both sensor records and defines their
 * equality. Two tables of member pointers list those texts in order, so number n uses entry n - 1.
 * The accessors check the range 1 to 16 and return nullptr outside it. The equality operators
 * compare the other members first and then walk the same tables.
 */
#include "datasets/sensors.h"

#include <array>

namespace {

// The order is the contract: entry n - 1 must point at the member for component n. Otherwise code
// that fills or reads the texts by number writes to or reads from the wrong member.
const std::array<QString SensorDefinitionsV1::*, 16> c_componentIds = {
    &SensorDefinitionsV1::component1Id,  &SensorDefinitionsV1::component2Id,
    &SensorDefinitionsV1::component3Id,  &SensorDefinitionsV1::component4Id,
    &SensorDefinitionsV1::component5Id,  &SensorDefinitionsV1::component6Id,
    &SensorDefinitionsV1::component7Id,  &SensorDefinitionsV1::component8Id,
    &SensorDefinitionsV1::component9Id,  &SensorDefinitionsV1::component10Id,
    &SensorDefinitionsV1::component11Id, &SensorDefinitionsV1::component12Id,
    &SensorDefinitionsV1::component13Id, &SensorDefinitionsV1::component14Id,
    &SensorDefinitionsV1::component15Id, &SensorDefinitionsV1::component16Id};

const std::array<QString SensorDataV1::*, 16> c_componentConfigurations = {
    &SensorDataV1::component1Configuration,  &SensorDataV1::component2Configuration,
    &SensorDataV1::component3Configuration,  &SensorDataV1::component4Configuration,
    &SensorDataV1::component5Configuration,  &SensorDataV1::component6Configuration,
    &SensorDataV1::component7Configuration,  &SensorDataV1::component8Configuration,
    &SensorDataV1::component9Configuration,  &SensorDataV1::component10Configuration,
    &SensorDataV1::component11Configuration, &SensorDataV1::component12Configuration,
    &SensorDataV1::component13Configuration, &SensorDataV1::component14Configuration,
    &SensorDataV1::component15Configuration, &SensorDataV1::component16Configuration};

// Example: 0 and 17 give false, so sensorComponentId(record, 0) returns nullptr instead of
// indexing entry -1.
bool inRange(int number)
{
    return number >= 1 && number <= 16;
}

} // namespace

QString* sensorComponentId(SensorDefinitionsV1& record, int number)
{
    return inRange(number) ? &(record.*c_componentIds[number - 1]) : nullptr;
}

const QString* sensorComponentId(const SensorDefinitionsV1& record, int number)
{
    return inRange(number) ? &(record.*c_componentIds[number - 1]) : nullptr;
}

QString* sensorComponentConfiguration(SensorDataV1& record, int number)
{
    return inRange(number) ? &(record.*c_componentConfigurations[number - 1]) : nullptr;
}

const QString* sensorComponentConfiguration(const SensorDataV1& record, int number)
{
    return inRange(number) ? &(record.*c_componentConfigurations[number - 1]) : nullptr;
}

bool operator==(const SensorDefinitionsV1& a, const SensorDefinitionsV1& b)
{
    // std::array == compares all 64 figures exactly, so a NaN in either record makes the two
    // records unequal.
    if (a.values != b.values || a.item81 != b.item81)
        return false;
    for (const auto member : c_componentIds) {
        if (a.*member != b.*member)
            return false;
    }
    return true;
}

bool operator==(const SensorDataV1& a, const SensorDataV1& b)
{
    // values and integerValues compare element by element; all 33 figures and all 16 counts must
    // match.
    if (a.item1 != b.item1 || a.item2 != b.item2 || a.profileName != b.profileName ||
        a.values != b.values || a.integerValues != b.integerValues)
        return false;
    for (const auto member : c_componentConfigurations) {
        if (a.*member != b.*member)
            return false;
    }
    return true;
}
