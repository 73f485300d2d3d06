#include "listeningserver.h"

#include <QTcpSocket>

namespace {
class AcceptedSocket : public QTcpSocket
{
public:
    using QTcpSocket::QTcpSocket;

    QHostAddress acceptedFrom;
};
} // namespace

ListeningServer::ListeningServer(qint64 readBufferSize, QObject* parent)
    : QTcpServer(parent), m_readBufferSize(readBufferSize)
{
}

QTcpSocket* ListeningServer::takeNext(QHostAddress* peer)
{
    // Only incomingConnection() queues sockets.
    auto* socket = static_cast<AcceptedSocket*>(nextPendingConnection());
    if (peer)
        *peer = socket ? socket->acceptedFrom : QHostAddress();
    return socket;
}

void ListeningServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new AcceptedSocket(this);
    socket->setReadBufferSize(m_readBufferSize);
    socket->setSocketDescriptor(descriptor);
    socket->acceptedFrom = socket->peerAddress();
    addPendingConnection(socket);
}
