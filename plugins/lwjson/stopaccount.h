#pragma once

#include <QtGlobal>

class ReceiverClock;

// What the receiver's stop hands on of what its sockets read, and what it leaves: the stop reads
// what the system still holds for every accepted socket, within a bound of bytes and of time, and
// hands the whole messages on, at most a bounded number, so that the stop ends in time. What it
// does not hand on it counts, each count in a line of its own.
class StopAccount
{
    Q_DISABLE_COPY(StopAccount)

public:
    explicit StopAccount(const ReceiverClock& clock);

    // Bytes that may still be read from the system now.
    qint64 readAllowance() const;
    void noteRead(qint64 bytes);
    // One whole message: true when it is to be handed on, false when it is dropped (counted).
    bool takeMessage();
    // A socket whose bytes were looked at, and what it held that was left unread.
    void noteSocket(qint64 unreadBytes);
    // Writes the lines.
    void tell() const;

    int sockets() const { return m_sockets; }
    int handedOn() const { return m_handedOn; }
    int dropped() const { return m_dropped; }
    qint64 unreadBytes() const { return m_unreadBytes; }

private:
    const ReceiverClock& m_clock;
    qint64 m_startedAt;
    qint64 m_read = 0;
    int m_sockets = 0;
    int m_handedOn = 0;
    int m_dropped = 0;
    int m_unreadSockets = 0;
    qint64 m_unreadBytes = 0;
};
