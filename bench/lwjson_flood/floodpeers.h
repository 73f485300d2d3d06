#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <vector>

class QTcpSocket;

// Hostile peers of LwJson: many connections that either send a blank now and then or send the
// head of a message that never ends. Runs on the event loop of the benchmark.
class FloodPeers : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(FloodPeers)

public:
    explicit FloodPeers(quint16 port, QObject* parent = nullptr);
    ~FloodPeers() override;

    // Opens `count` connections, each of which sends a blank every `intervalMs`.
    void trickle(int count, int intervalMs);
    // Opens `count` connections, each of which sends `bytes` bytes of one unfinished message.
    void sendUnfinished(int count, int bytes);
    // Closes every connection of this object.
    void closeAll();

    int open() const;
    // Connections the connector closed.
    int closedByPeer() const { return m_closedByPeer; }
    // Bytes still waiting in this process to be sent.
    qint64 unsent() const;

private:
    QTcpSocket* connectOne();

    quint16 m_port;
    std::vector<QTcpSocket*> m_sockets;
    QTimer m_trickle;
    int m_closedByPeer = 0;
};
