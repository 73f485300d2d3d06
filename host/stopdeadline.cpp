#include "stopdeadline.h"

#include "messagehandler.h"
#include "signalstop.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>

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
std::atomic<bool> s_begun{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

QMutex s_stageMutex;
QString s_stage;

// Tells the watch thread that the stop ended in time.
constexpr unsigned char c_ended = 0;

// Writes the line to standard error, unless that does not take it within a second: the process
// is about to end and must not wait for a reader that is gone.
void writeToStandardError(const QString& line)
{
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    pollfd output{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&output, 1, 1000) == 1 && (output.revents & POLLOUT)) {
        const ssize_t written = ::write(STDERR_FILENO, bytes.constData(), size_t(bytes.size()));
        (void)written;
    }
}

} // namespace

StopDeadline::StopDeadline(int deadlineMs, std::function<void(const QString&)> atDeadline)
    : m_deadlineMs(deadlineMs), m_atDeadline(std::move(atDeadline))
{
    int fds[2];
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
    m_thread = std::thread([this] { watch(); });
    s_beginFd.store(m_writeFd);
}

StopDeadline::~StopDeadline()
{
    if (m_readFd < 0)
        return;
    s_beginFd.store(-1);
    const ssize_t written = ::write(m_writeFd, &c_ended, 1);
    (void)written;
    m_thread.join();
    ::close(m_readFd);
    ::close(m_writeFd);
    setStage(QString());
}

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

QString StopDeadline::deadlineLine(int signalNumber, int deadlineMs, const QString& stage)
{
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
    if (got != 1 || byte == c_ended)
        return;
    const int signalNumber = byte;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_deadlineMs);
    for (;;) {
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
    const QString line = deadlineLine(signalNumber, m_deadlineMs, stage);
    if (m_atDeadline) {
        m_atDeadline(line);
        return;
    }
    // The main thread may hold the sinks itself, stuck inside a write: then standard error.
    if (!MessageHandler::writeWithin(QtCriticalMsg, "core", line, 1000))
        writeToStandardError(line);
    ::_exit(c_exitStatus);
}
