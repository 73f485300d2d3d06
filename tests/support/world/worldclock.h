#pragma once

#include <QtGlobal>

#include <functional>
#include <map>

// Virtual time for a simulation: nothing happens between two events, and events at one instant
// run in the order they were scheduled, so a seed gives one timeline, always the same.
class WorldClock
{
public:
    using Event = std::function<void()>;

    // Milliseconds since the simulation began.
    qint64 now() const { return m_now; }

    // Runs event at the given time, or now if that time has passed. Returns an id for cancel().
    quint64 at(qint64 time, Event event);
    quint64 after(qint64 delay, Event event) { return at(m_now + delay, std::move(event)); }
    void cancel(quint64 id);

    // Moves time to the next event and runs it (and every event due at that instant that it
    // schedules for now); false when nothing is scheduled.
    bool runNext();
    // Runs every event up to and including the given time, then leaves the clock there.
    void runUntil(qint64 time);

    bool idle() const { return m_events.empty(); }
    qint64 nextTime() const { return m_events.empty() ? -1 : m_events.begin()->first.time; }

private:
    struct Key
    {
        qint64 time;
        quint64 id;
        bool operator<(const Key& other) const
        {
            return time != other.time ? time < other.time : id < other.id;
        }
    };
    std::map<Key, Event> m_events;
    std::map<quint64, qint64> m_timeOf;
    qint64 m_now = 0;
    quint64 m_nextId = 1;
};
