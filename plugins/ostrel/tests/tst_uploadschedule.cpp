#include "uploadschedule.h"

#include "tests/support/logcapture.h"

#include <QtTest>

#include <map>
#include <random>
#include <vector>

using Outcome = HoldRules::Outcome;
using Probe = HoldRules::Probe;

namespace {

// How the cloud fails the failing machines' rows.
enum class Kind
{
    Status503,
    Status500,
    Reset,
    Silence, // nothing comes back until the transfer's time limit
    NotHttp,
    NoConnection, // the cloud is away for a while, for every machine
};

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Status503:
        return "503";
    case Kind::Status500:
        return "500";
    case Kind::Reset:
        return "reset";
    case Kind::Silence:
        return "silence";
    case Kind::NotHttp:
        return "not HTTP";
    case Kind::NoConnection:
        return "no connection";
    }
    return "";
}

struct Scenario
{
    int machines = 0;
    // The first `failing` machines fail, always (share 1) or at a random share of their tries.
    int failing = 0;
    double share = 1;
    Kind kind = Kind::Status503;
    // The healthy machines are idle for a while, and the failing ones push a burst meanwhile.
    bool gap = false;
    quint32 seed = 0;
    qint64 pushMs = 60 * 1000;
    // When set, the failing machines fail only every other period of this length.
    qint64 flapMs = 0;
    // The failing machines' rows are stored until then.
    qint64 failFromMs = 0;
    // When set, every machine also pushes this many rows a second of a table the cloud refuses
    // always (the kind of failure above), whoever sends them: a poison table.
    int poisonPerSecond = 0;
    // The time between two rows of a machine's other table.
    qint64 periodMs = 1000 / 5;
};

constexpr qint64 c_pauseFromMs = 20 * 1000;
constexpr qint64 c_pauseToMs = 40 * 1000;
constexpr int c_burstRows = 50;
// The transfer time limit ("timeout") in which a silent cloud's tries end.
constexpr qint64 c_timeLimitMs = 10 * 1000;
// A healthy row is stored this soon unless the whole queue held while it waited.
constexpr qint64 c_promptMs = 2000;
const QString c_poisonTable = QStringLiteral("cmspindletemp");

// The schedule against a simulated cloud on a simulated clock: machines push rows at a steady
// rate, the cloud answers each try after a while, and everything the schedule does is watched.
class Simulation
{
public:
    explicit Simulation(const Scenario& scenario)
        : m_scenario(scenario), m_random(scenario.seed), m_schedule([this] { return m_now; })
    {
        plan();
    }

    struct Row
    {
        int machine = 0;
        qint64 arrivedMs = 0;
        qint64 storedMs = -1;
        bool poison = false;
    };
    struct Hold
    {
        qint64 fromMs = 0;
        qint64 toMs = -1;
    };

    // Runs until the simulated clock shows `untilMs`.
    void run(qint64 untilMs)
    {
        while (true) {
            startWhatMay();
            const qint64 due = m_schedule.msUntilDue();
            qint64 next = m_events.empty() ? -1 : m_events.begin()->first;
            if (due >= 0 && (next < 0 || m_now + due < next))
                next = m_now + due;
            if (next < 0 || next > untilMs)
                break;
            m_now = qMax(m_now, next);
            m_schedule.tellDue();
            while (!m_events.empty() && m_events.begin()->first <= m_now) {
                const Event event = m_events.begin()->second;
                m_events.erase(m_events.begin());
                handle(event);
            }
            watchHolds();
        }
        m_now = untilMs;
        watchHolds();
    }

    bool healthy(int machine) const { return machine >= m_scenario.failing; }
    const std::vector<Row>& rows() const { return m_rows; }
    const std::vector<Hold>& holds() const { return m_holds; }
    UploadSchedule& schedule() { return m_schedule; }
    // Tries started while the whole queue held that were no probe of it, probes of it in
    // flight at once, and probes closer together than the shortest back-off.
    int startsBesideTheProbe = 0;
    int mostProbesAtOnce = 0;
    int probesTooClose = 0;
    int startsWhileHeld = 0;

private:
    struct Event
    {
        bool push = true;
        int machine = 0;
        UploadSchedule::Try done;
        Outcome outcome = Outcome::Stored;
        bool poison = false;
    };

    bool paused(int machine, qint64 at) const
    {
        return m_scenario.gap && healthy(machine) && at >= c_pauseFromMs && at < c_pauseToMs;
    }

