#pragma once

#include <QString>
#include <QVector>
#include <QtGlobal>

#include <functional>

class LogFile;
class LogCli;

// The process-wide message handler that feeds the file sink and then the console sink,
// one message at a time under one mutex. A log guard (LogGuard) in front of both keeps any one
// kind of line from flooding them.
namespace MessageHandler {

enum class Guard
{
    On,
    // Every line is written: only for tests that need each line of a flood.
    Off
};

// A sink in place of the file and the console, for tests and benchmarks.
using Sink = std::function<void(QtMsgType, const QMessageLogContext&, const QString&)>;

// One line written straight to the sinks, past the guard.
struct Line
{
    QtMsgType type;
    const char* category;
    QString message;
};

QString levelWord(QtMsgType type);

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Stores the sinks (ownership passes to the handler) and installs the handler.
void install(LogFile* logFile, LogCli* logCli, Guard guard = Guard::On);
void install(Sink sink, Guard guard = Guard::On);

// Writes the summaries of the guard's bursts that have ended, for kinds that went quiet. Called
// about once a second.
void closeEndedBursts();

// Clock seam: the monotonic milliseconds by which the guard measures its windows.
void setClock(std::function<qint64()> clock);

// At the stop's deadline, from a thread that must not wait long: writes the lines (what the stop
// knows), then every count the guard still holds, then the last line. False when the sinks are
// gone, or still busy after timeoutMs (the thread that holds them may be stuck inside a write);
// nothing is written then.
bool writeAtDeadline(const QVector<Line>& lines, const Line& last, int timeoutMs);

// Writes what the guard still holds back, removes the handler, then deletes the file sink and
// the console sink under the handler's mutex, so a thread still inside the handler never
// writes into a deleted sink.
void remove();

} // namespace MessageHandler
