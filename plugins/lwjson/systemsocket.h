#pragma once

#include "peersocket.h"

class QSocketNotifier;

// An accepted TCP socket of the system: its descriptor and a notifier for reading. Lighter than a
// QTcpSocket, which would buffer what the receiver does not read yet and hide what the system
// holds: a connection lasts one message, and costs its objects once per message.
class SystemSocket final : public PeerSocket
{
public:
    // Takes over the descriptor, which is non-blocking.
    explicit SystemSocket(int descriptor);
    ~SystemSocket() override;

    void setWatched(bool watched) override;
    QByteArray read(qint64 max) override;
    qint64 bytesAvailable() const override;
    bool atEnd() const override { return m_atEnd; }
    bool shutdownWrite() override;
    void close() override;

private:
    int m_descriptor;
    QSocketNotifier* m_notifier;
    bool m_atEnd = false;
};
