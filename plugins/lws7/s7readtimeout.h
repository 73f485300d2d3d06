#pragma once

// How long a read waits for an answer of the PLC. One PLC has one connection and one thread, so
// while a read waits, the PLC's other parts wait too. A PLC that answers within milliseconds, as
// most do, is not waited for the client's whole time-out when one answer does not come: a read
// waits four times as long as the slowest of the PLC's last answers, at least a second (an answer
// that TCP had to send again comes in time or costs that one read, as it would cost the others
// theirs while they waited), at most the client's time-out. A part waits at least four times as
// long as its own last answer took, so a part the PLC answers slowly is read all the same however
// many quick answers of other parts come between its reads. The first reads, and the next read of
// a part whose read timed out, wait the whole time-out, so a PLC or a part that became slow is
// read all the same.

#include <QVector>

class S7ReadTimeout
{
public:
    static constexpr int c_shortestMs = 1000;
    static constexpr int c_answerFactor = 4;
    // The answers the time-out is taken from; fewer keep the client's.
    static constexpr int c_answersKept = 32;
    static constexpr int c_answersNeeded = 8;

    // The time-out for a read of the part when the client's is fullMs.
    int timeoutMs(int part, int fullMs) const;
    // The PLC answered a read of the part after tookMs, with the data or a refusal.
    void answered(int part, qint64 tookMs);
    // A read of the part had no answer within its time-out.
    void timedOut(int part);

private:
    struct Part
    {
        qint64 lastAnswerMs = 0;
        bool lastTimedOut = false;
    };
    Part* part(int index);

    QVector<qint64> m_answers;
    int m_nextAnswer = 0;
    QVector<Part> m_parts;
};
