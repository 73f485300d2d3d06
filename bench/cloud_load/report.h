#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// The figures of one scenario, each beside its target and whether it was met, printed as one
// table; and what every scenario reads out of the connector's log.
class Report
{
public:
    explicit Report(const QString& title) : m_title(title) {}

    void figure(const QString& label, const QString& value);
    // A figure with its target; `met` says whether the figure meets it.
    void target(const QString& label, const QString& value, const QString& target, bool met);
    void note(const QString& text) { m_notes << text; }
    void print() const;
    int missed() const { return m_missed; }

private:
    QString m_title;
    QStringList m_lines;
    QStringList m_notes;
    int m_missed = 0;
};

namespace LogFigures {
// Rows or datasets the connector said it dropped ("... dropped N ...", "Dropped N ..."), summed.
uint64_t dropped(const QString& log);
// Rows and held datasets the cloud target counted as lost when it stopped.
uint64_t lostAtStop(const QString& log);
// The most uploads in flight that the cloud target logged; 0 when it logged none.
int mostInFlight(const QString& log);
} // namespace LogFigures

// The value below which the given share (0..1) of the values lie; 0 for none.
double percentile(std::vector<double> values, double share);
QString number(double value, int decimals = 0);
