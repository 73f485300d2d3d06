#include "messagehandler.h"

#include "logcli.h"
#include "logfile.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QBasicMutex s_sinkMutex;
LogFile* s_logFile = nullptr;
LogCli* s_logCli = nullptr;
} // namespace

namespace MessageHandler {

QString levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("DEBUG");
    case QtWarningMsg:
        return QStringLiteral("WARNING");
    case QtCriticalMsg:
        return QStringLiteral("CRITICAL");
    case QtFatalMsg:
        return QStringLiteral("FATAL");
    case QtInfoMsg:
        return QStringLiteral("INFO");
    }
    return QString();
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QMutexLocker lock(&s_sinkMutex);
    if (s_logFile)
        s_logFile->write(type, context, message);
    if (s_logCli)
        s_logCli->write(type, context, message);
}

void install(LogFile* logFile, LogCli* logCli)
{
    {
        QMutexLocker lock(&s_sinkMutex);
        s_logFile = logFile;
        s_logCli = logCli;
    }
    qInstallMessageHandler(handle);
}

void remove()
{
    qInstallMessageHandler(nullptr);
    QMutexLocker lock(&s_sinkMutex);
    delete s_logFile;
    s_logFile = nullptr;
    delete s_logCli;
    s_logCli = nullptr;
}

} // namespace MessageHandler
