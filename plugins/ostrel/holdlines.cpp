#include "holdlines.h"

#include "datasets/outsidetext.h"
#include "host/accountlines.h"
#include "ostrellogging.h"

#include <algorithm>

namespace {

QString seconds(qint64 ms)
{
    return QString::number(ms / 1000.0);
}

// The first of the parts and how many more there are.
QString listed(const QStringList& parts, int total)
{
    QString text = parts.join(QStringLiteral(", "));
    if (total > parts.size())
        text += QStringLiteral(" and %1 others").arg(total - parts.size());
    return text;
}

} // namespace

HoldLines::HoldLines(Clock clock, MachineHeld machineHeld)
    : m_clock(std::move(clock)), m_machineHeld(std::move(machineHeld))
{
}

void HoldLines::setIntervals(int gatherMs, int intervalMs)
{
    m_gatherMs = qMax(0, gatherMs);
    m_intervalMs = qMax(0, intervalMs);
}

void HoldLines::queueHeld(const QString& cause)
{
    const qint64 now = m_clock();
    m_queueHeld = true;
    m_queueCause = cause;
    m_queueHeldSinceMs = now;
    ++m_gatheredHolds;
    if (m_heldToldMs < 0 || now - m_heldToldMs >= m_intervalMs)
        tellQueueLine(true);
    else
        m_heldUntold = true;
}

void HoldLines::queueReleased()
{
    const qint64 now = m_clock();
    m_queueHeld = false;
    // A hold told when it began is over; one that was not told is gathered with its time.
    if (m_heldUntold)
        m_gatheredHeldMs += now - m_queueHeldSinceMs;
    m_heldUntold = false;
    if (m_releasedToldMs < 0 || now - m_releasedToldMs >= m_intervalMs)
        tellQueueLine(false);
    else
        m_releasedUntold = true;
}

void HoldLines::tellQueueLine(bool held)
{
    const qint64 now = m_clock();
    // The hold that is told now is not among those gathered before it.
    const int gathered = held ? m_gatheredHolds - 1 : m_gatheredHolds;
    QString note;
    if (gathered > 0) {
        note = QStringLiteral(" (%1 holds of the whole queue since the last line about it, %2 s "
                              "in all)")
                   .arg(QString::number(gathered), seconds(m_gatheredHeldMs));
    }
    if (held) {
        qCAccountWarning(ostrel)
            << QStringLiteral("%1, holding rows to upload them later%2").arg(m_queueCause, note);
        m_heldToldMs = now;
    } else {
        qCAccountWarning(ostrel)
            << QStringLiteral("The cloud answers again, the held rows follow%1").arg(note);
        m_releasedToldMs = now;
    }
    m_heldUntold = false;
    m_releasedUntold = false;
    m_gatheredHolds = 0;
    m_gatheredHeldMs = 0;
}

void HoldLines::machineHeld(const QString& machine, const QString& reason)
{
    noteMachine(m_held, machine, reason);
}

void HoldLines::machineReleased(const QString& machine)
{
    noteMachine(m_released, machine, QString());
}

void HoldLines::noteMachine(MachineLine& line, const QString& machine, const QString& reason)
{
    ++line.events;
    const auto known = line.reasons.find(machine);
    if (known == line.reasons.end()) {
        line.reasons.insert(machine, reason);
        line.machines.append(machine);
    } else {
        *known = reason;
    }
    if (line.dueMs < 0)
        line.dueMs = nextMachineLine(line);
}

qint64 HoldLines::nextMachineLine(const MachineLine& line) const
{
    qint64 due = m_clock() + m_gatherMs;
    if (line.toldMs >= 0)
        due = qMax(due, line.toldMs + m_intervalMs);
    return due;
}

