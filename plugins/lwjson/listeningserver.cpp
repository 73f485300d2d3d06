#include "listeningserver.h"

#include <QTcpSocket>

#include <algorithm>

ListeningServer::ListeningServer(int maxWaiting, qint64 waitingReadBufferSize, QObject* parent)
    : QTcpServer(parent), m_waitingReadBufferSize(waitingReadBufferSize)
{
    // The server's own queue holds the same sockets as the room; at its bound the server stops
    // accepting.
    setMaxPendingConnections(maxWaiting);
}

void ListeningServer::prune() const
{
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [](const Waiting& waiting) { return waiting.socket.isNull(); }),
                    m_waiting.end());
}

int ListeningServer::waitingCount() const
{
    prune();
    return m_waiting.size();
}

QList<QHostAddress> ListeningServer::waitingPeers() const
{
    prune();
    QList<QHostAddress> peers;
    peers.reserve(m_waiting.size());
    for (const Waiting& waiting : qAsConst(m_waiting))
        peers.append(waiting.peer);
    return peers;
}

bool ListeningServer::startListening(const QHostAddress& address, quint16 port)
{
    if (!listen(address, port))
        return false;
    // The sockets that waited meanwhile count against the bound again.
    requeue();
    return true;
}

void ListeningServer::stopListening()
{
    prune();
    while (nextPendingConnection()) {
    }
    close();
}

void ListeningServer::requeue()
{
    // A server that does not listen keeps its queue empty: Qt warns for every socket taken from
    // it then. The room alone holds the waiting sockets until the server listens again.
    if (!isListening())
        return;
    while (nextPendingConnection()) {
    }
    for (const Waiting& waiting : qAsConst(m_waiting))
        addPendingConnection(waiting.socket);
}

int ListeningServer::takeNewlyWaitingCount()
{
    prune();
    int count = 0;
    for (Waiting& waiting : m_waiting) {
        if (!waiting.counted) {
            waiting.counted = true;
            ++count;
        }
    }
    return count;
}

QTcpSocket* ListeningServer::take(int index, QHostAddress* peer)
{
    prune();
    if (index < 0 || index >= m_waiting.size()) {
        if (peer)
            *peer = QHostAddress();
        return nullptr;
    }
    const Waiting taken = m_waiting.takeAt(index);
    // Emptying the server's queue also lets it accept again.
    requeue();
    if (peer)
        *peer = taken.peer;
    return taken.socket;
}

void ListeningServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    socket->setReadBufferSize(m_waitingReadBufferSize);
    socket->setSocketDescriptor(descriptor);
    m_waiting.append({socket, socket->peerAddress()});
    addPendingConnection(socket);
}
