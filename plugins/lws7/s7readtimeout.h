#pragma once

// How long a read waits for an answer of the PLC. One PLC has one connection and one thread, so
// while a read waits, the PLC's other parts wait too. A PLC that answers within milliseconds, as
// most do, is not waited for the client's whole time-out when one answer does not come: a read
// waits four times as long as the slowest of the PLC's last answers, at least a second (an answer
// that TCP had to send again comes in time or costs that one read, as it would cost the others
// theirs while they waited), at most the client's time-out. A part waits at least four times as
// long as its own slowest answer of the last minutes, so a part the PLC answers slowly, now
// and then or always, is read all the same however many quick answers of other parts come between
// its reads. The first reads, the next read of a part whose read timed out, and every read after a
// time-out until the PLC answers one, wait the whole time-out: a PLC that became slow, as under
// load, costs one read and is learned, and a part that became slow is read all the same.

#include <QVector>

#include <limits>

class S7ReadTimeout
{
public:
    static constexpr int c_shortestMs = 1000;
    static constexpr int c_answerFactor = 4;
    // The answers the time-out is taken from; fewer keep the client's.
    static constexpr int c_answersKept = 32;
    static constexpr int c_answersNeeded = 8;
    // A part's slowest answer counts for its own reads for five minutes at least, fifteen at most.
    static constexpr qint64 c_partMemoryMs = 300000;

    // The time-out at nowMs for a read of the part when the client's is fullMs.
    int timeoutMs(int part, int fullMs, qint64 nowMs) const;
    // The PLC answered a read of the part at nowMs after tookMs, with the data or a refusal.
    void answered(int part, qint64 tookMs, qint64 nowMs);
    // A read of the part had no answer within its time-out.
    void timedOut(int part);

private:
    struct Part
    {
        // The slowest answer of the period that began at periodMs, and of the one before.
        qint64 periodMs = std::numeric_limits<qint64>::min() / 2;
        qint64 slowestMs = 0;
        qint64 slowestBeforeMs = 0;
        bool lastTimedOut = false;

        qint64 slowestAt(qint64 nowMs) const;
    };
    Part* part(int index);

    QVector<qint64> m_answers;
    int m_nextAnswer = 0;
    QVector<Part> m_parts;
    // A read timed out and no answer came since.
    bool m_waitWhole = false;
};
