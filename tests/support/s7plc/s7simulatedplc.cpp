/*
 * Implements the simulated S7 PLC as a blocking TCP server: an acceptor thread takes each
 * connection and hands it to a thread of its own, which reads TPKT/COTP frames, answers the
 * connection request, the communication setup and read jobs from the data blocks, and bends each
 * answer by the fault in force. That fault comes from setFault(), replaced by setBlockFault()'s
 * for the first item's block, replaced in turn by the fault plan's decision for the request's time
 * since setFaultPlan(). All state the setters touch lives in S7SimulatedPlcPrivate under one
 * mutex; each request copies what it needs under the lock and pauses or sends outside it. stop()
 * sets stopping, shuts every socket down to wake blocked calls, wakes pauses, then joins the
 * acceptor before the connection threads.
 */
#include "s7simulatedplc.h"

#include "s7faultplan.h"

#include <QDeadlineTimer>
#include <QMap>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An answer in pieces comes in this many.
constexpr size_t c_pieces = 8;

// Reads a big-endian 16-bit value from two bytes at p.
uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Appends the low 16 bits of value high byte first; higher bits are dropped, so 0x12345 gives
// 0x23, 0x45.
void put16(Bytes& out, int value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// The TPKT header is version 3, a reserved 0 and the frame's full length including these 4 bytes:
// a 7-byte body gives 3, 0, 0, 11.
Bytes tpkt(const Bytes& body)
{
    Bytes frame{3, 0};
    put16(frame, static_cast<int>(body.size() + 4));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// A COTP data TPDU: length indicator 2, code 0xF0, and the end-of-transmission bit 0x80 only on
// the last fragment, so the client joins fragments until one carries it.
Bytes dataFrame(const uint8_t* pdu, size_t size, bool last)
{
    Bytes body{2, 0xF0, static_cast<uint8_t>(last ? 0x80 : 0x00)};
    body.insert(body.end(), pdu, pdu + size);
    return tpkt(body);
}

// An S7 ack-data PDU: protocol id 0x32, message type 3, two reserved bytes, the job's reference
// echoed, parameter and data lengths, then error class << 8 | code, where 0 means success.
Bytes ackData(uint16_t ref, int error, const Bytes& params, const Bytes& data)
{
    Bytes pdu{0x32, 0x03, 0, 0};
    put16(pdu, ref);
    put16(pdu, static_cast<int>(params.size()));
    put16(pdu, static_cast<int>(data.size()));
    put16(pdu, error);
    pdu.insert(pdu.end(), params.begin(), params.end());
    pdu.insert(pdu.end(), data.begin(), data.end());
    return pdu;
}

// fd becomes -1 once closed so stop() does not shut down a closed descriptor; connections sit in a
// std::list so the pointer each thread holds stays valid while more are appended.
struct Connection
{
    int fd = -1;
    std::thread thread;
};

} // namespace

class S7SimulatedPlcPrivate
{
public:
    void acceptLoop();
    void serve(Connection* connection);
    // Answers until the peer or a fault ends the connection; true when it ends in a reset.
    bool serveRequests(int fd);
    void closeConnection(Connection* connection, bool hard);
    bool receiveFrame(int fd, Bytes& body);
    bool sendBytes(int fd, const Bytes& bytes);
    // Waits ms unless stopped first; false when stopped.
    bool pause(int ms);
    // Answers a connection request as the fault planned for it says (or setFault()'s).
    bool answerConnectionRequest(int fd, const Bytes& body, S7FaultPlan::Decision planned);
    // What the fault plan holds for a connection request, or a read of db from byte start.
    S7FaultPlan::Decision planned(bool connection, int db = -1, int start = -1);
    // What the plan's link does to an answer sent now: -1 when it is lost, else the milliseconds
    // it is held.
    qint64 linkHolds();
    // The PDU size the plan has the PLC offer at a setup now, 0 for its own.
    int plannedPdu();
    // Sends an answer across the plan's link: held for a while, or lost (true: not sent, but the
    // connection stays).
    bool sendAcrossLink(int fd, const Bytes& bytes);
    // Builds the answer to a read job; false when there is none to send.
    Bytes readAnswer(uint16_t ref, const uint8_t* params, size_t paramLength, int pduLength,
                     S7SimulatedPlc::Fault fault, int parameter);

    // Guards every field below, including the reads log and the counters; held only for short
    // copies, never across a pause or a send.
    mutable std::mutex mutex;
    // pause() waits on this and stop() notifies it, so a held answer or delay ends at once on
    // stop.
    std::condition_variable stopped;
    bool stopping = false;
    int listenFd = -1;
    std::thread acceptor;
    std::list<Connection> connections;
    QString error;

    int pduLength = 480;
    // rack -1 accepts a connection request for any TSAP, or none at all.
    int rack = -1;
    int slot = -1;
    S7SimulatedPlc::WrongRackSlot onWrong = S7SimulatedPlc::WrongRackSlot::Refuse;
    QMap<int, QByteArray> blocks;
    S7SimulatedPlc::Fault fault = S7SimulatedPlc::Fault::None;
    int faultParameter = 0;
    QMap<int, QPair<S7SimulatedPlc::Fault, int>> blockFaults;
    std::unique_ptr<S7FaultPlan> plan;
    // Monotonic milliseconds at setFaultPlan(); every plan query passes the time elapsed since
    // then.
    qint64 planStartMs = 0;
    QVector<S7SimulatedPlc::Read> reads;
    int connectionCount = 0;
    int setupCount = 0;
};

// wait_for with a predicate returns true when stopping became true, so the negation is true only
// when the full time passed; if already stopping it returns false at once.
bool S7SimulatedPlcPrivate::pause(int ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    return !stopped.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

// send may write only part, so it loops; MSG_NOSIGNAL turns a write to a closed peer into an error
// instead of SIGPIPE ending the test process. EINTR is retried; zero or an error returns false.
bool S7SimulatedPlcPrivate::sendBytes(int fd, const Bytes& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly the 4-byte header, then length - 4 bytes into body; a version other than 3 or a
// length under 7 (header plus the smallest COTP part) ends the connection. A length of 25 yields a
// 21-byte body.
bool S7SimulatedPlcPrivate::receiveFrame(int fd, Bytes& body)
{
    auto receive = [fd](uint8_t* data, size_t size) {
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(fd, data + got, size - got, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    };
    uint8_t header[4];
    if (!receive(header, sizeof header) || header[0] != 3) {
        return false;
    }
    const size_t length = be16(header + 2);
    if (length < 7) {
        return false;
    }
    body.resize(length - 4);
    return receive(body.data(), body.size());
}

// Closes under the mutex so stop()'s shutdown sweep never touches a descriptor being closed or one
// the system has reused.
void S7SimulatedPlcPrivate::closeConnection(Connection* connection, bool hard)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (hard) {
        // A zero linger time makes close() send a reset instead of an orderly end.
        const linger now{1, 0};
        ::setsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(connection->fd);
    connection->fd = -1;
}

// Thread body of one connection: the socket ends with a reset only when serveRequests says so.
void S7SimulatedPlcPrivate::serve(Connection* connection)
{
    const bool reset = serveRequests(connection->fd);
    closeConnection(connection, reset);
}

// With no plan a default Decision comes back; otherwise the plan is asked for the milliseconds
// since setFaultPlan().
S7FaultPlan::Decision S7SimulatedPlcPrivate::planned(bool connection, int db, int start)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!plan)
        return {};
    const qint64 at = QDeadlineTimer::current().deadline() - planStartMs;
    return connection ? plan->connectionRequest(at) : plan->read(at, db, start);
}

// No plan means the answer leaves at once; otherwise the plan's exchange() at the current plan
// time decides.
qint64 S7SimulatedPlcPrivate::linkHolds()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!plan)
        return 0;
    return plan->exchange(QDeadlineTimer::current().deadline() - planStartMs, 0);
}

