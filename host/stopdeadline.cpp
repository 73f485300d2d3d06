/*
 * Runs the stop's deadline on its own thread, fed through a pipe. The constructor starts watch(),
 * which blocks reading the pipe. begin(), called from the stop signal's handler, writes the
 * signal's number into it once, and the destructor writes c_ended. After a signal's byte, watch()
 * polls until the deadline and returns if c_ended arrives. Otherwise expire() copies the stage and
 * the lines for the watched datasources and targets, writes them through
 * MessageHandler::writeAtDeadline with standard error as the fallback, and ends the process. The
 * main thread sets the stage, target and datasource lists, and the watch thread reads them under
 * s_stageMutex.
 */
#include "stopdeadline.h"

#include "messagehandler.h"
#include "signalstop.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QVector>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(lcStopDeadline, "core")

// Written by begin(), which a signal handler calls, so it must be lock-free.
std::atomic<int> s_beginFd{-1};
// Set by the first begin() through exchange(), so a second signal writes nothing. The constructor
// clears it, so each instance can begin once.
std::atomic<bool> s_begun{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Guards s_stage, s_targets and s_datasources, which other threads set and the watch thread reads
// in expire() and targetLines().
QMutex s_stageMutex;
QString s_stage;
struct WatchedTarget
{
    QString name;
    // Shared, so the copy that targetLines() makes keeps the count alive while its line is built,
    // even if forgetTarget() drops the entry meanwhile.
    std::shared_ptr<const PendingRows> rows;
};
QVector<WatchedTarget> s_targets;
QStringList s_datasources;

// Tells the watch thread that the stop ended in time.
constexpr unsigned char c_ended = 0;

// What the deadline may spend on its lines after the deadline itself: the log, then standard
// error.
constexpr int c_logBudgetMs = 800;
// Standard error only receives the lines that writeAtDeadline() returns as unwritten, and only for
// this long.
constexpr int c_standardErrorBudgetMs = 200;

// Writes the lines to standard error, as far as it takes them within timeoutMs in all: the
// process is about to end and must not wait for a reader that is gone, however many lines.
void writeToStandardError(const QVector<MessageHandler::Line>& lines, int timeoutMs)
{
    // Joined into one buffer, so a partial write resumes at the byte offset done, even in the
    // middle of a line.
    QByteArray bytes;
    for (const MessageHandler::Line& line : lines)
        bytes += line.message.toLocal8Bit() + '\n';
    // Non-blocking while writing, so write() returns EAGAIN instead of waiting. If F_GETFL fails,
    // the descriptor stays as it was and only poll() limits the wait.
    const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    if (flags >= 0)
        ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    // One end time for all writes: with 200 ms, a first poll that waits 150 ms leaves 50 ms for
    // the rest.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    qint64 done = 0;
    while (done < bytes.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd output{STDERR_FILENO, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&output, 1, int(left.count())) != 1 ||
            !(output.revents & POLLOUT))
            break;
        const ssize_t n =
            ::write(STDERR_FILENO, bytes.constData() + done, size_t(bytes.size() - done));
        // A partial write advances done. EINTR, EAGAIN and a write of zero bytes go round again,
        // where poll() waits at most for the time still left.
        if (n > 0)
            done += n;
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            break;
    }
    // The flags belong to the open file description, which other processes may share, so the old
    // ones are put back.
    if (flags >= 0)
        ::fcntl(STDERR_FILENO, F_SETFL, flags);
}

} // namespace

StopDeadline::StopDeadline(int deadlineMs, std::function<void(int)> endProcess)
    : m_deadlineMs(deadlineMs), m_endProcess(std::move(endProcess))
{
    int fds[2];
    // Created blocking, so watch() sleeps in read() until a byte arrives; only the write end is
    // made non-blocking.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        qCWarning(lcStopDeadline) << QStringLiteral("A stop has no deadline: %1")
                                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    m_readFd = fds[0];
    m_writeFd = fds[1];
    // The signal handler must never wait on a full pipe; one byte is all it needs anyway.
    ::fcntl(m_writeFd, F_SETFL, ::fcntl(m_writeFd, F_GETFL) | O_NONBLOCK);
    s_begun.store(false);
    // The write end is published to begin() only once the thread reading the other end is running.
    m_thread = std::thread([this] { watch(); });
    s_beginFd.store(m_writeFd);
}

StopDeadline::~StopDeadline()
{
    if (m_readFd < 0)
        return;
    // Unpublished first, so a signal that comes now writes nothing into a pipe about to be closed.
    s_beginFd.store(-1);
    // Wakes watch() wherever it waits: the first read() returns with no deadline started, and the
    // poll loop returns before expiring.
    const ssize_t written = ::write(m_writeFd, &c_ended, 1);
    (void)written;
    m_thread.join();
    ::close(m_readFd);
    ::close(m_writeFd);
    // Cleared so that a later instance reports no stage, target or datasource of this one.
    setStage(QString());
    QMutexLocker lock(&s_stageMutex);
    s_targets.clear();
    s_datasources.clear();
}

// Uses only atomics and write(), which are async-signal-safe. Example: SIGINT then SIGTERM writes
// only SIGINT's number. A call made while no instance exists returns without setting s_begun.
void StopDeadline::begin(int signalNumber) noexcept
{
    const int fd = s_beginFd.load();
    if (fd < 0 || s_begun.exchange(true))
        return;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    const ssize_t written = ::write(fd, &byte, 1);
    (void)written;
}