    void plan()
    {
        const qint64 periodMs = m_scenario.periodMs;
        for (int machine = 0; machine < m_scenario.machines; ++machine) {
            const qint64 offset = qint64(m_random() % quint32(periodMs));
            for (qint64 at = offset; at < m_scenario.pushMs; at += periodMs) {
                if (!paused(machine, at))
                    m_events.emplace(at, Event{true, machine, {}, Outcome::Stored});
            }
            for (qint64 at = offset; m_scenario.poisonPerSecond > 0 && at < m_scenario.pushMs;
                 at += 1000 / m_scenario.poisonPerSecond)
                m_events.emplace(at, Event{true, machine, {}, Outcome::Stored, true});
            if (m_scenario.gap && !healthy(machine)) {
                for (int i = 0; i < c_burstRows; ++i)
                    m_events.emplace(c_pauseFromMs, Event{true, machine, {}, Outcome::Stored});
            }
        }
    }

    void handle(const Event& event)
    {
        if (event.push) {
            PendingUpload upload;
            upload.table = event.poison ? c_poisonTable : QStringLiteral("tmpswver");
            upload.machine = QStringLiteral("M%1").arg(event.machine);
            upload.body = QByteArray::number(qulonglong(m_rows.size()));
            m_rows.push_back(Row{event.machine, m_now, -1, event.poison});
            m_schedule.submit(upload);
            return;
        }
        if (event.done.probe == Probe::Queue)
            --m_probesInFlight;
        if (event.outcome == Outcome::Stored)
            m_rows.at(size_t(event.done.upload.body.toULongLong())).storedMs = m_now;
        m_schedule.ended(event.done, event.outcome, QString::fromLatin1(kindName(m_scenario.kind)));
    }

    void startWhatMay()
    {
        UploadSchedule::Try next;
        while (m_schedule.next(&next)) {
            if (m_schedule.isHolding()) {
                ++startsWhileHeld;
                if (next.probe != Probe::Queue)
                    ++startsBesideTheProbe;
            }
            if (next.probe == Probe::Queue) {
                mostProbesAtOnce = qMax(mostProbesAtOnce, ++m_probesInFlight);
                if (m_lastProbeMs >= 0 && m_now - m_lastProbeMs < 1000)
                    ++probesTooClose;
                m_lastProbeMs = m_now;
            }
            const int machine = next.upload.machine.mid(1).toInt();
            qint64 afterMs = 20 + qint64(m_random() % 100);
            Outcome outcome = Outcome::Stored;
            if (m_scenario.kind == Kind::NoConnection) {
                if (m_now >= c_pauseFromMs && m_now < c_pauseToMs) {
                    outcome = Outcome::Unreachable;
                    afterMs = 1;
                }
            } else if (next.upload.table == c_poisonTable ||
                       (!healthy(machine) && failingNow() && (m_scenario.share >= 1 || fails()))) {
                outcome = Outcome::Refused;
                afterMs = m_scenario.kind == Kind::Silence ? c_timeLimitMs : 5;
            }
            m_events.emplace(m_now + afterMs, Event{false, machine, next, outcome});
        }
    }

    bool failingNow() const
    {
        if (m_now < m_scenario.failFromMs)
            return false;
        return m_scenario.flapMs <= 0 || (m_now / m_scenario.flapMs) % 2 == 0;
    }

    bool fails()
    {
        return double(m_random()) < m_scenario.share * (double(std::mt19937::max()) + 1);
    }

    void watchHolds()
    {
        const bool holding = m_schedule.isHolding();
        if (holding && (m_holds.empty() || m_holds.back().toMs >= 0))
            m_holds.push_back(Hold{m_now, -1});
        else if (!holding && !m_holds.empty() && m_holds.back().toMs < 0)
            m_holds.back().toMs = m_now;
        if (!holding)
            m_lastProbeMs = -1;
    }

    Scenario m_scenario;
    std::mt19937 m_random;
    qint64 m_now = 0;
    UploadSchedule m_schedule;
    std::multimap<qint64, Event> m_events;
    std::vector<Row> m_rows;
    std::vector<Hold> m_holds;
    int m_probesInFlight = 0;
    qint64 m_lastProbeMs = -1;
};

} // namespace

Q_DECLARE_METATYPE(Scenario)

