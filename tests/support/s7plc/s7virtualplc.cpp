/*
 * Plays a fault plan as a PLC in virtual time. connect() and read() each ask the plan what befalls
 * them, then charge the time this would take to the shared clock through finish(), which also
 * records an Exchange. read() splits a read into requests sized by the PDU agreed in connect().
 * request() turns each request's planned fault into a time, a result and whether the connection
 * breaks, and answered() runs each answer through the plan and the time-out. m_answeredHere and
 * m_closedByThePlc carry state between reads on one connection, and connect() resets them.
 */
#include "s7virtualplc.h"

#include "s7client.h"
#include "s7protocol.h"

#include <algorithm>

namespace {

// An answer in pieces comes in this many.
constexpr int c_pieces = 8;

} // namespace

S7VirtualPlc::S7VirtualPlc(const S7FaultPlan& plan, qint64* clockMs, const Timing& timing)
    : m_plan(plan), m_clockMs(clockMs), m_timing(timing)
{
}

// Advances the shared clock before stamping endMs, so the next exchange starts where this one
// ended. A breaking result drops the connection. It returns result so that callers can return it
// directly.
int S7VirtualPlc::finish(Exchange exchange, qint64 tookMs, int result, bool breaks)
{
    *m_clockMs += tookMs;
    exchange.endMs = *m_clockMs;
    exchange.result = result;
    m_exchanges.push_back(exchange);
    if (breaks)
        m_connected = false;
    return result;
}

qint64 S7VirtualPlc::answered(qint64 atMs, qint64 workMs, int timeoutMs)
{
    // A PLC that works for the whole time-out never answers in time, so the plan's exchange is not
    // asked.
    if (workMs >= timeoutMs)
        return -1;
    const qint64 took = m_plan.exchange(atMs, workMs);
    // A lost answer (negative) or one at or past the time-out both count as no answer.
    return took < 0 || took >= timeoutMs ? -1 : took;
}

int S7VirtualPlc::connect()
{
    using Fault = S7FaultPlan::Fault;
    // A new connection starts with no answered requests and no pending close, so the next read
    // counts as the first on it.
    m_connected = false;
    m_closedByThePlc = false;
    m_answeredHere = 0;
    Exchange exchange;
    exchange.startMs = *m_clockMs;
    exchange.connect = true;
    const qint64 at = *m_clockMs;
    const S7FaultPlan::Decision planned = m_plan.connectionRequest(at);
    const int timeout = m_timing.timeoutMs;
    switch (planned.fault) {
    case Fault::RefuseConnection:
        return finish(exchange, m_timing.refusedMs, s7ErrIsoConnectRefused, true);
    case Fault::SilentOnConnect:
    case Fault::Silent:
        return finish(exchange, timeout, s7ErrTcpRecvTimeout, true);
    default:
        break;
    }
    // The connection request, then the setup: each answered on its own, a slow PLC delaying
    // each.
    const qint64 delay = planned.fault == Fault::DelayConnect ? planned.parameter : 0;
    // connectMs is split between the two answers, and each carries the full delay: with connectMs
    // 3 and no delay, the confirmation works 1 ms and the setup 2 ms. The setup is asked only once
    // the confirmation has come.
    const qint64 confirmed = answered(at, m_timing.connectMs / 2 + delay, timeout);
    if (confirmed < 0)
        return finish(exchange, timeout, s7ErrTcpRecvTimeout, true);
    const qint64 setUp =
        answered(at + confirmed, m_timing.connectMs - m_timing.connectMs / 2 + delay, timeout);
    if (setUp < 0)
        return finish(exchange, confirmed + timeout, s7ErrTcpRecvTimeout, true);
    if (planned.fault == Fault::RejectSetup)
        return finish(exchange, confirmed + setUp, s7ErrNegotiatePdu, true);
    // A positive PDU from the plan overrides the timing's offer. The agreed size is the smaller of
    // offer and ask, but at least the protocol's minimum: 480 offered and 960 asked gives 480.
    const int offered = m_plan.pduAt(at) > 0 ? m_plan.pduAt(at) : m_timing.pduBytes;
    m_pduBytes = std::max(s7proto::c_minPduLength, std::min(offered, m_timing.askedPduBytes));
    m_connected = true;
    return finish(exchange, confirmed + setUp, s7ErrOk, false);
}

void S7VirtualPlc::disconnect()
{
    m_connected = false;
}

