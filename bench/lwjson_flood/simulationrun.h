#pragma once

#include <QtGlobal>

// The longer run of the receiver's simulation: `cases` populations and timelines from `seed` on,
// at `scale` (more peers and addresses than the tests' cases), through the real receiver in
// virtual time with the tests' oracles. Prints the figures (cases, connections, messages, the
// waits of honest machines against the bound) and every failing seed with a smaller case that
// fails alike; returns the number of failing cases, or -1 when the run could not start. With
// `verbose`, prints each case's plan and outcome.
int simulationRun(quint64 seed, int cases, int scale, bool verbose);
