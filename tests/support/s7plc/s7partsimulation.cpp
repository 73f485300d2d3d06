#include "s7partsimulation.h"

#include "plugins/lws7/s7partreader.h"

#include "s7client.h"
#include "s7errors.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>

namespace {

using Fault = S7FaultPlan::Fault;
using Phase = S7FaultPlan::Phase;
using Exchange = S7VirtualPlc::Exchange;

constexpr qint64 c_recoveryMs = 10000;
// After this long without a failure, the part's share of the PLC's time is whole again.
constexpr qint64 c_shareRefilledMs = 60000;
// A try that held the PLC this long keeps the other parts waiting noticeably.
constexpr qint64 c_heldMs = 1000;
// What a failing part's reads may keep the others waiting beyond a tenth of the time: one read
// left unanswered until the client's 3 s time-out.
constexpr qint64 c_allowanceMs = 3000;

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
const ReadKind c_closedAfterAnswer{"closed after the answer", Fault::CloseAfterAnswer, 0};

QString faultName(const Phase& phase)
{
    // Answers within and beyond the time-out, after however long.
    if (phase.fault == Fault::DelayAnswer)
        return QStringLiteral("answer after %1 ms").arg(phase.parameter);
    for (const ReadKind& kind : c_readKinds)
        if (kind.fault == phase.fault && kind.parameter == phase.parameter)
            return QLatin1String(kind.name);
    for (const ReadKind& kind : c_failuresAfterConnect)
        if (kind.fault == phase.fault && kind.parameter == phase.parameter)
            return QLatin1String(kind.name);
    if (phase.fault == c_closedAfterAnswer.fault)
        return QLatin1String(c_closedAfterAnswer.name);
    for (const ReadKind& kind : c_outageKinds)
        if (kind.fault == phase.fault)
            return QLatin1String(kind.name);
    return QStringLiteral("other");
}

class Generator
{
public:
    explicit Generator(quint32 seed) : m_random(seed) {}

    int pick(int low, int high) { return low + int(m_random() % quint32(high - low + 1)); }
    // Spread evenly over the orders of magnitude between low and high.
    qint64 spread(qint64 low, qint64 high)
    {
        const double share = double(m_random() % 1000000u) / 1000000.0;
        return qint64(double(low) * std::pow(double(high) / double(low), share));
    }
    template <typename T, size_t N> const T& among(const T (&items)[N])
    {
        return items[m_random() % N];
    }

private:
    std::mt19937 m_random;
};

Phase phase(qint64 fromMs, qint64 toMs, const ReadKind& kind, int db = -1)
{
    return S7FaultPlan::phase(fromMs, toMs, kind.fault, kind.parameter, db);
}

qint64 goodReads(const std::vector<Exchange>& reads, qint64 fromMs = 0,
                 qint64 toMs = std::numeric_limits<qint64>::max())
{
    return std::count_if(reads.cbegin(), reads.cend(), [&](const Exchange& e) {
        return e.result == s7ErrOk && e.startMs >= fromMs && e.startMs < toMs;
    });
}

// A fault of one part's reads that lasts, for all of them or a share: what a part that keeps
// failing, or fails now and then, takes of the PLC's time is compared with the same PLC without
// it.
bool lastsOnOnePart(const Phase& p)
{
    return p.db >= 0 && p.count < 0;
}

// Whether a connect comes at the PLC's pace rather than at the pace of connects after failures:
// right after the PLC ended a connection on which it had answered.
bool atThePlcsPace(const Exchange* previous)
{
    return previous && !previous->connect &&
           ((previous->result == s7ErrOk && previous->closedAfter) ||
            (!previous->firstOnConnection &&
             (previous->result == s7ErrTcpClosed || previous->result == s7ErrTcpReset)));
}

// What happened in one run.
struct Record
{
    const S7SimulationCase& simulated;
    std::vector<Exchange> exchanges;
    // The reads of each part.
    QVector<std::vector<Exchange>> reads;
    QStringList lines;
    QStringList violations;

    bool affects(const Phase& p, int part) const
    {
        return p.db < 0 || p.db == S7SimulationCase::dbOf(part);
    }
    // Where each phase ends: where its last hit ended, for one of a number of hits.
    std::vector<qint64> phaseEnds;

