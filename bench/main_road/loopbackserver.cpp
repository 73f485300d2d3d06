#include "loopbackserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

int listenOnLoopback(int backlog, uint16_t* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port stays zero so bind picks a free port, and getsockname reads it back into the same
    // address, which is why length goes in and out.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

LoopbackServer::~LoopbackServer()
{
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

bool LoopbackServer::start(int backlog)
{
    m_listenFd = listenOnLoopback(backlog, &m_port);
    if (m_listenFd < 0)
        return false;
    m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_listenFd;
    ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_listenFd, &event);
    event.data.fd = m_wakeFd;
    ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &event);
    // The thread starts only after both descriptors are registered, so the loop always sees the
    // wake descriptor.
    m_thread = std::thread(&LoopbackServer::run, this);
    return true;
}

void LoopbackServer::stop()
{
    if (!m_thread.joinable())
        return;
    // The flag is set before the write, so the loop that wakes on the eventfd already sees it; the
    // write result is ignored because the 1000 ms wait timeout bounds the delay anyway.
    m_stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
    // Runs after join, so no loop thread touches the connections while the subclass closes them.
    closeAll();
    ::close(m_listenFd);
    ::close(m_epollFd);
    ::close(m_wakeFd);
    // Marks the listener closed so the destructor does not close it again.
    m_listenFd = -1;
}

void LoopbackServer::watchWrites(int fd, bool on)
{
    epoll_event event{};
    // EPOLL_CTL_MOD replaces the whole mask, so EPOLLIN is kept next to the optional EPOLLOUT.
    event.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    event.data.fd = fd;
    ::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &event);
}

void LoopbackServer::drop(int fd)
{
    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
}

void LoopbackServer::run()
{
    epoll_event events[256];
    while (!m_stopping) {
        const int count = ::epoll_wait(m_epollFd, events, 256, 1000);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            // The eventfd is never read; it is only written after m_stopping is set, so the loop
            // ends on this pass.
            if (fd == m_wakeFd)
                continue;
            if (fd != m_listenFd) {
                ready(fd, events[i].events);
                continue;
            }
            // One EPOLLIN may stand for several waiting connections, so accept4 is called until it
            // fails on the non-blocking listener.
            for (;;) {
                const int connection =
                    ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (connection < 0)
                    break;
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.fd = connection;
                ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, connection, &event);
                accepted(connection);
            }
        }
    }
}
