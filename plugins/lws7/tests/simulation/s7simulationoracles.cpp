#include "s7simulationrecord.h"

#include "s7client.h"
#include "s7errors.h"

#include <algorithm>

namespace S7PartSimulation {

namespace {

using Fault = S7FaultPlan::Fault;
using Phase = S7FaultPlan::Phase;

// After this long without a failure, a part's failure is its first in a while.
constexpr qint64 c_aWhileMs = 60000;
// What a failing part's reads may take from the others beyond a tenth of the time: one read left
// unanswered until the client's 3 s time-out, and two tries.
constexpr qint64 c_allowanceMs = 3000;

bool answeredByThePlc(int result)
{
    return result == s7ErrOk ||
           (s7ErrorBase(result) >= s7ErrPlcJobError && s7ErrorBase(result) <= s7ErrPlcItemError);
}

bool endedUnanswered(const Exchange& e)
{
    return !e.connect && e.firstOnConnection &&
           (e.result == s7ErrTcpClosed || e.result == s7ErrTcpReset);
}

// A fault of one part's reads that lasts, for all of them or a share: what a part that keeps
// failing, or fails now and then, takes of the PLC's time is compared with the same PLC without
// it.
bool lastsOnOnePart(const Trouble& t)
{
    return !t.wide() && t.phase && t.phase->count < 0;
}

} // namespace

// A healthy part is read at its refresh, and no more often, wherever no fault was near.
void checkRefresh(Record* record)
{
    const S7PlcCase& c = record->plc;
    // The stretches without any fault, each from where the last one ended and every part had
    // time to be read again.
    std::vector<std::pair<qint64, qint64>> busy;
    for (const Trouble& t : record->troubles)
        busy.emplace_back(t.fromMs, t.endMs);
    std::sort(busy.begin(), busy.end());
    qint64 settle = c_recoveryMs;
    for (int refresh : c.refreshes)
        settle = std::max<qint64>(settle, 3 * qint64(refresh));
    std::vector<std::pair<qint64, qint64>> quiet;
    qint64 from = 0;
    for (const auto& [start, end] : busy) {
        if (start > from)
            quiet.emplace_back(from, start);
        from = std::max(from, end + settle);
    }
    if (record->runMs > from)
        quiet.emplace_back(from, record->runMs);

    // Every other part may be due at the same moment, and a reconnect come first.
    const qint64 slack = record->roundMs() + c.timing.connectMs + 2;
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
                // A read that the next fault met before it ended.
                if (e.result != s7ErrOk && e.endMs > b)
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
            if (b - last > refresh + slack && b < record->runMs) {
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

// After a fault ends, every part is read again within 10 s, or at its refresh where that is
// longer: a part read once a minute is read at its next tick.
void checkRecovery(Record* record, S7SimulationResult* result)
{
    const S7PlcCase& c = record->plc;
    for (const Trouble& t : record->troubles) {
        const qint64 end = t.endMs;
        for (int part = 0; part < c.refreshes.size(); ++part) {
            // Every part due at the same moment may be read before it; a part of a longer refresh
            // read (or tried) before the end, or first polled at the start, is due at its next
            // tick, a refresh after that.
            qint64 lastReadEnd = 0;
            for (const Exchange& e : record->reads.at(part))
                if (e.startMs < end)
                    lastReadEnd = e.endMs;
            const qint64 tick = lastReadEnd + c.refreshes.at(part);
            qint64 bound = std::max<qint64>(record->recoveryMs(end),
                                            tick + record->roundMs() +
                                                record->setupMs(end, tick + c_recoveryMs) - end);
            // Each other part's fault that goes on may hold the PLC for one of its tries.
            bound += c.timing.timeoutMs *
                     qint64(std::count_if(
                         record->troubles.cbegin(), record->troubles.cend(), [&](const Trouble& o) {
                             return &o != &t && o.fromMs < end + bound && o.endMs > end;
                         }));
            if (end + bound > record->runMs || record->anyTroubleDuring(end, end + bound, &t, true))
                continue;
            // A part that another fault still hits is not back.
            const bool stillHit =
                std::any_of(record->troubles.cbegin(), record->troubles.cend(), [&](const auto& o) {
                    return &o != &t && record->affects(o, part) && o.fromMs < end + bound &&
                           o.endMs > end;
                });
            if (stillHit)
                continue;
            // A return of a part read every 5 s or more often.
            const bool within10s = 2 * qint64(c.refreshes.at(part)) <= c_recoveryMs &&
                                   !record->anyTroubleDuring(end, end + bound, &t);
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
                record->fail(end, QStringLiteral("part %1 (refresh %2 ms) was read %3 after a "
                                                 "fault ended, more than %4 ms")
                                      .arg(part)
                                      .arg(c.refreshes.at(part))
                                      .arg(read < 0 ? QStringLiteral("never")
                                                    : QStringLiteral("%1 ms").arg(read - end))
                                      .arg(bound));
        }
    }
}

// A PLC that answers every read within the client's time-out, however slowly, loses at most one
// read of each part to the shorter wait of a quick PLC in a spell of slow answers: the first,
// which shows it slow. (Slow answers now and then at random are each taken for an answer that
// does not come, as an answer lost is.)
void checkSlowSpells(Record* record)
{
    const S7PlcCase& c = record->plc;
    for (const Trouble& t : record->troubles) {
        const Phase* p = t.phase;
        if (!p || p->fault != Fault::DelayAnswer || p->parameter >= c.timing.timeoutMs ||
            p->perMillion < 1000000 || p->count >= 0 ||
            record->anyTroubleDuring(t.fromMs, t.endMs + c.timing.timeoutMs, &t))
            continue;
        qint64 failed = 0;
        qint64 firstMs = -1;
        for (const Exchange& e : record->exchanges) {
            if (e.connect || e.result == s7ErrOk || e.startMs < t.fromMs || e.startMs >= t.endMs ||
                (p->db >= 0 && e.db != p->db))
                continue;
            firstMs = firstMs < 0 ? e.startMs : firstMs;
            ++failed;
        }
        if (failed > (p->db >= 0 ? 1 : c.refreshes.size()))
            record->fail(firstMs, QStringLiteral("%1 reads answered after %2 ms, within the "
                                                 "time-out, failed in a spell")
                                      .arg(failed)
                                      .arg(p->parameter));
    }
}

// A part that failed once after a while without failures is read again at its next tick.
void checkNextTick(Record* record)
{
    const S7PlcCase& c = record->plc;
    for (int part = 0; part < c.refreshes.size(); ++part) {
        const std::vector<Exchange>& reads = record->reads.at(part);
        const int db = S7PlcCase::dbOf(part);
        qint64 lastFailureMs = -c_aWhileMs;
        for (size_t i = 1; i + 1 < reads.size(); ++i) {
            const Exchange& failed = reads.at(i);
            if (failed.result == s7ErrOk)
                continue;
            const bool first =
                reads.at(i - 1).result == s7ErrOk && failed.startMs - lastFailureMs >= c_aWhileMs;
            lastFailureMs = failed.startMs;
            const Exchange& next = reads.at(i + 1);
            // Within an outage the part waits for the PLC, not for its tick.
            const bool outage = std::any_of(
                record->troubles.cbegin(), record->troubles.cend(), [&](const Trouble& t) {
                    return t.wide() && (!t.phase || t.phase->perMillion == 1000000) &&
                           t.fromMs <= next.startMs && t.endMs > failed.startMs;
                });
            // Nor while connects fail: the PLC ended the connections meanwhile, or at this read.
            const auto [from, to] = record->during(failed.endMs, next.startMs);
            const bool connectsFailed =
                endedUnanswered(failed) || std::any_of(from, to, [&](const Exchange& e) {
                    return e.startMs >= failed.endMs &&
                           ((e.connect && e.result != s7ErrOk) || endedUnanswered(e));
                });
            if (!first || outage || connectsFailed)
                continue;
            const qint64 waited = next.startMs - failed.endMs -
                                  record->busyWithOthers(failed.endMs, next.startMs, db);
            const qint64 slack = c.timing.connectMs + record->readMs(part) + 2;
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

// While a link loses answers (at random, in bursts, flapping) or the PLC fails reads now and then
// at random, no part is held for it beyond the time every part is read in after a fault: each
// part is tried again within its refresh, or 9 s, of its last try, but for the time the PLC was
// busy with the others, connects that failed and the pace of connects.
void checkTriedThroughLoss(Record* record)
{
    const S7PlcCase& c = record->plc;
    for (const Trouble& t : record->troubles) {
        const bool atRandom = t.phase && t.phase->perMillion < 1000000;
        if (!t.wide() || (t.phase && !atRandom) ||
            record->anyTroubleDuring(t.fromMs, t.endMs + c_recoveryMs, &t))
            continue;
        for (int part = 0; part < c.refreshes.size(); ++part) {
            const qint64 refresh = c.refreshes.at(part);
            const int db = S7PlcCase::dbOf(part);
            const std::vector<Exchange>& reads = record->reads.at(part);
            for (size_t i = 0; i + 1 < reads.size(); ++i) {
                const Exchange& last = reads.at(i);
                const Exchange& next = reads.at(i + 1);
                if (last.startMs < t.fromMs || last.startMs >= t.endMs)
                    continue;
                const auto [from, to] = record->during(last.endMs, next.startMs);
                const bool waitedForConnects = std::any_of(from, to, [&](const Exchange& e) {
                    return e.startMs >= last.endMs &&
                           ((e.connect &&
                             (e.result != s7ErrOk || record->paceSpentAt(e.startMs - 1))) ||
                            endedUnanswered(e));
                });
                if (waitedForConnects)
                    continue;
                const qint64 waited = next.startMs - last.endMs -
                                      record->busyWithOthers(last.endMs, next.startMs, db);
                // The connect after a failure may wait its turn at the pace, a second.
                const qint64 allowed = std::max<qint64>(refresh, 9000) + record->readMs(part) +
                                       c.timing.connectMs + 1000;
                if (waited > allowed)
                    record->fail(last.startMs, QStringLiteral("part %1 (refresh %2 ms) was held "
                                                              "%3 ms while the PLC's answers went "
                                                              "missing at random")
                                                   .arg(part)
                                                   .arg(refresh)
                                                   .arg(waited));
            }
        }
    }
}

// A part's own failures leave the PLC's other parts nine tenths of their reads (four fifths
// beside two such parts), beyond one time-out and two tries of each failing part. A part
// answered slowly within the time-out is read all the same and takes at most half; several such
// parts add up.
void checkShare(Record* record, const Record& reference, S7SimulationResult* result)
{
    const S7PlcCase& c = record->plc;
    std::vector<int> failing;
    bool slow = false;
    // How long a read of the slow part takes.
    qint64 slowReadMs = 0;
    std::vector<std::pair<qint64, qint64>> windows{{0, record->runMs}};
    for (const Trouble& t : record->troubles) {
        if (!lastsOnOnePart(t))
            continue;
        failing.push_back(t.db - S7PlcCase::dbOf(0));
        const int part = t.db - S7PlcCase::dbOf(0);
        const qint64 perRequest = t.phase->fault == Fault::DelayAnswer ? t.phase->parameter
                                  : t.phase->fault == Fault::AnswerInPieces
                                      ? c.timing.answerMs + 7 * qint64(t.phase->parameter)
                                      : c.timing.timeoutMs;
        if (perRequest < c.timing.timeoutMs) {
            slow = true;
            slowReadMs = perRequest * record->readMs(part) / (c.timing.answerMs + 1);
        }
        windows.front().first = std::max(windows.front().first, t.fromMs);
        windows.front().second = std::min(windows.front().second, t.endMs);
    }
    // Several parts answered slowly add up, and are told so.
    if (failing.empty() || (slow && failing.size() > 1))
        return;
    // The stretches that no fault of the whole PLC comes near.
    for (const Trouble& wide : record->troubles) {
        if (!wide.wide())
            continue;
        const qint64 from = wide.fromMs;
        const qint64 to = wide.endMs + c_recoveryMs;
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
            // In tenths of the reads without the failing parts. A slow part waits as long as its
            // read took, 9 s at most, so that it is read within 10 s once the PLC is quick again.
            const qint64 share =
                slow ? std::min<qint64>(5, 10 * 9000 / (slowReadMs + 9000)) : 10 - n;
            if (healthy >= 20 && !slow)
                result->leastKeptPerMille =
                    std::min(result->leastKeptPerMille, int(1000 * reads / healthy));
            if (10 * reads < share * healthy - 10 * allowance)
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

// Connects that fail begin a second apart at least, after the first two in a row, and every
// connect follows a connect or a read that failed. Connects average at most one a second after
// the first three: from any connect to a later one, at most three more than the seconds between
// them; but for a connect right after the PLC ended a connection on which it had answered, which
// comes at the PLC's own pace.
void checkConnects(Record* record, S7SimulationResult* result)
{
    qint64 failedInARow = 0;
    qint64 lastFailedStart = 0;
    qint64 allowed = 1;
    qint64 lastConnectEnd = -1;
    const Exchange* previous = nullptr;
    // The connects counted so far; of those before, the one with the largest start - 1000 * index.
    qint64 counted = 0;
    qint64 fromIndex = 0;
    qint64 fromMs = 0;
    qint64 lastConnectStart = 0;
    for (const Exchange& e : record->exchanges) {
        // A read the PLC ended right after the connect that set its connection up.
        const bool endedRightAfter = endedUnanswered(e) && e.startMs == lastConnectEnd;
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
            if (failedInARow >= 2 && e.startMs < lastFailedStart + 1000) {
                record->fail(e.startMs, QStringLiteral("a connect %1 ms after the last failed one "
                                                       "began")
                                            .arg(e.startMs - lastFailedStart));
                return;
            }
            lastConnectStart = e.startMs;
        } else {
            ++result->reads;
        }
        if (e.result != s7ErrOk) {
            ++allowed;
            if (!e.connect)
                ++result->failedReads;
        }
        if ((e.connect && e.result != s7ErrOk) || endedRightAfter) {
            ++result->failedConnects;
            ++failedInARow;
            lastFailedStart = lastConnectStart;
        } else if (!e.connect && answeredByThePlc(e.result)) {
            failedInARow = 0;
        }
    }
}

// The warnings of a fault are a few lines, not one a read or a connect.
void checkLines(Record* record)
{
    const S7PlcCase& c = record->plc;
    // Per minute of the run and per part: the failures that open a burst, the burst, its end,
    // and the connection's loss and return; the PLC's parts late and on time again.
    const qint64 minutes = record->runMs / 60000 + 1;
    const qint64 most = 10 + minutes * (8 + 4 * qint64(c.refreshes.size()));
    if (qint64(record->lines.size()) > most)
        record->fail(record->runMs,
                     QStringLiteral("%1 warning and info lines, more than %2; the last: %3")
                         .arg(record->lines.size())
                         .arg(most)
                         .arg(record->lines.back().text));
}

} // namespace S7PartSimulation