    qint64 endOf(const Phase& p) const
    {
        return phaseEnds.at(size_t(&p - simulated.phases.data()));
    }
    void findPhaseEnds()
    {
        for (const Phase& p : simulated.phases) {
            if (p.count < 0) {
                phaseEnds.push_back(std::min(p.toMs, simulated.runMs));
                continue;
            }
            qint64 end = p.fromMs;
            int hits = 0;
            for (const Exchange& e : exchanges) {
                if (!e.connect && e.startMs >= p.fromMs && (p.db < 0 || e.db == p.db) &&
                    e.result != s7ErrOk && hits < p.count) {
                    end = e.endMs;
                    ++hits;
                }
            }
            phaseEnds.push_back(end);
        }
    }
    bool anyPhaseDuring(qint64 fromMs, qint64 toMs, int except = -1, bool plcWideOnly = false) const
    {
        for (int i = 0; i < simulated.phases.size(); ++i) {
            const Phase& p = simulated.phases.at(i);
            if (i != except && (!plcWideOnly || p.db < 0) && p.fromMs < toMs && endOf(p) > fromMs)
                return true;
        }
        return false;
    }
    // The exchanges that ended after fromMs and began before toMs, in order: one follows the
    // other, so both their starts and their ends are sorted.
    std::pair<std::vector<Exchange>::const_iterator, std::vector<Exchange>::const_iterator>
    during(qint64 fromMs, qint64 toMs) const
    {
        const auto first =
            std::partition_point(exchanges.cbegin(), exchanges.cend(),
                                 [fromMs](const Exchange& e) { return e.endMs <= fromMs; });
        const auto last = std::partition_point(
            first, exchanges.cend(), [toMs](const Exchange& e) { return e.startMs < toMs; });
        return {first, last};
    }
    // Milliseconds the PLC was busy with exchanges other than of db in [fromMs, toMs).
    qint64 busyWithOthers(qint64 fromMs, qint64 toMs, int db) const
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
    // The starts of the connects that keep to one a second after the first three.
    std::vector<qint64> pacedConnects;
    void findPacedConnects()
    {
        const Exchange* previous = nullptr;
        for (const Exchange& e : exchanges) {
            if (e.connect && !atThePlcsPace(previous))
                pacedConnects.push_back(e.startMs);
            previous = &e;
        }
    }
    // Whether a connect at atMs would have come sooner than one a second after the first three.
    bool paceSpentAt(qint64 atMs) const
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
    void fail(qint64 atMs, const QString& what)
    {
        violations.append(QStringLiteral("at %1 s: %2").arg(double(atMs) / 1000.0).arg(what));
    }
};

// A healthy part is read at its refresh, and no more often, wherever no fault was near.
void checkRefresh(Record* record)
{
    const S7SimulationCase& c = record->simulated;
    // The stretches without any fault, each from where the last one ended and every part had
    // time to be read again.
    std::vector<std::pair<qint64, qint64>> busy;
    for (const Phase& p : c.phases)
        busy.emplace_back(p.fromMs, record->endOf(p));
    std::sort(busy.begin(), busy.end());
    // A part whose failed reads held the PLC may wait ten times as long as one of them.
    qint64 settle = c_recoveryMs + 11 * qint64(c.timing.timeoutMs);
    for (int refresh : c.refreshes)
        settle = std::max<qint64>(settle, 3 * qint64(refresh));
    std::vector<std::pair<qint64, qint64>> quiet;
    qint64 from = 0;
    for (const auto& [start, end] : busy) {
        if (start > from)
            quiet.emplace_back(from, start);
        from = std::max(from, end + settle);
    }
    if (c.runMs > from)
        quiet.emplace_back(from, c.runMs);

    // Every other part may be due at the same moment, and a reconnect come first.
    const qint64 slack =
        qint64(c.refreshes.size()) * (c.timing.answerMs + 1) + c.timing.connectMs + 2;
    for (const auto& [a, b] : quiet) {
        for (int part = 0; part < c.refreshes.size(); ++part) {
            const qint64 refresh = c.refreshes.at(part);
            if (b - a < 2 * refresh + slack)
                continue;
            qint64 last = a;
            int reads = 0;
            for (const Exchange& e : record->reads.at(part)) {
                if (e.startMs < a || e.startMs >= b)
                    continue;
                if (e.result != s7ErrOk) {
                    record->fail(e.startMs, QStringLiteral("part %1 failed a read while no fault "
                                                           "was planned")
                                                .arg(part));
                    return;
                }
                if (e.startMs - last > refresh + slack) {
                    record->fail(e.startMs, QStringLiteral("healthy part %1 (refresh %2 ms) "
                                                           "waited %3 ms for its read")
                                                .arg(part)
                                                .arg(refresh)
                                                .arg(e.startMs - last));
                    return;
                }
                last = e.startMs;
                ++reads;
            }
            if (b - last > refresh + slack && b < c.runMs) {
                record->fail(b, QStringLiteral("healthy part %1 (refresh %2 ms) last read at %3 "
                                               "s before the next fault")
                                    .arg(part)
                                    .arg(refresh)
                                    .arg(double(last) / 1000.0));
                return;
            }
            if (reads > (b - a) / refresh + 2) {
                record->fail(a, QStringLiteral("healthy part %1 (refresh %2 ms) read %3 times in "
                                               "%4 ms")
                                    .arg(part)
                                    .arg(refresh)
                                    .arg(reads)
                                    .arg(b - a));
                return;
            }
        }
    }
}

// How long the part's last read before atMs held the PLC, when it failed while the PLC served
// other parts: the part failed on its own, and its share of the PLC's time decides its next try.
qint64 lastFailureHeldAlone(const Record& record, int part, qint64 atMs)
{
    const Exchange* last = nullptr;
    for (const Exchange& e : record.reads.at(part)) {
        if (e.startMs >= atMs)
            break;
        last = &e;
    }
    if (!last || last->result == s7ErrOk)
        return 0;
    const auto [from, to] = record.during(last->startMs, atMs + c_recoveryMs);
    for (auto e = from; e != to; ++e)
        if (!e->connect && e->db != last->db && e->result == s7ErrOk && e->startMs >= last->startMs)
            return last->endMs - last->startMs;
    return 0;
}

// After a fault ends, every part is read again within the larger of two refreshes and 10 s.
void checkRecovery(Record* record, S7SimulationResult* result)
{
    const S7SimulationCase& c = record->simulated;
    for (int i = 0; i < c.phases.size(); ++i) {
        const Phase& p = c.phases.at(i);
        const qint64 end = record->endOf(p);
        for (int part = 0; part < c.refreshes.size(); ++part) {
            qint64 bound = std::max<qint64>(2 * qint64(c.refreshes.at(part)), c_recoveryMs);
            // A part whose own tries held the PLC beside parts it served may try again only when
            // its share allows.
            const qint64 held = lastFailureHeldAlone(*record, part, end);
            if (held >= c_heldMs)
                bound = std::max<qint64>(bound, 11 * c.timing.timeoutMs + c.timing.connectMs +
                                                    c.timing.answerMs);
            if (end + bound > c.runMs || record->anyPhaseDuring(end, end + bound, i, true))
                continue;
            // A part that another fault still hits is not back.
            bool stillHit = false;
            for (int j = 0; j < c.phases.size(); ++j)
                stillHit = stillHit || (j != i && record->affects(c.phases.at(j), part) &&
                                        c.phases.at(j).fromMs < end + bound &&
                                        record->endOf(c.phases.at(j)) > end);
            if (stillHit)
                continue;
            // A return of a part read every 5 s or more often.
            const bool within10s = 2 * qint64(c.refreshes.at(part)) <= c_recoveryMs &&
                                   !record->anyPhaseDuring(end, end + bound, i);
            // Another part that keeps failing meanwhile may hold the PLC for a try.
            if (record->anyPhaseDuring(end, end + bound, i))
                bound += c.timing.timeoutMs;
            qint64 read = -1;
            for (const Exchange& e : record->reads.at(part)) {
                if (e.startMs >= end && e.result == s7ErrOk) {
                    read = e.startMs;
                    break;
                }
            }
            if (read >= 0 && within10s)
                result->slowestRecoveryMs = std::max(result->slowestRecoveryMs, read - end);
            if (read < 0 || read - end > bound)
                record->fail(end, QStringLiteral("part %1 (refresh %2 ms) was read %3 after the "
                                                 "fault %4 ended, more than %5 ms")
                                      .arg(part)
                                      .arg(c.refreshes.at(part))
                                      .arg(read < 0 ? QStringLiteral("never")
                                                    : QStringLiteral("%1 ms").arg(read - end))
                                      .arg(i)
                                      .arg(bound));
        }
    }
}

// A PLC that answers every read within the client's time-out, however slowly, loses at most one
// read to the shorter wait of a quick PLC in a spell of slow answers: the first, which shows it
// slow. (Slow answers now and then at random are each taken for an answer that does not come,
// as an answer lost is.)
void checkSlowSpells(Record* record)
{
    const S7SimulationCase& c = record->simulated;
    for (int i = 0; i < c.phases.size(); ++i) {
        const Phase& p = c.phases.at(i);
        if (p.fault != Fault::DelayAnswer || p.parameter >= c.timing.timeoutMs ||
            p.perMillion < 1000000 || p.count >= 0 ||
            record->anyPhaseDuring(p.fromMs, record->endOf(p) + c.timing.timeoutMs, i))
            continue;
        qint64 failed = 0;
        qint64 firstMs = -1;
        for (const Exchange& e : record->exchanges) {
            if (e.connect || e.result == s7ErrOk || e.startMs < p.fromMs ||
                e.startMs >= record->endOf(p) || (p.db >= 0 && e.db != p.db))
                continue;
            firstMs = firstMs < 0 ? e.startMs : firstMs;
            ++failed;
        }
        if (failed > 1)
            record->fail(firstMs, QStringLiteral("%1 reads answered after %2 ms, within the "
                                                 "time-out, failed in the spell %3")
                                      .arg(failed)
                                      .arg(p.parameter)
                                      .arg(i));
    }
}

// A part that failed once after a while without failures is read again at its next tick.
void checkNextTick(Record* record)
{
    const S7SimulationCase& c = record->simulated;
    for (int part = 0; part < c.refreshes.size(); ++part) {
        const std::vector<Exchange>& reads = record->reads.at(part);
        const int db = S7SimulationCase::dbOf(part);
        qint64 lastFailureMs = -c_shareRefilledMs;
        for (size_t i = 1; i + 1 < reads.size(); ++i) {
            const Exchange& failed = reads.at(i);
            if (failed.result == s7ErrOk)
                continue;
            const bool first = reads.at(i - 1).result == s7ErrOk &&
                               failed.startMs - lastFailureMs >= c_shareRefilledMs;
            lastFailureMs = failed.startMs;
            const Exchange& next = reads.at(i + 1);
            // Within an outage the part waits for the PLC, not for its tick.
            const bool outage =
                std::any_of(c.phases.cbegin(), c.phases.cend(), [&](const Phase& p) {
                    return p.db < 0 && p.perMillion == 1000000 && p.fromMs <= next.startMs &&
                           record->endOf(p) > failed.startMs;
                });
            // Nor while connects fail: the PLC ended the connections meanwhile, or at this read.
            const bool endedHere = failed.firstOnConnection && (failed.result == s7ErrTcpClosed ||
                                                                failed.result == s7ErrTcpReset);
            const auto [from, to] = record->during(failed.endMs, next.startMs);
            const bool connectsFailed =
                endedHere || std::any_of(from, to, [&](const Exchange& e) {
                    return e.startMs >= failed.endMs &&
                           ((e.connect && e.result != s7ErrOk) ||
                            (!e.connect && e.firstOnConnection &&
                             (e.result == s7ErrTcpClosed || e.result == s7ErrTcpReset)));
                });
            if (!first || outage || connectsFailed)
                continue;
            const qint64 waited = next.startMs - failed.endMs -
                                  record->busyWithOthers(failed.endMs, next.startMs, db);
            const qint64 slack = c.timing.connectMs + c.timing.answerMs + 2;
            // Nor when the connection its failure ended waited for the pace of connects, spent
            // by the failures of the PLC's other parts.
            if (std::any_of(from, to, [&](const Exchange& e) {
                    return e.connect && e.startMs >= failed.endMs &&
                           record->paceSpentAt(e.startMs - 1);
                }))
                continue;
            if (waited > c.refreshes.at(part) + slack)
                record->fail(failed.startMs,
                             QStringLiteral("part %1 (refresh %2 ms) failed once and "
                                            "was tried again %3 ms later")
                                 .arg(part)
                                 .arg(c.refreshes.at(part))
                                 .arg(waited));
        }
    }
}

// A part that keeps failing takes at most a tenth of the time the PLC's other parts need: each
// other part keeps nine tenths of its reads beside one such part (four fifths beside two), beyond
// what the allowance of each failing part and one try of it cost. A part answered slowly within
// the time-out is read all the same and takes at most half; several such parts add up.
void checkShare(Record* record, const Record& reference, S7SimulationResult* result)
{
    const S7SimulationCase& c = record->simulated;
    std::vector<int> failing;
    bool slow = false;
    std::vector<std::pair<qint64, qint64>> windows{{0, c.runMs}};
    for (const Phase& p : c.phases) {
        if (!lastsOnOnePart(p))
            continue;
        failing.push_back(p.db - S7SimulationCase::dbOf(0));
        slow = slow || (p.fault == Fault::DelayAnswer && p.parameter < c.timing.timeoutMs);
        windows.front().first = std::max(windows.front().first, p.fromMs);
        windows.front().second = std::min(windows.front().second, record->endOf(p));
    }
    // Several parts answered slowly add up, and are told so.
    if (failing.empty() || (slow && failing.size() > 1))
        return;
    // The stretches that no fault of the whole PLC comes near.
    for (const Phase& wide : c.phases) {
        if (wide.db >= 0)
            continue;
        const qint64 from = wide.fromMs;
        const qint64 to = record->endOf(wide) + 11 * qint64(c.timing.timeoutMs);
        std::vector<std::pair<qint64, qint64>> cut;
        for (const auto& [a, b] : windows) {
            if (from > a)
                cut.emplace_back(a, std::min(b, from));
            if (to < b)
                cut.emplace_back(std::max(a, to), b);
        }
        windows = cut;
    }
    const qint64 n = qint64(failing.size());
    for (const auto& [a, b] : windows) {
        if (b - a < 60000)
            continue;
        for (int part = 0; part < c.refreshes.size(); ++part) {
            if (std::find(failing.cbegin(), failing.cend(), part) != failing.cend())
                continue;
            const qint64 refresh = c.refreshes.at(part);
            const qint64 reads = goodReads(record->reads.at(part), a, b);
            const qint64 healthy = goodReads(reference.reads.at(part), a, b);
            const qint64 allowance = n * ((c_allowanceMs + 2 * c.timing.timeoutMs) / refresh + 2);
            // In elevenths of the reads without the failing parts.
            const qint64 share = slow ? 5 : 11 - n;
            if (healthy >= 20 && !slow)
                result->leastKeptPerMille =
                    std::min(result->leastKeptPerMille, int(1000 * reads / healthy));
            if (11 * reads < share * healthy - 11 * allowance)
                record->fail(a, QStringLiteral("beside %1 failing part(s), part %2 (refresh %3 "
                                               "ms) was read %4 times in %5 ms, %6 without them")
                                    .arg(n)
                                    .arg(part)
                                    .arg(refresh)
                                    .arg(reads)
                                    .arg(b - a)
                                    .arg(healthy));
        }
    }
}

// Connects that fail come a second apart at least, after the first two in a row, and every
// connect follows a connect or a read that failed. Connects average at most one a second after
// the first three: from any connect to a later one, at most three more than the seconds between
// them; but for a connect right after the PLC ended a connection on which it had answered, which
// comes at the PLC's own pace.
void checkConnects(Record* record, S7SimulationResult* result)
{
    qint64 failedInARow = 0;
    qint64 lastFailedEnd = 0;
    qint64 allowed = 1;
    qint64 lastConnectEnd = -1;
    const Exchange* previous = nullptr;
    // The connects counted so far; of those before, the one with the largest start - 1000 * index.
    qint64 counted = 0;
    qint64 fromIndex = 0;
    qint64 fromMs = 0;
    for (const Exchange& e : record->exchanges) {
        // A read the PLC ended right after the connect that set its connection up.
        const bool endedUnanswered = !e.connect && e.firstOnConnection &&
                                     e.startMs == lastConnectEnd &&
                                     (e.result == s7ErrTcpClosed || e.result == s7ErrTcpReset);
        const bool plcsPace = atThePlcsPace(previous);
        previous = &e;
        if (e.connect && plcsPace)
            ++allowed;
        if (e.connect && !plcsPace) {
            // Connect j after connect i: j - i + 1 connects in t_j - t_i ms, at most 3 + seconds.
            if (counted > 0 && 1000 * (counted - fromIndex + 1) > 3000 + (e.startMs - fromMs)) {
                record->fail(e.startMs, QStringLiteral("%1 connects in %2 ms")
                                            .arg(counted - fromIndex + 1)
                                            .arg(e.startMs - fromMs));
                return;
            }
            if (counted == 0 || e.startMs - 1000 * counted > fromMs - 1000 * fromIndex) {
                fromIndex = counted;
                fromMs = e.startMs;
            }
            ++counted;
        }
        if (e.connect && e.result == s7ErrOk)
            lastConnectEnd = e.endMs;
        if (e.connect) {
            ++result->connects;
            if (--allowed < 0) {
                record->fail(e.startMs, QStringLiteral("a connect that no failure called for"));
                return;
            }
            if (failedInARow >= 2 && e.startMs < lastFailedEnd + 1000) {
                record->fail(e.startMs, QStringLiteral("a connect %1 ms after the last failed one")
                                            .arg(e.startMs - lastFailedEnd));
                return;
            }
        } else {
            ++result->reads;
        }
        if (e.result != s7ErrOk) {
            ++allowed;
            if (!e.connect)
                ++result->failedReads;
        }
        if ((e.connect && e.result != s7ErrOk) || endedUnanswered) {
            ++result->failedConnects;
            ++failedInARow;
            lastFailedEnd = e.endMs;
        } else if (!e.connect &&
                   (e.result == s7ErrOk || (s7ErrorBase(e.result) >= s7ErrPlcJobError &&
                                            s7ErrorBase(e.result) <= s7ErrPlcItemError))) {
            failedInARow = 0;
        }
    }
}

// The warnings of a fault are a few lines, not one a read or a connect.
void checkLines(Record* record)
{
    const S7SimulationCase& c = record->simulated;
    // Per minute of the run and per part: the failures that open a burst, the burst, its end,
    // and the connection's loss and return.
    const qint64 minutes = c.runMs / 60000 + 1;
    const qint64 most = 10 + minutes * (6 + 4 * qint64(c.refreshes.size()));
    if (record->lines.size() > most)
        record->fail(c.runMs,
                     QStringLiteral("%1 warning and info lines, more than %2; the last: %3")
                         .arg(record->lines.size())
                         .arg(most)
                         .arg(record->lines.last()));
}

} // namespace

