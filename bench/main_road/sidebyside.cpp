/*
 * Runs two builds of the program in alternating order against one shared BenchCloud and compares
 * their CPU use and throughput. The bench process is moved off the programs' processors before the
 * cloud starts. Each pair calls runRoad once per build and stores this build's figures at index 0
 * and the other's at index 1, whatever order they ran in. Each pair's line prints as it finishes,
 * then the medians.
 */
#include "sidebyside.h"

#include "benchcloud.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sched.h>

namespace {

// Sorts a copy of the values, so the caller's vector stays unchanged. For example, {3, 1, 2} gives
// 2, {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5, and an empty vector gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Keeps the bench's own threads (clients, cloud) off the processors the programs run on.
void keepOffProcessors(const QString& cpus)
{
    if (cpus.isEmpty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Starting from the current mask removes only the listed processors from those already
    // allowed. If the mask cannot be read, the affinity stays as it is.
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return;
    // A list such as "2,4-6" clears processors 2, 4, 5 and 6.
    for (const QString& part : cpus.split(QLatin1Char(','))) {
        const QStringList range = part.split(QLatin1Char('-'));
        const int from = range.value(0).toInt();
        const int to = range.size() > 1 ? range.value(1).toInt() : from;
        for (int cpu = from; cpu <= to; ++cpu)
            CPU_CLR(cpu, &set);
    }
    // If the list covers every allowed processor, the mask would be empty, so the affinity is left
    // unchanged.
    if (CPU_COUNT(&set) > 0)
        sched_setaffinity(0, sizeof set, &set);
}

} // namespace

int runSideBySide(const MessagePlan& plan, const RoadProgram& mine, const RoadProgram& other,
                  int pairs, bool keep)
{
    // Threads inherit their creator's affinity, so this must run before the cloud is built and
    // started.
    keepOffProcessors(mine.cpus);
    BenchCloud cloud(plan.machines, c_key);
    if (!cloud.start()) {
        std::fprintf(stderr, "main_road: the stand-in cloud cannot listen\n");
        return 1;
    }
    std::printf(
        "side by side over plain http, %d pairs%s\n", pairs,
        mine.cpus.isEmpty()
            ? ""
            : qPrintable(QStringLiteral(", both programs on processors %1").arg(mine.cpus)));
    std::printf("%-6s %-12s %10s %10s %10s %10s\n", "pair", "order", "cpu/1000", "other", "rows/s",
                "other");
    std::vector<double> cpuMine, cpuOther, rateMine, rateOther, cpuRatios, rateRatios;
    int higher = 0;
    int lower = 0;
    bool lost = false;
    for (int pair = 0; pair < pairs; ++pair) {
        RoadFigures figures[2];
        // Pair 0 runs this build first, pair 1 runs the other first, and so on.
        const bool mineFirst = pair % 2 == 0;
        for (int run = 0; run < 2; ++run) {
            const bool isMine = (run == 0) == mineFirst;
            if (!runRoad(plan, cloud, QString(), isMine ? mine : other, keep,
                         figures[isMine ? 0 : 1]))
                return 1;
        }
        for (const RoadFigures& figure : figures)
            lost = lost || figure.lost > 0 || figure.duplicated > 0;
        cpuMine.push_back(figures[0].cpuPerThousand);
        cpuOther.push_back(figures[1].cpuPerThousand);
        rateMine.push_back(figures[0].rowsPerSecond);
        rateOther.push_back(figures[1].rowsPerSecond);
        cpuRatios.push_back(figures[0].cpuPerThousand / figures[1].cpuPerThousand);
        rateRatios.push_back(figures[0].rowsPerSecond / figures[1].rowsPerSecond);
        (figures[0].cpuPerThousand > figures[1].cpuPerThousand ? higher : lower) += 1;
        std::printf("%-6d %-12s %10.4f %10.4f %10.0f %10.0f\n", pair + 1,
                    mineFirst ? "this, other" : "other, this", figures[0].cpuPerThousand,
                    figures[1].cpuPerThousand, figures[0].rowsPerSecond, figures[1].rowsPerSecond);
        // Flushing makes each line appear at once, even when stdout is a pipe or a file.
        std::fflush(stdout);
    }
    std::printf("median CPU seconds per 1,000 rows:   this %.4f, other %.4f\n", median(cpuMine),
                median(cpuOther));
    std::printf("median rows per second:              this %.0f, other %.0f\n", median(rateMine),
                median(rateOther));
    std::printf("median ratio this / other, CPU:      %.3f (higher in %d of %d pairs)\n",
                median(cpuRatios), higher, higher + lower);
    std::printf("median ratio this / other, rows/s:   %.3f\n", median(rateRatios));
    cloud.stop();
    // A lost or duplicated row in any run gives 3, even though all figures were printed.
    return lost ? 3 : 0;
}
