#include "uploadschedule.h"

#include "datasets/outsidetext.h"
#include "host/accountlines.h"
#include "ostrellogging.h"

#include <algorithm>

using Outcome = HoldRules::Outcome;
using Probe = HoldRules::Probe;
using Decision = HoldRules::Decision;

UploadSchedule::UploadSchedule(Clock clock)
    : m_clock(std::move(clock)),
      m_lines(m_clock, [this](const QString& key) { return isHeld(m_machines.value(key)); })
{
}

UploadSchedule::~UploadSchedule()
{
    qDeleteAll(m_machines);
}

void UploadSchedule::setBackoff(int baseMs, int maxMs)
{
    m_backoffBaseMs = qMax(1, baseMs);
    m_backoffMaxMs = qMax(m_backoffBaseMs, maxMs);
}

QString UploadSchedule::holdKey(const QString& machine, const QString& table)
{
    // Table names are the row builders' own and hold no blank, so no two pairs meet.
    return QStringLiteral("%1 in %2").arg(machine, table);
}

bool UploadSchedule::isHeld(const Machine* known)
{
    return known && known->state != MachineState::Open;
}

bool UploadSchedule::isMachineHeld(const QString& machine) const
{
    return std::any_of(m_machines.cbegin(), m_machines.cend(), [&machine](const Machine* known) {
        return known->machine == machine && isHeld(known);
    });
}

bool UploadSchedule::isHeld(const QString& machine, const QString& table) const
{
    return isHeld(m_machines.value(holdKey(machine, table)));
}

UploadSchedule::Machine& UploadSchedule::machine(const PendingUpload& upload)
{
    const QString key = holdKey(upload.machine, upload.table);
    Machine*& known = m_machines[key];
    if (!known) {
        known = new Machine;
        known->name = key;
        known->machine = upload.machine;
    }
    return *known;
}

void UploadSchedule::refresh(Machine& m)
{
    const bool hasRows = !m.rows.empty();
    const quint64 front = hasRows ? m.rows.front().sequence : 0;
    if (m.indexed && (!hasRows || front != m.indexedFront)) {
        m_byAge.erase({m.indexedFront, &m});
        if (m.ready)
            m_ready.erase({m.indexedFront, &m});
        m.indexed = false;
        m.ready = false;
    }
    if (hasRows && !m.indexed) {
        m.indexedFront = front;
        m.indexed = true;
        m_byAge.insert({front, &m});
    }
    const bool ready = hasRows && m.state == MachineState::Open;
    if (ready != m.ready) {
        if (ready)
            m_ready.insert({m.indexedFront, &m});
        else
            m_ready.erase({m.indexedFront, &m});
        m.ready = ready;
    }

    const qint64 probe = hasRows && m.state == MachineState::Held ? m.probeDueMs : -1;
    if (probe != m.indexedProbe) {
        if (m.indexedProbe >= 0)
            m_probes.erase({m.indexedProbe, &m});
        if (probe >= 0)
            m_probes.insert({probe, &m});
        m.indexedProbe = probe;
    }

    const bool active = m.ready || m.inFlight > 0;
    if (active != m.active) {
        m_active += active ? 1 : -1;
        m.active = active;
    }

    const bool idleHeld =
        !hasRows && m.inFlight == 0 && m.waitingAlone == 0 && m.state != MachineState::Open;
    if (idleHeld != m.idleHeld) {
        if (idleHeld)
            m.idleAt = m_idleHeld.insert(m_idleHeld.end(), &m);
        else
            m_idleHeld.erase(m.idleAt);
        m.idleHeld = idleHeld;
    }
}

void UploadSchedule::settle(Machine& m)
{
    if (m.rows.empty() && m.inFlight == 0 && m.waitingAlone == 0 && m.state == MachineState::Open)
        forget(m);
}

void UploadSchedule::boundIdleHeld()
{
    // A held machine without rows keeps its hold for when it sends again, within a bound.
    while (int(m_idleHeld.size()) > m_idleHeldLimit) {
        Machine* oldest = m_idleHeld.front();
        if (m_forgotten++ == 0) {
            // Holds that end: account lines.
            qCAccountWarning(ostrel)
                << QStringLiteral("More than %1 held machines without rows; "
                                  "forgetting the holds of those idle longest, "
                                  "first %2")
                       .arg(QString::number(m_idleHeldLimit), quotedOutside(oldest->name));
        }
        m_lastForgottenMs = m_clock();
        forget(*oldest);
    }
}