QString S7SimulationCase::describe() const
{
    QStringList parts;
    for (int refresh : refreshes)
        parts.append(QString::number(refresh));
    QStringList faults;
    // The phases of a PLC flapping for minutes are many, and alike.
    constexpr int c_phasesTold = 6;
    for (const Phase& p : phases.mid(0, c_phasesTold))
        faults.append(
            QStringLiteral("%1%2 %3-%4 s%5%6")
                .arg(faultName(p))
                .arg(p.db < 0 ? QString() : QStringLiteral(" of part %1").arg(p.db - 100))
                .arg(double(p.fromMs) / 1000.0)
                .arg(p.toMs == std::numeric_limits<qint64>::max()
                         ? QStringLiteral("end")
                         : QString::number(double(p.toMs) / 1000.0))
                .arg(p.perMillion < 1000000 ? QStringLiteral(" at %1 %").arg(p.perMillion / 10000.0)
                                            : QString())
                .arg(p.count >= 0 ? QStringLiteral(" %1 time(s)").arg(p.count) : QString()));
    if (phases.size() > c_phasesTold)
        faults.append(QStringLiteral("%1 more").arg(phases.size() - c_phasesTold));
    return QStringLiteral("seed %1: %2; refreshes %3 ms; answers in %4 ms; %5; run %6 s")
        .arg(seed)
        .arg(kind, parts.join(QLatin1Char('/')))
        .arg(timing.answerMs)
        .arg(faults.join(QStringLiteral(", ")))
        .arg(double(runMs) / 1000.0);
}

