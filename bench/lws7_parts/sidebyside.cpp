/*
 * Runs the real program against eight simulated PLCs, each given the fault of one row of the
 * troubles table, and compares what reached each PLC with the healthy first one. runSideBySide
 * starts every simulated PLC, writes its map and settings into the ProgramRun, then starts the
 * program. A 20 ms polling loop records first connections and the fifth PLC's connects, and lifts
 * the sixth PLC's condition fault 20 s after that block's first read. Read counts are taken at
 * whole seconds around the window, the program is terminated, its log is parsed, and each trouble
 * kind checks its own targets.
 */
#include "sidebyside.h"

#include "plcbench.h"
#include "programrun.h"

#include "s7simulatedplc.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// A part beside a failing one keeps at least this share of the healthy PLC's reads.
constexpr double c_leastShare = 0.8;
// After the first 20 s a PLC that ends every connection is connected at most once a second; the
// connections are seen every 20 ms, so a gap may look up to 40 ms shorter than it was.
constexpr qint64 c_settleMs = 20000;
constexpr qint64 c_shortestGapMs = 1000 - 40;
// A block fixed on the PLC is read again within a minute.
constexpr qint64 c_readAgainMs = 60000;
// How long plc6's condition block stays refused, counted from the poll that first saw a read of
// block 103.
constexpr qint64 c_refusedForMs = 20000;
// Lines a failing PLC may cost in the run's last minute.
constexpr int c_mostLinesAMinute = 6;

// Each value picks the fault set up on the simulated PLC and the targets checked after the run;
// the troubles table lists them in PLC order.
enum class Trouble
{
    None,
    ConditionPastTheBlock,
    SilentMaintenance,
    SilentConditions,
    ClosesAfterTheSetup,
    RefusedThenFixed,
    SlowMaintenance,
    ThreeSlowParts,
};

// The name is the key of the read maps and is also matched as a substring of Plc::failing to
// exempt a part from the share check.
struct Part
{
    const char* name;
    int db;
    int start;
};
// State and operating data share DB 100 and differ only by start; the other three are DBs 101 to
// 103, the same numbers the block faults below are set on (102 maintenance, 103 conditions).
const Part c_parts[] = {{"state", 100, 0},
                        {"operating data", 100, 2},
                        {"notifications", 101, -1},
                        {"maintenance", 102, -1},
                        {"conditions", 103, -1}};

// One per troubles row, held by unique_ptr in the vector so the simulated PLC never moves after
// startBenchPlc has been given its address.
struct Plc
{
    QString name;
    QString label;
    Trouble trouble;
    // The part that fails, or none.
    QString failing;
    S7SimulatedPlc simulated;
    // Poll time of the first seen connection, or -1 until then; it marks the PLC connected for the
    // window start.
    qint64 firstConnectionMs = -1;
    // Per-part read counts at the window's start and end, keyed by part name; their difference is
    // the part's reads in the window.
    QMap<QString, int> readsAtStart;
    QMap<QString, int> readsAtEnd;
};

QMap<QString, int> partReads(const S7SimulatedPlc& plc)
{
    QMap<QString, int> reads;
    for (const Part& part : c_parts)
        reads.insert(QString::fromLatin1(part.name), readsOf(plc, part.db, part.start));
    return reads;
}

// The first whole second of the clock after now, waited for.
QDateTime nextWholeSecond()
{
    // Example: now 12 345 678 ms gives whole 12 346 000 and a 322 ms sleep; exactly on a second it
    // still waits a full 1000 ms because of the + 1.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 whole = (now / 1000 + 1) * 1000;
    QThread::msleep(static_cast<unsigned long>(whole - now));
    return QDateTime::fromMSecsSinceEpoch(whole);
}

// Rounds to a whole percent, e.g. 45 of 50 gives "90 %"; a zero or negative whole gives "-" so
// nothing is divided by zero.
QString percent(int part, int whole)
{
    return whole > 0 ? QStringLiteral("%1 %").arg(100.0 * part / whole, 0, 'f', 0)
                     : QStringLiteral("-");
}

} // namespace

