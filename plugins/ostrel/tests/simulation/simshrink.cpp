/*
 * Shrinks a fleet that breaks a promise to a smaller one that still does, by removing machines and
 * then faults and keeping each removal after which a fresh simulation still fails. Passes repeat
 * until one removes nothing, within at most 300 runs and 20 s of wall time.
 */
#include "cloudsimulation.h"

#include <QElapsedTimer>

SimFleet shrinkFleet(const SimFleet& fleet)
{
    // A bounded effort: a large fleet takes a while per run.
    QElapsedTimer took;
    took.start();
    // Each candidate is run in a fresh simulation, so no state carries over from one run to the
    // next.
    const auto fails = [](const SimFleet& candidate) {
        CloudSimulation simulation(candidate);
        return !simulation.run().ok();
    };
    SimFleet smallest = fleet;
    int runs = 0;
    bool smaller = true;
    while (smaller && runs < 300 && took.elapsed() < 20000) {
        smaller = false;
        // Halves of the machines first, then single ones.
        for (size_t chunk = qMax<size_t>(1, smallest.machines.size() / 2); chunk >= 1; chunk /= 2) {
            for (size_t from = 0; from + chunk <= smallest.machines.size() && runs < 300 &&
                                  took.elapsed() < 20000;) {
                SimFleet candidate = smallest;
                candidate.machines.erase(candidate.machines.begin() + long(from),
                                         candidate.machines.begin() + long(from + chunk));
                ++runs;
                // When a removal keeps the failure, from stays where it is, because the next
                // machines have moved into the removed place. An empty fleet is never run, but
                // still counts against the run budget.
                if (!candidate.machines.empty() && fails(candidate)) {
                    smallest = candidate;
                    smaller = true;
                } else {
                    from += chunk;
                }
            }
            if (chunk == 1)
                break;
        }
        // This loop checks only the run count, not the elapsed time.
        for (size_t f = 0; f < smallest.faults.size() && runs < 300;) {
            SimFleet candidate = smallest;
            candidate.faults.erase(candidate.faults.begin() + long(f));
            ++runs;
            if (fails(candidate)) {
                smallest = candidate;
                smaller = true;
            } else {
                ++f;
            }
        }
    }
    return smallest;
}
