/*
 * Equality for the woodworking records, member by member. An optional member is equal only when
 * both sides are absent, or both are present with equal values. The optional initial-operation
 * time goes through DatasetEquality::sameTime instead of QDateTime's ==. The long flag and value
 * records are compared as tuples of references built by fields(), so their member lists are
 * written once. The nested records inside a state reuse these operators through their optionals.
 */
#include "datasets/woodworking.h"

#include "datasets/recordequality_p.h"

#include <tuple>

namespace {

// Two absent times are equal, and an absent time never equals a present one; the values themselves
// are compared only when both are present.
bool sameOptionalTime(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    // Presence is already known to be the same here, so !a means that both are absent.
    return !a || DatasetEquality::sameTime(*a, *b);
}

// std::tie over every WwFlags member, so comparing two results compares all of them pairwise; a
// member added to WwFlags takes part in equality only once it is listed here as well.
auto fields(const WwFlags& f)
{
    return std::tie(f.machineOn, f.machineInitialized, f.powerPresent, f.airPresent,
                    f.dustChipSuction, f.emergency, f.safety, f.calibrated, f.remote,
                    f.workpiecePresent, f.moving, f.loadingEnabled, f.alarm, f.warning, f.error,
                    f.hold, f.recipeInRun, f.recipeInSetup, f.recipeInHold,
                    f.manualActivityRequired, f.waitUnload, f.waitLoad, f.energySaving,
                    f.externalEmergency, f.maintenanceRequired, f.feedRuns);
}

// The same tuple for WwValues; the two double members take part with exact == comparison.
auto fields(const WwValues& v)
{
    return std::tie(
        v.axisOverride, v.spindleOverride, v.feedSpeed, v.actualCycle, v.absoluteMachineOffTime,
        v.absoluteStandbyTime, v.relativeStandbyTime, v.absoluteReadyTime, v.relativeReadyTime,
        v.absoluteWorkingTime, v.relativeWorkingTime, v.absoluteErrorTime, v.relativeErrorTime,
        v.absoluteMachineOnTime, v.relativeMachineOnTime, v.absolutePowerPresentTime,
        v.relativePowerPresentTime, v.absoluteProductionTime, v.relativeProductionTime,
        v.absoluteProductionWithoutWorkpieceTime, v.relativeProductionWithoutWorkpieceTime,
        v.absoluteProductionWaitWorkpieceTime, v.relativeProductionWaitWorkpieceTime,
        v.absoluteRunsGood, v.relativeRunsGood, v.absoluteRunsTotal, v.relativeRunsTotal,
        v.absoluteRunsAborted, v.relativeRunsAborted, v.absoluteLength, v.relativeLength,
        v.absolutePiecesIn, v.relativePiecesIn, v.absolutePiecesOut, v.relativePiecesOut);
}

} // namespace

bool operator==(const WwIdentification& a, const WwIdentification& b)
{
    return a.locale == b.locale && a.productInstanceUri == b.productInstanceUri &&
           a.manufacturer == b.manufacturer && a.manufacturerUri == b.manufacturerUri &&
           a.model == b.model && a.productCode == b.productCode &&
           a.hardwareRevision == b.hardwareRevision && a.softwareRevision == b.softwareRevision &&
           a.deviceClass == b.deviceClass && a.serialNumber == b.serialNumber &&
           a.yearOfConstruction == b.yearOfConstruction &&
           a.monthOfConstruction == b.monthOfConstruction &&
           sameOptionalTime(a.initialOperationDate, b.initialOperationDate) &&
           a.assetId == b.assetId && a.componentName == b.componentName &&
           a.location == b.location && a.locationPlant == b.locationPlant &&
           a.locationGPS == b.locationGPS && a.customerCompanyName == b.customerCompanyName;
}

bool operator==(const WwCapabilities& a, const WwCapabilities& b)
{
    // Only the flags word is compared; the two constants are static and so belong to no object.
    return a.flags == b.flags;
}

bool operator==(const WwManufacturerSpecific& a, const WwManufacturerSpecific& b)
{
    return a.lastProgramName == b.lastProgramName;
}

bool operator==(const WwFlags& a, const WwFlags& b)
{
    return fields(a) == fields(b);
}

bool operator==(const WwValues& a, const WwValues& b)
{
    return fields(a) == fields(b);
}

bool operator==(const WwBaseState& a, const WwBaseState& b)
{
    // flags, values and manufacturerSpecific are optionals, so a state that carries flags never
    // equals one that does not.
    return a.currentState == b.currentState && a.currentMode == b.currentMode &&
           a.flags == b.flags && a.values == b.values &&
           a.manufacturerSpecific == b.manufacturerSpecific;
}

bool operator==(const WwState& a, const WwState& b)
{
    // subStates compares as a QMap: the same unit names, each with an equal state.
    return a.machine == b.machine && a.subStates == b.subStates;
}

bool operator==(const WwBaseEventType& a, const WwBaseEventType& b)
{
    // localizedMessages compares as a QHash, so insertion order does not matter; contextInfo uses
    // QVariant's own ==.
    return a.message == b.message && a.messageId == b.messageId && a.category == b.category &&
           a.localizedMessages == b.localizedMessages && a.messageCode == b.messageCode &&
           a.contextInfo == b.contextInfo && a.pathParts == b.pathParts;
}
