#include "cloudsimulation.h"

#include "permissiongate.h"
#include "simcloud.h"
#include "simlines.h"
#include "uploadschedule.h"

#include <QDateTime>
#include <QHash>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <random>
#include <set>

using Outcome = HoldRules::Outcome;
using Probe = HoldRules::Probe;
using Ending = PermissionGate::Ending;

namespace {

// A good machine's row is stored this soon after it is ready.
constexpr qint64 c_promptMs = 3000;
// The longest a good machine's try takes.
constexpr qint64 c_goodAnswerMs = 150;
// While the whole queue holds, a machine that comes back waits for the probe in flight (its own
// time limit at most) and the shortest back-off.
constexpr qint64 c_comeBackMs = 2000 + 1000;
// After a fault of the whole cloud, full service within this; after rows were refused that the
// connector could not tell from a machine's own trouble (one table for every machine, or every
// row while the whole queue never held), its held machines are probed within half a minute.
constexpr qint64 c_afterFaultMs = 10000;
constexpr qint64 c_afterMachineHoldMs = 40000;
// After the whole queue held, a machine the cloud had never stored a row of is no better a probe
// than any other: each such machine may cost a probe (its time limit and the shortest back-off)
// before the good one's.
constexpr qint64 c_unknownProbeMs = 2000 + 1000;
// While no try meets a connection, the whole queue's back-off grows to this, and no probe comes
// sooner: at most one a back-off.
constexpr qint64 c_longestQueueBackoffMs = 2000;
const QString c_firstTable = QStringLiteral("tmpswver");
const QString c_secondTable = QStringLiteral("cmspindletemp");
const QDateTime c_epoch = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);

} // namespace

class CloudSimulationPrivate
{
public:
    enum class Kind
    {
        PutEnd,
        QuestionEnd,
    };
    struct Event
    {
        qint64 at;
        quint64 order;
        Kind kind;
        int id;
        bool operator>(const Event& other) const
        {
            return at != other.at ? at > other.at : order > other.order;
        }
    };
    struct Push
    {
        qint64 at;
        int machine;
        bool second;
    };
    struct Row
    {
        int machine = 0;
        bool second = false;
        qint64 pushedMs = 0;
        qint64 readyMs = -1;
        qint64 storedMs = -1;
        bool judged = false;
        bool discarded = false;
        qint64 allowedMs = 0;
    };
    struct Machine
    {
        QString name;
        // Rows ready and not stored or judged yet.
        int outstanding = 0;
        // When its datasets first waited for its answer, and how many new machines were ahead.
        qint64 waitingSinceMs = -1;
        int aheadFresh = 0;
        bool askedOnce = false;
        qint64 lastProbeEndMs[2] = {-1, -1};
        bool probing[2] = {false, false};
    };
    struct Running
    {
        UploadSchedule::Try done;
        Outcome outcome;
        bool cut = false;
    };
    struct Question
    {
        int machine;
        Ending ending;
        bool givenUp = false;
    };

    explicit CloudSimulationPrivate(const SimFleet& fleet)
        : fleet(fleet), cloud(fleet), schedule([this] { return now; }),
          gate([this] { return c_epoch.addMSecs(now); })
    {
        schedule.setTransferTimeout(int(SimCloud::c_timeLimitMs));
        gate.setKeyIsNew(fleet.keyIsNew);
        if (fleet.queueBound > 0) {
            schedule.setCapacity(fleet.queueBound);
            gate.setLimits(fleet.heldPerMachine, fleet.heldInAll);
        }
        machines.resize(fleet.machines.size());
        queueHeldIn.resize(fleet.faults.size(), false);
        probesIn.resize(fleet.faults.size(), 0);
        unknownAfter.resize(fleet.faults.size(), -1);
        for (size_t i = 0; i < machines.size(); ++i)
            machines[i].name = simMachineName(int(i));
        plan();
        rows.reserve(pushes.size());
        running.reserve(pushes.size() * 2);
    }

