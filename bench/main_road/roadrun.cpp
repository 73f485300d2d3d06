/*
 * Runs the real program once against the cloud and measures it. runRoad resets the cloud, starts
 * the program on a free loopback port, reads its CPU times, pushes the plan, waits for the rows
 * through waitForRows and reads the CPU times again. From these it derives the rates, CPU seconds
 * per thousand messages, peak memory and lost and duplicated rows per machine and state, then
 * stops the program and gathers its WARNING and CRITICAL log lines.
 */
#include "roadrun.h"

#include "connectorrun.h"
#include "wallclock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

const std::string c_key = "bench-connector-key";

void waitForRows(const BenchCloud& cloud, uint64_t expected, int64_t sinceNs, int quietMs)
{
    for (;;) {
        if (cloud.rows() >= expected)
            return;
        // Quiet time runs from the later of the last row and sinceNs; e.g. with quietMs 5000 and
        // no row at all, it returns 5 s after the last send.
        const int64_t last = std::max(cloud.lastRowNs(), sinceNs);
        if (nowNs() - last > int64_t(quietMs) * 1000000)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool runRoad(const MessagePlan& plan, BenchCloud& cloud, const QString& caFile,
             const RoadProgram& program, bool keep, RoadFigures& figures)
{
    cloud.reset();
    // Read before the run so the figure counts only connections opened during it.
    const uint64_t connectionsBefore = cloud.connections();
    ConnectorRun connector;
    if (keep)
        connector.keepFiles();
    const quint16 port = freeLoopbackPort();
    QString error;
    connector.setCpus(program.cpus);
    if (!connector.start(program.program, program.plugins, port,
                         QString::fromStdString(cloud.baseUrl()), QString::fromStdString(c_key),
                         caFile, &error)) {
        std::fprintf(stderr, "main_road: %s\n", qPrintable(error));
        return false;
    }
    if (keep)
        std::printf("connector files kept in %s\n", qPrintable(connector.dir()));

    // The CPU times bracket the push and the wait only, leaving out the program's start.
    const ConnectorRun::CpuTimes cpuBefore = connector.cpuTimes();
    const PushResult push = pushMessages(plan, port);
    waitForRows(cloud, uint64_t(plan.messages), push.lastDoneNs, 5000);
    const ConnectorRun::CpuTimes cpuAfter = connector.cpuTimes();

    figures.messages = plan.messages;
    figures.sentPerSecond =
        double(push.delivered) / secondsBetween(push.firstSendNs, push.lastDoneNs);
    const int64_t lastRow = cloud.lastRowNs();
    figures.rows = cloud.rows();
    // Zero when no row came after the first send, so the span is never zero or negative.
    figures.rowsPerSecond = lastRow > push.firstSendNs
                                ? double(figures.rows) / secondsBetween(push.firstSendNs, lastRow)
                                : 0;
    const double user = cpuAfter.user - cpuBefore.user;
    const double system = cpuAfter.system - cpuBefore.system;
    figures.cpuPerThousand = (user + system) * 1000.0 / plan.messages;
    figures.userPerThousand = user * 1000.0 / plan.messages;
    figures.peakKb = connector.peakResidentKb();
    figures.foreign = cloud.foreignRows();
    figures.failedSends = push.failed;
    figures.cloudConnections = cloud.connections() - connectionsBefore;
    for (int machine = 0; machine < plan.machines; ++machine) {
        for (int state = 1; state <= 7; ++state) {
            const uint32_t expected = plan.expectedRows(machine, state);
            const uint32_t got = cloud.rowCount(machine, state);
            // Counted per machine and state, so a lost row in one cell and a duplicate in another
            // do not cancel; e.g. 3 expected and 1 got adds 2 lost.
            if (got < expected)
                figures.lost += expected - got;
            else
                figures.duplicated += got - expected;
        }
    }
    // Stopped before its log is read for warnings.
    connector.stop();
    figures.warnings = connector.logLines(QStringLiteral("WARNING")) +
                       connector.logLines(QStringLiteral("CRITICAL"));
    return true;
}
