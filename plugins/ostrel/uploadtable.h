#pragma once

#include <QSet>
#include <QString>

#include <functional>

struct UploadMachine;

// What the schedule knows of one table across the machines: whether the cloud stores its rows,
// and which machines' rows of it are held, so that they are probed soon once it does again.
// A table is down when rows of it were refused for several machines and none was stored for a
// while; when a row of it is stored again, its held machines are probed within a second, and
// again each second for a minute while they are still held, not after their own back-off.
class UploadTable
{
public:
    static constexpr int c_backMs = 60 * 1000;
    static constexpr int c_nudgeMs = 1000;

    // Makes a held machine's probe due at the given time, when that is sooner.
    using Nudge = std::function<void(UploadMachine& machine, qint64 dueMs)>;

    explicit UploadTable(QString name) : m_name(std::move(name)) {}

    const QString& name() const { return m_name; }
    void held(UploadMachine& machine) { m_held.insert(&machine); }
    void released(UploadMachine& machine) { m_held.remove(&machine); }

    // A row of it was stored; true when the table was down until now.
    bool stored(qint64 now, const Nudge& nudge);
    // A row of the machine, tried from `startedMs`, was refused or heard nothing; the table is
    // down once `machines` machines were so for `quietMs` with none of its rows stored.
    void refused(UploadMachine& machine, qint64 startedMs, qint64 now, int machines,
                 qint64 quietMs);

private:
    QString m_name;
    qint64 m_lastStoredMs = -1;
    // Machines whose rows of it were refused since one of it was last stored, counted once each
    // per epoch, and when the first of those tries began.
    quint64 m_epoch = 1;
    int m_machinesRefused = 0;
    qint64 m_refusedSinceMs = -1;
    bool m_down = false;
    // When it was stored again after being down, and when its held machines were last nudged.
    qint64 m_backMs = -1;
    qint64 m_lastNudgeMs = -1;
    QSet<UploadMachine*> m_held;
};
