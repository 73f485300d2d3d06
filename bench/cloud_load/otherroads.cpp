// The DQP road (the stand-in communicator, LwDqp, Ostrel, the lean cloud answering at once) at a
// steady rate and at four times what it carries, and the main road over https under load.
#include "benchcloud.h"
#include "connectorrun.h"
#include "dqpfeed.h"
#include "loadrun.h"
#include "machinepush.h"
#include "report.h"
#include "scenarios.h"
#include "selfsignedcertificate.h"
#include "standindqpcommunicator.h"
#include "wallclock.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

const std::string c_key = "load-connector-key";
// Ten machines on the DQP road; this count sizes the cloud, the feed and the arrival lists, which
// are indexed by machine numbers 0 to 9.
constexpr int c_machines = 10;

// What one run of runDqp measured; dqpFigures prints the part both DQP reports share, and dqpRoad
// checks the rest against its targets.
struct DqpFigures
{
    uint64_t sent = 0;
    uint64_t stored = 0;
    uint64_t foreign = 0;
    uint64_t connections = 0;
    double seconds = 0;
    // Seconds from each event's send to the arrival of its row, filled only when delaysValid
    // holds.
    std::vector<double> delays;
    bool delaysValid = false;
    QString log;
    int warnings = 0;
    int mostDescriptors = 0;
    long peakKb = 0;
    std::vector<LoadRun::Sample> samples;
    // feedStartNs and feedEndNs bound the feeding alone, without the wait for rest; dqpRoad takes
    // from them the rate actually offered and the window of the last 30 s of memory samples.
    int64_t feedStartNs = 0;
    int64_t feedEndNs = 0;
    // Rows stored per second between 3 s after the start of feeding and its end.
    double carriedPerSecond = 0;
    // False when waitForRest gave up, so the stored count may miss rows still on their way.
    bool cameToRest = false;
    int dqpConnections = 0;
};

