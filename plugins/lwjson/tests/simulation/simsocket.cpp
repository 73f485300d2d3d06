/*
 * Receiver side of a simulated connection. Reads consume the link's sent bytes from its read
 * offset, and ending the connection marks the link and tells the network. The constructor
 * registers itself in the link and counts an open socket; close undoes both only once, and the
 * destructor calls it so the count stays balanced.
 */
#include "simsocket.h"

#include "simnetwork.h"

#include <algorithm>

SimSocket::SimSocket(SimNetwork& network, std::shared_ptr<SimLink> link)
    : m_network(network), m_link(std::move(link))
{
    m_link->socket = this;
    m_network.socketOpened();
}

SimSocket::~SimSocket()
{
    close();
}

void SimSocket::setWatched(bool watched)
{
    m_watched = watched && !m_link->closed;
    if (m_watched)
        m_network.poke(this);
}

QByteArray SimSocket::read(qint64 max)
{
    const qint64 count = std::min(max, bytesAvailable());
    if (count <= 0)
        return QByteArray();
    const QByteArray bytes = m_link->sent.mid(int(m_link->read), int(count));
    m_link->read += count;
    return bytes;
}

qint64 SimSocket::bytesAvailable() const
{
    // Once closed, the socket reports 0 bytes even if unread bytes remain.
    return m_link->closed ? 0 : m_link->sent.size() - m_link->read;
}

bool SimSocket::atEnd() const
{
    return m_link->closed ||
           ((m_link->peerClosed || m_link->peerReset) && m_link->read >= m_link->sent.size());
}

bool SimSocket::readable() const
{
    return !m_link->closed && (bytesAvailable() > 0 || atEnd());
}

bool SimSocket::shutdownWrite()
{
    if (m_link->closed)
        return false;
    // Only the first shutdown records the time and tells the network; later calls still return
    // true.
    if (!m_link->shut) {
        m_link->shut = true;
        m_link->shutAt = m_network.now();
        m_network.receiverEnded(*m_link);
    }
    return true;
}

void SimSocket::close()
{
    if (m_link->closed)
        return;
    m_link->closed = true;
    m_link->closedAt = m_network.now();
    m_link->socket = nullptr;
    m_watched = false;
    m_network.socketClosed();
    m_network.receiverEnded(*m_link);
}

void SimSocket::tell()
{
    ready();
    m_network.poke(this);
}
