#pragma once

#include "lineburst.h"
#include "peerlistener.h"
#include "receiverclock.h"

#include <QHostAddress>

#include <chrono>
#include <memory>

class ReceiverShared;

// The receiver's listening socket: takes peers out of the system's queue while its owner has
// room for them, and keeps descriptors for the rest of the program.
//
// Descriptors: accepting stops short of the process's limit of open files, so that the rest of
// the program (uploads, the log file, other machines) keeps some, and pauses when an accept fails
// for want of descriptors or memory all the same. A pause lasts a moment and ends by itself, at
// once when a descriptor of the receiver is released; a burst of pauses writes one line, naming
// the limit. While peers wait in the system's queue, a pause takes them in on half of the
// reserve, since that queue is served in order and a flood in it would keep machines behind it,
// and asks the owner to free a descriptor.
class ListeningServer
{
    Q_DISABLE_COPY(ListeningServer)

public:
    class Owner
    {
    public:
        // Whether a peer accepted now has somewhere to go.
        virtual bool hasSpace() const = 0;
        // A peer waits in the system's queue and there is no space: true when the owner made
        // some (it closed a socket of its waiting room for it).
        virtual bool makeSpace() = 0;
        // Takes the socket accepted `order`th from `peer`.
        virtual void adopt(std::unique_ptr<PeerSocket> socket, const QHostAddress& peer,
                           quint64 order) = 0;
        // Short of descriptors while a peer waits in the system's queue: free one, if any may go.
        virtual void descriptorWanted() = 0;

    protected:
        ~Owner() = default;
    };

    ListeningServer(std::unique_ptr<PeerListener> listener, ReceiverShared& shared, Owner& owner);
    ~ListeningServer();

    bool startListening(const QHostAddress& address, quint16 port);
    // Stops listening; the sockets already accepted stay with the owner. Peers still in the
    // system's queue are refused.
    void stopListening();
    bool isListening() const { return m_listener->isListening(); }
    quint16 port() const { return m_listener->port(); }
    bool peerWaiting() const { return m_listener->peerWaiting(); }

    // The owner has space again: accepting goes on if it stopped for want of it.
    void spaceFreed();
    // A descriptor of this process was released: accepting resumes at once if it paused for
    // want of one.
    void descriptorFreed();
    // Accepting has paused for want of descriptors, or after a failure.
    bool isAcceptPaused() const { return m_paused; }
    void setQuietPeriod(std::chrono::milliseconds quiet) { m_acceptFailures.setQuietPeriod(quiet); }
    void endBursts() { m_acceptFailures.end(); }

private:
    void acceptWaiting();
    // Whether the descriptor just accepted leaves too few for the rest of the program; the
    // limit is read anew only when the numbers reach higher than before, or now and then.
    bool shortAfterAccepting(int descriptor);
    // Takes peers of the system's queue in on half of the reserve.
    void sortOutQueue();
    void pause(const QString& reason);
    void resume();
    // Ends a pause unless the process is still short of descriptors.
    void tryResuming();
    // The listening socket is watched while listening, not paused and the owner has space.
    void updateWatch();

    std::unique_ptr<PeerListener> m_listener;
    ReceiverShared& m_shared;
    Owner& m_owner;
    quint64 m_nextOrder = 0;
    // The owner had no space for a peer waiting in the system's queue.
    bool m_full = false;
    bool m_paused = false;
    ReceiverClock::Timer m_resume;
    // A descriptor was released while paused.
    ReceiverClock::Timer m_retry;
    // When the queue was last sorted out; negative before the first time.
    qint64 m_sortedOutAt = -1;
    // The highest descriptor accepted since the limit was last read, and when that was.
    int m_highestAccepted = -1;
    qint64 m_limitReadAt = -1;
    bool m_accepting = false;
    LineBurst m_acceptFailures;
};
