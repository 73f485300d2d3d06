// LwS7 in the real program against simulated PLCs on 127.0.7.N, port 102 (needs root), run by
// hand, never by ctest:
//   build/bin/lws7_parts [--seconds 40] [--tries 4]
//
// Parts: two PLCs with the shipped example map for --seconds; the second map has one condition
// more, a DINT at offset 300, while both PLCs hold 246 bytes in DB103, so the second PLC refuses
// every read of its condition block. Conditions are read every 500 ms, every other part every
// 1000 ms. Prints the reads of each part that reached each PLC and the datasets of each machine
// that passed the chain.
//
// Stop: a PLC whose map has one condition block of 2178 bytes (ten PDUs at PDU 240) and that
// answers each PDU after 2.0 s. --tries times: the program starts, its first read reaches the
// PLC, SIGTERM follows after a random time within the next 20 s; prints the time from the signal
// to the program's end and its exit status.
//
// The exit status is 0 when the second PLC's operating data and maintenance were read at least
// half as often as the first's and its GeneralV1 and both maintenance datasets passed the chain,
// and every stop ended with status 0 within 4.5 s; 2 when not, 1 when a part could not run.
#include "programrun.h"

#include "s7simulatedplc.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

const int c_stopTargetMs = 4500;

void line(const QString& label, const QString& value)
{
    std::printf("%-52s %s\n", qPrintable(label), qPrintable(value));
    std::fflush(stdout);
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// The example map with the refreshes of this run, and the extra condition when asked.
QByteArray exampleMap(bool conditionPastTheBlock)
{
    QFile file(QStringLiteral(LWS7_PARTS_EXAMPLE_MAP));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QString map = QString::fromUtf8(file.readAll());
    map.replace(QRegularExpression(QStringLiteral("<Refresh>\\d+</Refresh>")),
                QStringLiteral("<Refresh>1000</Refresh>"));
    const int conditions = map.indexOf(QStringLiteral("<ConditionComponents>"));
    map.replace(map.indexOf(QStringLiteral("<Refresh>1000</Refresh>"), conditions), 23,
                QStringLiteral("<Refresh>500</Refresh>"));
    if (conditionPastTheBlock)
        map.replace(QStringLiteral("</ConditionComponents>"),
                    QStringLiteral("<ConditionComponent ID=\"C4\"><Name LANG=\"EN\">Counter</Name>"
                                   "<Values DATATYPE=\"DINT\" OFFSET=\"300\"/>"
                                   "</ConditionComponent></ConditionComponents>"));
    return map.toUtf8();
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return file.fileName();
}

bool startPlc(S7SimulatedPlc* plc, int n)
{
    const QString address = QStringLiteral("127.0.7.%1").arg(n);
    if (plc->start(QHostAddress(address), 102))
        return true;
    std::fprintf(stderr, "cannot listen on %s:102: %s\n", qPrintable(address),
                 qPrintable(plc->errorString()));
    return false;
}

// What the example map reads: state and operating data in DB100, notifications in DB101, one
// maintenance record in DB102, conditions in DB103.
void fillExampleBlocks(S7SimulatedPlc* plc)
{
    plc->setDataBlock(100, S7SimulatedPlc::bigEndian(2, 2) + S7SimulatedPlc::bigEndian(7200, 4) +
                               QByteArray(20, '\0'));
    plc->setDataBlock(101, QByteArray::fromHex("0100"));
    plc->setDataBlock(102, S7SimulatedPlc::bigEndian(0, 2) + S7SimulatedPlc::bigEndian(600, 4) +
                               S7SimulatedPlc::bigEndian(900, 4) + QByteArray(4, '\0') +
                               S7SimulatedPlc::bigEndian(90, 4) +
                               S7SimulatedPlc::bigEndian(300, 4));
    plc->setDataBlock(103, QByteArray(246, '\0'));
}

int readsOf(const S7SimulatedPlc& plc, int db, int start = -1)
{
    int count = 0;
    for (const auto& read : plc.reads())
        count += read.db == db && (start < 0 || read.start == start) ? 1 : 0;
    return count;
}

int parts(int seconds)
{
    QTemporaryDir dir;
    S7SimulatedPlc honest;
    S7SimulatedPlc refusing;
    if (!startPlc(&honest, 101) || !startPlc(&refusing, 102))
        return 1;
    fillExampleBlocks(&honest);
    fillExampleBlocks(&refusing);

    ProgramRun run;
    run.setValue(QStringLiteral("core/log"),
                 QStringLiteral("\"*.debug=false;dataset.debug=true\""));
    // Lists and operating data leave the chain as they come.
    run.setValue(QStringLiteral("limit/waitTime"), QStringLiteral("0"));
    const QStringList machines{QStringLiteral("plc1"), QStringLiteral("plc2")};
    for (int i = 0; i < 2; ++i) {
        const QString name = machines.at(i);
        run.setValue(QStringLiteral("s7/%1/xml").arg(name),
                     writeFile(dir, name + QStringLiteral(".xml"), exampleMap(i == 1)));
        run.setValue(QStringLiteral("s7/%1/ip").arg(name),
                     QStringLiteral("127.0.7.%1").arg(101 + i));
        run.setValue(QStringLiteral("s7/%1/language").arg(name), QStringLiteral("EN"));
    }
    QString error;
    if (!run.start(QStringLiteral(LWS7_PARTS_PROGRAM), QStringLiteral(LWS7_PARTS_PLUGIN), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    line(QStringLiteral("refresh: conditions / every other part"), QStringLiteral("500 / 1000 ms"));
    line(QStringLiteral("run"), QStringLiteral("%1 s").arg(seconds));
    QThread::sleep(static_cast<unsigned long>(seconds));
    const qint64 stopMs = run.terminate(30000);

    const QString log = run.logText();
    const QRegularExpression dataset(
        QStringLiteral("Maschine: \\\\?\"?(plc\\d)\\\\?\"? Dataset: (\\w+)"));
    QMap<QString, QMap<QString, int>> datasets;
    for (auto match = dataset.globalMatch(log); match.hasNext();) {
        const auto found = match.next();
        ++datasets[found.captured(1)][found.captured(2)];
    }
    const S7SimulatedPlc* plcs[] = {&honest, &refusing};
    for (int i = 0; i < 2; ++i) {
        const S7SimulatedPlc& plc = *plcs[i];
        const QString name = machines.at(i) + (i == 0 ? QStringLiteral(" (example map)")
                                                      : QStringLiteral(" (DINT at offset 300)"));
        line(name + QStringLiteral(": reads of state"), QString::number(readsOf(plc, 100, 0)));
        line(QStringLiteral("  operating data"), QString::number(readsOf(plc, 100, 2)));
        line(QStringLiteral("  notifications"), QString::number(readsOf(plc, 101)));
        line(QStringLiteral("  maintenance"), QString::number(readsOf(plc, 102)));
        line(QStringLiteral("  conditions (all refused on plc2)"),
             QString::number(readsOf(plc, 103)));
        line(QStringLiteral("  connections"), QString::number(plc.connectionCount()));
        QStringList sent;
        const auto types = datasets.value(machines.at(i));
        for (auto it = types.cbegin(); it != types.cend(); ++it)
            sent.append(QStringLiteral("%1 %2").arg(it.key()).arg(it.value()));
        line(QStringLiteral("  datasets"), sent.join(QStringLiteral(", ")));
    }
    const auto plc2Types = datasets.value(machines.at(1));
    const bool met = 2 * readsOf(refusing, 100, 2) >= readsOf(honest, 100, 2) &&
                     2 * readsOf(refusing, 102) >= readsOf(honest, 102) &&
                     plc2Types.contains(QStringLiteral("GeneralV1")) &&
                     plc2Types.contains(QStringLiteral("MaintenanceDefinitionsV1")) &&
                     plc2Types.contains(QStringLiteral("MaintenanceDatasV1"));
    line(QStringLiteral("plc2: half of plc1's operating data and maintenance"),
         met ? QStringLiteral("met, with GeneralV1 and both maintenance datasets")
             : QStringLiteral("NOT met"));
    const int warned = log.count(QStringLiteral("failed 3 reads in a row"));
    line(QStringLiteral("lines: a part failed reads in a row"), QString::number(warned));
    line(QStringLiteral("SIGTERM to exit"),
         QStringLiteral("%1 ms, status %2").arg(stopMs).arg(run.exitCode()));
    return met ? 0 : 2;
}

int stops(int tries)
{
    QTemporaryDir dir;
    S7SimulatedPlc plc;
    if (!startPlc(&plc, 103))
        return 1;
    plc.setPduLength(240);
    plc.setDataBlock(103, QByteArray(2178, 'a'));
    plc.setFault(S7SimulatedPlc::Fault::DelayAnswer, 2000);
    const QString map = writeFile(
        dir, QStringLiteral("slow.xml"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<S7><ConditionComponents><DB>103</DB>"
        "<Offset>0</Offset><Refresh>1000</Refresh><ConditionComponent ID=\"C1\">"
        "<Values DATATYPE=\"CHAR\" SIZE=\"2178\"/></ConditionComponent></ConditionComponents>"
        "</S7>\n");
    line(QStringLiteral("stop behind a read of 10 PDUs, each answered after"),
         QStringLiteral("2.0 s"));
    int within = 0;
    for (int t = 1; t <= tries; ++t) {
        plc.clearReads();
        ProgramRun run;
        run.setValue(QStringLiteral("s7/slow/xml"), map);
        run.setValue(QStringLiteral("s7/slow/ip"), QStringLiteral("127.0.7.103"));
        QString error;
        if (!run.start(QStringLiteral(LWS7_PARTS_PROGRAM), QStringLiteral(LWS7_PARTS_PLUGIN),
                       &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        if (!waitFor([&plc] { return !plc.reads().isEmpty(); }, 30000)) {
            std::fprintf(stderr, "the program never read from the PLC\n");
            return 1;
        }
        const int delayMs = int(QRandomGenerator::global()->bounded(20000));
        QThread::msleep(static_cast<unsigned long>(delayMs));
        const int pdus = plc.reads().size();
        const qint64 stopMs = run.terminate(120000);
        const bool ok = stopMs >= 0 && stopMs <= c_stopTargetMs && run.exitCode() == 0;
        within += ok ? 1 : 0;
        line(QStringLiteral("try %1: SIGTERM %2 s after the first PDU (PDU %3 in flight)")
                 .arg(t)
                 .arg(delayMs / 1000.0, 0, 'f', 1)
                 .arg(pdus),
             QStringLiteral("exit after %1 s, status %2")
                 .arg(stopMs / 1000.0, 0, 'f', 2)
                 .arg(run.exitCode()));
    }
    line(QStringLiteral("tries that exited with 0 within 4.5 s"),
         QStringLiteral("%1 of %2").arg(within).arg(tries));
    return within == tries ? 0 : 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Length of the parts run."),
                      QStringLiteral("seconds"), QStringLiteral("40")});
    parser.addOption({QStringLiteral("tries"), QStringLiteral("Number of stops."),
                      QStringLiteral("tries"), QStringLiteral("4")});
    parser.process(app);
    const int status = parts(parser.value(QStringLiteral("seconds")).toInt());
    if (status == 1)
        return status;
    std::printf("\n");
    const int stopStatus = stops(parser.value(QStringLiteral("tries")).toInt());
    return stopStatus == 1 ? stopStatus : std::max(status, stopStatus);
}
