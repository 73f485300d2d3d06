#include "s7partsimulation.h"
#include "s7simulationkinds.h"

#include "tests/support/world/worldrandom.h"

#include <algorithm>
#include <iterator>

namespace S7PartSimulation {

namespace {

using Fault = S7FaultPlan::Fault;
using Phase = S7FaultPlan::Phase;

// Doubles the shortest refresh of the map until it asks a third of the PLC's time at most, at
// the smallest PDU, and twelve requests a second.
void balance(S7PlcCase* c)
{
    const auto share = [c](int answerMs) {
        double busy = 0;
        for (int i = 0; i < c->refreshes.size(); ++i)
            busy += double(c->pdusOf(i, 240)) * (answerMs + 1) / c->refreshes.at(i);
        return busy;
    };
    while (share(c->timing.answerMs) > 0.33 || 1000 * share(0) > 12.0)
        *std::min_element(c->refreshes.begin(), c->refreshes.end()) *= 2;
}

// The world beyond the first kinds, drawn from a source of its own so that the seeds of the
// first kinds make the same timelines as before: PLCs that answer within a millisecond to most
// of a second, blocks of one to several PDUs, links that lose answers at random, in bursts or in
// flapping spells, restarts with slow setups and a smaller PDU, answers in pieces, every fault
// the simulated PLC knows, and fleets of PLCs that a fault meets at once.
S7PlcCase worldMapOf(WorldRandom* r, int fewest, int most)
{
    S7PlcCase c;
    // Most PLCs answer within milliseconds; some take hundreds.
    c.timing.answerMs = int(r->chance(0.8) ? r->between(1, 40) : r->logBetween(40, 700));
    c.timing.connectMs = int(r->between(2, 20));
    static const int pdus[] = {240, 480, 480, 960};
    c.timing.pduBytes = pdus[r->between(0, 3)];
    static const int refreshes[] = {100, 200, 500, 1000, 1000, 2000, 5000, 10000, 60000};
    const int parts = int(r->between(fewest, most));
    for (int i = 0; i < parts; ++i) {
        c.refreshes.append(refreshes[r->between(0, 8)]);
        const double kind = r->real(0, 1);
        c.sizes.append(int(kind < 0.7   ? r->between(2, 64)
                           : kind < 0.9 ? r->between(65, 462)
                                        : r->between(463, 2400)));
    }
    balance(&c);
    return c;
}

// One fault of the given kind (0 to 5) on plc from startMs; returns where it ends.
qint64 addWorldFault(S7PlcCase* plc, WorldRandom* r, qint64 startMs, int kind, QString* name)
{
    const int parts = int(plc->refreshes.size());
    switch (kind) {
    case 0: {
        *name = QStringLiteral("a link losing answers at random");
        const qint64 to = startMs + r->logBetween(30000, 300000);
        plc->spells.append(LossSpell::atRandom(startMs, to, r->real(0.01, 0.10)));
        return to;
    }
    case 1: {
        *name = QStringLiteral("a link losing answers in bursts");
        const qint64 to = startMs + r->logBetween(30000, 300000);
        plc->spells.append(
            LossSpell::bursts(startMs, to, r->real(0.02, 0.2), r->logBetween(200, 3000), r));
        return plc->spells.last().lastUpMs();
    }
    case 2: {
        *name = QStringLiteral("a flapping link");
        const qint64 down = r->logBetween(300, 4000);
        plc->spells.append(LossSpell::flapping(startMs, startMs + r->logBetween(60000, 600000),
                                               down, down + r->logBetween(1000, 8000)));
        return plc->spells.last().lastUpMs();
    }
    case 3: {
        *name = QStringLiteral("a restart with slow setups and a smaller PDU");
        const qint64 back = startMs + r->logBetween(1000, 120000);
        plc->phases.append(S7FaultPlan::phase(
            startMs, back, r->chance(0.5) ? Fault::RefuseConnection : Fault::Silent));
        const qint64 slowTo = back + r->logBetween(5000, 300000);
        plc->phases.append(
            S7FaultPlan::phase(back, slowTo, Fault::DelayConnect, int(r->logBetween(100, 2500))));
        plc->phases.append(S7FaultPlan::phase(back, -1, Fault::SmallerPdu, 240));
        // A block that needs several PDUs then, if the map has none.
        if (std::all_of(plc->sizes.cbegin(), plc->sizes.cend(),
                        [](int size) { return size <= 222; }))
            plc->sizes[int(r->between(0, parts - 1))] = int(r->between(223, 1400));
        balance(plc);
        return slowTo;
    }
    case 4: {
        *name = QStringLiteral("answers in pieces");
        const qint64 to = startMs + r->logBetween(10000, 300000);
        plc->phases.append(S7FaultPlan::phase(
            startMs, to, Fault::AnswerInPieces, int(r->logBetween(5, 300)),
            r->chance(0.5) ? -1 : S7PlcCase::dbOf(int(r->between(0, parts - 1)))));
        return to;
    }
    default:
        break;
    }
    static const Fault all[] = {Fault::RefuseConnection,
                                Fault::SilentOnConnect,
                                Fault::RejectSetup,
                                Fault::SilentOnRead,
                                Fault::CloseAfterRequests,
                                Fault::DelayAnswer,
                                Fault::ItemError,
                                Fault::JobError,
                                Fault::ShortAnswer,
                                Fault::OversizedAnswer,
                                Fault::BadTpktLength,
                                Fault::ResetMidAnswer,
                                Fault::FragmentedAnswer,
                                Fault::CloseAfterAnswer,
                                Fault::DelayConnect,
                                Fault::Garbage,
                                Fault::Silent,
                                Fault::AnswerInPieces};
    const Fault fault = all[r->between(0, int(std::size(all)) - 1)];
    int parameter = 0;
    switch (fault) {
    case Fault::CloseAfterRequests:
        parameter = int(r->between(0, 3));
        break;
    case Fault::DelayAnswer:
        parameter = int(r->logBetween(10, 4000));
        break;
    case Fault::ItemError:
        parameter = r->chance(0.5) ? 0x05 : 0x0A;
        break;
    case Fault::JobError:
        parameter = 0x8500;
        break;
    case Fault::FragmentedAnswer:
        parameter = int(r->between(8, 64));
        break;
    case Fault::CloseAfterAnswer:
        parameter = int(r->between(0, 1));
        break;
    case Fault::DelayConnect:
        parameter = int(r->logBetween(10, 3500));
        break;
    case Fault::AnswerInPieces:
        parameter = int(r->logBetween(5, 500));
        break;
    default:
        break;
    }
    const bool onePart = !S7FaultPlan::isConnectionFault(fault) && r->chance(0.5);
    Phase p = S7FaultPlan::phase(startMs, -1, fault, parameter,
                                 onePart ? S7PlcCase::dbOf(int(r->between(0, parts - 1))) : -1);
    // The kind without its figures, so that the report counts the cases of a kind together.
    *name = QStringLiteral("%1 %2").arg(
        faultName(p, false), onePart ? QStringLiteral("of a part") : QStringLiteral("of the PLC"));
    qint64 end = startMs + 300000;
    const double how = r->real(0, 1);
    if (how < 0.25) {
        // For good.
    } else if (how < 0.5) {
        p.count = int(r->between(1, 3));
        end = startMs + 10000;
    } else if (how < 0.65) {
        p.perMillion = int(r->between(10000, 500000));
        end = p.toMs = startMs + r->logBetween(30000, 300000);
    } else {
        end = p.toMs = startMs + r->logBetween(1000, 300000);
    }
    plc->phases.append(p);
    return end;
}

} // namespace

std::optional<S7SimulationCase> generateWorld(quint32 seed)
{
    WorldRandom r(quint64(seed) * 0x9E3779B97F4A7C15ull + 0x51ed27ull);
    if (!r.chance(1.0 / 3.0))
        return std::nullopt;
    S7SimulationCase c;
    c.seed = seed;
    const qint64 start = r.between(2000, 30000);
    qint64 end = start;
    const int kind = int(r.between(0, 6));
    if (kind < 6) {
        c.plcs.append(worldMapOf(&r, 1, 8));
        end = addWorldFault(&c.plcs.first(), &r, start, kind, &c.kind);
    } else {
        // A fleet that one fault meets at once: every PLC lost, or their link's loss, the same
        // bursts for all; some of them with a fault of their own besides.
        const int plcs = int(r.between(2, 12));
        for (int i = 0; i < plcs; ++i)
            c.plcs.append(worldMapOf(&r, 1, 6));
        const int shared = int(r.between(0, 3));
        qint64 to = start + r.logBetween(1000, 300000);
        LossSpell spell = LossSpell::atRandom(start, to, r.real(0.01, 0.10));
        if (shared == 1)
            spell = LossSpell::bursts(start, to, r.real(0.02, 0.2), r.logBetween(200, 3000), &r);
        if (shared == 2) {
            const qint64 down = r.logBetween(300, 4000);
            spell = LossSpell::flapping(start, to, down, down + r.logBetween(1000, 8000));
        }
        const Fault outage = r.chance(0.5) ? Fault::RefuseConnection : Fault::Silent;
        c.kind = shared == 3 ? QStringLiteral("a fleet lost at once")
                             : QStringLiteral("a fleet on a link that loses answers");
        end = shared == 3 ? to : spell.lastUpMs();
        for (S7PlcCase& plc : c.plcs) {
            if (shared == 3)
                plc.phases.append(S7FaultPlan::phase(start, to, outage));
            else
                plc.spells.append(spell);
            if (r.chance(0.3)) {
                QString name;
                end = std::max(end, addWorldFault(&plc, &r, r.between(start, start + 120000),
                                                  int(r.between(0, 5)), &name));
            }
        }
    }
    c.runMs = end + settleMs(c);
    return c;
}

} // namespace S7PartSimulation
