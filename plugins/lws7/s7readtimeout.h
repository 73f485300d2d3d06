#pragma once

// How long a read waits for an answer of the PLC. One PLC has one connection and one thread, so
// while a read waits, the PLC's other parts wait too. A PLC that answers within milliseconds, as
// most do, is not waited for the client's whole time-out when one answer does not come: a read
// waits four times as long as the slowest of the PLC's last answers, at least a second (an answer
// that TCP had to send again comes in time or costs that one read, as it would cost the others
// theirs while they waited), at most the client's time-out. A part waits at least four times as
// long as its own slowest answer of the last minutes, so a part the PLC answers slowly, now
// and then or always, is read all the same however many quick answers of other parts come between
// its reads. The first reads, and every read after a time-out until the PLC answers a read or
// sets a new connection up quickly, wait the whole time-out: a PLC that became slow, as under
// load, costs a read of each part at most and is learned, one read when its setup is slow too;
// a link that loses an answer now and then costs each loss its learned wait.
//
// A part whose read was cut short by the learned wait gets the whole time-out at its next try,
// once in c_wholeAgainMs at most, so a part that became slow on its own is read all the same;
// once it went unanswered for the whole time-out it is not slow but unanswered, and its later
// tries wait as long as the PLC's answers ask (a part that the PLC never answers thus holds it
// for a second a try, not three). A part held for its own failures
// (probing) waits twice the PLC's slowest answer, at least c_probeMs and at most the learned wait:
// its try asks whether its block is back, and costs the PLC's other parts little.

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
    // A part unanswered for the whole time-out gets it again after this long at the earliest.
    static constexpr qint64 c_wholeAgainMs = 300000;
    // The wait of a part held for its own failures: twice the PLC's slowest answer, at least
    // c_probeMs.
    static constexpr int c_probeMs = 800;
    static constexpr int c_probeFactor = 2;

    // The time-out at nowMs for a read of the part when the client's is fullMs; probing: the part
    // is held for its own failures.
    int timeoutMs(int part, int fullMs, qint64 nowMs, bool probing = false) const;
    // The PLC answered a read of the part at nowMs after tookMs, with the data or a refusal.
    void answered(int part, qint64 tookMs, qint64 nowMs);
    // A connection was set up, its two answers in tookMs.
    void connected(qint64 tookMs);
    // A read of the part that waited waitedMs of the client's fullMs had no answer at nowMs.
    void timedOut(int part, qint64 waitedMs, int fullMs, qint64 nowMs);

private:
    struct Part
    {
        // The slowest answer of the period that began at periodMs, and of the one before.
        qint64 periodMs = std::numeric_limits<qint64>::min() / 2;
        qint64 slowestMs = 0;
        qint64 slowestBeforeMs = 0;
        // Its last read timed out before the whole time-out: the next waits the whole.
        bool cutShort = false;
        // When a read of it last waited the whole time-out: in vain, or for an answer after it
        // had been cut short.
        qint64 wholeTriedMs = std::numeric_limits<qint64>::min() / 2;

        qint64 slowestAt(qint64 nowMs) const;
    };
    Part* part(int index);

    QVector<qint64> m_answers;
    int m_nextAnswer = 0;
    QVector<Part> m_parts;
    // A read timed out and no answer came since.
    bool m_waitWhole = false;
};
