/*
 * Presents the simulated network to the receiver as its listening socket. Listening state, the
 * queue of connects and the descriptor counts all live in SimNetwork. This object registers itself
 * there and keeps only whether the receiver watches it. Readiness reaches the receiver through
 * tell(), which the network schedules as an event of its own.
 */
#include "simlistener.h"

#include "simnetwork.h"
#include "simsocket.h"

#include <cerrno>

SimListener::SimListener(SimNetwork& network) : m_network(network)
{
    m_network.setListener(this);
}

SimListener::~SimListener()
{
    // Unregistering lets a listener event that is already scheduled find no listener.
    m_network.setListener(nullptr);
}

bool SimListener::listen(const QHostAddress&, quint16)
{
    m_network.setListening(true);
    return true;
}

void SimListener::close()
{
    m_watched = false;
    m_network.setListening(false);
}

bool SimListener::isListening() const
{
    return m_network.listening();
}

quint16 SimListener::port() const
{
    return m_network.listening() ? 1236 : 0;
}

void SimListener::setWatched(bool watched)
{
    m_watched = watched;
    if (watched)
        m_network.pokeListener();
}

PeerListener::Accepted SimListener::accept()
{
    Accepted accepted;
    if (!m_network.listening() || !m_network.peerQueued())
        return accepted;
    const quint64 limit = m_network.descriptorLimit();
    const int open = m_network.openDescriptors();
    // At the limit the accept fails with EMFILE and the connect stays queued.
    if (limit != 0 && quint64(open) >= limit) {
        accepted.error = EMFILE;
        return accepted;
    }
    std::shared_ptr<SimLink> link = m_network.acceptNext();
    accepted.peer = link->from;
    // The new descriptor gets the open count as its number, the lowest free one.
    accepted.descriptor = open;
    accepted.socket = std::make_unique<SimSocket>(m_network, link);
    return accepted;
}

bool SimListener::peerWaiting() const
{
    return m_network.peerQueued();
}

quint64 SimListener::limit(bool)
{
    return m_network.descriptorLimit();
}

PeerListener::Descriptors SimListener::descriptors()
{
    Descriptors now;
    now.limit = m_network.descriptorLimit();
    const int open = m_network.openDescriptors();
    if (now.limit != 0 && quint64(open) >= now.limit) {
        now.lowestFree = -1;
        now.error = EMFILE;
    } else {
        now.lowestFree = open;
    }
    return now;
}

void SimListener::tell()
{
    // The poke comes after ready(): if connects are still queued while it is watched, another tell
    // follows in a later event.
    ready();
    m_network.pokeListener();
}
