#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>

class QTcpSocket;

// The receiver's listening socket with its waiting room. Accepted sockets wait there until the
// receiver has a place for them, and the receiver takes them out in the order it chooses, not
// only in the order the system accepted them. While a socket waits it reads what its peer sends,
// up to a small bound (the rest stays with the system until the socket is taken in), and it
// keeps its peer's address, which a socket forgets when its peer closes. When the room is full
// the server accepts no more, and further peers wait in the system's queue.
class ListeningServer : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(ListeningServer)

public:
    ListeningServer(int maxWaiting, qint64 waitingReadBufferSize, QObject* parent = nullptr);

    int maxWaiting() const { return maxPendingConnections(); }
    // Listens; the sockets still waiting from before go on waiting for a place.
    bool startListening(const QHostAddress& address, quint16 port);
    // Stops listening; the sockets already accepted go on waiting for a place.
    void stopListening();
    int waitingCount() const;
    // The addresses of the sockets waiting now, in the order they were accepted.
    QList<QHostAddress> waitingPeers() const;
    // Sockets that began to wait since the last call: each counted once however long it waits.
    int takeNewlyWaitingCount();
    // The waiting socket at `index`, now the caller's, and the address it was accepted from.
    QTcpSocket* take(int index, QHostAddress* peer);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Waiting
    {
        QPointer<QTcpSocket> socket;
        QHostAddress peer;
        bool counted = false;
    };

    // Forgets the sockets that the server deleted when it was closed.
    void prune() const;
    // The server's own queue gives its sockets only in order and deletes them when the server
    // is closed: it is kept to the room's sockets, in their order.
    void requeue();

    qint64 m_waitingReadBufferSize;
    mutable QList<Waiting> m_waiting;
};