// One run of the DQP road at `perSecond` events for `seconds`.
bool runDqp(const BenchSetup& setup, double perSecond, double seconds, DqpFigures& figures)
{
    BenchCloud cloud(c_machines, c_key);
    std::vector<std::vector<int64_t>> arrivals(c_machines);
    // Arrival times are kept per machine in the order the cloud stores them; the delay pairing
    // below depends on that order.
    cloud.setRowObserver(
        [&arrivals](int machine, int, int64_t ns) { arrivals[size_t(machine)].push_back(ns); });
    // Every failure here returns false, which dqpRoad turns into -1, reported as "could not run".
    if (!cloud.start())
        return false;
    StandInDqpCommunicator communicator;
    if (!communicator.listen())
        return false;

    LoadRun run;
    run.setValue(QStringLiteral("dqp/host"), QStringLiteral("127.0.0.1"));
    run.setValue(QStringLiteral("dqp/port"), QString::number(communicator.port()));
    run.setValue(QStringLiteral("ostrel/baseurl"), QString::fromStdString(cloud.baseUrl()));
    run.setValue(QStringLiteral("ostrel/key"), QString::fromStdString(c_key));
    run.setValue(QStringLiteral("proxy/useSystemProvided"), QStringLiteral("false"));
    if (setup.keep)
        run.keepFiles();
    QString error;
    if (!run.start(setup.program, {setup.lwdqp, setup.ostrel}, QStringLiteral("starting Corvane"),
                   &error)) {
        std::fprintf(stderr, "cloud_load: %s\n", qPrintable(error));
        return false;
    }
    if (setup.keep)
        std::printf("connector files kept in %s\n", qPrintable(run.dir()));
    // Polls every 20 ms, for at most 20 s, until LwDqp has sent its SubscribedEvents request; only
    // then are the machines announced to it.
    const int64_t waitStart = nowNs();
    while (communicator.packets(QStringLiteral("Request"), QStringLiteral("SubscribedEvents"))
               .isEmpty()) {
        if (nowNs() - waitStart > int64_t(20e9)) {
            std::fprintf(stderr, "cloud_load: LwDqp did not register with the communicator\n");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    DqpFeed feed(communicator, c_machines);
    feed.announce();
    // The machines' list requests are answered before the events start.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Drops the packets of registration and of the machines' list exchange, so what the
    // communicator holds from here on belongs to the feeding.
    communicator.clearPackets();

    const int64_t start = nowNs();
    figures.feedStartNs = start;
    // Written by the sampler thread and read only after the join, so it needs no lock.
    uint64_t storedAt3 = 0;
    // Takes the row count 3 s into the feeding while feed.run blocks this thread; if the feeding
    // were shorter than 3 s, the join would still wait until the 3 s are up.
    std::thread sampler([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        storedAt3 = cloud.rows();
    });
    figures.sent = feed.run(perSecond, seconds);
    figures.feedEndNs = nowNs();
    sampler.join();
    const uint64_t storedAtEnd = cloud.rows();
    // Rows stored after the first 3 s, divided by the rest of the feeding time: with 60 s of
    // feeding, 3,000 rows at 3 s and 117,000 at the end, this gives 114,000 / 57 = 2,000 rows/s.
    figures.carriedPerSecond =
        double(storedAtEnd - storedAt3) / (double(figures.feedEndNs - start) / 1e9 - 3);

    // What is still on its way arrives: the program works until it has taken every event.
    figures.cameToRest = run.waitForRest(120000);
    // Taken after the wait for rest, so seconds covers the feeding and the drain that follows it.
    const int64_t end = nowNs();
    // Read before the communicator is closed.
    figures.dqpConnections = communicator.connectionCount();
    run.stop();
    cloud.stop();
    communicator.close();

    // Rows the cloud counts as foreign are kept out of the delivered figure and reported apart.
    figures.stored = cloud.rows() - cloud.foreignRows();
    figures.foreign = cloud.foreignRows();
    figures.connections = cloud.connections();
    figures.seconds = double(end - start) / 1e9;
    figures.log = run.logText();
    figures.warnings = run.warningLines().size();
    figures.mostDescriptors = run.mostDescriptors();
    figures.peakKb = run.peakResidentKb();
    figures.samples = run.samples();
    // Each machine's k-th row answers its k-th event while none was lost.
    figures.delaysValid = figures.stored == figures.sent;
    // The k-th row of machine m is paired with the k-th event sent for m, and the shorter list
    // bounds k: an event sent at 10.00 s whose row arrives at 10.35 s gives 0.35 s.
    if (figures.delaysValid) {
        for (int m = 0; m < c_machines; ++m) {
            const auto& sent = feed.sendTimes()[size_t(m)];
            const auto& got = arrivals[size_t(m)];
            for (size_t k = 0; k < got.size() && k < sent.size(); ++k)
                figures.delays.push_back(double(got[k] - sent[k]) / 1e9);
        }
    }
    return true;
}

// The dropped and lost-at-stop figures come from the connector's own log, not from the cloud.
void dqpFigures(Report& report, const DqpFigures& f)
{
    const uint64_t dropped = LogFigures::dropped(f.log);
    const uint64_t lost = LogFigures::lostAtStop(f.log);
    report.figure(QStringLiteral("events sent"), QString::number(f.sent));
    report.figure(QStringLiteral("connections of LwDqp to the communicator"),
                  QString::number(f.dqpConnections));
    if (!f.cameToRest)
        report.note(QStringLiteral("the connector was still busy 120 s after the last event"));
    report.figure(QStringLiteral("delivered (rows stored by the cloud)"),
                  QString::number(f.stored));
    report.figure(QStringLiteral("dropped (the connector's count)"), QString::number(dropped));
    report.figure(QStringLiteral("lost at stop (the connector's count)"), QString::number(lost));
    // Percentiles are given only when no row was missing, since a gap would pair rows with the
    // wrong events.
    if (f.delaysValid) {
        report.figure(QStringLiteral("push-to-store delay p50 / p95"),
                      number(percentile(f.delays, 0.5), 2) + QStringLiteral(" s / ") +
                          number(percentile(f.delays, 0.95), 2) + QStringLiteral(" s"));
    } else {
        report.figure(QStringLiteral("push-to-store delay p50 / p95"),
                      QStringLiteral("not measured: rows were missing"));
    }
    report.figure(QStringLiteral("rows carried per second while events came"),
                  number(f.carriedPerSecond));
    report.figure(QStringLiteral("most uploads in flight, logged by the connector"),
                  QString::number(LogFigures::mostInFlight(f.log)) +
                      QStringLiteral(" (logged from 20 on)"));
    report.figure(QStringLiteral("most descriptors of the connector"),
                  QString::number(f.mostDescriptors));
    // The rate covers the whole run, drain included: 12 warnings in 1.5 min gives 8.0 per minute.
    const double minutes = f.seconds / 60;
    report.figure(QStringLiteral("warning lines per minute"),
                  number(f.warnings / minutes, 1) +
                      QStringLiteral(" (%1 in %2 min)").arg(f.warnings).arg(number(minutes, 1)));
}

} // namespace

// Runs in three stages: 2,000 events/s for 60 s times the factor, then probes at four rising
// rates, then a flood at four times the best rate carried. Returns -1 when any run could not be
// done, otherwise the targets missed in both reports together.
int dqpRoad(const BenchSetup& setup)
{
    const double seconds = 60 * setup.timeFactor;
    DqpFigures steady;
    if (!runDqp(setup, 2000, seconds, steady))
        return -1;
    Report first(QStringLiteral("DQP road: 10 machines publishing machine states, 2,000 "
                                "events/s for %1 s, cloud answering at once")
                     .arg(number(seconds)));
    dqpFigures(first, steady);
    first.target(QStringLiteral("every event delivered"),
                 QStringLiteral("%1 of %2").arg(steady.stored).arg(steady.sent),
                 QStringLiteral("every event"), steady.stored == steady.sent);
    first.target(QStringLiteral("cloud connections accepted"), QString::number(steady.connections),
                 QStringLiteral("at most 100"), steady.connections <= 100);
    first.target(QStringLiteral("peak resident memory"),
                 number(steady.peakKb / 1024.0, 1) + QStringLiteral(" MB"),
                 QStringLiteral("under 64 MB"), steady.peakKb < 64 * 1024);
    first.print();

    // What the road carries: the most rows per second it delivers, with events offered at
    // rising rates (offered far beyond it, the time spent on events that are then dropped
    // leaves less for the uploads).
    double carried = 0;
    // Each probe feeds for 8 s at factor 1 and never for less than 5 s, which keeps the divisor of
    // carriedPerSecond at 2 s or more.
    for (const double offered : {3000.0, 6000.0, 12000.0, 24000.0}) {
        DqpFigures probe;
        if (!runDqp(setup, offered, std::max(8 * setup.timeFactor, 5.0), probe))
            return -1;
        std::printf("\nthe DQP road offered %s events/s carries %s rows/s\n",
                    qPrintable(number(offered)), qPrintable(number(probe.carriedPerSecond)));
        // The best of the probes counts, not the last: probes carrying 2,900, 5,100, 4,800 and
        // 4,200 rows/s give 5,100, and so a flood of 20,400 events/s.
        carried = std::max(carried, probe.carriedPerSecond);
    }
    const double overload = 4 * carried;
    std::printf("the DQP road carries at most about %s rows/s\n", qPrintable(number(carried)));

    DqpFigures flood;
    if (!runDqp(setup, overload, seconds, flood))
        return -1;
    Report second(QStringLiteral("DQP road at four times what it carries: %1 events/s for %2 s")
                      .arg(number(overload))
                      .arg(number(seconds)));
    // The rate actually sent, over the feeding window alone, which can fall short of the rate
    // asked for.
    second.figure(QStringLiteral("events offered per second, as sent"),
                  number(double(flood.sent) / (double(flood.feedEndNs - flood.feedStartNs) / 1e9)));
    dqpFigures(second, flood);
    second.figure(QStringLiteral("cloud connections accepted"), QString::number(flood.connections));
    second.target(QStringLiteral("peak resident memory"),
                  number(flood.peakKb / 1024.0, 1) + QStringLiteral(" MB"),
                  QStringLiteral("under 200 MB"), flood.peakKb < 200 * 1024);
    // Flat: no sample of the last 30 s of feeding above the first of them by more than 10 %.
    long atStart = 0;
    long most = 0;
    // The window is scaled by the factor like every other duration; samples after the feeding ends
    // are left out.
    const int64_t from = flood.feedEndNs - int64_t(30e9 * setup.timeFactor);
    for (const LoadRun::Sample& sample : flood.samples) {
        if (sample.ns < from || sample.ns > flood.feedEndNs)
            continue;
        // The first sample inside the window sets the base; with a first sample of 50 MB, a most
        // of 54 MB passes and 56 MB fails.
        if (atStart == 0)
            atStart = sample.residentKb;
        most = std::max(most, sample.residentKb);
    }
    // With no sample in the window, atStart stays 0 and the target counts as missed.
    second.target(QStringLiteral("resident memory over the last 30 s (first, most)"),
                  number(atStart / 1024.0, 1) + QStringLiteral(", ") + number(most / 1024.0, 1) +
                      QStringLiteral(" MB"),
                  QStringLiteral("flat (within 10 %)"), atStart > 0 && most <= atStart * 1.1);
    // Every event sent must be stored, dropped or lost at stop; the difference is printed signed,
    // so a count above what was sent shows as a negative number.
    const uint64_t counted =
        flood.stored + LogFigures::dropped(flood.log) + LogFigures::lostAtStop(flood.log);
    second.target(QStringLiteral("events not delivered and not counted"),
                  QString::number(qint64(flood.sent) - qint64(counted)),
                  QStringLiteral("every dropped row counted (0)"), counted == flood.sent);
    const double perMinute = flood.warnings / (flood.seconds / 60);
    second.target(QStringLiteral("warning lines per minute"), number(perMinute, 1),
                  QStringLiteral("at most 10"), perMinute <= 10);
    second.print();
    return first.missed() + second.missed();
}

int httpsRoad(const BenchSetup& setup)
{
    // At least 1,000 messages and 50,000 at factor 1; a factor above 1 does not raise the count.
    const int messages = std::max(1000, int(50000 * std::min(1.0, setup.timeFactor)));
    const MessagePlan plan = MessagePlan::make(messages, 100, 8);
    BenchCloud cloud(plan.machines, c_key);
    QTemporaryDir certificates;
    // The cloud serves TLS with this certificate, and the same certificate file is handed to the
    // connector.
    const SelfSignedCertificate authority = SelfSignedCertificate::create(certificates.path());
    if (!authority.isValid() ||
        !cloud.useTls(authority.certificateFile.toStdString(), authority.keyFile.toStdString()) ||
        !cloud.start()) {
        std::fprintf(stderr, "cloud_load: no https cloud: %s\n", qPrintable(authority.error));
        return -1;
    }
    ConnectorRun connector;
    if (setup.keep)
        connector.keepFiles();
    // The port on which the connector takes the machines' messages; both the connector and
    // pushMessages are given it.
    const quint16 port = freeLoopbackPort();
    QString error;
    if (!connector.start(setup.program, {setup.lwjson, setup.ostrel}, port,
                         QString::fromStdString(cloud.baseUrl()), QString::fromStdString(c_key),
                         authority.certificateFile, &error)) {
        std::fprintf(stderr, "cloud_load: %s\n", qPrintable(error));
        return -1;
    }
    const PushResult push = pushMessages(plan, port);
    const int64_t waitStart = nowNs();
    // Waits until every message is stored, or until 30 s have passed once the pushing has ended.
    while (cloud.rows() < uint64_t(messages) && nowNs() - waitStart < int64_t(30e9))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The rate runs from the first send to the last stored row, so the connector's startup is left
    // out.
    const double seconds = secondsBetween(push.firstSendNs, cloud.lastRowNs());
    // Read before stop.
    const long peakKb = connector.peakResidentKb();
    connector.stop();
    cloud.stop();

    Report report(QStringLiteral("main road over https under load: %1 messages, 100 machines, "
                                 "8 clients as fast as they go")
                      .arg(messages));
    report.figure(QStringLiteral("delivered (rows stored by the cloud)"),
                  QStringLiteral("%1 of %2").arg(cloud.rows()).arg(messages));
    report.figure(QStringLiteral("rows per second"), number(double(cloud.rows()) / seconds));
    report.figure(QStringLiteral("peak resident memory"),
                  number(peakKb / 1024.0, 1) + QStringLiteral(" MB"));
    // Connections scaled to 50,000 rows: 20 connections for 10,000 messages gives 100, just within
    // the target.
    const double per50k = double(cloud.connections()) * 50000.0 / double(messages);
    report.target(QStringLiteral("cloud connections per 50,000 rows"), number(per50k),
                  QStringLiteral("at most 100"), per50k <= 100);
    report.print();
    return report.missed();
}
