#pragma once

#include "peerlistener.h"

class SimNetwork;

// The receiver's listening socket in a simulation: the system's queue and descriptors of the
// network.
class SimListener final : public PeerListener
{
public:
    explicit SimListener(SimNetwork& network);
    ~SimListener() override;

    bool listen(const QHostAddress& address, quint16 port) override;
    void close() override;
    bool isListening() const override;
    quint16 port() const override;
    void setWatched(bool watched) override;
    Accepted accept() override;
    bool peerWaiting() const override;
    quint64 limit(bool readAgain) override;
    Descriptors descriptors() override;

    bool watched() const { return m_watched; }
    void tell();

private:
    SimNetwork& m_network;
    bool m_watched = false;
};
