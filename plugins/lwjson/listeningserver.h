#pragma once

#include "lineburst.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QTcpServer>
#include <QTimer>

#include <chrono>

class QSocketNotifier;
class QTcpSocket;
struct sockaddr_storage;

// The receiver's listening socket with its waiting room, the one owner of the sockets accepted
// and not yet taken in. The receiver takes them out in the order it chooses, not only in the
// order the system accepted them. While a socket waits it reads what its peer sends, up to a
// small bound (the rest stays with the system until the socket is taken in), so the receiver can
// tell a peer that has sent a whole message from one that only holds its connection.
//
// Qt's own accepting is left paused: it would neither tell the peer's address at accept time (a
// peer that resets while it waits in the system's queue has none later), nor why an accept
// failed, and on a failure it stops accepting for good. Here the listening socket is accepted
// from directly.
//
// When the room is full, further peers wait in the system's queue, which is served in order and
// where nothing tells an honest machine from a flood. So that sockets which only hold their
// connection cannot keep them there, a full room makes room too while a peer waits in that
// queue: of the sockets that have read no whole message in c_roomGrace (a machine sends as soon
// as it has connected), the one of the address with the most sockets in the room that has waited
// longest is closed gracefully, like a connection (see Connection). If it comes to hold a
// whole message before it is done with, it waits in the room again.
//
// Descriptors: accepting stops short of the process's limit of open files, so that the rest of
// the program (uploads, the log file, other machines) keeps some, and pauses when an accept fails
// for want of descriptors or memory all the same. A pause lasts a moment and ends by itself, at
// once when a descriptor of the receiver is released; a burst of pauses writes one line, naming
// the limit. The listening socket stays readable meanwhile, and trying again at every wake-up
// would spin. While peers wait in the system's queue, a pause sorts them out, since that queue is
// served in order and a flood in it would keep machines behind it: on half of the reserve, a peer
// that has sent a whole message is taken in, one that has not is closed gracefully. And it frees a
// descriptor as a full room makes room: a socket of the room, or else (told by
// descriptorWanted()) a connection that only holds its place.
class ListeningServer : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(ListeningServer)

public:
    // What the receiver sees of a socket waiting for a place.
    struct WaitingPeer
    {
        QHostAddress address;
        // It has read a whole message: its peer speaks, rather than only holding a connection.
        bool holdsMessage = false;
        qint64 bytesRead = 0;
        // Its peer has closed; what it read is still to be delivered.
        bool peerGone = false;
    };

    ListeningServer(int maxWaiting, int readAhead, QObject* parent = nullptr);
    ~ListeningServer() override;

    int maxWaiting() const { return m_maxWaiting; }
    void setMaxWaiting(int maxWaiting);
    // Listens; the sockets still waiting from before go on waiting for a place.
    bool startListening(const QHostAddress& address, quint16 port);
    // Stops listening; the sockets already accepted go on waiting for a place.
    void stopListening();
    int waitingCount() const { return int(m_waiting.size()); }
    // The sockets waiting now, in the order they were accepted.
    QList<WaitingPeer> waitingPeers() const;
    // Sockets that began to wait since the last call: each counted once however long it waits.
    int takeNewlyWaitingCount();
    // The waiting socket at `index`, now the caller's, with the address it was accepted from and
    // the bytes it read ahead, which come before whatever it still holds.
    QTcpSocket* take(int index, QHostAddress* peer, QByteArray* readAhead);
    // What every waiting socket has read, with its address; the sockets are closed. For the
    // program's stop.
    QList<QPair<QHostAddress, QByteArray>> closeWaiting();
    // A descriptor of this process was released: accepting resumes at once if it paused for
    // want of one.
    void descriptorFreed();
    // Accepting has paused after a failure.
    bool isAcceptPaused() const { return m_paused; }
    void setQuietPeriod(std::chrono::milliseconds quiet) { m_acceptFailures.setQuietPeriod(quiet); }

signals:
    // A waiting socket came to hold a whole message: whom to serve first may have changed.
    void messageWaiting();
    // Short of descriptors while a peer waits in the system's queue, and no socket of the room
    // may go: a connection that only holds its place may be closed to free one.
    void descriptorWanted();

private:
    struct Waiting
    {
        QTcpSocket* socket = nullptr;
        QHostAddress peer;
        bool counted = false;
        QByteArray readAhead;
        // Nesting of the message being read ahead; 0 before its first brace.
        qint64 depth = 0;
        bool holdsMessage = false;
        QElapsedTimer since;
    };

    void acceptWaiting();
    // Accepts one connection; its descriptor, c_tryAgain when that one went before it was
    // accepted, -1 when none waits or accepting failed (and paused).
    int acceptOne(sockaddr_storage* address);
    static constexpr int c_tryAgain = -2;
    // Makes the accepted descriptor a socket waiting for a place, or one closing gracefully.
    void adopt(int descriptor, const sockaddr_storage& address, bool waits);
    // Short of descriptors: takes the peers of the system's queue that have sent a whole message
    // and closes the others.
    void sortOutQueue();
    // Closes a socket of the full room for a peer waiting in the system's queue; false when
    // none may go now.
    bool makeRoomInRoom();
    // Short of descriptors: frees one for a peer waiting in the system's queue.
    void releaseDescriptor();
    bool peerInQueue() const;
    // Closes the socket of the room gracefully.
    void closeWaiting(int index);
    void closeGracefully(const Waiting& closing);
    // The socket of the room to close next, with how long until it may be; -1 when every one
    // holds a whole message.
    int roomCandidate(qint64* due = nullptr) const;
    // A socket closed to make room in the room has read a whole message, gone or had its time.
    void closingReadyRead(QTcpSocket* socket);
    void closingDone(QTcpSocket* socket);
    // Pauses accepting; `reason` is told if it begins a burst.
    void pause(const QString& reason);
    void resume();
    // Ends a pause unless the process is still short of descriptors.
    void tryResuming();
    // Enabled while listening, not paused and the room has space.
    void updateNotifier();
    // Moves what the socket holds into the read-ahead, up to its bound, looking for the end of
    // the first message.
    void readAhead(Waiting& waiting);
    void waitingReadyRead(QTcpSocket* socket);
    void waitingPeerGone(QTcpSocket* socket);
    static int indexOf(const QList<Waiting>& list, const QTcpSocket* socket);
    void release(QTcpSocket* socket);

    int m_maxWaiting;
    int m_readAhead;
    QList<Waiting> m_waiting;
    // Closed to make room in the room: shut for sending, still reading for a moment.
    QList<Waiting> m_closing;
    // Until the next socket of the full room may be closed.
    QTimer m_roomDue;
    // What sorting out the queue peeks at, and since when it was last sorted out.
    QByteArray m_peek;
    QElapsedTimer m_sortedOut;
    QSocketNotifier* m_notifier = nullptr;
    bool m_paused = false;
    QTimer m_resume;
    LineBurst m_acceptFailures;
};