namespace {

// A map of fewest to most parts, read at some twelve reads a second at most, as a PLC's map asks
// of it, answered within 1 to 40 ms.
S7SimulationCase mapOf(quint32 seed, Generator* g, int fewest, int most)
{
    S7SimulationCase c;
    c.seed = seed;
    c.timing.answerMs = g->pick(1, 40);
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
    while (readsASecond() > 12.0)
        *std::min_element(c.refreshes.begin(), c.refreshes.end()) *= 2;
    return c;
}

// Long enough after the last fault for the oracles to see every part back at its refresh.
qint64 settleMs(const S7SimulationCase& c)
{
    int longest = 0;
    for (int refresh : c.refreshes)
        longest = std::max(longest, refresh);
    return std::max<qint64>(60000, 3 * qint64(longest));
}

// The timelines found since the first generator, drawn from a generator of their own so that a
// seed of the first makes the same timeline as before: a spell of slow answers of the whole PLC;
// every read failing right after the connect on maps of up to 30 parts; a PLC flapping for
// minutes; a part after whose answer the PLC ends the connection; a part that fails at random.
std::optional<S7SimulationCase> generateMore(quint32 seed)
{
    Generator g(seed * 2654435761u + 0x7f4a7c15u);
    if (g.pick(0, 3) != 0)
        return std::nullopt;
    const int kind = g.pick(0, 4);
    S7SimulationCase c = mapOf(seed, &g, kind == 1 ? 3 : 1, kind == 1 ? 30 : 6);
    const qint64 start = g.pick(2000, 30000);
    const int part = g.pick(0, int(c.refreshes.size()) - 1);
    const int db = S7SimulationCase::dbOf(part);
    // A fault from start on for good (one time in oneIn) or for shortest to longest ms; returns
    // when the oracles may look at the PLC as after it.
    const auto lastingOrFor = [&](const ReadKind& fault, int onDb, int oneIn, qint64 shortest,
                                  qint64 longest) {
        if (g.pick(0, oneIn - 1) == 0) {
            c.phases.append(phase(start, std::numeric_limits<qint64>::max(), fault, onDb));
            return start + 300000;
        }
        const qint64 to = start + g.spread(shortest, longest);
        c.phases.append(phase(start, to, fault, onDb));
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
            const qint64 from = end + (i == 0 ? 0 : g.spread(60000, 900000));
            end = from + g.spread(10000, 300000);
            c.phases.append(phase(from, end, slow));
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
        for (end = start; end < until; end += away + back)
            c.phases.append(phase(end, end + away, outage));
        end = c.phases.last().toMs;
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
        flapping.perMillion = g.pick(100000, 900000);
        c.phases.append(flapping);
        break;
    }
    }
    c.runMs = end + settleMs(c);
    return c;
}

} // namespace

