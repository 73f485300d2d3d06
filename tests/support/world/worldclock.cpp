/*
 * Keeps the events in a map keyed by time and then id, so events due at the same instant run in
 * the order they were scheduled. A second map from id to time lets cancel() find an event's key.
 */
#include "worldclock.h"

quint64 WorldClock::at(qint64 time, Event event)
{
    const quint64 id = m_nextId++;
    // A time already past runs now, so the clock never goes back.
    const qint64 when = qMax(time, m_now);
    m_events.emplace(Key{when, id}, std::move(event));
    m_timeOf.emplace(id, when);
    return id;
}

void WorldClock::cancel(quint64 id)
{
    const auto found = m_timeOf.find(id);
    if (found == m_timeOf.end())
        return;
    m_events.erase(Key{found->second, id});
    m_timeOf.erase(found);
}

bool WorldClock::runNext()
{
    if (m_events.empty())
        return false;
    auto first = m_events.begin();
    m_now = first->first.time;
    // The event is taken out before it runs, so it may schedule or cancel others, and cancelling
    // its own id does nothing.
    Event event = std::move(first->second);
    m_timeOf.erase(first->first.id);
    m_events.erase(first);
    event();
    return true;
}

void WorldClock::runUntil(qint64 time)
{
    while (!m_events.empty() && m_events.begin()->first.time <= time)
        runNext();
    // Leaves the clock at the given time even when no event falls there, but never moves it back.
    m_now = qMax(m_now, time);
}
