// LwS7 in the real program against simulated PLCs on 127.0.7.N, port 102 (needs root), run by
// hand, never by ctest:
//   build/bin/lws7_parts [--seconds 120] [--recovery-seconds 180] [--tries 4]
//                        [--program corvane-e2e] [--plugin liblws7.so]
//   build/bin/lws7_parts --simulate 100000 [--seed 1]
//   build/bin/lws7_parts --fleet 40 [--outage 30]
//   build/bin/lws7_parts --link 30 [--link-seconds 180]
//
// Side by side: eight PLCs with the example map for --seconds, one healthy and seven in trouble
// (see sidebyside.h); prints each part's reads at each PLC, the datasets of each machine that
// passed the chain, LwS7's lines and each target.
//
// Recovery: ten PLCs whose faults end (a blip, a random share of unanswered reads, a restart, a
// silence, a boot phase, program downloads, a PLC that refuses every connect, the shipped map),
// for --recovery-seconds from each PLC's first connection (see recovery.h); prints how soon each
// is read again, each part's reads beside the healthy PLC's and each target.
//
// Stop: a PLC whose map has one condition block of 2178 bytes (ten PDUs at PDU 240) and that
// answers each PDU after 2.0 s. --tries times: the program starts, its first read reaches the
// PLC, SIGTERM follows after a random time within the next 20 s; prints the time from the signal
// to the program's end and its exit status.
//
// Fleet (--fleet N [--outage 30], alone): N PLCs on 127.0.8.10 and on, with a small map, all
// read, then all lost at once for --outage seconds and back at once: how soon each is read
// again, whether the log tells each PLC's loss and return (each PLC's lines are kinds of their
// own for the log guard), and SIGTERM 1.5 s after they are all lost again, amid the reconnects.
//
// Link (--link N, alone): N PLCs on a link that loses 5 % of the answers at random for two
// minutes beside N whose PLC refuses as many at once, PLCs on a flapping link, a block never
// answered and a PLC answering slowly (see link.h): how soon every part is read again, what the
// others keep and what the log tells.
//
// The exit status is 0 when every side-by-side and recovery target was met and every stop ended
// with status 0 within 4.5 s; 2 when not, 1 when a part could not run.
//
// Simulation (--simulate, no root needed): the part schedule and the connection's back-off over
// that many generated timelines in virtual time (see simulation.h); 0 when every promise held.
#include "fleet.h"
#include "link.h"
#include "plcbench.h"
#include "programrun.h"
#include "recovery.h"
#include "sidebyside.h"
#include "simulation.h"

#include "s7simulatedplc.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace {

const int c_stopTargetMs = 4500;