S7SimulationCase S7PartSimulation::generate(quint32 seed)
{
    if (std::optional<S7SimulationCase> more = generateMore(seed))
        return *more;
    return generateFirstKinds(seed);
}

S7SimulationCase S7PartSimulation::generateFirstKinds(quint32 seed)
{
    Generator g(seed);
    S7SimulationCase c = mapOf(seed, &g, 1, 6);
    const int parts = int(c.refreshes.size());
    const qint64 settle = settleMs(c);
    const qint64 start = g.pick(2000, 30000);
    const int part = g.pick(0, parts - 1);
    const int db = S7SimulationCase::dbOf(part);
    const ReadKind& kind = g.among(c_readKinds);
    const ReadKind& outage = g.among(c_outageKinds);
    qint64 end = start;

    switch (g.pick(0, 7)) {
    case 0: {
        c.kind = QStringLiteral("a single blip");
        Phase blip = phase(start, std::numeric_limits<qint64>::max(), kind, db);
        blip.count = 1;
        c.phases.append(blip);
        end = start + 10000;
        break;
    }
    case 1: {
        c.kind = QStringLiteral("a random share of failed reads");
        end = start + g.pick(30, 180) * 1000;
        Phase share = phase(start, end, kind);
        share.perMillion = g.pick(10000, 50000);
        c.phases.append(share);
        break;
    }
    case 2:
        c.kind = QStringLiteral("a burst of failures of one part");
        end = start + g.spread(1000, 120000);
        c.phases.append(phase(start, end, kind, db));
        break;
    case 3:
        c.kind = QStringLiteral("an outage");
        end = start + g.spread(1000, 600000);
        c.phases.append(phase(start, end, outage));
        break;
    case 4: {
        c.kind = QStringLiteral("a restart with a boot phase");
        const qint64 booting = start + g.spread(1000, 60000);
        end = booting + g.spread(5000, 120000);
        c.phases.append(phase(start, booting, c_outageKinds[0]));
        static const ReadKind boots[] = {c_readKinds[0], c_readKinds[1], c_readKinds[4]};
        c.phases.append(phase(booting, end, g.among(boots)));
        break;
    }
    case 5: {
        c.kind = QStringLiteral("a flapping PLC");
        const int cycles = g.pick(3, 10);
        for (int i = 0; i < cycles; ++i) {
            const qint64 away = g.spread(1000, 10000);
            c.phases.append(phase(end, end + away, outage));
            end += away + g.pick(1, 20) * 1000;
        }
        end = c.phases.last().toMs;
        break;
    }
    case 6:
        c.kind = QStringLiteral("every block refused (a program download)");
        end = start + g.pick(5, 90) * 1000;
        c.phases.append(phase(start, end, c_readKinds[0]));
        break;
    default:
        c.kind = QStringLiteral("a part that keeps failing");
        end = start + 300000;
        c.phases.append(phase(start, std::numeric_limits<qint64>::max(), kind, db));
        // A second one beside it, failing otherwise.
        if (parts > 2 && g.pick(0, 2) == 0) {
            c.kind = QStringLiteral("two parts that keep failing");
            const int second = (part + g.pick(1, parts - 1)) % parts;
            c.phases.append(phase(start, std::numeric_limits<qint64>::max(), g.among(c_readKinds),
                                  S7SimulationCase::dbOf(second)));
        }
        if (g.pick(0, 1) == 1) {
            const qint64 from = start + g.pick(30, 200) * 1000;
            c.phases.append(phase(from, from + g.spread(1000, 60000), outage));
        }
        break;
    }
    c.runMs = end + settle;
    return c;
}

