#pragma once

// The simulated PLC in virtual time: the link the poller's reader talks to in the simulation of
// the part schedule. It plays a fault plan as the simulated PLC on TCP does, and each call takes
// the time the real PLC and client would take (an answer, a refusal, the client's time-out),
// added to the simulation's clock: a connect is the connection request and the setup, each
// answered on its own; a read is as many requests as the PDU agreed at the setup needs, each
// answered on its own and waited for up to the time-out; the link's spells hold or lose each
// exchange. Every exchange is recorded for the oracles.

#include "s7faultplan.h"

#include "plugins/lws7/s7link.h"

#include <vector>

class S7VirtualPlc : public S7Link
{
public:
    struct Timing
    {
        // A healthy answer to a read request or the setup, and a refused connection.
        int answerMs = 5;
        int connectMs = 3;
        int refusedMs = 1;
        // The client's time-out, for the answers of the setup and of each request.
        int timeoutMs = 3000;
        // The PDU size the PLC offers at the setup, and the client asks for.
        int pduBytes = 480;
        int askedPduBytes = 960;
    };

    struct Exchange
    {
        qint64 startMs = 0;
        qint64 endMs = 0;
        bool connect = false;
        // For a read: its data block, whether it was the first request on its connection, and
        // the requests (PDUs) it took.
        int db = -1;
        bool firstOnConnection = false;
        int pdus = 0;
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
    // The plan as it was played: which phase hit when.
    const S7FaultPlan& plan() const { return m_plan; }
    int pduBytes() const override { return connected() ? m_pduBytes : 0; }

private:
    int finish(Exchange exchange, qint64 tookMs, int result, bool breaks);
    // One request at atMs that the PLC answers after workMs, across the link: its answer's
    // time, or -1 when it comes not within timeoutMs.
    qint64 answered(qint64 atMs, qint64 workMs, int timeoutMs);
    // One request of a read from byte start at atMs: its time and result, and whether it breaks
    // the connection.
    struct Request
    {
        qint64 tookMs;
        int result;
        bool breaks;
    };
    Request request(qint64 atMs, int db, int start, int timeoutMs);

    S7FaultPlan m_plan;
    qint64* m_clockMs;
    Timing m_timing;
    bool m_connected = false;
    bool m_closedByThePlc = false;
    int m_answeredHere = 0;
    int m_pduBytes = 0;
    std::vector<Exchange> m_exchanges;
};
