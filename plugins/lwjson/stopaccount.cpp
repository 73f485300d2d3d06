#include "stopaccount.h"

#include "pluginapi/accountlines.h"
#include "lwjslogging.h"
#include "receiverclock.h"

namespace {
// Whole messages handed on at the stop: a few tenths of a second through the chain.
constexpr int c_maxMessagesAtStop = 10000;
// What the stop reads of what the system holds for its sockets, in bytes and in time: a flood
// that keeps sending while the program stops cannot hold the stop.
constexpr qint64 c_maxStopRead = 64 * 1024 * 1024;
constexpr qint64 c_maxStopReadMs = 1000;
} // namespace

StopAccount::StopAccount(const ReceiverClock& clock) : m_clock(clock), m_startedAt(clock.now()) {}

qint64 StopAccount::readAllowance() const
{
    if (m_clock.now() - m_startedAt >= c_maxStopReadMs)
        return 0;
    return c_maxStopRead - m_read;
}

void StopAccount::noteRead(qint64 bytes)
{
    m_read += bytes;
}

bool StopAccount::takeMessage()
{
    if (m_handedOn >= c_maxMessagesAtStop) {
        ++m_dropped;
        return false;
    }
    ++m_handedOn;
    return true;
}

void StopAccount::noteSocket(qint64 unreadBytes)
{
    ++m_sockets;
    if (unreadBytes > 0) {
        ++m_unreadSockets;
        m_unreadBytes += unreadBytes;
    }
}

void StopAccount::tell() const
{
    if (m_sockets == 0)
        return;
    qCAccountWarning(lcLwjs) << QStringLiteral(
                                    "Stopping: %1 whole messages that %2 connections had read "
                                    "were handed on")
                                    .arg(m_handedOn)
                                    .arg(m_sockets);
    if (m_dropped > 0)
        qCAccountWarning(lcLwjs) << QStringLiteral(
                                        "Stopping: %1 whole messages were dropped to end the "
                                        "stop in time")
                                        .arg(m_dropped);
    if (m_unreadBytes > 0)
        qCAccountWarning(lcLwjs) << QStringLiteral(
                                        "Stopping: %1 bytes that %2 connections still held "
                                        "were not read")
                                        .arg(m_unreadBytes)
                                        .arg(m_unreadSockets);
}