    void plan()
    {
        std::mt19937 random(fleet.seed * 7919u + 17u);
        for (size_t i = 0; i < fleet.machines.size(); ++i) {
            const SimMachine& machine = fleet.machines[i];
            const auto idle = [&machine](qint64 at) {
                return std::any_of(machine.idle.begin(), machine.idle.end(), [at](const auto& gap) {
                    return at >= gap.first && at < gap.second;
                });
            };
            const auto second = [&] { return machine.twoTables && random() % 3 == 0; };
            if (machine.rate > 0) {
                const double periodMs = 1000.0 / machine.rate;
                for (double at = double(machine.fromMs) + double(random() % 1000) / 1000 * periodMs;
                     at < double(qMin(machine.toMs, fleet.stopMs)); at += periodMs) {
                    if (!idle(qint64(at)))
                        pushes.push_back({qint64(at), int(i), second()});
                }
            }
            for (const auto& burst : machine.bursts) {
                for (int r = 0; r < burst.second && burst.first < fleet.stopMs; ++r)
                    pushes.push_back({burst.first, int(i), second()});
            }
        }
        std::stable_sort(pushes.begin(), pushes.end(),
                         [](const Push& a, const Push& b) { return a.at < b.at; });
    }

    void later(qint64 at, Kind kind, int id) { events.push(Event{at, nextOrder++, kind, id}); }

    void trace(const QString& machine, const QString& what) const
    {
        if (!traced.isEmpty() && (machine == traced || traced == QLatin1String("all"))) {
            qInfo("%lld %s: %s (queue %s, window %d, lane %d, running %d, held %d)", now,
                  qPrintable(machine), qPrintable(what), schedule.isHolding() ? "holding" : "open",
                  schedule.inWindow(), schedule.inLane(), schedule.running(), schedule.held());
        }
    }

    void broke(const QString& what)
    {
        if (result.broken.size() < 5)
            result.broken.append(QStringLiteral("at %1 ms: %2").arg(now).arg(what));
        else if (result.broken.size() == 5)
            result.broken.append(QStringLiteral("..."));
    }

    int machineOf(const QString& name) const { return name.midRef(1).toInt(); }

    // What a row of a good machine may wait from now, its being ready: its own rows ahead, a
    // hold of the whole queue, and the faults it meets.
    qint64 allowance(int ahead) const
    {
        qint64 allowed = c_promptMs + qint64(ahead) * c_goodAnswerMs;
        if (schedule.isHolding())
            allowed += c_comeBackMs;
        return allowed;
    }

    qint64 faultAllowance(const Row& row, qint64 until) const
    {
        qint64 allowed = row.allowedMs;
        for (size_t f = 0; f < fleet.faults.size(); ++f) {
            const SimFault& fault = fleet.faults[f];
            if (fault.kind == SimFaultKind::TableDown && !row.second)
                continue;
            const bool machineHold = fault.kind == SimFaultKind::TableDown ||
                                     (fault.kind == SimFaultKind::RefuseAll && !queueHeldIn[f]);
            // Before the fault ends the row may wait anyway.
            if (now < fault.toMs)
                return qMax(allowed, until - row.readyMs + 1);
            const qint64 tail = machineHold ? c_afterMachineHoldMs
                                            : c_afterFaultMs + c_unknownProbeMs * unknownAt(f);
            if (fault.fromMs <= until && fault.toMs + tail >= row.readyMs)
                allowed = qMax(allowed, fault.toMs + tail - row.readyMs + row.allowedMs);
        }
        return allowed;
    }

    // Machines with rows pushed before the fault ended of which no row was stored before it.
    qint64 unknownAt(size_t f) const
    {
        if (unknownAfter[f] >= 0)
            return unknownAfter[f];
        const SimFault& fault = fleet.faults[f];
        std::vector<char> stored(machines.size(), 0);
        std::vector<char> pushed(machines.size(), 0);
        for (const Row& row : rows) {
            if (row.pushedMs < fault.toMs)
                pushed[size_t(row.machine)] = 1;
            if (row.storedMs >= 0 && row.storedMs < fault.toMs)
                stored[size_t(row.machine)] = 1;
        }
        qint64 unknown = 0;
        for (size_t i = 0; i < machines.size(); ++i)
            unknown += pushed[i] && !stored[i] ? 1 : 0;
        unknownAfter[f] = unknown;
        return unknown;
    }

