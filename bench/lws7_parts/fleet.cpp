/*
 * Starts a fleet of simulated PLCs on consecutive loopback addresses and gives the real program
 * the same map file for each of them. Once every PLC has been read, the whole fleet is destroyed
 * for the outage, started again, and the time until each PLC is read again is recorded. The fleet
 * is then dropped a second time, and SIGTERM follows 1.5 s later, while the program is
 * reconnecting. Finally the program's log is searched for per-PLC lines about each loss and
 * return. Returns 0, 2 when a target is missed, or 1 when setup fails.
 */
#include "fleet.h"

#include "plcbench.h"
#include "programrun.h"

#include "s7simulatedplc.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The fleet's PLCs stand on 127.0.8.10 and on.
QString fleetAddress(int n)
{
    return QStringLiteral("127.0.8.%1").arg(10 + n);
}

QString fleetName(int n)
{
    // Pads to three digits, so n = 7 gives "plc007". These are the names the log patterns below
    // catch with plc\d+.
    return QStringLiteral("plc%1").arg(n, 3, 10, QLatin1Char('0'));
}

// Clears the vector first, so a restart replaces every PLC. Each PLC gets DB 1 and DB 2 as the map
// reads them. On the first address that cannot be listened on, it returns false and keeps only the
// PLCs started so far.
bool startFleet(std::vector<std::unique_ptr<S7SimulatedPlc>>* fleet, int plcs)
{
    fleet->clear();
    for (int n = 0; n < plcs; ++n) {
        auto plc = std::make_unique<S7SimulatedPlc>();
        plc->setDataBlock(1, S7SimulatedPlc::bigEndian(2, 2));
        plc->setDataBlock(2, QByteArray(24, '\0'));
        if (!plc->start(QHostAddress(fleetAddress(n)), 102)) {
            std::fprintf(stderr, "cannot listen on %s:102: %s\n", qPrintable(fleetAddress(n)),
                         qPrintable(plc->errorString()));
            return false;
        }
        fleet->push_back(std::move(plc));
    }
    return true;
}

// The PLCs named in the log's lines that match pattern, its first group the PLC's name.
QSet<QString> plcsTold(const QString& log, const QString& pattern)
{
    QSet<QString> told;
    // Each match adds its first group to a set, so a PLC is counted once however many lines name
    // it.
    QRegularExpressionMatchIterator lines =
        QRegularExpression(pattern, QRegularExpression::MultilineOption).globalMatch(log);
    while (lines.hasNext())
        told.insert(lines.next().captured(1));
    return told;
}

} // namespace

