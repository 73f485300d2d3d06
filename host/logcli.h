#pragma once

#include <QObject>
#include <QString>

// The console sink: one aligned line per message on standard output.
class LogCli : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(LogCli)

public:
    explicit LogCli(QObject* parent = nullptr);

    void write(QtMsgType type, const QMessageLogContext& context, const QString& message);
};
