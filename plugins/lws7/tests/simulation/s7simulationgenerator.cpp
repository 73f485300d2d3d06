/*
 * Builds a simulation case from a seed: one PLC's parts, each with a refresh period, a timeline of
 * fault phases, and a run length that leaves time to settle after the last fault. The generate
 * function tries the world generator first, then a second family drawn from its own random stream,
 * then the first kinds, so each seed always yields the same case. Each generator draws integers,
 * log-uniform spreads and table entries from a Mersenne Twister, and turns ReadKind entries into
 * phases. The file also describes cases as text, names faults, and counts the PDUs a part's read
 * needs.
 */
#include "s7partsimulation.h"
#include "s7simulationkinds.h"

#include "tests/support/world/worldrandom.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace {

using namespace S7PartSimulation;
using Fault = S7FaultPlan::Fault;
using Phase = S7FaultPlan::Phase;

// A named fault with the parameter that phase() passes on to S7FaultPlan::phase together with the
// fault.
struct ReadKind
{
    const char* name;
    Fault fault;
    int parameter;
};
// How a read of a part fails.
const ReadKind c_readKinds[] = {
    {"refused", Fault::ItemError, 0x05},
    {"time-out", Fault::SilentOnRead, 0},
    {"late answer", Fault::DelayAnswer, 3500},
    {"garbage", Fault::Garbage, 0},
    {"closed at the read", Fault::CloseAfterRequests, 0},
    // Within the client's time-out: good data, late. Not a failure, but beyond the time-out a
    // quick PLC's reads are given.
    {"slow answer", Fault::DelayAnswer, 2500},
};
// How a whole PLC is away: refusing connects (a restart), silent, or closing every connection
// after the setup.
const ReadKind c_outageKinds[] = {
    {"refused connects", Fault::RefuseConnection, 0},
    {"silent", Fault::Silent, 0},
    {"closed after the setup", Fault::CloseAfterRequests, 0},
};

// How every read fails right after the connect: the stream broken, or the read refused.
const ReadKind c_failuresAfterConnect[] = {{"garbage", Fault::Garbage, 0},
                                           {"short answer", Fault::ShortAnswer, 0},
                                           {"oversized answer", Fault::OversizedAnswer, 0},
                                           {"refused", Fault::ItemError, 0x05}};
// Used for a single part's data block, with a lasting fault one time in two.
const ReadKind c_closedAfterAnswer{"closed after the answer", Fault::CloseAfterAnswer, 0};

QString spellName(const LossSpell& spell)
{
    switch (spell.pattern()) {
    case LossSpell::Pattern::AtRandom:
        return QStringLiteral("%1 % lost at random").arg(100.0 * spell.share(), 0, 'f', 1);
    case LossSpell::Pattern::Bursts:
        return QStringLiteral("lost in %1 bursts (%2 % of the time)")
            .arg(spell.downs().size())
            .arg(100.0 * spell.share(), 0, 'f', 1);
    // Held time is the first down's end minus the spell's start, and the period is the gap between
    // the starts of the first two downs. For example, a start of 1000 with downs (1000,1400) and
    // (2000,2400) gives "held 400 ms of every 1000 ms".
    case LossSpell::Pattern::Flapping:
        return QStringLiteral("held %1 ms of every %2 ms")
            .arg(spell.downs().empty() ? 0 : spell.downs().front().second - spell.fromMs())
            .arg(spell.downs().size() < 2
                     ? 0
                     : spell.downs().at(1).first - spell.downs().front().first);
    }
    // Reached only for a pattern value outside the enumerators.
    return QString();
}

class Generator
{
public:
    explicit Generator(quint32 seed) : m_random(seed) {}

    // Both ends are inclusive: pick(1, 40) yields one of 40 values. The caller must pass high >=
    // low.
    int pick(int low, int high) { return low + int(m_random() % quint32(high - low + 1)); }
    // Spread evenly over the orders of magnitude between low and high.
    qint64 spread(qint64 low, qint64 high)
    {
        // The share lies in [0, 1) in steps of a millionth, so the result runs from low up to just
        // under high. For example, spread(1000, 120000) with a share of 0.5 gives about 10954. The
        // low bound must be positive.
        const double share = double(m_random() % 1000000u) / 1000000.0;
        return qint64(double(low) * std::pow(double(high) / double(low), share));
    }
    template <typename T, size_t N> const T& among(const T (&items)[N])
    {
        // Returns a reference into the array, so the static tables' entries are referred to, not
        // copied.
        return items[m_random() % N];
    }

private:
    std::mt19937 m_random;
};

