#pragma once

// When each part of one PLC's map (the state, the operating data, each block) is read next, and
// what an installer is told about its reads. A part whose reads fail backs off on its own, so
// the PLC's other parts keep their refresh; a PLC that cannot be connected, or that ends each
// connection before it has answered a read, backs every part off.

#include <QList>
#include <QString>
#include <QStringList>

class S7PartSchedule
{
public:
    // Longest wait between connect attempts unless the map asks for a longer refresh.
    static constexpr int c_maxConnectBackOffMs = 5 * 60 * 1000;
    // Longest wait between reads of a failing part unless the map asks for a longer refresh: a
    // block fixed on the PLC is read again within it.
    static constexpr int c_maxPartBackOffMs = 60 * 1000;
    // A read that takes this long keeps the PLC's other parts waiting noticeably.
    static constexpr int c_slowReadMs = 1000;

    // Adds a part of the given refresh (negative: never polled) and returns its index, from 0
    // in the order added. where names it in the lines about it.
    int addPart(const QString& where, int refresh);
    int partCount() const { return int(m_parts.size()); }

    // The interval the part's timer runs at from its next tick: its refresh, stretched by its
    // own failed reads in a row and by the PLC's failed connects in a row, whichever is longer,
    // and at least as long as its last read held the PLC when that was slow. A part that is
    // never polled keeps its negative refresh.
    int interval(int part) const;

    // Whether the part's last read was slow, so that its next waits from the read's end.
    bool waitsAfterItsRead(int part) const { return m_parts.at(part).lastSlowMs > 0; }

    // A connection was set up; it has served no read yet.
    void connected();
    // A connect failed at nowMs of a monotonic clock.
    void connectFailed(qint64 nowMs);
    // Failed connects since the PLC last answered a read.
    qint64 connectFailures() const { return m_connectFailures; }
    // The PLC answered a read, with the data or a refusal: the connection works. True when this
    // ends failed connects in a row, so that every part's interval is shorter again.
    bool answered();
    // The PLC closed or reset the connection instead of answering a read, at nowMs. On a
    // connection that has served no read this counts as a failed connect: such a PLC is not
    // connected again and again at every part's refresh.
    void endedUnanswered(qint64 nowMs);
    // Whether a new connection may be set up at nowMs. One failed connect may be one part's
    // doing, a block that makes the PLC end the connection; after two in a row the PLC is tried
    // once a second at most, whichever part's turn it is.
    bool mayConnect(qint64 nowMs) const;

    // The part was read in tookMs. Returns the lines to log as warnings: the part's return after
    // a burst of failures, the start and end of a run of slow answers.
    QStringList readSucceeded(int part, qint64 tookMs);
    // The part's read failed with error after tookMs. Returns the lines to log as warnings: the
    // third failure in a row is told once.
    QStringList readFailed(int part, qint64 tookMs, const QString& error);

    // One step of a back-off: a positive interval doubles up to the larger of refresh and cap,
    // an interval of 0 waits one second; a part that is never polled keeps its interval.
    static int backedOffInterval(int current, int refresh, int cap);
    // The refresh backed off once per failure in a row.
    static int afterFailures(int refresh, qint64 failures, int cap);

private:
    struct Part
    {
        QString where;
        int refresh = -1;
        qint64 failuresInARow = 0;
        // How long the last failed read held the PLC's thread.
        qint64 lastFailureMs = 0;
        qint64 slowInARow = 0;
        // How long the last good read held the PLC's thread, when it was slow.
        qint64 lastSlowMs = 0;
    };

    QList<Part> m_parts;
    qint64 m_connectFailures = 0;
    qint64 m_lastFailedConnectMs = 0;
    bool m_servedARead = false;
};
