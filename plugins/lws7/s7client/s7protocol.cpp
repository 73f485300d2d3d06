/*
 * Builds the byte frames the client sends and checks the ones it receives. Requests are S7 PDUs, a
 * jobHeader plus the function's parameters, which dataFrame wraps in a TPKT header and a
 * single-fragment COTP data header. Answers are checked layer by layer: tpktBodyLength and
 * checkDataHeader for the framing, checkAckHeader for the S7 header shared by all
 * acknowledgements, then checkSetupAnswer or checkReadAnswer for the function's parameters and
 * data. Multi-byte fields are big-endian, read with be16 and written with put16, and each check
 * returns 0 or an S7ErrorCode.
 */
#include "s7protocol.h"

#include "s7errors.h"

namespace s7proto {

namespace {

constexpr uint8_t c_tpktVersion = 3;
constexpr uint8_t c_cotpConnectionRequest = 0xE0;
constexpr uint8_t c_cotpConnectionConfirm = 0xD0;
constexpr uint8_t c_cotpDisconnectRequest = 0x80;
constexpr uint8_t c_cotpData = 0xF0;
constexpr uint8_t c_cotpEndOfPdu = 0x80;
constexpr uint16_t c_localTsap = 0x0100;

constexpr uint8_t c_s7ProtocolId = 0x32;
constexpr uint8_t c_rosctrJob = 0x01;
constexpr uint8_t c_rosctrAck = 0x02;
constexpr uint8_t c_rosctrAckData = 0x03;
constexpr size_t c_ackHeaderSize = 12;
constexpr uint8_t c_functionSetup = 0xF0;
constexpr uint8_t c_functionRead = 0x04;
constexpr uint8_t c_areaDataBlock = 0x84;
constexpr uint8_t c_transportByte = 0x02;
constexpr uint8_t c_itemOk = 0xFF;

uint16_t be16(const uint8_t* p)
{
    // Big-endian: bytes 0x03 0xC0 give 0x03C0, which is 960.
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void put16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

std::vector<uint8_t> jobHeader(uint16_t pduRef, uint16_t paramLength)
{
    // 10 bytes: protocol id, message type job, two reserved zero bytes, then reference, parameter
    // length and data length, each 16 bits big-endian.
    std::vector<uint8_t> pdu{c_s7ProtocolId, c_rosctrJob, 0, 0};
    put16(pdu, pduRef);
    put16(pdu, paramLength);
    put16(pdu, 0); // no data part in the jobs sent here
    return pdu;
}

struct AckParts
{
    const uint8_t* params = nullptr;
    size_t paramLength = 0;
    const uint8_t* data = nullptr;
    size_t dataLength = 0;
};

// Checks the S7 header of an acknowledgement and finds its parts; 0 or an S7ErrorCode.
// The PLC's own error class and code win over everything but a wrong reference.
int checkAckHeader(const uint8_t* pdu, size_t size, uint16_t pduRef, int errorBase, AckParts& ack)
{
    // Bytes 4-5 hold the reference, 6-7 the parameter length, 8-9 the data length and 10-11 the
    // PLC's error class and code. The two lengths must add up to exactly the bytes after the
    // header, which keeps the parameter and data pointers inside the PDU.
    if (size < c_ackHeaderSize || pdu[0] != c_s7ProtocolId ||
        (pdu[1] != c_rosctrAck && pdu[1] != c_rosctrAckData)) {
        return s7ErrBadAnswer;
    }
    if (be16(pdu + 4) != pduRef) {
        return s7ErrBadAnswer;
    }
    ack.paramLength = be16(pdu + 6);
    ack.dataLength = be16(pdu + 8);
    if (c_ackHeaderSize + ack.paramLength + ack.dataLength != size) {
        return s7ErrBadAnswer;
    }
    const int error = (pdu[10] << 8) | pdu[11];
    // Checked before the message type, so an acknowledgement without data that reports an error
    // still yields the PLC's class and code. For example, class 0x81 and code 0x04 become
    // errorBase with detail 0x8104. One without data and without an error is malformed.
    if (error != 0) {
        return s7MakeError(errorBase, error);
    }
    if (pdu[1] != c_rosctrAckData) {
        return s7ErrBadAnswer;
    }
    ack.params = pdu + c_ackHeaderSize;
    ack.data = ack.params + ack.paramLength;
    return s7ErrOk;
}

int itemError(uint8_t code)
{
    // Known return codes map to their own base with no detail; any other keeps the code as the
    // detail of s7ErrPlcItemError.
    switch (code) {
    case 0x01:
        return s7ErrPlcHardwareFault;
    case 0x03:
        return s7ErrPlcAccessDenied;
    case 0x05:
        return s7ErrPlcAddressOutOfRange;
    case 0x06:
        return s7ErrPlcDataTypeNotSupported;
    case 0x07:
        return s7ErrPlcDataTypeInconsistent;
    case 0x0A:
        return s7ErrPlcItemNotAvailable;
    default:
        return s7MakeError(s7ErrPlcItemError, code);
    }
}

} // namespace

uint16_t remoteTsap(int rack, int slot)
{
    // The masks repeat the ranges connect enforces. Example: rack 0 slot 2 gives 0x0102, and rack
    // 1 slot 3 gives 0x0100 | 0x20 | 0x03 = 0x0123.
    return static_cast<uint16_t>(0x0100 | ((rack & 0x07) << 5) | (slot & 0x1F));
}

std::vector<uint8_t> connectionRequest(uint16_t remoteTsap)
{
    const std::vector<uint8_t> cotp{
        c_cotpConnectionRequest,
        0x00,
        0x00, // destination reference
        0x00,
        0x01, // source reference
        0x00, // class 0
        0xC0,
        0x01,
        0x0A, // TPDU size 1024
        0xC1,
        0x02,
        static_cast<uint8_t>(c_localTsap >> 8),
        static_cast<uint8_t>(c_localTsap),
        0xC2,
        0x02,
        static_cast<uint8_t>(remoteTsap >> 8),
        static_cast<uint8_t>(remoteTsap),
    };
    // The TPKT length counts the whole frame: 4 header bytes, the length indicator and the 17 COTP
    // bytes make 22. The length indicator counts only the bytes after itself.
    std::vector<uint8_t> frame{c_tpktVersion, 0};
    put16(frame, static_cast<uint16_t>(c_tpktHeaderSize + 1 + cotp.size()));
    frame.push_back(static_cast<uint8_t>(cotp.size()));
    frame.insert(frame.end(), cotp.begin(), cotp.end());
    return frame;
}

std::vector<uint8_t> dataFrame(const std::vector<uint8_t>& s7Pdu)
{
    // Each request fits in one fragment, so the end-of-PDU mark is always set. Example: an 18-byte
    // setup request gives a TPKT length of 4 + 3 + 18 = 25.
    std::vector<uint8_t> frame{c_tpktVersion, 0};
    put16(frame, static_cast<uint16_t>(c_tpktHeaderSize + c_cotpDataHeaderSize + s7Pdu.size()));
    frame.push_back(2);
    frame.push_back(c_cotpData);
    frame.push_back(c_cotpEndOfPdu);
    frame.insert(frame.end(), s7Pdu.begin(), s7Pdu.end());
    return frame;
}

std::vector<uint8_t> setupRequest(uint16_t pduRef, uint16_t pduLength)
{
    // The parameter part is 8 bytes: function, a reserved zero, the two parallel-job counts and
    // the PDU length, making an 18-byte PDU.
    std::vector<uint8_t> pdu = jobHeader(pduRef, 8);
    pdu.push_back(c_functionSetup);
    pdu.push_back(0);
    put16(pdu, 1); // parallel jobs, calling
    put16(pdu, 1); // parallel jobs, called
    put16(pdu, pduLength);
    return pdu;
}

std::vector<uint8_t> readRequest(uint16_t pduRef, int db, int start, int size)
{
    // 14 parameter bytes: function, item count and one 12-byte item; size and db each travel in 16
    // bits, and start as a 24-bit bit address.
    std::vector<uint8_t> pdu = jobHeader(pduRef, 14);
    pdu.push_back(c_functionRead);
    pdu.push_back(1);    // one item
    pdu.push_back(0x12); // item kind: variable address
    pdu.push_back(0x0A); // length of the address that follows
    pdu.push_back(0x10); // S7ANY addressing
    pdu.push_back(c_transportByte);
    put16(pdu, static_cast<uint16_t>(size));
    put16(pdu, static_cast<uint16_t>(db));
    pdu.push_back(c_areaDataBlock);
    // Example: start 10 gives bit address 80, sent as 0x00 0x00 0x50. The largest start read
    // allows, 0x1FFFFF, gives 0xFFFFF8, which still fits in 24 bits.
    const uint32_t bitAddress = static_cast<uint32_t>(start) * 8;
    pdu.push_back(static_cast<uint8_t>(bitAddress >> 16));
    pdu.push_back(static_cast<uint8_t>(bitAddress >> 8));
    pdu.push_back(static_cast<uint8_t>(bitAddress));
    return pdu;
}

int tpktBodyLength(const uint8_t* header, size_t maxFrame, size_t& bodyLength)
{
    // Example: header 03 00 00 19 announces 25 bytes in all, so 21 body bytes follow. Lengths
    // under 7 are refused so that every body can hold a COTP data header.
    if (header[0] != c_tpktVersion || header[1] != 0) {
        return s7ErrIsoBadTpkt;
    }
    const size_t length = be16(header + 2);
    if (length < c_tpktHeaderSize + c_cotpDataHeaderSize) {
        return s7ErrIsoBadTpkt;
    }
    if (length > maxFrame) {
        return s7ErrIsoTooLarge;
    }
    bodyLength = length - c_tpktHeaderSize;
    return s7ErrOk;
}

int checkConnectionConfirm(const uint8_t* cotp, size_t size)
{
    // Length indicator, type, two references and the class at least.
    if (size < 7 || static_cast<size_t>(cotp[0]) + 1 != size || cotp[0] < 6) {
        // A disconnect request is recognised even when the length checks fail, so a refusal still
        // reads as a refusal and not as a bad header. Only the high nibble of the type byte is
        // compared.
        if (size >= 2 && (cotp[1] & 0xF0) == c_cotpDisconnectRequest) {
            return s7ErrIsoConnectRefused;
        }
        return s7ErrIsoBadCotp;
    }
    switch (cotp[1] & 0xF0) {
    case c_cotpConnectionConfirm:
        return s7ErrOk;
    case c_cotpDisconnectRequest:
        return s7ErrIsoConnectRefused;
    default:
        return s7ErrIsoBadCotp;
    }
}

int checkDataHeader(const uint8_t* cotp, size_t size, size_t& payloadOffset, bool& last)
{
    // The length indicator must be exactly 2 and the type exactly c_cotpData, so no options are
    // accepted and the S7 bytes always start at offset 3.
    if (size < c_cotpDataHeaderSize || cotp[0] != 2 || cotp[1] != c_cotpData) {
        return s7ErrIsoBadCotp;
    }
    payloadOffset = c_cotpDataHeaderSize;
    // Only bit 7 of the third byte is looked at.
    last = (cotp[2] & c_cotpEndOfPdu) != 0;
    return s7ErrOk;
}

int checkSetupAnswer(const uint8_t* pdu, size_t size, uint16_t pduRef, int& pduLength)
{
    AckParts ack;
    const int result = checkAckHeader(pdu, size, pduRef, s7ErrNegotiatePdu, ack);
    if (result != s7ErrOk) {
        // A malformed header becomes a plain setup failure, while a PLC error keeps its class and
        // code as the detail of s7ErrNegotiatePdu, which CliErrorText prints.
        return result == s7ErrBadAnswer ? s7ErrNegotiatePdu : result;
    }
    if (ack.paramLength != 8 || ack.params[0] != c_functionSetup) {
        return s7ErrNegotiatePdu;
    }
    // The PDU length is the last field of the 8 parameter bytes, in the same place as in
    // setupRequest; the parallel-job counts are not checked.
    pduLength = be16(ack.params + 6);
    return s7ErrOk;
}

int checkReadAnswer(const uint8_t* pdu, size_t size, uint16_t pduRef, int expected,
                    const uint8_t*& data)
{
    AckParts ack;
    const int result = checkAckHeader(pdu, size, pduRef, s7ErrPlcJobError, ack);
    if (result != s7ErrOk) {
        return result;
    }
    const uint8_t* item = ack.data;
    const size_t dataLength = ack.dataLength;
    // The parameters must be the read function with one item, and at least the item's return code
    // must be present before it is read.
    if (ack.paramLength != 2 || ack.params[0] != c_functionRead || ack.params[1] != 1 ||
        dataLength < 1) {
        return s7ErrBadAnswer;
    }
    if (item[0] != c_itemOk) {
        return itemError(item[0]);
    }
    // A successful item starts with a 4-byte header: return code, transport size and a 16-bit
    // count.
    if (dataLength < 4) {
        return s7ErrBadAnswer;
    }
    const uint16_t count = be16(item + 2);
    size_t bytes = 0;
    // Example: 3 bytes read with transport size 0x04 come back as a count of 24, giving 3 bytes. A
    // count of 20 is not a whole number of bytes and is refused.
    switch (item[1]) {
    case 0x03: // bits
    case 0x04: // bytes, words, double words: the count is in bits
        if (count % 8 != 0) {
            return s7ErrBadAnswer;
        }
        bytes = count / 8;
        break;
    case 0x09: // octet string: the count is in bytes
        bytes = count;
        break;
    default:
        return s7ErrBadAnswer;
    }
    if (bytes < static_cast<size_t>(expected)) {
        return s7ErrShortAnswer;
    }
    if (bytes > static_cast<size_t>(expected)) {
        return s7ErrOversizedAnswer;
    }
    // The data, and at most the fill byte that evens out an odd length.
    if (dataLength < 4 + bytes || dataLength > 4 + bytes + (bytes % 2)) {
        return s7ErrBadAnswer;
    }
    // data points into the caller's pdu and is valid only while that buffer is unchanged.
    data = item + 4;
    return s7ErrOk;
}

} // namespace s7proto
