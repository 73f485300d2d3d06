#pragma once

#include "connection.h"
#include "lineburst.h"
#include "listeningserver.h"
#include "receiverclock.h"
#include "waitingroom.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class PeerListener;
class ReceiverShared;

// The TCP server that machines push their messages to, with its places (the connections it
// reads on at once) and its waiting room. Whom it serves and for how long is the rule written
// beside the constants in the source.
class Lwjs : public QObject, private Connection::Owner, private ListeningServer::Owner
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
    // Told of every message handed on; true when it became datasets. Unset, the signal
    // dataReceived tells, and a message that parsed to an object counts as datasets.
    using Deliver = std::function<bool(const QHostAddress& source, const QVariantMap& data)>;

    // On the system's clock and sockets.
    explicit Lwjs(QObject* parent = nullptr);
    // On the clock and listening socket given: a simulation's, or a test's clock moved by hand.
    Lwjs(std::shared_ptr<ReceiverClock> clock, std::unique_ptr<PeerListener> listener,
         QObject* parent = nullptr);
    ~Lwjs() override;

    // Listens on the configured address and port; a null address is refused rather than taken
    // as "every interface".
    void start(bool* ok);
    void stop();

    void setDeliver(Deliver deliver) { m_deliver = std::move(deliver); }
    void setNoEagerTermination(bool noEagerTermination);
    void setListenInterface(const QHostAddress& address);
    void setListenPort(quint64 port);
    // Zero switches the inactivity time-out off.
    void setTimeout(std::chrono::milliseconds timeout);
    // At most this many connections read on at once (at least one). At the bound, kept-open
    // peers wait for a place, and places are taken in turns.
    void setMaxConnections(int maxConnections);
    // How many accepted sockets may wait in the room (at least one); further peers wait in the
    // system's queue.
    void setMaxWaiting(int maxWaiting);
    // The bytes of unfinished messages that all sockets may hold together.
    void setMessageBudget(qint64 bytes);
    // How long after its first byte a message must be complete (for sockets accepted from now
    // on); zero keeps the built-in minute.
    void setMessageDeadline(std::chrono::milliseconds deadline);
    // How long the bound must go unreached, or no place be yielded (or any other line that
    // peers cause be repeated), before the end of that burst is told (10 s): a steady flood
    // costs a pair of lines for each, not one each time.
    void setQuietPeriod(std::chrono::milliseconds quiet);
    // Tells now how many lines each burst that is still open left out.
    void endBursts();
    // The program stops: every connection, and every socket still waiting for a place, reads
    // what the system still holds for it and hands its whole messages on; at most a bounded
    // number are handed on, and bounded time spent reading, so that the stop ends soon. What is
    // left is counted.
    void finishAll();

    QHostAddress listenInterface() const { return m_listenInterface; }
    QString listenInterfaceText() const { return m_listenInterface.toString(); }
    quint64 listenPort() const { return m_listenPort; }
    qint64 timeoutMs() const { return m_timeout.count(); }
    bool noEagerTermination() const { return m_noEagerTermination; }
    // The port actually listened on (useful when port 0 let the system choose); 0 when closed.
    quint16 serverPort() const;
    int connectionCount() const { return int(m_places.size()); }
    // Connections closing gracefully: no longer holding a place, still reading.
    int closingCount() const { return int(m_closing.size()); }
    int maxConnections() const { return m_maxConnections; }
    qint64 unfinishedBytes() const;
    // An accepted socket waits in the room.
    bool peerWaiting() const { return waitingCount() > 0; }
    int waitingCount() const { return m_room.count(); }
    QList<WaitingRoom::Peer> waitingPeers() const { return m_room.peers(); }
    int maxWaiting() const { return m_room.maxWaiting(); }
    // Accepting paused after a failure (for want of descriptors, say) and resumes by itself.
    bool acceptPaused() const;
    // The connections at places, in the order they took them.
    const std::vector<Connection*>& connections() const { return m_places; }

signals:
    void dataReceived(const QHostAddress& source, const QVariantMap& data);

private:
    // Connection::Owner
    bool handOn(const QHostAddress& source, const QVariantMap& data) override;
    bool holdFirst(Connection* connection) override;
    void firstHandedOn(Connection* connection) override;
    void connectionClosing(Connection* connection) override;
    void connectionFinished(Connection* connection) override;
    bool makeBudget(Connection* connection, qint64 bytes) override;
    // ListeningServer::Owner
    bool hasSpace() const override;
    bool makeSpace() override;
    void adopt(std::unique_ptr<PeerSocket> socket, const QHostAddress& peer,
               quint64 order) override;
    void descriptorWanted() override;

    // An earlier socket of its address has not yet handed on its first message, and may still:
    // when it may no longer, in `*until`. `now` is the receiver's clock.
    bool earlierPending(const Connection& connection, qint64 now, qint64* until) const;
    // Hands on the first messages that no longer have to wait.
    void releaseHeld();
    // The connection no longer counts among its address's sockets; false when it did not.
    bool forgetOfAddress(Connection* connection);
    void place(Connection* connection);
    void leavePlace(Connection* connection);
    // Gives waiting sockets places, as places come free or are yielded.
    void acceptPending();
    // Makes a place free for `newcomer`, the socket served next: true when one is free now.
    bool makeRoom(const Connection& newcomer);
    // The connection `victim` yields its place, or its socket of the room; the first of a burst
    // is told.
    void yieldPlace(Connection* victim);
    // Tells when the bound is reached and, after a quiet period, that it is no longer.
    void noteBound();
    void endBoundReached();

    // The clock first: what follows waits on it.
    std::shared_ptr<ReceiverClock> m_clock;
    std::unique_ptr<ReceiverShared> m_shared;
    QHostAddress m_listenInterface;
    quint64 m_listenPort = 0;
    std::vector<Connection*> m_places;
    WaitingRoom m_room;
    // Closing gracefully; at most as many as there are places and sockets in the room.
    std::vector<Connection*> m_closing;
    // The connections of an address, for the order of their first messages: every one, but for
    // connections for one message that have handed theirs on.
    QHash<QHostAddress, std::vector<Connection*>> m_byAddress;
    // Those whose first message waits for an earlier one of their address.
    std::vector<Connection*> m_held;
    QHash<QHostAddress, int> m_placesPerAddress;
    Deliver m_deliver;
    bool m_noEagerTermination = false;
    std::chrono::milliseconds m_timeout{0};
    std::chrono::milliseconds m_messageDeadline{0};
    int m_maxConnections;
    // The bound was reached, and has not stayed unreached for the quiet period since.
    bool m_boundReached = false;
    // Sockets that found every place taken since then.
    int m_heldBack = 0;
    qint64 m_quiet;
    ReceiverClock::Timer m_boundQuiet;
    // Taking sockets to places: what it sets off reports back into acceptPending().
    bool m_acceptingNow = false;
    // The program stops: nothing is taken in any more.
    bool m_stopping = false;
    // Places and sockets of the room yielded to waiting peers.
    LineBurst m_yields;
    // Fires when the connection next in line may yield its place.
    ReceiverClock::Timer m_yieldDue;
    // Fires when a socket of the full room may be closed for a peer in the system's queue.
    ReceiverClock::Timer m_roomDue;
    // Fires when a first message that waits for an earlier one may go.
    ReceiverClock::Timer m_heldDue;
    // Declared last: its sockets go before what they report to.
    std::unique_ptr<ListeningServer> m_server;
};
