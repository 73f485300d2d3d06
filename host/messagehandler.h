#pragma once

#include <QByteArray>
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
    QByteArray category;
    QString message;
};

QString levelWord(QtMsgType type);

// The message as the file and the console write it: one message, one line. A quoted message has
// its control characters escaped by the debug stream already; a plain one may still hold a line
// break or a terminal's control sequence (one of Qt's own warnings, text a caller did not
// escape), which would begin a line that reads as a line of its own. Those characters, and the
// line and paragraph separators that some viewers break at, are written as escapes (\n, \r,
// \t, \u001B); anything else stays as it is.
QString oneLine(const QString& message);

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Stores the sinks (ownership passes to the handler) and installs the handler.
void install(LogFile* logFile, LogCli* logCli, Guard guard = Guard::On);
void install(Sink sink, Guard guard = Guard::On);

// Writes the summaries of the guard's bursts that have ended, for kinds that went quiet. Called
// about once a second.
void closeEndedBursts();

// Clock seam: the monotonic milliseconds by which the guard measures its windows.
void setClock(std::function<qint64()> clock);

// The file that the stop's deadline writes to when the sinks cannot take its lines: the log
// file, as the file sink is configured with it. Kept when the sinks are gone.
void setDeadlineFile(const QString& path);

// At the stop's deadline, from a thread that must not wait long: writes the lines (what the stop
// knows), then every count the guard still holds, then the last line, within about budgetMs.
// Through the sinks when they are free; when a thread holds them (stuck inside a write, say
// while the console's reader has gone away) or they are gone, straight to the end of the
// deadline's file. Returns what the sinks did not take, for standard error as well.
QVector<Line> writeAtDeadline(const QVector<Line>& lines, const Line& last, int budgetMs);

// Writes what the guard still holds back, removes the handler, then deletes the file sink and
// the console sink under the handler's mutex, so a thread still inside the handler never
// writes into a deleted sink.
void remove();

} // namespace MessageHandler
