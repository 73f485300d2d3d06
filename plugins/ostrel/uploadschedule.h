#pragma once

#include "holdlines.h"
#include "holdrules.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <utility>

// One row on its way to the cloud: its envelope is made once, so a retry sends the same bytes
// with the same timestamp.
struct PendingUpload
{
    QString table;
    QString machine;
    QByteArray body;
    // Its place in the queue, given when it is submitted; a retried row goes back to it.
    quint64 sequence = 0;
    // Its tries that failed for a reason that may pass; its own back-off doubles with each.
    int failures = 0;
};

// Which row goes to the cloud when. Every row waits in one bounded queue (oldest dropped when
// full) and goes as soon as a slot of the window is free, oldest first, each machine's rows in
// their order. A machine takes slots up to its share of the window (divided among the machines
// with rows to send); beyond it only while more than a few slots stay free, so the rows of
// machines the cloud keeps without answering never take the window from the others. A row that
// failed for a reason that may pass waits its own back-off, then goes back to its place. The
// holds of machines and of the whole queue follow HoldRules; the lines about them, HoldLines.
//
// The schedule starts nothing itself and keeps no timer: its owner asks for the rows to start,
// tells how each try ended, and asks when something falls due. Its clock (milliseconds, never
// going back) is the owner's, so the rules can be run without waiting real back-offs.
class UploadSchedule
{
public:
    using Clock = std::function<qint64()>;

    static constexpr int c_defaultCapacity = 10000;
    static constexpr int c_defaultMaxInFlight = 64;
    static constexpr int c_defaultBackoffBaseMs = 1000;
    static constexpr int c_defaultBackoffMaxMs = 5 * 60 * 1000;
    // Slots a machine beyond its share leaves free, an eighth of the window: a machine that has
    // rows now and had none before finds one at once.
    static constexpr int c_reservedShare = 8;
    // Held machines without rows whose hold is kept, so a machine that comes back holds again at
    // once; names come from outside, so the longest idle are forgotten beyond this.
    static constexpr int c_defaultIdleHeldMachines = 1000;

    // A row handed out to go to the cloud; handed back when its try is over.
    struct Try
    {
        PendingUpload upload;
        HoldRules::Probe probe = HoldRules::Probe::None;
        qint64 startedMs = 0;
    };

    explicit UploadSchedule(Clock clock);
    ~UploadSchedule();
    UploadSchedule(const UploadSchedule&) = delete;
    UploadSchedule& operator=(const UploadSchedule&) = delete;

    void setCapacity(int rows) { m_capacity = qMax(1, rows); }
    void setMaxInFlight(int uploads) { m_maxInFlight = qMax(1, uploads); }
    void setBackoff(int baseMs, int maxMs);
    void setRules(const HoldRules::Settings& settings) { m_rules = settings; }
    void setIdleHeldMachines(int machines) { m_idleHeldLimit = qMax(1, machines); }
    HoldLines& lines() { return m_lines; }

    // Puts a new row at the end of the queue.
    void submit(PendingUpload upload);
    // The next row to start now; false when none may. It counts as running until it ended.
    bool next(Try* next);
    // A try is over. `reason` says why a row failed, for the lines.
    HoldRules::Decision ended(const Try& done, HoldRules::Outcome outcome, const QString& reason);
    // A try cut off without an answer (its transfer went with the multi handle): the row is lost.
    void aborted(const Try& done);
    // Milliseconds until a back-off passes or a line is due; -1 when nothing waits for time.
    qint64 msUntilDue() const;
    void tellDue();

