#pragma once

#include "uploadmachine.h"

#include <map>

// Rows that failed for a reason that may pass, each waiting its own back-off out of the queue:
// 1 s after its first failure, doubling with each further one up to the longest. Found by when
// each is due, and by sequence for the queue's bound, which they count against.
class AloneRows
{
public:
    void setBackoff(int baseMs, int maxMs);
    int longestMs() const { return m_maxMs; }
    // The back-off of a row that failed `failures` times.
    qint64 backoffAfter(int failures) const;

    int size() const { return int(m_bySequence.size()); }
    bool isEmpty() const { return m_bySequence.empty(); }
    // The row waits its back-off from now.
    void wait(PendingUpload row, qint64 now);
    // When the first row is due; -1 when none waits.
    qint64 dueMs() const { return m_byDue.empty() ? -1 : m_byDue.begin()->first; }
    // Takes the first row due by now, if there is one.
    bool takeDue(qint64 now, PendingUpload* row);
    // The sequence of the oldest row, and that row taken out.
    quint64 oldestSequence() const { return m_bySequence.begin()->first; }
    PendingUpload takeOldest();
    // Takes every row for which `take` says so, in the order they are due.
    template <typename Take, typename Use> void takeEach(Take take, Use use)
    {
        for (auto it = m_byDue.begin(); it != m_byDue.end();) {
            if (!take(it->second)) {
                ++it;
                continue;
            }
            PendingUpload row = std::move(it->second);
            m_bySequence.erase(row.sequence);
            it = m_byDue.erase(it);
            use(std::move(row));
        }
    }

private:
    using ByDue = std::multimap<qint64, PendingUpload>;

    int m_baseMs = 1000;
    int m_maxMs = 5 * 60 * 1000;
    ByDue m_byDue;
    std::map<quint64, ByDue::iterator> m_bySequence;
};
