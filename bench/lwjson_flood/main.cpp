// LwJson under a flood, measured on the real program. The bounds, with LwJson as its only plug-in:
//   1. many connections that each send a blank every second, more than LwJson takes at once;
//   2. many connections that each send the head of a large message that never ends;
// it prints the program's open descriptors and resident memory (current and peak, from /proc)
// in each phase and how often LwJson logged reaching its bounds. Then, with Ostrel and the
// stand-in cloud, what arrives of what machines send:
//   3. blocks of messages sent before a close, after a wait for a place, during a permission
//      question and from a gateway of new machines;
//   4. honest machines beside a one-address flood, once for each retry time of the flooders;
//   5. a gateway and machines that never look beside a flood spread over many addresses;
//   6. a reconnecting flood of unfinished messages that pass the memory bound, and the lines it
//      costs, beside honest machines;
//   7. the program limited to few descriptors beside many connections from one peer;
//   8. a machine that resets while it waits in the system's queue;
//   9. kept-open connections that send {} every second from many addresses, beside a machine
//      connecting for each message and one kept open;
//  10. a gateway over kept-open connections beside flooders from addresses never seen before;
//  11. whole messages of up to 400 kB while half messages fill every place and the room;
//  12. SIGTERM right after kept-open connections wrote blocks of messages, and peers that send
//      1,000 messages into a connection closed for inactivity;
//  13. the receiver's simulation in virtual time, longer and larger than the tests run it;
// each figure beside its target. Exit status 0 when every target is met, 3 otherwise, 1 when a
// part could not run. Run by hand, never by ctest:
//   build/bin/lwjson_flood [--part all|delivery|honest|gateway|budget|descriptors|reset|gaming|
//                                  fresh|big|stop|simulation|bounds]
//                          [--trickle 300] [--trickle-seconds 12] [--unfinished 100]
//                          [--size 2000000] [--hold-seconds 5] [--flooders 300] [--honest 20]
//                          [--honest-seconds 30] [--retry-ms 0,2000] [--addresses 199]
//                          [--per-address 2] [--relays 20] [--keepers 5]
//                          [--gateway-seconds 60] [--budget-peers 100] [--fd-limit 200]
//                          [--fd-connections 400] [--gaming-addresses 128]
//                          [--gaming-seconds 40] [--fresh-flooders 300] [--big-flooders 700]
//                          [--stop-messages 1400] [--sim-seed 1] [--sim-cases 2000]
//                          [--sim-scale 4] [--sim-verbose] [--keep]
#include "connectorrun.h"
#include "deliveryscenarios.h"
#include "floodpeers.h"
#include "gamingscenarios.h"
#include "manyaddressscenarios.h"
#include "simulationrun.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