S7VirtualPlc::Request S7VirtualPlc::request(qint64 atMs, int db, int start, int timeoutMs)
{
    using Fault = S7FaultPlan::Fault;
    const S7FaultPlan::Decision planned = m_plan.read(atMs, db, start);
    const int answer = m_timing.answerMs;
    // The PLC answers after workMs, across the link; result when the answer comes in time.
    const auto answers = [&](qint64 workMs, int result, bool breaks) -> Request {
        const qint64 took = answered(atMs, workMs, timeoutMs);
        if (took < 0)
            return {timeoutMs, s7ErrTcpRecvTimeout, true};
        return {took, result, breaks};
    };
    switch (planned.fault) {
    case Fault::ItemError:
        return answers(answer, s7ErrPlcAddressOutOfRange, false);
    case Fault::JobError:
        return answers(answer, s7MakeError(s7ErrPlcJobError, planned.parameter), false);
    case Fault::SilentOnRead:
    case Fault::Silent:
        // Silence never reaches the link: the client waits out its whole time-out.
        return {timeoutMs, s7ErrTcpRecvTimeout, true};
    case Fault::DelayAnswer:
        return answers(planned.parameter, s7ErrOk, false);
    case Fault::AnswerInPieces:
        // The PLC's work grows by the gap between pieces for every piece after the first: with
        // answer 5 and a gap of 100, that is 5 + 7 × 100 = 705 ms, which must still beat the
        // time-out.
        return answers(answer + qint64(c_pieces - 1) * planned.parameter, s7ErrOk, false);
    case Fault::Garbage:
    case Fault::BadTpktLength:
        return answers(answer, s7ErrIsoBadTpkt, true);
    case Fault::ShortAnswer:
        return answers(answer, s7ErrShortAnswer, true);
    case Fault::OversizedAnswer:
        return answers(answer, s7ErrOversizedAnswer, true);
    case Fault::ResetMidAnswer:
    case Fault::RefuseConnection:
        return {m_timing.refusedMs, s7ErrTcpReset, true};
    case Fault::CloseAfterRequests:
        // Before the planned count of answered requests, the request falls through to a healthy
        // answer.
        if (m_answeredHere >= planned.parameter)
            return {m_timing.refusedMs, s7ErrTcpClosed, true};
        break;
    case Fault::CloseAfterAnswer: {
        const Request request = answers(answer, s7ErrOk, false);
        // Only an answer that arrived marks the close, and the next request of any read then finds
        // the connection closed.
        if (request.result == s7ErrOk)
            m_closedByThePlc = true;
        return request;
    }
    default:
        break;
    }
    return answers(answer, s7ErrOk, false);
}

int S7VirtualPlc::read(int db, int offset, int size, char* buffer, int timeoutMs)
{
    Q_UNUSED(buffer)
    if (!connected())
        return s7ErrNotConnected;
    Exchange exchange;
    exchange.startMs = *m_clockMs;
    exchange.db = db;
    exchange.firstOnConnection = m_answeredHere == 0;
    // The data one answer carries, at least one byte so the loop always advances.
    const int chunk = std::max(1, m_pduBytes - s7proto::c_readAnswerOverhead);
    qint64 took = 0;
    // A size of 0 still makes one request. With a chunk of 400, a size of 1000 takes requests at
    // offsets 0, 400 and 800.
    for (int done = 0; done < std::max(1, size); done += chunk) {
        // The PLC ended the connection after the last answer: the next request finds it closed.
        if (m_closedByThePlc) {
            exchange.closedAfter = true;
            return finish(exchange, took + m_timing.refusedMs, s7ErrTcpClosed, true);
        }
        // Each request is timed from the end of the previous ones, though the clock itself moves
        // only in finish().
        const Request answer = request(*m_clockMs + took, db, offset + done, timeoutMs);
        ++exchange.pdus;
        took += answer.tookMs;
        // An error from the PLC's job or item range is still an answer, so it counts towards
        // CloseAfterRequests and the first-on-connection mark.
        if (answer.result == s7ErrOk || (s7ErrorBase(answer.result) >= s7ErrPlcJobError &&
                                         s7ErrorBase(answer.result) <= s7ErrPlcItemError))
            ++m_answeredHere;
        if (answer.result != s7ErrOk)
            return finish(exchange, took, answer.result, answer.breaks);
    }
    // Records the close the plan made after this read's last answer; connected() is already false
    // then.
    exchange.closedAfter = m_closedByThePlc;
    return finish(exchange, took, s7ErrOk, false);
}

QString S7VirtualPlc::errorText(int code) const
{
    return QString::fromStdString(CliErrorText(code));
}
