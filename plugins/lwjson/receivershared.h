#pragma once

#include "lineburst.h"
#include "messagebudget.h"
#include "receiverclock.h"

#include <QtGlobal>

#include <chrono>
#include <memory>
#include <vector>

class Connection;
class PeerSocket;

// What a receiver shares with its connections and its waiting room: the clock that ages them,
// the bound on the bytes of messages they hold unfinished, the lines that any of them may write
// (gathered over all of them, so that a flood of connections writes a pair of lines rather than
// one each), and the sockets and connections that are done with, deleted in a later turn (they
// may be done with from inside their own signals).
class ReceiverShared
{
    Q_DISABLE_COPY(ReceiverShared)

public:
    ReceiverShared(std::shared_ptr<ReceiverClock> clock, qint64 budgetBytes);
    ~ReceiverShared();

    qint64 now() const { return clock->now(); }
    void setQuietPeriod(std::chrono::milliseconds quiet);
    void endBursts();

    void retire(std::unique_ptr<PeerSocket> socket);
    void retire(Connection* connection);
    // Deletes what was retired now; for the receiver's end.
    void sweep();

    const std::shared_ptr<ReceiverClock> clock;
    MessageBudget budget;
    LineBurst budgetCloses;
    // Unfinished messages dropped for the bytes others wanted.
    LineBurst budgetYields;
    LineBurst deadlineCloses;
    LineBurst oversized;
    LineBurst parseErrors;
    LineBurst repairs;
    // Whole messages after the first on a connection for one message.
    LineBurst afterFirst;

private:
    std::vector<std::unique_ptr<PeerSocket>> m_retiredSockets;
    std::vector<std::unique_ptr<Connection>> m_retiredConnections;
    ReceiverClock::Timer m_sweep;
};
