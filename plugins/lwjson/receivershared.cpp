/*
 * Holds what a receiver's connections share, and defers deleting finished sockets and connections
 * to a later turn of the receiver's clock. Retiring moves an object into a list and starts one
 * zero-delay timer, so however many objects are retired in a turn, a single sweep deletes them
 * all. The sweep timer and the seven bursts all run on the shared clock.
 */
#include "receivershared.h"

#include "connection.h"
#include "lwjslogging.h"
#include "peersocket.h"

// The bursts and the sweep timer are handed *clock. This works only because clock is declared, and
// so initialized, before them.
ReceiverShared::ReceiverShared(std::shared_ptr<ReceiverClock> receiverClock, qint64 budgetBytes)
    : clock(std::move(receiverClock)), budget(budgetBytes),
      budgetCloses(lcLwjs,
                   QStringLiteral("Closed %1 connections in all whose unfinished messages would "
                                  "have passed the bytes that all connections may hold together"),
                   *clock),
      budgetYields(lcLwjs,
                   QStringLiteral("Closed %1 connections in all whose unfinished messages gave way "
                                  "to others within the bytes that all connections may hold "
                                  "together"),
                   *clock),
      deadlineCloses(lcLwjs,
                     QStringLiteral("Closed %1 connections in all whose message was not complete "
                                    "in time"),
                     *clock),
      oversized(lcLwjs,
                QStringLiteral("Discarded %1 messages in all that exceeded the largest size"),
                *clock),
      parseErrors(lcLwjs, QStringLiteral("%1 messages in all could not be parsed"), *clock),
      repairs(lcLwjs, QStringLiteral("%1 messages in all had unescaped backslashes repaired"),
              *clock),
      afterFirst(lcLwjs,
                 QStringLiteral("Dropped %1 whole messages in all that came after the first on "
                                "their connection"),
                 *clock),
      m_sweep(*clock, [this] { sweep(); })
{
}

ReceiverShared::~ReceiverShared()
{
    endBursts();
    // Deletes whatever is still retired while every other member still exists, rather than leaving
    // it to member destruction.
    sweep();
}

void ReceiverShared::setQuietPeriod(std::chrono::milliseconds quiet)
{
    for (LineBurst* burst : {&budgetCloses, &budgetYields, &deadlineCloses, &oversized,
                             &parseErrors, &repairs, &afterFirst})
        burst->setQuietPeriod(quiet);
}

void ReceiverShared::endBursts()
{
    for (LineBurst* burst : {&budgetCloses, &budgetYields, &deadlineCloses, &oversized,
                             &parseErrors, &repairs, &afterFirst})
        burst->end();
}

void ReceiverShared::retire(std::unique_ptr<PeerSocket> socket)
{
    // Closed at once, so the descriptor is given back now while the object waits for the sweep. A
    // sweep already pending covers this socket too.
    socket->close();
    m_retiredSockets.push_back(std::move(socket));
    if (!m_sweep.isActive())
        m_sweep.start(0);
}

void ReceiverShared::retire(Connection* connection)
{
    m_retiredConnections.emplace_back(connection);
    if (!m_sweep.isActive())
        m_sweep.start(0);
}

void ReceiverShared::sweep()
{
    // Stopped first so that a direct call, such as the destructor's, leaves no sweep pending.
    // Anything retired while the locals are destroyed then starts the timer anew.
    m_sweep.stop();
    // What is retired while these go waits for the next sweep.
    std::vector<std::unique_ptr<Connection>> connections;
    connections.swap(m_retiredConnections);
    std::vector<std::unique_ptr<PeerSocket>> sockets;
    sockets.swap(m_retiredSockets);
}
