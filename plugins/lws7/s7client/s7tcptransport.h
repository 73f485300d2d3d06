#pragma once

#include "s7transport.h"

// TCP under the S7 client: non-blocking socket with no-delay, every wait bounded by poll().
class S7TcpTransport : public S7Transport
{
public:
    S7TcpTransport() = default;
    ~S7TcpTransport() override;

    S7TcpTransport(const S7TcpTransport&) = delete;
    S7TcpTransport& operator=(const S7TcpTransport&) = delete;

    int open(const std::string& address, uint16_t port, int timeoutMs) override;
    int sendAll(const uint8_t* data, size_t size, Deadline deadline) override;
    int receiveExact(uint8_t* data, size_t size, Deadline deadline) override;
    void close() override;
    bool isOpen() const override { return m_fd >= 0; }
    bool peerHasClosed() const override;

private:
    int m_fd = -1;
};