namespace {

// Plays the case in virtual time through the poller's reader; trace, when given, takes the
// warnings as they come.
Record simulate(const S7SimulationCase& simulated, QStringList* trace)
{
    S7FaultPlan plan(simulated.seed);
    for (const Phase& p : simulated.phases)
        plan.add(p);
    qint64 now = 0;
    S7VirtualPlc plc(plan, &now, simulated.timing);
    Record record{simulated, {}, {}, {}, {}, {}, {}};
    S7PartReader reader(
        &plc, [&now] { return now; },
        [&](int type, const QString& message, const LogPlace&) {
            if (type == S7PartReader::E_Debug)
                return;
            record.lines.append(message);
            if (trace)
                trace->append(QStringLiteral("%1 %2 (%3 exchanges)")
                                  .arg(double(now) / 1000.0, 0, 'f', 3)
                                  .arg(message)
                                  .arg(plc.exchanges().size()));
        });
    S7PartSchedule& schedule = reader.schedule();
    const int parts = simulated.refreshes.size();
    for (int part = 0; part < parts; ++part)
        schedule.addPart(QStringLiteral("Part %1").arg(part), simulated.refreshes.at(part));

    // As the poller starts: one connect, then each part at its refresh.
    reader.connect();
    for (int part = 0; part < parts; ++part)
        schedule.poll(part, now);
    const QString reading = QStringLiteral("Reading");
    const QString failure = QStringLiteral("Couldn't read: %1");
    QByteArray buffer;
    const auto readPart = [&](int part) {
        reader.read(part, S7SimulationCase::dbOf(part), 0, 2, reading, failure, &buffer);
    };
    while (now < simulated.runMs) {
        const qint64 wait = reader.readDue(readPart);
        if (wait < 0)
            break;
        now += wait;
    }

    record.exchanges = plc.exchanges();
    record.findPhaseEnds();
    record.findPacedConnects();
    record.reads.resize(parts);
    for (const Exchange& e : record.exchanges)
        if (!e.connect)
            record.reads[e.db - S7SimulationCase::dbOf(0)].push_back(e);
    return record;
}

} // namespace

