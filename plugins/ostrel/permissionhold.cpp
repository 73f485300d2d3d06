#include "permissionhold.h"

#include "host/accountlines.h"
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
    const auto existing = m_held.constFind(machine);
    const int size = existing == m_held.cend() ? 0 : int(existing->size());
    if (size >= m_perMachine)
        dropOldest(machine, machine);
    else if (m_total >= m_totalLimit && !m_oldest.empty())
        // Of all machines, the dataset that came first: it has waited longest already. The
        // name is copied: dropping changes the index it stands in.
        dropOldest(QString(m_oldest.begin()->second), machine);
    // Looked up again: dropping may have removed another machine's queue.
    std::deque<HeldDataset>& queue = m_held[machine];
    const quint64 sequence = m_nextSequence++;
    queue.push_back(HeldDataset{data, m_clock(), sequence});
    if (queue.size() == 1)
        m_oldest.emplace(sequence, machine);
    ++m_total;
    if (!m_turnPlace.contains(machine) && !m_open.contains(machine))
        enterTurn(machine);
}

void PermissionHold::reindex(const QString& machine, quint64 oldFront)
{
    m_oldest.erase(oldFront);
    const auto it = m_held.constFind(machine);
    if (it != m_held.cend() && !it->empty())
        m_oldest.emplace(it->front().sequence, machine);
}

void PermissionHold::dropOldest(const QString& machine, const QString& incoming)
{
    const auto it = m_held.find(machine);
    if (it == m_held.end() || it->empty())
        return;
    const quint64 front = it->front().sequence;
    it->pop_front();
    --m_total;
    // A machine that has nothing left to send need not be asked about.
    if (it->empty() && machine != incoming) {
        m_held.erase(it);
        leaveTurn(machine);
    }
    reindex(machine, front);
    if (m_dropped++ == 0) {
        qCAccountWarning(ostrel) << QStringLiteral(
            "Too many datasets wait for their machine's "
            "permission, dropping the oldest until there is room");
    }
}

std::deque<HeldDataset> PermissionHold::release(const QString& machine)
{
    leaveTurn(machine);
    std::deque<HeldDataset> released;
    const auto it = m_held.find(machine);
    if (it != m_held.end()) {
        released = std::move(*it);
        m_held.erase(it);
        m_total -= int(released.size());
        if (!released.empty())
            m_oldest.erase(released.front().sequence);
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
        qCAccountWarning(ostrel) << QStringLiteral(
                                        "Dropped %1 datasets that waited for their machine's "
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

QStringList PermissionHold::turn() const
{
    QStringList machines;
    for (const auto& place : m_turn)
        machines.append(place.second);
    return machines;
}

void PermissionHold::enterTurn(const QString& machine)
{
    const qint64 since = msSinceAsked(machine);
    qint64 due = m_clock().toMSecsSinceEpoch();
    if (since >= 0 && since < m_recheckMs)
        due += m_recheckMs - since;
    const TurnPlace place{due, m_nextTurn++};
    m_turnPlace.insert(machine, place);
    m_turn.emplace(place, machine);
}

void PermissionHold::leaveTurn(const QString& machine)
{
    const auto place = m_turnPlace.find(machine);
    if (place == m_turnPlace.end())
        return;
    m_turn.erase({*place, machine});
    m_turnPlace.erase(place);
}

void PermissionHold::questionStarted(const QString& machine)
{
    leaveTurn(machine);
    m_open.insert(machine);
    const QDateTime now = m_clock();
    m_lastAsked.insert(machine, now);
    if (m_lastAsked.size() < qMax(1024, 2 * m_lastAskedAfterPruning))
        return;
    // A question asked the recheck interval ago or longer holds nothing back: forgetting it
    // changes no answer. Open ones are kept whatever their age.
    for (auto it = m_lastAsked.begin(); it != m_lastAsked.end();) {
        if (qAbs(it->msecsTo(now)) >= m_recheckMs && !m_open.contains(it.key()))
            it = m_lastAsked.erase(it);
        else
            ++it;
    }
    m_lastAskedAfterPruning = m_lastAsked.size();
}

void PermissionHold::questionEnded(const QString& machine)
{
    m_open.remove(machine);
    // To the back of the turn, while datasets of it still wait.
    leaveTurn(machine);
    if (m_held.contains(machine))
        enterTurn(machine);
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

bool PermissionHold::nextToAsk(QString* machine) const
{
    if (m_turn.empty())
        return false;
    const qint64 now = m_clock().toMSecsSinceEpoch();
    const auto& first = *m_turn.begin();
    if (first.first.first <= now) {
        *machine = first.second;
        return true;
    }
    // A clock set back by the interval or more: the machine asked last is as far from now as
    // the interval, so it may be asked, and any other after it.
    const auto& last = *m_turn.rbegin();
    if (!recentlyAsked(last.second)) {
        *machine = last.second;
        return true;
    }
    return false;
}

qint64 PermissionHold::msUntilNextQuestion() const
{
    QString machine;
    if (m_turn.empty())
        return -1;
    if (nextToAsk(&machine))
        return 0;
    return qMax<qint64>(0, m_turn.begin()->first.first - m_clock().toMSecsSinceEpoch());
}
