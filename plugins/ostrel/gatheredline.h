#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

// One warning about many machines, gathered so that however many come and however often they
// flap, the log gets at most one such line per interval: the machines noted within c_gatherMs of
// the first are told together, and later ones wait until the interval since the last line has
// passed. The line names a few of them, each with its reason, and counts the rest; a machine
// noted more than once since the last line adds how often. The owner asks when the line is due
// and calls tellDue then; the clock is the owner's.
class GatheredLine
{
public:
    using Clock = std::function<qint64()>;
    // Whether a machine noted still belongs in the line when it is told (empty: always).
    using Still = std::function<bool(const QString& name)>;
    // Writes the line: how many machines, the named ones with their reasons and the count of the
    // others, and " (<n> times since the last line)" when some were noted more than once.
    using Tell = std::function<void(int machines, const QString& listed, const QString& times)>;

    static constexpr int c_gatherMs = 1000;
    static constexpr int c_intervalMs = 60 * 1000;
    // Machine names a line gives; the rest are counted.
    static constexpr int c_namesTold = 3;

    GatheredLine(Clock clock, Tell tell, Still still = Still());

    void setIntervals(int gatherMs, int intervalMs);
    void note(const QString& name, const QString& reason);
    // When the line is due (the owner's clock); -1 when nothing is gathered.
    qint64 dueMs() const { return m_dueMs; }
    void tellDue();

private:
    void tell();

    Clock m_clock;
    Tell m_tell;
    Still m_still;
    int m_gatherMs = c_gatherMs;
    int m_intervalMs = c_intervalMs;
    QStringList m_names;
    QHash<QString, QString> m_reasons;
    // Notes since the last line, a machine that flaps counted each time.
    int m_events = 0;
    qint64 m_dueMs = -1;
    qint64 m_toldMs = -1;
};
