// What the end of a try tells the schedule beyond its row: whether its machine fails, what its
// table's state is, and the holds of machines and of the whole queue that follow.
#include "uploadschedule.h"

#include "outsidetext/outsidetext.h"
#include "ostrellogging.h"
#include "uploadtable.h"

using Outcome = HoldRules::Outcome;

void UploadSchedule::noteOutcome(UploadMachine& m, const Try& done, Outcome outcome, qint64 now)
{
    const bool failedBefore = done.upload.failures > 0;
    // No connection says nothing about the machine.
    if (outcome != Outcome::Unreachable && outcome != Outcome::NoSocket) {
        const double answered = outcome == Outcome::Stored || outcome == Outcome::Judged ? 1 : 0;
        m.answered += (answered - m.answered) / 8;
    }
    switch (outcome) {
    case Outcome::Stored:
    case Outcome::Judged:
        m.refusedRows = 0;
        m.refusedSinceMs = -1;
        m.lastAnsweredMs = now;
        if (outcome == Outcome::Stored) {
            m.lastStoredMs = now;
            m_storedAny = true;
            m_typicalAnswerMs +=
                (qMin<qint64>(now - done.startedMs, c_defaultBackoffMaxMs) - m_typicalAnswerMs) / 8;
        }
        m_slots.setTrouble(m, false, false);
        // Machines the cloud refused together while it stored nothing, as it refused this one or
        // the others, failed for the cloud's reason: back to the window to show whether they
        // fail on their own, rather than waiting their turns in the lane behind machines that
        // do. One that does fails again at once and goes back.
        for (const QString& refused :
             m_queue.noteAnswered(now, done.startedMs, m_rules.machinesForOutage)) {
            m_machines.forEachTable(refused, [this](UploadMachine& other) { backToWindow(other); });
        }
        break;
    case Outcome::Refused:
    case Outcome::Silent:
        // A row counts once however often it fails, and only a try begun after the machine's
        // last answer: those in flight before tell nothing new.
        if (!failedBefore && done.startedMs >= m.lastAnsweredMs) {
            if (m.refusedRows++ == 0)
                m.refusedSinceMs = qMax(m.lastAnsweredMs, done.startedMs);
            // Evidence of an outage only from a machine whose rows were being stored: not one
            // that failed before, nor one whose rows the cloud never took; unless the cloud
            // never stored a row since the start, when it may well be down for every machine.
            if (outcome == Outcome::Refused) {
                m_queue.noteRefusal(m, (!m.failing && m.lastStoredMs >= 0) || !m_storedAny,
                                    done.startedMs);
            }
        }
        m_slots.setTrouble(m, true, outcome == Outcome::Silent);
        break;
    case Outcome::Unreachable:
    case Outcome::NoSocket:
        break;
    }
}

void UploadSchedule::backToWindow(UploadMachine& other)
{
    // The machine whose row was stored is not failing any more, and a held one has its probe.
    if (other.failing && !other.isHeld()) {
        m_slots.setTrouble(other, false, false);
        refresh(other);
    }
}

void UploadSchedule::noteTable(UploadMachine& m, const Try& done, Outcome outcome, qint64 now)
{
    UploadTable& table = *m.tableState;
    if (outcome == Outcome::Stored) {
        const bool back = table.stored(now, [this](UploadMachine& held, qint64 dueMs) {
            if (dueMs < held.probeDueMs) {
                held.probeDueMs = dueMs;
                refresh(held);
            }
        });
        // Rows of it that wait their own back-off, grown while it was down for every machine,
        // go again now rather than up to minutes later, and the machines that failed on it are
        // back in the window rather than waiting their turns in the lane: the table was the
        // trouble. One that fails on its own fails again at once and goes back.
        if (back) {
            m_machines.forEachOfTable(table.name(),
                                      [this](UploadMachine& other) { backToWindow(other); });
            returnAlone(nullptr, table.name());
        }
    } else if (outcome == Outcome::Refused || outcome == Outcome::Silent) {
        table.refused(m, done.startedMs, now, m_rules.machinesForOutage, m_rules.quietForOutageMs);
    }
}

void UploadSchedule::holdQueue(const QString& cause)
{
    m_lines.queueHeld(cause);
}

void UploadSchedule::releaseQueue()
{
    m_queue.release();
    m_lines.queueReleased();
    for (const auto& withRows : m_byAge) {
        for (PendingUpload& row : withRows.second->rows)
            row.backoffFailures = 0;
    }
    // Their back-off was the outage's: the rows that wait it go back to their places now.
    returnAlone(nullptr);
}

void UploadSchedule::holdMachine(UploadMachine& m, const QString& reason, qint64 now)
{
    m.refusedRows = 0;
    m.refusedSinceMs = -1;
    probeMachineAfter(m, m_backoffBaseMs, now);
    m.tableState->held(m);
    m_machines.nameInLines(m);
    m_lines.machineHeld(m.name(), reason);
}

void UploadSchedule::releaseMachine(UploadMachine& m)
{
    m.hold = UploadMachine::Hold::Open;
    m.backoffMs = 0;
    for (PendingUpload& row : m.rows)
        row.backoffFailures = 0;
    m.tableState->released(m);
    m_lines.machineReleased(m.name());
    if (m.waitingAlone > 0)
        returnAlone(&m);
}

void UploadSchedule::returnAlone(UploadMachine* only, const QString& table)
{
    m_alone.takeEach(
        [this, only, &table](const PendingUpload& row) {
            return (table.isEmpty() || row.table == table) &&
                   (!only || m_machines.find(row.machine, row.table) == only);
        },
        [this](PendingUpload row) {
            UploadMachine& m = *m_machines.find(row.machine, row.table);
            --m.waitingAlone;
            row.backoffFailures = 0;
            putRow(m, std::move(row));
            refresh(m);
        });
}

void UploadSchedule::probeMachineAfter(UploadMachine& m, int backoffMs, qint64 now)
{
    m.hold = UploadMachine::Hold::Held;
    m.backoffMs = backoffMs;
    m.probeDueMs = now + backoffMs;
}
