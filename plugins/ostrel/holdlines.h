#pragma once

#include "gatheredline.h"

#include <QString>
#include <QStringList>

#include <functional>

// The warnings about holds, gathered so that no cloud, however it flaps, fills the log:
//  - the whole queue holding and answering again: each line at most once per interval (a
//    minute); what happened between is told in the next line, and a line held back is told once
//    the interval has passed, when it is still true then;
//  - machines held on their own and released: gathered for c_gatherMs and told together, each
//    kind at most once per interval;
//  - rows still failing at their longest back-off: gathered the same way, at most one line per
//    longest back-off.
// The owner asks when the next line is due and calls tellDue then; the clock is the owner's.
// Nothing is told at the stop: the stop has its own line.
class HoldLines
{
public:
    using Clock = std::function<qint64()>;
    // Whether a machine holds now, for the lines told after a wait.
    using MachineHeld = std::function<bool(const QString&)>;

    static constexpr int c_gatherMs = GatheredLine::c_gatherMs;
    static constexpr int c_intervalMs = GatheredLine::c_intervalMs;
    // Machine names a line gives; the rest are counted.
    static constexpr int c_namesTold = GatheredLine::c_namesTold;

    HoldLines(Clock clock, MachineHeld machineHeld);

    void setIntervals(int gatherMs, int intervalMs);

    void queueHeld(const QString& cause);
    void queueReleased();
    void machineHeld(const QString& machine, const QString& reason);
    void machineReleased(const QString& machine);
    void rowAtLongestBackoff(const QString& machine, int longestMs);

    // Milliseconds until tellDue has something to tell; -1 when nothing waits.
    qint64 msUntilDue() const;
    void tellDue();

private:
    void tellQueueLine(bool held);
    void tellLongestBackoff();

    Clock m_clock;
    MachineHeld m_machineHeld;
    int m_gatherMs = c_gatherMs;
    int m_intervalMs = c_intervalMs;

    // The whole queue: its state, the last lines told, and the holds gathered since.
    bool m_queueHeld = false;
    QString m_queueCause;
    qint64 m_queueHeldSinceMs = 0;
    qint64 m_heldToldMs = -1;
    qint64 m_releasedToldMs = -1;
    bool m_heldUntold = false;
    bool m_releasedUntold = false;
    int m_gatheredHolds = 0;
    qint64 m_gatheredHeldMs = 0;

    // Machines whose hold began, or ended, since the last line of that kind; a machine whose hold
    // ended again before the line is told belongs to the other line.
    GatheredLine m_held;
    GatheredLine m_released;

    int m_longestRows = 0;
    int m_longestMs = 0;
    QStringList m_longestMachines;
    bool m_longestMoreMachines = false;
    qint64 m_longestDueMs = -1;
    qint64 m_longestToldMs = -1;
};
