#pragma once

#include "kestrum/kestrum_export.h"

#include <QObject>

namespace Kestrum {

class ConsoleLoggerPrivate;

// Prints the event hub's records on the console once opened: ordinary records on standard
// output, warnings, critical and fatal records on standard error (text form) or with their
// kind in front (raw form).
class KESTRUM_EXPORT ConsoleLogger : public QObject
{
public:
    enum LogType { Raw = 1, Text = 2 };

    explicit ConsoleLogger(LogType logType);
    ~ConsoleLogger() override;

    static ConsoleLogger* instance();
    static void setLogType(LogType logType);
    static void open(bool unused = false);
    static void close();

    static ConsoleLogger* instancePointer;

private:
    ConsoleLoggerPrivate* d_ptr;
    Q_DECLARE_PRIVATE(ConsoleLogger)
    Q_DISABLE_COPY(ConsoleLogger)
};

} // namespace Kestrum
