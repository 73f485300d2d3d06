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

qint64 S7ConnectBackOff::mayConnectAtMs() const
{
    return m_failures > 0 ? m_lastFailureMs + waitMs(m_failures) : 0;
}

bool S7ConnectBackOff::tellsFailure(const QString& error) const
{
    return m_failures == 0 || error != m_lastError;
}

QStringList S7ConnectBackOff::failed(qint64 endMs, qint64 tookMs, const QString& error, bool ended)
{
    if (m_failures++ == 0)
        m_firstFailureMs = endMs - tookMs;
    m_lastFailureMs = endMs;
    m_lastError = error;
    if (m_failures != c_inARowBeforeWarning)
        return {};
    m_lossTold = true;
    // A silent PLC holds each connect for the client's time-out before the wait begins.
    const qint64 everyS = (c_maxWaitMs + std::max<qint64>(0, tookMs) + 500) / 1000;
    if (ended)
        return {QStringLiteral("The PLC ended %1 connections in a row after the setup, before "
                               "answering a read: %2. It is connected again at least once every "
                               "%3 s until it answers; none of its parts is read meanwhile.")
                    .arg(m_failures)
                    .arg(error)
                    .arg(everyS)};
    return {QStringLiteral("The PLC could not be connected %1 times in a row: %2. It is tried "
                           "again at least once every %3 s until it answers; none of its parts "
                           "is read meanwhile.")
                .arg(m_failures)
                .arg(error)
                .arg(everyS)};
}

QStringList S7ConnectBackOff::answered(qint64 nowMs)
{
    QStringList lines;
    if (m_lossTold)
        lines.append(QStringLiteral("The PLC answers again after %1 failed connections in %2 s.")
                         .arg(m_failures)
                         .arg(QString::number(double(nowMs - m_firstFailureMs) / 1000.0, 'f', 1)));
    m_failures = 0;
    m_lossTold = false;
    return lines;
}
