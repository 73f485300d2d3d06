#include "plugins/lws7/s7partschedule.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// The pause after the second failure in a row of a part read more often than this starts here.
constexpr int c_shortestBackOffBaseMs = 500;
// A failed read that kept the PLC's other parts waiting costs its part this many times that time
// of its share, which grows by the time that passes: after the read, the part waits ten times as
// long before it is tried again, so it takes less than a tenth of the PLC's time (the time it
// keeps the others waiting is a little less than it holds the PLC).
constexpr qint64 c_costPerWaitedMs = 10;
constexpr qint64 c_fullCredit = c_costPerWaitedMs * S7PartSchedule::c_failureAllowanceMs;
static_assert(c_fullCredit == 10 * S7PartSchedule::c_failureAllowanceMs,
              "a part starts with its whole share");
// One failed read may be a passing fault; this many in a row of the same part is a pattern an
// installer should hear of, such as a map entry past the end of the PLC's data block. The same
// holds for slow answers.
constexpr int c_inARowBeforeWarning = 3;
// A part's failure after this long without one is its first in a while.
constexpr qint64 c_aWhileMs = 60000;
// A part's recent reads weigh half as much after this long: the evidence whose trouble an
// unanswered read is, the part's or the link's, is the last minute or so.
constexpr double c_seenHalfLifeMs = 20000;
// A failure is the part's own, for its back-off and the pace of connects, when its own trouble
// explains at least this share of it.
constexpr double c_ownAtLeast = 0.5;

QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1);
}

} // namespace

int S7PartSchedule::addPart(const QString& where, int refresh)
{
    Part part;
    part.where = where;
    part.refresh = refresh;
    m_parts.push_back(part);
    m_late.addPart(where, refresh);
    return int(m_parts.size()) - 1;
}

void S7PartSchedule::poll(int part, qint64 nowMs)
{
    Part& p = m_parts[part];
    if (p.refresh < 0)
        return;
    p.polled = true;
    p.dueMs = nowMs + p.refresh;
    p.creditAtMs = nowMs;
}

qint64 S7PartSchedule::dueMs(int part) const
{
    const Part& p = m_parts.at(part);
    return p.polled ? p.dueMs : -1;
}

qint64 S7PartSchedule::othersDueMs(int part) const
{
    qint64 first = -1;
    for (int i = 0; i < partCount(); ++i) {
        const Part& p = m_parts.at(i);
        if (i != part && p.polled && (first < 0 || p.dueMs < first))
            first = p.dueMs;
    }
    return first;
}

int S7PartSchedule::partsInUse() const
{
    return int(std::count_if(m_parts.cbegin(), m_parts.cend(),
                             [](const Part& part) { return part.polled || part.used; }));
}

bool S7PartSchedule::plcFailing() const
{
    const int failed = int(std::count_if(m_parts.cbegin(), m_parts.cend(), [](const Part& part) {
        return part.failedSinceAnswer > 0;
    }));
    return failed > 0 && failed >= std::min(2, partsInUse());
}

bool S7PartSchedule::failedAsAWhole(int part) const
{
    const bool retried = std::any_of(m_parts.cbegin(), m_parts.cend(),
                                     [](const Part& each) { return each.failedSinceAnswer >= 2; });
    return plcFailing() && (m_parts.at(part).failedSinceAnswer > 0 || retried);
}

bool S7PartSchedule::heldByPace(int part) const
{
    // A part's first failure in a while may be a blip: it is read at its next tick.
    const Part& p = m_parts.at(part);
    return p.ownInARow >= 2 || (p.ownInARow == 1 && p.failedShortlyBefore);
}

bool S7PartSchedule::probing(int part) const
{
    const Part& p = m_parts.at(part);
    return p.ownInARow > 0 && p.credit < 0;
}

