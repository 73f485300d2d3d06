#pragma once

#include <QByteArray>
#include <QString>

#include <deque>
#include <list>
#include <set>
#include <tuple>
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
    // Its tries that failed for a reason that may pass.
    int failures = 0;
    // Of those, the ones since a hold of its machine or of the whole queue last ended: its own
    // back-off doubles with each. Failures in a hold were the hold's: once the cloud takes its
    // machine's rows again, a row refused once more waits the shortest back-off, not the
    // longest the hold's refusals would have it wait.
    int backoffFailures = 0;
};

class UploadTable;

// Where a machine ready for the window stands: whether it has a try in the window already, and
// its oldest row's sequence.
using ReadyKey = std::pair<bool, quint64>;

struct UploadMachine;
// The upload schedule's indexes of machines: by their oldest row; ready for the window; ready
// for the lane (whether silent, their turn, their id); held, by their next probe (when, id).
using ByAgeIndex = std::set<std::pair<quint64, UploadMachine*>>;
using ReadyIndex = std::set<std::pair<ReadyKey, UploadMachine*>>;
using LaneIndex = std::set<std::pair<std::tuple<bool, quint64, quint64>, UploadMachine*>>;
using ProbeIndex = std::set<std::pair<std::pair<qint64, quint64>, UploadMachine*>>;

// A machine's rows of one table: held and shared out as one. What HoldRules calls a machine.
struct UploadMachine
{
    enum class Hold
    {
        Open,
        Held,
        Probing,
    };

    QString machine;
    QString table;
    UploadTable* tableState = nullptr;
    // In the order the records were made: ties in the schedule's indexes go by it, so the same
    // input always gives the same schedule.
    quint64 id = 0;

    // Waiting for a slot or for the machine's hold, by sequence.
    std::deque<PendingUpload> rows;
    // Those of its rows that have not failed yet.
    int freshRows = 0;
    int inFlight = 0;
    int waitingAlone = 0;

    Hold hold = Hold::Open;
    int backoffMs = 0;
    qint64 probeDueMs = 0;
    qint64 lastProbeEndMs = -1;

    // Its last try ended in a failure that may pass and none of its rows was stored since
    // (failing), and that failure, or a try in flight now, heard nothing (silent).
    bool failing = false;
    bool silent = false;
    qint64 lastStoredMs = -1;
    // Where its tries in flight count: in the window of the machines not known to fail, or in
    // the lane the failing ones share (those that go unanswered in a part of it of their own).
    // Tries in the window move to the lane when the machine turns failing, never back; the
    // epoch tells the tries begun before the last move from those begun after.
    int inWindow = 0;
    int inLane = 0;
    int inSilentLane = 0;
    quint64 windowEpoch = 0;
    // Its place in the lane's turn: the lower, the sooner.
    quint64 laneTurn = 0;

    // Its refusals in a row (rule 5 of HoldRules).
    int refusedRows = 0;
    qint64 refusedSinceMs = -1;
    qint64 lastAnsweredMs = -1;
    // The epochs of the queue's and of its table's refusals in which it was counted, and the
    // outage and round of the queue's probes in which it was refused or tried.
    quint64 refusedEpoch = 0;
    quint64 tableEpoch = 0;
    quint64 refusedOutage = 0;
    quint64 probedRound = 0;
    // The share of its recent tries the cloud answered: which machine's row is the best probe
    // while the whole queue holds.
    double answered = 1;

    // Where it stands in the schedule's indexes, so it can be taken out again. A machine leaves
    // and enters them with nearly every row: the entry taken out is kept for the next time.
    ByAgeIndex::node_type byAgeNode;
    ReadyIndex::node_type readyNode;
    LaneIndex::node_type laneNode;
    ProbeIndex::node_type probeNode;
    quint64 indexedFront = 0;
    ReadyKey readyKey;
    bool indexed = false;
    bool ready = false;
    bool laneReady = false;
    quint64 indexedLaneTurn = 0;
    bool indexedSilent = false;
    bool active = false;
    qint64 indexedProbe = -1;
    // Idle: nothing queued, in flight or waiting; kept for when it sends again. Its place in
    // the list of the idle (held or open) or of the others.
    bool idle = false;
    bool idleHeld = false;
    std::list<UploadMachine*>::iterator idleAt;

    bool isHeld() const { return hold != Hold::Open; }
    bool isIdle() const { return rows.empty() && inFlight == 0 && waitingAlone == 0; }
    // "<machine> in <table>": the name the lines give.
    QString name() const { return QStringLiteral("%1 in %2").arg(machine, table); }
};