void HoldLines::tellMachines(MachineLine& line, bool held)
{
    // A machine whose hold ended again before the line is told belongs to the other line.
    QStringList machines;
    for (const QString& machine : qAsConst(line.machines)) {
        if (m_machineHeld(machine) == held)
            machines.append(machine);
    }
    if (!machines.isEmpty()) {
        QStringList told;
        for (const QString& machine : machines.mid(0, c_namesTold)) {
            const QString reason = line.reasons.value(machine);
            told.append(reason.isEmpty()
                            ? quotedOutside(machine)
                            : QStringLiteral("%1 (%2)").arg(quotedOutside(machine), reason));
        }
        const QString count = QString::number(machines.size());
        // A machine that held and went on again more than once since the last line.
        const QString flaps =
            line.events > line.machines.size()
                ? QStringLiteral(" (%1 times since the last line)").arg(line.events)
                : QString();
        if (held) {
            qCAccountWarning(ostrel)
                << QStringLiteral("The cloud keeps refusing the rows of %1 "
                                  "machines' tables, holding those rows while the "
                                  "other rows go on: %2%3")
                       .arg(count, listed(told, machines.size()), flaps);
        } else {
            qCAccountWarning(ostrel)
                << QStringLiteral("The cloud takes the rows of %1 machines' tables "
                                  "again, their held rows follow: %2%3")
                       .arg(count, listed(told, machines.size()), flaps);
        }
        line.toldMs = m_clock();
    }
    line.machines.clear();
    line.reasons.clear();
    line.events = 0;
    line.dueMs = -1;
}

void HoldLines::rowAtLongestBackoff(const QString& machine, int longestMs)
{
    ++m_longestRows;
    m_longestMs = longestMs;
    const QString quoted = quotedOutside(machine);
    if (!m_longestMachines.contains(quoted)) {
        if (m_longestMachines.size() < c_namesTold)
            m_longestMachines.append(quoted);
        else
            m_longestMoreMachines = true;
    }
    if (m_longestDueMs >= 0)
        return;
    // A machine's rows that reach it together make one line, and a machine the cloud keeps
    // refusing makes at most one line per longest back-off.
    m_longestDueMs = m_clock() + m_gatherMs;
    if (m_longestToldMs >= 0)
        m_longestDueMs = qMax(m_longestDueMs, m_longestToldMs + longestMs);
}

void HoldLines::tellLongestBackoff()
{
    QString machines = m_longestMachines.join(QStringLiteral(", "));
    if (m_longestMoreMachines)
        machines += QStringLiteral(" and others");
    qCAccountWarning(ostrel) << QStringLiteral(
                                    "Rows still failing after their back-off reached its "
                                    "longest, %2 s: %1, of %3; each is tried again every "
                                    "%2 s")
                                    .arg(QString::number(m_longestRows), seconds(m_longestMs),
                                         machines);
    m_longestToldMs = m_clock();
    m_longestDueMs = -1;
    m_longestRows = 0;
    m_longestMachines.clear();
    m_longestMoreMachines = false;
}

qint64 HoldLines::msUntilDue() const
{
    qint64 due = -1;
    const auto consider = [&due](qint64 at) {
        if (at >= 0)
            due = due < 0 ? at : qMin(due, at);
    };
    if (m_queueHeld && m_heldUntold)
        consider(m_heldToldMs + m_intervalMs);
    if (!m_queueHeld && m_releasedUntold)
        consider(m_releasedToldMs + m_intervalMs);
    consider(m_held.dueMs);
    consider(m_released.dueMs);
    consider(m_longestDueMs);
    return due < 0 ? -1 : qMax<qint64>(0, due - m_clock());
}

void HoldLines::tellDue()
{
    const qint64 now = m_clock();
    if (m_queueHeld && m_heldUntold && now >= m_heldToldMs + m_intervalMs)
        tellQueueLine(true);
    if (!m_queueHeld && m_releasedUntold && now >= m_releasedToldMs + m_intervalMs)
        tellQueueLine(false);
    if (m_held.dueMs >= 0 && now >= m_held.dueMs)
        tellMachines(m_held, true);
    if (m_released.dueMs >= 0 && now >= m_released.dueMs)
        tellMachines(m_released, false);
    if (m_longestDueMs >= 0 && now >= m_longestDueMs)
        tellLongestBackoff();
}
