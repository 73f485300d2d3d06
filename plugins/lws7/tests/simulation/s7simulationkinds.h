#pragma once

// What the generators of the simulation's cases share: the names of faults, how long a case runs
// after its last fault, and the generator of the world beyond the first kinds.

#include "s7partsimulation.h"

#include <optional>

namespace S7PartSimulation {

// figures: with the phase's parameter, else the kind alone.
QString faultName(const S7FaultPlan::Phase& phase, bool figures = true);
// Long enough after the last fault for the oracles to see every part back at its refresh.
qint64 settleMs(const S7SimulationCase& c);
// The case of the world's kinds the seed makes, for one seed in three (else none): PLCs that
// answer within a millisecond to most of a second, blocks of one to several PDUs, links that lose
// answers at random, in bursts or in flapping spells, restarts with slow setups and a smaller PDU,
// answers in pieces, every fault the simulated PLC knows, and fleets that a fault meets at once.
std::optional<S7SimulationCase> generateWorld(quint32 seed);

} // namespace S7PartSimulation
