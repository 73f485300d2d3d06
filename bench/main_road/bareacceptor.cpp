#include "bareacceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

BareAcceptor::~BareAcceptor()
{
    stop();
}

bool BareAcceptor::start()
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return false;
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The same backlog the receiver's server listens with.
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 50) != 0)
        return false;
    socklen_t length = sizeof address;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);

    m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_listenFd;
    ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_listenFd, &event);
    event.data.fd = m_wakeFd;
    ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &event);
    m_thread = std::thread(&BareAcceptor::run, this);
    return true;
}

void BareAcceptor::stop()
{
    if (!m_thread.joinable())
        return;
    m_stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
    for (size_t fd = 0; fd < m_frames.size(); ++fd) {
        if (m_frames[fd].open)
            ::close(int(fd));
    }
    ::close(m_listenFd);
    ::close(m_epollFd);
    ::close(m_wakeFd);
}

void BareAcceptor::run()
{
    epoll_event events[256];
    while (!m_stopping) {
        const int count = ::epoll_wait(m_epollFd, events, 256, 1000);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_listenFd)
                acceptAll();
            else if (fd != m_wakeFd)
                readFrom(fd);
        }
    }
}

void BareAcceptor::acceptAll()
{
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (size_t(fd) >= m_frames.size())
            m_frames.resize(size_t(fd) + 1);
        m_frames[size_t(fd)] = Frame{true, false, 0};
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event);
    }
}

void BareAcceptor::finish(int fd)
{
    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    m_frames[size_t(fd)].open = false;
}

void BareAcceptor::readFrom(int fd)
{
    Frame& frame = m_frames[size_t(fd)];
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            finish(fd);
            return;
        }
        if (got < 0)
            return;
        for (ssize_t i = 0; i < got; ++i) {
            const char byte = buffer[i];
            if (!frame.started && byte != '{')
                continue;
            frame.started = true;
            if (byte == '{')
                ++frame.depth;
            else if (byte == '}')
                --frame.depth;
            if (frame.depth == 0) {
                ++m_messages;
                finish(fd);
                return;
            }
        }
    }
}
