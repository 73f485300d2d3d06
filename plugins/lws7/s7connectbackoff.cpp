#include "plugins/lws7/s7connectbackoff.h"

#include <algorithm>

namespace {

// One failed connect may be a passing fault; this many in a row is a PLC that is away.
constexpr int c_inARowBeforeWarning = 3;

} // namespace

qint64 S7ConnectBackOff::waitMs(qint64 failures)
{
    // One failed connect may be a passing fault, or one part's doing: a block that makes the PLC
    // end the connection. The PLC's other parts are not kept waiting for it.
    if (failures <= 1)
        return 0;
    qint64 wait = 1000;
    for (qint64 i = 2; i < failures && wait < c_maxWaitMs; ++i)
        wait *= 2;
    return std::min<qint64>(wait, c_maxWaitMs);
}

qint64 S7ConnectBackOff::mayConnectAtMs(bool afterFailure) const
{
    const qint64 backOff = m_failures > 0 ? m_lastAttemptMs + waitMs(m_failures) : 0;
    return afterFailure ? std::max(backOff, paceAllowsAtMs()) : backOff;
}

qint64 S7ConnectBackOff::paceAllowsAtMs() const
{
    return m_paceMs - qint64(c_connectsAtOnce - 1) * c_connectEveryMs;
}

void S7ConnectBackOff::connecting(qint64 nowMs)
{
    m_paceMs = std::max(m_paceMs, nowMs) + c_connectEveryMs;
}

std::optional<QString> S7ConnectBackOff::tellsFailure(const QString& error, qint64 nowMs) const
{
    return m_failureLines.tells(m_failures == 0, m_failures > 0 && error != m_lastError, nowMs,
                                QStringLiteral("connects"));
}

QStringList S7ConnectBackOff::failed(qint64 endMs, qint64 tookMs, const QString& error, bool ended,
                                     bool told)
{
    const bool newReason = m_failures > 0 && error != m_lastError;
    // Only a line that said the PLC was lost is answered by the line that says it is back.
    if (m_failures == 0)
        m_firstTold = told;
    m_failureLines.failed(m_failures == 0, newReason, endMs);
    if (m_failures++ == 0)
        m_firstFailureMs = endMs - tookMs;
    m_lastAttemptMs = endMs - std::max<qint64>(0, tookMs);
    m_lastError = error;
    if (m_failures < c_inARowBeforeWarning)
        return {};
    const std::optional<qint64> more =
        m_failures == c_inARowBeforeWarning ? m_away.begins(endMs) : m_away.lasts(endMs);
    if (!more)
        return {};
    m_failureLines.toldBy(endMs);
    // A silent PLC holds each connect for the client's time-out; the next follows at its end.
    const qint64 everyS = (std::max<qint64>(c_maxWaitMs, tookMs) + 500) / 1000;
    const QString away =
        *more > 0
            ? QStringLiteral(" It was away %1 more times since its last such line.").arg(*more)
            : QString();
    if (ended)
        return {QStringLiteral("The PLC ended %1 connections in a row after the setup, before "
                               "answering a read: %2. It is connected again at least once every "
                               "%3 s until it answers; none of its parts is read meanwhile.")
                    .arg(m_failures)
                    .arg(error)
                    .arg(everyS) +
                away};
    return {QStringLiteral("The PLC could not be connected %1 times in a row: %2. It is tried "
                           "again at least once every %3 s until it answers; none of its parts "
                           "is read meanwhile.")
                .arg(m_failures)
                .arg(error)
                .arg(everyS) +
            away};
}

QStringList S7ConnectBackOff::answered(qint64 nowMs)
{
    QStringList lines;
    // A PLC whose loss was told is told back: by the line of its first failure, or of its run.
    const bool awayTold = m_away.ends() && m_failures >= c_inARowBeforeWarning;
    if (m_failures > 0 && (awayTold || m_firstTold))
        lines.append(QStringLiteral("The PLC answers again after %1 failed connections in %2 s.")
                         .arg(m_failures)
                         .arg(QString::number(double(nowMs - m_firstFailureMs) / 1000.0, 'f', 1)));
    if (const std::optional<qint64> untold = m_away.due(nowMs))
        lines.append(QStringLiteral("The PLC was away %1 more times since its last such line, and "
                                    "answers again.")
                         .arg(*untold));
    m_failures = 0;
    m_firstTold = false;
    return lines;
}
