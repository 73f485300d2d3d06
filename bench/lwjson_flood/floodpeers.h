#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <vector>

class QTcpSocket;

// Hostile peers of LwJson: many connections that send a blank now and then, send the head of a
// message that never ends, or hold half a message and connect again when closed. Runs on the
// event loop of the benchmark.
class FloodPeers : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(FloodPeers)

public:
    // What a peer that holds its connection sends: a message that never ends.
    static const QByteArray c_halfMessage;

    explicit FloodPeers(quint16 port, QObject* parent = nullptr);
    ~FloodPeers() override;

    // Opens `count` connections, each of which sends a blank every `intervalMs`.
    void trickle(int count, int intervalMs);
    // Opens `count` connections, each of which sends `bytes` bytes of one unfinished message.
    void sendUnfinished(int count, int bytes);
    // Opens `count` connections from `from`, each of which sends half a message (or `opening`)
    // and holds it; each connects again `retryMs` after it was closed (0: at once).
    void holdReconnecting(int count, const QHostAddress& from, int retryMs,
                          const QByteArray& opening = c_halfMessage);
    // Closes every connection of this object; none connects again.
    void closeAll();

    int open() const;
    // Connections the connector closed.
    int closedByPeer() const { return m_closedByPeer; }
    // Bytes still waiting in this process to be sent.
    qint64 unsent() const;

private:
    QTcpSocket* connectOne(const QHostAddress& from = QHostAddress());
    void reconnecting(const QHostAddress& from, int retryMs, const QByteArray& opening);

    quint16 m_port;
    std::vector<QTcpSocket*> m_sockets;
    QTimer m_trickle;
    int m_closedByPeer = 0;
    bool m_closing = false;
};
