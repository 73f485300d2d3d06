/*
 * Drives one S7 connection to a PLC over a pluggable transport. connect opens the transport, sends
 * the ISO connection request built from rack and slot, checks the confirm, then runs the S7 setup
 * exchange to fix pduLength. read splits a data-block range into requests of at most pduLength
 * minus the answer overhead, then joins the answers. Each request goes out through exchange, which
 * frames it and collects the answer via receivePdu under one deadline, so the receive time-out
 * bounds the whole round trip. TS7Client forwards to TS7ClientPrivate, which holds all state; a
 * failure that leaves the byte stream unusable closes the transport.
 */
#include "s7client.h"

#include "s7client_p.h"
#include "s7protocol.h"
#include "s7tcptransport.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Read only when a TS7ClientPrivate is built, so SetDefaultTimeouts changes clients created
// afterwards, not existing ones; being atomic, it may be written and read from different threads.
std::atomic<int> s_defaultConnectTimeoutMs{3000};
std::atomic<int> s_defaultRecvTimeoutMs{3000};

// A PDU split into more fragments than this is not an answer to anything the client asks.
constexpr int c_maxFragments = 64;

// After these the byte stream can no longer be trusted; the PLC's own refusals leave it intact.
bool breaksConnection(int error)
{
    // Only the low 12 bits decide, so a PLC job error carrying its class and code in the detail
    // still counts as a PLC refusal. Example: s7ErrTcpRecvTimeout (0x014) and s7ErrShortAnswer
    // (0x032) break the connection, s7ErrPlcAddressOutOfRange (0x043) does not, and s7ErrOk never
    // does.
    const int base = s7ErrorBase(error);
    return base != s7ErrOk && (base < s7ErrPlcJobError || base > s7ErrPlcItemError);
}

} // namespace

// Time-outs are copied from the process-wide defaults here; the port starts at the ISO-on-TCP port
// and the requested PDU size at the protocol default, and both can be changed through TS7Client
// before connecting.
TS7ClientPrivate::TS7ClientPrivate(std::unique_ptr<S7Transport> transport_)
    : transport(std::move(transport_)), port(s7proto::c_isoTcpPort),
      connectTimeoutMs(s_defaultConnectTimeoutMs.load()),
      recvTimeoutMs(s_defaultRecvTimeoutMs.load()), requestedPduLength(s7proto::c_defaultPduLength)
{
}

S7Transport::Deadline TS7ClientPrivate::answerDeadline() const
{
    // The deadline is absolute, so every send and receive of one exchange shares it instead of
    // each getting a fresh time-out.
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(recvTimeoutMs);
}

uint16_t TS7ClientPrivate::nextPduRef()
{
    // 0 is left out so that a zeroed answer never matches.
    if (++pduRef == 0) {
        // Wraps from 65535 to 1: the increment overflows to 0 and is bumped past it.
        pduRef = 1;
    }
    return pduRef;
}

int TS7ClientPrivate::receivePdu(size_t limit, S7Transport::Deadline deadline,
                                 std::vector<uint8_t>& pdu)
{
    // Fragments are appended, so the output must start empty; callers reuse the same vector across
    // exchanges.
    pdu.clear();
    std::vector<uint8_t> body;
    // Each pass reads one TPKT frame, its 4-byte header and then the body it announces; the PDU
    // ends at the fragment whose COTP header carries the end mark, and one still open after
    // c_maxFragments frames is rejected as a COTP fault.
    for (int fragment = 0; fragment < c_maxFragments; ++fragment) {
        uint8_t header[s7proto::c_tpktHeaderSize];
        int result = transport->receiveExact(header, sizeof header, deadline);
        if (result != s7ErrOk) {
            return result;
        }
        // The frame may carry the COTP header and what is still missing of the PDU.
        const size_t maxFrame =
            s7proto::c_tpktHeaderSize + s7proto::c_cotpDataHeaderSize + (limit - pdu.size());
        size_t bodyLength = 0;
        // The cap keeps pdu.size() at or below limit, since a frame's payload is its length minus
        // 7, so limit - pdu.size() never wraps. Example: limit 960 with 900 bytes joined gives
        // maxFrame 4 + 3 + 60 = 67; a longer frame fails as s7ErrIsoTooLarge before its body is
        // read.
        result = s7proto::tpktBodyLength(header, maxFrame, bodyLength);
        if (result != s7ErrOk) {
            return result;
        }
        body.resize(bodyLength);
        result = transport->receiveExact(body.data(), body.size(), deadline);
        if (result != s7ErrOk) {
            return result;
        }
        size_t offset = 0;
        bool last = false;
        // tpktBodyLength has already required at least 7 bytes in the frame, so the body holds the
        // 3 bytes this check reads.
        result = s7proto::checkDataHeader(body.data(), body.size(), offset, last);
        if (result != s7ErrOk) {
            return result;
        }
        // Only the S7 bytes after the COTP header are kept; body is resized for each frame.
        pdu.insert(pdu.end(), body.begin() + static_cast<std::ptrdiff_t>(offset), body.end());
        if (last) {
            return s7ErrOk;
        }
    }
    return s7ErrIsoBadCotp;
}

