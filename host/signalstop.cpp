#include "signalstop.h"

#include "stopdeadline.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(lcSignalStop, "core")

// Read by the handler, so it must be lock-free.
std::atomic<int> stopFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free fd");

void setAction(void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Both stay blocked while the handler runs, so a second signal always meets the default.
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    // Calls that the signal interrupts in other threads (a PLC read) go on instead of failing.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// Only async-signal-safe calls in here.
void onStopSignal(int signalNumber)
{
    const int savedErrno = errno;
    setAction(SIG_DFL);
    StopDeadline::begin(signalNumber);
    const int fd = stopFd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        const ssize_t written = ::write(fd, &byte, 1);
        (void)written;
    }
    errno = savedErrno;
}

} // namespace

QString SignalStop::signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

SignalStop::SignalStop(QObject* parent) : QObject(parent)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(lcSignalStop) << QStringLiteral("No orderly stop on SIGTERM and SIGINT: %1")
                                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    readFd = fds[0];
    writeFd = fds[1];
    notifier = new QSocketNotifier(readFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalStop::onSignal);
    stopFd.store(writeFd);
    setAction(&onStopSignal);
}

SignalStop::~SignalStop()
{
    if (writeFd < 0)
        return;
    setAction(SIG_DFL);
    stopFd.store(-1);
    delete notifier;
    ::close(readFd);
    ::close(writeFd);
}

bool SignalStop::isInstalled() const
{
    return writeFd >= 0;
}

void SignalStop::onSignal()
{
    unsigned char byte = 0;
    int signalNumber = 0;
    while (::read(readFd, &byte, 1) == 1) {
        if (signalNumber == 0)
            signalNumber = byte;
    }
    if (signalNumber == 0)
        return;
    // Only the first stop counts; the handler has already given the signals their default.
    notifier->setEnabled(false);
    qCInfo(lcSignalStop) << QStringLiteral("Received %1, stopping").arg(signalName(signalNumber));
    emit stopRequested(signalNumber);
}