    void ready(int id)
    {
        Row& row = rows[size_t(id)];
        row.readyMs = now;
        Machine& machine = machines[size_t(row.machine)];
        row.allowedMs = allowance(machine.outstanding);
        ++machine.outstanding;
        trace(machine.name, QStringLiteral("row %1 ready, %2 of its rows ahead")
                                .arg(id)
                                .arg(machine.outstanding - 1));
        PendingUpload upload;
        upload.machine = machine.name;
        upload.table = row.second ? c_secondTable : c_firstTable;
        upload.body = QByteArray::number(id);
        schedule.submit(upload);
    }

    void push(const Push& push)
    {
        const int id = int(rows.size());
        rows.push_back(Row{push.machine, push.second, now});
        ++result.pushed;
        Machine& machine = machines[size_t(push.machine)];
        const bool undecided = gate.permission(machine.name) == PermissionGate::Answer::Undecided;
        const int aheadFresh = gate.waitingFresh();
        const PermissionGate::Offer offered = gate.offer(machine.name, id);
        trace(machine.name, QStringLiteral("dataset %1 %2, %3 new machines waiting, %4 held")
                                .arg(id)
                                .arg(offered == PermissionGate::Offer::Send   ? "sent"
                                     : offered == PermissionGate::Offer::Held ? "held"
                                                                              : "dropped")
                                .arg(gate.waitingFresh())
                                .arg(gate.heldDatasets(machine.name)));
        switch (offered) {
        case PermissionGate::Offer::Send:
            ready(id);
            break;
        case PermissionGate::Offer::Held:
            if (undecided && machine.waitingSinceMs < 0 && !machine.askedOnce) {
                machine.waitingSinceMs = now;
                machine.aheadFresh = aheadFresh;
                waitingFirst.insert(push.machine);
            }
            break;
        case PermissionGate::Offer::Dropped:
            rows[size_t(id)].discarded = true;
            break;
        }
        // A new machine whose held datasets were all dropped at the bound of datasets held in
        // all has nothing waiting for its answer and leaves the turn: the wait for its first
        // question begins again with its next dataset held.
        for (auto waiting = waitingFirst.begin(); waiting != waitingFirst.end();) {
            Machine& other = machines[size_t(*waiting)];
            if (gate.heldDatasets(other.name) == 0) {
                other.waitingSinceMs = -1;
                waiting = waitingFirst.erase(waiting);
            } else {
                ++waiting;
            }
        }
    }

    void askNext()
    {
        PermissionGate::Question question;
        while (gate.nextQuestion(&question)) {
            if (!question.giveUp.isEmpty()) {
                const auto open = openQuestions.find(question.giveUp);
                if (open != openQuestions.end()) {
                    questions[size_t(*open)].givenUp = true;
                    openQuestions.erase(open);
                }
            }
            const int k = machineOf(question.machine);
            Machine& machine = machines[size_t(k)];
            if (fleet.machines[size_t(k)].isGood() && machine.waitingSinceMs >= 0 &&
                !machine.askedOnce) {
                const qint64 waited = now - machine.waitingSinceMs;
                const qint64 bound = 1000 * (1 + qint64(std::ceil(machine.aheadFresh / 8.0))) + 250;
                bool fault = false;
                for (const SimFault& f : fleet.faults) {
                    fault = fault || (f.kind == SimFaultKind::NoConnection && f.fromMs <= now &&
                                      f.toMs + 60000 >= machine.waitingSinceMs);
                }
                if (waited > bound && !fault) {
                    broke(QStringLiteral("the first question about good machine %1 started %2 ms "
                                         "after its first dataset (%3 new machines ahead)")
                              .arg(machine.name)
                              .arg(waited)
                              .arg(machine.aheadFresh));
                }
            }
            machine.askedOnce = true;
            machine.waitingSinceMs = -1;
            waitingFirst.erase(k);
            trace(machine.name,
                  QStringLiteral("asked%1").arg(
                      question.giveUp.isEmpty() ? QString() : " in place of " + question.giveUp));

            const SimCloud::Answer answer = cloud.question(k, now);
            const int id = int(questions.size());
            questions.push_back(Question{k, answer.ending});
            openQuestions.insert(question.machine, id);
            later(now + answer.afterMs, Kind::QuestionEnd, id);
        }
        if (gate.openQuestions() > PermissionGate::c_questions + PermissionGate::c_reaskQuestions)
            broke(QStringLiteral("%1 questions open").arg(gate.openQuestions()));
    }