void UploadSchedule::forget(Machine& m)
{
    m.state = MachineState::Open;
    refresh(m);
    m_machines.remove(m.name);
    delete &m;
}

int UploadSchedule::endForgetting()
{
    const int forgotten = m_forgotten;
    if (forgotten > 0) {
        qCAccountWarning(ostrel)
            << QStringLiteral("Forgot the holds of %1 idle machines").arg(forgotten);
    }
    m_forgotten = 0;
    return forgotten;
}

void UploadSchedule::submit(PendingUpload upload)
{
    upload.sequence = m_nextSequence++;
    Machine& m = machine(upload);
    // A machine not refused in this outage is new evidence: after a refused probe it is tried
    // after the shortest back-off, once per outage.
    if (m_queueState == QueueState::Waiting && m_queueProbeRefused && m.refusedOutage != m_outage)
        m_queueDueMs = qMin(m_queueDueMs, m_queueProbeEndedMs + m_backoffBaseMs);
    if (makeRoom(upload.sequence, &m)) {
        putRow(m, std::move(upload));
        // A held machine that had no rows has its probe due from now.
        if (m.state == MachineState::Held && m.rows.size() == 1)
            m.probeDueMs = qMax(m.probeDueMs, m_clock());
    }
    refresh(m);
    settle(m);
    boundIdleHeld();
}

bool UploadSchedule::next(Try* next)
{
    const qint64 now = m_clock();
    promoteDueAlone(now);
    checkDropping();
    if (m_queueState == QueueState::Waiting && now >= m_queueDueMs)
        m_queueState = QueueState::Probing;
    if (m_running >= m_maxInFlight)
        return false;

    if (m_queueState != QueueState::Open) {
        if (m_queueState != QueueState::Probing || m_queueProbeRunning)
            return false;
        Machine* m = queueProbeMachine();
        if (!m)
            return false;
        m_queueProbeRunning = true;
        *next = take(*m, probeRow(*m), Probe::Queue, now);
        return true;
    }

    if (!m_probes.empty() && m_probes.begin()->first <= now) {
        Machine& m = *m_probes.begin()->second;
        m.state = MachineState::Probing;
        *next = take(m, probeRow(m), Probe::Machine, now);
        return true;
    }

    const int reserve = m_maxInFlight / c_reservedShare;
    const int share = qMax(1, (m_maxInFlight - reserve) / qMax(1, m_active));
    const bool spare = m_maxInFlight - m_running > reserve;
    // The machines passed over are at their share, so each has a row in flight: at most the
    // window's size of them.
    for (const auto& ready : m_ready) {
        Machine& m = *ready.second;
        if (m.inFlight < share || spare) {
            *next = take(m, m.rows.begin(), Probe::None, now);
            return true;
        }
    }
    return false;
}

UploadSchedule::Try UploadSchedule::take(Machine& m, std::deque<PendingUpload>::iterator row,
                                         Probe probe, qint64 now)
{
    Try taken{std::move(*row), probe, now};
    m.rows.erase(row);
    --m_queued;
    if (taken.upload.failures == 0)
        --m.freshRows;
    ++m.inFlight;
    ++m_running;
    refresh(m);
    return taken;
}

std::deque<PendingUpload>::iterator UploadSchedule::probeRow(Machine& m)
{
    const auto fresh = std::find_if(m.rows.begin(), m.rows.end(),
                                    [](const PendingUpload& row) { return row.failures == 0; });
    return fresh != m.rows.end() ? fresh : m.rows.begin();
}

UploadSchedule::Machine* UploadSchedule::queueProbeMachine()
{
    for (int pass = 0; pass < 2; ++pass) {
        Machine* best = nullptr;
        int bestRank = 4;
        for (const auto& waiting : m_byAge) {
            Machine* m = waiting.second;
            if (m->probedRound == m_round)
                continue;
            // A row that failed before decides nothing; a machine refused already tells less.
            const int rank = (m->freshRows > 0 ? 0 : 2) + (m->refusedOutage != m_outage ? 0 : 1);
            if (rank < bestRank) {
                best = m;
                bestRank = rank;
                if (rank == 0)
                    break;
            }
        }
        if (best || m_byAge.empty())
            return best;
        // Every machine with rows had its turn; rows that came since begin the next round.
        ++m_round;
    }
    return nullptr;
}

