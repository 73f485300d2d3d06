#pragma once

#include <QObject>
#include <QString>

class QTime;

// The console sink: one aligned line per message on standard output.
class LogCli : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(LogCli)

public:
    explicit LogCli(QObject* parent = nullptr);

    void write(QtMsgType type, const QMessageLogContext& context, const QString& message);

    // The console line for one message, line break included.
    static QString line(const QTime& time, QtMsgType type, const char* category,
                        const QString& message);
};
