#pragma once

// The receiver's clock in a simulation: time passes only when the simulation moves it, and the
// simulation runs the timers that fall due.
#include "receiverclock.h"

class VirtualClock final : public ReceiverClock
{
public:
    qint64 now() const override { return m_now; }
    void setNow(qint64 now) { m_now = now; }

protected:
    void rearm(qint64) override {}

private:
    qint64 m_now = 0;
};
