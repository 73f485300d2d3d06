#pragma once

// The simulation that proves how LwS7 reads the parts of a PLC: seeded timelines of parts,
// refreshes and faults (single blips, random shares of failed reads, bursts, outages from a
// second to ten minutes, boot phases, flapping, program downloads, a part that never recovers),
// run in virtual time through the very reader, schedule and connection back-off the poller runs,
// against a PLC in virtual time (S7VirtualPlc) that plays the same fault plans as the simulated
// PLC on TCP. The oracles are the promises LwS7 owes a PLC:
//   - a healthy part is read at its refresh, and no more often;
//   - a part that failed once (after 30 s without a failure) is read again at its next tick;
//   - after a fault ends, every part is read within the larger of two refreshes and 10 s (ten
//     times its last try, where the part's own tries held the PLC for seconds: more frequent
//     tries would take more than a tenth of the PLC's time);
//   - a part that keeps failing takes at most a tenth of the PLC's time, beyond one time-out;
//   - connects that fail come a second apart at least, after the first two, and every connect
//     follows a connect or read that failed;
//   - the warnings of a fault are few: a constant number, not one per read or connect.

#include "s7faultplan.h"
#include "s7virtualplc.h"

#include <QString>
#include <QStringList>
#include <QVector>

struct S7SimulationCase
{
    quint32 seed = 0;
    // What the generator made, for the report.
    QString kind;
    // Part i reads two bytes of DB 100 + i at refreshes.at(i).
    QVector<int> refreshes;
    S7VirtualPlc::Timing timing;
    QVector<S7FaultPlan::Phase> phases;
    qint64 runMs = 0;

    static int dbOf(int part) { return 100 + part; }
    // The case as a line: kind, parts, timing and every phase.
    QString describe() const;
};

struct S7SimulationResult
{
    // Each broken promise with the time and the part, empty when every oracle held.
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
    // Good reads of each part.
    QVector<qint64> goodReads;
    // With traced: every exchange with the PLC and every warning, in order.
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
// The good reads of each part of the case's PLC without any fault.
QVector<qint64> healthyReads(const S7SimulationCase& simulated);
// A smaller case that still breaks a promise: fewer parts, fewer and shorter faults.
S7SimulationCase shrink(const S7SimulationCase& failing);

} // namespace S7PartSimulation
