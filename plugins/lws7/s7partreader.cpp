#include "plugins/lws7/s7partreader.h"

#include "plugins/lws7/s7link.h"

#include "s7errors.h"
#include "s7protocol.h"

#include <algorithm>

namespace {

// The PLC ended the connection rather than answering.
bool endedByThePlc(int result)
{
    return result == s7ErrTcpClosed || result == s7ErrTcpReset;
}

// The PLC answered, with the data or a refusal: the connection works.
bool answeredByThePlc(int result)
{
    const int base = s7ErrorBase(result);
    return result == s7ErrOk || (base >= s7ErrPlcJobError && base <= s7ErrPlcItemError);
}

} // namespace

S7PartReader::S7PartReader(S7Link* link, Clock clock, Log log)
    : m_link(link), m_clock(std::move(clock)), m_log(std::move(log))
{
}

void S7PartReader::tell(const QStringList& warnings, LogPlace place) const
{
    for (const QString& warning : warnings)
        log(E_Warning | E_Account, warning, place);
}

bool S7PartReader::connect()
{
    if (m_link->connected())
        return true;
    log(m_connectLine, QStringLiteral("Connecting to S7 Machine"));
    const qint64 start = m_clock();
    if (!m_servedLast)
        m_backOff.connecting(start);
    const int result = m_link->connect();
    // Ended for the stop, not by the PLC: nothing to report and nothing to back off from.
    if (result == s7ErrStopped)
        return false;
    if (result != s7ErrOk) {
        const QString error = m_link->errorText(result);
        const qint64 end = m_clock();
        const std::optional<QString> told = m_backOff.tellsFailure(error, end);
        // The PLC lost: an account line.
        log(told ? E_Warning | E_Account : E_Debug,
            QStringLiteral("Couldn't connect. Error: %1").arg(error + told.value_or(QString())));
        tell(m_backOff.failed(end, end - start, error, false, told.has_value()));
        // A read that failed just before failed with the PLC, not through its part's fault.
        m_schedule.plcWentAway(end);
        m_connectLine = E_Debug;
        m_servedLast = false;
        return false;
    }
    log(E_Debug, QStringLiteral("Connecting to S7 Machine successfull"));
    m_timeout.connected(m_clock() - start);
    m_answeredHere = false;
    m_servedLast = false;
    return true;
}

bool S7PartReader::read(int part, int db, int offset, int size, const QString& reading,
                        const QString& failure, QByteArray* buffer)
{
    if (size <= 0 || m_link->stopping())
        return false;
    const bool reused = m_link->connected();
    if (!reused && (!m_backOff.mayConnect(m_clock(), !m_servedLast) || !connect()))
        return false;
    if (m_link->stopping())
        return false;
    log(E_Debug, reading);
    buffer->fill('\0', size);
    // The requests the read takes: a link's loss meets each.
    const int chunk = m_link->pduBytes() - s7proto::c_readAnswerOverhead;
    const int requests = chunk > 0 ? (size + chunk - 1) / chunk : 1;
    qint64 start = m_clock();
    const int timeoutMs = readTimeoutMs(part, start);
    int result = m_link->read(db, offset, size, buffer->data(), timeoutMs);
    // A PLC may end a connection right after an answer, before the client can see it; the part
    // whose read comes next is not at fault. Tried once more on a new connection only, so a PLC
    // that ends every connection at once costs one attempt a tick.
    if (reused && endedByThePlc(result) && !m_link->stopping()) {
        log(E_Debug, QStringLiteral("The PLC ended the connection since the last read: %1")
                         .arg(m_link->errorText(result)));
        if (!connect() || m_link->stopping())
            return false;
        start = m_clock();
        result = m_link->read(db, offset, size, buffer->data(), timeoutMs);
    }
    if (result == s7ErrStopped)
        return false;
    const qint64 end = m_clock();
    const bool answered = answeredByThePlc(result);
    if (answered) {
        m_answeredHere = true;
        m_timeout.answered(part, end - start, end);
        tell(m_backOff.answered(end));
    } else if (result == s7ErrTcpRecvTimeout) {
        m_timeout.timedOut(part, timeoutMs, m_link->timeoutMs(), end);
    }
    m_servedLast = result == s7ErrOk;
    if (result == s7ErrOk) {
        // A PLC may end each connection after its answer: connecting anew then is routine, and
        // an info line a read would flood the log.
        m_connectLine = E_Debug;
        tell(m_schedule.readSucceeded(part, start, end, requests));
        return true;
    }

    const QString error = m_link->errorText(result);
    // A connection the PLC ends before it has answered anything on it is a failed connect: such
    // a PLC is not connected again and again at every part's tick. It is the part's failure as
    // well while the PLC was answering before, since a block may make a PLC end the connection;
    // while the PLC ends every connection, it is the PLC's alone, and told as such.
    const bool endedUnanswered = endedByThePlc(result) && !m_answeredHere;
    const bool partsFailure = !endedUnanswered || m_backOff.failuresInARow() == 0;
    const std::optional<QString> told = partsFailure ? m_schedule.tellsFailure(part, error, end)
                                                     : m_backOff.tellsFailure(error, end);
    log(told ? E_Warning : E_Debug, failure.arg(error + told.value_or(QString())));
    m_link->disconnect();
    // The line told it as the PLC's loss only when it was not the part's failure.
    if (endedUnanswered)
        tell(m_backOff.failed(end, end - start, error, true, told && !partsFailure));
    if (partsFailure)
        tell(m_schedule.readFailed(part, start, end, error,
                                   answered ? S7PartSchedule::Failure::Refused
                                            : S7PartSchedule::Failure::Unanswered,
                                   requests));
    else
        m_schedule.readEndedConnection(part, start, end, error);
    m_connectLine = told ? E_Info : E_Debug;
    return false;
}

int S7PartReader::readTimeoutMs(int part, qint64 nowMs) const
{
    const int full = m_link->timeoutMs();
    const int learned = m_timeout.timeoutMs(part, full, nowMs, m_schedule.probing(part));
    // The wait is shortened for the PLC's other parts: while none is due, the whole time-out
    // costs nothing.
    const qint64 othersDue = m_schedule.othersDueMs(part);
    if (learned >= full || othersDue < 0)
        return full;
    return int(std::clamp<qint64>(othersDue - nowMs, learned, full));
}

qint64 S7PartReader::msUntilDue(qint64 nowMs) const
{
    qint64 at = m_schedule.nextDueMs(m_backOff.paceAllowsAtMs());
    if (at < 0)
        return -1;
    if (!m_link->connected())
        at = std::max(at, m_backOff.mayConnectAtMs(!m_servedLast));
    return std::max<qint64>(0, at - nowMs);
}

qint64 S7PartReader::readDue(const std::function<void(int part)>& readPart)
{
    for (int round = 0; round < m_schedule.partCount(); ++round) {
        if (m_link->stopping())
            return -1;
        const qint64 now = m_clock();
        const qint64 wait = msUntilDue(now);
        if (wait != 0)
            return wait;
        readPart(m_schedule.duePart(now, !m_link->connected(), m_backOff.paceAllowsAtMs()));
    }
    return m_link->stopping() ? -1 : msUntilDue(m_clock());
}
