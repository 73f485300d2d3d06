/*
 * Collects a scenario's result lines and notes, counts the targets missed, and prints them all at
 * once. figure, target and note may be called in any order; print then shows the title, every line
 * in the order added, and after them all notes. missed() gives the count the scenarios return.
 * LogFigures pulls numbers out of the connector's log text with regular expressions, and
 * percentile and number turn measurements into report text.
 */
#include "report.h"

#include <QRegularExpression>

#include <algorithm>
#include <cstdio>

void Report::figure(const QString& label, const QString& value)
{
    // A negative field width left-aligns and pads the label to 46 characters so the values line up
    // in one column; longer labels are not cut.
    m_lines << QStringLiteral("%1 %2").arg(label + QLatin1Char(':'), -46).arg(value);
}

void Report::target(const QString& label, const QString& value, const QString& target, bool met)
{
    // The value is padded to 12 characters; the two-argument arg fills %3 with the target and %4
    // with met or MISSED.
    m_lines << QStringLiteral("%1 %2 target %3: %4")
                   .arg(label + QLatin1Char(':'), -46)
                   .arg(value, -12)
                   .arg(target, met ? QStringLiteral("met") : QStringLiteral("MISSED"));
    if (!met)
        ++m_missed;
}

void Report::print() const
{
    std::printf("\n%s\n", qPrintable(m_title));
    for (const QString& line : m_lines)
        std::printf("%s\n", qPrintable(line));
    for (const QString& note : m_notes)
        std::printf("note: %s\n", qPrintable(note));
    std::fflush(stdout);
}

namespace LogFigures {

uint64_t dropped(const QString& log)
{
    // Every match in the whole log counts, case-insensitively: "Dropped 3 rows" and "dropped 5"
    // give 8.
    uint64_t total = 0;
    QRegularExpressionMatchIterator it =
        QRegularExpression(QStringLiteral("dropped (\\d+)"),
                           QRegularExpression::CaseInsensitiveOption)
            .globalMatch(log);
    while (it.hasNext())
        total += it.next().captured(1).toULongLong();
    return total;
}

uint64_t lostAtStop(const QString& log)
{
    // Only the first match is used; "Stopping with 12 rows not uploaded yet ... and 3 datasets"
    // gives 15, and no such line gives 0.
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("Stopping with (\\d+) rows not uploaded yet .*and "
                                          "(\\d+) datasets"))
            .match(log);
    return match.hasMatch() ? match.captured(1).toULongLong() + match.captured(2).toULongLong() : 0;
}

int mostInFlight(const QString& log)
{
    int most = 0;
    QRegularExpressionMatchIterator it =
        QRegularExpression(
            QStringLiteral("Currently uploading (\\d+) datasets(, down from at most (\\d+))?"))
            .globalMatch(log);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        // Group 3 is optional; when it did not match, captured gives an empty string whose toInt
        // is 0, so it cannot raise the maximum. "Currently uploading 4 datasets, down from at most
        // 25" gives 25.
        most = std::max({most, match.captured(1).toInt(), match.captured(3).toInt()});
    }
    return most;
}

} // namespace LogFigures

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The index is floor(share × size), clamped to the last element. With 10 values, 0.5 picks
    // index 5, 0.95 picks 9, and 1 gives 10, clamped to 9: the largest.
    const size_t index = std::min(values.size() - 1, size_t(share * double(values.size())));
    return values[index];
}

QString number(double value, int decimals)
{
    // Fixed notation with the given decimals, e.g. number(1.25, 2) gives "1.25" and number(12.0)
    // gives "12".
    return QString::number(value, 'f', decimals);
}