int S7SimulatedPlcPrivate::plannedPdu()
{
    std::lock_guard<std::mutex> lock(mutex);
    return plan ? plan->pduAt(QDeadlineTimer::current().deadline() - planStartMs) : 0;
}

// A lost answer returns true so the connection stays open and the client waits in vain; false only
// when stop() interrupts the hold or the send fails.
bool S7SimulatedPlcPrivate::sendAcrossLink(int fd, const Bytes& bytes)
{
    const qint64 held = linkHolds();
    if (held < 0)
        return true;
    if (held > 0 && !pause(int(held)))
        return false;
    return sendBytes(fd, bytes);
}

bool S7SimulatedPlcPrivate::answerConnectionRequest(int fd, const Bytes& body,
                                                    S7FaultPlan::Decision planned)
{
    // body[0] is the COTP length indicator, which must equal the bytes after it, and 0xE0 is a
    // connection request; its parameters start at byte 7, after the code, two references and the
    // class.
    if (body.size() < 7 || body[1] != 0xE0 || body[0] + 1u != body.size()) {
        return false;
    }
    int tsap = -1;
    // Walks code, length, value parameters; one that runs past the body rejects the request, and
    // 0xC2 with two bytes is the destination TSAP.
    for (size_t i = 7; i + 2 <= body.size();) {
        const uint8_t code = body[i];
        const size_t length = body[i + 1];
        if (i + 2 + length > body.size()) {
            return false;
        }
        if (code == 0xC2 && length == 2) {
            tsap = be16(&body[i + 2]);
        }
        i += 2 + length;
    }
    // Copied under the lock so a setter running meanwhile cannot change the values mid-answer.
    S7SimulatedPlc::Fault currentFault;
    int parameter;
    int wantedRack, wantedSlot;
    S7SimulatedPlc::WrongRackSlot wrong;
    {
        std::lock_guard<std::mutex> lock(mutex);
        currentFault = fault;
        parameter = faultParameter;
        wantedRack = rack;
        wantedSlot = slot;
        wrong = onWrong;
    }
    if (planned.fault != S7SimulatedPlc::Fault::None) {
        currentFault = planned.fault;
        parameter = planned.parameter;
    }
    // The TSAP's low byte holds the rack in bits 5 to 7 and the slot in bits 0 to 4: 0x0102 gives
    // rack 0, slot 2.
    const bool rightCpu = wantedRack < 0 || (tsap >= 0 && ((tsap >> 5) & 0x07) == wantedRack &&
                                             (tsap & 0x1F) == wantedSlot);
    if (currentFault == S7SimulatedPlc::Fault::SilentOnConnect ||
        currentFault == S7SimulatedPlc::Fault::Silent ||
        (!rightCpu && wrong == S7SimulatedPlc::WrongRackSlot::Ignore)) {
        // Returning true keeps the connection: serveRequests then blocks for frames that get no
        // answer.
        return true; // the client's time-out ends this
    }
    if (currentFault == S7SimulatedPlc::Fault::RefuseConnection || !rightCpu) {
        // Disconnect request: references, then reason 0x80 (normal).
        sendBytes(fd, tpkt({6, 0x80, body[4], body[5], 0x00, 0x01, 0x80}));
        return false;
    }
    if (currentFault == S7SimulatedPlc::Fault::DelayConnect && !pause(parameter)) {
        return false;
    }
    // Connection confirm: code 0xD0, the client's source reference as destination, source
    // reference 1, class 0, TPDU size parameter 0xC0 with 0x0A (1024 bytes), then the TSAP echoed
    // when one came.
    Bytes confirm{0xD0, body[4], body[5], 0x00, 0x01, 0x00, 0xC0, 0x01, 0x0A};
    if (tsap >= 0) {
        confirm.insert(confirm.end(),
                       {0xC2, 0x02, static_cast<uint8_t>(tsap >> 8), static_cast<uint8_t>(tsap)});
    }
    // The length indicator counts the bytes after it: 9 fixed bytes, or 13 with the TSAP.
    confirm.insert(confirm.begin(), static_cast<uint8_t>(confirm.size()));
    return sendAcrossLink(fd, tpkt(confirm));
}

