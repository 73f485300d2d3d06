// The woodworking state of machines that do not deliver it themselves: state code to state,
// mode and flags, durations per state code, counters from the operating data, and the warning
// and alarm flags that follow the active notifications.

#include "lwtoopcuamapper.h"
#include "lwtoopcuamapper_p.h"

#include "datasets/generalv1.h"
#include "datasets/statev1.h"

#include <cmath>
#include <limits>

namespace {

// A machine can send negative, NaN or huge figures, and converting such a double to an unsigned
// integer is undefined. A counter cannot be negative, so those count as 0; a figure beyond the
// range stays at its top.
quint64 toCounter(double value)
{
    // The negated comparison also catches NaN, which fails every comparison.
    if (!(value > 0))
        return 0;
    // 2^64 is exactly representable as a double, while the largest quint64 is not, so anything at
    // or above 2^64 would not fit. Everything below it converts by truncation, e.g. 12.9 becomes
    // 12.
    constexpr double c_beyondRange = 18446744073709551616.0; // 2^64
    if (value >= c_beyondRange)
        return std::numeric_limits<quint64>::max();
    return quint64(value);
}

// The difference to the baseline, taken at the first figure; a figure that fell below its
// baseline (a machine whose counter was reset) counts from 0 again instead of wrapping to an
// absurd number.
quint64 relativeTo(double value, std::optional<quint64>& baseline)
{
    // The first figure only sets the baseline (clamped by toCounter) and reports 0. Example: 2.5 h
    // is 9,000,000 ms as the baseline; a later 3 h gives 1,800,000, and a later 2 h gives a
    // negative difference and so 0.
    if (!baseline) {
        baseline = toCounter(value);
        return 0;
    }
    return toCounter(value - double(*baseline));
}

} // namespace

WwFlags defaultWwFlags()
{
    WwFlags flags;
    flags.workpiecePresent = false;
    flags.moving = false;
    flags.recipeInRun = false;
    flags.recipeInSetup = false;
    flags.energySaving = false;
    flags.feedRuns = false;
    return flags;
}

WwValues defaultWwValues()
{
    WwValues values;
    values.relativeStandbyTime = 0;
    values.relativeWorkingTime = 0;
    values.relativeErrorTime = 0;
    values.absoluteMachineOnTime = 0;
    values.relativeMachineOnTime = 0;
    values.absolutePowerPresentTime = 0;
    values.relativePowerPresentTime = 0;
    values.relativeProductionTime = 0;
    values.relativeProductionWithoutWorkpieceTime = 0;
    values.absoluteLength = 0;
    values.relativeLength = 0;
    values.absolutePiecesOut = 0;
    values.relativePiecesOut = 0;
    return values;
}

WwState LwToOpcUaMapper::machineState(const QString& machine) const
{
    // For an unknown machine, machines.value returns a default MachineData without inserting it.
    // The copy then gets the default flag and value blocks filled in, so callers can dereference
    // flags and values.
    WwState state = machines.value(machine).state;
    if (!state.machine.flags)
        state.machine.flags = defaultWwFlags();
    if (!state.machine.values)
        state.machine.values = defaultWwValues();
    return state;
}

void LwToOpcUaMapper::storeAndEmit(const QDateTime& timestamp, const QString& machine,
                                   const QString& source, const WwState& state)
{
    // Storing before emitting means a receiver that feeds this processor again starts from the new
    // state.
    machineEntry(machine).state = state;
    emit dataProcessed(timestamp, machine, source, QVariant::fromValue(state));
}

void LwToOpcUaMapper::handleState(const QDateTime& timestamp, const QString& machine,
                                  const QString& source, const StateV1& data)
{
    // This works on a copy with the defaults filled in. Flags and values are references into that
    // copy, and the copy is stored and emitted at the end whatever the code was.
    WwState state = machineState(machine);
    WwBaseState& base = state.machine;
    WwFlags& flags = *base.flags;
    WwValues& values = *base.values;
    MachineData& entry = machineEntry(machine);
    const qint64 current = now();

    // The first code naming a timer only starts it; each later one adds the time since.
    const auto addDuration = [current](Stopwatch& timer, std::optional<quint64>& value) {
        // Example: code 2 at 0 ms starts the production and working timers, and code 2 again at
        // 5000 ms adds 5000 to both durations. The time counted is always since that timer's last
        // start, whatever codes came in between.
        if (timer.isValid())
            value = value.value_or(0) + quint64(timer.restart(current));
        else
            timer.start(current);
    };
    const auto setRunning = [&flags]() {
        flags.machineOn = true;
        flags.machineInitialized = true;
        flags.powerPresent = true;
        flags.calibrated = true;
    };

    switch (data.state) {
    // This case only logs; the state is still stored and emitted unchanged.
    case 0:
        qCWarning(lcLwToOpcUaMapper) << "StateV1/EvMachineStateUndefined unhandled";
        break;
    case 1:
        // Code 1 is also what markOfflineMachines feeds. It replaces only the flags, leaving the
        // values, counters and timers as they were.
        base.currentState = 0;
        base.currentMode = 0;
        flags = defaultWwFlags();
        break;
    case 2:
        base.currentState = 3;
        base.currentMode = 1;
        setRunning();
        flags.workpiecePresent = true;
        flags.moving = true;
        flags.recipeInRun = true;
        flags.feedRuns = true;
        flags.error = false;
        flags.energySaving = false;
        addDuration(entry.productionTimer, values.relativeProductionTime);
        addDuration(entry.workingTimer, values.relativeWorkingTime);
        break;
    case 3:
        // No duration is added for this code.
        base.currentState = 3;
        base.currentMode = 4;
        setRunning();
        flags.recipeInRun = true;
        flags.recipeInSetup = true;
        flags.error = false;
        flags.energySaving = false;
        break;
    case 4:
        base.currentState = 3;
        base.currentMode = 5;
        setRunning();
        flags.energySaving = true;
        flags.error = false;
        flags.moving = false;
        flags.recipeInRun = false;
        flags.recipeInSetup = false;
        flags.feedRuns = false;
        addDuration(entry.standbyTimer, values.relativeStandbyTime);
        break;
    case 5:
        base.currentState = 2;
        base.currentMode = 1;
        setRunning();
        flags.feedRuns = true;
        flags.error = false;
        flags.workpiecePresent = false;
        flags.moving = false;
        flags.recipeInRun = false;
        flags.recipeInSetup = false;
        flags.energySaving = false;
        addDuration(entry.productionWithoutWorkpieceTimer,
                    values.relativeProductionWithoutWorkpieceTime);
        addDuration(entry.workingTimer, values.relativeWorkingTime);
        break;
    case 6:
    case 7:
        // Codes 6 and 7 keep the previous mode. Only code 7 sets error and counts error time; code
        // 6 leaves error as it was.
        base.currentState = 4;
        setRunning();
        flags.moving = false;
        flags.recipeInRun = false;
        flags.recipeInSetup = false;
        flags.feedRuns = false;
        if (data.state == 7) {
            flags.error = true;
            addDuration(entry.errorTimer, values.relativeErrorTime);
        }
        break;
    default:
        // Codes the machines do not define change nothing; the validator reports them.
        break;
    }
    storeAndEmit(timestamp, machine, source, state);
}

