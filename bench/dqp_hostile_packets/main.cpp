// DQP packets from a hostile communicator through the real program: LwDqp and the recording fake
// target, against the stand-in DQP communicator, with a machine whose state events reach the
// target. Prints
//  - for every form a peer can give a state event whose serial number is an entity reference
//    (see HostileDeclarations::byteForms; an entity bomb among them, and one of 1.8 MB), whether
//    entity text showed anywhere (console, log file) and whether the next state event arrived on
//    the same connection; then the program's peak resident memory;
//  - packets that went beyond what was bounded before: a URI of 1 MB used by 1,200 siblings, 32
//    long URIs under tags of 256 prefixed attributes, an event of 17 levels that each declare a
//    namespace;
//  - for every shape of packet that costs the reader most within its bounds (DqpPacketShapes),
//    beside the records and inside a state event (which LwDqp reads too), at 1, 8 and 16 MiB:
//    the seconds until the state behind it arrived (the median of five rounds below 16 MiB), the
//    peak resident memory while it was read, and the ratio of the 8 MiB time to the 1 MiB time,
//    against the targets;
//  - the time from SIGTERM to the program's end, and its exit code, beside four CPU hogs on the
//    two cores the program is pinned to: 5 s after the slowest of those shapes at 16 MiB, and
//    behind the 16 MiB packet of long URIs.
// Run by hand on a build without sanitizers, never by ctest:
//   build-rel/bin/dqp_hostile_packets [--shapes-only] [--no-stops] [--sizes 1,8,16]
//                                     [--shape <part of a shape's name>]
#include "bench/procstatus.h"
#include "dqppacketshapes.h"
#include "hostiledeclarations.h"
#include "hostilerun.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace {

using DqpPacketShapes::Place;

const int c_mib = 1024 * 1024;
// Just within the 16 MiB a packet may hold.
const int c_largest = 16 * c_mib - 4096;
const qint64 c_targetMs = 5000;
const double c_targetMb = 250;
const double c_targetRatio = 10;

QString mb(long kb)
{
    return QStringLiteral("%1 MB").arg(double(kb) * 1024.0 / 1e6, 0, 'f', 1);
}

QString eventElement(const QString& content)
{
    return QStringLiteral("<EventRaised ID=\"1\"><Event TYPE=\"LATHEWATCH_STATE\" GROUP=\"Plant\" "
                          "DEVICE_TYPE=\"Lathewatch\" DEVICE_NAME=\"M7\">%1</Event></EventRaised>")
        .arg(content);
}

void hostileForms()
{
    HostileRun bench;
    const long startKb = statusKb(bench.run.processId(), "VmHWM:");
    const QString event = eventElement(QStringLiteral("<SERIALNO>%1</SERIALNO><STATUS>5</STATUS>"));
    auto documents = HostileDeclarations::dtdDocuments(QStringLiteral("Packet"), event);
    // A bomb of 1.8 MB: its references alone would expand to 640 bytes each.
    QString references;
    for (int i = 0; i < 450000; ++i)
        references += QStringLiteral("&f;");
    documents.append({QStringLiteral("entity bomb of 1.8 MB"),
                      QStringLiteral("<!DOCTYPE Packet [<!ENTITY l \"LAUGH\"><!ENTITY e "
                                     "\"&l;&l;&l;&l;\"><!ENTITY f \"&e;&e;&e;&e;\">]><Packet>%1"
                                     "</Packet>")
                          .arg(event.arg(references))});
    int forms = 0;
    int missing = 0;
    for (const auto& document : documents) {
        for (const HostileDeclarations::Form& form :
             HostileDeclarations::byteForms(document.second)) {
            ++forms;
            bench.communicator.sendPacket(form.bytes);
            if (!bench.nextStateArrives()) {
                ++missing;
                std::printf("  next state missing after %s: %s\n", qPrintable(document.first),
                            qPrintable(form.name));
            }
        }
    }
    // The first of the largest form, split over three writes.
    const QByteArray largest = HostileDeclarations::declaring(QStringLiteral("UTF-8")).toUtf8() +
                               HostileDeclarations::codeUnits(documents.last().second, 2, false);
    const QByteArray framed = [&largest] {
        QByteArray frame("\x02\x01", 2);
        for (int shift = 24; shift >= 0; shift -= 8)
            frame += char((largest.size() >> shift) & 0xff);
        return frame + largest + "\x03";
    }();
    const int third = framed.size() / 3;
    bench.communicator.sendRaw(framed.left(third));
    QThread::msleep(50);
    bench.communicator.sendRaw(framed.mid(third, third));
    QThread::msleep(50);
    bench.communicator.sendRaw(framed.mid(2 * third));
    ++forms;
    if (!bench.nextStateArrives())
        ++missing;
    const long peakKb = statusKb(bench.run.processId(), "VmHWM:");
    const QString seen = bench.run.output() + bench.run.errorOutput() + bench.run.logText();
    std::printf("hostile forms: %d (each followed by a state event on the same connection)\n",
                forms);
    std::printf("  next state arrived after every form: %s (%d missing); connections: %d\n",
                missing == 0 ? "yes" : "no", missing, bench.communicator.connectionCount());
    std::printf("  entity text in console or log: %s\n",
                seen.contains(QStringLiteral("LAUGH")) ? "YES" : "none");
    std::printf("  peak resident memory: %s at the start, %s after all forms\n",
                qPrintable(mb(startKb)), qPrintable(mb(peakKb)));
}