// params[1] is the item count and each item takes 12 bytes; a length that does not match gives job
// error 0x8500. Return codes: 0xFF success, 0x06 a bad item spec, 0x0A an area other than DB
// (0x84) or an unknown block, 0x05 an unaligned or out-of-range address. Every item is logged in
// reads, answered or not.
Bytes S7SimulatedPlcPrivate::readAnswer(uint16_t ref, const uint8_t* params, size_t paramLength,
                                        int negotiated, S7SimulatedPlc::Fault currentFault,
                                        int parameter)
{
    using Fault = S7SimulatedPlc::Fault;
    const int count = params[1];
    if (paramLength != 2 + 12u * count || count < 1) {
        return ackData(ref, 0x8500, {}, {});
    }
    if (currentFault == Fault::JobError) {
        return ackData(ref, parameter, {}, {});
    }
    Bytes items;
    // Header 12 plus parameters 2, then per item 4 plus the asked size plus a pad byte when odd:
    // items of 3 and 2 bytes give 14 + 8 + 6 = 28.
    int answerSize = 12 + 2;
    for (int i = 0; i < count; ++i) {
        const uint8_t* item = params + 2 + 12 * i;
        const int size = be16(item + 4);
        const int db = be16(item + 6);
        // A 24-bit bit address; 0x000050 is byte 10, and any low three bits set make it unaligned.
        const int bitAddress = (item[9] << 16) | (item[10] << 8) | item[11];
        const int start = bitAddress >> 3;
        QByteArray block;
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            known = blocks.contains(db);
            block = blocks.value(db);
        }
        uint8_t code = 0xFF;
        if (item[0] != 0x12 || item[1] != 0x0A || item[2] != 0x10 || item[3] != 0x02) {
            code = 0x06;
        } else if (item[8] != 0x84 || !known) {
            code = 0x0A;
        } else if ((bitAddress & 7) != 0 || start + size > block.size()) {
            code = 0x05;
        } else if (currentFault == Fault::ItemError) {
            code = static_cast<uint8_t>(parameter);
        }
        {
            // Only faults that still deliver the asked data count as served; ShortAnswer,
            // OversizedAnswer and the silent faults log the item as not served.
            const bool served =
                code == 0xFF &&
                (currentFault == Fault::None || currentFault == Fault::DelayAnswer ||
                 currentFault == Fault::AnswerInPieces || currentFault == Fault::FragmentedAnswer ||
                 currentFault == Fault::CloseAfterAnswer ||
                 currentFault == Fault::CloseAfterRequests);
            std::lock_guard<std::mutex> lock(mutex);
            reads.append({db, start, size, QDeadlineTimer::current().deadline(), served});
        }
        if (code != 0xFF) {
            items.insert(items.end(), {code, 0x00, 0x00, 0x00});
            answerSize += 4;
            continue;
        }
        // OversizedAnswer reads past the block end, where 0xEE fills in; the length field is in
        // bits, so 2 bytes give 16.
        int served = size;
        if (currentFault == Fault::ShortAnswer) {
            served = size - 1;
        } else if (currentFault == Fault::OversizedAnswer) {
            served = size + (parameter > 0 ? parameter : 2);
        }
        items.insert(items.end(), {0xFF, 0x04});
        put16(items, served * 8);
        for (int b = 0; b < served; ++b) {
            const int at = start + b;
            items.push_back(at < block.size() ? static_cast<uint8_t>(block.at(at)) : 0xEE);
        }
        // A pad byte follows an odd-length item only when another item comes after it.
        if (served % 2 != 0 && i + 1 < count) {
            items.push_back(0);
        }
        answerSize += 4 + size + (size % 2);
    }
    // A real CPU refuses jobs whose answer would not fit the agreed PDU.
    if (answerSize > negotiated) {
        return ackData(ref, 0x8500, {}, {});
    }
    return ackData(ref, 0, {0x04, static_cast<uint8_t>(count)}, items);
}

