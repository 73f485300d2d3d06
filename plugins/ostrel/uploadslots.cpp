/*
 * Counts every try in flight in one of three places, the window, the plain lane or the silent
 * lane, and keeps each machine's counters and the totals in step. `started` picks the place from
 * the machine's state and hands the caller the machine's window epoch; `ended` gets both back and
 * undoes the matching counter. `setTrouble` moves a machine's counted tries between places and
 * bumps the epoch when it leaves the window. The in-flight set, ordered by start time and then
 * sequence, serves the scans in `findSilent` and `oldestSilent`.
 */
#include "uploadslots.h"

bool UploadSlots::laneHasRoom(bool silent) const
{
    const int lane = this->lane();
    // With a window of 64 the lane is 8 and the silent part 4; with a lane of 1 the silent part is
    // still 1.
    const int silentPart = qMax(1, lane / 2);
    // Tries that go unanswered count against the lane only up to their part of it, so those
    // refused at once always find their half.
    if (m_laneRunning + qMin(m_silentRunning, silentPart) >= lane)
        return false;
    // A silent try also needs the silent part itself to be below its cap.
    return !silent || m_silentRunning < silentPart;
}

void UploadSlots::started(UploadMachine& m, qint64 startedMs, quint64 sequence, bool* inWindow,
                          quint64* windowEpoch)
{
    ++m.inFlight;
    // New tries normally carry the latest start time, so hinting at the end places them in order
    // cheaply.
    m_inFlight.emplace_hint(m_inFlight.end(), startedMs, sequence, &m);
    *inWindow = !m.failing;
    *windowEpoch = m.windowEpoch;
    if (!m.failing) {
        ++m.inWindow;
        ++m_windowRunning;
    } else if (m.silent) {
        ++m.inSilentLane;
        ++m_silentRunning;
    } else {
        ++m.inLane;
        ++m_laneRunning;
    }
}

void UploadSlots::ended(UploadMachine& m, qint64 startedMs, quint64 sequence, bool inWindow,
                        quint64 windowEpoch)
{
    --m.inFlight;
    m_inFlight.erase({startedMs, sequence, &m});
    // A try started in the window undoes a window count only while the epoch is unchanged; after
    // `setTrouble` moved it to the lane, the epoch differs and the lane count is undone instead.
    if (inWindow && windowEpoch == m.windowEpoch && m.inWindow > 0) {
        --m.inWindow;
        --m_windowRunning;
    } else if (m.inSilentLane > 0 && (m.silent || m.inLane == 0)) {
        --m.inSilentLane;
        --m_silentRunning;
    } else {
        --m.inLane;
        --m_laneRunning;
    }
}

void UploadSlots::setTrouble(UploadMachine& m, bool failing, bool silent)
{
    // Only a failing machine can be silent.
    silent = silent && failing;
    if (failing && !m.failing) {
        // Its tries in the window leave it: the window is for the machines not known to fail.
        (silent ? m.inSilentLane : m.inLane) += m.inWindow;
        (silent ? m_silentRunning : m_laneRunning) += m.inWindow;
        m_windowRunning -= m.inWindow;
        m.inWindow = 0;
        // The new epoch tells `ended` that this machine's earlier window tries now count in the
        // lane.
        ++m.windowEpoch;
    } else if (failing && silent != m.silent) {
        // Switching between plain and silent moves the machine's lane tries and adjusts both
        // totals.
        int& from = silent ? m.inLane : m.inSilentLane;
        (silent ? m.inSilentLane : m.inLane) += from;
        (silent ? m_laneRunning : m_silentRunning) -= from;
        (silent ? m_silentRunning : m_laneRunning) += from;
        from = 0;
    }
    // Turning not failing moves nothing back: lane tries keep counting in the lane until they end.
    m.failing = failing;
    m.silent = silent;
}

void UploadSlots::findSilent(qint64 now, qint64 unknownMs, qint64 silentMs, qint64 heardMs,
                             const std::function<void(UploadMachine&)>& changed)
{
    // A cloud that is slow for everyone is no machine's trouble.
    for (auto it = m_inFlight.begin();
         it != m_inFlight.end() && std::get<0>(*it) <= now - qMin(unknownMs, silentMs); ++it) {
        UploadMachine& m = *std::get<2>(*it);
        const qint64 after = m.lastAnsweredMs < 0 ? unknownMs : silentMs;
        // `heardMs` after the try's start means the cloud answered some try while this one waited.
        if (!m.silent && heardMs > std::get<0>(*it) && std::get<0>(*it) <= now - after) {
            setTrouble(m, true, true);
            changed(m);
        }
    }
}

bool UploadSlots::oldestSilent(qint64 beganByMs, quint64* sequence) const
{
    for (const auto& running : m_inFlight) {
        const UploadMachine& m = *std::get<2>(running);
        // The first match in start order is the oldest try of a silent failing machine.
        if (m.failing && m.silent) {
            *sequence = std::get<1>(running);
            return true;
        }
    }
    // Otherwise, fall back to the oldest try overall, but only if it began by `beganByMs`.
    if (m_inFlight.empty() || std::get<0>(*m_inFlight.begin()) > beganByMs)
        return false;
    *sequence = std::get<1>(*m_inFlight.begin());
    return true;
}
