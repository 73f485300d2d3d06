/*
 * Runs the real program against groups of simulated PLCs on 127.0.9.x. Each PLC gets its fault
 * plan at its first connection: answers lost at random, reads refused at once, a flapping link, or
 * answers sent in pieces. There is also one PLC with a block that never answers and one healthy
 * PLC. Once every PLC has run runSeconds from its own start, SIGTERM is sent, and each group is
 * judged from the reads its simulated PLCs recorded and from the program's log lines. A read
 * counts only when it was served and not held for c_heldTooLongMs or longer.
 */
#include "link.h"

#include "plcbench.h"
#include "programrun.h"

#include "s7faultplan.h"
#include "s7simulatedplc.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

namespace {

using Fault = S7SimulatedPlc::Fault;

// Each spell, from each PLC's first connection.
constexpr qint64 c_spellFromMs = 20000;
constexpr qint64 c_spellToMs = 140000;
// The Lossy plan loses this share of answers at random. The Control plan refuses the same share of
// reads, 50000 per million.
constexpr double c_lostShare = 0.05;
// The targets: every part read again this soon after the spell's end on a link that loses
// answers at random, and after a flapping link; the parts beside a block never answered keep
// this share of a healthy PLC's reads.
constexpr qint64 c_lossyBackWithinMs = 12000;
constexpr qint64 c_flappingBackWithinMs = 10000;
// With c_leastKept at 0.8, a part the healthy PLC read 50 times has to be read at least 40 times.
constexpr double c_leastKept = 0.8;
// A read whose answer the link held this long or longer did not reach the program: its wait
// ended first.
constexpr qint64 c_heldTooLongMs = 1000;

// A start of -1 lets any read of the block count for the part.
struct Part
{
    const char* name;
    int db;
    int start;
};
// State and operating data share DB 100 and are told apart by their start, 0 or 2.
const Part c_parts[] = {{"state", 100, 0},
                        {"operating data", 100, 2},
                        {"notifications", 101, -1},
                        {"maintenance", 102, -1},
                        {"conditions", 103, -1}};

// Unanswered and Healthy get no plan from planOf. Unanswered's silent block is set when it starts
// listening.
enum class Kind
{
    Lossy,
    Control,
    Flapping,
    Unanswered,
    Healthy,
    Slow,
};

struct Plc
{
    Kind kind;
    int n;
    S7SimulatedPlc simulated;
    // When its plan started, on the monotonic clock of the reads' times; -1 before.
    qint64 startMs = -1;

    QString name() const { return QStringLiteral("plc%1").arg(200 + n); }
    QString address() const { return QStringLiteral("127.0.9.%1").arg(n); }
};

bool isPart(const S7SimulatedPlc::Read& read, const Part& part)
{
    return read.db == part.db && (part.start < 0 || read.start == part.start);
}

bool reached(const S7SimulatedPlc::Read& read)
{
    // A served answer held 1000 ms or longer does not count, because the program's wait had
    // already ended.
    return read.served && read.heldMs < c_heldTooLongMs;
}

// The first read of the part that reached the program at or after atMs, -1 for none.
qint64 firstReached(const QVector<S7SimulatedPlc::Read>& reads, const Part& part, qint64 atMs)
{
    // Returns the first matching read in the order the reads were recorded.
    for (const auto& read : reads)
        if (isPart(read, part) && reached(read) && read.atMs >= atMs)
            return read.atMs;
    return -1;
}

// The longest the part went without a read that reached the program from fromMs to toMs.
qint64 longestUnread(const QVector<S7SimulatedPlc::Read>& reads, const Part& part, qint64 fromMs,
                     qint64 toMs)
{
    // Measures the gaps between consecutive counting reads, opening at fromMs and closing at toMs.
    // With fromMs 20000, toMs 140000 and reads at 25000 and 130000, the gaps are 5000, 105000 and
    // 10000, so the result is 105000. With no reads at all, the result is 120000.
    qint64 last = fromMs;
    qint64 longest = 0;
    for (const auto& read : reads) {
        if (!isPart(read, part) || !reached(read) || read.atMs < fromMs)
            continue;
        if (read.atMs >= toMs)
            break;
        longest = std::max(longest, read.atMs - last);
        last = read.atMs;
    }
    return std::max(longest, toMs - last);
}

int reachedBetween(const QVector<S7SimulatedPlc::Read>& reads, const Part& part, qint64 fromMs,
                   qint64 toMs)
{
    // The window is half-open: reads at exactly toMs are left out.
    return int(std::count_if(reads.cbegin(), reads.cend(), [&](const auto& read) {
        return isPart(read, part) && reached(read) && read.atMs >= fromMs && read.atMs < toMs;
    }));
}

QString seconds(qint64 ms)
{
    // 12000 prints "12.0 s", and a negative value prints "never".
    return ms < 0 ? QStringLiteral("never") : QStringLiteral("%1 s").arg(ms / 1000.0, 0, 'f', 1);
}

S7FaultPlan planOf(const Plc& plc)
{
    // The seed differs for each PLC, so the random plans of PLCs in the same group are not all
    // alike.
    S7FaultPlan plan(quint32(0x11ec + plc.n));
    switch (plc.kind) {
    case Kind::Lossy:
        plan.addSpell(LossSpell::atRandom(c_spellFromMs, c_spellToMs, c_lostShare));
        break;
    case Kind::Control: {
        // Control refuses reads with an item error at the same share that Lossy loses answers. Its
        // group is printed without a back-within target, only for comparison.
        S7FaultPlan::Phase refused =
            S7FaultPlan::phase(c_spellFromMs, c_spellToMs, Fault::ItemError, 0x0A);
        refused.perMillion = int(c_lostShare * 1000000);
        plan.add(refused);
        break;
    }
    case Kind::Flapping:
        plan.addSpell(LossSpell::flapping(c_spellFromMs, c_spellToMs, 3000, 5000));
        break;
    case Kind::Slow:
        plan.add(S7FaultPlan::phase(c_spellFromMs, -1, Fault::AnswerInPieces, 100));
        break;
    default:
        break;
    }
    return plan;
}

} // namespace

