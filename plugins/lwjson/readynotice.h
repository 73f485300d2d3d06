#pragma once

#include <functional>
#include <utility>

// What a socket seam tells the receiver: that something may be read now (bytes, the end of a
// peer, a peer to accept). The seam calls ready(); the receiver set what runs then.
class ReadyNotice
{
public:
    void setReadyHandler(std::function<void()> ready) { m_ready = std::move(ready); }

protected:
    ~ReadyNotice() = default;
    void ready()
    {
        if (m_ready)
            m_ready();
    }

private:
    std::function<void()> m_ready;
};