bool UploadSchedule::roundComplete() const
{
    return std::none_of(m_byAge.begin(), m_byAge.end(), [this](const auto& waiting) {
        return waiting.second->probedRound != m_round;
    });
}

HoldRules::Decision UploadSchedule::ended(const Try& done, Outcome outcome, const QString& reason)
{
    const qint64 now = m_clock();
    Machine& m = machine(done.upload);
    --m.inFlight;
    --m_running;
    if (done.probe == Probe::Queue) {
        m_queueProbeRunning = false;
        m_queueProbeEndedMs = now;
        m_queueProbeRefused = outcome == Outcome::Refused;
    }
    // A probe whose hold another row has ended meanwhile is a row like any other.
    Probe probe = Probe::None;
    if (done.probe == Probe::Queue && m_queueState != QueueState::Open)
        probe = Probe::Queue;
    else if (done.probe == Probe::Machine && m.state == MachineState::Probing)
        probe = Probe::Machine;
    PendingUpload row = done.upload;
    const bool failedBefore = row.failures > 0;

    if (outcome == Outcome::Stored || outcome == Outcome::Judged) {
        m.refusedRows = 0;
        m.refusedSinceMs = -1;
        m.lastAnsweredMs = now;
        ++m_answerEpoch;
        m_refusedMachines.clear();
        m_queueRefusedSinceMs = -1;
        m_lastAnsweredMs = now;
    } else if (outcome == Outcome::Refused && !failedBefore) {
        // A row counts once however often it fails.
        if (m.refusedRows++ == 0)
            m.refusedSinceMs = qMax(m.lastAnsweredMs, done.startedMs);
        // Counted only while the queue is open: then rule 6 holds it at the first refusal after
        // the quiet span, so the names gathered are those of a few seconds' tries.
        if (m.refusedEpoch != m_answerEpoch && m_queueState == QueueState::Open) {
            m.refusedEpoch = m_answerEpoch;
            if (m_refusedMachines.isEmpty())
                m_queueRefusedSinceMs = qMax(m_lastAnsweredMs, done.startedMs);
            m_refusedMachines.insert(m.machine);
        }
    }

    HoldRules::Facts facts;
    facts.outcome = outcome;
    facts.probe = probe;
    facts.failedBefore = failedBefore;
    facts.machineHeld = m.state != MachineState::Open;
    facts.queueHeld = m_queueState != QueueState::Open;
    facts.machineRefusedRows = m.refusedRows;
    facts.machineRefusedForMs = m.refusedSinceMs < 0 ? 0 : now - m.refusedSinceMs;
    facts.machinesRefused = m_refusedMachines.size();
    facts.queueRefusedForMs = m_queueRefusedSinceMs < 0 ? 0 : now - m_queueRefusedSinceMs;
    if (probe == Probe::Queue && outcome == Outcome::Refused) {
        m.probedRound = m_round;
        m.refusedOutage = m_outage;
        facts.roundComplete = roundComplete();
    }
    const Decision decision = HoldRules::decide(facts, m_rules);

    switch (decision.machine) {
    case Decision::Hold::Release:
        releaseMachine(m);
        break;
    case Decision::Hold::Hold:
        holdMachine(m, reason, now);
        break;
    case Decision::Hold::ProbeAgain:
        probeMachineAfter(m, m.backoffMs, now);
        break;
    case Decision::Hold::ProbeLater:
        probeMachineAfter(m, qMin(m.backoffMs * 2, m_backoffMaxMs), now);
        break;
    case Decision::Hold::Keep:
    case Decision::Hold::NextInTurn:
    case Decision::Hold::ProbeSoon:
        break;
    }

    switch (decision.queue) {
    case Decision::Hold::Release:
        releaseQueue();
        break;
    case Decision::Hold::Hold:
        holdQueue(outcome == Outcome::Unreachable || outcome == Outcome::NoSocket
                      ? QStringLiteral("No connection to the cloud (%1)").arg(reason)
                      : QStringLiteral("The cloud refused the rows of %1 machines and stored "
                                       "none for %2 s")
                            .arg(QString::number(facts.machinesRefused),
                                 QString::number(facts.queueRefusedForMs / 1000)),
                  now);
        break;
    case Decision::Hold::ProbeLater:
        m_queueBackoffMs = qMin(m_queueBackoffMs * 2, m_backoffMaxMs);
        ++m_round;
        m_queueState = QueueState::Waiting;
        m_queueDueMs = now + m_queueBackoffMs;
        break;
    case Decision::Hold::ProbeSoon:
        m_queueBackoffMs = m_backoffBaseMs;
        m_queueState = QueueState::Waiting;
        m_queueDueMs = now + m_queueBackoffMs;
        break;
    case Decision::Hold::NextInTurn:
        m_queueState = QueueState::Waiting;
        m_queueDueMs = now + m_queueBackoffMs;
        break;
    case Decision::Hold::Keep:
    case Decision::Hold::ProbeAgain:
        break;
    }

    switch (decision.row) {
    case Decision::Row::Done:
        break;
    case Decision::Row::BackInPlace:
        insertAtPlace(m, row);
        break;
    case Decision::Row::WaitForMachine:
        ++row.failures;
        insertAtPlace(m, row);
        break;
    case Decision::Row::WaitAlone:
        ++row.failures;
        waitAlone(m, std::move(row));
        break;
    }
    refresh(m);
    settle(m);
    boundIdleHeld();
    return decision;
}

