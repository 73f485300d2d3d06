#pragma once

#include "peersocket.h"
#include "readynotice.h"

#include <QHostAddress>
#include <QtGlobal>

#include <memory>

// The listening socket as the receiver sees it: peers waiting in the system's queue, taken one
// at a time with the address they came from, and the descriptors of the process they take. The
// program's is SystemListener; a simulation gives its own.
class PeerListener : public ReadyNotice
{
    Q_DISABLE_COPY(PeerListener)

public:
    struct Accepted
    {
        // Null when none was taken: `error` is 0 when none waits, else why accepting failed.
        std::unique_ptr<PeerSocket> socket;
        QHostAddress peer;
        // The number the socket took: every lower one is open.
        int descriptor = -1;
        int error = 0;
    };

    // How the process stands with its descriptors.
    struct Descriptors
    {
        // The limit of open files; 0 when there is none.
        quint64 limit = 0;
        // The number the next descriptor gets: every one below it is open. Negative when none is
        // free, with the reason in `error`.
        int lowestFree = 0;
        int error = 0;
    };

    PeerListener() = default;
    virtual ~PeerListener() = default;

    virtual bool listen(const QHostAddress& address, quint16 port) = 0;
    virtual void close() = 0;
    virtual bool isListening() const = 0;
    // The port listened on; 0 when not listening.
    virtual quint16 port() const = 0;

    // Whether ready() tells, when a peer waits to be accepted.
    virtual void setWatched(bool watched) = 0;
    virtual Accepted accept() = 0;
    // A peer waits in the system's queue.
    virtual bool peerWaiting() const = 0;

    // The limit of open files as last read; reading it again costs a call into the system.
    virtual quint64 limit(bool readAgain) = 0;
    // The limit and the lowest free number, both read now.
    virtual Descriptors descriptors() = 0;
};