    void questionEnded(int id)
    {
        const Question& question = questions[size_t(id)];
        if (question.givenUp)
            return;
        const QString& name = machines[size_t(question.machine)].name;
        openQuestions.remove(name);
        bool allowed = false;
        bool told = false;
        const std::deque<HeldDataset> released = gate.answered(
            name, question.ending, QStringLiteral("Server timeouted"), &allowed, &told);
        for (const HeldDataset& dataset : released) {
            if (allowed)
                ready(dataset.data.toInt());
            else
                rows[size_t(dataset.data.toInt())].discarded = true;
        }
    }

    void startTries()
    {
        quint64 cut = 0;
        while (schedule.cutNext(&cut)) {
            const auto id = runningBySequence.find(cut);
            if (id == runningBySequence.end()) {
                broke(QStringLiteral("a try to cut off that does not run"));
                break;
            }
            Running& ended = running[size_t(*id)];
            ended.cut = true;
            runningBySequence.erase(id);
            tryEnded(ended, Outcome::Silent);
        }
        UploadSchedule::Try next;
        while (schedule.next(&next)) {
            const int k = machineOf(next.upload.machine);
            const int table = next.upload.table == c_secondTable ? 1 : 0;
            Machine& machine = machines[size_t(k)];
            if (schedule.running() > UploadSchedule::c_defaultMaxInFlight * 2)
                broke(QStringLiteral("%1 tries in flight").arg(schedule.running()));
            if (next.probe == Probe::Queue) {
                ++result.queueProbes;
                if (queueProbeRunning)
                    broke(QStringLiteral("two probes of the whole queue at once"));
                if (lastQueueProbeMs >= 0 && now - lastQueueProbeMs < 1000)
                    broke(QStringLiteral("probes of the whole queue %1 ms apart")
                              .arg(now - lastQueueProbeMs));
                queueProbeRunning = true;
                lastQueueProbeMs = now;
            } else if (schedule.isHolding()) {
                broke(QStringLiteral("a row of %1 started beside the probe of the whole queue")
                          .arg(machine.name));
            }
            if (next.probe == Probe::Machine) {
                if (machine.probing[table])
                    broke(QStringLiteral("two probes of %1 at once").arg(machine.name));
                if (machine.lastProbeEndMs[table] >= 0 &&
                    now - machine.lastProbeEndMs[table] < 1000)
                    broke(QStringLiteral("probes of %1 %2 ms apart")
                              .arg(machine.name)
                              .arg(now - machine.lastProbeEndMs[table]));
                machine.probing[table] = true;
            }

            const SimCloud::Answer answer = cloud.put(k, table == 1, now, next.timeoutMs);
            const Outcome outcome = answer.outcome;
            const qint64 after = answer.afterMs;
            for (size_t f = 0; f < fleet.faults.size(); ++f) {
                const SimFault& fault = fleet.faults[f];
                if (next.probe == Probe::Queue && outcome == Outcome::Unreachable &&
                    fault.kind == SimFaultKind::NoConnection && now >= fault.fromMs &&
                    now < fault.toMs)
                    ++probesIn[f];
            }
            trace(machine.name, QStringLiteral("row %1%5 starts%2, %3 in %4 ms")
                                    .arg(QString::fromLatin1(next.upload.body))
                                    .arg(next.probe == Probe::Queue     ? " as the queue's probe"
                                         : next.probe == Probe::Machine ? " as its probe"
                                                                        : "")
                                    .arg(int(outcome))
                                    .arg(after)
                                    .arg(table == 1 ? " of the second table" : ""));
            ++result.tries;
            const int id = int(running.size());
            running.push_back(Running{next, outcome});
            runningBySequence.insert(next.upload.sequence, id);
            later(now + after, Kind::PutEnd, id);
        }
    }

