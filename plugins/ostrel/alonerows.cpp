/*
 * Keeps each waiting row once, in a multimap ordered by due time, and indexes it by sequence
 * through an iterator into that multimap. Taking a row erases it from both maps, so they stay in
 * step.
 */
#include "alonerows.h"

void AloneRows::setBackoff(int baseMs, int maxMs)
{
    m_baseMs = baseMs;
    m_maxMs = maxMs;
}

// Doubles the base once for each failure after the first until it reaches the longest, then caps
// it: a base of 1000 and four failures give 8000.
qint64 AloneRows::backoffAfter(int failures) const
{
    qint64 backoffMs = m_baseMs;
    for (int i = 1; i < failures && backoffMs < m_maxMs; ++i)
        backoffMs *= 2;
    return qMin<qint64>(backoffMs, m_maxMs);
}

void AloneRows::wait(PendingUpload row, qint64 now)
{
    const quint64 sequence = row.sequence;
    const qint64 due = now + backoffAfter(row.backoffFailures);
    m_bySequence.emplace(sequence, m_byDue.emplace(due, std::move(row)));
}

bool AloneRows::takeDue(qint64 now, PendingUpload* row)
{
    if (m_byDue.empty() || m_byDue.begin()->first > now)
        return false;
    *row = std::move(m_byDue.begin()->second);
    m_bySequence.erase(row->sequence);
    m_byDue.erase(m_byDue.begin());
    return true;
}

PendingUpload AloneRows::takeOldest()
{
    // Needs at least one waiting row; the smallest sequence is the oldest.
    const ByDue::iterator oldest = m_bySequence.begin()->second;
    PendingUpload row = std::move(oldest->second);
    m_byDue.erase(oldest);
    m_bySequence.erase(m_bySequence.begin());
    return row;
}
