/*
 * Private part of ConsoleLogger: holds the atomic log type and the back pointer, and takes each
 * record through the logReceived slot.
 */
#pragma once

#include "kestrum/consolelogger.h"

#include <QObject>

#include <atomic>

namespace Kestrum {

class ConsoleLoggerPrivate : public QObject
{
    Q_OBJECT
public:
    ConsoleLoggerPrivate(ConsoleLogger::LogType logType, ConsoleLogger* q);
    ~ConsoleLoggerPrivate() override;

    void open();
    void close();

    std::atomic<int> logType;
    ConsoleLogger* q_ptr;

public slots:
    void logReceived(const QString& logMessage);
};

} // namespace Kestrum
