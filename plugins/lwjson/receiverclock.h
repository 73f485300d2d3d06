#pragma once

#include <QtGlobal>

#include <functional>
#include <map>
#include <utility>

// The receiver's time: a steady clock in milliseconds and the timers that run on it. Every
// decision of the receiver (whom to serve, who yields a place, when a close ends) reads this clock
// and waits on these timers, never on Qt's own, so that a simulation runs the very same code in
// virtual time. The program's clock is SystemClock.
class ReceiverClock
{
    Q_DISABLE_COPY(ReceiverClock)

public:
    class Timer;

    ReceiverClock() = default;
    virtual ~ReceiverClock();

    // Milliseconds on a steady clock.
    virtual qint64 now() const = 0;

    // Runs the timers that are due, in the order they fell due. A timer started meanwhile waits
    // for the next call, even when it is due at once, so that one that starts itself anew (a
    // connection framing its next turn) cannot keep the others, and whatever else the program
    // waits for, from their turn.
    void runDue();
    // When the next timer is due; -1 when none runs.
    qint64 nextDue() const;

protected:
    // The earliest timer is now due at `due` (-1: none runs); the clock arranges for runDue()
    // then. May be told of a later time than it armed for: waking early costs only a look.
    virtual void rearm(qint64 due) = 0;

private:
    struct Key
    {
        qint64 due;
        quint64 order;
        bool operator<(const Key& other) const
        {
            return due != other.due ? due < other.due : order < other.order;
        }
    };
    using Timers = std::map<Key, Timer*>;

    Timers m_timers;
    quint64 m_order = 0;
};

// Calls its function once when due, on the thread the clock runs on. Costs nothing while it does
// not run: a connection holds one for each of its deadlines.
class ReceiverClock::Timer
{
    Q_DISABLE_COPY(Timer)

public:
    Timer(ReceiverClock& clock, std::function<void()> fired)
        : m_clock(clock), m_fired(std::move(fired))
    {
    }
    ~Timer() { stop(); }

    // Due `delay` ms from now; 0 for the next turn.
    void start(qint64 delay) { startAt(m_clock.now() + delay); }
    // Due at `due` on the clock, or in the next turn when that has passed.
    void startAt(qint64 due);
    void stop();
    bool isActive() const { return m_active; }
    // When it is due; -1 when it does not run.
    qint64 due() const { return m_active ? m_entry->first.due : -1; }

private:
    friend class ReceiverClock;

    ReceiverClock& m_clock;
    std::function<void()> m_fired;
    ReceiverClock::Timers::iterator m_entry;
    bool m_active = false;
};