void S7PartSchedule::seen(Part* part, qint64 nowMs, bool unanswered, int requests)
{
    const auto [reads, lost] = seenAt(*part, nowMs);
    part->seenRequests = reads + std::max(1, requests);
    part->seenUnanswered = lost + (unanswered ? 1 : 0);
    part->seenAtMs = std::max(part->seenAtMs, nowMs);
}

std::pair<double, double> S7PartSchedule::seenAt(const Part& part, qint64 nowMs)
{
    const double weight =
        std::exp2(-double(std::max<qint64>(0, nowMs - part.seenAtMs)) / c_seenHalfLifeMs);
    return {part.seenRequests * weight, part.seenUnanswered * weight};
}

double S7PartSchedule::ownShare(int part, qint64 nowMs) const
{
    const auto [reads, lost] = seenAt(m_parts.at(part), nowMs);
    if (reads <= 0 || lost <= 0)
        return 1.0;
    double othersReads = 0;
    double othersLost = 0;
    for (int i = 0; i < partCount(); ++i) {
        if (i == part)
            continue;
        const auto [r, l] = seenAt(m_parts.at(i), nowMs);
        othersReads += r;
        othersLost += l;
    }
    if (othersReads <= 0)
        return 1.0;
    // The part's unanswered share beyond the others', as a share of its own: none when its reads
    // go unanswered no more often than theirs, all when theirs are all answered.
    return std::clamp(1.0 - (othersLost / othersReads) / (lost / reads), 0.0, 1.0);
}

qint64 S7PartSchedule::dueFrom(int part, qint64 failingFromMs) const
{
    const qint64 due = m_parts.at(part).dueMs;
    return heldByPace(part) ? std::max(due, failingFromMs) : due;
}

std::pair<int, qint64> S7PartSchedule::next(qint64 failingFromMs) const
{
    int first = -1;
    qint64 at = -1;
    for (int i = 0; i < partCount(); ++i) {
        if (!m_parts.at(i).polled)
            continue;
        const qint64 due = dueFrom(i, failingFromMs);
        if (first < 0 || due < at) {
            first = i;
            at = due;
        }
    }
    return {first, at};
}

int S7PartSchedule::duePart(qint64 nowMs, bool connecting, qint64 failingFromMs) const
{
    if (!connecting) {
        const auto [part, at] = next(failingFromMs);
        return part >= 0 && at <= nowMs ? part : -1;
    }
    // A new connection is set up for a part read fine, when one is due: a part whose reads fail,
    // or that made the PLC end the connection, does not take the connect after an outage, spaced
    // seconds apart, from the parts the PLC serves; and a part that failed once in a while goes
    // before those whose failures repeat.
    const auto rank = [this](int part) { return int(failingNow(part)) + int(heldByPace(part)); };
    int first = -1;
    for (int i = 0; i < partCount(); ++i) {
        const Part& p = m_parts.at(i);
        if (!p.polled || dueFrom(i, failingFromMs) > nowMs)
            continue;
        if (first < 0 || rank(i) < rank(first) ||
            (rank(i) == rank(first) && p.dueMs < m_parts.at(first).dueMs))
            first = i;
    }
    return first;
}

bool S7PartSchedule::failingNow(int part) const
{
    return m_parts.at(part).failuresInARow > 0 ||
           std::any_of(m_endedReads.cbegin(), m_endedReads.cend(),
                       [part](const EndedRead& read) { return read.part == part; });
}

void S7PartSchedule::refill(Part* part, qint64 nowMs)
{
    if (nowMs > part->creditAtMs) {
        part->credit = std::min(part->credit + (nowMs - part->creditAtMs), c_fullCredit);
        part->creditAtMs = nowMs;
    }
}

void S7PartSchedule::refund(Part* part)
{
    part->credit = std::min(part->credit + part->refundable, c_fullCredit);
    part->refundable = 0;
}

