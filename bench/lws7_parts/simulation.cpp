/*
 * Runs the part schedule simulation for `cases` consecutive seeds from firstSeed and adds up its
 * results per kind of timeline and over all. Each case is generated from its seed and run once; a
 * case with violations counts as broken for its kind and the total. Only the first five broken
 * cases are shrunk, and their shrunk cases are run again to print the violations.
 */
#include "simulation.h"

#include "plcbench.h"

#include "s7partsimulation.h"

#include <QElapsedTimer>
#include <QMap>

#include <algorithm>
#include <cstdio>

int runSimulation(int cases, quint32 firstSeed)
{
    // slowestRecoveryMs stays -1 while no result of the kind reports a larger value.
    struct Kind
    {
        int cases = 0;
        int broken = 0;
        qint64 slowestRecoveryMs = -1;
    };
    QMap<QString, Kind> kinds;
    qint64 simulatedMs = 0;
    qint64 reads = 0;
    qint64 failedReads = 0;
    qint64 connects = 0;
    qint64 failedConnects = 0;
    qint64 lines = 0;
    // Per mille, so 1000 is 100 %; the minimum over all results, printed unchanged when there are
    // no cases.
    int leastKept = 1000;
    int broken = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < cases; ++i) {
        // The seed sum wraps past the quint32 range.
        const S7SimulationCase generated = S7PartSimulation::generate(firstSeed + quint32(i));
        const S7SimulationResult result = S7PartSimulation::run(generated);
        Kind& kind = kinds[generated.kind];
        ++kind.cases;
        kind.slowestRecoveryMs = std::max(kind.slowestRecoveryMs, result.slowestRecoveryMs);
        simulatedMs += generated.runMs;
        reads += result.reads;
        failedReads += result.failedReads;
        connects += result.connects;
        failedConnects += result.failedConnects;
        lines += result.lines;
        leastKept = std::min(leastKept, result.leastKeptPerMille);
        if (result.violations.isEmpty())
            continue;
        ++kind.broken;
        // Shrinking costs further runs, so it is done only for the first five broken cases.
        if (++broken <= 5) {
            const S7SimulationCase shrunk = S7PartSimulation::shrink(generated);
            std::printf(
                "%s\n  shrunk to %s\n  %s\n", qPrintable(generated.describe()),
                qPrintable(shrunk.describe()),
                qPrintable(S7PartSimulation::run(shrunk).violations.join(QStringLiteral("\n  "))));
        }
    }
    printFigure(QStringLiteral("simulated timelines, from seed %1").arg(firstSeed),
                QStringLiteral("%1 in %2 s").arg(cases).arg(clock.elapsed() / 1000.0, 0, 'f', 1));
    for (auto it = kinds.cbegin(); it != kinds.cend(); ++it)
        printFigure(
            QStringLiteral("  %1").arg(it.key()),
            QStringLiteral("%1 cases, %2 broke a promise, slowest return: %3")
                .arg(it->cases)
                .arg(it->broken)
                .arg(it->slowestRecoveryMs < 0
                         ? QStringLiteral("-")
                         : QStringLiteral("%1 s").arg(it->slowestRecoveryMs / 1000.0, 0, 'f', 1)));
    const double hours = simulatedMs / 3600000.0;
    printFigure(QStringLiteral("simulated PLC time"), QStringLiteral("%1 h").arg(hours, 0, 'f', 1));
    printFigure(QStringLiteral("reads / of them failed"),
                QStringLiteral("%1 / %2").arg(reads).arg(failedReads));
    printFigure(QStringLiteral("connects / of them failed"),
                QStringLiteral("%1 / %2").arg(connects).arg(failedConnects));
    printFigure(QStringLiteral("warning and info lines an hour"),
                QString::number(hours > 0 ? lines / hours : 0, 'f', 0));
    printFigure(QStringLiteral("fewest reads kept beside a part that keeps failing"),
                QStringLiteral("%1 % of those without it").arg(leastKept / 10.0, 0, 'f', 1));
    printFigure(QStringLiteral("  target: every promise held in every timeline"),
                broken == 0 ? QStringLiteral("met") : QStringLiteral("NOT met (%1)").arg(broken));
    return broken == 0 ? 0 : 2;
}
