#include "permissionhold.h"

#include "ostrellogging.h"

#include <limits>

PermissionHold::PermissionHold(Clock clock) : m_clock(std::move(clock)) {}

void PermissionHold::setLimits(int perMachine, int total)
{
    m_perMachine = qMax(1, perMachine);
    m_totalLimit = qMax(1, total);
}

void PermissionHold::hold(const QString& machine, const QVariant& data)
{
    std::deque<HeldDataset>& queue = m_held[machine];
    if (int(queue.size()) >= m_perMachine) {
        dropOldest(machine, machine);
    } else if (m_total >= m_totalLimit) {
        // Of all machines, the dataset that came first: it has waited longest already.
        QString oldest;
        quint64 sequence = std::numeric_limits<quint64>::max();
        for (auto it = m_held.cbegin(); it != m_held.cend(); ++it) {
            if (!it->empty() && it->front().sequence < sequence) {
                sequence = it->front().sequence;
                oldest = it.key();
            }
        }
        dropOldest(oldest, machine);
    }
    // Looked up again: dropping may have removed another machine's queue.
    m_held[machine].push_back(HeldDataset{data, m_clock(), m_nextSequence++});
    ++m_total;
    if (!m_turn.contains(machine))
        m_turn.append(machine);
}

void PermissionHold::dropOldest(const QString& machine, const QString& incoming)
{
    const auto it = m_held.find(machine);
    if (it == m_held.end() || it->empty())
        return;
    it->pop_front();
    --m_total;
    // A machine that has nothing left to send need not be asked about.
    if (it->empty() && machine != incoming) {
        m_held.erase(it);
        m_turn.removeOne(machine);
    }
    if (m_dropped++ == 0) {
        qCWarning(ostrel) << QStringLiteral("Too many datasets wait for their machine's "
                                            "permission, dropping the oldest until there is room");
    }
}

std::deque<HeldDataset> PermissionHold::release(const QString& machine)
{
    m_turn.removeOne(machine);
    std::deque<HeldDataset> released;
    const auto it = m_held.find(machine);
    if (it != m_held.end()) {
        released = std::move(*it);
        m_held.erase(it);
        m_total -= int(released.size());
    }
    // Dropping ends once there is room for a burst again, not at any release: otherwise the
    // pair of lines would come again with every answer while the hold stays full.
    if (m_dropped > 0 && hasRoomAgain())
        endDropping();
    return released;
}

bool PermissionHold::hasRoomAgain() const
{
    if (m_total > m_totalLimit / 2)
        return false;
    for (const std::deque<HeldDataset>& queue : m_held) {
        if (int(queue.size()) > m_perMachine / 2)
            return false;
    }
    return true;
}

int PermissionHold::endDropping()
{
    const int dropped = m_dropped;
    if (dropped > 0) {
        qCWarning(ostrel) << QStringLiteral("Dropped %1 datasets that waited for their machine's "
                                            "permission")
                                 .arg(dropped);
    }
    m_dropped = 0;
    return dropped;
}

int PermissionHold::held(const QString& machine) const
{
    const auto it = m_held.constFind(machine);
    return it == m_held.cend() ? 0 : int(it->size());
}

void PermissionHold::questionStarted(const QString& machine)
{
    const QDateTime now = m_clock();
    m_lastAsked.insert(machine, now);
    if (m_lastAsked.size() < qMax(1024, 2 * m_lastAskedAfterPruning))
        return;
    // A question asked the recheck interval ago or longer holds nothing back: forgetting it
    // changes no answer.
    for (auto it = m_lastAsked.begin(); it != m_lastAsked.end();) {
        if (qAbs(it->msecsTo(now)) >= m_recheckMs)
            it = m_lastAsked.erase(it);
        else
            ++it;
    }
    m_lastAskedAfterPruning = m_lastAsked.size();
}

void PermissionHold::questionEnded(const QString& machine)
{
    if (m_turn.removeOne(machine))
        m_turn.append(machine);
}

qint64 PermissionHold::msSinceAsked(const QString& machine) const
{
    const auto it = m_lastAsked.constFind(machine);
    if (it == m_lastAsked.cend())
        return -1;
    // Taken as a distance, so a clock set back does not block the machine.
    return qAbs(it->msecsTo(m_clock()));
}

bool PermissionHold::recentlyAsked(const QString& machine) const
{
    const qint64 since = msSinceAsked(machine);
    return since >= 0 && since < m_recheckMs;
}

QString PermissionHold::nextToAsk() const
{
    for (const QString& machine : m_turn) {
        if (!recentlyAsked(machine))
            return machine;
    }
    return QString();
}

qint64 PermissionHold::msUntilNextQuestion() const
{
    qint64 soonest = -1;
    for (const QString& machine : m_turn) {
        const qint64 since = msSinceAsked(machine);
        const qint64 due = since < 0 ? 0 : qMax<qint64>(0, m_recheckMs - since);
        soonest = soonest < 0 ? due : qMin(soonest, due);
    }
    return soonest;
}