qint64 S7PartSchedule::nextTick(const Part& part, qint64 startMs, qint64 endMs)
{
    if (part.refresh <= 0)
        return endMs;
    // A read begun before its due time (brought forward, or asked for) sets the ticks anew.
    const qint64 anchor = std::min(part.dueMs, startMs);
    // The first tick after the read's start, at or after its end.
    const qint64 from = std::max(startMs + 1, endMs);
    qint64 tick = anchor + part.refresh;
    if (tick < from)
        tick += (from - tick + part.refresh - 1) / part.refresh * part.refresh;
    return tick;
}

qint64 S7PartSchedule::backOffMs(int refresh, qint64 failures)
{
    if (failures < 2)
        return 0;
    const qint64 cap = std::max(refresh, c_maxPartBackOffMs);
    qint64 pause = std::max(refresh, c_shortestBackOffBaseMs);
    // Ends at the cap, after some 20 steps at most.
    for (qint64 i = 1; i < failures && pause < cap; ++i)
        pause *= 2;
    return std::min(pause, cap);
}

QStringList S7PartSchedule::readSucceeded(int part, qint64 startMs, qint64 endMs, int requests)
{
    // The PLC answers: the reads that ended connections before were their parts' doing, failures
    // of those parts that back them off.
    QStringList lines;
    for (const EndedRead& read : std::exchange(m_endedReads, {})) {
        if (read.part == part)
            continue;
        Part& ended = m_parts[read.part];
        ended.lastError = read.error;
        ++ended.failuresInARow;
        ++ended.ownInARow;
        ended.dueMs = std::max(ended.dueMs, read.endMs + backOffMs(ended.refresh, ended.ownInARow));
        if (const std::optional<qint64> more = runTold(&ended, read.endMs))
            lines.append(burstLine(ended, read.endMs - read.startMs, QString()) +
                         moreRuns(*more, QStringLiteral("failed reads")));
    }

    Part& p = m_parts[part];
    const qint64 tookMs = std::max<qint64>(0, endMs - startMs);
    refill(&p, endMs);
    seen(&p, endMs, false, requests);
    p.used = true;
    m_beforeLastFailure.reset();
    if (p.runs.ends() && p.runBegun)
        lines.append(QStringLiteral("%1 is read again after %2 failed reads.")
                         .arg(p.where)
                         .arg(p.failuresInARow));
    if (const std::optional<qint64> untold = p.runs.due(endMs))
        lines.append(QStringLiteral("%1 had %2 more runs of %3 or more failed reads since its last "
                                    "such line, and is read again.")
                         .arg(p.where)
                         .arg(*untold)
                         .arg(c_inARowBeforeWarning));
    p.failuresInARow = 0;
    p.ownInARow = 0;
    p.runBegun = false;
    lines += m_late.readSucceeded(part, startMs, tookMs);
    lines += linkSound(endMs);
    if (tookMs >= c_slowReadMs) {
        ++p.slowInARow;
        const std::optional<qint64> more =
            p.slowInARow == c_inARowBeforeWarning
                ? p.slowRuns.begins(endMs)
                : (p.slowInARow > c_inARowBeforeWarning ? p.slowRuns.lasts(endMs) : std::nullopt);
        if (more)
            lines.append(QStringLiteral("%1 took %2 s to answer, %3 reads in a row. The PLC's "
                                        "other parts wait while it is read, so they are read "
                                        "less often than their refresh.")
                             .arg(p.where, seconds(tookMs))
                             .arg(p.slowInARow) +
                         moreRuns(*more, QStringLiteral("slow answers")));
    } else {
        if (p.slowRuns.ends() && p.slowInARow >= c_inARowBeforeWarning)
            lines.append(QStringLiteral("%1 answers within %2 s again after %3 slow reads.")
                             .arg(p.where, seconds(c_slowReadMs))
                             .arg(p.slowInARow));
        if (const std::optional<qint64> untold = p.slowRuns.due(endMs))
            lines.append(QStringLiteral("%1 had %2 more runs of %3 or more slow answers since its "
                                        "last such line, and answers within %4 s again.")
                             .arg(p.where)
                             .arg(*untold)
                             .arg(c_inARowBeforeWarning)
                             .arg(seconds(c_slowReadMs)));
        p.slowInARow = 0;
    }
    // A part the PLC answers slowly, within the time-out, is read all the same, at its refresh,
    // but waits at least as long as its read held the PLC, from the read's end: it takes at most
    // half the PLC's time, however many PDUs it needs, and the other parts keep the rest. Never
    // longer than c_longestTryGapMs, so that a part answered slowly while a fault lasted is
    // read again within the time every part is read in after its end.
    const qint64 held = p.refresh > 0 ? std::min<qint64>(tookMs, c_longestTryGapMs) : 0;
    p.dueMs = std::max(nextTick(p, startMs, endMs), endMs + held);

    // The parts failed with the PLC, as in a boot phase or while a program is loaded; now that
    // it answers, the others are tried at once instead of at the end of their own back-off, and
    // what their failures took from their share is given back. Otherwise the PLC served this part
    // while the others failed: their failures were their own, and a part whose share is spent
    // waits until it is back.
    const bool plcWasFailing = failedAsAWhole(part);
    for (int i = 0; i < partCount(); ++i) {
        Part& other = m_parts[i];
        if (i != part && other.polled && other.failedSinceAnswer > 0) {
            if (plcWasFailing) {
                other.dueMs = std::min(other.dueMs, endMs);
                refund(&other);
            } else if (other.ownInARow > 0) {
                // Held to its share, but tried again within the time a part is read in after
                // its trouble ends.
                refill(&other, endMs);
                other.dueMs =
                    std::max(other.dueMs, std::min(endMs - other.credit, other.latestDueMs));
            }
        }
        other.refundable = 0;
        other.failedSinceAnswer = 0;
    }
    return lines;
}

