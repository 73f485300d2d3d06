#pragma once

// A receiver's clock that the test moves by hand. Timers due now (a connection's next turn,
// the deletion of what is done with) still run from the event loop, so real sockets work as in
// the program; time itself passes only when the test says so.
#include "receiverclock.h"

#include <QObject>
#include <QTimer>

class ManualClock final : public ReceiverClock
{
public:
    qint64 now() const override { return m_now; }

    // Moves the clock on and runs what fell due, in order.
    void advance(qint64 ms)
    {
        const qint64 target = m_now + ms;
        for (qint64 due = nextDue(); due >= 0 && due <= target; due = nextDue()) {
            m_now = std::max(m_now, due);
            runDue();
        }
        m_now = target;
    }

protected:
    void rearm(qint64 due) override
    {
        if (due < 0 || due > m_now || m_posted)
            return;
        m_posted = true;
        QTimer::singleShot(0, &m_context, [this] {
            m_posted = false;
            runDue();
        });
    }

private:
    qint64 m_now = 1000000;
    QObject m_context;
    bool m_posted = false;
};
