#include "messagehandler.h"

#include "logcli.h"
#include "logfile.h"
#include "logguard.h"

#include <QMutex>
#include <QMutexLocker>

#include <chrono>
#include <memory>

namespace {
QMutex s_sinkMutex;
LogFile* s_logFile = nullptr;
LogCli* s_logCli = nullptr;
std::unique_ptr<LogGuard> s_guard;

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
std::function<qint64()> s_clock = steadyMs;

// Under the mutex.
void writeToSinks(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (s_logFile)
        s_logFile->write(type, context, message);
    if (s_logCli)
        s_logCli->write(type, context, message);
}

// Under the mutex.
void writeSummaries(const QVector<LogGuard::Summary>& summaries)
{
    for (const LogGuard::Summary& summary : summaries) {
        const QMessageLogContext context(nullptr, 0, nullptr, summary.category.constData());
        writeToSinks(summary.type, context, summary.message);
    }
}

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
    if (!s_guard) {
        writeToSinks(type, context, message);
        return;
    }
    QVector<LogGuard::Summary> due;
    const bool admitted = s_guard->admit(type, context.category, message, s_clock(), &due);
    writeSummaries(due);
    if (admitted)
        writeToSinks(type, context, message);
}

void install(LogFile* logFile, LogCli* logCli, Guard guard)
{
    {
        QMutexLocker lock(&s_sinkMutex);
        s_logFile = logFile;
        s_logCli = logCli;
        s_guard.reset(guard == Guard::On ? new LogGuard : nullptr);
    }
    qInstallMessageHandler(handle);
}

void closeEndedBursts()
{
    QMutexLocker lock(&s_sinkMutex);
    if (!s_guard)
        return;
    QVector<LogGuard::Summary> due;
    s_guard->closeEnded(s_clock(), &due);
    writeSummaries(due);
}

void setClock(std::function<qint64()> clock)
{
    QMutexLocker lock(&s_sinkMutex);
    s_clock = clock ? std::move(clock) : steadyMs;
}

bool writeWithin(QtMsgType type, const char* category, const QString& message, int timeoutMs)
{
    if (!s_sinkMutex.tryLock(timeoutMs))
        return false;
    const bool sinks = s_logFile || s_logCli;
    writeToSinks(type, QMessageLogContext(nullptr, 0, nullptr, category), message);
    s_sinkMutex.unlock();
    return sinks;
}

void remove()
{
    qInstallMessageHandler(nullptr);
    QMutexLocker lock(&s_sinkMutex);
    if (s_guard) {
        QVector<LogGuard::Summary> due;
        s_guard->closeAll(&due);
        writeSummaries(due);
        s_guard.reset();
    }
    delete s_logFile;
    s_logFile = nullptr;
    delete s_logCli;
    s_logCli = nullptr;
}

} // namespace MessageHandler
