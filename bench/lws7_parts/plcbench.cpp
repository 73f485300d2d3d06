/*
 * Helpers that every run of the benchmark shares: a column printer, a polling wait, the example
 * map rewritten to bench refreshes, file writing in a temporary folder, the 127.0.7.N addressing
 * and start of simulated PLCs, the blocks the example map reads, read counting and a parser for
 * the program's log. exampleMap and fillExampleBlocks belong together: DB103 gets 246 bytes, so
 * the extra DINT condition at offset 300 lies past its end. logLines keeps only the log lines that
 * name a machine, and the runs then filter them by that name.
 */
#include "plcbench.h"

#include "s7simulatedplc.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

void printFigure(const QString& label, const QString& value)
{
    std::printf("%-52s %s\n", qPrintable(label), qPrintable(value));
    // The flush makes each figure appear at once, even when standard output goes to a pipe or
    // file, while the long runs go on.
    std::fflush(stdout);
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so a condition that already holds returns true
    // even with a timeout of 0.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

QByteArray exampleMap(bool conditionPastTheBlock)
{
    QFile file(QStringLiteral(LWS7_PARTS_EXAMPLE_MAP));
    // A missing file gives an empty map, which callers then write as an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QString map = QString::fromUtf8(file.readAll());
    // Every refresh of every part is first set to 1000 ms.
    map.replace(QRegularExpression(QStringLiteral("<Refresh>\\d+</Refresh>")),
                QStringLiteral("<Refresh>1000</Refresh>"));
    const int conditions = map.indexOf(QStringLiteral("<ConditionComponents>"));
    // Then only the first refresh after "<ConditionComponents>", the conditions' own, becomes 500
    // ms; 23 is the length of "<Refresh>1000</Refresh>" (9 + 4 + 10 characters).
    map.replace(map.indexOf(QStringLiteral("<Refresh>1000</Refresh>"), conditions), 23,
                QStringLiteral("<Refresh>500</Refresh>"));
    if (conditionPastTheBlock)
        map.replace(QStringLiteral("</ConditionComponents>"),
                    QStringLiteral("<ConditionComponent ID=\"C4\"><Name LANG=\"EN\">Counter</Name>"
                                   "<Values DATATYPE=\"DINT\" OFFSET=\"300\"/>"
                                   "</ConditionComponent></ConditionComponents>"));
    return map.toUtf8();
}

QString writeBenchFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content)
{
    QFile file(dir.filePath(name));
    // A short write counts as a failure just as a failed open does.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return file.fileName();
}

QString plcAddress(int n)
{
    return QStringLiteral("127.0.7.%1").arg(n);
}

bool startBenchPlc(S7SimulatedPlc* plc, int n)
{
    if (plc->start(QHostAddress(plcAddress(n)), 102))
        return true;
    std::fprintf(stderr, "cannot listen on %s:102: %s\n", qPrintable(plcAddress(n)),
                 qPrintable(plc->errorString()));
    return false;
}

void fillExampleBlocks(S7SimulatedPlc* plc)
{
    // Values are laid out big-endian, as the simulated PLC serves them: a 2-byte 2, a 4-byte 7200
    // from byte 2, then 20 zero bytes.
    plc->setDataBlock(100, S7SimulatedPlc::bigEndian(2, 2) + S7SimulatedPlc::bigEndian(7200, 4) +
                               QByteArray(20, '\0'));
    plc->setDataBlock(101, QByteArray::fromHex("0100"));
    plc->setDataBlock(102, S7SimulatedPlc::bigEndian(0, 2) + S7SimulatedPlc::bigEndian(600, 4) +
                               S7SimulatedPlc::bigEndian(900, 4) + QByteArray(4, '\0') +
                               S7SimulatedPlc::bigEndian(90, 4) +
                               S7SimulatedPlc::bigEndian(300, 4));
    // 246 zero bytes, the size the example map's conditions read.
    plc->setDataBlock(103, QByteArray(246, '\0'));
}

int readsOf(const S7SimulatedPlc& plc, int db, int start)
{
    int count = 0;
    for (const auto& read : plc.reads())
        count += read.db == db && (start < 0 || read.start == start) ? 1 : 0;
    return count;
}

std::vector<LogLine> logLines(const QString& log)
{
    // "yyyy-MM-dd HH:mm:ss LEVEL category: message", the message quoted with the machine first.
    const QRegularExpression line(QStringLiteral(
        "^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) \\w+ (?:lwS7|dataset): (.*)$"));
    // Dataset lines name the machine after "Maschine:", its quotes possibly escaped; LwS7's own
    // lines start with the quoted machine and a colon, and that form is tried first.
    const QRegularExpression dataset(QStringLiteral("Maschine: \\\\?\"?(plc\\d+)\\\\?\"?"));
    const QRegularExpression machineFirst(QStringLiteral("^\"(plc\\d+): "));
    std::vector<LogLine> lines;
    for (const QString& text : log.split(QLatin1Char('\n'))) {
        const auto found = line.match(text);
        // Lines of other categories, and continuation lines that lack the time stamp, are skipped.
        if (!found.hasMatch())
            continue;
        LogLine entry;
        entry.time =
            QDateTime::fromString(found.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        entry.text = found.captured(2);
        auto machine = machineFirst.match(entry.text);
        if (!machine.hasMatch())
            machine = dataset.match(entry.text);
        // Lines that name no "plc<n>" machine are dropped, so every returned entry has one.
        if (!machine.hasMatch())
            continue;
        entry.machine = machine.captured(1);
        lines.push_back(entry);
    }
    return lines;
}
