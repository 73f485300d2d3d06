/*
 * Runs `cases` generated simulation cases, the i-th built from seed + i, and adds up each
 * outcome's connection, message and delivery counts. Every honest wait is kept both in
 * milliseconds and as a share of its case's bound. Each failing case is shrunk, and the smaller
 * plan is printed with the failure from running it again. After the loop, the waits and shares are
 * sorted so that percentiles can be read off by index, and three targets are checked through
 * target(), which adds each miss to `missed`.
 */
#include "simulationrun.h"

#include "floodtools.h"
#include "simcase.h"
#include "simpopulation.h"

#include <QElapsedTimer>
#include <QLoggingCategory>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace FloodTools;

int simulationRun(quint64 seed, int cases, int scale, bool verbose)
{
    // Turns off debug messages of the lwjs category, so only the figures printed below reach the
    // output.
    QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=false"));
    std::printf("\nsimulation: %d generated cases from seed %llu at scale %d, the receiver in "
                "virtual time\n",
                cases, static_cast<unsigned long long>(seed), scale);
    QElapsedTimer took;
    took.start();
    qint64 connections = 0;
    qint64 messages = 0;
    qint64 readWhole = 0;
    qint64 delivered = 0;
    qint64 counted = 0;
    qint64 beyond = 0;
    std::vector<double> ratios;
    std::vector<qint64> waits;
    int failures = 0;
    for (int i = 0; i < cases; ++i) {
        // Case i uses seed + i, so each failing case can be named by its own seed in the report
        // below.
        const SimPlan plan = makePopulation(seed + quint64(i), scale);
        const SimOutcome outcome = runSimulation(plan);
        connections += outcome.connections;
        messages += outcome.messages;
        readWhole += outcome.readWhole;
        delivered += outcome.delivered;
        counted += outcome.counted;
        // Each entry pairs a wait with its bound. The share makes cases with different bounds
        // comparable: a 800 ms wait against a 1000 ms bound gives 0.80. Only a wait strictly above
        // its bound counts as beyond, so a wait equal to its bound is within.
        for (const auto& [wait, bound] : outcome.honestWaits) {
            waits.push_back(wait);
            ratios.push_back(double(wait) / double(bound));
            if (wait > bound)
                ++beyond;
        }
        if (verbose) {
            std::printf("%s\n  %s: %d connections, %d messages, %d read whole, %d delivered, %d "
                        "counted, %d honest timed, longest %lld ms (bounds %lld and %lld ms)\n",
                        qPrintable(plan.describe()),
                        outcome.passed ? "passed" : qPrintable(outcome.failure),
                        outcome.connections, outcome.messages, outcome.readWhole, outcome.delivered,
                        outcome.counted, outcome.honestChecked,
                        static_cast<long long>(outcome.longestHonestWait),
                        static_cast<long long>(plan.firstBound()),
                        static_cast<long long>(plan.keptBound()));
        }
        if (outcome.passed)
            continue;
        ++failures;
        // The smaller plan is run again here only to print its failure next to the original's.
        const SimPlan smaller = shrinkFailure(plan);
        std::printf("FAILED seed %llu: %s\n  the smallest case that fails alike:\n%s\n  fails %s\n",
                    static_cast<unsigned long long>(plan.seed), qPrintable(outcome.failure),
                    qPrintable(smaller.describe()), qPrintable(runSimulation(smaller).failure));
    }
    std::sort(waits.begin(), waits.end());
    std::sort(ratios.begin(), ratios.end());
    // Picks the element at index share × (n − 1), truncated. With 101 sorted waits, 0.5 picks
    // index 50 and 0.99 picks index 99, the second largest. An empty vector gives 0.
    const auto at = [](const auto& sorted, double share) {
        return sorted.empty() ? 0 : sorted.at(size_t(share * double(sorted.size() - 1)));
    };
    int missed = 0;
    line(QStringLiteral("cases run"),
         QStringLiteral("%1 in %2 s").arg(cases).arg(double(took.elapsed()) / 1000.0, 0, 'f', 1));
    line(QStringLiteral("connections / messages sent"),
         QStringLiteral("%1 / %2").arg(connections).arg(messages));
    // Every whole message read must be either delivered or counted, so the target holds only when
    // the summed totals match exactly across all cases.
    target(QStringLiteral("whole messages read: delivered + counted"),
           QStringLiteral("%1: %2 + %3").arg(readWhole).arg(delivered).arg(counted),
           QStringLiteral("all"), readWhole == delivered + counted, &missed);
    line(QStringLiteral("honest messages timed"), QString::number(waits.size()));
    line(QStringLiteral("honest wait: median / p99 / longest"),
         QStringLiteral("%1 / %2 / %3 ms")
             .arg(at(waits, 0.5))
             .arg(at(waits, 0.99))
             .arg(waits.empty() ? 0 : waits.back()));
    // The printed figure is the largest share after the sort, but the target is decided by
    // `beyond`.
    target(QStringLiteral("honest wait: longest share of its case's bound"),
           QString::number(ratios.empty() ? 0.0 : ratios.back(), 'f', 2), QStringLiteral("<= 1.00"),
           beyond == 0, &missed);
    target(QStringLiteral("failing cases"), QString::number(failures), QStringLiteral("0"),
           failures == 0, &missed);
    // A failing case also makes the last target miss, so one failing case returns 2.
    return failures + missed;
}