int stops(int tries)
{
    QTemporaryDir dir;
    S7SimulatedPlc plc;
    if (!startBenchPlc(&plc, 110))
        return 1;
    plc.setPduLength(240);
    plc.setDataBlock(103, QByteArray(2178, 'a'));
    plc.setFault(S7SimulatedPlc::Fault::DelayAnswer, 2000);
    const QString map = writeBenchFile(
        dir, QStringLiteral("slow.xml"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<S7><ConditionComponents><DB>103</DB>"
        "<Offset>0</Offset><Refresh>1000</Refresh><ConditionComponent ID=\"C1\">"
        "<Values DATATYPE=\"CHAR\" SIZE=\"2178\"/></ConditionComponent></ConditionComponents>"
        "</S7>\n");
    printFigure(QStringLiteral("stop behind a read of 10 PDUs, each answered after"),
                QStringLiteral("2.0 s"));
    int within = 0;
    for (int t = 1; t <= tries; ++t) {
        plc.clearReads();
        ProgramRun run;
        run.setValue(QStringLiteral("s7/slow/xml"), map);
        run.setValue(QStringLiteral("s7/slow/ip"), plcAddress(110));
        QString error;
        if (!run.start(&error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        if (!waitUntil([&plc] { return !plc.reads().isEmpty(); }, 30000)) {
            std::fprintf(stderr, "the program never read from the PLC\n");
            return 1;
        }
        const int delayMs = int(QRandomGenerator::global()->bounded(20000));
        QThread::msleep(static_cast<unsigned long>(delayMs));
        const int pdus = plc.reads().size();
        const qint64 stopMs = run.terminate(120000);
        const bool ok = stopMs >= 0 && stopMs <= c_stopTargetMs && run.exitCode() == 0;
        within += ok ? 1 : 0;
        printFigure(QStringLiteral("try %1: SIGTERM %2 s after the first PDU (PDU %3 in flight)")
                        .arg(t)
                        .arg(delayMs / 1000.0, 0, 'f', 1)
                        .arg(pdus),
                    QStringLiteral("exit after %1 s, status %2")
                        .arg(stopMs / 1000.0, 0, 'f', 2)
                        .arg(run.exitCode()));
    }
    printFigure(QStringLiteral("tries that exited with 0 within 4.5 s"),
                QStringLiteral("%1 of %2").arg(within).arg(tries));
    return within == tries ? 0 : 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Length of the parts run."),
                      QStringLiteral("seconds"), QStringLiteral("120")});
    parser.addOption({QStringLiteral("tries"), QStringLiteral("Number of stops."),
                      QStringLiteral("tries"), QStringLiteral("4")});
    parser.addOption({QStringLiteral("recovery-seconds"),
                      QStringLiteral("Length of the recovery run (at least 170)."),
                      QStringLiteral("seconds"), QStringLiteral("180")});
    parser.addOption({QStringLiteral("simulate"),
                      QStringLiteral("Only simulate this many generated timelines."),
                      QStringLiteral("cases")});
    parser.addOption({QStringLiteral("seed"), QStringLiteral("The first simulated timeline."),
                      QStringLiteral("seed"), QStringLiteral("1")});
    parser.addOption({QStringLiteral("program"), QStringLiteral("The program to run."),
                      QStringLiteral("path"), QStringLiteral(LWS7_PARTS_PROGRAM)});
    parser.addOption({QStringLiteral("plugin"), QStringLiteral("The LwS7 plug-in to load."),
                      QStringLiteral("path"), QStringLiteral(LWS7_PARTS_PLUGIN)});
    parser.addOption({QStringLiteral("fleet"),
                      QStringLiteral("Only this: so many PLCs lost at once and back at once."),
                      QStringLiteral("plcs")});
    parser.addOption({QStringLiteral("outage"),
                      QStringLiteral("How long the fleet is lost, in seconds."),
                      QStringLiteral("seconds"), QStringLiteral("30")});
    parser.addOption({QStringLiteral("link"),
                      QStringLiteral("Only this: so many PLCs on a link that loses answers."),
                      QStringLiteral("plcs")});
    parser.addOption({QStringLiteral("link-seconds"),
                      QStringLiteral("Length of the link run (at least 170)."),
                      QStringLiteral("seconds"), QStringLiteral("180")});
    parser.process(app);
    ProgramRun::useFiles(parser.value(QStringLiteral("program")),
                         parser.value(QStringLiteral("plugin")));
    if (parser.isSet(QStringLiteral("simulate")))
        return runSimulation(parser.value(QStringLiteral("simulate")).toInt(),
                             parser.value(QStringLiteral("seed")).toUInt());
    if (parser.isSet(QStringLiteral("link")))
        return runLink(parser.value(QStringLiteral("link")).toInt(),
                       parser.value(QStringLiteral("link-seconds")).toInt());
    if (parser.isSet(QStringLiteral("fleet")))
        return runFleet(parser.value(QStringLiteral("fleet")).toInt(),
                        parser.value(QStringLiteral("outage")).toInt());

    const int status = runSideBySide(parser.value(QStringLiteral("seconds")).toInt());
    if (status == 1)
        return status;
    std::printf("\n");
    const int recoveryStatus =
        runRecovery(std::max(170, parser.value(QStringLiteral("recovery-seconds")).toInt()));
    if (recoveryStatus == 1)
        return recoveryStatus;
    std::printf("\n");
    const int stopStatus = stops(parser.value(QStringLiteral("tries")).toInt());
    return stopStatus == 1 ? stopStatus : std::max({status, recoveryStatus, stopStatus});
}