// A db of -1 puts the fault on the whole PLC; describe() then names no part.
Phase phase(qint64 fromMs, qint64 toMs, const ReadKind& kind, int db = -1)
{
    return S7FaultPlan::phase(fromMs, toMs, kind.fault, kind.parameter, db);
}

// A map of fewest to most parts, read at some twelve reads a second at most, as a PLC's map asks
// of it, answered within 1 to 40 ms.
S7PlcCase mapOf(Generator* g, int fewest, int most)
{
    S7PlcCase c;
    c.timing.answerMs = g->pick(1, 40);
    // 1000 appears twice, so a one-second refresh is drawn twice as often as any other.
    static const int refreshes[] = {100, 200, 500, 1000, 1000, 2000, 5000, 10000, 60000};
    const int parts = g->pick(fewest, most);
    for (int i = 0; i < parts; ++i)
        c.refreshes.append(g->among(refreshes));
    const auto readsASecond = [&c] {
        double reads = 0;
        for (int refresh : c.refreshes)
            reads += 1000.0 / refresh;
        return reads;
    };
    // Doubles the shortest refresh until the parts' reads add up to 12 a second or fewer. For
    // example, {100,100,100} at 30 reads a second passes through 25, 20, 15 and 12.5, and stops at
    // {400,400,200} with 10. Each doubling lowers the sum, so the loop ends.
    while (readsASecond() > 12.0)
        *std::min_element(c.refreshes.begin(), c.refreshes.end()) *= 2;
    return c;
}

// A case of the one PLC plc.
S7SimulationCase caseOf(quint32 seed, const S7PlcCase& plc)
{
    S7SimulationCase c;
    c.seed = seed;
    c.plcs.append(plc);
    return c;
}

// The timelines found since the first generator, drawn from a generator of their own so that a
// seed of the first makes the same timeline as before: a spell of slow answers of the whole PLC;
// every read failing right after the connect on maps of up to 30 parts; a PLC flapping for
// minutes; a part after whose answer the PLC ends the connection; a part that fails at random.
std::optional<S7SimulationCase> generateMore(quint32 seed)
{
    // The seed is mixed with wrapping 32-bit arithmetic, so this stream differs from the
    // Generator(seed) used by generateFirstKinds.
    Generator g(seed * 2654435761u + 0x7f4a7c15u);
    // Three seeds in four return nothing here and fall through to generateFirstKinds.
    if (g.pick(0, 3) != 0)
        return std::nullopt;
    const int kind = g.pick(0, 4);
    // Kind 1 gets a map of 3 to 30 parts; every other kind gets 1 to 6.
    S7SimulationCase c = caseOf(seed, mapOf(&g, kind == 1 ? 3 : 1, kind == 1 ? 30 : 6));
    S7PlcCase& plc = c.plcs.first();
    const qint64 start = g.pick(2000, 30000);
    // These draws happen before the switch for every kind, so each later draw depends on them.
    // Reordering them changes the timeline every seed produces.
    const int part = g.pick(0, int(plc.refreshes.size()) - 1);
    const int db = S7PlcCase::dbOf(part);
    // A fault from start on for good (one time in oneIn) or for shortest to longest ms; returns
    // when the oracles may look at the PLC as after it.
    const auto lastingOrFor = [&](const ReadKind& fault, int onDb, int oneIn, qint64 shortest,
                                  qint64 longest) {
        // A fault that lasts for good has no end, so the oracles are given 300 s after its start
        // instead.
        if (g.pick(0, oneIn - 1) == 0) {
            plc.phases.append(phase(start, std::numeric_limits<qint64>::max(), fault, onDb));
            return start + 300000;
        }
        const qint64 to = start + g.spread(shortest, longest);
        plc.phases.append(phase(start, to, fault, onDb));
        return to;
    };
    qint64 end = start;
    switch (kind) {
    case 0: {
        c.kind = QStringLiteral("a spell of slow answers of the PLC");
        // Within the client's time-out, slower than four times a quick PLC's answers.
        const ReadKind slow{"slow answer", Fault::DelayAnswer, g.pick(1200, 2900)};
        const int spells = g.pick(1, 2);
        for (int i = 0; i < spells; ++i) {
            // A second spell begins 60 s to 900 s after the first one ends.
            const qint64 from = end + (i == 0 ? 0 : g.spread(60000, 900000));
            end = from + g.spread(10000, 300000);
            plc.phases.append(phase(from, end, slow));
        }
        break;
    }
    case 1: {
        c.kind = QStringLiteral("every read failing right after the connect");
        end = lastingOrFor(g.among(c_failuresAfterConnect), -1, 3, 5000, 600000);
        break;
    }
    case 2: {
        c.kind = QStringLiteral("a PLC flapping for minutes");
        const ReadKind& outage = g.among(c_outageKinds);
        const qint64 away = g.spread(300, 3000);
        const qint64 back = g.spread(300, 5000);
        const qint64 until = start + g.spread(120000, 600000);
        // Appends an outage of away ms every away + back ms while a phase's start is before until.
        // For example, a start of 5000 with away 1000, back 2000 and until 11000 gives phases
        // 5000-6000 and 8000-9000, and end becomes 9000.
        for (end = start; end < until; end += away + back)
            plc.phases.append(phase(end, end + away, outage));
        end = plc.phases.last().toMs;
        break;
    }
    case 3: {
        c.kind = QStringLiteral("the PLC ending the connection after a part's answer");
        end = lastingOrFor(c_closedAfterAnswer, db, 2, 1000, 300000);
        break;
    }
    default: {
        c.kind = QStringLiteral("a part that fails at random");
        end = start + 300000;
        Phase flapping = phase(start, std::numeric_limits<qint64>::max(), g.among(c_readKinds), db);
        // Between 10 % and 90 % of the part's reads fail, as describe() prints perMillion divided
        // by 10000 as a percent.
        flapping.perMillion = g.pick(100000, 900000);
        plc.phases.append(flapping);
        break;
    }
    }
    // The settle time is at least 60 s, or three times the longest refresh.
    c.runMs = end + settleMs(c);
    return c;
}

} // namespace

