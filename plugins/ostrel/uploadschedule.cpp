#include "uploadschedule.h"

#include "ostrellogging.h"
#include "outsidetext/outsidetext.h"
#include "pluginapi/accountlines.h"
#include "uploadtable.h"

#include <algorithm>

using Outcome = HoldRules::Outcome;
using Probe = HoldRules::Probe;
using Decision = HoldRules::Decision;

UploadSchedule::UploadSchedule(Clock clock)
    : m_clock(std::move(clock)), m_machines(m_clock), m_lines(m_clock, [this](const QString& name) {
          const UploadMachine* known = m_machines.findNamed(name);
          return known && known->isHeld();
      })
{
}

UploadSchedule::~UploadSchedule() = default;

void UploadSchedule::setBackoff(int baseMs, int maxMs)
{
    m_backoffBaseMs = qMax(1, baseMs);
    m_backoffMaxMs = qMax(m_backoffBaseMs, maxMs);
    m_alone.setBackoff(m_backoffBaseMs, m_backoffMaxMs);
}

bool UploadSchedule::isHeld(const QString& machine, const QString& table) const
{
    const UploadMachine* known = m_machines.find(machine, table);
    return known && known->isHeld();
}

bool UploadSchedule::isFailing(const QString& machine, const QString& table) const
{
    const UploadMachine* known = m_machines.find(machine, table);
    return known && known->failing;
}

namespace {

// Takes the machine's entry out of the index, keeping it in `spare`.
template <typename Index>
void leaveIndex(Index& index, const typename Index::value_type& entry,
                typename Index::node_type& spare)
{
    spare = index.extract(entry);
}

// Puts the entry into the index, in the node kept from the last time when there is one.
template <typename Index>
void enterIndex(Index& index, typename Index::value_type entry, typename Index::node_type& spare)
{
    if (spare.empty()) {
        index.insert(std::move(entry));
        return;
    }
    spare.value() = std::move(entry);
    index.insert(std::move(spare));
}

} // namespace

void UploadSchedule::refresh(UploadMachine& m)
{
    const bool hasRows = !m.rows.empty();
    const quint64 front = hasRows ? m.rows.front().sequence : 0;
    if (m.indexed && (!hasRows || front != m.indexedFront)) {
        leaveIndex(m_byAge, {m.indexedFront, &m}, m.byAgeNode);
        m.indexed = false;
    }
    if (hasRows && !m.indexed) {
        m.indexedFront = front;
        m.indexed = true;
        enterIndex(m_byAge, {front, &m}, m.byAgeNode);
    }
    // Ready for the window: those with nothing in it first, then by their oldest row.
    const bool ready = hasRows && m.hold == UploadMachine::Hold::Open && !m.failing;
    const ReadyKey key{m.inWindow > 0, front};
    if (m.ready && (!ready || key != m.readyKey)) {
        leaveIndex(m_ready, {m.readyKey, &m}, m.readyNode);
        m.ready = false;
    }
    if (ready && !m.ready) {
        m.readyKey = key;
        enterIndex(m_ready, {key, &m}, m.readyNode);
        m.ready = true;
    }

    const bool open = m.hold == UploadMachine::Hold::Open;
    const bool laneReady = hasRows && open && m.failing && m.inFlight == 0;
    if (m.laneReady &&
        (!laneReady || m.indexedSilent != m.silent || m.indexedLaneTurn != m.laneTurn)) {
        leaveIndex(m_laneReady, {{m.indexedSilent, m.indexedLaneTurn, m.id}, &m}, m.laneNode);
        m.laneReady = false;
    }
    if (laneReady && !m.laneReady) {
        m.indexedSilent = m.silent;
        m.indexedLaneTurn = m.laneTurn;
        enterIndex(m_laneReady, {{m.silent, m.laneTurn, m.id}, &m}, m.laneNode);
        m.laneReady = true;
    }

    const qint64 probe = hasRows && m.hold == UploadMachine::Hold::Held ? m.probeDueMs : -1;
    if (probe != m.indexedProbe) {
        if (m.indexedProbe >= 0)
            leaveIndex(m_probes, {{m.indexedProbe, m.id}, &m}, m.probeNode);
        if (probe >= 0)
            enterIndex(m_probes, {{probe, m.id}, &m}, m.probeNode);
        m.indexedProbe = probe;
    }

    const bool active = m.ready || m.inWindow > 0;
    if (active != m.active) {
        m_active += active ? 1 : -1;
        m.active = active;
    }
    m_machines.updateIdle(m);
}

