/*
 * Collects machine names, each with the reason it was last noted for, into one pending line. note
 * keeps them in first-noted order and fixes the line's due time. tellDue writes the line once the
 * owner's clock reaches that time, and tell then clears everything for the next line.
 */
#include "gatheredline.h"

#include "outsidetext/outsidetext.h"

GatheredLine::GatheredLine(Clock clock, Tell tell, Still still)
    : m_clock(std::move(clock)), m_tell(std::move(tell)), m_still(std::move(still))
{
}

void GatheredLine::setIntervals(int gatherMs, int intervalMs)
{
    m_gatherMs = qMax(0, gatherMs);
    m_intervalMs = qMax(0, intervalMs);
}

void GatheredLine::note(const QString& name, const QString& reason)
{
    ++m_events;
    const auto known = m_reasons.find(name);
    if (known == m_reasons.end()) {
        m_reasons.insert(name, reason);
        m_names.append(name);
    } else {
        *known = reason;
    }
    // Only the first note fixes the due time. With a gather of 1000, a note at 5000 and the last
    // line at 0 under a 60000 interval, the line is due at 60000.
    if (m_dueMs >= 0)
        return;
    m_dueMs = m_clock() + m_gatherMs;
    if (m_toldMs >= 0)
        m_dueMs = qMax(m_dueMs, m_toldMs + m_intervalMs);
}

void GatheredLine::tellDue()
{
    if (m_dueMs >= 0 && m_clock() >= m_dueMs)
        tell();
}

void GatheredLine::tell()
{
    QStringList names;
    for (const QString& name : qAsConst(m_names)) {
        // Names the filter drops are neither named nor counted, but their notes still count in
        // m_events.
        if (!m_still || m_still(name))
            names.append(name);
    }
    if (!names.isEmpty()) {
        QStringList told;
        for (const QString& name : names.mid(0, c_namesTold)) {
            const QString reason = m_reasons.value(name);
            told.append(reason.isEmpty()
                            ? boundedOutside(name)
                            : QStringLiteral("%1 (%2)").arg(boundedOutside(name), reason));
        }
        QString listed = told.join(QStringLiteral(", "));
        if (names.size() > told.size())
            listed += QStringLiteral(" and %1 others").arg(names.size() - told.size());
        // A was noted twice and B once: 3 events for 2 names gives " (3 times since the last
        // line)".
        const QString times = m_events > m_names.size()
                                  ? QStringLiteral(" (%1 times since the last line)").arg(m_events)
                                  : QString();
        m_tell(names.size(), listed, times);
        // Only a line actually written moves the interval's start; an all-dropped gathering is
        // just cleared.
        m_toldMs = m_clock();
    }
    m_names.clear();
    m_reasons.clear();
    m_events = 0;
    m_dueMs = -1;
}