// The schedule's holds over generated scenarios on a simulated clock: M machines, k of them
// failing always or at a random share, every kind of failure, bursts of the failing machines
// while the healthy ones are idle. Healthy machines' rows are stored promptly, nothing is
// dropped below the queue's bound, and holds are told only for a real outage.
class tst_UploadSchedule : public QObject
{
    Q_OBJECT

private slots:
    void slotsAreShared_data();
    void slotsAreShared();
    void failingMachinesShareTheLane();
    void machineWithNothingInTheFullWindowStartsBeyondIt();
    void silenceIsTheMachinesOwn();
    void failingMachinesHoldOnlyThemselves_data();
    void failingMachinesHoldOnlyThemselves();
    void refusingEverythingIsOneOutage_data();
    void refusingEverythingIsOneOutage();
    void machineBackFromIdleIsProbedSoon();
    void oneMachinesTablesAreNoOutage();
    void tableTakenAgainIsStoredWithinAMinute();
    void flappingMachineIsToldAtMostOnceAMinute();
    void manyMachineNamesStayBounded();
};

void tst_UploadSchedule::slotsAreShared_data()
{
    // Machines, each with the given number of rows, pushed in this order; the cloud answers
    // none, so every slot taken stays taken. The tries each machine has in flight then.
    QTest::addColumn<QList<int>>("rows");
    QTest::addColumn<QList<int>>("inFlight");
    // One machine alone takes the whole window.
    QTest::newRow("one machine") << QList<int>{200} << QList<int>{64};
    // Each machine has a slot first, then those below their share of the 64 take theirs.
    QTest::newRow("two machines") << QList<int>{200, 200} << QList<int>{32, 32};
    QTest::newRow("eight machines")
        << QList<int>{200, 200, 200, 200, 200, 200, 200, 200} << QList<int>{8, 8, 8, 8, 8, 8, 8, 8};
    // Machines with few rows send them all; the slots left go to the oldest rows.
    QTest::newRow("a busy machine beside quiet ones")
        << QList<int>{200, 2, 3} << QList<int>{59, 2, 3};
}

void tst_UploadSchedule::slotsAreShared()
{
    QFETCH(QList<int>, rows);
    QFETCH(QList<int>, inFlight);
    qint64 now = 0;
    UploadSchedule schedule([&now] { return now; });
    for (int machine = 0; machine < rows.size(); ++machine) {
        for (int i = 0; i < rows.at(machine); ++i) {
            PendingUpload upload;
            upload.machine = QStringLiteral("M%1").arg(machine);
            upload.table = QStringLiteral("tmpswver");
            schedule.submit(upload);
        }
    }
    QList<int> started;
    for (int machine = 0; machine < rows.size(); ++machine)
        started.append(0);
    UploadSchedule::Try next;
    while (schedule.next(&next))
        ++started[next.upload.machine.mid(1).toInt()];
    QCOMPARE(started, inFlight);
}

void tst_UploadSchedule::failingMachinesShareTheLane()
{
    qint64 now = 0;
    UploadSchedule schedule([&now] { return now; });
    const auto push = [&schedule](const QString& machine, int rows) {
        for (int i = 0; i < rows; ++i) {
            PendingUpload upload;
            upload.machine = machine;
            upload.table = QStringLiteral("tmpswver");
            schedule.submit(upload);
        }
    };
    // Twenty machines whose first rows went unanswered until the time limit, twenty whose
    // first rows were refused, each with more rows waiting; the good machine's first row was
    // stored, so the cloud is not down for everyone.
    push(QStringLiteral("Good"), 1);
    for (int i = 0; i < 40; ++i)
        push(QStringLiteral("F%1").arg(i), 1);
    UploadSchedule::Try next;
    std::vector<UploadSchedule::Try> first;
    while (schedule.next(&next))
        first.push_back(next);
    QCOMPARE(int(first.size()), 41);
    now = 30000;
    for (const UploadSchedule::Try& done : first) {
        if (done.upload.machine == QLatin1String("Good")) {
            schedule.ended(done, Outcome::Stored, QString());
            continue;
        }
        const bool silent = done.upload.machine.mid(1).toInt() < 20;
        schedule.ended(done, silent ? Outcome::Silent : Outcome::Refused, QStringLiteral("test"));
    }
    for (int i = 0; i < 40; ++i)
        push(QStringLiteral("F%1").arg(i), 10);
    // A good machine's rows come last, whatever the age of the failing ones'.
    push(QStringLiteral("Good"), 100);
    int silent = 0;
    int refused = 0;
    int good = 0;
    while (schedule.next(&next)) {
        if (next.upload.machine == QLatin1String("Good"))
            ++good;
        else if (next.upload.machine.mid(1).toInt() < 20)
            ++silent;
        else
            ++refused;
    }
    // The failing machines share a lane of 8 slots, one try each, those that go unanswered 4 of
    // them at most; the good machine has the window.
    QCOMPARE(silent, 4);
    QCOMPARE(refused, 4);
    QCOMPARE(good, 64);
    QCOMPARE(schedule.inLane(), 8);
    QCOMPARE(schedule.inWindow(), 64);
}

