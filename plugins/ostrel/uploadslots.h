#pragma once

#include "uploadmachine.h"

#include <QtGlobal>

#include <functional>
#include <set>
#include <tuple>

// Where the tries in flight count, and whether a slot is free for one more: the window of the
// machines not known to fail, and the lane the failing ones share, of which those whose tries go
// unanswered take at most half, so a machine refused at once always finds a place in it. A
// machine's tries in the window move to the lane when it turns failing, never back, so a machine
// that turns silent in flight frees the window at once. A machine with nothing in the full
// window may start a try beyond it; in all, at most twice the window.
class UploadSlots
{
public:
    static constexpr int c_defaultWindow = 64;
    // The lane: an eighth of the window.
    static constexpr int c_eighths = 8;
    static constexpr int c_timesWindowInAll = 2;

    void setWindow(int size) { m_window = qMax(1, size); }
    int window() const { return m_window; }
    int lane() const { return qMax(1, m_window / c_eighths); }
    int running() const { return int(m_inFlight.size()); }
    int inWindow() const { return m_windowRunning; }
    int inLane() const { return m_laneRunning + m_silentRunning; }
    bool windowFull() const { return m_windowRunning >= m_window; }
    bool atBound() const { return running() >= m_window * c_timesWindowInAll; }
    // Whether a machine with nothing in the full window may still start a try: beyond the
    // window up to the bound, the lane's size left for the failing machines.
    bool canBorrow() const
    {
        return m_windowRunning < m_window * c_timesWindowInAll - lane() && !atBound();
    }
    // Whether the lane has a slot for a try of a machine whose tries go unanswered, or not.
    bool laneHasRoom(bool silent) const;

    // A try of the machine starts now; where it counts goes with the try.
    void started(UploadMachine& machine, qint64 startedMs, quint64 sequence, bool* inWindow,
                 quint64* windowEpoch);
    void ended(UploadMachine& machine, qint64 startedMs, quint64 sequence, bool inWindow,
               quint64 windowEpoch);
    // The machine fails now (or not), and its tries go unanswered (or not).
    void setTrouble(UploadMachine& machine, bool failing, bool silent);

    // Machines whose tries heard nothing for `silentMs` (`unknownMs` for a machine the cloud
    // never answered) while the cloud answered others since they began (`heardMs`) turn silent
    // and leave the window; `changed` is told of each.
    void findSilent(qint64 now, qint64 unknownMs, qint64 silentMs, qint64 heardMs,
                    const std::function<void(UploadMachine&)>& changed);
    // The oldest try of a machine whose tries go unanswered, else the oldest begun at `beganByMs`
    // or before, by its row's sequence.
    bool oldestSilent(qint64 beganByMs, quint64* sequence) const;

private:
    // The tries in flight, oldest first: when each began, its row's sequence, its machine.
    using InFlight = std::set<std::tuple<qint64, quint64, UploadMachine*>>;

    int m_window = c_defaultWindow;
    int m_windowRunning = 0;
    int m_laneRunning = 0;
    int m_silentRunning = 0;
    InFlight m_inFlight;
};