bool S7SimulatedPlcPrivate::serveRequests(int fd)
{
    using Fault = S7SimulatedPlc::Fault;
    Bytes body;
    // The first frame must be the connection request; its plan decision is taken once and serves
    // both the connect and the setup of this connection.
    if (!receiveFrame(fd, body)) {
        return false;
    }
    const S7FaultPlan::Decision connection = planned(true);
    if (!answerConnectionRequest(fd, body, connection)) {
        return false;
    }
    int negotiated = 0;
    int answered = 0;
    Bytes pdu;
    while (receiveFrame(fd, body)) {
        if (body.size() < 3 || body[0] != 2 || body[1] != 0xF0) {
            break;
        }
        // COTP fragments collect in pdu until one carries the end bit, then the job is taken
        // whole.
        pdu.insert(pdu.end(), body.begin() + 3, body.end());
        if (pdu.size() > 0xFFFF) {
            break; // no job is that large; a runaway client must not grow the test's memory
        }
        if ((body[2] & 0x80) == 0) {
            continue;
        }
        Bytes job;
        job.swap(pdu);
        // An S7 job: 10-byte header, message type 1, and parameter and data lengths that add up to
        // the job's size.
        if (job.size() < 11 || job[0] != 0x32 || job[1] != 0x01 ||
            10u + be16(&job[6]) + be16(&job[8]) != job.size()) {
            break;
        }
        const uint16_t ref = be16(&job[4]);
        const uint8_t* params = job.data() + 10;
        const size_t paramLength = be16(&job[6]);
        Fault currentFault;
        int parameter;
        int offered;
        {
            std::lock_guard<std::mutex> lock(mutex);
            currentFault = fault;
            parameter = faultParameter;
            offered = pduLength;
        }

        // A setup is function 0xF0 with 8 parameter bytes; it is counted even when delayed or
        // rejected, and a rejected one keeps the connection for another try.
        if (params[0] == 0xF0 && paramLength == 8) {
            if (connection.fault != Fault::None) {
                currentFault = connection.fault;
                parameter = connection.parameter;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++setupCount;
            }
            if (currentFault == Fault::DelayConnect && !pause(parameter)) {
                break;
            }
            if (currentFault == Fault::RejectSetup) {
                const Bytes refused = ackData(ref, parameter ? parameter : 0x8104, {}, {});
                sendBytes(fd, dataFrame(refused.data(), refused.size(), true));
                continue;
            }
            const int smaller = plannedPdu();
            // The smallest of the plan's PDU, the offered one and the client's asked one at params
            // 6 and 7: offered 480, plan 240, asked 960 give 240.
            negotiated =
                std::min<int>(smaller > 0 ? std::min(smaller, offered) : offered, be16(params + 6));
            Bytes answer{0xF0, 0x00};
            put16(answer, 1);
            put16(answer, 1);
            put16(answer, negotiated);
            const Bytes ack = ackData(ref, 0, answer, {});
            if (!sendAcrossLink(fd, dataFrame(ack.data(), ack.size(), true))) {
                break;
            }
            continue;
        }
        // A read before any accepted setup, or any other function, ends the connection orderly.
        if (params[0] != 0x04 || paramLength < 2 || negotiated == 0) {
            break;
        }

        // Bytes 6 and 7 of the first item hold the number of the block it reads, 9 to 11 its
        // bit address.
        if (paramLength >= 2 + 12u) {
            const uint8_t* item = params + 2;
            const int db = be16(item + 6);
            const int start = ((item[9] << 16) | (item[10] << 8) | item[11]) >> 3;
            {
                std::lock_guard<std::mutex> lock(mutex);
                const auto own = blockFaults.constFind(db);
                if (own != blockFaults.cend()) {
                    currentFault = own->first;
                    parameter = own->second;
                }
            }
            const S7FaultPlan::Decision read = planned(false, db, start);
            // A PLC that restarts drops its connections: the request finds the connection reset.
            if (read.fault == Fault::RefuseConnection) {
                // Called only to log the read as not served before the connection is reset.
                readAnswer(ref, params, paramLength, negotiated, read.fault, read.parameter);
                return true;
            }
            if (read.fault != Fault::None) {
                currentFault = read.fault;
                parameter = read.parameter;
            }
        }
        // answered counts this connection's reads; the read after parameter answers is closed on
        // without being logged.
        if (currentFault == Fault::CloseAfterRequests && answered >= parameter) {
            break;
        }
        // Marks where this job's items start in the log so the link's outcome is applied to them
        // alone.
        int readsBefore = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            readsBefore = reads.size();
        }
        const Bytes answer =
            readAnswer(ref, params, paramLength, negotiated, currentFault, parameter);
        // Counted even when the answer is withheld, so CloseAfterRequests counts requests, not
        // answers.
        ++answered;
        if (currentFault == Fault::SilentOnRead || currentFault == Fault::Silent) {
            continue;
        }
        if (currentFault == Fault::DelayAnswer && !pause(parameter)) {
            break;
        }
        // The link may hold the answer, or lose it: the client then waits in vain.
        const qint64 held = linkHolds();
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A lost answer makes each of this job's items unserved; heldMs records the hold, 0
            // when lost.
            for (int i = readsBefore; i < reads.size(); ++i) {
                reads[i].served = reads[i].served && held >= 0;
                reads[i].heldMs = std::max<qint64>(0, held);
            }
        }
        if (held < 0) {
            continue;
        }
        if (held > 0 && !pause(int(held))) {
            break;
        }
        if (currentFault == Fault::Garbage) {
            // Bytes whose first is not 3, so the client cannot read them as a TPKT frame.
            const Bytes noise{'H', 'T', 'T', 'P', '/', '1',  '.',
                              '1', ' ', '4', '0', '0', '\r', '\n'};
            if (!sendBytes(fd, noise)) {
                break;
            }
            continue;
        }
        Bytes frame = dataFrame(answer.data(), answer.size(), true);
        if (currentFault == Fault::BadTpktLength) {
            // A length of 3, below even the 4-byte header.
            frame[2] = 0;
            frame[3] = 3;
        }
        if (currentFault == Fault::ResetMidAnswer) {
            // Half the frame, then a reset through the return value.
            frame.resize(frame.size() / 2);
            sendBytes(fd, frame);
            return true;
        }
        if (currentFault == Fault::AnswerInPieces) {
            // Pieces of the TCP stream, apart in time, as a slow or congested link delivers them.
            const size_t piece = (frame.size() + c_pieces - 1) / c_pieces;
            bool sent = true;
            for (size_t at = 0; sent && at < frame.size(); at += piece) {
                if (at > 0 && !pause(parameter)) {
                    sent = false;
                    break;
                }
                const size_t n = std::min(piece, frame.size() - at);
                sent = sendBytes(fd, Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at),
                                           frame.begin() + static_cast<std::ptrdiff_t>(at + n)));
            }
            if (!sent) {
                break;
            }
            continue;
        }
        if (currentFault == Fault::FragmentedAnswer) {
            // Splits the PDU, not the frame, into COTP data frames of parameter bytes with the end
            // bit on the last only: 30 bytes at 16 give 16 and 14.
            const size_t piece = parameter > 0 ? static_cast<size_t>(parameter) : 16;
            frame.clear();
            for (size_t at = 0; at < answer.size(); at += piece) {
                const size_t n = std::min(piece, answer.size() - at);
                const Bytes part = dataFrame(answer.data() + at, n, at + n == answer.size());
                frame.insert(frame.end(), part.begin(), part.end());
            }
        }
        if (!sendBytes(fd, frame)) {
            break;
        }
        if (currentFault == Fault::CloseAfterAnswer) {
            // A nonzero parameter ends the connection with a reset, zero with an orderly close.
            return parameter != 0;
        }
    }
    // Reached when the peer closes, a frame is malformed, or stop() wakes a blocked call.
    return false;
}

