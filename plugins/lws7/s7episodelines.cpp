/*
 * Decides whether a repeated failure or an episode line is told now, and counts the ones held back
 * into the next line that is told. tells reads the state that failed then moves, so for one
 * failure tells is asked before failed, with the same arguments. S7EpisodeLines pairs begins,
 * lasts and ends around one episode; due reports held-back episodes when none is going on.
 */
#include "plugins/lws7/s7episodelines.h"

#include <utility>

bool S7FailureLines::toldAsFirst(bool first, qint64 nowMs) const
{
    return first && nowMs - m_toldAtMs >= c_firstEveryMs;
}

bool S7FailureLines::told(bool first, bool newReason, qint64 nowMs) const
{
    // A reason window older than a minute counts as empty, so three new reasons are allowed again.
    const int reasonsThisMinute = nowMs - m_reasonsFromMs < c_firstEveryMs ? m_reasons : 0;
    return toldAsFirst(first, nowMs) || (newReason && reasonsThisMinute < c_newReasonsAMinute);
}

std::optional<QString> S7FailureLines::tells(bool first, bool newReason, qint64 nowMs,
                                             const QString& what) const
{
    if (!told(first, newReason, nowMs))
        return std::nullopt;
    if (m_untold == 0)
        return QString();
    return QStringLiteral("; %1 more %2 failed since its last such line").arg(m_untold).arg(what);
}

void S7FailureLines::failed(bool first, bool newReason, qint64 nowMs)
{
    if (!told(first, newReason, nowMs)) {
        ++m_untold;
        return;
    }
    if (!toldAsFirst(first, nowMs)) {
        // The window opens at the first reason told after the last window expired, not on clock
        // minutes.
        if (nowMs - m_reasonsFromMs >= c_firstEveryMs) {
            m_reasonsFromMs = nowMs;
            m_reasons = 0;
        }
        ++m_reasons;
    }
    toldBy(nowMs);
}

void S7FailureLines::toldBy(qint64 nowMs)
{
    m_toldAtMs = nowMs;
    m_untold = 0;
}

std::optional<qint64> S7EpisodeLines::begins(qint64 nowMs)
{
    m_going = true;
    m_told = false;
    ++m_untold;
    return lasts(nowMs);
}

std::optional<qint64> S7EpisodeLines::lasts(qint64 nowMs)
{
    if (!m_going || m_told || nowMs - m_toldAtMs < c_toldEveryMs)
        return std::nullopt;
    m_told = true;
    m_toldAtMs = nowMs;
    // m_untold includes the episode told now: with two held back, begins makes it 3 and this
    // returns 2.
    return std::exchange(m_untold, 0) - 1;
}

bool S7EpisodeLines::ends()
{
    m_going = false;
    return std::exchange(m_told, false);
}

std::optional<qint64> S7EpisodeLines::due(qint64 nowMs)
{
    if (m_going || m_untold == 0 || nowMs - m_toldAtMs < c_toldEveryMs)
        return std::nullopt;
    m_toldAtMs = nowMs;
    return std::exchange(m_untold, 0);
}
