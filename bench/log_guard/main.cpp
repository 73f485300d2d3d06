// The log guard, measured and run long: what one line costs the message handler's guard, written
// and held back, and the simulation of tests/support/logfloods over many seeds (every input, rate
// and category, stopped cleanly or by the deadline), with its figures.
// Usage: log_guard [cases] [first seed]; 100000 cases from seed 1 by default.
#include "host/logguard.h"
#include "tests/support/logfloods/logfloods.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>

namespace {

// Nanoseconds per line of one place: the first 100 of each 10 s are written, the rest held.
void costPerLine()
{
    constexpr int lines = 2000000;
    const QString message = QStringLiteral("Key for \"zzbaof\" is enabled, a line of some 100 "
                                           "characters as the cloud target writes them")
                                .leftJustified(100, QLatin1Char('.'));
    for (const bool held : {false, true}) {
        LogGuard guard;
        QVector<LogGuard::Summary> due;
        const QMessageLogContext context("plugins/ostrel/ostrel.cpp", 330, "Ostrel::readPermission",
                                         "ostrel");
        QElapsedTimer timer;
        timer.start();
        qint64 admitted = 0;
        for (int n = 0; n < lines; ++n) {
            // Written: a new 10 s window every 100 lines. Held: all in one window.
            const qint64 ms = held ? 0 : qint64(n / 100) * 10000;
            admitted += guard.admit(QtInfoMsg, context, message, ms, &due) ? 1 : 0;
            due.clear();
        }
        const double ns = double(timer.nsecsElapsed()) / lines;
        std::printf("%-34s %8.0f ns   (%lld of %d written)\n",
                    held ? "a line held back" : "a line let through", ns, admitted, lines);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int cases = argc > 1 ? std::atoi(argv[1]) : 100000;
    const quint32 first = argc > 2 ? quint32(std::strtoul(argv[2], nullptr, 10)) : 1;

    costPerLine();

    QElapsedTimer timer;
    timer.start();
    qint64 offered = 0;
    qint64 written = 0;
    qint64 summaries = 0;
    qint64 accountLines = 0;
    int failures = 0;
    for (quint32 seed = first; seed < first + quint32(cases); ++seed) {
        const LogFloods::Case flood = LogFloods::generate(seed);
        const LogFloods::Result result = LogFloods::check(flood);
        offered += result.offered;
        written += result.written;
        summaries += result.summaries;
        accountLines += result.accountLines;
        if (result.failure.isEmpty())
            continue;
        if (++failures <= 3) {
            const LogFloods::Case smallest = LogFloods::shrink(flood);
            std::printf("FAILED seed %u: %s\nthe smallest case that fails:\n%s\n", seed,
                        qPrintable(result.failure), qPrintable(LogFloods::describe(smallest)));
        }
    }
    const double seconds = timer.elapsed() / 1000.0;
    std::printf("simulated cases:                   %8d   (seeds %u to %u)\n", cases, first,
                first + quint32(cases) - 1);
    std::printf("lines offered:                     %8lld   (%lld account lines)\n", offered,
                accountLines);
    std::printf("lines written:                     %8lld   (%.1f %%)\n", written,
                offered > 0 ? 100.0 * double(written) / double(offered) : 0.0);
    std::printf("summaries:                         %8lld\n", summaries);
    std::printf("cases failing a promise:           %8d\n", failures);
    std::printf("time:                              %8.1f s   (%.0f cases/s)\n", seconds,
                seconds > 0 ? cases / seconds : 0.0);
    return failures == 0 ? 0 : 1;
}
