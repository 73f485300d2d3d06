#include "receivershared.h"

#include "lwjslogging.h"

#include <chrono>

namespace {
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

ReceiverShared::ReceiverShared(qint64 budgetBytes)
    : budget(budgetBytes), clock(steadyMs),
      budgetCloses(lcLwjs, QStringLiteral("Closed %1 connections in all whose unfinished messages "
                                          "would have passed the bytes that all connections may "
                                          "hold together")),
      deadlineCloses(lcLwjs, QStringLiteral("Closed %1 connections in all whose message was not "
                                            "complete in time")),
      oversized(lcLwjs, QStringLiteral("Discarded %1 messages in all that exceeded the largest "
                                       "size")),
      parseErrors(lcLwjs, QStringLiteral("%1 messages in all could not be parsed")),
      repairs(lcLwjs, QStringLiteral("%1 messages in all had unescaped backslashes repaired"))
{
}

void ReceiverShared::setQuietPeriod(std::chrono::milliseconds quiet)
{
    for (LineBurst* burst : {&budgetCloses, &deadlineCloses, &oversized, &parseErrors, &repairs})
        burst->setQuietPeriod(quiet);
}
