#include "plugins/lws7/s7readtimeout.h"

#include <algorithm>

S7ReadTimeout::Part* S7ReadTimeout::part(int index)
{
    if (index >= m_parts.size())
        m_parts.resize(index + 1);
    return &m_parts[index];
}

int S7ReadTimeout::timeoutMs(int part, int fullMs) const
{
    const Part own = part < m_parts.size() ? m_parts.at(part) : Part();
    if (m_answers.size() < c_answersNeeded || own.lastTimedOut)
        return fullMs;
    const qint64 slowest =
        std::max(own.lastAnswerMs, *std::max_element(m_answers.cbegin(), m_answers.cend()));
    return int(
        std::clamp<qint64>(c_answerFactor * slowest, std::min(c_shortestMs, fullMs), fullMs));
}

void S7ReadTimeout::answered(int index, qint64 tookMs)
{
    if (m_answers.size() < c_answersKept)
        m_answers.append(tookMs);
    else
        m_answers[m_nextAnswer] = tookMs;
    m_nextAnswer = (m_nextAnswer + 1) % c_answersKept;
    Part* answered = part(index);
    answered->lastAnswerMs = tookMs;
    answered->lastTimedOut = false;
}

void S7ReadTimeout::timedOut(int index)
{
    part(index)->lastTimedOut = true;
}
