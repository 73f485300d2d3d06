#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QVariant>

#include <deque>
#include <functional>
#include <map>

// One dataset that waits for its machine's permission, with the time it came in: the cloud gets
// that time as the row's envelope time, not the time of its release.
struct HeldDataset
{
    QVariant data;
    QDateTime arrived;
    quint64 sequence = 0;
};

// Datasets of machines whose permission is not known yet, per machine in arrival order. The
// bounds keep a long wait from growing without limit, and every step costs the same however many
// machines wait. Which machine is asked when is the gate's (PermissionGate).
class PermissionHold
{
public:
    using Clock = std::function<QDateTime()>;

    static constexpr int c_defaultPerMachine = 1000;
    static constexpr int c_defaultTotal = 10000;

    explicit PermissionHold(Clock clock);

    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setLimits(int perMachine, int total);

    // Keeps the dataset until its machine's permission is known. A machine at its own limit
    // loses its oldest dataset; when all together are at the limit, the oldest of all goes. Gives
    // the machine whose datasets were all dropped so, empty when none was.
    QString hold(const QString& machine, const QVariant& data);
    // Takes every dataset of the machine out, in arrival order. Ends a time of dropping once the
    // hold is half empty again.
    std::deque<HeldDataset> release(const QString& machine);

    int held(const QString& machine) const;
    int total() const { return m_total; }
    // Datasets dropped at the bounds since the start.
    qint64 droppedInAll() const { return m_droppedInAll; }

    // Datasets dropped since dropping last started; logs the end of dropping when there were.
    int endDropping();

private:
    // Drops the machine's oldest dataset; true when it had no other.
    bool dropOldest(const QString& machine);
    // The whole hold and every machine's part are at most half full.
    bool hasRoomAgain() const;
    // The machine's first dataset changed; keeps the index of the oldest datasets.
    void reindex(const QString& machine, quint64 oldFront);

    Clock m_clock;
    int m_perMachine = c_defaultPerMachine;
    int m_totalLimit = c_defaultTotal;
    QHash<QString, std::deque<HeldDataset>> m_held;
    // Each machine's oldest dataset, by its sequence: the oldest of all is found at once.
    std::map<quint64, QString> m_oldest;
    int m_total = 0;
    int m_dropped = 0;
    qint64 m_droppedInAll = 0;
    quint64 m_nextSequence = 0;
};
