#pragma once

#include <QString>
#include <QtGlobal>

class LogFile;
class LogCli;

// The process-wide message handler that feeds the file sink and then the console sink,
// one message at a time under one mutex.
namespace MessageHandler {

QString levelWord(QtMsgType type);

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Stores the sinks (ownership passes to the handler) and installs the handler.
void install(LogFile* logFile, LogCli* logCli);

// Removes the handler, then deletes the file sink and the console sink under the handler's
// mutex, so a thread still inside the handler never writes into a deleted sink.
void remove();

} // namespace MessageHandler
