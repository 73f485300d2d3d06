#pragma once

// The simulated PLC in virtual time: the link the poller's reader talks to in the simulation of
// the part schedule. It plays a fault plan as the simulated PLC on TCP does, and each call takes
// the time the real PLC and client would take (an answer, a refusal, the client's time-out),
// added to the simulation's clock. Every exchange is recorded for the oracles.

#include "s7faultplan.h"

#include "plugins/lws7/s7link.h"

#include <vector>

class S7VirtualPlc : public S7Link
{
public:
    struct Timing
    {
        // A healthy answer to a read or the setup, and a refused connection.
        int answerMs = 5;
        int connectMs = 3;
        int refusedMs = 1;
        // The client's time-out, for the answers of the setup and of each read.
        int timeoutMs = 3000;
    };

    struct Exchange
    {
        qint64 startMs = 0;
        qint64 endMs = 0;
        bool connect = false;
        // For a read: its data block, and whether it was the first request on its connection.
        int db = -1;
        bool firstOnConnection = false;
        // The PLC ended the connection after its answer.
        bool closedAfter = false;
        int result = 0;
    };

    S7VirtualPlc(const S7FaultPlan& plan, qint64* clockMs, const Timing& timing);

    bool connected() const override { return m_connected && !m_closedByThePlc; }
    int connect() override;
    void disconnect() override;
    int read(int db, int offset, int size, char* buffer, int timeoutMs) override;
    int timeoutMs() const override { return m_timing.timeoutMs; }
    QString errorText(int code) const override;
    bool stopping() const override { return false; }

    const std::vector<Exchange>& exchanges() const { return m_exchanges; }

private:
    int finish(Exchange exchange, qint64 tookMs, int result, bool breaks);

    S7FaultPlan m_plan;
    qint64* m_clockMs;
    Timing m_timing;
    bool m_connected = false;
    bool m_closedByThePlc = false;
    int m_answeredHere = 0;
    std::vector<Exchange> m_exchanges;
};