std::optional<QString> S7PartSchedule::tellsFailure(int part, const QString& error,
                                                    qint64 nowMs) const
{
    // The first of a burst; the burst itself is told by its third.
    const Part& p = m_parts.at(part);
    return p.failureLines.tells(p.failuresInARow == 0, error != p.lastError, nowMs,
                                QStringLiteral("reads of this part"));
}

std::optional<qint64> S7PartSchedule::runTold(Part* part, qint64 nowMs, bool held)
{
    if (part->failuresInARow < c_inARowBeforeWarning && !held)
        return std::nullopt;
    if (!part->runBegun) {
        part->runBegun = true;
        return part->runs.begins(nowMs);
    }
    return part->runs.lasts(nowMs);
}

QString S7PartSchedule::moreRuns(qint64 untold, const QString& what)
{
    if (untold <= 0)
        return QString();
    return QStringLiteral(" It had %1 more runs of %2 or more %3 since its last such line.")
        .arg(untold)
        .arg(c_inARowBeforeWarning)
        .arg(what);
}

QStringList S7PartSchedule::readFailed(int part, qint64 startMs, qint64 endMs, const QString& error,
                                       Failure failure, int requests)
{
    Part& p = m_parts[part];
    m_beforeLastFailure = std::make_pair(part, p);
    p.used = true;
    m_late.failed(part);
    const qint64 tookMs = std::max<qint64>(0, endMs - startMs);
    p.failureLines.failed(p.failuresInARow == 0, error != p.lastError, endMs);
    const bool unanswered = failure == Failure::Unanswered;
    seen(&p, endMs, unanswered, requests);
    // A refusal is the block's own; an unanswered read as far as the part's reads go unanswered
    // more often than the PLC's other parts' do.
    const double own = unanswered ? ownShare(part, endMs) : 1.0;
    // The time the read kept the PLC's other parts waiting: from when the first of them was due.
    qint64 othersDueMs = endMs;
    for (int i = 0; i < partCount(); ++i)
        if (i != part && m_parts.at(i).polled)
            othersDueMs = std::min(othersDueMs, m_parts.at(i).dueMs);
    const qint64 keptWaiting = endMs - std::max(startMs, othersDueMs);
    refill(&p, endMs);
    const qint64 cost = std::llround(own * double(c_costPerWaitedMs * keptWaiting));
    p.credit -= cost;
    p.refundable += cost;
    p.lastError = error;
    p.failedShortlyBefore = p.failuresInARow > 0 || endMs - p.lastFailureMs < c_aWhileMs;
    p.lastFailureMs = endMs;
    ++p.failuresInARow;
    if (own >= c_ownAtLeast)
        ++p.ownInARow;
    ++p.failedSinceAnswer;
    // A part whose reads held the PLC (time-outs) waits until its share is back: each part the
    // PLC never answers takes less than a tenth of the PLC's time from the parts it answers. While
    // nothing on the PLC is read there is no one to keep the time for, and the share may be
    // given back; it is held to once the PLC serves another part. Either way the part is tried
    // again within the time the PLC's parts are read in after a fault.
    // A failure the link explains holds nobody, whatever the part's share.
    const qint64 backOff = backOffMs(p.refresh, p.ownInARow);
    const qint64 share = plcFailing() || own < c_ownAtLeast ? qint64(0) : -p.credit;
    const qint64 pause = std::max(backOff, share);
    p.latestDueMs = std::max(nextTick(p, startMs, endMs),
                             startMs + std::max<qint64>(c_longestTryGapMs, p.refresh));
    p.dueMs = pause > 0 ? std::min(endMs + pause, p.latestDueMs) : nextTick(p, startMs, endMs);
    const bool held = share > 0 && share > backOff;
    QStringList lines;
    if (unanswered && own < c_ownAtLeast && partsInUse() > 1 && !plcFailing())
        lines = linkLost(endMs);
    const std::optional<qint64> more = runTold(&p, endMs, held);
    if (!more)
        return lines;
    // The burst's line tells the failures of the burst.
    p.failureLines.toldBy(endMs);
    if (held)
        return lines << holdLine(p, keptWaiting) + moreRuns(*more, QStringLiteral("failed reads"));
    if (unanswered && p.ownInARow < 2 && partsInUse() > 1 && !plcFailing())
        return lines << QStringLiteral("%1 failed %2 reads in a row: %3. The PLC's other parts go "
                                       "unanswered as well now and then, so the link to the PLC "
                                       "is taken to be at fault, and the part is read at its "
                                       "refresh.")
                                .arg(p.where)
                                .arg(p.failuresInARow)
                                .arg(p.lastError) +
                            moreRuns(*more, QStringLiteral("failed reads"));
    QString end = QStringLiteral("; no other part of the PLC is read either.");
    if (partsInUse() < 2)
        end = QStringLiteral(".");
    else if (tookMs >= c_slowReadMs)
        end = QStringLiteral("; each try keeps the PLC's other parts waiting, %1 s the last time.")
                  .arg(seconds(tookMs));
    else if (!plcFailing())
        end = QStringLiteral("; the PLC's other parts are read at their refresh.");
    return lines << burstLine(p, tookMs, end) + moreRuns(*more, QStringLiteral("failed reads"));
}