void tst_UploadSchedule::machineWithNothingInTheFullWindowStartsBeyondIt()
{
    qint64 now = 0;
    UploadSchedule schedule([&now] { return now; });
    const auto push = [&schedule](const QString& machine) {
        PendingUpload upload;
        upload.machine = machine;
        upload.table = QStringLiteral("tmpswver");
        schedule.submit(upload);
    };
    const auto startAll = [&schedule] {
        std::vector<UploadSchedule::Try> started;
        UploadSchedule::Try next;
        while (schedule.next(&next))
            started.push_back(next);
        return started;
    };
    // Tries the cloud does not answer, nor any other, so none of them is known to be silent: they
    // fill the window, and their machines' next rows wait.
    for (int i = 0; i < 64; ++i)
        push(QStringLiteral("S%1").arg(i));
    std::vector<UploadSchedule::Try> late = startAll();
    QCOMPARE(int(late.size()), 64);
    for (int i = 0; i < 64; ++i)
        push(QStringLiteral("S%1").arg(i));
    QVERIFY(startAll().empty());
    // A machine with nothing in the window starts beyond it, up to 120 tries in all.
    for (int i = 0; i < 60; ++i)
        push(QStringLiteral("N%1").arg(i));
    const std::vector<UploadSchedule::Try> borrowed = startAll();
    QCOMPARE(int(borrowed.size()), 56);
    QCOMPARE(schedule.inWindow(), 120);
    // Beyond, the oldest try gives way once it is late by 1.5 s.
    quint64 cut = 0;
    now = 1499;
    QVERIFY(!schedule.cutNext(&cut));
    now = 1500;
    QVERIFY(schedule.cutNext(&cut));
    QCOMPARE(cut, late.front().upload.sequence);
    schedule.ended(late.front(), Outcome::Silent, QStringLiteral("cut off"));
    // The waiting machine takes its place; the machine cut off, silent now, tries in the lane.
    const std::vector<UploadSchedule::Try> next = startAll();
    QCOMPARE(int(next.size()), 2);
    QCOMPARE(next.front().upload.machine, QStringLiteral("N56"));
    QCOMPARE(next.back().upload.machine, QStringLiteral("S0"));
    QCOMPARE(schedule.inLane(), 1);
}

void tst_UploadSchedule::silenceIsTheMachinesOwn()
{
    qint64 now = 0;
    UploadSchedule schedule([&now] { return now; });
    const QString table = QStringLiteral("tmpswver");
    const auto push = [&schedule, &table](const QString& machine) {
        PendingUpload upload;
        upload.machine = machine;
        upload.table = table;
        schedule.submit(upload);
    };
    UploadSchedule::Try next;
    // The cloud takes 2 s to store a row, and it stored one of K's.
    for (int i = 0; i < 40; ++i) {
        push(i == 39 ? QStringLiteral("K") : QStringLiteral("G"));
        QVERIFY(schedule.next(&next));
        now += 2000;
        schedule.ended(next, Outcome::Stored, QStringLiteral("test"));
    }
    // K's next row and the first of U, which the cloud never answered, hear nothing, while the
    // cloud stores G's rows, each after 2 s.
    push(QStringLiteral("K"));
    push(QStringLiteral("U"));
    QVERIFY(schedule.next(&next));
    QVERIFY(schedule.next(&next));
    const qint64 began = now;
    std::vector<UploadSchedule::Try> good;
    qint64 unknownSilentMs = -1;
    qint64 knownSilentMs = -1;
    for (; now <= began + 10000; now += 250) {
        while (!good.empty() && good.front().startedMs <= now - 2000) {
            schedule.ended(good.front(), Outcome::Stored, QStringLiteral("test"));
            good.erase(good.begin());
        }
        push(QStringLiteral("G"));
        QVERIFY(schedule.next(&next));
        good.push_back(next);
        if (unknownSilentMs < 0 && schedule.isFailing(QStringLiteral("U"), table))
            unknownSilentMs = now - began;
        if (knownSilentMs < 0 && schedule.isFailing(QStringLiteral("K"), table))
            knownSilentMs = now - began;
    }
    // U is silent after 5 s; K after four times what the cloud takes to store a row, about 8 s.
    QCOMPARE(unknownSilentMs, 5000);
    QVERIFY2(knownSilentMs > 7500 && knownSilentMs <= 8000,
             qPrintable(QString::number(knownSilentMs)));
}