void print(const char* name, const HostileRun::Cost& cost, int bytes)
{
    std::printf("  %-72s %9d bytes %8.2f s %7.1f MB\n", name, bytes, double(cost.ms) / 1000.0,
                cost.peakMb);
}

void findings()
{
    HostileRun bench;
    std::printf("packets beyond the bounds (time until the state behind arrived, peak memory):\n");
    const int mib = c_mib;
    print("1 MiB: a URI of 1 MB on the packet, 1,200 siblings use it (refused)",
          bench.costOf(
              [mib](int status) { return DqpPacketShapes::longUriSiblings(mib, 1200, status); }, 0),
          c_mib);
    print("4 MiB: 32 URIs of 8,000 characters, tags of 256 attributes (refused)",
          bench.costOf([mib](int status) { return DqpPacketShapes::longUris(4 * mib, status); }, 0),
          4 * c_mib);
    const HostileRun::Cost valid = bench.costOf(&DqpPacketShapes::seventeenLevels);
    print("an event of 17 levels, each declaring a namespace (arrives)", valid,
          DqpPacketShapes::seventeenLevels(5).size());
    std::printf("  the 17-level event arrived: %s\n", valid.ms >= 0 ? "yes" : "NO");
}

struct ShapeCost
{
    QString name;
    Place place;
    QVector<HostileRun::Cost> costs;
};

QVector<ShapeCost> shapeCosts(const QVector<int>& sizes, const QString& only)
{
    HostileRun bench;
    std::printf("shapes (time until the state behind the packet arrived, peak memory):\n");
    std::printf("  %-72s", "");
    for (const int size : sizes)
        std::printf("  %15s", qPrintable(QStringLiteral("%1 MiB").arg(size)));
    std::printf("   8/1\n");
    QVector<ShapeCost> results;
    for (const DqpPacketShapes::Shape& shape : DqpPacketShapes::shapes()) {
        if (!only.isEmpty() && !shape.name.contains(only))
            continue;
        for (const Place place : {Place::BesideRecords, Place::InEvent}) {
            ShapeCost result{shape.name + (place == Place::InEvent
                                               ? QStringLiteral(", in an event")
                                               : QStringLiteral(", beside the records")),
                             place,
                             {}};
            std::printf("  %-72s", qPrintable(result.name));
            std::fflush(stdout);
            // Five rounds over the sizes below 16 MiB, taking the median of each: a ratio of
            // times that other work on the machine stretches now and then would say little,
            // and taken in turns, both sizes meet the same times of the machine.
            QVector<QVector<HostileRun::Cost>> runs(sizes.size());
            for (int round = 0; round < 5; ++round) {
                for (int i = 0; i < sizes.size(); ++i) {
                    if (sizes.at(i) >= 16 && round > 0)
                        continue;
                    const int bytes = sizes.at(i) >= 16 ? c_largest : sizes.at(i) * c_mib;
                    runs[i] << bench.costOf([&shape, place, bytes](int status) {
                        return DqpPacketShapes::packet(shape, place, bytes, status);
                    });
                }
            }
            for (QVector<HostileRun::Cost>& sized : runs) {
                std::sort(sized.begin(), sized.end(),
                          [](const HostileRun::Cost& a, const HostileRun::Cost& b) {
                              return a.ms < b.ms;
                          });
                HostileRun::Cost cost = sized.at(sized.size() / 2);
                for (const HostileRun::Cost& run : sized) {
                    if (run.ms < 0)
                        cost.ms = -1;
                    cost.peakMb = qMax(cost.peakMb, run.peakMb);
                }
                result.costs << cost;
                std::printf("  %6.2f s %4.0f MB", double(cost.ms) / 1000.0, cost.peakMb);
            }
            const int one = sizes.indexOf(1);
            const int eight = sizes.indexOf(8);
            if (one >= 0 && eight >= 0 && result.costs.at(one).ms > 0)
                std::printf("  %5.1f", double(result.costs.at(eight).ms) / result.costs.at(one).ms);
            std::printf("\n");
            results << result;
        }
    }
    return results;
}