void UploadSchedule::aborted(const Try& done)
{
    Machine& m = machine(done.upload);
    --m.inFlight;
    --m_running;
    if (done.probe == Probe::Queue)
        m_queueProbeRunning = false;
    if (done.probe == Probe::Machine && m.state == MachineState::Probing)
        probeMachineAfter(m, m.backoffMs, m_clock());
    refresh(m);
    settle(m);
    boundIdleHeld();
}

void UploadSchedule::holdQueue(const QString& cause, qint64 now)
{
    m_queueState = QueueState::Waiting;
    m_queueBackoffMs = m_backoffBaseMs;
    m_queueDueMs = now + m_queueBackoffMs;
    ++m_outage;
    ++m_round;
    // The next hold needs evidence of its own.
    ++m_answerEpoch;
    m_refusedMachines.clear();
    m_queueRefusedSinceMs = -1;
    m_lines.queueHeld(cause);
}

void UploadSchedule::releaseQueue()
{
    m_queueState = QueueState::Open;
    m_queueBackoffMs = 0;
    m_lines.queueReleased();
}

void UploadSchedule::holdMachine(Machine& m, const QString& reason, qint64 now)
{
    m.refusedRows = 0;
    m.refusedSinceMs = -1;
    probeMachineAfter(m, m_backoffBaseMs, now);
    m_lines.machineHeld(m.name, reason);
}

void UploadSchedule::releaseMachine(Machine& m)
{
    m.state = MachineState::Open;
    m.backoffMs = 0;
    m_lines.machineReleased(m.name);
}

void UploadSchedule::probeMachineAfter(Machine& m, int backoffMs, qint64 now)
{
    m.state = MachineState::Held;
    m.backoffMs = backoffMs;
    m.probeDueMs = now + backoffMs;
}

void UploadSchedule::insertAtPlace(Machine& m, const PendingUpload& upload)
{
    if (makeRoom(upload.sequence, &m))
        putRow(m, upload);
}

void UploadSchedule::putRow(Machine& m, PendingUpload upload)
{
    ++m_queued;
    if (upload.failures == 0)
        ++m.freshRows;
    if (m.rows.empty() || m.rows.back().sequence < upload.sequence) {
        m.rows.push_back(std::move(upload));
        return;
    }
    const auto place = std::upper_bound(
        m.rows.begin(), m.rows.end(), upload.sequence,
        [](quint64 sequence, const PendingUpload& queued) { return sequence < queued.sequence; });
    m.rows.insert(place, std::move(upload));
}

