#pragma once

// The simulation that proves how LwS7 reads the parts of its PLCs: seeded fleets of PLCs and
// timelines of their parts, refreshes, block sizes, answer times and faults (single blips,
// random shares of failed reads, bursts, outages from a second to ten minutes, boot phases,
// flapping, program downloads, a part that never recovers, every fault the simulated PLC knows;
// links that lose answers at random, in bursts or in flapping spells, for one PLC or many at once;
// restarts with slow connection setups and a smaller PDU; blocks of several PDUs; answers in
// pieces), run in virtual time on the simulations' shared clock through the very reader,
// schedule and connection back-off each poller runs, against the PLC in virtual time
// (S7VirtualPlc) that plays the same fault plans as the simulated PLC on TCP. The oracles are
// the promises LwS7 owes every PLC:
//   - a healthy part is read at its refresh, and no more often;
//   - a part that failed once (after a minute without a failure) is read again at its next tick;
//   - after a fault ends, every part is read again within 10 s (or at its refresh, when that is
//     longer);
//   - a part's own failures leave the PLC's other parts nine of ten of their reads, beyond one
//     time-out and two tries of it;
//   - connects that fail begin a second apart at least, after the first two, and every connect
//     follows a connect or read that failed;
//   - the warnings of a fault are few: a constant number, not one per read or connect;
//   - a part read less than it asks for long is told, and the PLC told back only once told away.

#include "s7faultplan.h"
#include "s7virtualplc.h"

#include "tests/support/world/lossspell.h"

#include <QString>
#include <QStringList>
#include <QVector>

// One PLC of a fleet: its map, how it answers, its faults and the spells of its link.
struct S7PlcCase
{
    // Part i reads sizes.at(i) bytes (two when not given) of DB 100 + i every refreshes.at(i) ms.
    QVector<int> refreshes;
    QVector<int> sizes;
    S7VirtualPlc::Timing timing;
    QVector<S7FaultPlan::Phase> phases;
    QVector<LossSpell> spells;

    static int dbOf(int part) { return 100 + part; }
    int sizeOf(int part) const { return part < sizes.size() ? sizes.at(part) : 2; }
    // The PDUs a read of the part needs at the PDU size given, or the PLC's own.
    int pdusOf(int part, int pduBytes = 0) const;
};

struct S7SimulationCase
{
    quint32 seed = 0;
    // What the generator made, for the report.
    QString kind;
    QVector<S7PlcCase> plcs;
    qint64 runMs = 0;

    // The case as a line: kind, and each PLC's parts, timing, faults and spells.
    QString describe() const;
};

struct S7SimulationResult
{
    // Each broken promise with the PLC, the time and the part, empty when every oracle held.
    QStringList violations;
    qint64 reads = 0;
    qint64 failedReads = 0;
    qint64 connects = 0;
    qint64 failedConnects = 0;
    // Warning and info lines.
    qint64 lines = 0;
    // The slowest first good read after the end of a fault of a part read every 5 s or more often
    // (with no other fault near), -1 for none; and the fewest
    // reads, per mille of those without it, that a part kept beside a part that kept failing.
    qint64 slowestRecoveryMs = -1;
    int leastKeptPerMille = 1000;
    // Good reads of each part of the first PLC.
    QVector<qint64> goodReads;
    // With traced: every exchange with the first PLC and every warning, in order.
    QStringList trace;
};

namespace S7PartSimulation {

// The case the seed makes.
S7SimulationCase generate(quint32 seed);
// The case the seed makes of the kinds of the first generator alone (blips, random shares,
// bursts, outages, restarts, flapping, downloads, parts that never recover), as a seed found
// with it before the later kinds came makes it again.
S7SimulationCase generateFirstKinds(quint32 seed);
// Runs the case in virtual time and checks every oracle.
S7SimulationResult run(const S7SimulationCase& simulated, bool traced = false);
// The good reads of each part of the case's first PLC without any fault.
QVector<qint64> healthyReads(const S7SimulationCase& simulated);
// A smaller case that still breaks a promise: fewer PLCs and parts, fewer and shorter faults.
S7SimulationCase shrink(const S7SimulationCase& failing);

} // namespace S7PartSimulation
