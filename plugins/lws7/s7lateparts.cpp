/*
 * Judges, for one PLC, whether each part's good reads keep up with its refresh, and turns changes
 * into lines through one S7EpisodeLines shared by all parts. The order of addPart calls gives each
 * part its index. readSucceeded updates the mean read time, counts the read into the part's
 * stretch and judges the part when the stretch closes. failed and disturbed drop stretches, so
 * failed reads are not counted.
 */
#include "plugins/lws7/s7lateparts.h"

#include <algorithm>

namespace {

// How much one read moves the PLC's mean time a read.
constexpr double c_meanWeight = 0.1;

QString seconds(double ms)
{
    return QString::number(ms / 1000.0, 'f', 2);
}

} // namespace

void S7LateParts::addPart(const QString& where, int refresh)
{
    Part part;
    part.where = where;
    part.refresh = refresh;
    m_parts.push_back(part);
}

void S7LateParts::failed(int part)
{
    m_parts.at(size_t(part)).fromMs = -1;
    m_parts.at(size_t(part)).reads = 0;
}

void S7LateParts::disturbed()
{
    for (Part& part : m_parts) {
        part.fromMs = -1;
        part.reads = 0;
    }
}

QStringList S7LateParts::readSucceeded(int index, qint64 startMs, qint64 tookMs)
{
    // The first read sets the mean, and each later one moves it a tenth of the way: a mean of 200
    // and a 300 ms read give 210.
    m_meanReadMs =
        m_anyRead ? m_meanReadMs + c_meanWeight * (double(tookMs) - m_meanReadMs) : double(tookMs);
    m_anyRead = true;
    Part& part = m_parts.at(size_t(index));
    // A part read as often as it may be is never late.
    if (part.refresh <= 0)
        return {};
    // The read that opens a stretch is not counted, since the span is measured from its start.
    if (part.fromMs < 0) {
        part.fromMs = startMs;
        part.reads = 0;
        return {};
    }
    ++part.reads;
    const qint64 span = startMs - part.fromMs;
    // A stretch closes only after 10 s and three refreshes, for example after 15000 ms at a
    // refresh of 5000.
    if (span < std::max<qint64>(c_windowMs, 3 * qint64(part.refresh)))
        return {};
    // Four reads over 20000 ms at a refresh of 2000 are 40 % of the ten expected, so the part is
    // late; the value is capped at 100.
    const int percent = int(std::min<qint64>(100, 100 * part.reads * part.refresh / span));
    part.fromMs = startMs;
    part.reads = 0;
    part.lastPercent = percent;
    const bool wasLate =
        std::any_of(m_parts.cbegin(), m_parts.cend(), [](const Part& each) { return each.late; });
    // Between 50 and 79 % a part keeps its state, so it doesn't flap around a single threshold.
    if (percent < c_latePercent)
        part.late = true;
    else if (percent >= c_onTimePercent)
        part.late = false;
    const long lateCount =
        std::count_if(m_parts.cbegin(), m_parts.cend(), [](const Part& each) { return each.late; });
    if (lateCount > 0) {
        // Told as it begins, or, while it lasts, once the minute since the last such line is
        // over.
        const std::optional<qint64> untold =
            wasLate ? m_lines.lasts(startMs) : m_lines.begins(startMs);
        if (!untold)
            return {};
        const auto latest =
            std::min_element(m_parts.cbegin(), m_parts.cend(), [](const Part& a, const Part& b) {
                // Parts that are not late rank as 101, so the late part with the lowest percent is
                // the one named.
                return (a.late ? a.lastPercent : 101) < (b.late ? b.lastPercent : 101);
            });
        QString line = QStringLiteral("%1 of the PLC's parts are read less often than half their "
                                      "refresh, %2 at %3 % of it; the PLC takes %4 s a read on "
                                      "average, and its parts wait for each other's reads.")
                           .arg(lateCount)
                           .arg(latest->where)
                           .arg(latest->lastPercent)
                           .arg(seconds(m_meanReadMs));
        if (*untold > 0)
            line +=
                QStringLiteral(" It was so %1 more times since its last such line.").arg(*untold);
        return {line};
    }
    QStringList lines;
    // No part is late here; ends reports the end only if the beginning was told.
    if (wasLate && m_lines.ends())
        lines.append(QStringLiteral("The PLC's parts are read at their refresh again; the PLC "
                                    "takes %1 s a read on average.")
                         .arg(seconds(m_meanReadMs)));
    if (const std::optional<qint64> untold = m_lines.due(startMs))
        lines.append(QStringLiteral("The PLC's parts were read less often than half their refresh "
                                    "%1 more times since the last such line, and are read at "
                                    "their refresh again.")
                         .arg(*untold));
    return lines;
}
