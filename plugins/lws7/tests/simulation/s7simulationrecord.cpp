#include "s7simulationrecord.h"

#include "s7client.h"

#include <algorithm>

namespace S7PartSimulation {

namespace {

using Fault = S7FaultPlan::Fault;
using Phase = S7FaultPlan::Phase;

} // namespace

bool atThePlcsPace(const Exchange* previous)
{
    return previous && !previous->connect &&
           ((previous->result == s7ErrOk && previous->closedAfter) ||
            (!previous->firstOnConnection &&
             (previous->result == s7ErrTcpClosed || previous->result == s7ErrTcpReset)));
}

qint64 goodReads(const std::vector<Exchange>& reads, qint64 fromMs, qint64 toMs)
{
    return std::count_if(reads.cbegin(), reads.cend(), [&](const Exchange& e) {
        return e.result == s7ErrOk && e.startMs >= fromMs && e.startMs < toMs;
    });
}

void Record::findTroubles(const S7FaultPlan& plan)
{
    for (const Phase& p : plc.phases) {
        // No fault: a smaller PDU (the PLC serves every read, in more requests), answers in
        // fragments at once, and setups answered within the time-out, however slowly: a PLC
        // that takes seconds to set a connection up is back all the same.
        if (p.fault == Fault::SmallerPdu || p.fault == Fault::FragmentedAnswer ||
            (p.fault == Fault::DelayConnect && p.parameter < plc.timing.timeoutMs))
            continue;
        Trouble trouble;
        trouble.fromMs = p.fromMs;
        trouble.db = p.db;
        trouble.phase = &p;
        if (p.count < 0) {
            trouble.endMs = std::min(p.toMs, runMs);
            // Slow answers hold the PLC as long as the read they slowed down lasts.
            if (p.fault == Fault::DelayAnswer || p.fault == Fault::AnswerInPieces) {
                const auto [inFlight, after] = during(trouble.endMs, trouble.endMs + 1);
                if (inFlight != after && inFlight->startMs < trouble.endMs)
                    trouble.endMs = std::max(trouble.endMs, std::min(inFlight->endMs, runMs));
            }
        } else {
            // Where the exchange of its last hit ended.
            const qint64 lastHit = plan.lastHitMs(int(&p - plc.phases.data()));
            trouble.endMs = p.fromMs;
            if (lastHit >= 0) {
                const auto hit = std::partition_point(
                    exchanges.cbegin(), exchanges.cend(),
                    [lastHit](const Exchange& e) { return e.endMs <= lastHit; });
                trouble.endMs = hit == exchanges.cend() ? runMs : hit->endMs;
            }
        }
        troubles.push_back(trouble);
    }
    for (const LossSpell& spell : plc.spells) {
        Trouble trouble;
        trouble.fromMs = spell.fromMs();
        trouble.endMs = std::min(spell.lastUpMs(), runMs);
        troubles.push_back(trouble);
    }
}

bool Record::anyTroubleDuring(qint64 fromMs, qint64 toMs, const Trouble* except,
                              bool wideOnly) const
{
    return std::any_of(troubles.cbegin(), troubles.cend(), [&](const Trouble& t) {
        return &t != except && (!wideOnly || t.wide()) && t.fromMs < toMs && t.endMs > fromMs;
    });
}

std::pair<std::vector<Exchange>::const_iterator, std::vector<Exchange>::const_iterator>
Record::during(qint64 fromMs, qint64 toMs) const
{
    // One exchange follows the other, so both their starts and their ends are sorted.
    const auto first =
        std::partition_point(exchanges.cbegin(), exchanges.cend(),
                             [fromMs](const Exchange& e) { return e.endMs <= fromMs; });
    const auto last = std::partition_point(first, exchanges.cend(),
                                           [toMs](const Exchange& e) { return e.startMs < toMs; });
    return {first, last};
}

qint64 Record::busyWithOthers(qint64 fromMs, qint64 toMs, int db) const
{
    qint64 busy = 0;
    const auto [first, last] = during(fromMs, toMs);
    for (auto e = first; e != last; ++e) {
        if (e->db == db && !e->connect)
            continue;
        busy += std::max<qint64>(0, std::min(e->endMs, toMs) - std::max(e->startMs, fromMs));
    }
    return busy;
}

void Record::findPacedConnects()
{
    const Exchange* previous = nullptr;
    for (const Exchange& e : exchanges) {
        if (e.connect && !atThePlcsPace(previous))
            pacedConnects.push_back(e.startMs);
        previous = &e;
    }
}

bool Record::paceSpentAt(qint64 atMs) const
{
    qint64 connects = 1;
    for (auto it = pacedConnects.crbegin(); it != pacedConnects.crend(); ++it) {
        if (*it >= atMs)
            continue;
        if (1000 * ++connects > 3000 + (atMs - *it))
            return true;
    }
    return false;
}

qint64 Record::readMs(int part) const
{
    // At the smallest PDU the PLC offers in the run.
    int pdu = std::min(plc.timing.pduBytes, plc.timing.askedPduBytes);
    for (const Phase& p : plc.phases)
        if (p.fault == Fault::SmallerPdu)
            pdu = std::min(pdu, p.parameter);
    return qint64(plc.pdusOf(part, pdu)) * (plc.timing.answerMs + 1);
}

qint64 Record::setupMs(qint64 fromMs, qint64 toMs) const
{
    // Its setup answers at their slowest then.
    qint64 setup = plc.timing.connectMs;
    for (const Phase& p : plc.phases)
        if (p.fault == Fault::DelayConnect && p.parameter < plc.timing.timeoutMs &&
            p.fromMs <= toMs && p.toMs > fromMs)
            setup = std::max<qint64>(setup, plc.timing.connectMs + 2 * qint64(p.parameter));
    return setup;
}

qint64 Record::recoveryMs(qint64 endMs) const
{
    // The PLC's own time: to set a connection up, and to answer the reads of every part.
    return std::max(c_recoveryMs,
                    c_longestConnectWaitMs + setupMs(endMs, endMs + c_recoveryMs) + roundMs());
}

qint64 Record::roundMs() const
{
    qint64 round = 0;
    for (int part = 0; part < plc.refreshes.size(); ++part)
        round += readMs(part);
    return round;
}

void Record::fail(qint64 atMs, const QString& what)
{
    violations.append(QStringLiteral("at %1 s: %2").arg(double(atMs) / 1000.0).arg(what));
}

} // namespace S7PartSimulation