void judge(const QVector<ShapeCost>& results, const QVector<int>& sizes)
{
    const int largest = sizes.indexOf(16);
    const int one = sizes.indexOf(1);
    const int eight = sizes.indexOf(8);
    int missed = 0;
    for (const ShapeCost& result : results) {
        QStringList misses;
        if (largest >= 0) {
            const HostileRun::Cost cost = result.costs.at(largest);
            if (cost.ms < 0 || cost.ms > c_targetMs)
                misses << QStringLiteral("%1 ms at 16 MiB").arg(cost.ms);
            if (cost.peakMb > c_targetMb)
                misses << QStringLiteral("%1 MB at 16 MiB").arg(cost.peakMb);
        }
        if (one >= 0 && eight >= 0 && result.costs.at(one).ms > 0 &&
            double(result.costs.at(eight).ms) / result.costs.at(one).ms > c_targetRatio)
            misses << QStringLiteral("8/1 ratio above %1").arg(c_targetRatio);
        if (!misses.isEmpty()) {
            ++missed;
            std::printf("  target missed by %s: %s\n", qPrintable(result.name),
                        qPrintable(misses.join(QStringLiteral(", "))));
        }
    }
    std::printf("  targets (16 MiB read in at most 5 s with at most 250 MB, 8/1 ratio at most 10): "
                "%s\n",
                missed == 0 ? "met by every shape" : "MISSED");
}

// SIGTERM after `delayMs` (or at once), with the program and four CPU hogs on two cores.
void stopOnBusyCores(const char* name, const QByteArray& bytes, int delayMs)
{
    HostileRun bench;
    HostileRun::require(bench.pinToTwoCores(), "the program cannot be pinned");
    CpuHogs hogs;
    bench.communicator.sendPacket(bytes);
    if (delayMs > 0)
        QThread::msleep(delayMs);
    const QPair<qint64, int> stop = bench.stop();
    std::printf("  %-72s exit %d after %lld ms\n", name, stop.second,
                static_cast<long long>(stop.first));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qputenv("CORVANE_BUILD_DIR", DQP_HOSTILE_PACKETS_BUILD_DIR);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption shapesOnly(QStringLiteral("shapes-only"),
                                        QStringLiteral("Only the shapes and the stops."));
    const QCommandLineOption sizesOption(QStringLiteral("sizes"),
                                         QStringLiteral("Packet sizes of the shapes in MiB."),
                                         QStringLiteral("list"), QStringLiteral("1,8,16"));
    const QCommandLineOption shapeOption(QStringLiteral("shape"),
                                         QStringLiteral("Only the shapes whose name holds this."),
                                         QStringLiteral("text"));
    const QCommandLineOption noStops(QStringLiteral("no-stops"), QStringLiteral("No stops."));
    parser.addOption(shapesOnly);
    parser.addOption(sizesOption);
    parser.addOption(shapeOption);
    parser.addOption(noStops);
    parser.process(app);
    QVector<int> sizes;
    for (const QString& size : parser.value(sizesOption).split(QLatin1Char(',')))
        sizes << size.toInt();

    if (!parser.isSet(shapesOnly)) {
        hostileForms();
        findings();
    }
    const QVector<ShapeCost> results = shapeCosts(sizes, parser.value(shapeOption));
    judge(results, sizes);
    if (parser.isSet(noStops))
        return 0;

    // The slowest shape at the largest size.
    const ShapeCost* slowest = nullptr;
    for (const ShapeCost& result : results) {
        if (!slowest || result.costs.last().ms > slowest->costs.last().ms)
            slowest = &result;
    }
    std::printf("stops (SIGTERM), the program and four CPU hogs on two cores:\n");
    const DqpPacketShapes::Shape* shape = nullptr;
    const QVector<DqpPacketShapes::Shape> shapes = DqpPacketShapes::shapes();
    for (const DqpPacketShapes::Shape& candidate : shapes) {
        if (slowest && slowest->name.startsWith(candidate.name + QLatin1Char(',')))
            shape = &candidate;
    }
    if (shape) {
        std::printf("  the slowest shape at 16 MiB: %s\n", qPrintable(slowest->name));
        stopOnBusyCores("5 s after the slowest shape at 16 MiB",
                        DqpPacketShapes::packet(*shape, slowest->place, c_largest), 5000);
    }
    stopOnBusyCores("at once behind the 16 MiB packet of long URIs",
                    DqpPacketShapes::longUris(c_largest, 5), 0);
    stopOnBusyCores("5 s after the 16 MiB packet of long URIs",
                    DqpPacketShapes::longUris(c_largest, 5), 5000);
    stopOnBusyCores("at once behind a URI of 16 MB used by 1,200 siblings",
                    DqpPacketShapes::longUriSiblings(c_largest, 1200, 5), 0);
    return 0;
}
