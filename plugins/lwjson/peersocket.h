#pragma once

#include "readynotice.h"

#include <QByteArray>
#include <QtGlobal>

// One accepted connection as the receiver sees it: what the peer sent, whether it has gone, and
// the two ways to end it. The program's sockets are SystemSocket; a simulation gives its own, so
// that the very code that decides runs in virtual time.
class PeerSocket : public ReadyNotice
{
    Q_DISABLE_COPY(PeerSocket)

public:
    PeerSocket() = default;
    virtual ~PeerSocket() = default;

    // Whether ready() tells, when bytes can be read or the peer has gone. The receiver watches
    // only while it waits for the peer: bytes it does not read yet wait with the system.
    virtual void setWatched(bool watched) = 0;

    // Up to `max` bytes of what the peer sent; empty when none is there now.
    virtual QByteArray read(qint64 max) = 0;
    // What can be read now without waiting, what the system holds included.
    virtual qint64 bytesAvailable() const = 0;
    // The peer has closed its sending side (or reset) and everything it sent before is read.
    virtual bool atEnd() const = 0;
    // Shuts the sending side: a peer that looks sees the close while its bytes can still come.
    virtual bool shutdownWrite() = 0;
    // Closes the socket at once; what the peer still sends is refused.
    virtual void close() = 0;
};
