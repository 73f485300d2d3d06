#pragma once

#include "lineburst.h"
#include "messagebudget.h"

#include <QtGlobal>

#include <functional>

// What a receiver shares with its connections, which may outlive it by a deleteLater: the bound
// on the bytes of unfinished messages, the clock that ages the connections, and the lines that
// any connection may write, gathered over all of them so that a flood of connections writes a
// pair of lines rather than one each.
class ReceiverShared
{
    Q_DISABLE_COPY(ReceiverShared)

public:
    // Milliseconds on a steady clock.
    using Clock = std::function<qint64()>;

    explicit ReceiverShared(qint64 budgetBytes);

    qint64 now() const { return clock(); }
    void setQuietPeriod(std::chrono::milliseconds quiet);

    MessageBudget budget;
    // The steady clock of the system unless a test moves one by hand.
    Clock clock;
    LineBurst budgetCloses;
    LineBurst deadlineCloses;
    LineBurst oversized;
    LineBurst parseErrors;
    LineBurst repairs;
};