void LwToOpcUaMapper::handleOperatingData(const QDateTime& timestamp, const QString& machine,
                                          const QString& source, const GeneralV1& data)
{
    WwState state = machineState(machine);
    WwValues& values = *state.machine.values;
    MachineData& entry = machineEntry(machine);

    // Operating hours become milliseconds, and both absolute times take the same figure. Each
    // relative time keeps its own baseline, taken from the first operating data seen for this
    // machine.
    const double hoursInMs = data.opHours * 3600000.0;
    const quint64 onTime = toCounter(hoursInMs);
    values.absoluteMachineOnTime = onTime;
    values.relativeMachineOnTime = relativeTo(hoursInMs, entry.machineOnBase);
    values.absolutePowerPresentTime = onTime;
    values.relativePowerPresentTime = relativeTo(hoursInMs, entry.powerPresentBase);

    values.absolutePiecesOut = data.opPerfQ;
    // The comparison keeps a figure below its baseline at 0, as relativeTo does for the other
    // counters.
    if (entry.piecesOutBase) {
        values.relativePiecesOut =
            data.opPerfQ >= *entry.piecesOutBase ? data.opPerfQ - *entry.piecesOutBase : 0;
    } else {
        entry.piecesOutBase = data.opPerfQ;
        values.relativePiecesOut = 0;
    }

    // The figure is scaled by 1000 into the millimetre counter; e.g. 12.5 gives 12500.
    const double lengthInMm = data.opPerfF * 1000.0;
    values.absoluteLength = toCounter(lengthInMm);
    values.relativeLength = relativeTo(lengthInMm, entry.lengthBase);

    storeAndEmit(timestamp, machine, source, state);
}

void LwToOpcUaMapper::applyAddedNotification(const QDateTime& timestamp, const QString& machine,
                                             const QString& source, qint32 type)
{
    // Only types 2 and 3 affect the flags; any other type emits no state.
    if (type != 2 && type != 3)
        return;
    WwState state = machineState(machine);
    // Type 2 always sets warning. Type 3 sets alarm, except while the stored currentState is 4,
    // where it returns before storing, so no state is emitted.
    if (type == 2) {
        state.machine.flags->warning = true;
    } else {
        // An error while the machine is already in its error state adds nothing new.
        if (machines.value(machine).state.machine.currentState == 4)
            return;
        state.machine.flags->alarm = true;
    }
    storeAndEmit(timestamp, machine, source, state);
}

void LwToOpcUaMapper::applyRemovedNotification(const QDateTime& timestamp, const QString& machine,
                                               const QString& source)
{
    WwState state = machineState(machine);
    // The flags are recomputed from what is still active rather than cleared, because another
    // notification of the same type can remain. With two warnings active, removing one leaves
    // warning true.
    state.machine.flags->warning = hasActiveWarning(machine);
    state.machine.flags->alarm = hasActiveError(machine);
    storeAndEmit(timestamp, machine, source, state);
}

void LwToOpcUaMapper::applyRemovedAllNotifications(const QDateTime& timestamp,
                                                   const QString& machine, const QString& source)
{
    WwState state = machineState(machine);
    // Both flags are cleared outright, since the clear-all has already emptied both notification
    // tables.
    state.machine.flags->warning = false;
    state.machine.flags->alarm = false;
    storeAndEmit(timestamp, machine, source, state);
}

bool LwToOpcUaMapper::hasActiveNotification(const QString& machine, qint32 type) const
{
    // The lookup is const, so an unknown machine yields false without creating an entry. Both
    // tables are scanned linearly, and storeNotification keeps them at most
    // c_maxActiveNotifications entries together.
    const auto it = machines.constFind(machine);
    if (it == machines.constEnd())
        return false;
    for (const ActiveNotification& active : it->notifications) {
        if (active.notification.type == type)
            return true;
    }
    for (const ActiveNotification& active : it->notificationsWithoutId) {
        if (active.notification.type == type)
            return true;
    }
    return false;
}

bool LwToOpcUaMapper::hasActiveWarning(const QString& machine) const
{
    return hasActiveNotification(machine, 2);
}

bool LwToOpcUaMapper::hasActiveError(const QString& machine) const
{
    return hasActiveNotification(machine, 3);
}