void StopDeadline::setStage(const QString& stage)
{
    QMutexLocker lock(&s_stageMutex);
    s_stage = stage;
}

void StopDeadline::watchTarget(const QString& name, std::shared_ptr<const PendingRows> rows)
{
    QMutexLocker lock(&s_stageMutex);
    // Duplicate names become separate entries; forgetTarget() removes them all.
    s_targets.append({name, std::move(rows)});
}

void StopDeadline::forgetTarget(const QString& name)
{
    QMutexLocker lock(&s_stageMutex);
    // Removes every entry with that name; an unknown name changes nothing.
    s_targets.erase(
        std::remove_if(s_targets.begin(), s_targets.end(),
                       [&name](const WatchedTarget& target) { return target.name == name; }),
        s_targets.end());
}

void StopDeadline::watchDatasource(const QString& name)
{
    QMutexLocker lock(&s_stageMutex);
    s_datasources.append(name);
}

void StopDeadline::forgetDatasource(const QString& name)
{
    QMutexLocker lock(&s_stageMutex);
    s_datasources.removeAll(name);
}

QStringList StopDeadline::targetLines()
{
    // Copied under the lock and formatted outside it, so the lock is held only briefly; the
    // shared_ptr copies keep each count alive.
    QVector<WatchedTarget> targets;
    QStringList datasources;
    {
        QMutexLocker lock(&s_stageMutex);
        targets = s_targets;
        datasources = s_datasources;
    }
    QStringList lines;
    for (const QString& datasource : qAsConst(datasources)) {
        lines << QStringLiteral("At the stop's deadline datasource %1 had not ended: what it "
                                "received and had not handed on yet is lost")
                     .arg(datasource);
    }
    for (const WatchedTarget& target : qAsConst(targets)) {
        if (!target.rows) {
            lines << QStringLiteral("At the stop's deadline target %1, which keeps no count, may "
                                    "still hold rows not uploaded; they are lost")
                         .arg(target.name);
            continue;
        }
        // A target whose count says isTold() has reported its rows itself and gets no line.
        if (target.rows->isTold())
            continue;
        // All four numbers come from one count() call.
        const PendingRows::Count count = target.rows->count();
        QString line = QStringLiteral("At the stop's deadline target %1 still holds %2 rows not "
                                      "uploaded yet (%3 of them in transfer) and %4 datasets "
                                      "waiting to become rows; they are lost")
                           .arg(target.name, QString::number(count.rows),
                                QString::number(count.inTransfer), QString::number(count.waiting));
        if (count.refused > 0)
            line += QStringLiteral(". It dropped %1 datasets of machines that the cloud does not "
                                   "enable since the last line about them")
                        .arg(count.refused);
        lines << line;
    }
    return lines;
}

QString StopDeadline::deadlineLine(int signalNumber, int deadlineMs, const QString& stage)
{
    // Example: SIGTERM, 10000 ms and stage "deleting target x" give "The stop has not ended 10 s
    // after SIGTERM: still deleting target x. Ending the process with exit status 124."; 2500 ms
    // would show as 2.5 s.
    const QString still =
        stage.isEmpty()
            ? QStringLiteral("a call on the main thread has not returned to the event loop")
            : QStringLiteral("still %1").arg(stage);
    return QStringLiteral("The stop has not ended %1 s after %2: %3. Ending the process with "
                          "exit status %4.")
        .arg(QString::number(deadlineMs / 1000.0), SignalStop::signalName(signalNumber), still,
             QString::number(c_exitStatus));
}

void StopDeadline::watch()
{
    unsigned char byte = c_ended;
    ssize_t got;
    do
        got = ::read(m_readFd, &byte, 1);
    while (got < 0 && errno == EINTR);
    // Returns on end of file, on a read error, or on c_ended, which the destructor writes when no
    // stop began.
    if (got != 1 || byte == c_ended)
        return;
    const int signalNumber = byte;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_deadlineMs);
    for (;;) {
        // Recomputed on each pass, so an interrupted poll() or a byte other than c_ended does not
        // extend the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd ended{m_readFd, POLLIN, 0};
        if (::poll(&ended, 1, int(left.count())) == 1 && ::read(m_readFd, &byte, 1) == 1 &&
            byte == c_ended)
            return;
    }
    expire(signalNumber);
}

void StopDeadline::expire(int signalNumber)
{
    QString stage;
    {
        QMutexLocker lock(&s_stageMutex);
        stage = s_stage;
    }
    QVector<MessageHandler::Line> lines;
    for (const QString& line : targetLines())
        lines.append({QtWarningMsg, "core", line});
    const MessageHandler::Line last{QtCriticalMsg, "core",
                                    deadlineLine(signalNumber, m_deadlineMs, stage)};
    // The main thread may hold the sinks itself, stuck inside a write: then the log file
    // straight, and what not even that takes, standard error.
    const QVector<MessageHandler::Line> unwritten =
        MessageHandler::writeAtDeadline(lines, last, c_logBudgetMs);
    if (!unwritten.isEmpty())
        writeToStandardError(unwritten, c_standardErrorBudgetMs);
    // _exit() skips atexit handlers and static destructors, either of which may be what holds the
    // stop.
    if (m_endProcess)
        m_endProcess(c_exitStatus);
    else
        ::_exit(c_exitStatus);
}
