#pragma once

// Result codes of TS7Client. 0 is success; every failure has a code of its own, and
// CliErrorText() gives its text. Codes of PLC errors carry the PLC's own error number in
// bits 12 to 27 (see s7ErrorDetail) so that the text can name it.
enum S7ErrorCode : int
{
    s7ErrOk = 0,

    // Caller and local faults.
    s7ErrInvalidParams = 0x001,  // bad DB, start, size, buffer, rack or slot; no I/O was done
    s7ErrInvalidAddress = 0x002, // the PLC address is not an IPv4 address
    s7ErrNotConnected = 0x003,   // DBRead without a connection
    s7ErrSocket = 0x004,         // no socket could be created; detail = the system's errno
    s7ErrStopped = 0x005,        // the caller's stop check asked to end the call between exchanges

    // TCP.
    s7ErrTcpRefused = 0x010,        // nothing listens on the PLC's port
    s7ErrTcpConnectTimeout = 0x011, // TCP connect did not finish within the connect time-out
    s7ErrTcpConnectFailed = 0x012,  // host or network unreachable, other connect failures
    s7ErrTcpSend = 0x013,           // sending failed
    s7ErrTcpRecvTimeout = 0x014,    // no complete answer within the receive time-out
    s7ErrTcpReset = 0x015,          // the PLC reset the connection
    s7ErrTcpClosed = 0x016,         // the PLC closed the connection
    s7ErrTcpRecv = 0x017,           // other receive failures

    // ISO-on-TCP (TPKT, COTP).
    s7ErrIsoBadTpkt = 0x020,        // TPKT version or length invalid
    s7ErrIsoBadCotp = 0x021,        // COTP header invalid or of an unexpected type
    s7ErrIsoConnectRefused = 0x022, // the PLC refused the ISO connection (rack, slot)
    s7ErrIsoTooLarge = 0x023,       // answer larger than the negotiated PDU

    // S7 communication.
    s7ErrNegotiatePdu = 0x030,    // communication setup refused or unusable PDU size
    s7ErrBadAnswer = 0x031,       // S7 header, function, reference or item malformed
    s7ErrShortAnswer = 0x032,     // fewer data bytes than asked
    s7ErrOversizedAnswer = 0x033, // more data bytes than asked

    // Errors the PLC reports.
    s7ErrPlcJobError = 0x040, // request rejected; detail = error class << 8 | error code
    s7ErrPlcHardwareFault = 0x041,
    s7ErrPlcAccessDenied = 0x042,
    s7ErrPlcAddressOutOfRange = 0x043,
    s7ErrPlcDataTypeNotSupported = 0x044,
    s7ErrPlcDataTypeInconsistent = 0x045,
    s7ErrPlcItemNotAvailable = 0x046,
    s7ErrPlcItemError = 0x047, // other item return code; detail = the return code
};

constexpr int c_s7ErrorBaseMask = 0xFFF;

inline int s7ErrorBase(int code)
{
    return code & c_s7ErrorBaseMask;
}
inline int s7ErrorDetail(int code)
{
    return (code >> 12) & 0xFFFF;
}
inline int s7MakeError(int base, int detail)
{
    return base | ((detail & 0xFFFF) << 12);
}