void S7SimulatedPlcPrivate::acceptLoop()
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // stopping is checked under the lock after accept returns, so a connection accepted during
        // stop() is closed rather than added after the sweep.
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++connectionCount;
        connections.push_back({fd, std::thread()});
        Connection* connection = &connections.back();
        // The thread starts only after the list entry exists, so the pointer it captures is
        // already valid.
        connection->thread = std::thread([this, connection] { serve(connection); });
    }
}

S7SimulatedPlc::S7SimulatedPlc() : d(std::make_unique<S7SimulatedPlcPrivate>()) {}

S7SimulatedPlc::~S7SimulatedPlc()
{
    stop();
}

bool S7SimulatedPlc::start(const QHostAddress& address, quint16 port)
{
    // Stopping first lets start() be called again on a running PLC.
    stop();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(address.toIPv4Address());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // SO_REUSEADDR lets a test rebind a port left in TIME_WAIT by an earlier run; the message of
    // the failing call's errno is kept for errorString().
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(fd, 16) != 0) {
        d->error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    d->stopping = false;
    d->listenFd = fd;
    d->acceptor = std::thread([this] { d->acceptLoop(); });
    return true;
}

void S7SimulatedPlc::stop()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Returns at once when not listening, so a second stop() or the destructor after stop()
        // does nothing.
        if (d->listenFd < 0) {
            return;
        }
        d->stopping = true;
        // Wakes the blocked accept() and recv() calls.
        ::shutdown(d->listenFd, SHUT_RDWR);
        for (Connection& connection : d->connections) {
            if (connection.fd >= 0) {
                ::shutdown(connection.fd, SHUT_RDWR);
            }
        }
    }
    // Threads are joined outside the lock because each connection thread takes the mutex to close
    // its socket.
    d->stopped.notify_all();
    d->acceptor.join();
    // No connection is added once stopping is set; each thread closes its own socket.
    for (Connection& connection : d->connections) {
        connection.thread.join();
    }
    // Cleared only after every join, as each thread still holds a pointer into the list until
    // then.
    d->connections.clear();
    ::close(d->listenFd);
    d->listenFd = -1;
}

