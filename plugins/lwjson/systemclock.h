#pragma once

#include "receiverclock.h"

#include <QTimer>

// The program's clock: the system's steady clock, and one Qt timer that wakes the receiver's
// timers when the earliest of them is due.
class SystemClock final : public ReceiverClock
{
    Q_DISABLE_COPY(SystemClock)

public:
    SystemClock();

    qint64 now() const override;

protected:
    void rearm(qint64 due) override;

private:
    QTimer m_wake;
    // What the Qt timer is armed for; -1 when it is not.
    qint64 m_armedFor = -1;
};
