#pragma once

#include "lineburst.h"
#include "listeningserver.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>

class Connection;
class ReceiverShared;
class QTimer;

// The TCP server that machines push their messages to, with its open connections.
class Lwjs : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Lwjs)
    // Readable by name so that the plug-in's settings can be checked from outside.
    Q_PROPERTY(QString listenInterface READ listenInterfaceText)
    Q_PROPERTY(quint64 listenPort READ listenPort)
    Q_PROPERTY(qint64 timeoutMs READ timeoutMs)
    Q_PROPERTY(bool noEagerTermination READ noEagerTermination)
    Q_PROPERTY(quint16 serverPort READ serverPort)
    Q_PROPERTY(int connectionCount READ connectionCount)
    Q_PROPERTY(int maxConnections READ maxConnections)
    Q_PROPERTY(qint64 unfinishedBytes READ unfinishedBytes)
    Q_PROPERTY(bool peerWaiting READ peerWaiting)
    Q_PROPERTY(int closingCount READ closingCount)

public:
    // Milliseconds on a steady clock.
    using Clock = std::function<qint64()>;

    explicit Lwjs(QObject* parent = nullptr);
    ~Lwjs() override;

    // Listens on the configured address and port; a null address is refused rather than taken
    // as "every interface".
    void start(bool* ok);
    void stop();

    void setNoEagerTermination(bool noEagerTermination);
    void setListenInterface(const QHostAddress& address);
    void setListenPort(quint64 port);
    // Zero switches the inactivity time-out off.
    void setTimeout(std::chrono::milliseconds timeout);
    // At most this many connections at once (at least one). At the bound, peers wait for a
    // place, and a connection may be closed to make room: whom is served first and whom is
    // closed first is the rule written beside the constants in the source.
    void setMaxConnections(int maxConnections);
    // How many accepted sockets may wait for a place (at least one); further peers wait in the
    // system's queue.
    void setMaxWaiting(int maxWaiting);
    // The bytes of unfinished messages that all connections may hold together.
    void setMessageBudget(qint64 bytes);
    // How long after its first byte a message must be complete (for connections accepted from
    // now on); zero keeps the built-in minute.
    void setMessageDeadline(std::chrono::milliseconds deadline);
    // How long a connection may wait unfinished, after it was accepted or after its last
    // message, before it may be closed to make room (3 s): a machine sends its message as soon
    // as it has connected, a flood does not.
    void setEvictionGrace(std::chrono::milliseconds grace);
    // How long the bound must go unreached, or no connection be closed to make room (or any
    // other line that peers cause be repeated), before the end of that burst is told (10 s): a
    // steady flood costs a pair of lines for each, not one each time.
    void setQuietPeriod(std::chrono::milliseconds quiet);
    // Tells now how many lines each burst that is still open left out.
    void endBursts();
    // The clock that ages connections, for those accepted from now on; after moving one by
    // hand, reconsider() looks at whom to serve and whom to close as the timers would.
    void setClock(Clock clock);
    void reconsider();
    // Hands on the whole messages that sockets still waiting for a place have read, and closes
    // those sockets: the program is stopping, and the messages would otherwise be lost. At most
    // a bounded number are handed on, so that the stop ends soon; the rest are counted.
    void finishWaiting();

    QHostAddress listenInterface() const { return m_listenInterface; }
    QString listenInterfaceText() const { return m_listenInterface.toString(); }
    quint64 listenPort() const { return m_listenPort; }
    qint64 timeoutMs() const { return m_timeout.count(); }
    bool noEagerTermination() const { return m_noEagerTermination; }
    // The port actually listened on (useful when port 0 let the system choose); 0 when closed.
    quint16 serverPort() const;
    int connectionCount() const { return connections.size(); }
    // Connections closing gracefully: no longer holding a place, still reading.
    int closingCount() const { return m_closing.size(); }
    int maxConnections() const { return m_maxConnections; }
    qint64 unfinishedBytes() const;
    // An accepted socket waits for a place.
    bool peerWaiting() const { return waitingCount() > 0; }
    int waitingCount() const;
    QList<ListeningServer::WaitingPeer> waitingPeers() const { return server->waitingPeers(); }
    int maxWaiting() const;
    // Accepting paused after a failure (for want of descriptors, say) and resumes by itself.
    bool acceptPaused() const;

signals:
    void dataReceived(const QHostAddress& source, const QVariantMap& data);

private slots:
    void createConnection();

private:
    void removeConnection(Connection* pConnection);
    // The connection holds no place any more and goes on reading until it is closed.
    void connectionClosing(Connection* connection);
    // Short of descriptors while a peer waits with the system: the connection that only holds
    // its place goes, as it would to make room, and its descriptor takes the peer in.
    void releaseDescriptor();
    void acceptPending();
    QHash<QHostAddress, int> connectionsPerAddress() const;
    // The waiting socket to take in next.
    int nextToTakeIn(const QList<ListeningServer::WaitingPeer>& waiting) const;
    // Tells when the bound is reached and, after a quiet period, that it is no longer.
    void noteBound();
    // The connection to close next to make room for `newcomer`, with its address's count; null
    // when none may be closed for it.
    Connection* evictionCandidate(const ListeningServer::WaitingPeer& newcomer,
                                  int* addressCount) const;
    // Closes one connection to make room at the bound for `newcomer`; false when none may be
    // closed yet.
    bool makeRoom(const ListeningServer::WaitingPeer& newcomer);
    void endBoundReached();

    ListeningServer* server;
    QHostAddress m_listenInterface;
    quint64 m_listenPort = 0;
    QList<Connection*> connections;
    // Closing gracefully; at most as many as there are places.
    QList<Connection*> m_closing;
    bool m_noEagerTermination = false;
    std::chrono::milliseconds m_timeout{0};
    std::chrono::milliseconds m_messageDeadline{0};
    int m_maxConnections;
    // Shared with the connections, which may outlive the receiver by a deleteLater.
    std::shared_ptr<ReceiverShared> m_shared;
    // The bound was reached, and has not stayed unreached for the quiet period since.
    bool m_boundReached = false;
    // Sockets that found the bound reached since then, each counted once however long it
    // waits.
    int m_heldBack = 0;
    QTimer* m_boundQuiet;
    // Closing a connection to make room reports its end back into acceptPending().
    bool m_acceptingNow = false;
    // Connections closed to make room.
    LineBurst m_evictions;
    // Fires when the connection next in line has waited long enough to be closed.
    QTimer* m_evictionDue;
    std::chrono::milliseconds m_evictionGrace;
};
