/*
 * Models how the cloud answers one machine in virtual time: what a try of a row or a permission
 * question gets back, and after how many milliseconds. Both answers start from the machine's own
 * behaviour in the fleet, are overridden by any fault of the whole cloud active at that moment,
 * and are capped at a time limit, beyond which nothing is heard. faultAt is shared by both; put
 * alone lets a table-down fault count.
 */
#include "simcloud.h"

using Outcome = HoldRules::Outcome;
using Ending = PermissionGate::Ending;

// Returns the first listed fault whose span [fromMs, toMs) holds the moment, so when faults
// overlap the earlier one in the list wins. A table-down fault only counts for rows of the second
// table.
const SimFault* SimCloud::faultAt(qint64 at, bool secondTable) const
{
    for (const SimFault& fault : m_fleet.faults) {
        if (at >= fault.fromMs && at < fault.toMs &&
            (fault.kind != SimFaultKind::TableDown || secondTable))
            return &fault;
    }
    return nullptr;
}

SimCloud::Answer SimCloud::put(int machine, bool secondTable, qint64 now, int timeoutMs) const
{
    const SimMachine& behaviour = m_fleet.machines[size_t(machine)];
    Answer answer{Outcome::Stored, Ending::Enabled, behaviour.answerMs};
    const SimFault* fault = faultAt(now, secondTable);
    // A fault outranks the machine's behaviour: no connection fails at once (1 ms), and any other
    // fault refuses after 5 ms.
    if (fault && fault->kind == SimFaultKind::NoConnection) {
        answer = {Outcome::Unreachable, Ending::Enabled, 1};
    } else if (fault) {
        answer = {Outcome::Refused, Ending::Enabled, 5};
    } else {
        switch (behaviour.put) {
        case SimPut::Good:
        case SimPut::Slow:
            break;
        case SimPut::Refused:
            answer = {Outcome::Refused, Ending::Enabled, 5};
            break;
        case SimPut::Judged:
            answer = {Outcome::Judged, Ending::Enabled, 5};
            break;
        case SimPut::Silent:
            answer = {Outcome::Silent, Ending::Enabled, c_timeLimitMs};
            break;
        case SimPut::Flapping:
            // Alternates by whole periods of flapMs: with flapMs 5000, a try at 12000 ms falls in
            // period 2 (even) and is refused, while one at 16000 ms falls in period 3 and is
            // stored after answerMs.
            if ((now / behaviour.flapMs) % 2 == 0)
                answer = {Outcome::Refused, Ending::Enabled, 5};
            break;
        }
    }
    // Nothing heard within the try's own time limit.
    const qint64 limit = timeoutMs > 0 ? timeoutMs : c_timeLimitMs;
    // A Slow machine answering after 4000 ms, tried with a 3000 ms limit, becomes Silent after
    // 3000 ms.
    if (answer.afterMs > limit)
        answer = {Outcome::Silent, Ending::Enabled, limit};
    return answer;
}

SimCloud::Answer SimCloud::question(int machine, qint64 now) const
{
    const SimMachine& behaviour = m_fleet.machines[size_t(machine)];
    Answer answer{Outcome::Stored, Ending::Enabled, behaviour.askMs};
    const SimFault* fault = faultAt(now, false);
    // Questions only feel no connection; refusing faults and table-down leave them unaffected. The
    // outcome field means nothing for a question; only the ending and the delay are read.
    if (fault && fault->kind == SimFaultKind::NoConnection)
        return {Outcome::Stored, Ending::Failed, 1};
    switch (behaviour.ask) {
    case SimAsk::Enabled:
    case SimAsk::Slow:
        break;
    case SimAsk::Disabled:
        answer.ending = Ending::Disabled;
        break;
    case SimAsk::Unanswered:
        answer = {Outcome::Stored, Ending::Failed, c_timeLimitMs};
        break;
    case SimAsk::Garbage:
        answer = {Outcome::Stored, Ending::Failed, 5};
        break;
    }
    // Slow askers draw at most 20000 ms and stay under the limit, but askMs set by hand above it
    // turns into a failed question.
    if (answer.afterMs > c_timeLimitMs)
        answer = {Outcome::Stored, Ending::Failed, c_timeLimitMs};
    return answer;
}
