#pragma once

#include <QtGlobal>

// The simulation of LwS7's part schedule (see S7PartSimulation) over many more generated
// timelines than the test runs: `cases` of them from seed `firstSeed` on. Prints, per kind of
// timeline, the cases and those that broke a promise (each shrunk), and the figures over all:
// simulated time, reads, connects, lines, the slowest return of a part after a fault and the
// fewest reads a part kept beside a part that kept failing. Returns 0 when every promise held, 2
// when not.
int runSimulation(int cases, quint32 firstSeed);
