#include "plugins/lws7/s7readtimeout.h"

#include <algorithm>

int S7ReadTimeout::timeoutMs(int part, int fullMs) const
{
    if (m_answers.size() < c_answersNeeded ||
        (part < m_lastTimedOut.size() && m_lastTimedOut.at(part)))
        return fullMs;
    const qint64 slowest = *std::max_element(m_answers.cbegin(), m_answers.cend());
    return int(
        std::clamp<qint64>(c_answerFactor * slowest, std::min(c_shortestMs, fullMs), fullMs));
}

void S7ReadTimeout::answered(int part, qint64 tookMs)
{
    if (m_answers.size() < c_answersKept)
        m_answers.append(tookMs);
    else
        m_answers[m_nextAnswer] = tookMs;
    m_nextAnswer = (m_nextAnswer + 1) % c_answersKept;
    if (part < m_lastTimedOut.size())
        m_lastTimedOut[part] = false;
}

void S7ReadTimeout::timedOut(int part)
{
    if (part >= m_lastTimedOut.size())
        m_lastTimedOut.resize(part + 1);
    m_lastTimedOut[part] = true;
}
