#pragma once

#include "peerlistener.h"

#include <QTcpServer>

class QSocketNotifier;

// The program's listening TCP socket. Qt's own accepting is left paused: it would neither tell a
// peer's address at accept time (a peer that resets while it waits in the system's queue has
// none later) nor why an accept failed, and on a failure it stops accepting for good. The
// listening socket is accepted from directly.
class SystemListener final : public PeerListener
{
public:
    SystemListener();
    ~SystemListener() override;

    bool listen(const QHostAddress& address, quint16 port) override;
    void close() override;
    bool isListening() const override { return m_server.isListening(); }
    quint16 port() const override { return m_server.isListening() ? m_server.serverPort() : 0; }
    void setWatched(bool watched) override;
    Accepted accept() override;
    bool peerWaiting() const override;
    quint64 limit(bool readAgain) override;
    Descriptors descriptors() override;

private:
    QTcpServer m_server;
    QSocketNotifier* m_notifier = nullptr;
    quint64 m_limit = 0;
};