    void tryEnded(int id)
    {
        Running& ended = running[size_t(id)];
        if (ended.cut)
            return;
        runningBySequence.remove(ended.done.upload.sequence);
        tryEnded(ended, ended.outcome);
    }

    void tryEnded(const Running& ended, Outcome outcome)
    {
        const int k = machineOf(ended.done.upload.machine);
        const int table = ended.done.upload.table == c_secondTable ? 1 : 0;
        Machine& machine = machines[size_t(k)];
        if (ended.done.probe == Probe::Queue)
            queueProbeRunning = false;
        if (ended.done.probe == Probe::Machine) {
            machine.probing[table] = false;
            machine.lastProbeEndMs[table] = now;
        }
        Row& row = rows[size_t(ended.done.upload.body.toInt())];
        if (outcome == Outcome::Stored || outcome == Outcome::Judged) {
            if (row.storedMs >= 0 || row.judged)
                broke(QStringLiteral("a row of %1 stored twice").arg(machine.name));
            if (outcome == Outcome::Stored) {
                row.storedMs = now;
                ++result.stored;
            } else {
                row.judged = true;
            }
            --machine.outstanding;
            checkPrompt(row, now);
        }
        schedule.ended(ended.done, outcome, QStringLiteral("sim"));
        trace(machine.name, QStringLiteral("row %1 ended %2, %3")
                                .arg(QString::fromLatin1(ended.done.upload.body))
                                .arg(int(outcome))
                                .arg(schedule.isHeld(machine.name, ended.done.upload.table) ? "held"
                                     : schedule.isFailing(machine.name, ended.done.upload.table)
                                         ? "failing"
                                         : "not failing"));
        if (!schedule.isHolding())
            lastQueueProbeMs = -1;
    }

    void checkPrompt(const Row& row, qint64 at)
    {
        if (!fleet.machines[size_t(row.machine)].isGood() || row.readyMs < 0)
            return;
        const qint64 waited = at - row.readyMs;
        result.worstGoodMs = qMax(result.worstGoodMs, waited);
        if (waited > faultAllowance(row, at)) {
            broke(QStringLiteral("a row of good machine %1 waited %2 ms from being ready (%3 ms "
                                 "allowed)")
                      .arg(machines[size_t(row.machine)].name)
                      .arg(waited)
                      .arg(faultAllowance(row, at)));
        }
    }

    void account()
    {
        qint64 judged = 0;
        qint64 discarded = 0;
        result.dropped = schedule.droppedInAll() + gate.droppedInAll();
        for (const Row& row : rows) {
            judged += row.judged ? 1 : 0;
            discarded += row.discarded ? 1 : 0;
            // Rows dropped at a bound are counted, not stored: which ones is not known here.
            if (row.storedMs < 0 && !row.judged && result.dropped == 0 &&
                fleet.machines[size_t(row.machine)].isGood() && row.readyMs >= 0 &&
                now - row.readyMs > faultAllowance(row, now)) {
                broke(QStringLiteral("a row of good machine %1 ready at %2 ms never stored")
                          .arg(machines[size_t(row.machine)].name)
                          .arg(row.readyMs));
            }
            if (fleet.machines[size_t(row.machine)].isGood() && row.readyMs >= 0)
                ++result.goodRows;
        }
        result.heldAtStop = schedule.held() + schedule.running() + gate.heldTotal();
        const qint64 counted =
            result.stored + judged + discarded + result.dropped + result.heldAtStop;
        if (counted != result.pushed) {
            broke(QStringLiteral("%1 rows pushed, but %2 stored, %3 judged, %4 discarded, %5 "
                                 "dropped and %6 held at the stop")
                      .arg(result.pushed)
                      .arg(result.stored)
                      .arg(judged)
                      .arg(discarded)
                      .arg(result.dropped)
                      .arg(result.heldAtStop));
        }
    }

