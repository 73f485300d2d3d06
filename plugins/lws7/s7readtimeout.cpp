#include "plugins/lws7/s7readtimeout.h"

#include <algorithm>

S7ReadTimeout::Part* S7ReadTimeout::part(int index)
{
    if (index >= m_parts.size())
        m_parts.resize(index + 1);
    return &m_parts[index];
}

qint64 S7ReadTimeout::Part::slowestAt(qint64 nowMs) const
{
    if (nowMs - periodMs >= 2 * c_partMemoryMs)
        return 0;
    if (nowMs - periodMs >= c_partMemoryMs)
        return slowestMs;
    return std::max(slowestMs, slowestBeforeMs);
}

int S7ReadTimeout::timeoutMs(int part, int fullMs, qint64 nowMs, bool probing) const
{
    const Part own = part < m_parts.size() ? m_parts.at(part) : Part();
    // A part held for its own failures does not learn the PLC's slowness: it probes.
    if (m_answers.size() < c_answersNeeded || own.cutShort || (m_waitWhole && !probing))
        return fullMs;
    const qint64 plcs = *std::max_element(m_answers.cbegin(), m_answers.cend());
    const qint64 slowest = std::max(own.slowestAt(nowMs), plcs);
    const int learned =
        int(std::clamp<qint64>(c_answerFactor * slowest, std::min(c_shortestMs, fullMs), fullMs));
    if (!probing)
        return learned;
    // Twice as long as the PLC's slowest answer: the probe asks whether the block is back, and
    // a probe that missed its answer is tried again within seconds.
    return int(std::clamp<qint64>(c_probeFactor * plcs, std::min(c_probeMs, learned), learned));
}

void S7ReadTimeout::answered(int index, qint64 tookMs, qint64 nowMs)
{
    if (m_answers.size() < c_answersKept)
        m_answers.append(tookMs);
    else
        m_answers[m_nextAnswer] = tookMs;
    m_nextAnswer = (m_nextAnswer + 1) % c_answersKept;
    m_waitWhole = false;
    Part* answered = part(index);
    if (nowMs - answered->periodMs >= c_partMemoryMs) {
        answered->slowestBeforeMs =
            nowMs - answered->periodMs < 2 * c_partMemoryMs ? answered->slowestMs : 0;
        answered->slowestMs = 0;
        answered->periodMs = nowMs;
    }
    answered->slowestMs = std::max(answered->slowestMs, tookMs);
    // Its whole try, answered: the next in five minutes at the earliest, so that a link that
    // loses answers now and then does not make each loss cost a whole time-out more.
    if (answered->cutShort)
        answered->wholeTriedMs = nowMs;
    answered->cutShort = false;
}

void S7ReadTimeout::timedOut(int index, qint64 waitedMs, int fullMs, qint64 nowMs)
{
    Part* unanswered = part(index);
    m_waitWhole = true;
    if (waitedMs >= fullMs) {
        // Not slow within the protocol's limit: its answers so far no longer speak for it.
        unanswered->slowestMs = 0;
        unanswered->slowestBeforeMs = 0;
        unanswered->cutShort = false;
        unanswered->wholeTriedMs = nowMs;
        return;
    }
    unanswered->cutShort = nowMs - unanswered->wholeTriedMs >= c_wholeAgainMs;
}

void S7ReadTimeout::connected(qint64 tookMs)
{
    // The PLC answered the connection request and the setup quickly: it is not slow as a whole,
    // and the time-out was its link's loss or one block's.
    if (tookMs < c_shortestMs)
        m_waitWhole = false;
}
