#include "systemclock.h"

#include <algorithm>
#include <chrono>
#include <limits>

SystemClock::SystemClock()
{
    m_wake.setSingleShot(true);
    // A close's window and a slice are measured in whole seconds; a coarse timer may be 5 % late.
    m_wake.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_wake, &QTimer::timeout, &m_wake, [this] {
        m_armedFor = -1;
        runDue();
    });
}

qint64 SystemClock::now() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SystemClock::rearm(qint64 due)
{
    // Armed earlier already: the wake-up finds nothing due and arms again. Re-arming only for an
    // earlier time spares a timer call for every connection that comes and goes.
    if (due < 0 || (m_armedFor >= 0 && m_armedFor <= due))
        return;
    m_armedFor = due;
    m_wake.start(int(std::clamp<qint64>(due - now(), 0, std::numeric_limits<int>::max())));
}
