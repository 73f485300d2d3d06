#pragma once

#include "benchcloud.h"
#include "machinepush.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>

// The key every run of the road configures and the bench cloud hands out.
extern const std::string c_key;

// What one run of the real program on the road measured.
struct RoadFigures
{
    int messages = 0;
    double sentPerSecond = 0;
    double rowsPerSecond = 0;
    double cpuPerThousand = 0;
    double userPerThousand = 0;
    long peakKb = 0;
    uint64_t rows = 0;
    uint64_t lost = 0;
    uint64_t duplicated = 0;
    uint64_t foreign = 0;
    uint64_t failedSends = 0;
    uint64_t cloudConnections = 0;
    QStringList warnings;
};

// The program and plug-ins of one build, and the processors its program may run on (empty: any).
struct RoadProgram
{
    QString program;
    QStringList plugins;
    QString cpus;
};

// Waits until every expected row is in, or until no row has come for `quietMs`.
void waitForRows(const BenchCloud& cloud, uint64_t expected, int64_t sinceNs, int quietMs);
// Runs the real program on the plan against the cloud; false when it could not run.
bool runRoad(const MessagePlan& plan, BenchCloud& cloud, const QString& caFile,
             const RoadProgram& program, bool keep, RoadFigures& figures);
