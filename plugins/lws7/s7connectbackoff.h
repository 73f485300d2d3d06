#pragma once

// When the poller of one PLC may set up a new connection, and what an installer is told about a
// PLC that cannot be connected. A failed connect, or a connection the PLC ends after the setup
// before it has answered a read, makes the next wait longer, up to c_maxWaitMs from the start of
// the attempt that failed: a dead PLC is tried every few seconds, which costs little (a silent
// one, whose connects each wait for the time-out, is tried again as each ends), and a PLC back
// after an outage of any length is connected within them, so that it is read again within 10 s
// even when it takes seconds to set a connection up. The first answer on a connection ends the
// waits. The parts' own ticks go on meanwhile, so a part due while the PLC was away is read as
// soon as it is connected.

#include "plugins/lws7/s7episodelines.h"

#include <QString>
#include <QStringList>

#include <limits>
#include <optional>

class S7ConnectBackOff
{
public:
    // Longest wait from the start of a connect to the next to a PLC that cannot be connected.
    static constexpr int c_maxWaitMs = 3000;
    // The pace of connects that follow a failure: the first three at once, then one a second on
    // average, so that a PLC whose reads fail right after each connect (garbage, every block
    // refused while a program is loaded, a part that fails now and then) is not set up connection
    // after connection. A blip or a restart keeps within it.
    static constexpr int c_connectsAtOnce = 3;
    static constexpr int c_connectEveryMs = 1000;

    // Whether a new connection may be set up at nowMs, and from when on: after the waits of the
    // failed connects in a row and, for a connect that follows a failure (afterFailure), at the
    // pace. A connect after the PLC ended a connection that served it comes at the PLC's pace.
    bool mayConnect(qint64 nowMs, bool afterFailure = true) const
    {
        return nowMs >= mayConnectAtMs(afterFailure);
    }
    qint64 mayConnectAtMs(bool afterFailure = true) const;
    // When the pace allows the next connect that follows a failure.
    qint64 paceAllowsAtMs() const;
    // A connect that follows a failure is set up at nowMs.
    void connecting(qint64 nowMs);
    qint64 failuresInARow() const { return m_failures; }

    // Whether a failed connect with error at nowMs is told as a warning: the first of a run, at
    // most once a minute, and one whose reason changed, at most three a minute (see
    // S7FailureLines). When it is: the text to append to its line, the count of those not told.
    std::optional<QString> tellsFailure(const QString& error, qint64 nowMs) const;
    // A connect failed with error at endMs after tookMs, or (ended) the PLC ended a connection
    // before answering a read; told: a warning told it as the PLC's (see tellsFailure()). Returns
    // the lines to log as warnings: the third in a row tells the PLC away, at most once a
    // minute, or later while it stays away (see S7EpisodeLines).
    QStringList failed(qint64 endMs, qint64 tookMs, const QString& error, bool ended, bool told);
    // The PLC answered a read at nowMs. Returns the line that tells it is back, when its loss
    // was told (by the line of its first failure or of its run), or the count of its losses not
    // told, a minute after the last line.
    QStringList answered(qint64 nowMs);

    // The wait from the start of the last attempt after the given failures in a row: none after
    // the first, 1 s after the second, 2 s after the third, then the cap.
    static qint64 waitMs(qint64 failures);

private:
    qint64 m_failures = 0;
    qint64 m_firstFailureMs = 0;
    // When the last failed attempt began.
    qint64 m_lastAttemptMs = 0;
    QString m_lastError;
    S7FailureLines m_failureLines;
    // Whether the run's first failure was told as a warning.
    bool m_firstTold = false;
    S7EpisodeLines m_away;
    // When the next connect would be due if connects came exactly one a second: the pace allows
    // one up to c_connectsAtOnce - 1 seconds before it.
    qint64 m_paceMs = std::numeric_limits<qint64>::min() / 2;
};