void UploadSchedule::submit(PendingUpload upload)
{
    upload.sequence = m_nextSequence++;
    UploadMachine& m = m_machines.get(upload.machine, upload.table);
    // Out of the idle records first: making room may forget those idle longest.
    m_machines.keep(m);
    if (makeRoom(upload.sequence)) {
        putRow(m, std::move(upload));
        m_queue.noteRows(m);
    }
    refresh(m);
}

bool UploadSchedule::next(Try* next)
{
    const qint64 now = m_clock();
    promoteDueAlone(now);
    checkDropping();
    if (now >= m_nextSilenceCheckMs)
        checkSilence(now);
    if (m_slots.atBound())
        return false;

    if (!m_queue.isOpen()) {
        UploadMachine* m =
            m_queue.probe(m_byAge, now, m_backoffBaseMs, [this](const UploadMachine& known) {
                return known.silent || m_machines.anySilent(known.machine);
            });
        if (!m)
            return false;
        m_queue.probeStarted();
        *next = take(*m, probeRow(*m), Probe::Queue, now);
        next->timeoutMs = probeTimeoutMs();
        return true;
    }

    // Held machines' probes first, each in the lane.
    for (auto due = m_probes.begin(); due != m_probes.end() && due->first.first <= now; ++due) {
        UploadMachine& m = *due->second;
        if (!m_slots.laneHasRoom(m.silent))
            continue;
        m.hold = UploadMachine::Hold::Probing;
        *next = take(m, probeRow(m), Probe::Machine, now);
        next->timeoutMs = probeTimeoutMs();
        return true;
    }
    return takeFromWindow(next, now) || takeFromLane(next, now);
}

bool UploadSchedule::cutNext(quint64* sequence) const
{
    // Tries that turned silent in flight no longer count in the window, but they still hold
    // their sockets; only when a machine with nothing in the window finds no place left does the
    // oldest of them go, or else the oldest try late by far.
    return !m_slots.canBorrow() && !m_ready.empty() && !m_ready.begin()->first.first &&
           m_slots.oldestSilent(m_clock() - c_lateWhileFullMs, sequence);
}

bool UploadSchedule::takeFromWindow(Try* next, qint64 now)
{
    if (m_slots.windowFull()) {
        // A machine with nothing in the window need not wait for the tries in it: they may be
        // late, and nothing may tell them silent before one of them ends.
        if (m_ready.empty() || m_ready.begin()->first.first || !m_slots.canBorrow())
            return false;
        *next =
            take(*m_ready.begin()->second, m_ready.begin()->second->rows.begin(), Probe::None, now);
        return true;
    }
    const int share = qMax(1, m_slots.window() / qMax(1, m_active));
    // Machines below their share first, then the oldest rows. The machines passed over are at
    // their share, so each has a row in flight: at most the window's size of them.
    for (const auto& ready : m_ready) {
        UploadMachine& m = *ready.second;
        if (m.inFlight < share) {
            *next = take(m, m.rows.begin(), Probe::None, now);
            return true;
        }
    }
    if (m_ready.empty())
        return false;
    *next = take(*m_ready.begin()->second, m_ready.begin()->second->rows.begin(), Probe::None, now);
    return true;
}

bool UploadSchedule::takeFromLane(Try* next, qint64 now)
{
    // Each failing machine in its turn, those that go unanswered within their part of the lane.
    const auto refused = m_laneReady.begin();
    const auto silent = m_laneReady.lower_bound({{true, 0, 0}, nullptr});
    UploadMachine* chosen = nullptr;
    if (refused != silent && m_slots.laneHasRoom(false))
        chosen = refused->second;
    if (silent != m_laneReady.end() && m_slots.laneHasRoom(true) &&
        (!chosen || std::make_pair(std::get<1>(silent->first), std::get<2>(silent->first)) <
                        std::make_pair(std::get<1>(refused->first), std::get<2>(refused->first))))
        chosen = silent->second;
    if (!chosen)
        return false;
    chosen->laneTurn = ++m_laneTurns;
    *next = take(*chosen, chosen->rows.begin(), Probe::None, now);
    return true;
}

UploadSchedule::Try UploadSchedule::take(UploadMachine& m, std::deque<PendingUpload>::iterator row,
                                         Probe probe, qint64 now)
{
    Try taken{std::move(*row), probe, now, 0, &m};
    m.rows.erase(row);
    --m_queued;
    if (taken.upload.failures == 0)
        --m.freshRows;
    m_slots.started(m, now, taken.upload.sequence, &taken.inWindow, &taken.windowEpoch);
    refresh(m);
    return taken;
}

std::deque<PendingUpload>::iterator UploadSchedule::probeRow(UploadMachine& m)
{
    const auto fresh = std::find_if(m.rows.begin(), m.rows.end(),
                                    [](const PendingUpload& row) { return row.failures == 0; });
    return fresh != m.rows.end() ? fresh : m.rows.begin();
}

