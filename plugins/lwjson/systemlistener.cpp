#include "systemlistener.h"

#include "systemsocket.h"

#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The process's limit of open files; 0 when there is none.
quint64 openFilesLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return quint64(limit.rlim_cur);
}
} // namespace

SystemListener::SystemListener()
{
    m_limit = openFilesLimit();
}

SystemListener::~SystemListener()
{
    close();
}

bool SystemListener::listen(const QHostAddress& address, quint16 port)
{
    close();
    if (!m_server.listen(address, port))
        return false;
    m_server.pauseAccepting();
    m_notifier = new QSocketNotifier(m_server.socketDescriptor(), QSocketNotifier::Read);
    QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { ready(); });
    return true;
}

void SystemListener::close()
{
    // The notifier goes before the socket it watches is closed.
    delete m_notifier;
    m_notifier = nullptr;
    m_server.close();
}

void SystemListener::setWatched(bool watched)
{
    if (m_notifier && m_notifier->isEnabled() != watched)
        m_notifier->setEnabled(watched);
}

PeerListener::Accepted SystemListener::accept()
{
    Accepted accepted;
    if (!m_notifier)
        return accepted;
    for (;;) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // The address comes with the connection: a peer that has reset meanwhile no longer has
        // one to ask for, though what it sent may still be read.
        const int descriptor =
            ::accept4(int(m_server.socketDescriptor()), reinterpret_cast<sockaddr*>(&address),
                      &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor >= 0) {
            accepted.socket = std::make_unique<SystemSocket>(descriptor);
            accepted.peer = QHostAddress(reinterpret_cast<const sockaddr*>(&address));
            accepted.descriptor = descriptor;
            return accepted;
        }
        const int error = errno;
        // A peer that went before it was accepted costs only its own connection.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            accepted.error = error;
        return accepted;
    }
}

bool SystemListener::peerWaiting() const
{
    if (!m_notifier)
        return false;
    pollfd listening{int(m_server.socketDescriptor()), POLLIN, 0};
    return ::poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
}

quint64 SystemListener::limit(bool readAgain)
{
    if (readAgain)
        m_limit = openFilesLimit();
    return m_limit;
}

PeerListener::Descriptors SystemListener::descriptors()
{
    Descriptors now;
    now.limit = limit(true);
    if (now.limit == 0)
        return now;
    // The lowest free number is the one a duplicate takes.
    now.lowestFree = ::fcntl(m_notifier ? int(m_server.socketDescriptor()) : 0, F_DUPFD_CLOEXEC, 0);
    if (now.lowestFree < 0)
        now.error = errno;
    else
        ::close(now.lowestFree);
    return now;
}
