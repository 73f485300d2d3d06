#pragma once

#include "holdrules.h"
#include "permissiongate.h"
#include "simfleet.h"

// The model of the cloud: how it answers a try of a machine's row, and a question about a
// machine, at a moment of the fleet's timeline, and after how long.
class SimCloud
{
public:
    // The transfers' and questions' time limit (the "timeout" setting's default).
    static constexpr qint64 c_timeLimitMs = 30000;

    explicit SimCloud(const SimFleet& fleet) : m_fleet(fleet) {}

    struct Answer
    {
        HoldRules::Outcome outcome = HoldRules::Outcome::Stored;
        PermissionGate::Ending ending = PermissionGate::Ending::Enabled;
        qint64 afterMs = 0;
    };
    // A try of the machine's row of the first table or the second, begun now, with its own time
    // limit (0: the transfers').
    Answer put(int machine, bool secondTable, qint64 now, int timeoutMs) const;
    Answer question(int machine, qint64 now) const;
    // The fault of the whole cloud at the moment, for rows of the first table or the second.
    const SimFault* faultAt(qint64 at, bool secondTable) const;

private:
    const SimFleet& m_fleet;
};
