#include "plugins/lws7/s7partschedule.h"

#include <algorithm>
#include <climits>

namespace {

// Shortest wait after a failure of a part polled without pause.
constexpr int c_minBackOffMs = 1000;
// One failed read may be a passing fault; this many in a row of the same part is a pattern an
// installer should hear of, such as a map entry past the end of the PLC's data block. The same
// holds for slow answers.
constexpr int c_inARowBeforeWarning = 3;
// A failing part waits at least this many times as long as its last failed read held the PLC's
// thread, so that a part the PLC never answers takes at most a tenth of the PLC's time from the
// parts it answers.
constexpr int c_failureShare = 9;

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
    m_parts.append(part);
    return int(m_parts.size()) - 1;
}

int S7PartSchedule::backedOffInterval(int current, int refresh, int cap)
{
    if (refresh < 0)
        return current;
    if (current <= 0)
        return c_minBackOffMs;
    return int(std::min(qint64(current) * 2, qint64(std::max(refresh, cap))));
}

int S7PartSchedule::afterFailures(int refresh, qint64 failures, int cap)
{
    int interval = refresh;
    // Ends at the cap, after some 30 steps at most.
    for (qint64 i = 0; i < failures; ++i) {
        const int next = backedOffInterval(interval, refresh, cap);
        if (next == interval)
            break;
        interval = next;
    }
    return interval;
}

int S7PartSchedule::interval(int part) const
{
    const Part& p = m_parts.at(part);
    if (p.refresh < 0)
        return p.refresh;
    int own = afterFailures(p.refresh, p.failuresInARow, c_maxPartBackOffMs);
    if (p.failuresInARow > 0) {
        const qint64 cap = std::max(p.refresh, c_maxPartBackOffMs);
        own = int(std::max<qint64>(own, std::min(p.lastFailureMs * c_failureShare, cap)));
    }
    // A part the PLC answers slowly, within the time-out, is read all the same, but waits as
    // long as its read held the PLC: it takes at most half the PLC's time, however many PDUs
    // it needs, and the other parts keep the rest.
    own = int(std::max<qint64>(own, std::min<qint64>(p.lastSlowMs, INT_MAX)));
    return std::max(own, afterFailures(p.refresh, m_connectFailures, c_maxConnectBackOffMs));
}

void S7PartSchedule::connected()
{
    m_servedARead = false;
}

void S7PartSchedule::connectFailed(qint64 nowMs)
{
    ++m_connectFailures;
    m_lastFailedConnectMs = nowMs;
}

bool S7PartSchedule::mayConnect(qint64 nowMs) const
{
    return m_connectFailures < 2 || nowMs - m_lastFailedConnectMs >= c_minBackOffMs;
}

bool S7PartSchedule::answered()
{
    m_servedARead = true;
    const bool backedOff = m_connectFailures > 0;
    m_connectFailures = 0;
    return backedOff;
}

void S7PartSchedule::endedUnanswered(qint64 nowMs)
{
    if (!m_servedARead)
        connectFailed(nowMs);
}

QStringList S7PartSchedule::readSucceeded(int part, qint64 tookMs)
{
    Part& p = m_parts[part];
    QStringList lines;
    if (p.failuresInARow >= c_inARowBeforeWarning)
        lines.append(QStringLiteral("%1 is read again after %2 failed reads.")
                         .arg(p.where)
                         .arg(p.failuresInARow));
    p.failuresInARow = 0;
    p.lastSlowMs = tookMs >= c_slowReadMs ? tookMs : 0;
    if (tookMs >= c_slowReadMs) {
        if (++p.slowInARow == c_inARowBeforeWarning)
            lines.append(QStringLiteral("%1 took %2 s to answer, %3 reads in a row. The PLC's "
                                        "other parts wait while it is read, so they are read "
                                        "less often than their refresh.")
                             .arg(p.where, seconds(tookMs))
                             .arg(p.slowInARow));
    } else {
        if (p.slowInARow >= c_inARowBeforeWarning)
            lines.append(QStringLiteral("%1 answers within %2 s again after %3 slow reads.")
                             .arg(p.where, seconds(c_slowReadMs))
                             .arg(p.slowInARow));
        p.slowInARow = 0;
    }
    return lines;
}

QStringList S7PartSchedule::readFailed(int part, qint64 tookMs, const QString& error)
{
    Part& p = m_parts[part];
    p.lastFailureMs = tookMs;
    if (++p.failuresInARow != c_inARowBeforeWarning)
        return {};
    const QString tried = QStringLiteral("%1 failed %2 reads in a row: %3. It is tried again less "
                                         "and less often, at least once every %4 s, until it is "
                                         "read again; ")
                              .arg(p.where)
                              .arg(p.failuresInARow)
                              .arg(error)
                              .arg(std::max(p.refresh, c_maxPartBackOffMs) / 1000);
    if (tookMs < c_slowReadMs)
        return {tried + QStringLiteral("the PLC's other parts are read at their refresh.")};
    return {tried + QStringLiteral("each try keeps the PLC's other parts waiting, %1 s the last "
                                   "time.")
                        .arg(seconds(tookMs))};
}
