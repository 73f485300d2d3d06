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
MessageHandler::Sink s_sink;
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
    if (s_sink)
        s_sink(type, context, message);
}

void writeLine(const MessageHandler::Line& line)
{
    writeToSinks(line.type, QMessageLogContext(nullptr, 0, nullptr, line.category), line.message);
}

// Under the mutex.
void writeSummaries(const QVector<LogGuard::Summary>& summaries)
{
    for (const LogGuard::Summary& summary : summaries) {
        // At the place of the kind it tells of, so a reader of the context knows which.
        const QMessageLogContext context(
            summary.file.isEmpty() ? nullptr : summary.file.constData(), summary.line,
            summary.function.isEmpty() ? nullptr : summary.function.constData(),
            summary.category.constData());
        writeToSinks(summary.type, context, summary.message);
    }
}

// Under the mutex.
void closeAll()
{
    if (!s_guard)
        return;
    QVector<LogGuard::Summary> due;
    s_guard->closeAll(&due);
    writeSummaries(due);
}

void setGuard(MessageHandler::Guard guard)
{
    s_guard.reset(guard == MessageHandler::Guard::On ? new LogGuard : nullptr);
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
    const bool admitted = s_guard->admit(type, context, message, s_clock(), &due);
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
        setGuard(guard);
    }
    qInstallMessageHandler(handle);
}

void install(Sink sink, Guard guard)
{
    {
        QMutexLocker lock(&s_sinkMutex);
        s_sink = std::move(sink);
        setGuard(guard);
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

bool writeAtDeadline(const QVector<Line>& lines, const Line& last, int timeoutMs)
{
    if (!s_sinkMutex.tryLock(timeoutMs))
        return false;
    const bool sinks = s_logFile || s_logCli || s_sink;
    for (const Line& line : lines)
        writeLine(line);
    closeAll();
    writeLine(last);
    s_sinkMutex.unlock();
    return sinks;
}

void remove()
{
    qInstallMessageHandler(nullptr);
    QMutexLocker lock(&s_sinkMutex);
    closeAll();
    s_guard.reset();
    delete s_logFile;
    s_logFile = nullptr;
    delete s_logCli;
    s_logCli = nullptr;
    s_sink = nullptr;
}

} // namespace MessageHandler
