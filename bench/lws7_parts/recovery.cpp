#include "recovery.h"

#include "plcbench.h"
#include "programrun.h"

#include "s7faultplan.h"
#include "s7simulatedplc.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace {

using Fault = S7SimulatedPlc::Fault;
using Phase = S7FaultPlan::Phase;

// A PLC is read again this soon after its fault ends, also a silent one whose connects each wait
// for the client's 3 s time-out, and one that takes 2.5 s for each of its connection confirm and
// setup; a part after one read left unanswered, from the read.
constexpr qint64 c_backWithinMs = 10000;
// The limit for single unanswered reads under the bench map, counted from the unanswered read to
// the next served read of the same part.
constexpr qint64 c_blipBackWithinMs = 6000;
// Beside 1 % of reads unanswered every part keeps this share of the healthy PLC's reads.
constexpr double c_leastShare = 0.9;
// A PLC that refuses every connect is connected once every 2 s at most, on average.
constexpr qint64 c_connectEveryMs = 2000;
// Address 121 gives plc21; each later PLC takes the next address and number.
constexpr int c_firstAddress = 121;

struct Part
{
    const char* name;
    int db;
    int start;
    // Its refresh in the shipped example map.
    int shippedRefresh;
};
// Only DB100 is split by start byte (state at 0, operating data at 2); a start of -1 matches any
// byte of the block.
const Part c_parts[] = {{"state", 100, 0, 1000},
                        {"operating data", 100, 2, 10000},
                        {"notifications", 101, -1, 1000},
                        {"maintenance", 102, -1, 60000},
                        {"conditions", 103, -1, 5000}};

// A phase from and to the given seconds of the PLC's run.
Phase phase(qint64 fromS, qint64 toS, Fault fault, int parameter = 0)
{
    // Seconds become milliseconds; a negative end stays -1, a phase with no end.
    return S7FaultPlan::phase(fromS * 1000, toS < 0 ? -1 : toS * 1000, fault, parameter);
}

Phase oneRead(qint64 atS, int db, int start)
{
    // The phase is narrowed to one part and a count of 1; the blip check below picks out such
    // phases by that count.
    Phase p = phase(atS, -1, Fault::SilentOnRead);
    p.db = db;
    p.start = start;
    p.count = 1;
    return p;
}

struct Plc
{
    QString name;
    QString label;
    std::vector<Phase> phases;
    // The end of the fault whose return is measured, and the target, or none.
    qint64 backAtMs = -1;
    qint64 backWithinMs = 0;
    bool shippedMap = false;
    bool refusesAlways = false;
    S7SimulatedPlc simulated;
    // When its plan started, on the monotonic clock of the reads' times; -1 before.
    qint64 startMs = -1;
};

bool isPart(const S7SimulatedPlc::Read& read, const Part& part)
{
    return read.db == part.db && (part.start < 0 || read.start == part.start);
}

// The first read of the part the PLC served at or after atMs, -1 when none.
qint64 firstServed(const QVector<S7SimulatedPlc::Read>& reads, const Part& part, qint64 atMs)
{
    // Returns the first match in the order of the record, not a search for the smallest time.
    for (const auto& read : reads)
        if (isPart(read, part) && read.served && read.atMs >= atMs)
            return read.atMs;
    return -1;
}

int servedBetween(const QVector<S7SimulatedPlc::Read>& reads, const Part& part, qint64 fromMs,
                  qint64 toMs)
{
    return int(std::count_if(reads.cbegin(), reads.cend(), [&](const auto& read) {
        // The window is half-open: a read at exactly toMs belongs to the next window.
        return isPart(read, part) && read.served && read.atMs >= fromMs && read.atMs < toMs;
    }));
}

QString seconds(qint64 ms)
{
    // A negative value prints as "never"; other values print in seconds with one decimal, e.g.
    // 2345 ms prints "2.3 s".
    return ms < 0 ? QStringLiteral("never") : QStringLiteral("%1 s").arg(ms / 1000.0, 0, 'f', 1);
}

} // namespace

