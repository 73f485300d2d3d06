/*
 * Keeps one table's down state from the outcomes of each machine's tries. `refused` counts
 * machines once per epoch and marks the table down; `stored` bumps the epoch, clears that count
 * and nudges held machines for a minute after the table comes back.
 */
#include "uploadtable.h"

#include "uploadmachine.h"

bool UploadTable::stored(qint64 now, const Nudge& nudge)
{
    m_lastStoredMs = now;
    if (m_machinesRefused > 0) {
        // The new epoch makes each machine count afresh in `refused`.
        ++m_epoch;
        m_machinesRefused = 0;
        m_refusedSinceMs = -1;
    }
    const bool back = m_down;
    if (m_down) {
        m_down = false;
        m_backMs = now;
        m_lastNudgeMs = -1;
    }
    // Nudges happen only within 60 s of coming back, and no more than once per second.
    if (m_backMs < 0 || now - m_backMs >= c_backMs || m_held.isEmpty())
        return back;
    if (m_lastNudgeMs >= 0 && now - m_lastNudgeMs < c_nudgeMs)
        return back;
    m_lastNudgeMs = now;
    for (UploadMachine* machine : qAsConst(m_held)) {
        // Only those with rows: a probe needs one, and a nudge then changes no other record.
        if (machine->hold == UploadMachine::Hold::Held && !machine->rows.empty())
            nudge(*machine, qMax(now, machine->lastProbeEndMs + c_nudgeMs));
    }
    return back;
}

void UploadTable::refused(UploadMachine& machine, qint64 startedMs, qint64 now, int machines,
                          qint64 quietMs)
{
    if (machine.tableEpoch != m_epoch) {
        machine.tableEpoch = m_epoch;
        if (m_machinesRefused++ == 0)
            m_refusedSinceMs = qMax(m_lastStoredMs, startedMs);
    }
    // Example: with 3 machines and 30000 ms quiet, the third machine refused, counting since
    // 10000, marks the table down at 40000.
    if (!m_down && m_machinesRefused >= machines && now - m_refusedSinceMs >= quietMs)
        m_down = true;
}