S7SimulationCase S7PartSimulation::generate(quint32 seed)
{
    // The order decides which generator owns a seed: only seeds the world generator declines reach
    // generateMore, and only those it also declines reach the first kinds.
    if (std::optional<S7SimulationCase> world = generateWorld(seed))
        return *world;
    if (std::optional<S7SimulationCase> more = generateMore(seed))
        return *more;
    return generateFirstKinds(seed);
}

S7SimulationCase S7PartSimulation::generateFirstKinds(quint32 seed)
{
    Generator g(seed);
    S7SimulationCase c = caseOf(seed, mapOf(&g, 1, 6));
    S7PlcCase& plc = c.plcs.first();
    const int parts = int(plc.refreshes.size());
    // Only the refreshes matter to the settle time, so computing it before any phase exists gives
    // the same value.
    const qint64 settle = settleMs(c);
    const qint64 start = g.pick(2000, 30000);
    const int part = g.pick(0, parts - 1);
    const int db = S7PlcCase::dbOf(part);
    // The read kind and the outage kind are drawn for every case, whether or not it uses them,
    // which keeps the later draws in the same order.
    const ReadKind& kind = g.among(c_readKinds);
    const ReadKind& outage = g.among(c_outageKinds);
    qint64 end = start;

    switch (g.pick(0, 7)) {
    case 0: {
        c.kind = QStringLiteral("a single blip");
        Phase blip = phase(start, std::numeric_limits<qint64>::max(), kind, db);
        // A count of 1 lets the fault hit a single read, although the phase never ends.
        blip.count = 1;
        plc.phases.append(blip);
        end = start + 10000;
        break;
    }
    case 1: {
        c.kind = QStringLiteral("a random share of failed reads");
        end = start + g.pick(30, 180) * 1000;
        Phase share = phase(start, end, kind);
        // Between 1 % and 5 % of all the PLC's reads fail.
        share.perMillion = g.pick(10000, 50000);
        plc.phases.append(share);
        break;
    }
    case 2:
        c.kind = QStringLiteral("a burst of failures of one part");
        end = start + g.spread(1000, 120000);
        plc.phases.append(phase(start, end, kind, db));
        break;
    case 3:
        c.kind = QStringLiteral("an outage");
        end = start + g.spread(1000, 600000);
        plc.phases.append(phase(start, end, outage));
        break;
    case 4: {
        c.kind = QStringLiteral("a restart with a boot phase");
        const qint64 booting = start + g.spread(1000, 60000);
        end = booting + g.spread(5000, 120000);
        // Entry 0 of the outage kinds refuses connects; after it, the PLC accepts connects but
        // reads are refused, time out, or are closed.
        plc.phases.append(phase(start, booting, c_outageKinds[0]));
        static const ReadKind boots[] = {c_readKinds[0], c_readKinds[1], c_readKinds[4]};
        plc.phases.append(phase(booting, end, g.among(boots)));
        break;
    }
    case 5: {
        c.kind = QStringLiteral("a flapping PLC");
        const int cycles = g.pick(3, 10);
        for (int i = 0; i < cycles; ++i) {
            const qint64 away = g.spread(1000, 10000);
            // The first phase starts at start, because end begins there; each gap back is 1 s to
            // 20 s.
            plc.phases.append(phase(end, end + away, outage));
            end += away + g.pick(1, 20) * 1000;
        }
        end = plc.phases.last().toMs;
        break;
    }
    case 6:
        c.kind = QStringLiteral("every block refused (a program download)");
        end = start + g.pick(5, 90) * 1000;
        // Entry 0 of the read kinds refuses every read of the whole PLC.
        plc.phases.append(phase(start, end, c_readKinds[0]));
        break;
    default:
        c.kind = QStringLiteral("a part that keeps failing");
        end = start + 300000;
        plc.phases.append(phase(start, std::numeric_limits<qint64>::max(), kind, db));
        // A second one beside it, failing otherwise.
        if (parts > 2 && g.pick(0, 2) == 0) {
            c.kind = QStringLiteral("two parts that keep failing");
            // Adding 1 to parts - 1 modulo parts never lands on part itself. For example, with 4
            // parts, part 3 and a pick of 2, the second part is 1.
            const int second = (part + g.pick(1, parts - 1)) % parts;
            plc.phases.append(phase(start, std::numeric_limits<qint64>::max(), g.among(c_readKinds),
                                    S7PlcCase::dbOf(second)));
        }
        if (g.pick(0, 1) == 1) {
            // Half the time, an outage of the whole PLC begins 30 s to 200 s after the failures
            // start.
            const qint64 from = start + g.pick(30, 200) * 1000;
            plc.phases.append(phase(from, from + g.spread(1000, 60000), outage));
        }
        break;
    }
    c.runMs = end + settle;
    return c;
}
QString S7SimulationCase::describe() const
{
    // A fleet's PLCs are many, and a PLC flapping for minutes has many phases, alike.
    constexpr int c_plcsTold = 4;
    // Only the first 4 PLCs and the first 6 phases of each are spelled out; the rest are counted.
    constexpr int c_phasesTold = 6;
    QStringList told;
    for (int i = 0; i < plcs.size() && i < c_plcsTold; ++i) {
        const S7PlcCase& plc = plcs.at(i);
        QStringList parts;
        for (int part = 0; part < plc.refreshes.size(); ++part)
            parts.append(plc.sizes.isEmpty() ? QString::number(plc.refreshes.at(part))
                                             : QStringLiteral("%1 (%2 B)")
                                                   .arg(plc.refreshes.at(part))
                                                   .arg(plc.sizeOf(part)));
        QStringList faults;
        for (const Phase& p : plc.phases.mid(0, c_phasesTold))
            faults.append(
                QStringLiteral("%1%2 %3-%4 s%5%6")
                    .arg(faultName(p))
                    .arg(p.db < 0 ? QString() : QStringLiteral(" of part %1").arg(p.db - 100))
                    .arg(double(p.fromMs) / 1000.0)
                    .arg(p.toMs == std::numeric_limits<qint64>::max()
                             ? QStringLiteral("end")
                             : QString::number(double(p.toMs) / 1000.0))
                    .arg(p.perMillion < 1000000
                             ? QStringLiteral(" at %1 %").arg(p.perMillion / 10000.0)
                             : QString())
                    .arg(p.count >= 0 ? QStringLiteral(" %1 time(s)").arg(p.count) : QString()));
        if (plc.phases.size() > c_phasesTold)
            faults.append(QStringLiteral("%1 more").arg(plc.phases.size() - c_phasesTold));
        for (const LossSpell& spell : plc.spells)
            faults.append(QStringLiteral("%1 %2-%3 s")
                              .arg(spellName(spell))
                              .arg(double(spell.fromMs()) / 1000.0)
                              .arg(double(spell.toMs()) / 1000.0));
        told.append(QStringLiteral("%1refreshes %2 ms; answers in %3 ms, PDU %4; %5")
                        .arg(plcs.size() > 1 ? QStringLiteral("plc %1: ").arg(i) : QString())
                        .arg(parts.join(QLatin1Char('/')))
                        .arg(plc.timing.answerMs)
                        .arg(plc.timing.pduBytes)
                        .arg(faults.isEmpty() ? QStringLiteral("no fault")
                                              : faults.join(QStringLiteral(", "))));
    }
    if (plcs.size() > c_plcsTold)
        told.append(QStringLiteral("%1 more PLCs").arg(plcs.size() - c_plcsTold));
    return QStringLiteral("seed %1: %2; %3; run %4 s")
        .arg(seed)
        .arg(kind, told.join(QStringLiteral("; ")))
        .arg(double(runMs) / 1000.0);
}

