/*
 * Opens and drives a non-blocking IPv4 TCP socket for the S7 client and turns socket failures into
 * S7 error codes. open() connects within a time-out and only then stores the descriptor. sendAll()
 * and receiveExact() loop over partial transfers and wait in poll() whenever the socket would
 * block. Every wait is bounded by the caller's steady-clock deadline, so a silent peer ends in a
 * time-out code and never a hang. close() resets the descriptor to -1, which is what isOpen() and
 * the send and receive guards test.
 */
#include "s7tcptransport.h"

#include "s7errors.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Milliseconds left until the deadline, 0 when it has passed.
int remainingMs(S7Transport::Deadline deadline)
{
    // Measured on the steady clock, so changes to the wall clock do not stretch or cut the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The clamp keeps the cast to int from overflowing for a far-off deadline. A past deadline
    // gives 0, so poll only checks readiness once and returns.
    return left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)) : 0;
}

// Waits for the given poll event; 0 when ready, -1 when the deadline passed, -2 on an error.
int waitFor(int fd, short events, S7Transport::Deadline deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0) {
            // Ready includes POLLERR and POLLHUP; the caller learns the actual error from the
            // send, recv or SO_ERROR that follows.
            return 0; // errors and hang-ups surface in the following send/recv
        }
        if (n == 0) {
            return -1;
        }
        // A signal interrupts poll with EINTR; the loop retries with the time that remains instead
        // of treating it as failure.
        if (errno != EINTR) {
            return -2;
        }
    }
}

// Maps a connect errno to a client code; anything other than refused or timed out, including 0,
// becomes s7ErrTcpConnectFailed.
int connectError(int err)
{
    switch (err) {
    case ECONNREFUSED:
        return s7ErrTcpRefused;
    case ETIMEDOUT:
        return s7ErrTcpConnectTimeout;
    default:
        return s7ErrTcpConnectFailed;
    }
}

} // namespace

S7TcpTransport::~S7TcpTransport()
{
    close();
}

int S7TcpTransport::open(const std::string& address, uint16_t port, int timeoutMs)
{
    // Releases any earlier socket first, so a reopen never leaks the old descriptor.
    close();
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    // inet_pton accepts only a dotted IPv4 literal, so a host name is refused here without any
    // lookup.
    if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
        return s7ErrInvalidAddress;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Out of descriptors is a state of this process, not of the PLC: the text says which.
        return s7MakeError(s7ErrSocket, errno);
    }
    // Requests are small and answered one at a time: Nagle would only add latency.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // The deadline is fixed before connect, so the wait in poll covers the whole attempt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        // A non-blocking connect normally returns EINPROGRESS; any other errno is a result at
        // once.
        if (errno != EINPROGRESS) {
            const int result = connectError(errno);
            ::close(fd);
            return result;
        }
        const int waited = waitFor(fd, POLLOUT, deadline);
        int err = 0;
        socklen_t len = sizeof err;
        if (waited == -1) {
            ::close(fd);
            return s7ErrTcpConnectTimeout;
        }
        // The outcome of an asynchronous connect is read from SO_ERROR once the socket is
        // writable. If poll itself failed, err is still 0 and the result is s7ErrTcpConnectFailed.
        if (waited != 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            const int result = connectError(err);
            ::close(fd);
            return result;
        }
    }
    // Stored only on success, so a failed open leaves the transport closed.
    m_fd = fd;
    return s7ErrOk;
}

int S7TcpTransport::sendAll(const uint8_t* data, size_t size, Deadline deadline)
{
    if (m_fd < 0) {
        return s7ErrNotConnected;
    }
    size_t sent = 0;
    // send may take fewer bytes than offered; the loop resumes at the first byte not yet sent.
    while (sent < size) {
        // MSG_NOSIGNAL: a PLC that went away must give an error code, not kill the process.
        const ssize_t n = ::send(m_fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int waited = waitFor(m_fd, POLLOUT, deadline);
            if (waited == -1) {
                return s7ErrTcpRecvTimeout;
            }
            if (waited == 0) {
                continue;
            }
        }
        if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) {
            return s7ErrTcpReset;
        }
        // A zero return, or an errno not handled above, ends the call with s7ErrTcpSend.
        return s7ErrTcpSend;
    }
    return s7ErrOk;
}

int S7TcpTransport::receiveExact(uint8_t* data, size_t size, Deadline deadline)
{
    if (m_fd < 0) {
        return s7ErrNotConnected;
    }
    size_t received = 0;
    while (received < size) {
        // Bytes already received stay in data when a later recv fails.
        const ssize_t n = ::recv(m_fd, data + received, size - received, 0);
        if (n > 0) {
            received += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            // recv returning 0 is an orderly close by the peer, even if part of the message has
            // already arrived.
            return s7ErrTcpClosed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int waited = waitFor(m_fd, POLLIN, deadline);
            if (waited == -1) {
                return s7ErrTcpRecvTimeout;
            }
            if (waited == 0) {
                continue;
            }
            return s7ErrTcpRecv;
        }
        if (errno == ECONNRESET) {
            return s7ErrTcpReset;
        }
        return s7ErrTcpRecv;
    }
    return s7ErrOk;
}

bool S7TcpTransport::peerHasClosed() const
{
    if (m_fd < 0) {
        return true;
    }
    pollfd p{m_fd, POLLIN | POLLRDHUP, 0};
    // Zero timeout: the check never blocks. Readable data alone gives false; only a hang-up, a
    // peer shutdown (POLLRDHUP) or an error counts.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void S7TcpTransport::close()
{
    // The guard makes a second close, and the destructor after close(), do nothing.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}
