#include "s7virtualplc.h"

#include "s7client.h"

S7VirtualPlc::S7VirtualPlc(const S7FaultPlan& plan, qint64* clockMs, const Timing& timing)
    : m_plan(plan), m_clockMs(clockMs), m_timing(timing)
{
}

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

int S7VirtualPlc::connect()
{
    using Fault = S7FaultPlan::Fault;
    m_connected = false;
    m_closedByThePlc = false;
    m_answeredHere = 0;
    Exchange exchange;
    exchange.startMs = *m_clockMs;
    exchange.connect = true;
    const S7FaultPlan::Decision planned = m_plan.connectionRequest(*m_clockMs);
    switch (planned.fault) {
    case Fault::RefuseConnection:
        return finish(exchange, m_timing.refusedMs, s7ErrIsoConnectRefused, true);
    case Fault::SilentOnConnect:
    case Fault::Silent:
        return finish(exchange, m_timing.timeoutMs, s7ErrTcpRecvTimeout, true);
    case Fault::RejectSetup:
        return finish(exchange, m_timing.connectMs, s7ErrNegotiatePdu, true);
    case Fault::DelayConnect:
        if (planned.parameter >= m_timing.timeoutMs)
            return finish(exchange, m_timing.timeoutMs, s7ErrTcpRecvTimeout, true);
        m_connected = true;
        return finish(exchange, m_timing.connectMs + planned.parameter, s7ErrOk, false);
    default:
        m_connected = true;
        return finish(exchange, m_timing.connectMs, s7ErrOk, false);
    }
}

void S7VirtualPlc::disconnect()
{
    m_connected = false;
}

int S7VirtualPlc::read(int db, int offset, int size, char* buffer, int timeoutMs)
{
    using Fault = S7FaultPlan::Fault;
    Q_UNUSED(size)
    Q_UNUSED(buffer)
    if (!connected())
        return s7ErrNotConnected;
    Exchange exchange;
    exchange.startMs = *m_clockMs;
    exchange.db = db;
    exchange.firstOnConnection = m_answeredHere == 0;
    const S7FaultPlan::Decision planned = m_plan.read(*m_clockMs, db, offset);
    const int answer = m_timing.answerMs;
    switch (planned.fault) {
    case Fault::ItemError:
        ++m_answeredHere;
        return finish(exchange, answer, s7ErrPlcAddressOutOfRange, false);
    case Fault::JobError:
        ++m_answeredHere;
        return finish(exchange, answer, s7MakeError(s7ErrPlcJobError, planned.parameter), false);
    case Fault::SilentOnRead:
    case Fault::Silent:
        return finish(exchange, timeoutMs, s7ErrTcpRecvTimeout, true);
    case Fault::DelayAnswer:
        if (planned.parameter >= timeoutMs)
            return finish(exchange, timeoutMs, s7ErrTcpRecvTimeout, true);
        ++m_answeredHere;
        return finish(exchange, planned.parameter, s7ErrOk, false);
    case Fault::Garbage:
    case Fault::BadTpktLength:
        return finish(exchange, answer, s7ErrIsoBadTpkt, true);
    case Fault::ShortAnswer:
        return finish(exchange, answer, s7ErrShortAnswer, true);
    case Fault::OversizedAnswer:
        return finish(exchange, answer, s7ErrOversizedAnswer, true);
    case Fault::ResetMidAnswer:
    case Fault::RefuseConnection:
        return finish(exchange, m_timing.refusedMs, s7ErrTcpReset, true);
    case Fault::CloseAfterRequests:
        if (m_answeredHere >= planned.parameter)
            return finish(exchange, m_timing.refusedMs, s7ErrTcpClosed, true);
        break;
    case Fault::CloseAfterAnswer:
        m_closedByThePlc = true;
        exchange.closedAfter = true;
        break;
    default:
        break;
    }
    ++m_answeredHere;
    return finish(exchange, answer, s7ErrOk, false);
}

QString S7VirtualPlc::errorText(int code) const
{
    return QString::fromStdString(CliErrorText(code));
}
