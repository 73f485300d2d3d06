// The main road, measured: machines push "tmpstatus" messages to the real program through
// LwJson, Ostrel uploads every dataset as a row to a stand-in cloud, and the same run measures
// the raw limits of both ends on this machine with the same concurrency.
#include "bareacceptor.h"
#include "bareroad.h"
#include "benchcloud.h"
#include "connectorrun.h"
#include "curlputter.h"
#include "machinepush.h"
#include "roadrun.h"
#include "selfsignedcertificate.h"
#include "sidebyside.h"
#include "wallclock.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

// Pads the label to 44 columns so the values line up, and flushes so each figure shows at once
// even when stdout is piped.
void line(const char* label, const QString& value)
{
    std::printf("%-44s %s\n", label, qPrintable(value));
    std::fflush(stdout);
}

QString number(double value, int decimals = 0)
{
    return QString::number(value, 'f', decimals);
}

// Rates of one round's raw runs; incomplete holds a description when a raw run missed or failed
// messages and is empty otherwise.
struct RawFigures
{
    double tcpPerSecond = 0;
    double curlPerSecond = 0;
    double barePerSecond = 0;
    QString incomplete;
};

// The raw limits of both ends and the bare road, each with the same clients or concurrency.
bool measureRaw(const MessagePlan& plan, const std::vector<std::string>& rows, BenchCloud& cloud,
                const std::string& caFile, RawFigures& figures)
{
    const uint64_t messages = uint64_t(plan.messages);

    // The receiving side: the same clients against a bare acceptor.
    BareAcceptor acceptor;
    if (!acceptor.start()) {
        std::fprintf(stderr, "main_road: the bare acceptor cannot listen\n");
        return false;
    }
    // The TCP rate divides the acceptor's own message count by the span from first send to last
    // close.
    const PushResult raw = pushMessages(plan, acceptor.port());
    acceptor.stop();
    figures.tcpPerSecond =
        double(acceptor.messages()) / secondsBetween(raw.firstSendNs, raw.lastDoneNs);

    // The sending side: the same rows, put by bare libcurl.
    cloud.reset();
    // Concurrency equals the client count, so both ends face the same parallelism.
    const PutResult put = putRows(cloud.baseUrl(), rows, plan.clients, caFile);
    figures.curlPerSecond = double(put.created) / secondsBetween(put.startNs, put.endNs);
    // An incomplete raw run does not fail the round; it is only printed as a note at the end of
    // runMode.
    if (raw.failed != 0 || acceptor.messages() != messages || put.failed != 0 ||
        cloud.rows() != messages) {
        figures.incomplete = QStringLiteral("acceptor %1 of %2 messages (%3 failed), libcurl %4 "
                                            "created, %5 failed")
                                 .arg(acceptor.messages())
                                 .arg(messages)
                                 .arg(raw.failed)
                                 .arg(put.created)
                                 .arg(put.failed);
    }

    // The same road with nothing but its system calls, on one thread.
    cloud.reset();
    // The cloud was reset just before, so its row count and lastRowNs cover this run only.
    BareRoad bare(cloud.baseUrl(), c_key, caFile);
    if (!bare.start()) {
        std::fprintf(stderr, "main_road: the bare road cannot listen\n");
        return false;
    }
    const PushResult barePush = pushMessages(plan, bare.port());
    waitForRows(cloud, messages, barePush.lastDoneNs, 5000);
    bare.stop();
    // Measured to the cloud's last row rather than the last send, so the upload time is included.
    figures.barePerSecond =
        double(cloud.rows()) / secondsBetween(barePush.firstSendNs, cloud.lastRowNs());
    return true;
}