int runLink(int plcs, int runSeconds)
{
    // plcs counts both Lossy and Control PLCs, plus 6 others, so 100 gives 206 PLCs and addresses
    // up to 127.0.9.206.
    plcs = std::clamp(plcs, 1, 100);
    // At least 170 s, so every run lasts 30 s past the spells' end at 140 s, which covers the 12 s
    // and 10 s back-within targets.
    runSeconds = std::max(runSeconds, 170);
    std::vector<std::unique_ptr<Plc>> all;
    // n is taken from the total so far, so numbers continue from one group to the next.
    const auto add = [&all](Kind kind, int count) {
        for (int i = 0; i < count; ++i) {
            auto plc = std::make_unique<Plc>();
            plc->kind = kind;
            plc->n = int(all.size()) + 1;
            all.push_back(std::move(plc));
        }
    };
    add(Kind::Lossy, plcs);
    add(Kind::Control, plcs);
    add(Kind::Flapping, 3);
    add(Kind::Unanswered, 1);
    add(Kind::Healthy, 1);
    add(Kind::Slow, 1);

    QTemporaryDir dir;
    ProgramRun run;
    // Sets the program's log rule that turns debug lines off.
    run.setValue(QStringLiteral("core/log"), QStringLiteral("\"*.debug=false\""));
    const QString map = writeBenchFile(dir, QStringLiteral("bench.xml"), exampleMap(false));
    if (map.isEmpty())
        return 1;
    for (auto& plc : all) {
        // Each PLC listens without a plan. The plan is installed in the loop below only after the
        // PLC's first connection, so every spell is timed from that PLC's own first connection.
        if (!plc->simulated.start(QHostAddress(plc->address()), 102)) {
            std::fprintf(stderr, "cannot listen on %s:102: %s\n", qPrintable(plc->address()),
                         qPrintable(plc->simulated.errorString()));
            return 1;
        }
        fillExampleBlocks(&plc->simulated);
        // Block 103 of the Unanswered PLC stays silent from the start, apart from any plan.
        if (plc->kind == Kind::Unanswered)
            plc->simulated.setBlockFault(103, Fault::SilentOnRead);
        run.setValue(QStringLiteral("s7/%1/xml").arg(plc->name()), map);
        run.setValue(QStringLiteral("s7/%1/ip").arg(plc->name()), plc->address());
        run.setValue(QStringLiteral("s7/%1/language").arg(plc->name()), QStringLiteral("EN"));
    }
    QString error;
    if (!run.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    printFigure(QStringLiteral("link run"),
                QStringLiteral("%1 PLCs, %2 s from each PLC's first connection")
                    .arg(all.size())
                    .arg(runSeconds));

    // The program starts one PLC a second.
    const QDeadlineTimer giveUp(qint64(runSeconds + int(all.size()) + 60) * 1000);
    // On each pass, a PLC that has been connected to gets its plan and startMs. The run is over
    // only when every PLC has started and runSeconds have passed since its own start. With the 20
    // ms sleep, startMs can trail the first connection by up to one pass.
    while (true) {
        if (run.hasEnded()) {
            std::fprintf(stderr, "the program ended, status %d, before the run did\n",
                         run.exitCode());
            return 1;
        }
        // The deadline of the current QDeadlineTimer is a millisecond value on the monotonic clock
        // that startMs is meant to share with the reads' times.
        const qint64 now = QDeadlineTimer::current().deadline();
        bool over = true;
        for (auto& plc : all) {
            if (plc->startMs < 0 && plc->simulated.connectionCount() > 0) {
                plc->simulated.setFaultPlan(planOf(*plc));
                plc->startMs = now;
            }
            over = over && plc->startMs >= 0 && now >= plc->startMs + qint64(runSeconds) * 1000;
        }
        if (over)
            break;
        // For plcs 20 and runSeconds 170, the run has 46 PLCs and gives up after 276 s.
        if (giveUp.hasExpired()) {
            std::fprintf(stderr, "not every PLC was connected in time\n");
            return 1;
        }
        QThread::msleep(20);
    }
    const qint64 stopMs = run.terminate(30000);
    const std::vector<LogLine> lines = logLines(run.logText());
    // Counts the log lines for the PLC whose text contains the given words.
    const auto told = [&lines](const Plc& plc, const QString& text) {
        return int(std::count_if(lines.cbegin(), lines.cend(), [&](const LogLine& line) {
            return line.machine == plc.name() && line.text.contains(text);
        }));
    };

    bool met = true;
    const auto target = [&met](const QString& label, bool reached) {
        printFigure(QStringLiteral("  target: ") + label,
                    reached ? QStringLiteral("met") : QStringLiteral("NOT met"));
        met = met && reached;
    };
    // How soon every part of the group's PLCs was read again after the spell, the longest a
    // part went unread during it, and the lines about holds and the link.
    const auto spellGroup = [&](Kind kind, const QString& label, qint64 backWithinMs) {
        qint64 slowest = 0;
        qint64 longest = 0;
        QString longestWhere;
        int longer10s = 0;
        int late = 0;
        int count = 0;
        int holds = 0;
        int linkLines = 0;
        int lateLines = 0;
        QVector<qint64> backs;
        for (const auto& plc : all) {
            if (plc->kind != kind)
                continue;
            ++count;
            const QVector<S7SimulatedPlc::Read> reads = plc->simulated.reads();
            const qint64 end = plc->startMs + c_spellToMs;
            qint64 plcSlowest = 0;
            for (const Part& part : c_parts) {
                const qint64 read = firstReached(reads, part, end);
                // A part never read after the end gets half the largest qint64. That makes it late
                // against any target, and the half keeps it clear of the largest value.
                const qint64 back = read < 0 ? std::numeric_limits<qint64>::max() / 2 : read - end;
                plcSlowest = std::max(plcSlowest, back);
                // Gaps are measured from the spell's start at 20 s to its end, relative to the
                // PLC's own start.
                const qint64 unread = longestUnread(reads, part, plc->startMs + c_spellFromMs, end);
                longer10s += unread > 10000 ? 1 : 0;
                if (unread > longest) {
                    longest = unread;
                    longestWhere = QStringLiteral("%1's %2").arg(plc->name(), part.name);
                }
            }
            backs.append(plcSlowest);
            slowest = std::max(slowest, plcSlowest);
            // `late` counts PLCs, not parts: a PLC is late when its slowest part took longer than
            // backWithinMs.
            late += plcSlowest > backWithinMs ? 1 : 0;
            holds += told(*plc, QStringLiteral("is read less often than its refresh"));
            linkLines += told(*plc, QStringLiteral("The PLC leaves reads of several"));
            lateLines += told(*plc, QStringLiteral("read less often than half their refresh"));
        }
        std::sort(backs.begin(), backs.end());
        printFigure(label, QStringLiteral("%1 PLCs").arg(count));
        printFigure(QStringLiteral("  every part read again after the spell's end"),
                    QStringLiteral("%1 at the slowest PLC, %2 at the median")
                        .arg(seconds(slowest), seconds(backs.value(backs.size() / 2))));
        printFigure(QStringLiteral("  longest a part went unread during the spell"),
                    QStringLiteral("%1 (%2); %3 parts longer than 10 s")
                        .arg(seconds(longest), longestWhere)
                        .arg(longer10s));
        printFigure(QStringLiteral("  lines: parts held / the link / late parts"),
                    QStringLiteral("%1 / %2 / %3").arg(holds).arg(linkLines).arg(lateLines));
        // Control passes -1, so its group prints figures but sets no target.
        if (backWithinMs > 0)
            target(QStringLiteral("every part back within %1 at every PLC (%2 PLCs later)")
                       .arg(seconds(backWithinMs))
                       .arg(late),
                   late == 0);
    };
    spellGroup(Kind::Lossy, QStringLiteral("5 % of the answers lost at random, 20 to 140 s"),
               c_lossyBackWithinMs);
    spellGroup(Kind::Control, QStringLiteral("control: 5 % of the reads refused at once"), -1);
    spellGroup(Kind::Flapping, QStringLiteral("answers held 3 s in every 5 s, 20 to 140 s"),
               c_flappingBackWithinMs);

    // Returns the first PLC of the kind. Every kind used below was added at least once above.
    const auto find = [&all](Kind kind) {
        return std::find_if(all.cbegin(), all.cend(),
                            [kind](const auto& plc) { return plc->kind == kind; })
            ->get();
    };
    const Plc& unanswered = *find(Kind::Unanswered);
    const Plc& healthy = *find(Kind::Healthy);
    printFigure(QStringLiteral("conditions never answered, beside a healthy PLC"), QString());
    {
        const QVector<S7SimulatedPlc::Read> mine = unanswered.simulated.reads();
        const QVector<S7SimulatedPlc::Read> reference = healthy.simulated.reads();
        // The same seconds of both, from the first minute on.
        const qint64 window = qint64(runSeconds) * 1000 - 60000;
        QStringList kept;
        bool enough = true;
        for (const Part& part : c_parts) {
            // Block 103 is the unanswered part itself, so only the other parts are compared.
            if (part.db == 103)
                continue;
            const int reads = reachedBetween(mine, part, unanswered.startMs + 60000,
                                             unanswered.startMs + 60000 + window);
            const int healthyReads = reachedBetween(reference, part, healthy.startMs + 60000,
                                                    healthy.startMs + 60000 + window);
            kept.append(QStringLiteral("%1 %2 %")
                            .arg(QLatin1String(part.name))
                            .arg(healthyReads > 0 ? 100 * reads / healthyReads : 0));
            // The comparison is done in double, so 40 healthy reads need at least 32.
            enough = enough && reads >= c_leastKept * healthyReads;
        }
        printFigure(QStringLiteral("  the other parts' reads, of the healthy PLC's"),
                    kept.join(QStringLiteral(", ")));
        // Counts every recorded read of block 103, served or not, per minute of the whole run. For
        // example, 340 tries in 170 s prints 120.0.
        printFigure(
            QStringLiteral("  tries of the conditions a minute"),
            QString::number(double(std::count_if(mine.cbegin(), mine.cend(),
                                                 [](const auto& read) { return read.db == 103; })) *
                                60000 / (qint64(runSeconds) * 1000),
                            'f', 1));
        target(QStringLiteral("the other parts keep 80 % of their reads"), enough);
    }
    const Plc& slow = *find(Kind::Slow);
    printFigure(QStringLiteral("every read answered in 0.7 s, from 20 s on"), QString());
    {
        const QVector<S7SimulatedPlc::Read> reads = slow.simulated.reads();
        QStringList share;
        const QVector<S7SimulatedPlc::Read> reference = healthy.simulated.reads();
        for (const Part& part : c_parts) {
            // Both PLCs are counted from 60 s after their own start to the end of their run. The
            // shares are printed without a target.
            const int mine = reachedBetween(reads, part, slow.startMs + 60000,
                                            slow.startMs + qint64(runSeconds) * 1000);
            const int healthyReads = reachedBetween(reference, part, healthy.startMs + 60000,
                                                    healthy.startMs + qint64(runSeconds) * 1000);
            share.append(
                QStringLiteral("%1 %").arg(healthyReads > 0 ? 100 * mine / healthyReads : 0));
        }
        printFigure(QStringLiteral("  reads of each part, of the healthy PLC's"),
                    share.join(QStringLiteral(", ")));
        // The target here is only that at least one late-parts line was logged for the Slow PLC.
        const int lateLines = told(slow, QStringLiteral("read less often than half their refresh"));
        for (const LogLine& line : lines)
            if (line.machine == slow.name() &&
                line.text.contains(QLatin1String("read less often than half their refresh")))
                printFigure(QStringLiteral("    "), line.text.left(160));
        target(QStringLiteral("told"), lateLines > 0);
    }
    printFigure(QStringLiteral("SIGTERM to exit"),
                QStringLiteral("%1 ms, status %2").arg(stopMs).arg(run.exitCode()));
    // Returns 0 only when every target was met and SIGTERM ended the program with status 0 within
    // 10 s.
    return met && stopMs >= 0 && stopMs <= 10000 && run.exitCode() == 0 ? 0 : 2;
}
