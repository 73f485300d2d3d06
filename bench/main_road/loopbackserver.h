#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// A listening socket on 127.0.0.1 with a port chosen by the system; -1 on failure.
int listenOnLoopback(int backlog, uint16_t* port);

// A TCP server on 127.0.0.1 whose epoll loop runs on a thread of its own; a subclass says what
// a connection does. A subclass calls stop() in its destructor.
class LoopbackServer
{
public:
    LoopbackServer() = default;
    virtual ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool start(int backlog);
    // Ends the loop and closes every connection still open.
    void stop();
    uint16_t port() const { return m_port; }

protected:
    // A new non-blocking connection, watched for reading from now on.
    virtual void accepted(int fd) = 0;
    // The connection can be read (or was closed) or written, as the epoll events say.
    virtual void ready(int fd, uint32_t events) = 0;
    // After the loop has ended: every connection still open is closed.
    virtual void closeAll() = 0;

    void watchWrites(int fd, bool on);
    // Stops watching the connection and closes it.
    void drop(int fd);

private:
    void run();

    int m_listenFd = -1;
    int m_epollFd = -1;
    int m_wakeFd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
};