S7SimulationResult S7PartSimulation::run(const S7SimulationCase& simulated, bool traced)
{
    QStringList trace;
    Record record = simulate(simulated, traced ? &trace : nullptr);
    // The same PLC without the lasting faults of single parts: what the other parts are read
    // beside a part that keeps failing is compared with it.
    S7SimulationCase withoutPartFaults = simulated;
    withoutPartFaults.phases.erase(std::remove_if(withoutPartFaults.phases.begin(),
                                                  withoutPartFaults.phases.end(),
                                                  [](const Phase& p) { return lastsOnOnePart(p); }),
                                   withoutPartFaults.phases.end());
    std::optional<Record> reference;
    if (withoutPartFaults.phases.size() < simulated.phases.size())
        reference.emplace(simulate(withoutPartFaults, nullptr));

    S7SimulationResult result;
    checkRefresh(&record);
    checkRecovery(&record, &result);
    checkNextTick(&record);
    checkSlowSpells(&record);
    if (reference)
        checkShare(&record, *reference, &result);
    checkConnects(&record, &result);
    checkLines(&record);
    result.violations = record.violations;
    for (size_t i = 0; traced && i < record.exchanges.size(); ++i) {
        const Exchange& e = record.exchanges.at(i);
        trace.append(QStringLiteral("#%1 %2-%3 %4 %5")
                         .arg(i)
                         .arg(double(e.startMs) / 1000.0, 0, 'f', 3)
                         .arg(double(e.endMs) / 1000.0, 0, 'f', 3)
                         .arg(e.connect ? QStringLiteral("connect")
                                        : QStringLiteral("read part %1").arg(e.db - 100))
                         .arg(e.result == s7ErrOk
                                  ? QStringLiteral("ok")
                                  : QString::fromStdString(CliErrorText(e.result))));
    }
    result.trace = trace;
    result.lines = record.lines.size();
    for (int part = 0; part < simulated.refreshes.size(); ++part)
        result.goodReads.append(goodReads(record.reads.at(part)));
    return result;
}