int UploadSchedule::probeTimeoutMs() const
{
    // Short, so a silent machine ends a round of probes quickly; yet a few times what the cloud
    // takes to store a row, so a cloud that is only slow still answers.
    const qint64 ms = qMax<qint64>(c_probeTimeoutMs, c_silentTimesTypical * m_typicalAnswerMs);
    if (m_transferTimeoutMs > 0 && ms >= m_transferTimeoutMs)
        return 0;
    return int(qMin<qint64>(ms, c_defaultBackoffMaxMs));
}

void UploadSchedule::release(const Try& done)
{
    m_slots.ended(*done.machine, done.startedMs, done.upload.sequence, done.inWindow,
                  done.windowEpoch);
}

void UploadSchedule::checkSilence(qint64 now)
{
    m_nextSilenceCheckMs = now + c_silenceCheckMs;
    // A machine is silent when its try heard nothing for far longer than the cloud takes, or
    // for the shortest while if the cloud never answered it, while the cloud answered others
    // meanwhile.
    m_slots.findSilent(now, c_silentAfterMs,
                       qMax<qint64>(c_silentAfterMs, c_silentTimesTypical * m_typicalAnswerMs),
                       m_lastHeardMs, [this](UploadMachine& m) { refresh(m); });
}

HoldRules::Decision UploadSchedule::ended(const Try& done, Outcome outcome, const QString& reason)
{
    const qint64 now = m_clock();
    UploadMachine& m = *done.machine;
    release(done);
    const bool heard =
        outcome == Outcome::Stored || outcome == Outcome::Judged || outcome == Outcome::Refused;
    if (heard)
        m_lastHeardMs = now;
    if (heard || outcome == Outcome::Unreachable || outcome == Outcome::NoSocket)
        m_queue.noteConnection(heard, done.startedMs);

    const bool refused = outcome == Outcome::Refused || outcome == Outcome::Silent;
    // A probe whose hold another row has ended meanwhile is a row like any other.
    Probe probe = Probe::None;
    if (done.probe == Probe::Queue) {
        probe = m_queue.isOpen() ? Probe::None : Probe::Queue;
        m_queue.probeEnded(m, now, refused, probe == Probe::Queue);
    } else if (done.probe == Probe::Machine && m.hold == UploadMachine::Hold::Probing) {
        probe = Probe::Machine;
        m.lastProbeEndMs = now;
    }
    PendingUpload row = done.upload;
    noteOutcome(m, done, outcome, now);
    noteTable(m, done, outcome, now);

    HoldRules::Facts facts;
    facts.outcome = outcome;
    facts.probe = probe;
    facts.failedBefore = row.failures > 0;
    facts.machineHeld = m.isHeld();
    facts.queueHeld = !m_queue.isOpen();
    facts.begunBeforeQueueHold = facts.queueHeld && done.startedMs < m_queue.unconnectedSinceMs();
    facts.machineRefusedRows = m.refusedRows;
    facts.machineRefusedForMs = m.refusedSinceMs < 0 ? 0 : now - m.refusedSinceMs;
    facts.machinesRefused = m_queue.machinesRefused();
    facts.queueRefusedForMs = m_queue.refusedForMs(now);
    if (probe == Probe::Queue && refused)
        facts.roundComplete = m_queue.roundComplete(m_byAge);
    const Decision decision = HoldRules::decide(facts, m_rules);

    const int machineMaxMs = qMax(m_backoffBaseMs, qMin(m_backoffMaxMs, c_machineBackoffMaxMs));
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
        probeMachineAfter(m, qMax(qMin(m.backoffMs * 2, machineMaxMs), m_backoffBaseMs), now);
        break;
    case Decision::Hold::Keep:
    case Decision::Hold::NextInTurn:
    case Decision::Hold::NextSoon:
    case Decision::Hold::ProbeSoon:
        break;
    }

    switch (decision.queue) {
    case Decision::Hold::Release:
        releaseQueue();
        break;
    case Decision::Hold::Hold:
        m_queue.hold(now, m_backoffBaseMs,
                     outcome == Outcome::Unreachable || outcome == Outcome::NoSocket);
        holdQueue(outcome == Outcome::Unreachable || outcome == Outcome::NoSocket
                      ? QStringLiteral("No connection to the cloud (%1)").arg(reason)
                      : QStringLiteral("The cloud refused the rows of %1 machines and stored "
                                       "none for %2 s")
                            .arg(QString::number(facts.machinesRefused),
                                 QString::number(facts.queueRefusedForMs / 1000)));
        break;
    default:
        m_queue.follow(decision.queue, now, m_backoffBaseMs,
                       qMax(m_backoffBaseMs, qMin(m_backoffMaxMs, c_queueBackoffMaxMs)));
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
        ++row.backoffFailures;
        insertAtPlace(m, row);
        break;
    case Decision::Row::WaitAlone:
        ++row.failures;
        ++row.backoffFailures;
        waitAlone(m, std::move(row));
        break;
    }
    refresh(m);
    return decision;
}

