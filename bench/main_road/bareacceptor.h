#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// The raw limit of the receiving side: a bare loopback acceptor on one thread (epoll) that
// cuts one message per connection by counting braces, as the receiver does, and closes.
class BareAcceptor
{
public:
    BareAcceptor() = default;
    ~BareAcceptor();
    BareAcceptor(const BareAcceptor&) = delete;
    BareAcceptor& operator=(const BareAcceptor&) = delete;

    bool start();
    void stop();
    uint16_t port() const { return m_port; }
    uint64_t messages() const { return m_messages.load(); }

private:
    struct Frame
    {
        bool open = false;
        bool started = false;
        int depth = 0;
    };

    void run();
    void acceptAll();
    void readFrom(int fd);
    void finish(int fd);

    int m_listenFd = -1;
    int m_epollFd = -1;
    int m_wakeFd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_messages{0};
    std::vector<Frame> m_frames;
};
