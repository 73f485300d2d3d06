#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

// The main road with nothing but its system calls, on one thread as the connector runs it: an
// acceptor cuts one message per connection by counting braces, closes, and hands the row to a
// libcurl multi handle that PUTs it to the cloud over kept-alive connections, every transfer
// in flight at once as it comes. How close the connector comes to this shows its own overhead.
class BareRoad
{
public:
    // caFile, when not empty, is trusted as the cloud's certificate authority (https).
    BareRoad(std::string cloudUrl, std::string key, std::string caFile);
    ~BareRoad();
    BareRoad(const BareRoad&) = delete;
    BareRoad& operator=(const BareRoad&) = delete;

    bool start();
    void stop();
    uint16_t port() const { return m_port; }
    uint64_t uploaded() const { return m_uploaded.load(); }
    uint64_t failed() const { return m_failed.load(); }

private:
    void run();

    std::string m_url;
    std::string m_key;
    std::string m_caFile;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_uploaded{0};
    std::atomic<uint64_t> m_failed{0};
};
