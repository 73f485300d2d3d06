#pragma once

#include "loopbackserver.h"

#include <atomic>
#include <cstdint>
#include <vector>

// The raw limit of the receiving side: a bare loopback acceptor on one thread (epoll) that
// cuts one message per connection by counting braces, as the receiver does, and closes.
class BareAcceptor : public LoopbackServer
{
public:
    BareAcceptor() = default;
    ~BareAcceptor() override;

    // The same backlog the receiver's server listens with.
    bool start() { return LoopbackServer::start(50); }
    uint64_t messages() const { return m_messages.load(); }

protected:
    void accepted(int fd) override;
    void ready(int fd, uint32_t events) override;
    void closeAll() override;

private:
    struct Frame
    {
        bool open = false;
        bool started = false;
        int depth = 0;
    };

    void finish(int fd);

    std::atomic<uint64_t> m_messages{0};
    std::vector<Frame> m_frames;
};
