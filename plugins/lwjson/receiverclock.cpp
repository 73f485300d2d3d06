#include "receiverclock.h"

#include <algorithm>

ReceiverClock::~ReceiverClock()
{
    // Timers that outlive their clock run no more.
    for (auto& entry : m_timers)
        entry.second->m_active = false;
}

void ReceiverClock::runDue()
{
    const qint64 at = now();
    // Timers started from here on are not due before the next call: started at `at` or later,
    // they sort after every timer due before this call began.
    const quint64 last = m_order;
    while (!m_timers.empty()) {
        const auto first = m_timers.begin();
        if (first->first.due > at || first->first.order >= last)
            break;
        Timer* timer = first->second;
        m_timers.erase(first);
        timer->m_active = false;
        // May start or stop any timer, itself included, or delete it.
        timer->m_fired();
    }
    rearm(nextDue());
}

qint64 ReceiverClock::nextDue() const
{
    return m_timers.empty() ? -1 : m_timers.begin()->first.due;
}

void ReceiverClock::Timer::startAt(qint64 due)
{
    const qint64 earliest = m_clock.nextDue();
    // Never before now: a timer due at once waits for the next turn like one started now.
    due = std::max(due, m_clock.now());
    const Key key{due, m_clock.m_order++};
    if (m_active) {
        // Started anew, it keeps its entry: a connection restarts its timers for every turn and
        // message, and moving the entry costs no allocation.
        auto entry = m_clock.m_timers.extract(m_entry);
        entry.key() = key;
        m_entry = m_clock.m_timers.insert(std::move(entry)).position;
    } else {
        m_entry = m_clock.m_timers.emplace(key, this).first;
    }
    m_active = true;
    if (earliest < 0 || due < earliest)
        m_clock.rearm(due);
}

void ReceiverClock::Timer::stop()
{
    if (!m_active)
        return;
    m_clock.m_timers.erase(m_entry);
    m_active = false;
}