int runRecovery(int runSeconds)
{
    std::vector<std::unique_ptr<Plc>> plcs;
    const auto add = [&plcs](const char* label) {
        auto plc = std::make_unique<Plc>();
        // The number follows the address: the first PLC, i = 0, becomes plc21 at 127.0.7.121.
        plc->name = QStringLiteral("plc%1").arg(c_firstAddress - 100 + int(plcs.size()));
        plc->label = QString::fromLatin1(label);
        plcs.push_back(std::move(plc));
        return plcs.back().get();
    };
    add("healthy");
    add("one state read unanswered at 20, 50 and 80 s")->phases = {
        oneRead(20, 100, 0), oneRead(50, 100, 0), oneRead(80, 100, 0)};
    Plc* share = add("1 % of reads unanswered");
    Phase random = phase(0, -1, Fault::SilentOnRead);
    // 10000 per million is 1 % of reads left unanswered, from the start with no end.
    random.perMillion = 10000;
    share->phases = {random};
    Plc* restart = add("connects refused from 20 to 50 s");
    restart->phases = {phase(20, 50, Fault::RefuseConnection)};
    restart->backAtMs = 50000;
    restart->backWithinMs = c_backWithinMs;
    Plc* silent = add("silent from 20 to 140 s");
    silent->phases = {phase(20, 140, Fault::Silent)};
    silent->backAtMs = 140000;
    silent->backWithinMs = c_backWithinMs;
    Plc* boot = add("connects refused 20 to 40 s, every read to 70 s");
    // The two phases follow each other without a gap, so the return is measured from 70 s, the end
    // of the second.
    boot->phases = {phase(20, 40, Fault::RefuseConnection), phase(40, 70, Fault::ItemError, 0x0A)};
    boot->backAtMs = 70000;
    boot->backWithinMs = c_backWithinMs;
    Plc* download = add("every block refused from 20 to 55 s");
    download->phases = {phase(20, 55, Fault::ItemError, 0x0A)};
    download->backAtMs = 55000;
    download->backWithinMs = c_backWithinMs;
    Plc* longDownload = add("every block refused from 20 to 90 s");
    longDownload->phases = {phase(20, 90, Fault::ItemError, 0x0A)};
    longDownload->backAtMs = 90000;
    longDownload->backWithinMs = c_backWithinMs;
    Plc* refusing = add("refuses every connect");
    refusing->refusesAlways = true;
    Plc* shipped = add("shipped map, state read unanswered at 20 s, conditions at 50 s");
    shipped->shippedMap = true;
    shipped->phases = {oneRead(20, 100, 0), oneRead(50, 103, -1)};
    Plc* slowSetup = add("connects refused 20 to 50 s, then confirm and setup after 2.5 s each");
    slowSetup->phases = {phase(20, 50, Fault::RefuseConnection),
                         phase(50, -1, Fault::DelayConnect, 2500)};
    slowSetup->backAtMs = 50000;
    slowSetup->backWithinMs = c_backWithinMs;
    Plc* silentSlowSetup = add("silent 20 to 140 s, then confirm and setup after 2.5 s each");
    silentSlowSetup->phases = {phase(20, 140, Fault::Silent),
                               phase(140, -1, Fault::DelayConnect, 2500)};
    silentSlowSetup->backAtMs = 140000;
    silentSlowSetup->backWithinMs = c_backWithinMs;

    QTemporaryDir dir;
    ProgramRun run;
    run.setValue(QStringLiteral("core/log"), QStringLiteral("\"*.debug=false\""));
    QFile shippedFile(QStringLiteral(LWS7_PARTS_EXAMPLE_MAP));
    // Without the shipped map this run cannot take place.
    if (!shippedFile.open(QIODevice::ReadOnly))
        return 1;
    const QString benchMap = writeBenchFile(dir, QStringLiteral("bench.xml"), exampleMap(false));
    const QString shippedMap =
        writeBenchFile(dir, QStringLiteral("shipped.xml"), shippedFile.readAll());
    for (size_t i = 0; i < plcs.size(); ++i) {
        Plc& plc = *plcs.at(i);
        if (!startBenchPlc(&plc.simulated, c_firstAddress + int(i)))
            return 1;
        fillExampleBlocks(&plc.simulated);
        // Set directly rather than through the plan, so every connect is refused from the first
        // one on.
        if (plc.refusesAlways)
            plc.simulated.setFault(Fault::RefuseConnection);
        run.setValue(QStringLiteral("s7/%1/xml").arg(plc.name),
                     plc.shippedMap ? shippedMap : benchMap);
        run.setValue(QStringLiteral("s7/%1/ip").arg(plc.name), plcAddress(c_firstAddress + int(i)));
        run.setValue(QStringLiteral("s7/%1/language").arg(plc.name), QStringLiteral("EN"));
    }
    QString error;
    if (!run.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    printFigure(QStringLiteral("recovery run"), QStringLiteral("%1 s from each PLC's first "
                                                               "connection")
                                                    .arg(runSeconds));

    // Each PLC's faults are timed from its first connection; the program starts one a second.
    const QDeadlineTimer giveUp(qint64(runSeconds + plcs.size() + 60) * 1000);
    while (true) {
        // If the program ends before every PLC has had its seconds, the run cannot be judged and
        // fails with 1.
        if (run.hasEnded()) {
            std::fprintf(stderr, "the program ended, status %d, before the run did\n",
                         run.exitCode());
            return 1;
        }
        // The same monotonic clock as the reads' times, so startMs and read.atMs can be compared.
        const qint64 now = QDeadlineTimer::current().deadline();
        bool over = true;
        for (auto& plc : plcs) {
            if (plc->startMs < 0 && plc->simulated.connectionCount() > 0) {
                // The seed comes from the PLC's number, e.g. plc23 gets 0x5eed + 23, so its random
                // share repeats from run to run.
                S7FaultPlan plan(quint32(0x5eed + plc->name.mid(3).toInt()));
                for (const Phase& p : plc->phases)
                    plan.add(p);
                plc->simulated.setFaultPlan(plan);
                plc->startMs = now;
            }
            // The run is over only when every PLC has started its plan and runSeconds have passed
            // since its own start.
            over = over && plc->startMs >= 0 && now >= plc->startMs + qint64(runSeconds) * 1000;
        }
        if (over)
            break;
        if (giveUp.hasExpired()) {
            std::fprintf(stderr, "not every PLC was connected in time\n");
            return 1;
        }
        QThread::msleep(20);
    }
    const qint64 endMs = QDeadlineTimer::current().deadline();
    // Waits up to 30 s for the program to end; -1 when it does not end by itself.
    const qint64 stopMs = run.terminate(30000);
    const std::vector<LogLine> lines = logLines(run.logText());

    bool met = true;
    const auto target = [&met](const QString& label, bool reached) {
        printFigure(QStringLiteral("  target: ") + label,
                    reached ? QStringLiteral("met") : QStringLiteral("NOT met"));
        met = met && reached;
    };
    const Plc& healthy = *plcs.front();
    const QVector<S7SimulatedPlc::Read> healthyReads = healthy.simulated.reads();
    for (const auto& plc : plcs) {
        const QVector<S7SimulatedPlc::Read> reads = plc->simulated.reads();
        printFigure(QStringLiteral("%1 (%2)").arg(plc->name, plc->label), QString());
        // The same seconds of every PLC, from its start, so that its faults fall alike.
        const qint64 window = std::min<qint64>(endMs - plc->startMs, endMs - healthy.startMs);
        QStringList served;
        bool kept = true;
        for (const Part& part : c_parts) {
            const int mine = servedBetween(reads, part, plc->startMs, plc->startMs + window);
            const int reference =
                servedBetween(healthyReads, part, healthy.startMs, healthy.startMs + window);
            // The healthy PLC is its own reference, and the shipped map reads at other refreshes,
            // so no share is shown for either.
            served.append(plc->shippedMap || plc.get() == &healthy
                              ? QString::number(mine)
                              : QStringLiteral("%1 (%2 %)")
                                    .arg(mine)
                                    .arg(reference > 0 ? 100 * mine / reference : 0));
            // Computed for every PLC, but only the 1 % PLC's target uses it.
            kept = kept && mine >= c_leastShare * reference;
        }
        printFigure(QStringLiteral("  reads served: state, op. data, notif., maint., cond."),
                    served.join(QStringLiteral(", ")));
        printFigure(QStringLiteral("  connections"),
                    QString::number(plc->simulated.connectionCount()));
        QStringList told;
        for (const LogLine& line : lines)
            if (line.machine == plc->name && !line.text.contains(QLatin1String("Dataset: ")))
                told.append(line.text);
        printFigure(QStringLiteral("  LwS7 lines"), QString::number(told.size()));
        // Only lines containing "The PLC " are printed, each cut to 120 characters.
        for (const QString& line : told.filter(QStringLiteral("The PLC ")))
            printFigure(QStringLiteral("    "), line.left(120));

        if (plc->backAtMs >= 0) {
            qint64 slowest = 0;
            QString slowestPart;
            for (const Part& part : c_parts) {
                // For each part, the first served read at or after the fault's end on this PLC's
                // own clock.
                const qint64 read = firstServed(reads, part, plc->startMs + plc->backAtMs);
                const qint64 after = read < 0 ? -1 : read - plc->startMs - plc->backAtMs;
                // The result is the slowest part; a part never read again sets it to -1 and stops
                // the loop, so the target fails. E.g. parts back after 1.2, 3.4 and 2.0 s give 3.4
                // s.
                if (read < 0 || after > slowest) {
                    slowest = after;
                    slowestPart = QString::fromLatin1(part.name);
                }
                if (read < 0)
                    break;
            }
            printFigure(QStringLiteral("  every part read again after the fault ended"),
                        QStringLiteral("%1 (the last: %2)").arg(seconds(slowest), slowestPart));
            target(QStringLiteral("within %1").arg(seconds(plc->backWithinMs)),
                   slowest >= 0 && slowest <= plc->backWithinMs);
        }
        if (plc.get() == share)
            target(QStringLiteral("every part 90 % of plc21's reads"), kept);
        if (plc->refusesAlways) {
            // Average spacing: 180000 ms over 90 connections is 2000 ms, just meeting the target;
            // max(1, …) avoids dividing by zero.
            const qint64 every = window / std::max(1, plc->simulated.connectionCount());
            printFigure(QStringLiteral("  a connect every"), seconds(every));
            target(QStringLiteral("at most one connect every 2 s"), every >= c_connectEveryMs);
        }
        // A read left unanswered: the part is read again at its next tick.
        int blips = 0;
        int back = 0;
        for (const Phase& p : plc->phases) {
            // Only single-read phases made by oneRead count as blips.
            if (p.count != 1)
                continue;
            // The result of find_if is used without a check; each oneRead above names a block and
            // start that match an entry of c_parts.
            const Part& part =
                *std::find_if(std::begin(c_parts), std::end(c_parts), [&p](const Part& each) {
                    return each.db == p.db && (p.start < 0 || each.start == p.start);
                });
            qint64 unanswered = -1;
            for (const auto& read : reads) {
                // Takes the first unanswered read of the part at or after the phase's start.
                if (isPart(read, part) && !read.served && read.atMs >= plc->startMs + p.fromMs) {
                    unanswered = read.atMs;
                    break;
                }
            }
            // The + 1 ms skips the unanswered read itself, so only a later served read counts.
            const qint64 next = unanswered < 0 ? -1 : firstServed(reads, part, unanswered + 1);
            const qint64 after = next < 0 ? -1 : next - unanswered;
            const qint64 within =
                plc->shippedMap ? 2 * qint64(part.shippedRefresh) + 1000 : c_blipBackWithinMs;
            ++blips;
            back += after >= 0 && after <= within ? 1 : 0;
            printFigure(QStringLiteral("  %1 read unanswered at %2 s, read again after")
                            .arg(QLatin1String(part.name))
                            .arg(p.fromMs / 1000),
                        seconds(after));
        }
        // The target appears only for PLCs that had single unanswered reads.
        if (blips > 0)
            target(QStringLiteral("read again within %1 (the shipped map: two refreshes and 1 s)")
                       .arg(seconds(c_blipBackWithinMs)),
                   back == blips);
    }
    printFigure(QStringLiteral("SIGTERM to exit"),
                QStringLiteral("%1 ms, status %2").arg(stopMs).arg(run.exitCode()));
    // Returns 0 only when every target was met and the program ended by itself with status 0.
    return met && stopMs >= 0 && run.exitCode() == 0 ? 0 : 2;
}