int runSideBySide(int seconds)
{
    // One row per PLC in order, so row i becomes plc(i+1); failing lists the exempt part names
    // separated by spaces, an empty string exempting none.
    const struct
    {
        Trouble trouble;
        const char* label;
        const char* failing;
    } troubles[] = {
        {Trouble::None, "healthy", ""},
        {Trouble::ConditionPastTheBlock, "DINT at offset 300, conditions refused", "conditions"},
        {Trouble::SilentMaintenance, "maintenance (1000 ms) never answered", "maintenance"},
        {Trouble::SilentConditions, "conditions (500 ms) never answered", "conditions"},
        {Trouble::ClosesAfterTheSetup, "closes every connection after the setup", ""},
        {Trouble::RefusedThenFixed, "conditions refused for 20 s, then fixed", "conditions"},
        {Trouble::SlowMaintenance, "maintenance answered after 2.5 s", "maintenance"},
        {Trouble::ThreeSlowParts, "notifications, maintenance, conditions after 2.5 s",
         "notifications maintenance conditions"},
    };
    std::vector<std::unique_ptr<Plc>> plcs;
    QTemporaryDir dir;
    ProgramRun run;
    // Only the dataset category's debug lines are on; the "Dataset: " lines counted after the run
    // come from them.
    run.setValue(QStringLiteral("core/log"),
                 QStringLiteral("\"*.debug=false;dataset.debug=true\""));
    // Lists and operating data leave the chain as they come, and so does every state.
    run.setValue(QStringLiteral("limit/waitTime"), QStringLiteral("0"));
    run.setValue(QStringLiteral("limit/keepAliveTime"), QStringLiteral("0"));
    for (const auto& trouble : troubles) {
        auto plc = std::make_unique<Plc>();
        // The same 100 + n goes to startBenchPlc and plcAddress, so each map entry points at its
        // own simulated PLC.
        const int n = int(plcs.size()) + 1;
        plc->name = QStringLiteral("plc%1").arg(n);
        plc->label = QString::fromLatin1(trouble.label);
        plc->trouble = trouble.trouble;
        plc->failing = QString::fromLatin1(trouble.failing);
        // A PLC that cannot start ends the run with 1 before the program starts; the ones already
        // started go with the vector.
        if (!startBenchPlc(&plc->simulated, 100 + n))
            return 1;
        fillExampleBlocks(&plc->simulated);
        // ConditionPastTheBlock gets no fault here: its fault is in its map, and
        // RefusedThenFixed's fault is lifted by the loop below.
        switch (trouble.trouble) {
        case Trouble::SilentMaintenance:
            plc->simulated.setBlockFault(102, S7SimulatedPlc::Fault::SilentOnRead);
            break;
        case Trouble::SilentConditions:
            plc->simulated.setBlockFault(103, S7SimulatedPlc::Fault::SilentOnRead);
            break;
        case Trouble::ClosesAfterTheSetup:
            plc->simulated.setFault(S7SimulatedPlc::Fault::CloseAfterRequests, 0);
            break;
        case Trouble::RefusedThenFixed:
            plc->simulated.setBlockFault(103, S7SimulatedPlc::Fault::ItemError, 0x05);
            break;
        case Trouble::SlowMaintenance:
            plc->simulated.setBlockFault(102, S7SimulatedPlc::Fault::DelayAnswer, 2500);
            break;
        case Trouble::ThreeSlowParts:
            for (int db : {101, 102, 103})
                plc->simulated.setBlockFault(db, S7SimulatedPlc::Fault::DelayAnswer, 2500);
            break;
        default:
            break;
        }
        // The map goes to a file in the temporary directory, and that file's path becomes the
        // PLC's xml setting.
        const bool pastTheBlock = trouble.trouble == Trouble::ConditionPastTheBlock;
        run.setValue(
            QStringLiteral("s7/%1/xml").arg(plc->name),
            writeBenchFile(dir, plc->name + QStringLiteral(".xml"), exampleMap(pastTheBlock)));
        run.setValue(QStringLiteral("s7/%1/ip").arg(plc->name), plcAddress(100 + n));
        run.setValue(QStringLiteral("s7/%1/language").arg(plc->name), QStringLiteral("EN"));
        plcs.push_back(std::move(plc));
    }
    QString error;
    if (!run.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    printFigure(QStringLiteral("refresh: conditions / every other part"),
                QStringLiteral("500 / 1000 ms"));
    printFigure(QStringLiteral("run"), QStringLiteral("%1 s").arg(seconds));

    // These indices follow the troubles table; reordering its rows would make the loop watch and
    // fix the wrong PLCs.
    Plc& closing = *plcs.at(4);
    Plc& fixed = *plcs.at(5);
    QElapsedTimer clock;
    clock.start();
    QDateTime windowStart;
    // Each entry is the time after plc5's first connection when a new connection was counted;
    // several within one poll share a time, hence the 40 ms allowance.
    std::vector<qint64> connects;
    // Each -1 means not yet: first read seen, fault lifted, block read again.
    qint64 fixFirstRead = -1;
    qint64 fixedAt = -1;
    int readsAtFix = 0;
    qint64 readAgainAfter = -1;
    while (clock.elapsed() < qint64(seconds) * 1000) {
        const qint64 now = clock.elapsed();
        // Counting on would compare PLCs with a program that no longer reads them.
        if (run.hasEnded()) {
            std::fprintf(stderr, "the program ended after %.1f s, status %d, before the run did\n",
                         now / 1000.0, run.exitCode());
            return 1;
        }
        bool allConnected = true;
        // First connection times are only as exact as the 20 ms poll.
        for (auto& plc : plcs) {
            if (plc->firstConnectionMs < 0 && plc->simulated.connectionCount() > 0)
                plc->firstConnectionMs = now;
            allConnected = allConnected && plc->firstConnectionMs >= 0;
        }
        while (int(connects.size()) < closing.simulated.connectionCount())
            connects.push_back(now - closing.firstConnectionMs);
        // Example: first read seen at 3000 ms, so the fault is lifted at the first poll at or
        // after 23 000 ms; the else keeps the read-again check off that same poll.
        const int fixReads = readsOf(fixed.simulated, 103);
        if (fixFirstRead < 0 && fixReads > 0)
            fixFirstRead = now;
        if (fixedAt < 0 && fixFirstRead >= 0 && now >= fixFirstRead + c_refusedForMs) {
            fixed.simulated.setBlockFault(103, S7SimulatedPlc::Fault::None);
            fixedAt = now;
            readsAtFix = readsOf(fixed.simulated, 103);
        } else if (fixedAt >= 0 && readAgainAfter < 0 && fixReads > readsAtFix) {
            readAgainAfter = now - fixedAt;
        }
        // Set once, at the whole second after all PLCs are connected; the sleep pauses polling for
        // up to a second.
        if (!windowStart.isValid() && allConnected) {
            windowStart = nextWholeSecond();
            for (auto& plc : plcs)
                plc->readsAtStart = partReads(plc->simulated);
        }
        QThread::msleep(20);
    }
    // Counts are taken before terminate, so reads during shutdown are not counted.
    const QDateTime windowEnd = nextWholeSecond();
    for (auto& plc : plcs)
        plc->readsAtEnd = partReads(plc->simulated);
    // A negative stopMs fails the result at the end.
    const qint64 stopMs = run.terminate(30000);
    // Checked after terminate so the program is stopped on this path too.
    if (!windowStart.isValid()) {
        std::fprintf(stderr, "not every PLC was connected within the run\n");
        return 1;
    }

    const std::vector<LogLine> lines = logLines(run.logText());
    const QDateTime lastMinute = windowEnd.addSecs(-60);
    printFigure(QStringLiteral("counted over"),
                QStringLiteral("%1 s").arg(windowStart.secsTo(windowEnd)));
    const Plc& healthy = *plcs.at(0);
    // A part missing from a map counts as 0 reads, since QMap::value returns a default.
    const auto windowReads = [](const Plc& plc, const QString& part) {
        return plc.readsAtEnd.value(part) - plc.readsAtStart.value(part);
    };
    bool met = true;
    // Every target is printed even after one fails; met only records whether all held.
    const auto target = [&met](const QString& label, bool reached) {
        printFigure(QStringLiteral("  target: ") + label,
                    reached ? QStringLiteral("met") : QStringLiteral("NOT met"));
        met = met && reached;
    };
    // plc1's StateV1 lines inside the window, the reference for every other PLC's StateV1 share.
    int healthyStates = 0;
    for (const LogLine& line : lines)
        healthyStates += line.machine == healthy.name && line.time >= windowStart &&
                                 line.time < windowEnd &&
                                 line.text.contains(QLatin1String("Dataset: StateV1"))
                             ? 1
                             : 0;
    for (const auto& plc : plcs) {
        printFigure(QStringLiteral("%1 (%2)").arg(plc->name, plc->label), QString());
        bool othersKept = true;
        for (const Part& part : c_parts) {
            const QString name = QString::fromLatin1(part.name);
            const int reads = windowReads(*plc, name);
            const int reference = windowReads(healthy, name);
            // Only a troubled PLC's unaffected parts must keep 80 %: with 100 reference reads, 80
            // or more pass. plc5 has no failing part but does not check the share.
            const bool other = plc->trouble != Trouble::None && !plc->failing.contains(name);
            othersKept = othersKept && (!other || reads >= c_leastShare * reference);
            printFigure(QStringLiteral("  reads of %1").arg(name),
                        plc->trouble == Trouble::None ? QString::number(reads)
                                                      : QStringLiteral("%1 (%2 of plc1's)")
                                                            .arg(reads)
                                                            .arg(percent(reads, reference)));
        }
        printFigure(QStringLiteral("  connections"),
                    QString::number(plc->simulated.connectionCount()));
        QMap<QString, int> datasets;
        int states = 0;
        int linesInTheLastMinute = 0;
        int plcLines = 0;
        // Dataset lines are counted per type over the whole log, StateV1 only inside the window;
        // every other line of this PLC counts as an LwS7 line.
        const QRegularExpression datasetName(QStringLiteral("Dataset: (\\w+)"));
        for (const LogLine& line : lines) {
            if (line.machine != plc->name)
                continue;
            const auto type = datasetName.match(line.text);
            if (type.hasMatch()) {
                ++datasets[type.captured(1)];
                states += type.captured(1) == QLatin1String("StateV1") &&
                                  line.time >= windowStart && line.time < windowEnd
                              ? 1
                              : 0;
                continue;
            }
            ++plcLines;
            linesInTheLastMinute += line.time >= lastMinute && line.time < windowEnd ? 1 : 0;
        }
        QStringList sent;
        for (auto it = datasets.cbegin(); it != datasets.cend(); ++it)
            sent.append(QStringLiteral("%1 %2").arg(it.key()).arg(it.value()));
        printFigure(QStringLiteral("  datasets"), sent.join(QStringLiteral(", ")));
        printFigure(QStringLiteral("  StateV1 counted"),
                    plc->trouble == Trouble::None ? QString::number(states)
                                                  : QStringLiteral("%1 (%2 of plc1's)")
                                                        .arg(states)
                                                        .arg(percent(states, healthyStates)));
        printFigure(QStringLiteral("  LwS7 lines: all / in the last minute"),
                    QStringLiteral("%1 / %2").arg(plcLines).arg(linesInTheLastMinute));

        switch (plc->trouble) {
        case Trouble::None:
            break;
        case Trouble::ConditionPastTheBlock:
            target(QStringLiteral("every other part 80 % of plc1's"), othersKept);
            target(QStringLiteral("GeneralV1 and both maintenance datasets passed"),
                   datasets.contains(QStringLiteral("GeneralV1")) &&
                       datasets.contains(QStringLiteral("MaintenanceDefinitionsV1")) &&
                       datasets.contains(QStringLiteral("MaintenanceDatasV1")));
            target(QStringLiteral("at most %1 lines in the last minute").arg(c_mostLinesAMinute),
                   linesInTheLastMinute <= c_mostLinesAMinute);
            break;
        case Trouble::SilentMaintenance:
        case Trouble::SilentConditions:
            target(QStringLiteral("every other part 80 % of plc1's"), othersKept);
            target(QStringLiteral("StateV1 80 % of plc1's"),
                   states >= c_leastShare * healthyStates);
            target(QStringLiteral("at most %1 lines in the last minute").arg(c_mostLinesAMinute),
                   linesInTheLastMinute <= c_mostLinesAMinute);
            break;
        // Connects in the first 20 s are not limited; gaps are taken only between two consecutive
        // connects both after 20 s. Example: 21 000 and 21 980 ms give 980 ms, at least 960, so
        // met; fewer than two late connects leave -1, which also passes.
        case Trouble::ClosesAfterTheSetup: {
            int early = 0;
            int late = 0;
            qint64 shortestGap = -1;
            for (size_t i = 0; i < connects.size(); ++i) {
                if (connects.at(i) < c_settleMs) {
                    ++early;
                    continue;
                }
                ++late;
                if (i > 0 && connects.at(i - 1) >= c_settleMs) {
                    const qint64 gap = connects.at(i) - connects.at(i - 1);
                    shortestGap = shortestGap < 0 ? gap : std::min(shortestGap, gap);
                }
            }
            printFigure(QStringLiteral("  connects in the first 20 s / after"),
                        QStringLiteral("%1 / %2").arg(early).arg(late));
            printFigure(QStringLiteral("  shortest gap between connects after 20 s"),
                        shortestGap < 0
                            ? QStringLiteral("-")
                            : QStringLiteral("%1 s").arg(shortestGap / 1000.0, 0, 'f', 2));
            target(QStringLiteral("at most one connect a second after 20 s"),
                   shortestGap < 0 || shortestGap >= c_shortestGapMs);
            target(QStringLiteral("at most %1 lines in the last minute").arg(c_mostLinesAMinute),
                   linesInTheLastMinute <= c_mostLinesAMinute);
            break;
        }
        // readAgainAfter stays -1, printed as never and failing the target, when the block was not
        // read again or the fault was never lifted.
        case Trouble::RefusedThenFixed:
            printFigure(QStringLiteral("  condition block read again after the fix"),
                        readAgainAfter < 0
                            ? QStringLiteral("never")
                            : QStringLiteral("%1 s").arg(readAgainAfter / 1000.0, 0, 'f', 1));
            target(QStringLiteral("read again within 60 s of the fix"),
                   readAgainAfter >= 0 && readAgainAfter <= c_readAgainMs);
            break;
        // Counts this PLC's lines containing "s to answer" over the whole log.
        case Trouble::SlowMaintenance:
        case Trouble::ThreeSlowParts:
            // Its reads succeed: it keeps its refresh, and the others wait while it is read.
            printFigure(
                QStringLiteral("  no target: the others wait, and the log says so"),
                QStringLiteral("%1 line(s) about it")
                    .arg(std::count_if(lines.cbegin(), lines.cend(), [&plc](const LogLine& line) {
                        return line.machine == plc->name &&
                               line.text.contains(QLatin1String("s to answer"));
                    })));
            break;
        }
    }
    printFigure(QStringLiteral("SIGTERM to exit"),
                QStringLiteral("%1 ms, status %2").arg(stopMs).arg(run.exitCode()));
    // 0 needs every target met, a finished terminate and exit status 0; anything else is 2.
    return met && stopMs >= 0 && run.exitCode() == 0 ? 0 : 2;
}
