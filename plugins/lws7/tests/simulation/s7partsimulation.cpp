/*
 * Runs the part-reading simulation for a generated case and checks each recorded PLC against the
 * oracles, collects counts and an optional trace of the first PLC, and shrinks a failing case. run
 * simulates the case as given and, when any PLC carried a lasting single-part fault, simulates it
 * again without those faults, so checkShare can compare the other parts' reads with that
 * reference. Records, partFaults and reference are all indexed by PLC in the case's order. shrink
 * calls run on every candidate it builds, so each shrinking step costs whole simulations.
 */
#include "s7partsimulation.h"

#include "s7simulationrecord.h"

#include "s7client.h"

#include <algorithm>
#include <limits>

namespace {

using Phase = S7FaultPlan::Phase;

// A fault of one part's reads that lasts: the other parts' reads beside it are compared with
// the same PLC without it.
bool lastsOnOnePart(const Phase& p)
{
    // A set db and a negative count: a fault of one part without a set number of reads.
    return p.db >= 0 && p.count < 0;
}

} // namespace

S7SimulationResult S7PartSimulation::run(const S7SimulationCase& simulated, bool traced)
{
    QStringList trace;
    std::vector<Record> records = simulate(simulated, traced ? &trace : nullptr);
    // The same fleet without the lasting faults of single parts.
    S7SimulationCase withoutPartFaults = simulated;
    std::vector<bool> partFaults;
    for (S7PlcCase& plc : withoutPartFaults.plcs) {
        const int before = plc.phases.size();
        plc.phases.erase(std::remove_if(plc.phases.begin(), plc.phases.end(), lastsOnOnePart),
                         plc.phases.end());
        // True for a PLC that lost at least one phase, marking which records need checkShare.
        partFaults.push_back(plc.phases.size() < before);
    }
    std::vector<Record> reference;
    // The reference run happens only when some PLC had such a fault; reference stays empty
    // otherwise and is only read where partFaults is true.
    if (std::find(partFaults.cbegin(), partFaults.cend(), true) != partFaults.cend())
        reference = simulate(withoutPartFaults, nullptr);

    S7SimulationResult result;
    for (size_t i = 0; i < records.size(); ++i) {
        Record& record = records.at(i);
        checkRefresh(&record);
        checkRecovery(&record, &result);
        checkNextTick(&record);
        checkTriedThroughLoss(&record);
        checkSlowSpells(&record);
        if (partFaults.at(i))
            checkShare(&record, reference.at(i), &result);
        checkConnects(&record, &result);
        checkLines(&record);
        checkTold(&record);
        // With several PLCs each violation is prefixed by its PLC's index; a single PLC's stay
        // bare.
        for (const QString& violation : qAsConst(record.violations))
            result.violations.append(records.size() > 1
                                         ? QStringLiteral("plc %1: %2").arg(i).arg(violation)
                                         : violation);
        result.lines += qint64(record.lines.size());
    }
    const Record& first = records.front();
    // Only the first PLC's exchanges go into the trace, after the lines simulate already wrote to
    // it.
    for (size_t i = 0; traced && i < first.exchanges.size(); ++i) {
        const Exchange& e = first.exchanges.at(i);
        trace.append(
            QStringLiteral("#%1 %2-%3 %4 %5")
                .arg(i)
                .arg(double(e.startMs) / 1000.0, 0, 'f', 3)
                .arg(double(e.endMs) / 1000.0, 0, 'f', 3)
                .arg(e.connect
                         ? QStringLiteral("connect")
                         : QStringLiteral("read part %1 (%2 PDUs)").arg(e.db - 100).arg(e.pdus))
                .arg(e.result == s7ErrOk ? QStringLiteral("ok")
                                         : QString::fromStdString(CliErrorText(e.result))));
    }
    result.trace = trace;
    for (const auto& reads : first.reads)
        result.goodReads.append(goodReads(reads));
    return result;
}

