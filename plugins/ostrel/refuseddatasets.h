#pragma once

#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

// The datasets of machines that the cloud does not enable, which the target drops for good:
// counted, and told in one account line with the first machines' names, gathered for a second
// and at most once a minute, so that a disabled machine that keeps sending writes no line per
// dataset. What is left is told when the object goes, at the stop; should the stop hang, its
// deadline tells the count not told yet (untold()).
class RefusedDatasets
{
    Q_DISABLE_COPY(RefusedDatasets)

public:
    static constexpr int c_gatherMs = 1000;
    static constexpr int c_intervalMs = 60 * 1000;
    // Machine names a line gives; the rest are counted.
    static constexpr int c_namesTold = 3;

    RefusedDatasets();
    // Tells what is left.
    ~RefusedDatasets();

    void setIntervals(int gatherMs, int intervalMs);
    // Called whenever untold() changes.
    void setChanged(std::function<void()> changed) { m_changed = std::move(changed); }

    void dropped(const QString& machine, int datasets);
    // Tells what was dropped since the last line, if anything.
    void tell();
    qint64 untold() const { return m_datasets; }

private:
    int m_gatherMs = c_gatherMs;
    int m_intervalMs = c_intervalMs;
    std::function<void()> m_changed;
    QTimer m_due;
    QElapsedTimer m_lastTold;
    qint64 m_datasets = 0;
    // The machines since the last line: the first few by name, all of them counted. Only
    // machines whose answer the target keeps stand in it, so it is as bounded as those.
    QStringList m_names;
    QSet<QString> m_machines;
};