void tst_UploadSchedule::failingMachinesHoldOnlyThemselves_data()
{
    QTest::addColumn<Scenario>("scenario");
    std::mt19937 random(2047);
    quint32 seed = 1;
    for (const Kind kind : {Kind::Status503, Kind::Status500, Kind::Reset, Kind::Silence,
                            Kind::NotHttp, Kind::NoConnection}) {
        for (const double share : {1.0, 0.5, 0.3}) {
            for (const bool gap : {false, true}) {
                if (kind == Kind::NoConnection && share < 1)
                    continue;
                Scenario scenario;
                scenario.machines = std::vector<int>{2, 5, 20}.at(random() % 3);
                const int pick = int(random() % 4);
                scenario.failing = pick == 0   ? 1
                                   : pick == 1 ? scenario.machines / 2
                                   : pick == 2 ? scenario.machines - 1
                                               : scenario.machines;
                scenario.share = share;
                scenario.kind = kind;
                scenario.gap = gap;
                scenario.seed = seed++;
                QTest::addRow("%s, %d of %d failing %s%s", kindName(kind), scenario.failing,
                              scenario.machines,
                              share >= 1 ? "always"
                                         : qPrintable(QStringLiteral("%1 %").arg(share * 100)),
                              gap ? ", a burst while the others idle" : "")
                    << scenario;
            }
        }
    }
    // A poison table: every machine's rows of one table refused always, beside its other table,
    // whose rows come seldom (the refused ones 25 times as often), all within the queue's bound.
    // Silent tries are left out: before the first of them ends they fill the window whatever
    // holds, which is the window's sharing, not the holds.
    for (const Kind kind : {Kind::Status503, Kind::Status500, Kind::Reset, Kind::NotHttp}) {
        for (const int machines : {1, 5, 20}) {
            Scenario scenario;
            scenario.machines = machines;
            scenario.kind = kind;
            scenario.seed = seed++;
            scenario.poisonPerSecond = 5;
            scenario.periodMs = 5000;
            QTest::addRow("%s, one table of each of %d machines always", kindName(kind), machines)
                << scenario;
        }
    }
    // The figures of the cloud-load runs, each failing always with 503.
    for (const int failing : {10, 15, 19}) {
        Scenario scenario{20, failing, 1.0, Kind::Status503, false, quint32(100 + failing)};
        QTest::addRow("503, %d of 20 failing always", failing) << scenario;
    }
}