QVector<qint64> S7PartSimulation::healthyReads(const S7SimulationCase& simulated)
{
    S7SimulationCase healthy = simulated;
    healthy.phases.clear();
    const Record record = simulate(healthy, nullptr);
    QVector<qint64> reads;
    for (const auto& part : record.reads)
        reads.append(goodReads(part));
    return reads;
}

S7SimulationCase S7PartSimulation::shrink(const S7SimulationCase& failing)
{
    S7SimulationCase smallest = failing;
    const auto stillFails = [](const S7SimulationCase& c) { return !run(c).violations.isEmpty(); };
    bool smaller = true;
    while (smaller) {
        smaller = false;
        std::vector<S7SimulationCase> tries;
        // Without one part (the phases of the later parts move down with them).
        for (int part = 0; smallest.refreshes.size() > 1 && part < smallest.refreshes.size();
             ++part) {
            S7SimulationCase c = smallest;
            c.refreshes.removeAt(part);
            c.phases.clear();
            for (Phase p : smallest.phases) {
                if (p.db == S7SimulationCase::dbOf(part))
                    continue;
                if (p.db > S7SimulationCase::dbOf(part))
                    --p.db;
                c.phases.append(p);
            }
            tries.push_back(c);
        }
        // Without one fault, or with one that lasts half as long.
        for (int i = 0; i < smallest.phases.size(); ++i) {
            S7SimulationCase without = smallest;
            without.phases.removeAt(i);
            tries.push_back(without);
            S7SimulationCase shorter = smallest;
            Phase& p = shorter.phases[i];
            if (p.toMs != std::numeric_limits<qint64>::max() && p.toMs - p.fromMs > 1000) {
                const qint64 cut = (p.toMs - p.fromMs) / 2;
                p.toMs -= cut;
                shorter.runMs -= cut;
                tries.push_back(shorter);
            }
        }
        for (const S7SimulationCase& c : tries) {
            if (stillFails(c)) {
                smallest = c;
                smaller = true;
                break;
            }
        }
    }
    return smallest;
}
