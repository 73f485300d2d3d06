#pragma once

#include "loadcloud.h"
#include "loadrun.h"
#include "scenarios.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

class Report;

// What the LwJson scenarios share: the connector started against a load cloud, the wait for the
// rows, the delays of the rows stored, and the figures every scenario reports.

// The key the connector is configured with and the load cloud expects.
extern const QByteArray c_loadKey;

// Starts the cloud, then the connector against it, and gives LwJson's port; false when either
// did not start.
bool startConnector(LoadRun& run, const BenchSetup& setup, LoadCloud& cloud, const QString& timeout,
                    quint16* port);
// Waits until the cloud holds `expected` rows, or until none came for `quietMs`, and then
// until it has answered every row it holds.
void waitForRows(const LoadCloud& cloud, int expected, int quietMs);

struct Delivery
{
    int unique = 0;
    int duplicates = 0;
    std::vector<double> delays; // seconds
};

// Rows told apart by their machine and push time; delays of those pushed from `pushedFromNs`.
Delivery delivery(const std::vector<LoadCloud::Row>& rows, int64_t pushedFromNs = 0);
// The rows the cloud had stored by `storedByNs`.
Delivery deliveredBy(const std::vector<LoadCloud::Row>& rows, int64_t storedByNs);
// With `noneDropped`, that nothing was dropped is a target.
void commonFigures(Report& report, const LoadRun& run, const LoadCloud& cloud, int64_t startNs,
                   int64_t endNs, int mostDescriptorsTarget, bool noneDropped = false);
// The outages the connector told, and how many of them as "not reachable".
QString outageLines(const LoadRun& run);
// Lines about holds: of the whole queue, and of machines held on their own.
int holdLines(const LoadRun& run);

// "<prefix>1" to "<prefix><count>".
std::vector<std::string> machineNames(const char* prefix, int count);
// "p50 s / p95 s / most s".
QString delayFigures(const std::vector<double>& seconds);
// Pushes one message for each machine name, from `threads` clients side by side; the number
// LwJson took.
int pushEach(quint16 port, const std::vector<std::string>& machines, int threads);
// The rows of machines whose name starts with `prefix` (and of the table, when given).
std::vector<LoadCloud::Row> rowsOf(const std::vector<LoadCloud::Row>& rows, const QString& prefix,
                                   const QString& table = QString());
