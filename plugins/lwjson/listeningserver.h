#pragma once

#include <QHostAddress>
#include <QTcpServer>

class QTcpSocket;

// The receiver's listening socket. An accepted socket may wait in its queue until the receiver
// has a place for it, and meanwhile reads what its peer sends: it does so within the bound of a
// connection's unread bytes, and it keeps its peer's address, which a socket forgets when its
// peer closes.
class ListeningServer : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(ListeningServer)

public:
    ListeningServer(qint64 readBufferSize, QObject* parent = nullptr);

    // The socket that has waited longest, now the caller's, and the address it was accepted
    // from; null when none waits.
    QTcpSocket* takeNext(QHostAddress* peer);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    qint64 m_readBufferSize;
};
