#pragma once

// What the LwS7 benchmark's runs share: printing a figure, waiting, the example map and its data
// blocks on a simulated PLC at 127.0.7.N, port 102.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <vector>

class QTemporaryDir;
class S7SimulatedPlc;

// One figure: its label in a column, then its value.
void printFigure(const QString& label, const QString& value);
// Polls done every 20 ms until it holds; false when timeoutMs passed first.
bool waitUntil(const std::function<bool()>& done, int timeoutMs);
// The shipped example map with conditions read every 500 ms, every other part every 1000 ms;
// with conditionPastTheBlock one condition more, a DINT at offset 300, past the 246 bytes the
// PLCs hold in DB103.
QByteArray exampleMap(bool conditionPastTheBlock);
// dir/name with content; an empty path when it cannot be written.
QString writeBenchFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content);
QString plcAddress(int n);
// Starts plc on 127.0.7.n, port 102; says why on standard error when it cannot.
bool startBenchPlc(S7SimulatedPlc* plc, int n);
// What the example map reads: state and operating data in DB100, notifications in DB101, one
// maintenance record in DB102, conditions in DB103.
void fillExampleBlocks(S7SimulatedPlc* plc);
// Reads of data block db (from byte start, when not negative) that reached plc so far.
int readsOf(const S7SimulatedPlc& plc, int db, int start = -1);

// One line of the program's log file: its time, the machine it names and its text.
struct LogLine
{
    QDateTime time;
    QString machine;
    QString text;
};
// The lines of the log file that name a machine "plc<n>", LwS7's and the dataset log's.
std::vector<LogLine> logLines(const QString& log);
