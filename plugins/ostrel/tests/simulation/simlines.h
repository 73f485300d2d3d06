#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <vector>

// The cloud target's warnings of one simulated case, each with the simulated moment it was told:
// caught while the case runs, and checked against their bounds afterwards.
class SimLines
{
public:
    using Clock = std::function<qint64()>;

    // Each kind of line about holds and failed questions at most once per this.
    static constexpr qint64 c_intervalMs = 60000;

    // Catches the lines while it lives; the target's lines below warnings are not wanted.
    explicit SimLines(Clock clock);
    ~SimLines();
    SimLines(const SimLines&) = delete;
    SimLines& operator=(const SimLines&) = delete;

    int count() const { return int(m_lines.size()); }
    // The lines of a kind told closer together than their interval.
    QStringList tooClose() const;

private:
    struct Line
    {
        qint64 at;
        QString text;
    };

    static void catchLine(QtMsgType type, const QMessageLogContext& context,
                          const QString& message);

    Clock m_clock;
    std::vector<Line> m_lines;
};
