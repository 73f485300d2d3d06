#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// The byte stream under the S7 client. The TCP form is S7TcpTransport; tests and the fuzz target
// put a stream of their own under the client.
class S7Transport
{
public:
    using Deadline = std::chrono::steady_clock::time_point;

    virtual ~S7Transport() = default;

    // Opens the stream; 0 or an S7ErrorCode.
    virtual int open(const std::string& address, uint16_t port, int timeoutMs) = 0;
    // Sends all bytes before the deadline; 0 or an S7ErrorCode.
    virtual int sendAll(const uint8_t* data, size_t size, Deadline deadline) = 0;
    // Receives exactly size bytes before the deadline; 0 or an S7ErrorCode.
    virtual int receiveExact(uint8_t* data, size_t size, Deadline deadline) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // True when the peer has closed or reset the stream while no exchange was under way; asked
    // without waiting.
    virtual bool peerHasClosed() const { return false; }
};