void tst_UploadSchedule::failingMachinesHoldOnlyThemselves()
{
    QFETCH(Scenario, scenario);
    LogCapture log("ostrel");
    Simulation simulation(scenario);
    simulation.run(scenario.pushMs);
    const QStringList linesWhilePushing = log.lines(QtWarningMsg);
    // Long enough for a row that fails now and then to reach the cloud even after its back-off
    // grew to the longest.
    simulation.run(scenario.pushMs + 60 * 60 * 1000);

    // From here on nothing tells the cloud from one that takes no row at all, and the whole
    // queue may hold: the cloud is away, every machine fails, or the healthy ones are idle
    // while several fail.
    const bool outage = scenario.kind == Kind::NoConnection ||
                        (scenario.share >= 1 && (scenario.failing == scenario.machines ||
                                                 (scenario.gap && scenario.failing >= 2)));

    // Healthy rows are stored promptly unless the whole queue held meanwhile, and then once it
    // ends; every row of a machine that fails only now and then arrives in the end.
    int healthyRows = 0;
    int lost = 0;
    for (const Simulation::Row& row : simulation.rows()) {
        const bool healthy = simulation.healthy(row.machine) && !row.poison;
        if (!healthy && scenario.share >= 1 && scenario.kind != Kind::NoConnection) {
            if (row.storedMs >= 0)
                ++lost; // stored although the cloud refuses it always: the sums are off
            continue;
        }
        QVERIFY2(row.storedMs >= 0, qPrintable(QStringLiteral("row of M%1 pushed at %2 ms never "
                                                              "stored")
                                                   .arg(row.machine)
                                                   .arg(row.arrivedMs)));
        if (!healthy || scenario.kind == Kind::NoConnection)
            continue;
        ++healthyRows;
        bool held = false;
        for (const Simulation::Hold& hold : simulation.holds())
            held = held ||
                   (hold.fromMs <= row.storedMs && (hold.toMs < 0 || hold.toMs >= row.arrivedMs));
        if (!held) {
            QVERIFY2(row.storedMs - row.arrivedMs <= c_promptMs,
                     qPrintable(QStringLiteral("row of M%1 pushed at %2 ms stored after %3 ms")
                                    .arg(row.machine)
                                    .arg(row.arrivedMs)
                                    .arg(row.storedMs - row.arrivedMs)));
        }
    }
    QCOMPARE(lost, 0);
    QVERIFY(healthyRows > 0 || scenario.failing == scenario.machines ||
            scenario.kind == Kind::NoConnection);

    // Nothing dropped below the bound, and no row lost: the rows not stored are still held.
    QCOMPARE(log.count(QtWarningMsg, "Upload queue full"), 0);

    // The whole queue holds only for an outage; its lines are at most its begin and its end,
    // and while it holds, one probe goes at a time, one back-off apart.
    const int queueLines = linesWhilePushing.filter("holding rows to upload them later").size() +
                           linesWhilePushing.filter("The cloud answers again").size();
    if (outage) {
        QVERIFY2(queueLines <= 2, qPrintable(linesWhilePushing.join('\n')));
    } else {
        QVERIFY2(queueLines == 0, qPrintable(linesWhilePushing.join('\n')));
        for (const Simulation::Hold& hold : simulation.holds())
            QVERIFY2(hold.fromMs >= scenario.pushMs, qPrintable(QString::number(hold.fromMs)));
    }
    QCOMPARE(simulation.startsBesideTheProbe, 0);
    QVERIFY(simulation.mostProbesAtOnce <= 1);
    QCOMPARE(simulation.probesTooClose, 0);

    // Machines are told held only when they fail always, never a healthy one.
    for (const QString& line : linesWhilePushing.filter("The cloud keeps refusing")) {
        QVERIFY2(scenario.share >= 1 && scenario.kind != Kind::NoConnection, qPrintable(line));
        for (int machine = scenario.failing; machine < scenario.machines; ++machine) {
            QVERIFY2(!line.contains(QStringLiteral("M%1 in tmpswver (").arg(machine)),
                     qPrintable(line));
        }
    }
    for (int machine = scenario.failing; machine < scenario.machines; ++machine) {
        QVERIFY(!simulation.schedule().isHeld(QStringLiteral("M%1").arg(machine),
                                              QStringLiteral("tmpswver")));
    }
}

void tst_UploadSchedule::refusingEverythingIsOneOutage_data()
{
    // When the cloud begins to refuse every row, ms from the start.
    QTest::addColumn<int>("failFromMs");
    QTest::newRow("after storing rows for 10 s") << 10 * 1000;
    // Down already when the connector starts: it never stored a row, yet every machine's
    // refusal is the outage's.
    QTest::newRow("from the start") << 0;
}

void tst_UploadSchedule::refusingEverythingIsOneOutage()
{
    QFETCH(int, failFromMs);
    LogCapture log("ostrel");
    // Twenty machines the cloud refuses for good from the given time on.
    Scenario scenario{20, 20, 1.0, Kind::Status503, false, 7};
    scenario.failFromMs = failFromMs;
    Simulation simulation(scenario);
    simulation.run(scenario.pushMs);
    // One outage, told once, and from then on one probe per back-off, not one per machine.
    QCOMPARE(log.count(QtWarningMsg, "holding rows to upload them later"), 1);
    QCOMPARE(int(simulation.holds().size()), 1);
    const qint64 heldMs = scenario.pushMs - simulation.holds().front().fromMs;
    QVERIFY2(heldMs >= 40 * 1000, qPrintable(QString::number(heldMs)));
    QVERIFY2(simulation.startsWhileHeld <= heldMs / 1000 + 1,
             qPrintable(QString::number(simulation.startsWhileHeld)));
    QCOMPARE(simulation.startsBesideTheProbe, 0);
    // The back-off grew, once per round of the twenty machines, up to its longest of 2 s.
    QCOMPARE(simulation.schedule().currentBackoffMs(), 2000);
}