// The bound port, useful after starting on port 0; 0 when not listening.
quint16 S7SimulatedPlc::port() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (d->listenFd < 0 ||
        ::getsockname(d->listenFd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

QString S7SimulatedPlc::errorString() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->error;
}

void S7SimulatedPlc::setPduLength(int bytes)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->pduLength = bytes;
}

void S7SimulatedPlc::setRackSlot(int rack, int slot, WrongRackSlot onWrong)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->rack = rack;
    d->slot = slot;
    d->onWrong = onWrong;
}

// Most significant byte first: value 0x1234 at width 4 gives 00 00 12 34; width 0 gives an empty
// array.
QByteArray S7SimulatedPlc::bigEndian(quint64 value, int width)
{
    QByteArray bytes;
    for (int i = width - 1; i >= 0; --i)
        bytes.append(char((value >> (8 * i)) & 0xff));
    return bytes;
}

// Replaces any earlier contents of block db; reads see the new bytes from their next request.
void S7SimulatedPlc::setDataBlock(int db, const QByteArray& bytes)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->blocks.insert(db, bytes);
}

void S7SimulatedPlc::setFault(Fault fault, int parameter)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->fault = fault;
    d->faultParameter = parameter;
}

// Copies the plan and restarts its clock, so each call plays the plan from its start.
void S7SimulatedPlc::setFaultPlan(const S7FaultPlan& plan)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->plan = std::make_unique<S7FaultPlan>(plan);
    d->planStartMs = QDeadlineTimer::current().deadline();
}

void S7SimulatedPlc::setBlockFault(int db, Fault fault, int parameter)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (fault == Fault::None)
        d->blockFaults.remove(db);
    else
        d->blockFaults.insert(db, {fault, parameter});
}

// A copy, so the caller may keep it while connection threads keep logging.
QVector<S7SimulatedPlc::Read> S7SimulatedPlc::reads() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->reads;
}

void S7SimulatedPlc::clearReads()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->reads.clear();
}

int S7SimulatedPlc::connectionCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->connectionCount;
}

int S7SimulatedPlc::setupCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->setupCount;
}