bool UploadSchedule::makeRoom(quint64 sequence, const Machine* keep)
{
    if (held() < m_capacity)
        return true;
    if (m_dropped++ == 0) {
        qCAccountWarning(ostrel) << QStringLiteral("Upload queue full with %1 rows, dropping the "
                                                   "oldest rows until there is room again")
                                        .arg(m_capacity);
    }
    // The oldest row goes, which may be the one that comes back for another try.
    const bool haveQueued = !m_byAge.empty();
    const bool haveAlone = !m_aloneBySequence.empty();
    const bool aloneIsOldest =
        haveAlone && (!haveQueued || m_aloneBySequence.begin()->first < m_byAge.begin()->first);
    const quint64 oldest =
        aloneIsOldest ? m_aloneBySequence.begin()->first : m_byAge.begin()->first;
    if (sequence < oldest || (!haveQueued && !haveAlone))
        return false;
    Machine* victim = nullptr;
    if (aloneIsOldest) {
        const Alone::iterator row = m_aloneBySequence.begin()->second;
        victim = m_machines.value(holdKey(row->second.machine, row->second.table));
        --victim->waitingAlone;
        m_alone.erase(row);
        m_aloneBySequence.erase(m_aloneBySequence.begin());
    } else {
        victim = m_byAge.begin()->second;
        if (victim->rows.front().failures == 0)
            --victim->freshRows;
        victim->rows.pop_front();
        --m_queued;
    }
    refresh(*victim);
    if (victim != keep)
        settle(*victim);
    return true;
}

void UploadSchedule::waitAlone(Machine& m, PendingUpload upload)
{
    if (!makeRoom(upload.sequence, &m))
        return;
    const qint64 backoffMs = backoffAfter(upload.failures);
    // Told once per row: when it fails again after a wait and now waits the longest.
    if (upload.failures >= 2 && backoffMs == m_backoffMaxMs &&
        (upload.failures == 2 || backoffAfter(upload.failures - 1) < m_backoffMaxMs))
        m_lines.rowAtLongestBackoff(upload.machine, m_backoffMaxMs);
    qCDebug(ostrel) << QStringLiteral("Trying %1 for %2 again in %3 ms")
                           .arg(upload.table, quotedOutside(upload.machine),
                                QString::number(backoffMs));
    const quint64 sequence = upload.sequence;
    const Alone::iterator at = m_alone.emplace(m_clock() + backoffMs, std::move(upload));
    m_aloneBySequence.emplace(sequence, at);
    ++m.waitingAlone;
}

qint64 UploadSchedule::backoffAfter(int failures) const
{
    qint64 backoffMs = m_backoffBaseMs;
    for (int i = 1; i < failures && backoffMs < m_backoffMaxMs; ++i)
        backoffMs *= 2;
    return qMin<qint64>(backoffMs, m_backoffMaxMs);
}

void UploadSchedule::promoteDueAlone(qint64 now)
{
    while (!m_alone.empty() && m_alone.begin()->first <= now) {
        PendingUpload row = std::move(m_alone.begin()->second);
        m_aloneBySequence.erase(row.sequence);
        m_alone.erase(m_alone.begin());
        Machine& m = machine(row);
        --m.waitingAlone;
        // Back at its place; the queue cannot be fuller than before.
        putRow(m, std::move(row));
        if (m.state == MachineState::Held && m.rows.size() == 1)
            m.probeDueMs = qMax(m.probeDueMs, now);
        refresh(m);
    }
}

qint64 UploadSchedule::msUntilDue() const
{
    const qint64 now = m_clock();
    qint64 due = -1;
    const auto consider = [&due, now](qint64 at) {
        const qint64 in = qMax<qint64>(0, at - now);
        due = due < 0 ? in : qMin(due, in);
    };
    if (!m_alone.empty())
        consider(m_alone.begin()->first);
    if (m_queueState == QueueState::Waiting)
        consider(m_queueDueMs);
    // A probe already due waits for a slot, and a slot's end asks again anyway.
    if (m_queueState == QueueState::Open && !m_probes.empty() && m_probes.begin()->first > now)
        consider(m_probes.begin()->first);
    const qint64 lines = m_lines.msUntilDue();
    if (lines >= 0)
        consider(now + lines);
    if (m_forgotten > 0)
        consider(m_lastForgottenMs + HoldLines::c_intervalMs);
    return due;
}

void UploadSchedule::tellDue()
{
    m_lines.tellDue();
    if (m_forgotten > 0 && m_clock() >= m_lastForgottenMs + HoldLines::c_intervalMs)
        endForgetting();
}

void UploadSchedule::checkDropping()
{
    // Dropping ends once the queue has room for a burst again, not at the first free place:
    // under steady overload that would repeat the pair of lines for every row.
    if (m_dropped > 0 && held() <= m_capacity / 2)
        endDropping();
}

int UploadSchedule::endDropping()
{
    const int dropped = m_dropped;
    if (dropped > 0)
        qCAccountWarning(ostrel) << QStringLiteral("Upload queue dropped %1 rows").arg(dropped);
    m_dropped = 0;
    return dropped;
}
