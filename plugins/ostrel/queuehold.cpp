#include "queuehold.h"

#include <algorithm>
#include <limits>

using Hold = HoldRules::Decision::Hold;

QSet<QString> QueueHold::noteAnswered(qint64 now, qint64 startedMs, int machinesForOutage)
{
    if (m_refusedSinceMs >= 0 && startedMs < m_refusedSinceMs)
        return {};
    m_lastAnsweredMs = now;
    if (m_refusedMachines.isEmpty() && m_refusedSinceMs < 0)
        return {};
    ++m_epoch;
    QSet<QString> refused;
    refused.swap(m_refusedMachines);
    m_refusedSinceMs = -1;
    return refused.size() >= machinesForOutage ? refused : QSet<QString>();
}

void QueueHold::noteRefusal(UploadMachine& m, bool evidence, qint64 startedMs)
{
    // Counted only while the queue is open: then rule 6 holds it at the first refusal after the
    // quiet span, so the names gathered are those of a few seconds' tries.
    if (!evidence || m_state != State::Open || m.refusedEpoch == m_epoch)
        return;
    m.refusedEpoch = m_epoch;
    if (m_refusedMachines.isEmpty())
        m_refusedSinceMs = qMax(m_lastAnsweredMs, startedMs);
    m_refusedMachines.insert(m.machine);
}

qint64 QueueHold::refusedForMs(qint64 now) const
{
    return m_refusedSinceMs < 0 ? 0 : now - m_refusedSinceMs;
}

void QueueHold::noteConnection(bool connected, qint64 startedMs)
{
    if (!connected) {
        m_unconnected = true;
        m_unconnectedStartedMs = qMax(m_unconnectedStartedMs, startedMs);
    } else if (startedMs >= m_unconnectedStartedMs) {
        m_unconnected = false;
    }
}

void QueueHold::hold(qint64 now, int baseMs, bool unconnected)
{
    m_state = State::Waiting;
    m_backoffMs = baseMs;
    m_unconnectedSinceMs = unconnected ? now : -1;
    m_dueMs = now + baseMs;
    ++m_outage;
    ++m_round;
    m_probes = 0;
    // The machines that have rows now may have come back; the next hold needs evidence of its
    // own.
    m_cameBack = true;
    ++m_epoch;
    m_refusedMachines.clear();
    m_refusedSinceMs = -1;
}

void QueueHold::release()
{
    m_state = State::Open;
    m_backoffMs = 0;
}

void QueueHold::follow(Hold decision, qint64 now, int baseMs, int maxMs)
{
    switch (decision) {
    case Hold::ProbeLater:
        m_backoffMs = qMin(m_backoffMs * 2, maxMs);
        ++m_round;
        m_state = State::Waiting;
        m_dueMs = now + m_backoffMs;
        break;
    case Hold::ProbeSoon:
        m_backoffMs = baseMs;
        m_state = State::Waiting;
        m_dueMs = now + m_backoffMs;
        break;
    case Hold::NextInTurn:
        m_state = State::Waiting;
        m_dueMs = now + m_backoffMs;
        break;
    case Hold::NextSoon:
        m_state = State::Waiting;
        m_dueMs = now + baseMs;
        break;
    case Hold::Keep:
    case Hold::Release:
    case Hold::Hold:
    case Hold::ProbeAgain:
        break;
    }
}

bool QueueHold::mayHaveComeBack(const UploadMachine& m) const
{
    return !m.failing && m.refusedOutage != m_outage && m.probedRound != m_round && m.freshRows > 0;
}

void QueueHold::noteRows(const UploadMachine& m)
{
    if (m_state != State::Open && mayHaveComeBack(m))
        m_cameBack = true;
}

int QueueHold::rank(const UploadMachine& m, bool silent) const
{
    if (m.probedRound == m_round)
        return -1;
    if (mayHaveComeBack(m))
        return 0;
    // A row that failed before decides nothing; a machine refused already tells less; one whose
    // tries go unanswered tells least and costs a probe's whole time limit.
    return 1 + (m.freshRows > 0 ? 0 : 2) + (m.refusedOutage != m_outage ? 0 : 1) + (silent ? 4 : 0);
}

UploadMachine* QueueHold::probe(const ByAge& byAge, qint64 now, int baseMs, const Silent& silent)
{
    if (m_state == State::Open || m_probeRunning)
        return nullptr;
    const bool due = now >= m_dueMs;
    const bool comeBackDue = m_cameBack && !m_unconnected && now >= m_probeEndedMs + baseMs;
    if (!due && !comeBackDue)
        return nullptr;
    const bool best = due && m_probes % 2 == 1;
    for (int pass = 0; pass < 2; ++pass) {
        UploadMachine* chosen = nullptr;
        int chosenRank = std::numeric_limits<int>::max();
        for (const auto& waiting : byAge) {
            UploadMachine* m = waiting.second;
            // The best probe: the machine stored most recently, of equals the one the cloud
            // answered best of late; one whose tries go unanswered last.
            const bool unanswered = silent(*m);
            const int rank = best ? (unanswered ? 2 : 1) : this->rank(*m, unanswered);
            if (rank < 0 || rank > chosenRank)
                continue;
            // Of those that may have come back, the one stored most recently, of equals the one
            // that came last: new machines that come in numbers cannot keep one that came back
            // waiting. In turn, the one the cloud answered best, the oldest of equals.
            bool better = rank < chosenRank;
            if (!better && rank == 0)
                better = m->lastStoredMs > chosen->lastStoredMs ||
                         (m->lastStoredMs == chosen->lastStoredMs &&
                          waiting.first > chosen->indexedFront);
            else if (!better && best)
                better =
                    m->lastStoredMs > chosen->lastStoredMs ||
                    (m->lastStoredMs == chosen->lastStoredMs && m->answered > chosen->answered);
            else if (!better)
                better = m->answered > chosen->answered;
            if (better) {
                chosen = m;
                chosenRank = rank;
            }
        }
        if (chosenRank != 0)
            m_cameBack = false;
        if (chosen && (due || chosenRank == 0)) {
            m_state = State::Probing;
            ++m_probes;
            return chosen;
        }
        if (chosen || byAge.empty() || !due)
            return nullptr;
        // Every machine with rows had its turn; rows that came since begin the next round.
        ++m_round;
    }
    return nullptr;
}

void QueueHold::probeEnded(UploadMachine& m, qint64 now, bool refused, bool countsInRound)
{
    m_probeRunning = false;
    m_probeEndedMs = now;
    if (refused && countsInRound) {
        m.probedRound = m_round;
        m.refusedOutage = m_outage;
    }
    if (m_state == State::Probing)
        m_state = State::Waiting;
}

bool QueueHold::roundComplete(const ByAge& byAge) const
{
    return std::none_of(byAge.begin(), byAge.end(), [this](const auto& waiting) {
        return waiting.second->probedRound != m_round;
    });
}

qint64 QueueHold::dueMs(int baseMs) const
{
    if (m_state != State::Waiting || m_probeRunning)
        return -1;
    return m_cameBack && !m_unconnected ? qMin(m_dueMs, m_probeEndedMs + baseMs) : m_dueMs;
}
