#pragma once

#include "alonerows.h"
#include "holdlines.h"
#include "holdrules.h"
#include "queuehold.h"
#include "uploadmachine.h"
#include "uploadmachines.h"
#include "uploadslots.h"

#include <QString>

#include <functional>
#include <set>
#include <utility>

// Which row goes to the cloud when. Every row waits in one bounded queue (oldest dropped when
// full) and goes as soon as a slot is free for it, each machine's rows in their order.
//
// The slots: a window for the machines not known to fail, oldest row first, where a machine takes
// slots up to its share (the window divided among those machines with rows to send) and beyond
// it only while more than an eighth of the window stays free; and a small lane shared by the
// machines that are failing: whose last try was refused or heard nothing until its time limit,
// with no row stored since, or whose tries in flight have heard nothing for far longer than the
// cloud takes to answer the others. A failing machine has one try at a time, in turn; those that
// go unanswered take at most half of the lane, so a machine refused at once still finds a place
// in it. Free slots go to the machines not known to fail first, whatever the age of the failing
// ones' rows, and a machine that turns silent while its tries are in flight takes them out of the
// window. A failing machine whose row is stored is back in the window.
//
// A row that failed for a reason that may pass waits its own back-off, then goes back to its
// place. The holds of machines and of the whole queue follow HoldRules; the lines about them,
// HoldLines. What HoldRules calls a machine is here a machine's rows of one table: a cloud that
// refuses one table (for every machine, say) holds only those rows, and each machine's other
// tables go on. When the cloud stores a row of a table that was refused for several machines
// again, the machines held on that table are probed within a second or so, not after their own
// back-off, and again for a minute while they are still held.
//
// The schedule starts nothing itself and keeps no timer: its owner asks for the rows to start,
// tells how each try ended, and asks when something falls due. Its clock (milliseconds, never
// going back) is the owner's, so the rules can be run without waiting real back-offs.
class UploadSchedule
{
public:
    using Clock = std::function<qint64()>;

    static constexpr int c_defaultCapacity = 10000;
    static constexpr int c_defaultMaxInFlight = UploadSlots::c_defaultWindow;
    static constexpr int c_defaultBackoffBaseMs = 1000;
    static constexpr int c_defaultBackoffMaxMs = 5 * 60 * 1000;
    // While the whole queue holds, a probe goes at least this often: when the cloud is back,
    // full service resumes within seconds, whatever the outage's length.
    static constexpr int c_queueBackoffMaxMs = 2 * 1000;
    // A held machine is probed at least this often: a table the cloud takes again is found out
    // within half a minute even when every machine that sends it is held.
    static constexpr int c_machineBackoffMaxMs = 30 * 1000;
    // A machine with a try in flight that heard nothing for this long, and this many times as
    // long as the cloud takes to store a row, while the cloud answered others meanwhile, is
    // silent.
    static constexpr int c_silentAfterMs = 5000;
    static constexpr int c_silentTimesTypical = 4;
    // When a machine with nothing in the window finds no place left, the oldest try late by this
    // much is cut off, if no try of a silent machine is.
    static constexpr int c_lateWhileFullMs = 1500;
    // A probe's own time limit, at least: a silent machine ends a round of probes in seconds.
    static constexpr int c_probeTimeoutMs = 2000;
    // How often tries in flight are looked at for silence.
    static constexpr int c_silenceCheckMs = 500;

    // A row handed out to go to the cloud; handed back when its try is over.
    struct Try
    {
        PendingUpload upload;
        HoldRules::Probe probe = HoldRules::Probe::None;
        qint64 startedMs = 0;
        // The try's own time limit in ms; 0: the transfer's usual one.
        int timeoutMs = 0;
        UploadMachine* machine = nullptr;
        // It began in the window, in the machine's window epoch.
        bool inWindow = false;
        quint64 windowEpoch = 0;
    };

    explicit UploadSchedule(Clock clock);
    ~UploadSchedule();
    UploadSchedule(const UploadSchedule&) = delete;
    UploadSchedule& operator=(const UploadSchedule&) = delete;

    void setCapacity(int rows) { m_capacity = qMax(1, rows); }
    void setMaxInFlight(int uploads) { m_slots.setWindow(uploads); }
    void setBackoff(int baseMs, int maxMs);
    void setRules(const HoldRules::Settings& settings) { m_rules = settings; }
    void setIdleHeldMachines(int machines) { m_machines.setIdleLimits(machines, machines); }
    // The transfers' own time limit in ms (0: none), the most a probe's may be.
    void setTransferTimeout(int ms) { m_transferTimeoutMs = qMax(0, ms); }
    HoldLines& lines() { return m_lines; }

    // Puts a new row at the end of the queue.
    void submit(PendingUpload upload);
    // The next row to start now; false when none may. It counts as running until it ended.
    bool next(Try* next);
    // A try to cut off now, by its row's sequence: with every slot in use, a machine not known to
    // fail waits while tries heard nothing for long. Its owner ends it as Silent.
    bool cutNext(quint64* sequence) const;
    // A try is over. `reason` says why a row failed, for the lines.
    HoldRules::Decision ended(const Try& done, HoldRules::Outcome outcome, const QString& reason);
    // A try cut off without an answer (its transfer went with the multi handle): the row is lost.
    void aborted(const Try& done);
    // Milliseconds until a back-off passes or a line is due; -1 when nothing waits for time.
    qint64 msUntilDue() const;
    void tellDue();