// The middle value of the rounds (the mean of the two middle ones for an even count).
double median(std::vector<double> values)
{
    // Example: {3, 1, 2} sorts to 1, 2, 3 and gives 2; {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives
    // (2 + 3) / 2 = 2.5.
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template <typename Round, typename Figure>
double medianOf(const std::vector<Round>& rounds, Figure figure)
{
    std::vector<double> values;
    for (const Round& round : rounds)
        values.push_back(figure(round));
    return median(values);
}

// Holds references to main's plan and rows, which live for the whole run.
struct Setup
{
    const MessagePlan& plan;
    const std::vector<std::string>& rows;
    RoadProgram program;
    bool keep;
    int rounds;
    bool growth;
};

// One mode of the cloud, plain http or https: the raw limits, the road, the figures. Returns
// the exit status: 0, 1 when something could not run, 3 when rows were lost or duplicated or
// the road fell below half the bare road.
int runMode(const Setup& setup, bool tls)
{
    const MessagePlan& plan = setup.plan;
    // One cloud per mode, reused by every round; each measurement resets it before use.
    BenchCloud cloud(plan.machines, c_key);
    // A certificate authority of its own, made for this run and trusted by every client through
    // its CA setting, as a cloud with a private certificate would be.
    QTemporaryDir certificates;
    // Stays empty for plain http, where no certificate authority is handed to the clients.
    QString caFile;
    if (tls) {
        // The certificate files live in certificates, which is removed when runMode returns, after
        // the cloud is done with them.
        const SelfSignedCertificate authority = SelfSignedCertificate::create(certificates.path());
        if (!authority.isValid() || !cloud.useTls(authority.certificateFile.toStdString(),
                                                  authority.keyFile.toStdString())) {
            std::fprintf(stderr, "main_road: no certificate for the https cloud: %s\n",
                         qPrintable(authority.error));
            return 1;
        }
        caFile = authority.certificateFile;
    }
    if (!cloud.start()) {
        std::fprintf(stderr, "main_road: the stand-in cloud cannot listen\n");
        return 1;
    }
    std::printf("\n%s\n", tls ? "https (TLS on every connection):" : "plain http:");

    struct Round
    {
        RawFigures raw;
        RoadFigures road;
    };
    // Each round runs the raw limits and then the road back to back, so one round's figures share
    // one load of the machine.
    std::vector<Round> measured(static_cast<size_t>(setup.rounds));
    // A round that cannot run ends the mode with 1 and prints no figures.
    for (Round& round : measured) {
        if (!measureRaw(plan, setup.rows, cloud, caFile.toStdString(), round.raw) ||
            !runRoad(plan, cloud, caFile, setup.program, setup.keep, round.road))
            return 1;
    }

    line("messages sent per second:",
         number(medianOf(measured, [](const Round& r) { return r.road.sentPerSecond; })));
    line("rows received by the cloud per second:",
         number(medianOf(measured, [](const Round& r) { return r.road.rowsPerSecond; })) +
             QStringLiteral(" (first send to last row)"));
    // cpuPerThousand includes kernel time, so the kernel share printed below is cpu minus user.
    const double cpu = medianOf(measured, [](const Round& r) { return r.road.cpuPerThousand; });
    const double user = medianOf(measured, [](const Round& r) { return r.road.userPerThousand; });
    line("connector CPU seconds per 1,000 datasets:",
         number(cpu, 3) + QStringLiteral(" (user ") + number(user, 3) +
             QStringLiteral(", kernel ") + number(cpu - user, 3) + QStringLiteral(")"));
    // Peak memory is the maximum over rounds and losses and duplicates are summed, not medians, so
    // one bad round shows.
    long peakKb = 0;
    uint64_t lost = 0;
    uint64_t duplicated = 0;
    for (const Round& round : measured) {
        peakKb = std::max(peakKb, round.road.peakKb);
        lost += round.road.lost;
        duplicated += round.road.duplicated;
    }
    line("connector peak resident memory:", number(peakKb / 1024.0, 1) + QStringLiteral(" MB"));
    line("rows lost:", QString::number(lost));
    line("rows duplicated:", QString::number(duplicated));
    line("raw limit, libcurl multi PUTs per second:",
         number(medianOf(measured, [](const Round& r) { return r.raw.curlPerSecond; })));
    line("raw limit, TCP connect-send-close per second:",
         number(medianOf(measured, [](const Round& r) { return r.raw.tcpPerSecond; })));
    // Each ratio within its round, where both rates met the same load of the machine.
    line("end-to-end / lower raw limit:", number(medianOf(measured,
                                                          [](const Round& r) {
                                                              // The lower raw limit is the bottleneck; e.g.
                                                              // libcurl 20,000/s, TCP 15,000/s and road 12,000/s
                                                              // give 12,000 / 15,000 = 0.80.
                                                              return r.road.rowsPerSecond /
                                                                     std::min(r.raw.curlPerSecond,
                                                                              r.raw.tcpPerSecond);
                                                          }),
                                                 2) +
                                              QStringLiteral(" (target 0.80)"));
    line("bare road on one thread, rows per second:",
         number(medianOf(measured, [](const Round& r) { return r.raw.barePerSecond; })));
    // This ratio, unlike the one above, decides the exit status.
    const double toBare = medianOf(
        measured, [](const Round& r) { return r.road.rowsPerSecond / r.raw.barePerSecond; });
    line("end-to-end / bare road:", number(toBare, 2) + QStringLiteral(" (at least 0.50)"));

    for (const Round& round : measured) {
        if (!round.raw.incomplete.isEmpty())
            std::printf("note: raw run incomplete: %s\n", qPrintable(round.raw.incomplete));
        if (round.road.failedSends || round.road.foreign) {
            std::printf("note: %llu messages could not be sent, %llu rows were not readable\n",
                        (unsigned long long)round.road.failedSends,
                        (unsigned long long)round.road.foreign);
        }
    }
    // Connection count and warnings are reported from the last round only.
    const RoadFigures& last = measured.back().road;
    std::printf("note: the connector opened %llu connections to the cloud\n",
                (unsigned long long)last.cloudConnections);
    if (!last.warnings.isEmpty()) {
        std::printf("note: the connector logged %lld warnings, the first: %s\n",
                    (long long)last.warnings.size(), qPrintable(last.warnings.first()));
    }

    bool ok = lost == 0 && duplicated == 0;
    // Written as a negation so a NaN ratio, such as 0 / 0 when neither road delivered a row, fails
    // too.
    if (!(toBare >= 0.5)) {
        std::printf("note: the connector reached less than half the bare road's rate\n");
        ok = false;
    }
    if (setup.growth) {
        // The growth run has four times the messages with the same machines and clients, runs once
        // rather than per round, and its peak is compared with N's maximum.
        const MessagePlan bigPlan =
            MessagePlan::make(plan.messages * 4, plan.machines, plan.clients);
        RoadFigures big;
        if (!runRoad(bigPlan, cloud, caFile, setup.program, setup.keep, big))
            return 1;
        line("4N: rows received by the cloud per second:", number(big.rowsPerSecond));
        line("4N: connector peak resident memory:",
             number(big.peakKb / 1024.0, 1) + QStringLiteral(" MB (N: ") +
                 number(peakKb / 1024.0, 1) + QStringLiteral(" MB)"));
        line("4N: rows lost:", QString::number(big.lost));
        line("4N: rows duplicated:", QString::number(big.duplicated));
        // Loss or duplication in the growth run also gives 3; its rate does not affect the status.
        ok = ok && big.lost == 0 && big.duplicated == 0;
    }
    cloud.stop();
    return ok ? 0 : 3;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("main_road"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Pushes N \"tmpstatus\" messages for M machines from C clients through the real program "
        "(LwJson in, Ostrel out) to a stand-in cloud and compares the rate with the raw limits."));
    parser.addHelpOption();
    parser.addOption({{"n", "messages"}, "Messages to push (N).", "N", "50000"});
    parser.addOption({{"m", "machines"}, "Machines (M).", "M", "100"});
    parser.addOption({{"c", "clients"}, "Concurrent clients and transfers (C).", "C", "8"});
    parser.addOption({"program", "The program to run.", "path", QStringLiteral(MAIN_ROAD_PROGRAM)});
    parser.addOption({"lwjson", "The LwJson plug-in.", "path", QStringLiteral(MAIN_ROAD_LWJSON)});
    parser.addOption({"ostrel", "The Ostrel plug-in.", "path", QStringLiteral(MAIN_ROAD_OSTREL)});
    parser.addOption({{"r", "rounds"}, "Rounds to run; figures are their medians.", "K", "1"});
    parser.addOption({"growth", "Also run the road with 4N messages and compare peak memory."});
    parser.addOption({"keep", "Keep the program's temporary folder (configuration, log)."});
    parser.addOption({"mode", "The cloud's protocol: http, https or both.", "mode", "both"});
    parser.addOption({"against",
                      "Side by side: a build folder of the code to compare with (its "
                      "bin/corvane-e2e and plugins/liblwjson.so, plugins/libostrel.so); runs "
                      "pairs of the road, one of each build, in alternating order, over plain "
                      "http.",
                      "folder"});
    parser.addOption({"pairs", "Side by side: the pairs to run.", "K", "12"});
    parser.addOption({"cpus",
                      "The processors the program runs on (taskset's list, such as 2,3); the "
                      "bench's own clients and cloud keep to the others.",
                      "list"});
    parser.process(app);

    const int messages = parser.value("messages").toInt();
    const int machines = parser.value("machines").toInt();
    const int clients = parser.value("clients").toInt();
    // toInt gives 0 for text that is not a number, so such a value is rejected here with status 2.
    if (messages < 1 || machines < 1 || machines > 99999 || clients < 1) {
        std::fprintf(stderr, "main_road: N and C must be positive, M between 1 and 99999\n");
        return 2;
    }
    const RoadProgram program{parser.value("program"),
                              {parser.value("lwjson"), parser.value("ostrel")},
                              parser.value("cpus")};
    const bool keep = parser.isSet("keep");

    const int rounds = parser.value("rounds").toInt();
    if (rounds < 1) {
        std::fprintf(stderr, "main_road: the rounds must be at least 1\n");
        return 2;
    }

    // One plan for every mode and round, so all runs push the same messages.
    const MessagePlan plan = MessagePlan::make(messages, machines, clients);
    std::vector<std::string> rows;
    rows.reserve(size_t(messages));
    // Rows keep the clients' order; machine and state are read back from each message's text, and
    // stay 0 if the format does not match.
    for (const std::vector<std::string>& perClient : plan.perClient) {
        for (const std::string& message : perClient) {
            int machine = 0;
            int state = 0;
            std::sscanf(message.c_str(), "{\"table\":\"tmpstatus\",\"data\":[\"M%d\",%d]}",
                        &machine, &state);
            rows.push_back(stateRow(BenchCloud::machineName(machine), state, c_key));
        }
    }

    // The side-by-side path returns here, before the mode is checked, and ignores rounds, mode and
    // growth.
    if (parser.isSet("against")) {
        const QDir against(parser.value("against"));
        // The other build runs on the same processors as the first.
        const RoadProgram other{against.filePath(QStringLiteral("bin/corvane-e2e")),
                                {against.filePath(QStringLiteral("plugins/liblwjson.so")),
                                 against.filePath(QStringLiteral("plugins/libostrel.so"))},
                                program.cpus};
        return runSideBySide(plan, program, other, parser.value("pairs").toInt(), keep);
    }

    const QString mode = parser.value("mode");
    if (mode != QLatin1String("http") && mode != QLatin1String("https") &&
        mode != QLatin1String("both")) {
        std::fprintf(stderr, "main_road: the mode is http, https or both\n");
        return 2;
    }
    std::printf("main road: N=%d messages, M=%d machines, C=%d clients%s\n", messages, machines,
                clients,
                rounds > 1 ? qPrintable(QStringLiteral(", median of %1 rounds").arg(rounds)) : "");

    const Setup setup{plan, rows, program, keep, rounds, parser.isSet("growth")};
    int status = 0;
    // "both" runs http and then https; the status is the higher of the two, so 3 for lost rows
    // outranks 1 for a run that could not start.
    if (mode != QLatin1String("https"))
        status = qMax(status, runMode(setup, false));
    if (mode != QLatin1String("http"))
        status = qMax(status, runMode(setup, true));
    return status;
}