    int running() const { return m_running; }
    // Rows not in transfer: waiting for a slot, for their machine's or the queue's hold, or
    // their own back-off.
    int held() const { return m_queued + int(m_alone.size()); }
    int waitingAlone() const { return int(m_alone.size()); }
    int maxInFlight() const { return m_maxInFlight; }
    bool isHolding() const { return m_queueState != QueueState::Open; }
    bool isMachineHeld(const QString& machine) const;
    int currentBackoffMs() const { return m_queueBackoffMs; }
    int machineBackoffMs(const QString& machine) const;
    int knownMachines() const { return m_machines.size(); }
    // Rows dropped since dropping last started; logs the end of dropping when there were.
    int endDropping();
    // Held machines forgotten since forgetting last started; logs their count when there were.
    int endForgetting();

private:
    enum class MachineState
    {
        Open,
        Held,
        Probing,
    };
    enum class QueueState
    {
        Open,
        Waiting, // nothing starts until the back-off has passed
        Probing, // one row finds out whether the cloud takes rows again
    };
    struct Machine
    {
        QString name;
        // Waiting for a slot or for the machine's hold, by sequence.
        std::deque<PendingUpload> rows;
        // Those of its rows that have not failed yet.
        int freshRows = 0;
        int inFlight = 0;
        int waitingAlone = 0;
        MachineState state = MachineState::Open;
        int backoffMs = 0;
        qint64 probeDueMs = 0;
        // Its refusals in a row (rule 5 of HoldRules).
        int refusedRows = 0;
        qint64 refusedSinceMs = -1;
        qint64 lastAnsweredMs = -1;
        // The streak of the queue, the outage and the round in which it was counted.
        quint64 refusedEpoch = 0;
        quint64 refusedOutage = 0;
        quint64 probedRound = 0;
        // Where it stands in the indexes, so it can be taken out again.
        quint64 indexedFront = 0;
        bool indexed = false;
        bool ready = false;
        bool active = false;
        qint64 indexedProbe = -1;
        bool idleHeld = false;
        std::list<Machine*>::iterator idleAt;
    };
    using Alone = std::multimap<qint64, PendingUpload>;

    Machine& machine(const QString& name);
    // Puts the machine into the indexes its rows and state call for.
    void refresh(Machine& machine);
    // Forgets a machine that holds nothing back any more.
    void settle(Machine& machine);
    // Forgets the holds of the machines idle longest beyond the bound.
    void boundIdleHeld();
    void forget(Machine& machine);
    Try take(Machine& machine, std::deque<PendingUpload>::iterator row, HoldRules::Probe probe,
             qint64 now);
    // The row that tests the machine: its oldest that has not failed, or its oldest.
    std::deque<PendingUpload>::iterator probeRow(Machine& machine);
    // The machine whose row is the queue's next probe: one not tried in this round, preferably
    // one with a row that has not failed yet and not refused in this outage, the oldest first.
    Machine* queueProbeMachine();
    bool roundComplete() const;
    void insertAtPlace(Machine& machine, const PendingUpload& upload);
    void putRow(Machine& machine, PendingUpload upload);
    // With the queue full, drops the oldest row held; false when that is the given one.
    bool makeRoom(quint64 sequence, const Machine* keep);
    void waitAlone(Machine& machine, PendingUpload upload);
    void promoteDueAlone(qint64 now);
    void holdQueue(const QString& cause, qint64 now);
    void releaseQueue();
    void holdMachine(Machine& machine, const QString& reason, qint64 now);
    void releaseMachine(Machine& machine);
    void probeMachineAfter(Machine& machine, int backoffMs, qint64 now);
    void checkDropping();
    qint64 backoffAfter(int failures) const;

    Clock m_clock;
    HoldLines m_lines;
    HoldRules::Settings m_rules;
    int m_capacity = c_defaultCapacity;
    int m_maxInFlight = c_defaultMaxInFlight;
    int m_backoffBaseMs = c_defaultBackoffBaseMs;
    int m_backoffMaxMs = c_defaultBackoffMaxMs;
    int m_idleHeldLimit = c_defaultIdleHeldMachines;
    quint64 m_nextSequence = 0;
    int m_running = 0;
    int m_queued = 0;
    int m_active = 0;
    int m_dropped = 0;
    int m_forgotten = 0;
    qint64 m_lastForgottenMs = 0;

    QueueState m_queueState = QueueState::Open;
    int m_queueBackoffMs = 0;
    qint64 m_queueDueMs = 0;
    bool m_queueProbeRunning = false;
    // When the last probe of the queue ended, and whether it was refused (not unreachable).
    qint64 m_queueProbeEndedMs = 0;
    bool m_queueProbeRefused = false;
    quint64 m_outage = 1;
    quint64 m_round = 1;
    // The queue's refusals in a row (rule 6 of HoldRules): counted per answer epoch.
    quint64 m_answerEpoch = 1;
    int m_machinesRefused = 0;
    qint64 m_queueRefusedSinceMs = -1;
    qint64 m_lastAnsweredMs = -1;

    QHash<QString, Machine*> m_machines;
    // Machines with rows, by their oldest; of those, the ones not held; held machines with rows
    // by the time of their next probe.
    std::set<std::pair<quint64, Machine*>> m_byAge;
    std::set<std::pair<quint64, Machine*>> m_ready;
    std::set<std::pair<qint64, Machine*>> m_probes;
    // Rows waiting their own back-off, by the time they are due, and by sequence.
    Alone m_alone;
    std::map<quint64, Alone::iterator> m_aloneBySequence;
    std::list<Machine*> m_idleHeld;
};
