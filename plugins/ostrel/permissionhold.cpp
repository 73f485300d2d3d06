/*
 * Keeps each machine's datasets in arrival order until `release` takes them, within a per-machine
 * and a total bound. Every dataset gets a rising sequence number, and `m_oldest` maps the sequence
 * of each machine's front dataset to its name, so the oldest dataset of all is the map's first
 * entry. `hold` makes room before it appends, and `dropOldest` and `release` keep that index in
 * step. Dropping warns once at the start of a run, and `endDropping` tells the run's count.
 */
#include "permissionhold.h"

#include "pluginapi/accountlines.h"
#include "ostrellogging.h"

#include <limits>

PermissionHold::PermissionHold(Clock clock) : m_clock(std::move(clock)) {}

void PermissionHold::setLimits(int perMachine, int total)
{
    m_perMachine = qMax(1, perMachine);
    m_totalLimit = qMax(1, total);
}

QString PermissionHold::hold(const QString& machine, const QVariant& data)
{
    QString emptied;
    const auto existing = m_held.constFind(machine);
    const int size = existing == m_held.cend() ? 0 : int(existing->size());
    // The machine's own bound is checked first: a machine at its limit loses only its own oldest
    // dataset, even when the total is also full.
    if (size >= m_perMachine) {
        dropOldest(machine);
    } else if (m_total >= m_totalLimit && !m_oldest.empty()) {
        // Of all machines, the dataset that came first: it has waited longest already. The
        // name is copied: dropping changes the index it stands in.
        const QString oldest = m_oldest.begin()->second;
        // A machine that asks to hold while its queue is emptied keeps its entry, since the new
        // dataset goes into it.
        if (dropOldest(oldest) && oldest != machine) {
            m_held.remove(oldest);
            emptied = oldest;
        }
    }
    // Looked up again: dropping may have removed another machine's queue.
    std::deque<HeldDataset>& queue = m_held[machine];
    // Sequences only grow, so the map's order is arrival order.
    const quint64 sequence = m_nextSequence++;
    queue.push_back(HeldDataset{data, m_clock(), sequence});
    // A size of 1 means the queue was empty, so this dataset is now its front and must be indexed.
    if (queue.size() == 1)
        m_oldest.emplace(sequence, machine);
    ++m_total;
    return emptied;
}

void PermissionHold::reindex(const QString& machine, quint64 oldFront)
{
    m_oldest.erase(oldFront);
    const auto it = m_held.constFind(machine);
    if (it != m_held.cend() && !it->empty())
        m_oldest.emplace(it->front().sequence, machine);
}

bool PermissionHold::dropOldest(const QString& machine)
{
    const auto it = m_held.find(machine);
    if (it == m_held.end() || it->empty())
        return false;
    const quint64 front = it->front().sequence;
    it->pop_front();
    --m_total;
    const bool emptied = it->empty();
    reindex(machine, front);
    ++m_droppedInAll;
    // Only the first drop after `endDropping` warns.
    if (m_dropped++ == 0) {
        qCAccountWarning(ostrel) << QStringLiteral(
            "Too many datasets wait for their machine's "
            "permission, dropping the oldest until there is room");
    }
    return emptied;
}

std::deque<HeldDataset> PermissionHold::release(const QString& machine)
{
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
    // With the default bounds of 1000 and 10000, the hold has room again at no more than 5000
    // datasets in all and no more than 500 per machine.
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