    SimResult run()
    {
        size_t nextPush = 0;
        while (true) {
            startTries();
            askNext();
            qint64 next = fleet.stopMs + 1;
            if (nextPush < pushes.size())
                next = qMin(next, pushes[nextPush].at);
            if (!events.empty())
                next = qMin(next, events.top().at);
            const qint64 scheduleDue = schedule.msUntilDue();
            if (scheduleDue >= 0)
                next = qMin(next, now + qMax<qint64>(1, scheduleDue));
            const qint64 gateDue = gate.msUntilDue();
            if (gateDue >= 0)
                next = qMin(next, now + qMax<qint64>(1, gateDue));
            if (next > fleet.stopMs)
                break;
            now = qMax(now, next);
            ++result.steps;
            schedule.tellDue();
            gate.tellDue();
            while (nextPush < pushes.size() && pushes[nextPush].at <= now)
                push(pushes[nextPush++]);
            while (!events.empty() && events.top().at <= now) {
                const Event event = events.top();
                events.pop();
                if (event.kind == Kind::PutEnd)
                    tryEnded(event.id);
                else
                    questionEnded(event.id);
            }
            if (schedule.held() > UploadSchedule::c_defaultCapacity)
                broke(QStringLiteral("%1 rows queued").arg(schedule.held()));
            for (size_t f = 0; f < fleet.faults.size(); ++f) {
                if (schedule.isHolding() && now >= fleet.faults[f].fromMs &&
                    now < fleet.faults[f].toMs)
                    queueHeldIn[f] = true;
            }
        }
        now = fleet.stopMs;
        account();
        for (size_t f = 0; f < fleet.faults.size(); ++f) {
            const SimFault& fault = fleet.faults[f];
            // The first probe after the shortest back-off, then one a back-off at most.
            const qint64 allowed =
                2 + (qMin(fault.toMs, fleet.stopMs) - fault.fromMs) / c_longestQueueBackoffMs;
            if (fault.kind == SimFaultKind::NoConnection && probesIn[f] > allowed)
                broke(QStringLiteral("%1 probes of the whole queue met no connection from %2 ms "
                                     "to %3 ms; one a back-off is %4")
                          .arg(probesIn[f])
                          .arg(fault.fromMs)
                          .arg(fault.toMs)
                          .arg(allowed));
        }
        return result;
    }

    const SimFleet& fleet;
    SimCloud cloud;
    qint64 now = 0;
    UploadSchedule schedule;
    PermissionGate gate;
    std::vector<Machine> machines;
    std::vector<Push> pushes;
    std::vector<Row> rows;
    std::vector<Running> running;
    QHash<quint64, int> runningBySequence;
    // Whether the whole queue held while each fault lasted.
    std::vector<bool> queueHeldIn;
    // Probes of the whole queue that met no connection while each such fault lasted.
    std::vector<qint64> probesIn;
    // Per fault once it ended, the machines of which no row was stored before (see unknownAt).
    mutable std::vector<qint64> unknownAfter;
    std::vector<Question> questions;
    // New machines whose first datasets wait for their first question.
    std::set<int> waitingFirst;
    QHash<QString, int> openQuestions;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
    quint64 nextOrder = 0;
    bool queueProbeRunning = false;
    qint64 lastQueueProbeMs = -1;
    SimResult result;
    QString traced;
};

CloudSimulation::CloudSimulation(const SimFleet& fleet)
    : d(std::make_unique<CloudSimulationPrivate>(fleet))
{
}

CloudSimulation::~CloudSimulation() = default;

void CloudSimulation::trace(const QString& machine)
{
    d->traced = machine;
}

SimResult CloudSimulation::run()
{
    const SimLines lines([this] { return d->now; });
    SimResult result = d->run();
    for (const QString& line : lines.tooClose()) {
        if (result.broken.size() < 6)
            result.broken.append(line);
    }
    result.warnings = lines.count();
    return result;
}