QStringList S7PartSchedule::linkLost(qint64 nowMs)
{
    m_linkLossMs = nowMs;
    if (m_linkLossTold)
        return {};
    m_linkLossTold = true;
    double reads = 0;
    double lost = 0;
    int parts = 0;
    for (const Part& part : m_parts) {
        const auto [r, l] = seenAt(part, nowMs);
        reads += r;
        lost += l;
        // A part with an unanswered read in the last half minute or so.
        parts += l >= 0.5 ? 1 : 0;
    }
    const std::optional<qint64> untold = m_linkLines.begins(nowMs);
    if (!untold)
        return {};
    QString line = QStringLiteral("The PLC leaves reads of several of its parts unanswered (%1 "
                                  "of %2 parts, %3 % of its recent reads): the link to it is "
                                  "taken to lose them, so no part is held for them, and its parts "
                                  "are read less often while it does.")
                       .arg(std::max(parts, 1))
                       .arg(partsInUse())
                       .arg(reads > 0 ? 100.0 * lost / reads : 0.0, 0, 'f', 1);
    if (*untold > 0)
        line += QStringLiteral(" It did so %1 more times since its last such line.").arg(*untold);
    return {line};
}

QStringList S7PartSchedule::linkSound(qint64 nowMs)
{
    if (!m_linkLossTold) {
        if (const std::optional<qint64> untold = m_linkLines.due(nowMs))
            return {QStringLiteral("The PLC's link lost answers %1 more times since its last such "
                                   "line, and is taken to be sound again.")
                        .arg(*untold)};
        return {};
    }
    if (nowMs - m_linkLossMs < c_aWhileMs)
        return {};
    m_linkLossTold = false;
    if (!m_linkLines.ends())
        return {};
    return {QStringLiteral("The PLC's link lost no answer for %1 s and is taken to be sound "
                           "again.")
                .arg(c_aWhileMs / 1000)};
}

