#pragma once

// When the poller of one PLC may set up a new connection, and what an installer is told about a
// PLC that cannot be connected. A failed connect, or a connection the PLC ends after the setup
// before it has answered a read, makes the next wait longer, up to a few seconds: a dead PLC is
// tried every few seconds, which costs little, and a PLC back after an outage of any length is
// connected within them. The first answer on a connection ends the waits. The parts' own ticks
// go on meanwhile, so a part due while the PLC was away is read as soon as it is connected.

#include <QString>
#include <QStringList>

class S7ConnectBackOff
{
public:
    // Longest wait between connects to a PLC that cannot be connected.
    static constexpr int c_maxWaitMs = 5000;

    // Whether a new connection may be set up at nowMs, and from when on.
    bool mayConnect(qint64 nowMs) const { return nowMs >= mayConnectAtMs(); }
    qint64 mayConnectAtMs() const;
    qint64 failuresInARow() const { return m_failures; }

    // Whether a failed connect with error is told as a warning: the first of a run, and one
    // whose reason changed.
    bool tellsFailure(const QString& error) const;
    // A connect failed with error at endMs after tookMs, or (ended) the PLC ended a connection
    // before answering a read. Returns the lines to log as warnings: the third in a row is told
    // once, with what follows.
    QStringList failed(qint64 endMs, qint64 tookMs, const QString& error, bool ended);
    // The PLC answered a read at nowMs. Returns the line that tells it is back, when its loss
    // was told.
    QStringList answered(qint64 nowMs);

    // The wait after the given failures in a row: none after the first, 1 s after the second,
    // doubling up to the cap.
    static qint64 waitMs(qint64 failures);

private:
    qint64 m_failures = 0;
    qint64 m_firstFailureMs = 0;
    qint64 m_lastFailureMs = 0;
    QString m_lastError;
    bool m_lossTold = false;
};