void tst_UploadSchedule::machineBackFromIdleIsProbedSoon()
{
    LogCapture log("ostrel");
    qint64 now = 0;
    UploadSchedule schedule([&now] { return now; });
    const auto push = [&schedule](const QString& machine) {
        PendingUpload upload;
        upload.machine = machine;
        schedule.submit(upload);
    };
    // Every try ends at once: stored for the first ten seconds, then refused for the three
    // machines that go on pushing; the fourth is stored always, and idle.
    const auto run = [&](qint64 untilMs) {
        while (true) {
            UploadSchedule::Try next;
            while (schedule.next(&next)) {
                const bool stored = next.upload.machine == QLatin1String("Back") || now < 10000;
                schedule.ended(next, stored ? Outcome::Stored : Outcome::Refused,
                               QStringLiteral("503"));
            }
            const qint64 due = schedule.msUntilDue();
            if (due < 0 || now + due > untilMs)
                break;
            now += due;
            schedule.tellDue();
        }
        now = untilMs;
    };
    push(QStringLiteral("Back"));
    for (qint64 at = 0; at < 120 * 1000; at += 200) {
        run(at);
        for (const char* machine : {"A", "B", "C"})
            push(QString::fromLatin1(machine));
    }
    QVERIFY(schedule.isHolding());
    QCOMPARE(schedule.currentBackoffMs(), 2000);
    // The fourth comes back: not refused in this outage, it is the next probe after the
    // shortest back-off, and its row ends the hold.
    const qint64 backAt = now;
    push(QStringLiteral("Back"));
    while (schedule.isHolding() && now < backAt + 60 * 1000)
        run(now + 10);
    QVERIFY(!schedule.isHolding());
    QVERIFY2(now - backAt <= 1000 + 10, qPrintable(QString::number(now - backAt)));
}

void tst_UploadSchedule::oneMachinesTablesAreNoOutage()
{
    LogCapture log("ostrel");
    qint64 now = 0;
    UploadSchedule schedule([&now] { return now; });
    const auto push = [&schedule](const char* machine, const char* table) {
        PendingUpload upload;
        upload.machine = QString::fromLatin1(machine);
        upload.table = QString::fromLatin1(table);
        schedule.submit(upload);
    };
    // Both tables of one machine are refused always; the other machine's rows, which come only
    // every 10 s, are stored at once.
    qint64 lastStoredMs = -1;
    for (now = 0; now < 60 * 1000; now += 100) {
        push("Saw", "tmpstatus");
        push("Saw", "tmpswver");
        if (now % 10000 == 0)
            push("Edger", "tmpstatus");
        schedule.tellDue();
        UploadSchedule::Try next;
        while (schedule.next(&next)) {
            const bool stored = next.upload.machine == QLatin1String("Edger");
            if (stored)
                lastStoredMs = now;
            schedule.ended(next, stored ? Outcome::Stored : Outcome::Refused,
                           QStringLiteral("503"));
        }
        // Refusals of one machine, however many of its tables, never hold the whole queue.
        QVERIFY2(!schedule.isHolding(), qPrintable(QString::number(now)));
        QCOMPARE(lastStoredMs, now - now % 10000);
    }
    QVERIFY(schedule.isHeld(QStringLiteral("Saw"), QStringLiteral("tmpstatus")));
    QVERIFY(schedule.isHeld(QStringLiteral("Saw"), QStringLiteral("tmpswver")));
    QVERIFY(!schedule.isMachineHeld(QStringLiteral("Edger")));
    QCOMPARE(log.count(QtWarningMsg, "holding rows to upload them later"), 0);
}

void tst_UploadSchedule::tableTakenAgainIsStoredWithinAMinute()
{
    qint64 now = 0;
    UploadSchedule schedule([&now] { return now; });
    const QString spindles = QStringLiteral("cmspindletemp");
    // When each spindle row was pushed, by its machine and sequence of pushing.
    QMap<QPair<QString, int>, qint64> waiting;
    std::mt19937 random(53);
    int pushed = 0;
    // Twenty machines push a spindle row a second and a version row every 5 s; the cloud refuses
    // a fifth of all rows at random throughout, and every spindle row from 10 s to 310 s.
    const qint64 downFromMs = 10 * 1000;
    const qint64 backAtMs = 310 * 1000;
    for (now = 0; now < 400 * 1000; now += 100) {
        if (now % 1000 == 0) {
            for (int machine = 0; machine < 20; ++machine) {
                PendingUpload upload;
                upload.machine = QStringLiteral("M%1").arg(machine);
                upload.table = spindles;
                upload.body = QByteArray::number(pushed);
                waiting.insert({upload.machine, pushed++}, now);
                schedule.submit(upload);
                if (now % 5000 == 0) {
                    upload.table = QStringLiteral("tmpswver");
                    schedule.submit(upload);
                }
            }
        }
        schedule.tellDue();
        UploadSchedule::Try next;
        while (schedule.next(&next)) {
            const bool down = next.upload.table == spindles && now >= downFromMs && now < backAtMs;
            const bool refused = down || random() % 5 == 0;
            if (!refused && next.upload.table == spindles) {
                const qint64 pushedMs =
                    waiting.take({next.upload.machine, next.upload.body.toInt()});
                // Every spindle row pushed before the table was taken again is stored within a
                // minute of it.
                QVERIFY2(pushedMs >= backAtMs || now <= backAtMs + 60 * 1000,
                         qPrintable(QStringLiteral("a row of %1 pushed at %2 s stored at %3 s")
                                        .arg(next.upload.machine)
                                        .arg(pushedMs / 1000)
                                        .arg(now / 1000)));
            }
            schedule.ended(next, refused ? Outcome::Refused : Outcome::Stored,
                           QStringLiteral("503"));
        }
    }
    for (auto row = waiting.cbegin(); row != waiting.cend(); ++row)
        QVERIFY2(row.value() >= 390 * 1000, qPrintable(row.key().first));
}

