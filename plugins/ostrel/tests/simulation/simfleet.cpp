/*
 * Builds reproducible simulated fleets from a seed and names their parts for failure messages. A
 * small wrapper over a Mersenne Twister draws every random choice in a fixed order, so a seed
 * always yields the same fleet as long as that order and the standard library stay the same.
 * generate first picks fleet-wide figures (size, stop, bounds, the mix of behaviours, the overall
 * rate), then draws each machine from them, then the faults; describe groups equal machines into
 * one counted line each.
 */
#include "simfleet.h"

#include <QMap>
#include <QStringList>

#include <cmath>
#include <random>

namespace {

// Standard distributions may give different numbers from one standard library to another, so a
// seed names a fleet only for a given library.
class Dice
{
public:
    explicit Dice(quint32 seed) : m_random(seed) {}
    double real(double from, double to)
    {
        return std::uniform_real_distribution<double>(from, to)(m_random);
    }
    qint64 whole(qint64 from, qint64 to)
    {
        // Both ends are included: whole(1, 2) gives 1 or 2.
        return std::uniform_int_distribution<qint64>(from, to)(m_random);
    }
    bool chance(double share) { return real(0, 1) < share; }
    // One of the weights' indexes, each as likely as its weight.
    int pick(const std::vector<double>& weights)
    {
        // Weights need not sum to one; a zero weight is never picked.
        return std::discrete_distribution<int>(weights.begin(), weights.end())(m_random);
    }

private:
    std::mt19937 m_random;
};

} // namespace

QString simMachineName(int index)
{
    return QStringLiteral("M%1").arg(index);
}

