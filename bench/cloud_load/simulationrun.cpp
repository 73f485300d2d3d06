// The cloud target's deciders in virtual time over many generated fleets, larger and longer than
// the test runs: the simulation's long run.
#include "cloudsimulation.h"
#include "report.h"
#include "scenarios.h"

#include <QElapsedTimer>

#include <cstdio>

int simulateFleets(const BenchSetup& setup)
{
    QElapsedTimer took;
    took.start();
    // The case count is scaled by timeFactor but kept at least 1: 20000 × 0.01 runs 200 fleets.
    const int cases = qMax(1, int(setup.cases * setup.timeFactor));
    qint64 rows = 0;
    qint64 goodRows = 0;
    qint64 worstGoodMs = 0;
    qint64 probes = 0;
    int broken = 0;
    QStringList seeds;
    for (int i = 0; i < cases; ++i) {
        // Up to 1,000 machines, up to five minutes, up to 60 rows a second.
        const SimFleet fleet = SimFleet::generate(setup.seed + quint32(i), 1000, 300000, 60);
        CloudSimulation simulation(fleet);
        // CORVANE_SIM_TRACE=<machine> (or "all") tells what happens to that machine's rows.
        simulation.trace(qEnvironmentVariable("CORVANE_SIM_TRACE"));
        const SimResult result = simulation.run();
        rows += result.pushed;
        goodRows += result.goodRows;
        // Rows and probes are summed over the fleets, while the worst wait is the maximum over all
        // of them.
        worstGoodMs = qMax(worstGoodMs, result.worstGoodMs);
        probes += result.queueProbes;
        if (!result.ok()) {
            // The post-increment prints full descriptions only for the first three broken fleets,
            // but every broken fleet's seed is collected.
            if (broken++ < 3) {
                std::printf("%s\n%s\n", qPrintable(fleet.describe()),
                            qPrintable(result.broken.join(QLatin1Char('\n'))));
            }
            seeds.append(QString::number(fleet.seed));
        }
    }

    Report report(QStringLiteral("simulation: %1 fleets of up to 1,000 machines, up to 5 minutes "
                                 "each, from seed %2, in virtual time")
                      .arg(cases)
                      .arg(setup.seed));
    report.figure(QStringLiteral("rows / of good machines"),
                  QStringLiteral("%1 / %2").arg(rows).arg(goodRows));
    report.figure(QStringLiteral("longest a good machine's row waited (faults included)"),
                  number(worstGoodMs / 1000.0, 2) + QStringLiteral(" s"));
    report.figure(QStringLiteral("probes of the whole queue"), QString::number(probes));
    report.figure(QStringLiteral("took"),
                  number(took.elapsed() / 1000.0, 1) + QStringLiteral(" s"));
    report.target(QStringLiteral("fleets that broke a promise"), QString::number(broken),
                  QStringLiteral("none"), broken == 0);
    if (!seeds.isEmpty())
        report.note(QStringLiteral("their seeds: %1").arg(seeds.mid(0, 20).join(QLatin1Char(' '))));
    report.print();
    // The only target is that no fleet broke, so this returns 0 or 1.
    return report.missed();
}
