#pragma once

#include <QString>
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

QString levelWord(QtMsgType type);

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Stores the sinks (ownership passes to the handler) and installs the handler.
void install(LogFile* logFile, LogCli* logCli, Guard guard = Guard::On);

// Writes the summaries of the guard's bursts that have ended, for kinds that went quiet. Called
// about once a second.
void closeEndedBursts();

// Clock seam: the monotonic milliseconds by which the guard measures its windows.
void setClock(std::function<qint64()> clock);

// Writes one line to the sinks from a thread that must not wait long: false when the sinks are
// gone, or still busy after timeoutMs (the thread that holds them may be stuck).
bool writeWithin(QtMsgType type, const char* category, const QString& message, int timeoutMs);

// Writes what the guard still holds back, removes the handler, then deletes the file sink and
// the console sink under the handler's mutex, so a thread still inside the handler never
// writes into a deleted sink.
void remove();

} // namespace MessageHandler