int TS7ClientPrivate::exchange(const std::vector<uint8_t>& request, size_t limit,
                               std::vector<uint8_t>& answer)
{
    // Taken before sending, so time spent on the send also counts against the receive time-out.
    const auto deadline = answerDeadline();
    const std::vector<uint8_t> frame = s7proto::dataFrame(request);
    const int result = transport->sendAll(frame.data(), frame.size(), deadline);
    if (result != s7ErrOk) {
        return result;
    }
    return receivePdu(limit, deadline, answer);
}

int TS7ClientPrivate::connect(const char* address, int rack, int slot)
{
    // Runs even when the arguments are then rejected, so a failed call leaves the client
    // disconnected with pduLength 0.
    disconnect();
    // Rack 0 to 7 and slot 0 to 31 are the ranges remoteTsap packs into 3 and 5 bits.
    if (address == nullptr || rack < 0 || rack > 7 || slot < 0 || slot > 31) {
        return s7ErrInvalidParams;
    }
    int result = transport->open(address, port, connectTimeoutMs);
    if (result != s7ErrOk) {
        // Closed on failure so nothing the transport opened stays open.
        transport->close();
        return result;
    }

    // ISO connection: the remote TSAP selects the CPU by rack and slot.
    const auto deadline = answerDeadline();
    const std::vector<uint8_t> request =
        s7proto::connectionRequest(s7proto::remoteTsap(rack, slot));
    // The stop check is asked between the TCP connect and the ISO request, and again before the
    // setup. result then carries the first failure through the following steps, each of which runs
    // only while it is still s7ErrOk.
    result = stopRequested() ? s7ErrStopped : s7ErrOk;
    if (result == s7ErrOk) {
        result = transport->sendAll(request.data(), request.size(), deadline);
    }
    uint8_t header[s7proto::c_tpktHeaderSize];
    size_t bodyLength = 0;
    std::vector<uint8_t> body;
    if (result == s7ErrOk) {
        result = transport->receiveExact(header, sizeof header, deadline);
    }
    if (result == s7ErrOk) {
        // The confirm is bounded by c_maxConnectFrame rather than a PDU size, since none has been
        // agreed yet.
        result = s7proto::tpktBodyLength(header, s7proto::c_maxConnectFrame, bodyLength);
    }
    if (result == s7ErrOk) {
        body.resize(bodyLength);
        result = transport->receiveExact(body.data(), body.size(), deadline);
    }
    if (result == s7ErrOk) {
        result = s7proto::checkConnectionConfirm(body.data(), body.size());
    }

    if (result == s7ErrOk && stopRequested()) {
        result = s7ErrStopped;
    }
    // S7 communication setup: agree on the PDU size that bounds every later request.
    if (result == s7ErrOk) {
        const uint16_t ref = nextPduRef();
        std::vector<uint8_t> answer;
        // The setup answer may be at most requestedPduLength bytes, enforced fragment by fragment
        // in receivePdu.
        result = exchange(s7proto::setupRequest(ref, static_cast<uint16_t>(requestedPduLength)),
                          static_cast<size_t>(requestedPduLength), answer);
        int offered = 0;
        if (result == s7ErrOk) {
            result = s7proto::checkSetupAnswer(answer.data(), answer.size(), ref, offered);
        }
        // Rejecting offers below c_minPduLength keeps read's chunk at 64 - 18 = 46 bytes or more,
        // never zero or negative.
        if (result == s7ErrOk && offered < s7proto::c_minPduLength) {
            result = s7ErrNegotiatePdu;
        }
        // Example: asked 480 and offered 960 gives 480; asked 960 and offered 240 gives 240.
        if (result == s7ErrOk) {
            // A PLC offering more than asked still gets only requests of the asked size.
            pduLength = std::min(offered, requestedPduLength);
        }
    }

    if (result != s7ErrOk) {
        disconnect();
        return result;
    }
    // connected is set only here, after the setup succeeded; read refuses to run until then.
    connected = true;
    return s7ErrOk;
}