const char* simPutName(SimPut put)
{
    switch (put) {
    case SimPut::Good:
        return "stored";
    case SimPut::Refused:
        return "refused";
    case SimPut::Judged:
        return "judged";
    case SimPut::Silent:
        return "silent";
    case SimPut::Slow:
        return "slow";
    case SimPut::Flapping:
        return "flapping";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

const char* simAskName(SimAsk ask)
{
    switch (ask) {
    case SimAsk::Enabled:
        return "enabled";
    case SimAsk::Disabled:
        return "disabled";
    case SimAsk::Unanswered:
        return "unanswered";
    case SimAsk::Garbage:
        return "garbage";
    case SimAsk::Slow:
        return "slowly enabled";
    }
    return "";
}

SimFleet SimFleet::generate(quint32 seed, int mostMachines, qint64 longestMs, double rate)
{
    Dice dice(seed);
    SimFleet fleet;
    fleet.seed = seed;
    // Most fleets small, some of every size up to the most; some a crowd of machines in trouble,
    // each pushing enough that together they would fill every slot, beside a few good ones.
    const bool crowd = mostMachines >= 60 && dice.chance(0.05);
    // Outside a crowd the count is log-uniform, so small fleets dominate: with at most 1000
    // machines the exponent runs over 0 to ln 1001, about 6.9, and half the draws fall below 3.45,
    // giving e^3.45, about 31 machines or fewer.
    const int count =
        crowd ? int(dice.whole(60, qMin(300, mostMachines)))
              : qBound(1, int(std::exp(dice.real(0, std::log(double(mostMachines) + 1)))),
                       mostMachines);
    // Never under 20 s, even when longestMs is smaller.
    fleet.stopMs = dice.whole(20000, qMax<qint64>(20000, longestMs));
    fleet.keyIsNew = dice.chance(0.2);
    // Without this draw the bounds stay 0, which the fleet defines as the defaults.
    if (dice.chance(0.15)) {
        fleet.queueBound = int(dice.whole(20, 500));
        fleet.heldPerMachine = int(dice.whole(2, 50));
        fleet.heldInAll = int(dice.whole(10, 500));
    }

    // The mix of this fleet: how many are good, and what the others meet.
    const double goodShare = crowd ? dice.real(0.1, 0.4) : dice.chance(0.2) ? 1 : dice.real(0, 1);
    // Weights follow the order of the others array below: refused, judged, silent, slow, flapping.
    // A crowd never gets judged machines and leans towards silent ones.
    const std::vector<double> putWeights =
        crowd ? std::vector<double>{dice.real(0, 1), 0, dice.real(0.5, 1), dice.real(0, 0.5),
                                    dice.real(0, 0.5)}
              : std::vector<double>{dice.real(0, 1), dice.real(0, 0.3), dice.real(0, 1),
                                    dice.real(0, 1), dice.real(0, 1)};
    // Weights follow the order of the others array below: disabled, unanswered, garbage, slow;
    // about three fleets in ten ask well everywhere.
    const double askedWell = dice.chance(0.3) ? 1 : dice.real(0.3, 1);
    const std::vector<double> askWeights{dice.real(0, 0.5), dice.real(0, 1), dice.real(0, 1),
                                         dice.real(0, 1)};
    // Rows a second of the whole fleet, so that a case stays small and the good machines stay
    // within the window's capacity.
    const double fleetRate = dice.real(qMin(1.0, rate), rate);
    const qint64 pushUntil = dice.chance(0.7) ? fleet.stopMs : dice.whole(10000, fleet.stopMs);

    for (int i = 0; i < count; ++i) {
        SimMachine machine;
        // Every later draw depends on how many came before, so adding, removing or reordering a
        // draw here changes every fleet made from a given seed, including the seeds the tests
        // list.
        if (!dice.chance(goodShare)) {
            static const SimPut others[] = {SimPut::Refused, SimPut::Judged, SimPut::Silent,
                                            SimPut::Slow, SimPut::Flapping};
            machine.put = others[dice.pick(putWeights)];
        }
        if (!dice.chance(askedWell)) {
            static const SimAsk others[] = {SimAsk::Disabled, SimAsk::Unanswered, SimAsk::Garbage,
                                            SimAsk::Slow};
            machine.ask = others[dice.pick(askWeights)];
        }
        // Drawn for every machine and overwritten for slow ones, which keeps the number of draws
        // the same for each machine apart from the conditional picks.
        machine.answerMs = int(dice.whole(20, 150));
        if (machine.put == SimPut::Slow)
            machine.answerMs = int(dice.whole(2000, 5000));
        machine.askMs =
            int(machine.ask == SimAsk::Slow ? dice.whole(2000, 20000) : dice.whole(20, 200));
        machine.flapMs = int(dice.whole(2000, 10000));
        // Outside a crowd the rates average to the fleet's rate: with a fleet rate of 2 and 10
        // machines each gets 0.2 times 0.3 to 1.7, so 0.06 to 0.34 rows a second.
        machine.rate = crowd ? dice.real(0.1, machine.put == SimPut::Good ? 1 : 0.5)
                             : fleetRate / count * dice.real(0.3, 1.7);
        machine.fromMs = dice.chance(0.5) ? 0 : dice.whole(0, pushUntil / 2);
        machine.toMs = pushUntil;
        // At most one idle time per machine, 5 to 30 s long, and it may run past the end of
        // pushing.
        if (dice.chance(0.3)) {
            const qint64 from = dice.whole(machine.fromMs, pushUntil);
            machine.idle.emplace_back(from, from + dice.whole(5000, 30000));
        }
        // A few machines of a large fleet burst, so the fleet stays near its rate.
        if (dice.chance(qMin(0.3, 10.0 / count))) {
            const int bursts = int(dice.whole(1, 3));
            for (int b = 0; b < bursts; ++b) {
                // Uses the rate parameter, not the drawn fleet rate: with rate 60 and 100 machines
                // a troubled machine's burst is 5 to 18 rows, a good one's 2 to 20.
                const int rows = int(
                    machine.isGood() ? dice.whole(2, 20)
                                     : dice.whole(5, qMax<qint64>(5, qint64(rate * 30 / count))));
                machine.bursts.emplace_back(dice.whole(0, pushUntil), rows);
            }
        }
        machine.twoTables = dice.chance(0.3);
        fleet.machines.push_back(machine);
    }

    const int faults = dice.chance(0.5) ? 0 : int(dice.whole(1, 2));
    for (int f = 0; f < faults; ++f) {
        SimFault fault;
        // The number drawn is cast straight to the fault kind, so it depends on the kinds keeping
        // their order: no connection, refuse all, table down.
        fault.kind = SimFaultKind(dice.whole(0, 2));
        // No fault starts before 3 s, and one may last past the stop.
        fault.fromMs = dice.whole(3000, fleet.stopMs);
        fault.toMs = fault.fromMs + dice.whole(2000, 60000);
        fleet.faults.push_back(fault);
    }
    return fleet;
}

QString SimFleet::describe() const
{
    // A QMap keeps its keys sorted, so the kinds come out in alphabetical order with the count of
    // machines sharing each.
    QMap<QString, int> kinds;
    for (const SimMachine& machine : machines) {
        QString kind = QStringLiteral("%1, %2").arg(QLatin1String(simPutName(machine.put)),
                                                    QLatin1String(simAskName(machine.ask)));
        if (!machine.bursts.empty())
            kind += QStringLiteral(", bursts");
        if (!machine.idle.empty())
            kind += QStringLiteral(", idle");
        if (machine.twoTables)
            kind += QStringLiteral(", two tables");
        ++kinds[kind];
    }
    QStringList parts;
    // The two trailing placeholders are filled with empty strings when the key was not fetched or
    // the bounds are the defaults.
    parts << QStringLiteral("seed %1: %2 machines, stop at %3 ms%4%5")
                 .arg(seed)
                 .arg(machines.size())
                 .arg(stopMs)
                 .arg(keyIsNew ? QStringLiteral(", fetched key") : QString())
                 .arg(queueBound > 0 ? QStringLiteral(", bounds %1 rows, %2 held per machine, %3 "
                                                      "in all")
                                           .arg(queueBound)
                                           .arg(heldPerMachine)
                                           .arg(heldInAll)
                                     : QString());
    for (auto kind = kinds.cbegin(); kind != kinds.cend(); ++kind)
        parts << QStringLiteral("  %1 x %2").arg(kind.value()).arg(kind.key());
    // Indexed by the fault kind, so it has to follow the enumeration's order.
    static const char* const names[] = {"no connection", "every row refused",
                                        "the second table refused"};
    for (const SimFault& fault : faults) {
        parts << QStringLiteral("  %1 from %2 to %3 ms")
                     .arg(QLatin1String(names[int(fault.kind)]))
                     .arg(fault.fromMs)
                     .arg(fault.toMs);
    }
    return parts.join(QLatin1Char('\n'));
}
