/*
 * Routes every Qt message through an optional LogGuard to the file sink, the console sink and a
 * test sink, all held in file-scope statics. Two mutexes split the work. The sinks' mutex is taken
 * first and held across writes. The guard's mutex is taken inside it only while the guard decides
 * or hands out summaries, so writeAtDeadline can read the guard's counts while another thread is
 * stuck in a write. Summaries the guard returns are written before the line that caused them. At
 * the stop, writeAtDeadline writes through the sinks when it can get them in time, and otherwise
 * appends to the deadline file from a thread of its own.
 */
#include "messagehandler.h"

#include "logcli.h"
#include "logfile.h"
#include "logguard.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {
// Held while a line is written to the sinks.
QMutex s_sinkMutex;
// Both sinks are stored by install and deleted by remove, each time under the sinks' mutex.
LogFile* s_logFile = nullptr;
LogCli* s_logCli = nullptr;
MessageHandler::Sink s_sink;
// Held while the guard decides, inside the sinks' lock, never across a write: the stop's
// deadline reads the guard's counts even while a thread is stuck inside the sinks.
QMutex s_guardMutex;
// Null when the guard is off; handle then writes every line straight through.
std::unique_ptr<LogGuard> s_guard;
// Read by writeAtDeadline under the guard's mutex, not the sinks', and kept by remove, so the
// fallback file is still known once the sinks are gone.
QString s_deadlineFile;

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Replaced through setClock under the sinks' mutex, and read only under that mutex too, so a
// message never sees a half-swapped clock.
std::function<qint64()> s_clock = steadyMs;

// Under the mutex.
void writeToSinks(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // The order is file, console, then the test sink; any that is unset is skipped.
    if (s_logFile)
        s_logFile->write(type, context, message);
    if (s_logCli)
        s_logCli->write(type, context, message);
    if (s_sink)
        s_sink(type, context, message);
}

void writeLine(const MessageHandler::Line& line)
{
    // A line past the guard has no place: the context carries only the category, whose bytes live
    // in line for the whole call.
    writeToSinks(line.type, QMessageLogContext(nullptr, 0, nullptr, line.category.constData()),
                 line.message);
}

// Under the mutex.
void writeSummaries(const QVector<LogGuard::Summary>& summaries)
{
    // An empty file or function becomes a null pointer, as for a line without a place, which is
    // how the guard keyed such a kind.
    for (const LogGuard::Summary& summary : summaries) {
        // At the place of the kind it tells of, so a reader of the context knows which.
        const QMessageLogContext context(
            summary.file.isEmpty() ? nullptr : summary.file.constData(), summary.line,
            summary.function.isEmpty() ? nullptr : summary.function.constData(),
            summary.category.constData());
        writeToSinks(summary.type, context, summary.message);
    }
}

// Under the sinks' mutex.
void closeAll()
{
    // Summaries are taken under the guard's mutex and written after it is released, so that lock
    // is never held across a write.
    QVector<LogGuard::Summary> due;
    {
        QMutexLocker lock(&s_guardMutex);
        if (s_guard)
            s_guard->closeAll(&due);
    }
    writeSummaries(due);
}

void setGuard(MessageHandler::Guard guard)
{
    QMutexLocker lock(&s_guardMutex);
    // Replacing the guard drops any counts the previous one held, without writing their summaries.
    s_guard.reset(guard == MessageHandler::Guard::On ? new LogGuard : nullptr);
}

// Appends the bytes to the file from a thread of its own and waits for it at most timeoutMs: a
// file system that hangs must not keep the process from ending.
void appendWithin(const QString& path, const QByteArray& bytes, int timeoutMs)
{
    struct Outcome
    {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    // Shared with the thread: when the wait below times out and this function returns, the
    // detached thread still owns the outcome and its copy of the bytes, and finishes on its own.
    const auto outcome = std::make_shared<Outcome>();
    const QByteArray name = QFile::encodeName(path);
    // If no thread can be started, std::thread throws std::system_error and nothing is written.
    try {
        std::thread([outcome, name, bytes] {
            const int fd =
                ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) {
                qint64 done = 0;
                // Writes until all bytes are out. An interrupted write is retried; a write of zero
                // bytes or any other error stops it, and the file is closed either way.
                while (done < bytes.size()) {
                    const ssize_t n =
                        ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
                    if (n > 0)
                        done += n;
                    else if (n < 0 && errno == EINTR)
                        continue;
                    else
                        break;
                }
                ::close(fd);
            }
            const std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->finished = true;
            outcome->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return;
    }
    // Returns when the thread reports or timeoutMs passes, whichever comes first; the predicate
    // absorbs spurious wake-ups.
    std::unique_lock<std::mutex> lock(outcome->mutex);
    outcome->done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&outcome] { return outcome->finished; });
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
    // A type outside the five gives an empty word.
    return QString();
}

