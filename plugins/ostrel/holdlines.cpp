/*
 * Keeps the uploader's warnings about holding rows down to a few lines. A hold or release of the
 * whole queue is told at once unless one of the same kind was told within the interval; otherwise
 * it is counted and told later. Two GatheredLines collect the machines held and released, and each
 * filter rechecks machineHeld at telling time, so a machine that flipped back is left out. Rows at
 * the longest back-off gather into one line. The owner schedules itself with msUntilDue and then
 * calls tellDue.
 */
#include "holdlines.h"

#include "ostrellogging.h"
#include "outsidetext/outsidetext.h"
#include "pluginapi/accountlines.h"

#include <algorithm>

namespace {

// Fractional seconds, e.g. 1500 becomes "1.5".
QString seconds(qint64 ms)
{
    return QString::number(ms / 1000.0);
}

} // namespace

// The held line keeps only machines still held when it is told, and the released line only those
// no longer held.
HoldLines::HoldLines(Clock clock, MachineHeld machineHeld)
    : m_clock(clock), m_machineHeld(std::move(machineHeld)),
      m_held(
          clock,
          [](int machines, const QString& listed, const QString& times) {
              qCAccountWarning(ostrel)
                  << QStringLiteral("The cloud keeps refusing the rows of %1 "
                                    "machines' tables, holding those rows while the "
                                    "other rows go on: %2%3")
                         .arg(QString::number(machines), listed, times);
          },
          [this](const QString& machine) { return m_machineHeld(machine); }),
      m_released(
          clock,
          [](int machines, const QString& listed, const QString& times) {
              qCAccountWarning(ostrel)
                  << QStringLiteral("The cloud takes the rows of %1 machines' tables "
                                    "again, their held rows follow: %2%3")
                         .arg(QString::number(machines), listed, times);
          },
          [this](const QString& machine) { return !m_machineHeld(machine); })
{
}

void HoldLines::setIntervals(int gatherMs, int intervalMs)
{
    m_gatherMs = qMax(0, gatherMs);
    m_intervalMs = qMax(0, intervalMs);
    m_held.setIntervals(gatherMs, intervalMs);
    m_released.setIntervals(gatherMs, intervalMs);
}

// Every hold counts in m_gatheredHolds, the one told now included. With a 60000 interval and the
// last hold told at 10000, a hold at 30000 waits until 70000.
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

// A hold left untold since 30000 and released at 45000 adds 15000 ms to the gathered time.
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
    // Three holds where the third is told give gathered 2 and " (2 holds of the whole queue … s in
    // all)".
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
    // Both kinds are reset, so one queue line of either kind accounts for every hold gathered
    // before it.
    m_heldUntold = false;
    m_releasedUntold = false;
    m_gatheredHolds = 0;
    m_gatheredHeldMs = 0;
}

void HoldLines::machineHeld(const QString& machine, const QString& reason)
{
    m_held.note(machine, reason);
}

void HoldLines::machineReleased(const QString& machine)
{
    m_released.note(machine, QString());
}

// Rows are counted, but only the first c_namesTold distinct machine names are kept; the latest
// longestMs wins.
void HoldLines::rowAtLongestBackoff(const QString& machine, int longestMs)
{
    ++m_longestRows;
    m_longestMs = longestMs;
    const QString named = boundedOutside(machine);
    if (!m_longestMachines.contains(named)) {
        if (m_longestMachines.size() < c_namesTold)
            m_longestMachines.append(named);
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
    // %1 is the row count, %2 the seconds (used twice) and %3 the machines, e.g. "… longest, 300
    // s: 4, of A, B; …".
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

// Returns the earliest pending due time as milliseconds from now: 0 once it has passed and -1 when
// nothing is pending. A queue hold line counts only while the queue is still held, and a release
// line only while it is not.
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
    consider(m_held.dueMs());
    consider(m_released.dueMs());
    consider(m_longestDueMs);
    return due < 0 ? -1 : qMax<qint64>(0, due - m_clock());
}

// Each kind of line is checked on its own, so several may be written in one call.
void HoldLines::tellDue()
{
    const qint64 now = m_clock();
    if (m_queueHeld && m_heldUntold && now >= m_heldToldMs + m_intervalMs)
        tellQueueLine(true);
    if (!m_queueHeld && m_releasedUntold && now >= m_releasedToldMs + m_intervalMs)
        tellQueueLine(false);
    m_held.tellDue();
    m_released.tellDue();
    if (m_longestDueMs >= 0 && now >= m_longestDueMs)
        tellLongestBackoff();
}
