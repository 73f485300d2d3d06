/*
 * Turns a result code into text. The low 12 bits pick a fixed message. For the codes that carry a
 * detail, the detail is appended as an error class and code, as an item return code, or as the
 * reason for a socket failure. Codes this client does not build, such as negative ones or ones
 * with a detail where none belongs, come out as Unknown error with the whole code in hex.
 */
#include "s7client.h"

#include <cerrno>
#include <cstdio>

namespace {

std::string hex(int value, int digits)
{
    char text[16];
    // Zero-padded to the given number of hex digits: hex(5, 2) gives 0x05 and hex(0x1013, 8) gives
    // 0x00001013, which fits the 16-byte buffer with its terminator.
    std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

const char* baseText(int base)
{
    switch (base) {
    case s7ErrOk:
        return "OK";
    case s7ErrInvalidParams:
        return "Invalid parameters";
    case s7ErrInvalidAddress:
        return "Invalid PLC address (IPv4 address expected)";
    case s7ErrNotConnected:
        return "Not connected";
    case s7ErrSocket:
        return "Cannot create a TCP socket";
    case s7ErrStopped:
        return "Stopped by the caller";
    case s7ErrTcpRefused:
        return "TCP connection refused";
    case s7ErrTcpConnectTimeout:
        return "TCP connection timed out";
    case s7ErrTcpConnectFailed:
        return "TCP connection failed (host or network unreachable)";
    case s7ErrTcpSend:
        return "Sending to the PLC failed";
    case s7ErrTcpRecvTimeout:
        return "No answer from the PLC within the time-out";
    case s7ErrTcpReset:
        return "Connection reset by the PLC";
    case s7ErrTcpClosed:
        return "Connection closed by the PLC";
    case s7ErrTcpRecv:
        return "Receiving from the PLC failed";
    case s7ErrIsoBadTpkt:
        return "Invalid TPKT header or length in the PLC's answer";
    case s7ErrIsoBadCotp:
        return "Invalid COTP header in the PLC's answer";
    case s7ErrIsoConnectRefused:
        return "ISO connection refused by the PLC (check rack and slot)";
    case s7ErrIsoTooLarge:
        return "Answer larger than the negotiated PDU size";
    case s7ErrNegotiatePdu:
        return "S7 communication setup failed (PDU size negotiation)";
    case s7ErrBadAnswer:
        return "Malformed or unexpected answer from the PLC";
    case s7ErrShortAnswer:
        return "The PLC returned fewer bytes than requested";
    case s7ErrOversizedAnswer:
        return "The PLC returned more bytes than requested";
    case s7ErrPlcJobError:
        return "Request rejected by the PLC";
    case s7ErrPlcHardwareFault:
        return "PLC: hardware fault";
    case s7ErrPlcAccessDenied:
        return "PLC: access to the object not allowed";
    case s7ErrPlcAddressOutOfRange:
        return "PLC: address out of range";
    case s7ErrPlcDataTypeNotSupported:
        return "PLC: data type not supported";
    case s7ErrPlcDataTypeInconsistent:
        return "PLC: data type inconsistent";
    case s7ErrPlcItemNotAvailable:
        return "PLC: item not available (object does not exist)";
    case s7ErrPlcItemError:
        return "PLC: item error";
    default:
        // nullptr marks a base with no text, which CliErrorText reports as unknown.
        return nullptr;
    }
}

// Why the system gave no socket, from its error number.
std::string socketReason(int error)
{
    // Only the listed error numbers get words; any other is shown as its number.
    switch (error) {
    case EMFILE:
        return "too many open files in this process";
    case ENFILE:
        return "too many open files on this computer";
    case ENOBUFS:
    case ENOMEM:
        return "out of memory";
    case EACCES:
    case EPERM:
        return "not permitted";
    default:
        return "system error " + std::to_string(error);
    }
}

} // namespace

std::string CliErrorText(int Error)
{
    // A negative code still has a plausible low 12 bits, so it is refused before the lookup.
    const char* text = Error < 0 ? nullptr : baseText(s7ErrorBase(Error));
    if (text == nullptr) {
        return "Unknown error " + hex(Error, 8);
    }
    const int detail = s7ErrorDetail(Error);
    switch (s7ErrorBase(Error)) {
    case s7ErrPlcJobError:
    case s7ErrNegotiatePdu:
        // Example: a job error with class 0x81 and code 0x04 has detail 0x8104 and reads Request
        // rejected by the PLC (error class 0x81, code 0x04); without a detail only the base text
        // is given.
        if (detail != 0) {
            return std::string(text) + " (error class " + hex(detail >> 8, 2) + ", code " +
                   hex(detail & 0xFF, 2) + ")";
        }
        break;
    case s7ErrPlcItemError:
        // The return code is always shown, even when it is 0.
        return std::string(text) + " (return code " + hex(detail, 2) + ")";
    case s7ErrSocket:
        if (detail != 0) {
            return std::string(text) + ": " + socketReason(detail);
        }
        break;
    default:
        break;
    }
    // Example: s7ErrTcpSend with a detail of 1, code 0x1013, gives Unknown error 0x00001013.
    if (detail != 0) {
        // Only the codes above carry a detail; anything else was not made by this client.
        return "Unknown error " + hex(Error, 8);
    }
    return text;
}