QString oneLine(const QString& message)
{
    // Control characters below 0x20, DEL and the C1 controls 0x7f to 0x9f, and the two Unicode
    // separators 0x2028 and 0x2029.
    const auto breaksTheLine = [](ushort c) {
        return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
    };
    const QChar* const begin = message.constData();
    const QChar* const end = begin + message.size();
    const QChar* first = begin;
    while (first != end && !breaksTheLine(first->unicode()))
        ++first;
    // Nothing to escape: the message is returned unchanged and no new string is built.
    if (first == end)
        return message;
    QString line;
    line.reserve(message.size() + 16);
    line.append(begin, int(first - begin));
    for (const QChar* at = first; at != end; ++at) {
        const ushort c = at->unicode();
        if (!breaksTheLine(c)) {
            line.append(*at);
        } else if (c == '\n') {
            line.append(QLatin1String("\\n"));
        } else if (c == '\r') {
            line.append(QLatin1String("\\r"));
        } else if (c == '\t') {
            line.append(QLatin1String("\\t"));
        } else {
            line.append(QLatin1String("\\u"))
                .append(QString::number(c, 16).toUpper().rightJustified(4, QLatin1Char('0')));
        }
    }
    return line;
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QMutexLocker lock(&s_sinkMutex);
    // Guard off: every line goes straight through, fatal or not.
    if (!s_guard) {
        writeToSinks(type, context, message);
        return;
    }
    QVector<LogGuard::Summary> due;
    bool admitted = true;
    {
        QMutexLocker guardLock(&s_guardMutex);
        // The clock is read under both mutexes, so setClock cannot swap it during the call.
        admitted = s_guard->admit(type, context, message, s_clock(), &due);
    }
    // Summaries of ended bursts come first, so they precede the line that closed them. A held line
    // still writes its due summaries, but not itself.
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
    // The sinks and the guard are in place before the handler is, so the first message it takes
    // already finds them.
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
    QVector<LogGuard::Summary> due;
    {
        QMutexLocker guardLock(&s_guardMutex);
        // Without a guard there is nothing to close; both lockers release on return.
        if (!s_guard)
            return;
        s_guard->closeEnded(s_clock(), &due);
    }
    writeSummaries(due);
}

void setClock(std::function<qint64()> clock)
{
    QMutexLocker lock(&s_sinkMutex);
    s_clock = clock ? std::move(clock) : steadyMs;
}

void setDeadlineFile(const QString& path)
{
    // The guard's mutex, not the sinks', because writeAtDeadline reads the path under that lock
    // even while the sinks are held.
    QMutexLocker lock(&s_guardMutex);
    s_deadlineFile = path;
}

QVector<Line> writeAtDeadline(const QVector<Line>& lines, const Line& last, int budgetMs)
{
    QElapsedTimer spent;
    spent.start();
    const auto left = [&spent, budgetMs] {
        return int(qMax<qint64>(0, budgetMs - spent.elapsed()));
    };
    // A tenth for the guard's counts, which no write holds up; of the rest, half for the sinks
    // and half for the file.
    QVector<LogGuard::Summary> held;
    QString file;
    // Example with budgetMs 3000: up to 300 ms for the guard's lock. If that took 100 ms, the
    // sinks get up to 1450 ms, and the file gets whatever is left after that. When the guard's
    // lock is not won, there are no summaries and no file path, so the lines are only returned.
    if (s_guardMutex.tryLock(budgetMs / 10)) {
        if (s_guard)
            s_guard->closeAll(&held);
        file = s_deadlineFile;
        s_guardMutex.unlock();
    }
    if (s_sinkMutex.tryLock(left() / 2)) {
        // Holding the sinks' mutex with no sinks installed, as after remove, falls through to the
        // file.
        const bool sinks = s_logFile || s_logCli || s_sink;
        if (sinks) {
            for (const Line& line : lines)
                writeLine(line);
            writeSummaries(held);
            writeLine(last);
        }
        s_sinkMutex.unlock();
        if (sinks)
            return {};
    }
    // Summaries lose their place here, since a Line carries only type, category and text.
    QVector<Line> all = lines;
    for (const LogGuard::Summary& summary : qAsConst(held))
        all.append({summary.type, summary.category, summary.message});
    all.append(last);
    if (!file.isEmpty()) {
        QByteArray bytes;
        // One timestamp, taken once, stands on every line.
        const QDateTime now = QDateTime::currentDateTime();
        for (const Line& line : qAsConst(all))
            bytes += LogFile::line(now, line.type, line.category.constData(), line.message);
        // The file gets the rest of the budget; the same lines are returned as well, for standard
        // error.
        appendWithin(file, bytes, left());
    }
    return all;
}

void remove()
{
    // Removed first, so messages from here on go to Qt's default handler rather than into sinks
    // about to be deleted.
    qInstallMessageHandler(nullptr);
    QMutexLocker lock(&s_sinkMutex);
    // What the guard still holds is written while the sinks still exist; s_deadlineFile is kept
    // for a later writeAtDeadline.
    closeAll();
    {
        QMutexLocker guardLock(&s_guardMutex);
        s_guard.reset();
    }
    delete s_logFile;
    s_logFile = nullptr;
    delete s_logCli;
    s_logCli = nullptr;
    s_sink = nullptr;
}

} // namespace MessageHandler
