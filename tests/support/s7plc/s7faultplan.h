#pragma once

// A timeline of faults for the simulated PLC: which fault each connection request and each read
// gets at a given time, for every request or for the reads of one block, always, for a random
// share of them (from a seed, so a run is the same each time) or a number of times; and spells
// of loss on the link to it (see LossSpell), which every answer of the PLC crosses. The simulated
// PLC on TCP plays it against the real clock (S7SimulatedPlc::setFaultPlan), the simulation of the
// part schedule against a virtual one (S7VirtualPlc).

#include "s7simulatedplc.h"

#include "tests/support/world/lossspell.h"
#include "tests/support/world/worldrandom.h"

#include <QVector>

#include <limits>
#include <random>

class S7FaultPlan
{
public:
    using Fault = S7SimulatedPlc::Fault;

    struct Phase
    {
        qint64 fromMs = 0;
        qint64 toMs = std::numeric_limits<qint64>::max();
        Fault fault = Fault::None;
        int parameter = 0;
        // The reads it hits: of every block (db -1), or of db, from byte start unless start is -1.
        // Faults of the connection (refused, silent, a refused or slow setup) hit every
        // connection request of a phase of every block.
        int db = -1;
        int start = -1;
        // The share of the requests it hits, in parts per million, drawn from the plan's seed.
        int perMillion = 1000000;
        // How many requests it hits at most; -1 for no bound.
        int count = -1;
    };

    struct Decision
    {
        Fault fault = Fault::None;
        int parameter = 0;
    };

    explicit S7FaultPlan(quint32 seed = 1) : m_random(seed), m_linkRandom(seed ^ 0x9e3779b9u) {}

    // A phase of fault from fromMs to toMs (-1: to the end) for every request, or for the reads
    // of data block db.
    static Phase phase(qint64 fromMs, qint64 toMs, Fault fault, int parameter = 0, int db = -1);

    void add(const Phase& phase);
    const QVector<Phase>& phases() const { return m_phases; }
    // A spell of loss on the link to the PLC.
    void addSpell(const LossSpell& spell) { m_spells.append(spell); }
    const QVector<LossSpell>& spells() const { return m_spells; }
    // The fault a connection request gets at atMs: the first phase that hits it decides.
    Decision connectionRequest(qint64 atMs);
    // The fault a read of db from byte start gets at atMs. A PLC that refuses connections has
    // dropped the ones it had, so a read in a phase of RefuseConnection gets a reset, and one in
    // a phase of Silent no answer.
    Decision read(qint64 atMs, int db, int start);

    // What the link does to an exchange that begins at atMs and that the PLC answers after
    // workMs: lost (returns -1: no answer comes), or the milliseconds until its answer arrives,
    // workMs when no spell holds it.
    qint64 exchange(qint64 atMs, qint64 workMs);
    // The PDU size the PLC offers at a setup at atMs (SmallerPdu phases), 0 for its own.
    int pduAt(qint64 atMs) const;

    // When the phase last hit a request, -1 when it never did.
    qint64 lastHitMs(int phase) const { return m_lastHitMs.value(phase, -1); }

    // Faults of the connection request and the setup rather than of a read.
    static bool isConnectionFault(Fault fault);

private:
    bool hits(int phase, qint64 atMs);

    QVector<Phase> m_phases;
    QVector<int> m_hits;
    QVector<qint64> m_lastHitMs;
    std::mt19937 m_random;
    QVector<LossSpell> m_spells;
    // The draws of the spells at random, apart from the phases' so that a spell added leaves
    // their draws as they were.
    WorldRandom m_linkRandom;
};
