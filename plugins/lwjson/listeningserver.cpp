#include "listeningserver.h"

#include "pluginapi/accountlines.h"
#include "lwjslogging.h"
#include "receivershared.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
// After a failed accept, or one that came near the limit of open files: short, so that machines
// wait little once descriptors are free again, and long enough that trying costs nothing worth
// measuring.
constexpr qint64 c_acceptPause = 500;
// Descriptors below the process's limit that accepting leaves to the rest of the program: the
// uploads (64 at most), the DQP and PLC connections, the log file. A quarter of the limit when
// that is less.
constexpr quint64 c_descriptorReserve = 64;
// The limit of open files is read again at least this often while accepting.
constexpr qint64 c_limitAge = 1000;
// Peers taken from the system's queue in one turn of the event loop: a flood that connects as
// fast as it is served keeps neither the other peers nor the timers waiting.
constexpr int c_acceptsPerTurn = 64;
// Short of descriptors, the peers taken from the system's queue in one go to sort them out.
constexpr int c_sortOutBatch = 64;

quint64 reserveOf(quint64 limit)
{
    return std::min(c_descriptorReserve, limit / 4);
}

// Why an accept failed, with the limit that was reached where it is known.
QString acceptFailure(int error, quint64 limit)
{
    QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (error == EMFILE && limit != 0)
        reason += QStringLiteral(" (this process may have %1 files open at once)").arg(limit);
    else if (error == ENFILE)
        reason += QStringLiteral(" (the system's limit of open files is reached)");
    return reason;
}

// Why accepting must wait for a descriptor, or an empty text when it may take a connection: an
// accept takes the lowest free number, so taking only numbers below the limit less the reserve,
// accepting never eats into the reserve, whichever numbers closed connections left free.
QString shortOfDescriptors(const PeerListener::Descriptors& now)
{
    if (now.limit == 0)
        return QString();
    if (now.lowestFree < 0)
        return acceptFailure(now.error, now.limit);
    if (quint64(now.lowestFree) + reserveOf(now.limit) < now.limit)
        return QString();
    return QStringLiteral("this process may have %1 files open at once, and the last %2 are kept "
                          "for the rest of the program")
        .arg(now.limit)
        .arg(reserveOf(now.limit));
}
} // namespace

ListeningServer::ListeningServer(std::unique_ptr<PeerListener> listener, ReceiverShared& shared,
                                 Owner& owner)
    : m_listener(std::move(listener)), m_shared(shared), m_owner(owner),
      m_resume(*shared.clock, [this] { tryResuming(); }),
      m_retry(*shared.clock,
              [this] {
                  if (m_paused && shortOfDescriptors(m_listener->descriptors()).isEmpty())
                      resume();
              }),
      m_acceptFailures(lcLwjs,
                       QStringLiteral("Accepting connections paused %1 times in all for want of "
                                      "descriptors or memory"),
                       *shared.clock)
{
    m_listener->setReadyHandler([this] { acceptWaiting(); });
}

ListeningServer::~ListeningServer()
{
    stopListening();
}

bool ListeningServer::startListening(const QHostAddress& address, quint16 port)
{
    stopListening();
    if (!m_listener->listen(address, port))
        return false;
    updateWatch();
    return true;
}

void ListeningServer::stopListening()
{
    m_paused = false;
    m_full = false;
    m_resume.stop();
    m_listener->close();
}

void ListeningServer::spaceFreed()
{
    if (!m_full)
        return;
    m_full = false;
    updateWatch();
}

void ListeningServer::descriptorFreed()
{
    // In a turn of its own: the owner may be in the middle of its own work, and however many
    // close in a turn, the descriptors are looked at once.
    if (m_paused && !m_retry.isActive())
        m_retry.start(0);
}

void ListeningServer::acceptWaiting()
{
    if (m_accepting)
        return;
    m_accepting = true;
    for (int i = 0; i < c_acceptsPerTurn && m_listener->isListening() && !m_paused; ++i) {
        if (!m_owner.hasSpace()) {
            // Nobody waits: nothing needs making room for.
            if (!m_listener->peerWaiting())
                break;
            if (!m_owner.makeSpace()) {
                m_full = true;
                break;
            }
        }
        PeerListener::Accepted accepted = m_listener->accept();
        if (!accepted.socket) {
            if (accepted.error != 0) {
                pause(acceptFailure(accepted.error, m_listener->limit(true)));
                sortOutQueue();
                if (m_listener->peerWaiting())
                    m_owner.descriptorWanted();
            }
            break;
        }
        const int descriptor = accepted.descriptor;
        m_owner.adopt(std::move(accepted.socket), accepted.peer, m_nextOrder++);
        if (shortAfterAccepting(descriptor)) {
            pause(shortOfDescriptors(m_listener->descriptors()));
            break;
        }
    }
    m_accepting = false;
    updateWatch();
}

bool ListeningServer::shortAfterAccepting(int descriptor)
{
    const qint64 at = m_shared.now();
    const bool readAgain =
        descriptor > m_highestAccepted || m_limitReadAt < 0 || at - m_limitReadAt >= c_limitAge;
    if (readAgain) {
        m_highestAccepted = descriptor;
        m_limitReadAt = at;
    }
    const quint64 limit = m_listener->limit(readAgain);
    // The next accept takes a higher number unless one below was freed: it must stay below the
    // reserve too.
    return limit != 0 && descriptor >= 0 && quint64(descriptor) + 1 + reserveOf(limit) >= limit;
}

void ListeningServer::sortOutQueue()
{
    // Twice a second at most: the queue holds few, and a flood that connects again at once
    // would otherwise be taken as fast as it comes.
    const qint64 at = m_shared.now();
    if (m_sortedOutAt >= 0 && at - m_sortedOutAt < c_acceptPause)
        return;
    m_sortedOutAt = at;
    for (int i = 0; i < c_sortOutBatch && m_listener->peerWaiting(); ++i) {
        const PeerListener::Descriptors descriptors = m_listener->descriptors();
        if (descriptors.limit != 0 &&
            (descriptors.lowestFree < 0 ||
             quint64(descriptors.lowestFree) + reserveOf(descriptors.limit) / 2 >=
                 descriptors.limit))
            return;
        if (!m_owner.hasSpace() && !m_owner.makeSpace())
            return;
        PeerListener::Accepted accepted = m_listener->accept();
        if (!accepted.socket)
            return;
        m_owner.adopt(std::move(accepted.socket), accepted.peer, m_nextOrder++);
    }
}

void ListeningServer::pause(const QString& reason)
{
    m_paused = true;
    updateWatch();
    m_resume.start(c_acceptPause);
    if (m_acceptFailures.begins()) {
        qCAccountWarning(lcLwjs) << QStringLiteral(
                                        "Not accepting connections for now: %1; trying again "
                                        "every %2 ms and whenever a connection closes")
                                        .arg(reason)
                                        .arg(c_acceptPause);
    }
}

void ListeningServer::resume()
{
    m_paused = false;
    m_resume.stop();
    m_retry.stop();
    m_highestAccepted = -1;
    updateWatch();
}

void ListeningServer::tryResuming()
{
    if (!m_paused)
        return;
    if (!shortOfDescriptors(m_listener->descriptors()).isEmpty()) {
        if (!m_resume.isActive()) {
            m_acceptFailures.begins();
            m_resume.start(c_acceptPause);
        }
        sortOutQueue();
        if (m_listener->peerWaiting())
            m_owner.descriptorWanted();
        return;
    }
    resume();
}

void ListeningServer::updateWatch()
{
    if (m_listener->isListening())
        m_listener->setWatched(!m_paused && !m_full);
}
