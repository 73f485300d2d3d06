#pragma once

// Connections to a receiver made as a machine makes them: plain blocking calls, from an address
// of its own if given (any of 127/8, all routed to the loopback), and no event loop, so that the
// bytes are on their way whatever the receiver's thread is doing. Header only: tests and
// benchmarks share no library.

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace MachineConnection {

// A connection to 127.0.0.1:`port` from `from` (none: the system's choice); the descriptor, or
// -1 when that failed. A machine gives up on a receiver that does not answer within half a
// minute.
inline int connectFrom(quint16 port, const char* from = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (from) {
        if (::inet_pton(AF_INET, from, &address.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
    }
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int connectFrom(quint16 port, const QByteArray& from)
{
    return connectFrom(port, from.isEmpty() ? nullptr : from.constData());
}

inline bool sendAll(int fd, const char* bytes, size_t size)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

inline bool sendAll(int fd, const char* text)
{
    return sendAll(fd, text, std::strlen(text));
}

inline bool sendAll(int fd, const QByteArray& bytes)
{
    return sendAll(fd, bytes.constData(), size_t(bytes.size()));
}

inline bool sendAll(int fd, const std::string& bytes)
{
    return sendAll(fd, bytes.data(), bytes.size());
}

// Whether the receiver has closed the connection, or shut its sending side: what a machine that
// looks before it sends sees.
inline bool closedByReceiver(int fd)
{
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

} // namespace MachineConnection