namespace {

void line(const char* label, const QString& value)
{
    std::printf("%-52s %s\n", label, qPrintable(value));
    std::fflush(stdout);
}

QString mib(long kb)
{
    return QStringLiteral("%1 MiB").arg(double(kb) / 1024.0, 0, 'f', 1);
}

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

// What the program holds while a phase runs, sampled every 50 ms.
struct Sample
{
    int mostDescriptors = 0;
    long mostResidentKb = 0;
};

// Runs the event loop for `ms`, sampling the program; stops early once `done` says so.
template <typename Done>
void runFor(int ms, const ConnectorRun& connector, qint64 pid, Sample& sample, Done done)
{
    QEventLoop loop;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
        sample.mostDescriptors = std::max(sample.mostDescriptors, openDescriptors(pid));
        sample.mostResidentKb = std::max(sample.mostResidentKb, connector.residentKb());
        if (done())
            loop.quit();
    });
    probe.start(50);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int countLines(const QStringList& lines, const QString& text)
{
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const QString& l) { return l.contains(text); }));
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption trickleOption(QStringLiteral("trickle"),
                                           QStringLiteral("trickling connections"),
                                           QStringLiteral("n"), QStringLiteral("300"));
    const QCommandLineOption trickleSecondsOption(QStringLiteral("trickle-seconds"),
                                                  QStringLiteral("how long they trickle"),
                                                  QStringLiteral("s"), QStringLiteral("12"));
    const QCommandLineOption unfinishedOption(QStringLiteral("unfinished"),
                                              QStringLiteral("connections with a message that "
                                                             "never ends"),
                                              QStringLiteral("n"), QStringLiteral("100"));
    const QCommandLineOption sizeOption(QStringLiteral("size"),
                                        QStringLiteral("bytes of each unfinished message"),
                                        QStringLiteral("bytes"), QStringLiteral("2000000"));
    const QCommandLineOption holdOption(QStringLiteral("hold-seconds"),
                                        QStringLiteral("how long they are held after sending"),
                                        QStringLiteral("s"), QStringLiteral("5"));
    const QCommandLineOption keepOption(QStringLiteral("keep"),
                                        QStringLiteral("keep the program's files"));
    const QCommandLineOption partOption(
        QStringLiteral("part"),
        QStringLiteral("all, delivery, honest, gateway, budget, descriptors, reset, gaming, "
                       "fresh, big, stop, simulation or bounds"),
        QStringLiteral("part"), QStringLiteral("all"));
    const QCommandLineOption floodersOption(QStringLiteral("flooders"),
                                            QStringLiteral("flooders on one address"),
                                            QStringLiteral("n"), QStringLiteral("300"));
    const QCommandLineOption honestOption(QStringLiteral("honest"),
                                          QStringLiteral("honest machines beside the flood"),
                                          QStringLiteral("n"), QStringLiteral("20"));
    const QCommandLineOption honestSecondsOption(QStringLiteral("honest-seconds"),
                                                 QStringLiteral("how long they push"),
                                                 QStringLiteral("s"), QStringLiteral("30"));
    const QCommandLineOption retryOption(QStringLiteral("retry-ms"),
                                         QStringLiteral("the flooders' retry times, one run each"),
                                         QStringLiteral("ms,..."), QStringLiteral("0,2000"));
    const auto number = [](const char* name, const char* description, const char* value) {
        return QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description),
                                  QStringLiteral("n"), QString::fromLatin1(value));
    };
    const QCommandLineOption addressesOption =
        number("addresses", "addresses of the flood beside the gateway", "199");
    const QCommandLineOption perAddressOption =
        number("per-address", "flood peers from each of them", "2");
    const QCommandLineOption relaysOption =
        number("relays", "kept-open connections of the gateway", "20");
    const QCommandLineOption keepersOption =
        number("keepers", "machines that send every 4 s without looking", "5");
    const QCommandLineOption gatewaySecondsOption =
        number("gateway-seconds", "how long the gateway relays", "60");
    const QCommandLineOption budgetPeersOption =
        number("budget-peers", "peers of the flood of unfinished messages", "100");
    const QCommandLineOption fdLimitOption =
        number("fd-limit", "the program's limit of open files", "200");
    const QCommandLineOption fdConnectionsOption =
        number("fd-connections", "connections of the peer beside it", "400");
    const QCommandLineOption gamingAddressesOption =
        number("gaming-addresses", "addresses of the flood of empty objects", "128");
    const QCommandLineOption gamingSecondsOption =
        number("gaming-seconds", "how long the flood of empty objects goes on", "40");
    const QCommandLineOption freshFloodersOption =
        number("fresh-flooders", "connections from addresses never seen before", "300");
    const QCommandLineOption bigFloodersOption =
        number("big-flooders", "peers holding half messages beside the big messages", "700");
    const QCommandLineOption stopMessagesOption =
        number("stop-messages", "messages each kept-open connection writes before SIGTERM", "1400");
    const QCommandLineOption simSeedOption =
        number("sim-seed", "the first seed of the simulation's cases", "1");
    const QCommandLineOption simCasesOption =
        number("sim-cases", "cases of the simulation", "2000");
    const QCommandLineOption simScaleOption =
        number("sim-scale", "how many more peers than the tests' cases", "4");
    const QCommandLineOption simVerboseOption(QStringLiteral("sim-verbose"),
                                              QStringLiteral("print every case of the simulation"));
    parser.addOptions(
        {partOption,          trickleOption,       trickleSecondsOption,  unfinishedOption,
         sizeOption,          holdOption,          floodersOption,        honestOption,
         honestSecondsOption, retryOption,         addressesOption,       perAddressOption,
         relaysOption,        keepersOption,       gatewaySecondsOption,  budgetPeersOption,
         fdLimitOption,       fdConnectionsOption, gamingAddressesOption, gamingSecondsOption,
         freshFloodersOption, bigFloodersOption,   stopMessagesOption,    simSeedOption,
         simCasesOption,      simScaleOption,      simVerboseOption,      keepOption});
    parser.process(app);
    const QString part = parser.value(partOption);
    const DeliverySetup setup{QStringLiteral(LWJSON_FLOOD_PROGRAM),
                              QStringLiteral(LWJSON_FLOOD_LWJSON),
                              QStringLiteral(LWJSON_FLOOD_OSTREL), parser.isSet(keepOption)};
    int missed = 0;
    if (part == QLatin1String("all") || part == QLatin1String("delivery")) {
        const int result = deliveryAfterClose(setup);
        if (result < 0)
            return 1;
        missed += result;
    }
    if (part == QLatin1String("all") || part == QLatin1String("honest")) {
        for (const QString& retry : parser.value(retryOption).split(QLatin1Char(','))) {
            const int result = honestDuringFlood(
                setup, parser.value(floodersOption).toInt(), parser.value(honestOption).toInt(),
                parser.value(honestSecondsOption).toInt(), retry.toInt());
            if (result < 0)
                return 1;
            missed += result;
        }
    }
    const auto value = [&](const QCommandLineOption& option) {
        return parser.value(option).toInt();
    };
    const std::pair<const char*, std::function<int()>> parts[] = {
        {"gateway",
         [&] {
             return gatewayBesideManyAddresses(setup, value(addressesOption),
                                               value(perAddressOption), value(relaysOption),
                                               value(keepersOption), value(gatewaySecondsOption));
         }},
        {"budget",
         [&] {
             return budgetFlood(setup, value(budgetPeersOption), value(sizeOption),
                                value(honestOption), value(honestSecondsOption));
         }},
        {"descriptors",
         [&] {
             return shortOfDescriptors(setup, value(fdLimitOption), value(fdConnectionsOption));
         }},
        {"reset", [&] { return resetInTheQueue(setup); }},
        {"gaming",
         [&] {
             return gamingFlood(setup, value(gamingAddressesOption), 2, value(gamingSecondsOption));
         }},
        {"fresh",
         [&] {
             return gatewayBesideFreshFlooders(setup, value(relaysOption),
                                               value(freshFloodersOption),
                                               value(gatewaySecondsOption));
         }},
        {"big", [&] { return bigMessagesInFullRoom(setup, value(bigFloodersOption)); }},
        {"stop", [&] { return stopAfterUnframedBlocks(setup, 4, value(stopMessagesOption), 9); }},
        {"simulation",
         [&] {
             return simulationRun(parser.value(simSeedOption).toULongLong(), value(simCasesOption),
                                  value(simScaleOption), parser.isSet(simVerboseOption));
         }},
    };
    for (const auto& named : parts) {
        if (part != QLatin1String("all") && part != QLatin1String(named.first))
            continue;
        const int result = named.second();
        if (result < 0)
            return 1;
        missed += result;
    }
    if (part != QLatin1String("all") && part != QLatin1String("bounds"))
        return missed == 0 ? 0 : 3;
    std::printf("\nbounds (LwJson alone)\n");
    const int trickling = parser.value(trickleOption).toInt();
    const int trickleMs = parser.value(trickleSecondsOption).toInt() * 1000;
    const int unfinished = parser.value(unfinishedOption).toInt();
    const int size = parser.value(sizeOption).toInt();
    const int holdMs = parser.value(holdOption).toInt() * 1000;

    ConnectorRun connector;
    if (parser.isSet(keepOption))
        connector.keepFiles();
    const quint16 port = freeLoopbackPort();
    QString error;
    // No target: nothing but LwJson runs in the program, and nothing is uploaded anywhere.
    if (!connector.start(
            QStringLiteral(LWJSON_FLOOD_PROGRAM), {QStringLiteral(LWJSON_FLOOD_LWJSON)}, port,
            QStringLiteral("http://127.0.0.1:9"), QStringLiteral("bench"), QString(), &error)) {
        std::fprintf(stderr, "lwjson_flood: %s\n", qPrintable(error));
        return 1;
    }
    if (parser.isSet(keepOption))
        line("program files kept in", connector.dir());
    const qint64 pid = connector.pid();

    Sample idle;
    runFor(1000, connector, pid, idle, [] { return false; });
    line("idle: descriptors", QString::number(openDescriptors(pid)));
    line("idle: resident", mib(connector.residentKb()));

    {
        FloodPeers peers(port);
        peers.trickle(trickling, 1000);
        Sample sample;
        runFor(trickleMs, connector, pid, sample, [] { return false; });
        line(
            qPrintable(QStringLiteral("%1 trickling connections: most descriptors").arg(trickling)),
            QString::number(sample.mostDescriptors));
        line("  connections the program closed", QString::number(peers.closedByPeer()));
        line("  most resident", mib(sample.mostResidentKb));
        peers.closeAll();
    }
    Sample between;
    runFor(1000, connector, pid, between, [] { return false; });

    {
        FloodPeers peers(port);
        peers.sendUnfinished(unfinished, size);
        Sample sample;
        // Until everything is sent or refused, then the hold.
        runFor(60000, connector, pid, sample, [&] { return peers.unsent() == 0; });
        runFor(holdMs, connector, pid, sample, [] { return false; });
        line(qPrintable(QStringLiteral("%1 unfinished messages of %2 bytes: most resident")
                            .arg(unfinished)
                            .arg(size)),
             mib(sample.mostResidentKb));
        line("  connections the program closed", QString::number(peers.closedByPeer()));
        line("  connections still held", QString::number(peers.open()));
        peers.closeAll();
    }
    Sample after;
    runFor(1000, connector, pid, after, [] { return false; });
    line("after the flood: resident", mib(connector.residentKb()));
    line("peak resident over the whole run (VmHWM)", mib(connector.peakResidentKb()));

    // A burst at the bound, and one of places yielded, is told to have ended once it has gone
    // quiet for 10 s.
    const QString boundLeft = QStringLiteral("Accepting connections again");
    const QString roomMade = QStringLiteral("connections in all yielded their places");
    Sample quiet;
    runFor(15000, connector, pid, quiet, [&] {
        const QStringList warnings = connector.logLines(QStringLiteral("WARNING"));
        return countLines(warnings, boundLeft) > 0 && countLines(warnings, roomMade) > 0;
    });

    const QStringList warnings = connector.logLines(QStringLiteral("WARNING"));
    line("lines: bound of connections reached",
         QString::number(countLines(warnings, QStringLiteral("the most allowed"))));
    line("lines: accepting again", QString::number(countLines(warnings, boundLeft)));
    const QRegularExpression heldBack(QStringLiteral("(\\d+) new connections found the bound"));
    for (const QString& warning : warnings) {
        const QRegularExpressionMatch match = heldBack.match(warning);
        if (match.hasMatch())
            line("  new connections that found the bound reached", match.captured(1));
    }
    line(
        "lines: yielding places begins",
        QString::number(countLines(warnings, QStringLiteral("connections yield theirs in turns"))));
    line("lines: yielding places ends", QString::number(countLines(warnings, roomMade)));
    const QRegularExpression closed(
        QStringLiteral("(\\d+) connections in all yielded their places"));
    for (const QString& warning : warnings) {
        const QRegularExpressionMatch match = closed.match(warning);
        if (match.hasMatch())
            line("  connections that yielded their places", match.captured(1));
    }
    line("lines: connection closed for the memory bound",
         QString::number(countLines(warnings, QStringLiteral("would pass the"))));
    line("lines: count of those closed for it",
         QString::number(countLines(warnings, QStringLiteral("would have passed"))));
    const QRegularExpression budgetClosed(QStringLiteral("Closed (\\d+) connections in all whose"));
    for (const QString& warning : warnings) {
        const QRegularExpressionMatch match = budgetClosed.match(warning);
        if (match.hasMatch())
            line("  connections closed for the memory bound", match.captured(1));
    }
    connector.stop();
    return missed == 0 ? 0 : 3;
}
