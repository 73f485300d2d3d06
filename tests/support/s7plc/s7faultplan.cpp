/*
 * Decides faults for the simulated PLC from a list of phases and loss spells. add keeps three
 * parallel vectors in step (phases, hit counts and last hit times), and hits reads them by index.
 * connectionRequest and read scan the phases in the order they were added and return the first
 * that hits, so earlier phases win. Phases draw from the seeded generator only for a partial
 * share; exchange draws from a separate generator for the spells.
 */
#include "s7faultplan.h"

#include <algorithm>

S7FaultPlan::Phase S7FaultPlan::phase(qint64 fromMs, qint64 toMs, Fault fault, int parameter,
                                      int db)
{
    Phase p;
    p.fromMs = fromMs;
    // A negative end means open-ended. For example, phase(5000, -1, ...) lasts from 5 s to the
    // end.
    p.toMs = toMs < 0 ? std::numeric_limits<qint64>::max() : toMs;
    p.fault = fault;
    p.parameter = parameter;
    p.db = db;
    return p;
}

void S7FaultPlan::add(const Phase& phase)
{
    m_phases.append(phase);
    m_hits.append(0);
    m_lastHitMs.append(-1);
}

bool S7FaultPlan::isConnectionFault(Fault fault)
{
    return fault == Fault::RefuseConnection || fault == Fault::SilentOnConnect ||
           fault == Fault::Silent || fault == Fault::RejectSetup || fault == Fault::DelayConnect ||
           fault == Fault::SmallerPdu;
}

qint64 S7FaultPlan::exchange(qint64 atMs, qint64 workMs)
{
    // The request crosses the link, the PLC works, its answer crosses the link back.
    qint64 at = atMs;
    for (const LossSpell& spell : qAsConst(m_spells)) {
        // A lost exchange returns at once, so later spells are not asked about it.
        if (spell.lost(atMs, &m_linkRandom))
            return -1;
        // The request gets through at the latest time any spell allows. The answer leaves workMs
        // later and faces the spells again at that moment.
        at = std::max(at, spell.throughAtMs(atMs));
    }
    at += workMs;
    qint64 back = at;
    for (const LossSpell& spell : qAsConst(m_spells))
        back = std::max(back, spell.throughAtMs(at));
    // Returns a duration, not a time. For example, a start at 1000 with no spells and workMs 30
    // gives 30.
    return back - atMs;
}

int S7FaultPlan::pduAt(qint64 atMs) const
{
    for (const Phase& p : m_phases)
        if (p.fault == Fault::SmallerPdu && atMs >= p.fromMs && atMs < p.toMs)
            return p.parameter;
    return 0;
}

bool S7FaultPlan::hits(int phase, qint64 atMs)
{
    const Phase& p = m_phases.at(phase);
    // Outside [fromMs, toMs), or once count hits are used up, the phase passes without a draw.
    if (atMs < p.fromMs || atMs >= p.toMs || (p.count >= 0 && m_hits.at(phase) >= p.count))
        return false;
    // Drawn only for a share, so that adding a phase of every request leaves the draws of the
    // others as they were.
    if (p.perMillion < 1000000 && int(m_random() % 1000000u) >= p.perMillion)
        return false;
    ++m_hits[phase];
    m_lastHitMs[phase] = atMs;
    return true;
}

S7FaultPlan::Decision S7FaultPlan::connectionRequest(qint64 atMs)
{
    for (int i = 0; i < m_phases.size(); ++i) {
        const Phase& p = m_phases.at(i);
        // Only phases of every block decide connections. SmallerPdu is left to pduAt at setup.
        if (p.db < 0 && isConnectionFault(p.fault) && p.fault != Fault::SmallerPdu && hits(i, atMs))
            return {p.fault, p.parameter};
    }
    return {};
}

S7FaultPlan::Decision S7FaultPlan::read(qint64 atMs, int db, int start)
{
    for (int i = 0; i < m_phases.size(); ++i) {
        const Phase& p = m_phases.at(i);
        // A phase of db 100 with start -1 matches every read of db 100; with start 4 it matches
        // only reads from byte 4.
        const bool mine = p.db < 0 || (p.db == db && (p.start < 0 || p.start == start));
        if (!mine)
            continue;
        const bool alsoReads = p.fault == Fault::RefuseConnection || p.fault == Fault::Silent;
        // A connection fault of one block never hits its reads. Of the connection faults, only
        // RefuseConnection and Silent phases of every block hit reads.
        if (isConnectionFault(p.fault) && !(alsoReads && p.db < 0))
            continue;
        if (hits(i, atMs))
            return {p.fault, p.parameter};
    }
    return {};
}