void UploadSchedule::aborted(const Try& done)
{
    UploadMachine& m = *done.machine;
    release(done);
    const qint64 now = m_clock();
    if (done.probe == Probe::Queue)
        m_queue.probeEnded(m, now, false, false);
    if (done.probe == Probe::Machine && m.hold == UploadMachine::Hold::Probing)
        probeMachineAfter(m, m.backoffMs, now);
    refresh(m);
}

void UploadSchedule::insertAtPlace(UploadMachine& m, const PendingUpload& upload)
{
    if (makeRoom(upload.sequence))
        putRow(m, upload);
}

void UploadSchedule::putRow(UploadMachine& m, PendingUpload upload)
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

bool UploadSchedule::makeRoom(quint64 sequence)
{
    if (held() < m_capacity)
        return true;
    ++m_droppedInAll;
    if (m_dropped++ == 0) {
        qCAccountWarning(ostrel) << QStringLiteral("Upload queue full with %1 rows, dropping the "
                                                   "oldest rows until there is room again")
                                        .arg(m_capacity);
    }
    // The oldest row goes, which may be the one that comes back for another try.
    const bool haveQueued = !m_byAge.empty();
    const bool haveAlone = !m_alone.isEmpty();
    const bool aloneIsOldest =
        haveAlone && (!haveQueued || m_alone.oldestSequence() < m_byAge.begin()->first);
    const quint64 oldest = aloneIsOldest ? m_alone.oldestSequence() : m_byAge.begin()->first;
    if (sequence < oldest || (!haveQueued && !haveAlone))
        return false;
    UploadMachine* victim = nullptr;
    if (aloneIsOldest) {
        const PendingUpload row = m_alone.takeOldest();
        victim = m_machines.find(row.machine, row.table);
        --victim->waitingAlone;
    } else {
        victim = m_byAge.begin()->second;
        if (victim->rows.front().failures == 0)
            --victim->freshRows;
        victim->rows.pop_front();
        --m_queued;
    }
    refresh(*victim);
    return true;
}

void UploadSchedule::waitAlone(UploadMachine& m, PendingUpload upload)
{
    if (!makeRoom(upload.sequence))
        return;
    const qint64 backoffMs = m_alone.backoffAfter(upload.backoffFailures);
    // Told once per row: when it fails again after a wait and now waits the longest.
    if (upload.backoffFailures >= 2 && backoffMs == m_backoffMaxMs &&
        (upload.backoffFailures == 2 ||
         m_alone.backoffAfter(upload.backoffFailures - 1) < m_backoffMaxMs))
        m_lines.rowAtLongestBackoff(upload.machine, m_backoffMaxMs);
    qCDebug(ostrel) << QStringLiteral("Trying %1 for %2 again in %3 ms")
                           .arg(upload.table, boundedOutside(upload.machine),
                                QString::number(backoffMs));
    m_alone.wait(std::move(upload), m_clock());
    ++m.waitingAlone;
}

void UploadSchedule::promoteDueAlone(qint64 now)
{
    PendingUpload row;
    while (m_alone.takeDue(now, &row)) {
        UploadMachine& m = *m_machines.find(row.machine, row.table);
        --m.waitingAlone;
        // Back at its place; the queue cannot be fuller than before.
        putRow(m, std::move(row));
        if (m.hold == UploadMachine::Hold::Held && m.rows.size() == 1)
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
    if (!m_alone.isEmpty())
        consider(m_alone.dueMs());
    const qint64 queueDue = m_queue.dueMs(m_backoffBaseMs);
    if (queueDue >= 0)
        consider(queueDue);
    // A probe already due waits for a slot, and a slot's end asks again anyway.
    if (m_queue.isOpen() && !m_probes.empty() && m_probes.begin()->first.first > now)
        consider(m_probes.begin()->first.first);
    if (m_slots.running() > 0)
        consider(m_nextSilenceCheckMs);
    const qint64 lines = m_lines.msUntilDue();
    if (lines >= 0)
        consider(now + lines);
    const qint64 forgetting = m_machines.msUntilDue();
    if (forgetting >= 0)
        consider(now + forgetting);
    return due;
}

void UploadSchedule::tellDue()
{
    m_lines.tellDue();
    m_machines.tellDue();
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