void tst_UploadSchedule::flappingMachineIsToldAtMostOnceAMinute()
{
    // Two of five machines are refused for 5 s, then taken for 5 s, for ten minutes.
    LogCapture log("ostrel");
    Scenario scenario{5, 2, 1.0, Kind::Status503, false, 9};
    scenario.pushMs = 10 * 60 * 1000;
    scenario.flapMs = 5000;
    Simulation simulation(scenario);
    simulation.run(scenario.pushMs);
    const int minutes = int(scenario.pushMs / 60000);
    const QStringList lines = log.lines(QtWarningMsg);
    simulation.run(scenario.pushMs + 10 * 1000);
    const int held = lines.filter("The cloud keeps refusing").size();
    const int released = lines.filter("The cloud takes the rows of").size();
    QVERIFY2(held >= 1 && held <= minutes + 1, qPrintable(QString::number(held)));
    QVERIFY2(released <= minutes + 1, qPrintable(QString::number(released)));
    QCOMPARE(lines.filter("holding rows to upload them later").size(), 0);
    // The others' rows went on all the while.
    for (const Simulation::Row& row : simulation.rows()) {
        if (simulation.healthy(row.machine)) {
            QVERIFY2(row.storedMs >= 0 && row.storedMs - row.arrivedMs <= c_promptMs,
                     qPrintable(QStringLiteral("M%1 pushed at %2 ms, stored at %3 ms")
                                    .arg(row.machine)
                                    .arg(row.arrivedMs)
                                    .arg(row.storedMs)));
        }
    }
}

void tst_UploadSchedule::manyMachineNamesStayBounded()
{
    LogCapture log("ostrel");
    qint64 now = 0;
    UploadSchedule schedule([&now] { return now; });
    const int capacity = 100;
    const int idleHeld = 5;
    schedule.setCapacity(capacity);
    schedule.setIdleHeldMachines(idleHeld);
    // A machine holds after two rows refused; the queue never.
    schedule.setRules({2, 0, std::numeric_limits<int>::max(), 0});
    // Thousands of machines, each with three rows refused, the later ones pushing the earlier
    // ones' rows out of the full queue: the earlier ones stay held without rows.
    for (int machine = 0; machine < 3000; ++machine) {
        for (int i = 0; i < 3; ++i) {
            PendingUpload upload;
            upload.machine = QStringLiteral("M%1").arg(machine);
            schedule.submit(upload);
        }
        UploadSchedule::Try next;
        std::vector<UploadSchedule::Try> started;
        while (schedule.next(&next))
            started.push_back(next);
        for (const UploadSchedule::Try& done : started)
            schedule.ended(done, Outcome::Refused, QStringLiteral("503"));
        QVERIFY2(schedule.knownMachines() <= capacity + schedule.maxInFlight() + idleHeld,
                 qPrintable(QString::number(schedule.knownMachines())));
        now += 10;
    }
    QCOMPARE(log.count(QtWarningMsg, "forgetting the holds of those idle longest"), 1);
    QCOMPARE(log.count(QtWarningMsg, "Forgot the holds of"), 0);
    // Told with the count once nothing was forgotten for a while.
    now += HoldLines::c_intervalMs;
    schedule.tellDue();
    QCOMPARE(log.count(QtWarningMsg, "Forgot the holds of"), 1);
    // Holds that end: account lines, which no flood of other lines holds back.
    for (const LogCapture::Entry& entry : log.entries()) {
        if (entry.message.contains("holds of"))
            QVERIFY2(entry.function.startsWith("corvane account line"), qPrintable(entry.message));
    }
    QVERIFY(schedule.endDropping() > 0);
}

QTEST_GUILESS_MAIN(tst_UploadSchedule)
#include "tst_uploadschedule.moc"