QString S7PartSchedule::burstLine(const Part& part, qint64 tookMs, const QString& end)
{
    // How long the part may wait between tries at most, as the back-off and its share allow.
    const qint64 everyMs = std::max<qint64>(
        part.refresh, tookMs >= c_slowReadMs ? c_longestTryGapMs : c_maxPartBackOffMs);
    return QStringLiteral("%1 failed %2 reads in a row: %3. It is tried again less and less "
                          "often, at least once every %4 s, until it is read again%5")
        .arg(part.where)
        .arg(part.failuresInARow)
        .arg(part.lastError)
        .arg((everyMs + 500) / 1000)
        .arg(end.isEmpty() ? QStringLiteral(".") : end);
}

QString S7PartSchedule::holdLine(const Part& part, qint64 keptMs)
{
    const qint64 everyMs = std::max<qint64>(part.refresh, c_longestTryGapMs);
    return QStringLiteral("%1 is read less often than its refresh: it failed %2 reads in a row "
                          "(%3) while the PLC answered its other parts, and its last try kept "
                          "them waiting %4 s. It is tried again at least once every %5 s until "
                          "it is read again.")
        .arg(part.where)
        .arg(part.failuresInARow)
        .arg(part.lastError, seconds(keptMs))
        .arg((everyMs + 500) / 1000);
}

void S7PartSchedule::readEndedConnection(int part, qint64 startMs, qint64 endMs,
                                         const QString& error)
{
    Part& p = m_parts[part];
    m_late.failed(part);
    seen(&p, endMs, true, 1);
    // A part whose failures repeat keeps its back-off, so that the next connect goes to a part
    // that has been read.
    p.dueMs = std::max(p.dueMs, p.ownInARow > 0 ? endMs + backOffMs(p.refresh, p.ownInARow + 1)
                                                : nextTick(p, startMs, endMs));
    p.used = true;
    m_endedReads.erase(std::remove_if(m_endedReads.begin(), m_endedReads.end(),
                                      [part](const EndedRead& read) { return read.part == part; }),
                       m_endedReads.end());
    m_endedReads.push_back({part, startMs, endMs, error});
}

void S7PartSchedule::plcWentAway(qint64 nowMs)
{
    m_endedReads.clear();
    m_late.disturbed();
    // What failed while the PLC was going away failed with it.
    for (Part& p : m_parts)
        refund(&p);
    if (!m_beforeLastFailure)
        return;
    auto& [part, before] = *m_beforeLastFailure;
    Part& p = m_parts[part];
    // What was told stays told.
    before.lastError = p.lastError;
    before.failureLines = p.failureLines;
    before.runs = p.runs;
    before.runBegun = p.runBegun;
    before.slowRuns = p.slowRuns;
    before.used = true;
    before.dueMs = std::max(before.dueMs, nowMs);
    p = before;
    m_beforeLastFailure.reset();
}
