#pragma once

#include "peersocket.h"

#include <memory>

class SimNetwork;
struct SimLink;

// The receiver's side of a simulated connection.
class SimSocket final : public PeerSocket
{
public:
    SimSocket(SimNetwork& network, std::shared_ptr<SimLink> link);
    ~SimSocket() override;

    void setWatched(bool watched) override;
    QByteArray read(qint64 max) override;
    qint64 bytesAvailable() const override;
    bool atEnd() const override;
    bool shutdownWrite() override;
    void close() override;

    bool watched() const { return m_watched; }
    SimLink* link() const { return m_link.get(); }
    // Bytes or the peer's end can be read.
    bool readable() const;
    // Called by the network in an event of its own.
    void tell();
    bool poked = false;

private:
    SimNetwork& m_network;
    std::shared_ptr<SimLink> m_link;
    bool m_watched = false;
};