QVector<qint64> S7PartSimulation::healthyReads(const S7SimulationCase& simulated)
{
    S7SimulationCase healthy = simulated;
    // Keeps only the first PLC and drops its faults and link spells, leaving its refreshes, sizes
    // and timing as they were.
    healthy.plcs.resize(1);
    healthy.plcs.first().phases.clear();
    healthy.plcs.first().spells.clear();
    const std::vector<Record> records = simulate(healthy, nullptr);
    QVector<qint64> reads;
    for (const auto& part : records.front().reads)
        reads.append(goodReads(part));
    return reads;
}

S7SimulationCase S7PartSimulation::shrink(const S7SimulationCase& failing)
{
    S7SimulationCase smallest = failing;
    const auto stillFails = [](const S7SimulationCase& c) { return !run(c).violations.isEmpty(); };
    bool smaller = true;
    // Greedy: each round gathers candidates one step smaller and keeps the first that still fails;
    // the loop ends when no candidate fails.
    while (smaller) {
        smaller = false;
        std::vector<S7SimulationCase> tries;
        // Without one PLC.
        for (int i = 0; smallest.plcs.size() > 1 && i < smallest.plcs.size(); ++i) {
            S7SimulationCase c = smallest;
            c.plcs.removeAt(i);
            tries.push_back(c);
        }
        for (int i = 0; i < smallest.plcs.size(); ++i) {
            const S7PlcCase& plc = smallest.plcs.at(i);
            // Without one part (the phases of the later parts move down with them).
            for (int part = 0; plc.refreshes.size() > 1 && part < plc.refreshes.size(); ++part) {
                S7SimulationCase c = smallest;
                S7PlcCase& fewer = c.plcs[i];
                fewer.refreshes.removeAt(part);
                if (part < fewer.sizes.size())
                    fewer.sizes.removeAt(part);
                // The removed part's phases are dropped and those of higher blocks move down one,
                // so each phase stays on the same part; e.g. removing part 1 turns a phase on DB
                // 102 into one on DB 101.
                fewer.phases.clear();
                for (Phase p : plc.phases) {
                    if (p.db == S7PlcCase::dbOf(part))
                        continue;
                    if (p.db > S7PlcCase::dbOf(part))
                        --p.db;
                    fewer.phases.append(p);
                }
                tries.push_back(c);
            }
            // Without one fault, or with one that lasts half as long.
            for (int f = 0; f < plc.phases.size(); ++f) {
                S7SimulationCase without = smallest;
                without.plcs[i].phases.removeAt(f);
                tries.push_back(without);
                S7SimulationCase shorter = smallest;
                Phase& p = shorter.plcs[i].phases[f];
                // Open-ended phases and those of a second or less are not halved; e.g. a phase
                // from 2000 to 6000 ms is cut by 2000 to end at 4000, and the run is shortened by
                // the same amount.
                if (p.toMs != std::numeric_limits<qint64>::max() && p.toMs - p.fromMs > 1000) {
                    const qint64 cut = (p.toMs - p.fromMs) / 2;
                    p.toMs -= cut;
                    shorter.runMs -= cut;
                    tries.push_back(shorter);
                }
            }
            for (int s = 0; s < plc.spells.size(); ++s) {
                S7SimulationCase without = smallest;
                without.plcs[i].spells.removeAt(s);
                tries.push_back(without);
                const LossSpell& spell = plc.spells.at(s);
                // Spells are halved the same way, through cutAt at the new end, again shortening
                // the run by the cut.
                if (spell.toMs() - spell.fromMs() > 1000) {
                    S7SimulationCase shorter = smallest;
                    const qint64 cut = (spell.toMs() - spell.fromMs()) / 2;
                    shorter.plcs[i].spells[s] = spell.cutAt(spell.toMs() - cut);
                    shorter.runMs -= cut;
                    tries.push_back(shorter);
                }
            }
        }
        for (const S7SimulationCase& c : tries) {
            if (stillFails(c)) {
                smallest = c;
                smaller = true;
                break;
            }
        }
    }
    return smallest;
}
