/*
 * Frees room in the shared message budget for one connection by dropping the unfinished messages
 * of other connections. Candidates are ranked, sorted and dropped in that order until the bytes in
 * use plus the asked bytes fit the limit. The result tells whether they fit afterwards.
 */
#include "budgetyield.h"

#include "connection.h"
#include "pluginapi/accountlines.h"
#include "lwjslogging.h"
#include "receivershared.h"

#include <algorithm>
#include <tuple>

namespace {
constexpr qint64 c_messageArrives = 2000;
constexpr qint64 c_messageIdle = 1000;
} // namespace

bool makeBudgetFor(ReceiverShared& shared, const std::vector<Connection*>& holders,
                   const Connection& asking, qint64 bytes, qint64 now)
{
    const MessageBudget& budget = shared.budget;
    const auto fits = [&] { return budget.used() + bytes <= budget.limit(); };
    // The asking message's size once these bytes arrive. A connection that is neither slow nor
    // idle is a candidate only if its unfinished message is larger than this.
    const qint64 wanted = asking.unfinishedBytes() + bytes;
    // 0: arriving too long, 1: idle, 2: larger than the one that asks; then within each kind.
    const auto rank = [&](const Connection* c) {
        if (now - c->messageStartedAt() >= c_messageArrives)
            return std::make_tuple(0, c->messageStartedAt(), c->order());
        if (now - c->lastProgressAt() >= c_messageIdle)
            return std::make_tuple(1, c->lastProgressAt(), c->order());
        return std::make_tuple(2, -c->unfinishedBytes(), c->order());
    };
    std::vector<Connection*> others;
    for (Connection* other : holders) {
        // Skips the asker itself, a connection whose message is being handled, one with no
        // unfinished bytes, and one with a negative start time.
        if (other == &asking || other->isHandling() || other->unfinishedBytes() <= 0 ||
            other->messageStartedAt() < 0)
            continue;
        if (std::get<0>(rank(other)) < 2 || other->unfinishedBytes() > wanted)
            others.push_back(other);
    }
    std::sort(others.begin(), others.end(),
              [&](const Connection* a, const Connection* b) { return rank(a) < rank(b); });
    for (Connection* other : others) {
        if (fits())
            break;
        if (other->isClosed())
            continue;
        if (shared.budgetYields.begins()) {
            qCAccountWarning(lcLwjs)
                << QStringLiteral("Closing the connection from %1: its unfinished "
                                  "message of %2 bytes, arriving for %3 ms, last "
                                  "bytes %4 ms ago, gives way to others within the "
                                  "%5 bytes that all connections may hold together")
                       .arg(other->peerAddress().toString())
                       .arg(other->unfinishedBytes())
                       .arg(now - other->messageStartedAt())
                       .arg(now - other->lastProgressAt())
                       .arg(budget.limit());
        }
        other->dropUnfinished();
    }
    return fits();
}