int TS7ClientPrivate::read(int db, int start, int size, void* buffer)
{
    // Checked before the connection state, so bad arguments give s7ErrInvalidParams even when
    // disconnected. Example: start 0x1FFFFF with size 2 ends at 0x200000, beyond the 24-bit bit
    // address, and is refused; db above 65535 is refused because the request carries it in 16
    // bits.
    if (buffer == nullptr || db < 1 || db > 0xFFFF || start < 0 || size < 1 ||
        static_cast<int64_t>(start) + size - 1 > s7proto::c_maxByteAddress) {
        return s7ErrInvalidParams;
    }
    if (!connected) {
        return s7ErrNotConnected;
    }
    // Filled completely before the caller's buffer is touched.
    std::vector<uint8_t> collected(static_cast<size_t>(size));
    // Example: pduLength 240 gives chunk 222, so a 500-byte read goes out as 222, 222 and 56
    // bytes.
    const int chunk = pduLength - s7proto::c_readAnswerOverhead;
    std::vector<uint8_t> answer;
    for (int done = 0; done < size;) {
        // The first request is always sent; the check runs only between requests.
        if (done > 0 && stopRequested()) {
            // The caller is ending: the PLC gets its connection back now, not at the caller's end.
            disconnect();
            return s7ErrStopped;
        }
        const int part = std::min(chunk, size - done);
        // Each request gets a new reference, and checkReadAnswer rejects an answer carrying any
        // other one.
        const uint16_t ref = nextPduRef();
        int result = exchange(s7proto::readRequest(ref, db, start + done, part),
                              static_cast<size_t>(pduLength), answer);
        const uint8_t* data = nullptr;
        if (result == s7ErrOk) {
            result = s7proto::checkReadAnswer(answer.data(), answer.size(), ref, part, data);
        }
        if (result != s7ErrOk) {
            // A PLC refusal keeps the connection for the next call, while anything else closes it.
            // Either way collected is dropped and the caller's buffer stays untouched.
            if (breaksConnection(result)) {
                disconnect();
            }
            return result;
        }
        // data points into answer, so it is copied before the next exchange refills that vector.
        std::memcpy(collected.data() + done, data, static_cast<size_t>(part));
        done += part;
    }
    std::memcpy(buffer, collected.data(), collected.size());
    return s7ErrOk;
}

void TS7ClientPrivate::disconnect()
{
    // Called from connect, read, Disconnect and the destructor, also when nothing is open.
    transport->close();
    connected = false;
    pduLength = 0;
}

TS7Client::TS7Client() : TS7Client(std::make_unique<S7TcpTransport>()) {}

TS7Client::TS7Client(std::unique_ptr<S7Transport> transport)
    : d(std::make_unique<TS7ClientPrivate>(std::move(transport)))
{
}

TS7Client::~TS7Client()
{
    // Closes the connection before d and its transport are destroyed.
    d->disconnect();
}

int TS7Client::ConnectTo(const char* RemAddress, int Rack, int Slot)
{
    return d->connect(RemAddress, Rack, Slot);
}

bool TS7Client::Connected() const
{
    // The flag alone stays true after the PLC drops the connection, so the transport is asked as
    // well.
    return d->connected && !d->transport->peerHasClosed();
}

int TS7Client::Disconnect()
{
    d->disconnect();
    return s7ErrOk;
}

int TS7Client::DBRead(int DBNumber, int Start, int Size, void* pUsrData)
{
    return d->read(DBNumber, Start, Size, pUsrData);
}

int TS7Client::PDULength() const
{
    return d->pduLength;
}

void TS7Client::SetConnectTimeout(int ms)
{
    // Values below 1 become 1, e.g. 0 or -5 give 1 ms; the value is used at the next connect.
    d->connectTimeoutMs = std::max(1, ms);
}

void TS7Client::SetRecvTimeout(int ms)
{
    // Read by answerDeadline at every exchange, so it also applies on an open connection from the
    // next exchange on.
    d->recvTimeoutMs = std::max(1, ms);
}

int TS7Client::RecvTimeout() const
{
    return d->recvTimeoutMs;
}

void TS7Client::SetRequestedPDULength(int bytes)
{
    // Example: 100 becomes 240 and 2000 becomes 960; it matters only at the next connect, where
    // the PLC may offer less.
    d->requestedPduLength =
        std::clamp(bytes, s7proto::c_minRequestedPduLength, s7proto::c_maxPduLength);
}

void TS7Client::SetStopCheck(std::function<bool()> stopRequested)
{
    // An empty function means no stop check, and stopRequested then returns false.
    d->stopCheck = std::move(stopRequested);
}

void TS7Client::SetRemotePort(uint16_t port)
{
    // Used by the next connect only.
    d->port = port;
}

void TS7Client::SetDefaultTimeouts(int connectMs, int recvMs)
{
    // Clamped like the per-client setters; clients already created keep their time-outs.
    s_defaultConnectTimeoutMs = std::max(1, connectMs);
    s_defaultRecvTimeoutMs = std::max(1, recvMs);
}