int S7PlcCase::pdusOf(int part, int pduBytes) const
{
    // An explicit positive pduBytes wins; otherwise the smaller of the PLC's PDU size and the
    // asked size is used.
    const int pdu = pduBytes > 0 ? pduBytes : std::min(timing.pduBytes, timing.askedPduBytes);
    const int chunk = std::max(1, pdu - 18);
    // Ceiling division by the PDU size minus 18 bytes, with at least one PDU. For example, 500
    // bytes with a PDU of 240 gives a chunk of 222 and 3 PDUs.
    return std::max(1, (sizeOf(part) + chunk - 1) / chunk);
}

namespace S7PartSimulation {

// figures: with the phase's parameter, else the kind alone.
QString faultName(const Phase& phase, bool figures)
{
    // The figures flag changes only the closing, delaying and piece-wise names. The smaller-PDU
    // name shows its parameter either way, and a close with parameter 0 is named "closed at the
    // read" either way.
    switch (phase.fault) {
    case Fault::None:
        return QStringLiteral("none");
    case Fault::RefuseConnection:
        return QStringLiteral("refused connects");
    case Fault::SilentOnConnect:
        return QStringLiteral("silent connects");
    case Fault::RejectSetup:
        return QStringLiteral("setup refused");
    case Fault::SilentOnRead:
        return QStringLiteral("time-out");
    case Fault::CloseAfterRequests:
        return phase.parameter == 0 || !figures
                   ? QStringLiteral("closed at the read")
                   : QStringLiteral("closed after %1 answers").arg(phase.parameter);
    case Fault::DelayAnswer:
        return figures ? QStringLiteral("answer after %1 ms").arg(phase.parameter)
                       : QStringLiteral("answer late");
    case Fault::ItemError:
        return QStringLiteral("refused");
    case Fault::JobError:
        return QStringLiteral("job refused");
    case Fault::ShortAnswer:
        return QStringLiteral("short answer");
    case Fault::OversizedAnswer:
        return QStringLiteral("oversized answer");
    case Fault::BadTpktLength:
        return QStringLiteral("bad TPKT length");
    case Fault::ResetMidAnswer:
        return QStringLiteral("reset in the answer");
    case Fault::FragmentedAnswer:
        return QStringLiteral("answer in fragments");
    case Fault::CloseAfterAnswer:
        return QStringLiteral("closed after the answer");
    case Fault::DelayConnect:
        return figures ? QStringLiteral("setup answered after %1 ms").arg(phase.parameter)
                       : QStringLiteral("setup answered late");
    case Fault::Garbage:
        return QStringLiteral("garbage");
    case Fault::Silent:
        return QStringLiteral("silent");
    case Fault::AnswerInPieces:
        return figures ? QStringLiteral("answer in pieces %1 ms apart").arg(phase.parameter)
                       : QStringLiteral("answer in pieces");
    case Fault::SmallerPdu:
        return QStringLiteral("PDU of %1 bytes").arg(phase.parameter);
    }
    // Reached only for a fault value outside the enumerators.
    return QStringLiteral("other");
}

// Long enough after the last fault for the oracles to see every part back at its refresh.
qint64 settleMs(const S7SimulationCase& c)
{
    int longest = 0;
    for (const S7PlcCase& plc : c.plcs)
        for (int refresh : plc.refreshes)
            longest = std::max(longest, refresh);
    // For example, a longest refresh of 60000 ms gives 180000 ms, while refreshes of 20 s or less
    // give the 60000 ms floor.
    return std::max<qint64>(60000, 3 * qint64(longest));
}

} // namespace S7PartSimulation
