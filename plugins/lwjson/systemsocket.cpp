#include "systemsocket.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

SystemSocket::SystemSocket(int descriptor)
    : m_descriptor(descriptor), m_notifier(new QSocketNotifier(descriptor, QSocketNotifier::Read))
{
    QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { ready(); });
}

SystemSocket::~SystemSocket()
{
    close();
    // Never from inside its own signal: the receiver retires sockets and deletes them in a later
    // turn.
    delete m_notifier;
}

void SystemSocket::setWatched(bool watched)
{
    if (m_descriptor >= 0 && m_notifier->isEnabled() != watched)
        m_notifier->setEnabled(watched);
}

QByteArray SystemSocket::read(qint64 max)
{
    if (m_descriptor < 0 || m_atEnd || max <= 0)
        return QByteArray();
    const qint64 available = bytesAvailable();
    if (available <= 0) {
        // Nothing queued: the peer has gone, or nothing has come yet.
        char byte = 0;
        const ssize_t read = ::recv(m_descriptor, &byte, 1, MSG_DONTWAIT);
        if (read == 1)
            return QByteArray(1, byte);
        if (read == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            m_atEnd = true;
        return QByteArray();
    }
    // Exactly what is there, up to `max`: a larger buffer would be an allocation larger than the
    // message for every message.
    QByteArray bytes(int(std::min(available, max)), Qt::Uninitialized);
    const ssize_t read = ::recv(m_descriptor, bytes.data(), size_t(bytes.size()), MSG_DONTWAIT);
    if (read <= 0) {
        if (read == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            m_atEnd = true;
        return QByteArray();
    }
    bytes.resize(int(read));
    return bytes;
}

qint64 SystemSocket::bytesAvailable() const
{
    int available = 0;
    if (m_descriptor < 0 || ::ioctl(m_descriptor, FIONREAD, &available) != 0)
        return 0;
    return available;
}

bool SystemSocket::shutdownWrite()
{
    return m_descriptor >= 0 && ::shutdown(m_descriptor, SHUT_WR) == 0;
}

void SystemSocket::close()
{
    if (m_descriptor < 0)
        return;
    // The notifier stops watching before the descriptor goes, and goes itself with the socket:
    // this may be called from inside its own signal.
    m_notifier->setEnabled(false);
    ::close(m_descriptor);
    m_descriptor = -1;
    m_atEnd = true;
}