    int running() const { return m_slots.running(); }
    // Rows not in transfer: waiting for a slot, for their machine's or the queue's hold, or
    // their own back-off.
    int held() const { return m_queued + m_alone.size(); }
    int waitingAlone() const { return m_alone.size(); }
    int maxInFlight() const { return m_slots.window(); }
    int laneSlots() const { return m_slots.lane(); }
    // Tries in flight of machines not known to fail, and of the failing ones.
    int inWindow() const { return m_slots.inWindow(); }
    int inLane() const { return m_slots.inLane(); }
    bool isHolding() const { return !m_queue.isOpen(); }
    // Whether the machine holds rows of any table, or of the given one.
    bool isMachineHeld(const QString& machine) const { return m_machines.anyHeld(machine); }
    bool isHeld(const QString& machine, const QString& table) const;
    // Whether the machine's rows of the table go by the failing machines' lane.
    bool isFailing(const QString& machine, const QString& table) const;
    int currentBackoffMs() const { return m_queue.backoffMs(); }
    int knownMachines() const { return m_machines.size(); }
    // Rows dropped since dropping last started; logs the end of dropping when there were.
    int endDropping();
    // Rows dropped at the queue's bound since the start.
    qint64 droppedInAll() const { return m_droppedInAll; }
    // Held machines forgotten since forgetting last started; logs their count when there were.
    int endForgetting() { return m_machines.endForgetting(); }

private:
    // Puts the machine into the indexes its rows and state call for.
    void refresh(UploadMachine& machine);
    Try take(UploadMachine& machine, std::deque<PendingUpload>::iterator row,
             HoldRules::Probe probe, qint64 now);
    bool takeFromWindow(Try* next, qint64 now);
    bool takeFromLane(Try* next, qint64 now);
    // The row that tests the machine: its oldest that has not failed, or its oldest.
    std::deque<PendingUpload>::iterator probeRow(UploadMachine& machine);
    int probeTimeoutMs() const;
    // The try no longer counts where it counted.
    void release(const Try& done);
    void noteOutcome(UploadMachine& machine, const Try& done, HoldRules::Outcome outcome,
                     qint64 now);
    void noteTable(UploadMachine& machine, const Try& done, HoldRules::Outcome outcome, qint64 now);
    void checkSilence(qint64 now);
    void insertAtPlace(UploadMachine& machine, const PendingUpload& upload);
    void putRow(UploadMachine& machine, PendingUpload upload);
    // With the queue full, drops the oldest row held; false when that is the given one.
    bool makeRoom(quint64 sequence);
    void waitAlone(UploadMachine& machine, PendingUpload upload);
    void promoteDueAlone(qint64 now);
    // Rows waiting their own back-off go back to their places: every one, or the machine's only,
    // or those of one table only.
    void returnAlone(UploadMachine* only, const QString& table = QString());
    // A machine that failed for the cloud's reason, not its own, goes back to the window.
    void backToWindow(UploadMachine& other);
    void holdQueue(const QString& cause);
    void releaseQueue();
    void holdMachine(UploadMachine& machine, const QString& reason, qint64 now);
    void releaseMachine(UploadMachine& machine);
    void probeMachineAfter(UploadMachine& machine, int backoffMs, qint64 now);
    void checkDropping();

    Clock m_clock;
    UploadMachines m_machines;
    HoldLines m_lines;
    HoldRules::Settings m_rules;
    QueueHold m_queue;
    UploadSlots m_slots;
    AloneRows m_alone;
    int m_capacity = c_defaultCapacity;
    int m_backoffBaseMs = c_defaultBackoffBaseMs;
    int m_backoffMaxMs = c_defaultBackoffMaxMs;
    int m_transferTimeoutMs = 0;
    quint64 m_nextSequence = 0;
    int m_queued = 0;
    // Machines not known to fail with rows ready or tries in the window: the share's divisor.
    int m_active = 0;
    int m_dropped = 0;
    qint64 m_droppedInAll = 0;
    quint64 m_laneTurns = 0;
    // When the cloud last answered a try, and how long it takes to store a row, typically.
    qint64 m_lastHeardMs = -1;
    // Whether the cloud stored any row since the start.
    bool m_storedAny = false;
    qint64 m_typicalAnswerMs = 0;
    qint64 m_nextSilenceCheckMs = 0;

    // Machines with rows, by their oldest; of those, the open ones not known to fail, those
    // without a try in the window first, so a machine below its share is never kept waiting by
    // others' older rows; the open failing ones without a try in flight, by their turn in the
    // lane (those whose tries go unanswered last); held machines with rows by the time of their
    // next probe.
    QueueHold::ByAge m_byAge;
    ReadyIndex m_ready;
    LaneIndex m_laneReady;
    ProbeIndex m_probes;
};
