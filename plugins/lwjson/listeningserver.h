#pragma once

#include "lineburst.h"
#include "peerlistener.h"
#include "receiverclock.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>

#include <chrono>
#include <memory>
#include <vector>

class ReceiverShared;

// The receiver's listening socket with its waiting room, the one owner of the sockets accepted
// and not yet taken to a place. A peer accepted while a place is free and nobody waits goes to
// its place at once; otherwise it waits in the room, where it reads its first message as it comes
// (within the bytes all unfinished messages may hold together), so that the receiver can tell a
// peer that has sent a whole message from one that only holds its connection, whatever the size
// of the message.
//
// Whom the room serves first: a peer that holds a whole message before one that does not, and
// among equals the one that has waited longest; an address's peers always in the order they were
// accepted, so one machine's messages arrive in the order it sent them.
//
// When the room is full, further peers wait in the system's queue, which is served in order and
// where nothing tells an honest machine from a flood. So that sockets which only hold their
// connection cannot keep them there, a full room makes room while a peer waits in that queue: a
// socket whose message has made no progress for c_roomGrace (no bytes of it came; a machine sends
// as soon as it has connected, and a long message keeps coming), of the address with the most
// sockets in the room, the one that has waited longest, is closed gracefully like a connection
// (see Connection). If it comes to hold a whole message before it is done with, it waits again,
// at the end of the line.
//
// Descriptors: accepting stops short of the process's limit of open files, so that the rest of
// the program (uploads, the log file, other machines) keeps some, and pauses when an accept fails
// for want of descriptors or memory all the same. A pause lasts a moment and ends by itself, at
// once when a descriptor of the receiver is released; a burst of pauses writes one line, naming
// the limit. While peers wait in the system's queue, a pause takes them into the room on half of
// the reserve, since that queue is served in order and a flood in it would keep machines behind
// it; and it frees a descriptor as a full room makes room: a socket of the room, or else (the
// owner is asked) a connection that only holds its place.
class ListeningServer
{
    Q_DISABLE_COPY(ListeningServer)

public:
    class Owner
    {
    public:
        // A peer accepted while nobody waits: true when the owner took it to a free place at
        // once, and the socket with it.
        virtual bool takeAtOnce(std::unique_ptr<PeerSocket>& socket, const QHostAddress& peer,
                                quint64 order) = 0;
        // Whom to serve next may have changed: a peer began to wait, or holds a whole message.
        virtual void waitingChanged() = 0;
        // Short of descriptors while a peer waits in the system's queue, and no socket of the
        // room may go now: a connection that only holds its place may be closed to free one.
        virtual void descriptorWanted() = 0;

    protected:
        ~Owner() = default;
    };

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

    // A socket taken out of the room, with what it read, which comes before whatever it still
    // holds.
    struct Taken
    {
        std::unique_ptr<PeerSocket> socket;
        QHostAddress peer;
        quint64 order = 0;
        QByteArray readAhead;
    };

    ListeningServer(std::unique_ptr<PeerListener> listener, int maxWaiting, ReceiverShared& shared,
                    Owner& owner);
    ~ListeningServer();

    // Listens; the sockets still waiting from before go on waiting for a place.
    bool startListening(const QHostAddress& address, quint16 port);
    // Stops listening; the sockets already accepted go on waiting for a place.
    void stopListening();
    bool isListening() const { return m_listener->isListening(); }
    quint16 port() const { return m_listener->port(); }

    int maxWaiting() const { return m_maxWaiting; }
    void setMaxWaiting(int maxWaiting);
    int waitingCount() const { return int(m_waiting.size()); }
    // Sockets closed to make room, still reading.
    int closingCount() const { return int(m_closing.size()); }
    // The sockets waiting now, in line.
    QList<WaitingPeer> waitingPeers() const;
    // Sockets that began to wait since the last call: each counted once however long it waits.
    int takeNewlyWaitingCount();
    // The waiting socket to serve next, by the rule above; -1 when none waits.
    int nextToServe() const;
    WaitingPeer peerAt(int index) const;
    // The addresses of waiting sockets that `others` does not hold.
    int addressesBeyond(const QHash<QHostAddress, int>& others) const;
    // The waiting socket at `index`, now the caller's.
    Taken take(int index);
    // Every socket that waits or closes, now the caller's, in the order they were accepted: the
    // program stops.
    std::vector<Taken> takeAll();
    // A descriptor of this process was released: accepting resumes at once if it paused for
    // want of one.
    void descriptorFreed();
    // Accepting has paused for want of descriptors, or after a failure.
    bool isAcceptPaused() const { return m_paused; }
    void setQuietPeriod(std::chrono::milliseconds quiet) { m_acceptFailures.setQuietPeriod(quiet); }
    void endBursts() { m_acceptFailures.end(); }

private:
    struct Waiting;

    void acceptWaiting();
    // Makes the accepted socket wait for a place, unless the owner takes it at once.
    void adopt(PeerListener::Accepted accepted);
    // Whether the descriptor just accepted leaves too few for the rest of the program; the
    // limit is read anew only when the numbers reach higher than before, or now and then.
    bool shortAfterAccepting(int descriptor);
    // Takes peers of the system's queue into the room on half of the reserve.
    void sortOutQueue();
    // Frees a descriptor for a peer waiting in the system's queue.
    void releaseDescriptor();
    // Closes a socket of the full room for a peer waiting in the system's queue; false when
    // none may go now.
    bool makeRoomInRoom();
    // The socket of the room to close next; -1 when none may go now, with when one may in
    // `*due` (-1: none ever, as things stand).
    int roomCandidate(qint64* due) const;
    void closeInRoom(int index);
    // Reads what the socket holds, up to the end of its first message.
    void readAhead(Waiting& waiting);
    void waitingReady(Waiting* waiting);
    void closingReady(Waiting* waiting);
    // The time of a socket closed to make room is over: what it holds now decides.
    void closingOver(Waiting* waiting);
    // A closing socket that came to hold a whole message waits again.
    void backInLine(Waiting* waiting);
    void release(std::unique_ptr<Waiting> waiting);
    void pause(const QString& reason);
    void resume();
    // Ends a pause unless the process is still short of descriptors.
    void tryResuming();
    // The listening socket is watched while listening, not paused and the room has space or
    // could make some.
    void updateWatch();
    qint64 now() const;

    std::unique_ptr<PeerListener> m_listener;
    ReceiverShared& m_shared;
    Owner& m_owner;
    int m_maxWaiting;
    // In line: served by nextToServe(), closed to make room by roomCandidate().
    std::vector<std::unique_ptr<Waiting>> m_waiting;
    // Closed to make room: shut for sending, still reading for a moment.
    std::vector<std::unique_ptr<Waiting>> m_closing;
    // Waiting sockets of each address.
    QHash<QHostAddress, int> m_perAddress;
    quint64 m_nextOrder = 0;
    quint64 m_nextLine = 0;
    // Until the next socket of the full room may be closed.
    ReceiverClock::Timer m_roomDue;
    bool m_paused = false;
    ReceiverClock::Timer m_resume;
    // When the queue was last sorted out; negative before the first time.
    qint64 m_sortedOutAt = -1;
    // The highest descriptor accepted since the limit was last read, and when that was.
    int m_highestAccepted = -1;
    qint64 m_limitReadAt = -1;
    bool m_accepting = false;
    LineBurst m_acceptFailures;
};