int runFleet(int plcs, int outageSeconds)
{
    // The clamp keeps every address of fleetAddress inside the last octet.
    plcs = std::clamp(plcs, 1, 200);
    QTemporaryDir dir;
    // The map reads State from DB 1 every 500 ms and OpData from DB 2 every 1000 ms. An empty path
    // means the file could not be written.
    const QString map = writeBenchFile(
        dir, QStringLiteral("fleet.xml"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<S7><State><DB>1</DB><Offset>0</Offset>"
        "<Refresh>500</Refresh></State><OpData><DB>2</DB><Offset>0</Offset><Refresh>1000"
        "</Refresh></OpData></S7>\n");
    std::vector<std::unique_ptr<S7SimulatedPlc>> fleet;
    if (map.isEmpty() || !startFleet(&fleet, plcs))
        return 1;
    ProgramRun run;
    for (int n = 0; n < plcs; ++n) {
        run.setValue(QStringLiteral("s7/%1/xml").arg(fleetName(n)), map);
        run.setValue(QStringLiteral("s7/%1/ip").arg(fleetName(n)), fleetAddress(n));
    }
    QString error;
    if (!run.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // LwS7 starts one PLC a second.
    const auto allRead = [&fleet] {
        return std::all_of(
            fleet.begin(), fleet.end(),
            [](const std::unique_ptr<S7SimulatedPlc>& plc) { return !plc->reads().isEmpty(); });
    };
    // The deadline allows one second per PLC plus 60 s, because the program starts one PLC a
    // second. For 50 PLCs it is 110 s.
    if (!waitUntil(allRead, (plcs + 60) * 1000)) {
        std::fprintf(stderr, "not every PLC was read\n");
        return 1;
    }
    printFigure(QStringLiteral("PLCs, all read, then all lost at once for"),
                QStringLiteral("%1: %2 s").arg(plcs).arg(outageSeconds));
    // Destroying every simulated PLC at once is the outage the program has to come back from.
    fleet.clear();
    QThread::msleep(static_cast<unsigned long>(outageSeconds) * 1000);
    if (!startFleet(&fleet, plcs))
        return 1;
    QElapsedTimer back;
    back.start();
    // -1 marks a PLC not yet read again. Each PLC gets the elapsed time of the first check that
    // finds a read. The result of waitUntil is ignored, and PLCs still at -1 after 600 s are
    // reported as unread below.
    std::vector<qint64> readAgainMs(size_t(plcs), -1);
    waitUntil(
        [&] {
            bool all = true;
            for (int n = 0; n < plcs; ++n) {
                if (readAgainMs[size_t(n)] < 0 && !fleet[size_t(n)]->reads().isEmpty())
                    readAgainMs[size_t(n)] = back.elapsed();
                all = all && readAgainMs[size_t(n)] >= 0;
            }
            return all;
        },
        600000);
    // When any PLC is unread, only the unread count is printed, so a max taken over a mix of -1
    // and real times is never shown.
    const qint64 slowest = *std::max_element(readAgainMs.begin(), readAgainMs.end());
    const int unread = int(std::count(readAgainMs.begin(), readAgainMs.end(), qint64(-1)));
    printFigure(QStringLiteral("back: the slowest PLC read again after"),
                unread > 0 ? QStringLiteral("%1 PLCs never within 600 s").arg(unread)
                           : QStringLiteral("%1 s").arg(slowest / 1000.0, 0, 'f', 1));
    // Time for the lines of the return, then all lost again and SIGTERM amid the reconnects.
    QThread::msleep(2000);
    fleet.clear();
    QThread::msleep(1500);
    // The value is what terminate returns after waiting up to 60000 ms. A negative value or more
    // than 10 s misses the stop target below.
    const qint64 stopMs = run.terminate(60000);
    printFigure(
        QStringLiteral("lost again, SIGTERM 1.5 s later: exit after"),
        QStringLiteral("%1 s, status %2").arg(stopMs / 1000.0, 0, 'f', 2).arg(run.exitCode()));

    const QString log = run.logText();
    // A PLC counts once its name appears in at least one loss line. Returns count the "answers
    // again after N failed connections" lines the same way.
    const int lost =
        plcsTold(log, QStringLiteral("WARNING lwS7: \"(plc\\d+): Couldn't connect\\.")).size();
    const int answered =
        plcsTold(log, QStringLiteral("WARNING lwS7: \"(plc\\d+): The PLC answers again after "
                                     "\\d+ failed connections"))
            .size();
    // These are summary lines whose first left-out line is a loss or a return. They are only
    // counted, and a PLC named only inside such a summary is not credited by plcsTold above.
    const int gathered = int(log.count(QRegularExpression(
        QStringLiteral("lwS7: \\d+ lines of one kind left out.*the first: \"plc\\d+: (Couldn't "
                       "connect|The PLC answers)"))));
    printFigure(QStringLiteral("PLCs whose loss the log tells"),
                QStringLiteral("%1 of %2").arg(lost).arg(plcs));
    printFigure(QStringLiteral("PLCs whose return the log tells"),
                QStringLiteral("%1 of %2").arg(answered).arg(plcs));
    printFigure(QStringLiteral("summaries of such lines"), QString::number(gathered));
    const bool told = lost == plcs && answered == plcs;
    const bool stopped = stopMs >= 0 && stopMs <= 10000 && run.exitCode() == 0;
    // Returns 0 only when every PLC's loss and return were told and the program exited with status
    // 0 within 10 s.
    return told && stopped ? 0 : 2;
}
