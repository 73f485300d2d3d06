#pragma once

// Frames of the S7 protocol as the client sends and checks them: TPKT (RFC 1006) around COTP
// (ISO 8073 class 0) around S7 communication PDUs. Pure functions, no I/O.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace s7proto {

constexpr uint16_t c_isoTcpPort = 102;
constexpr size_t c_tpktHeaderSize = 4;
constexpr size_t c_cotpDataHeaderSize = 3;
// Largest TPKT of a connection confirm: a COTP header's length indicator is one byte.
constexpr size_t c_maxConnectFrame = c_tpktHeaderSize + 1 + 255;
// A read answer's S7 header (12), parameters (2) and item header (4) around the data.
constexpr int c_readAnswerOverhead = 18;
// PDU sizes the client asks for and accepts.
constexpr int c_minPduLength = 64;
constexpr int c_minRequestedPduLength = 240;
constexpr int c_maxPduLength = 960;
constexpr int c_defaultPduLength = 960;
// The start address travels as a 24-bit bit address.
constexpr int64_t c_maxByteAddress = 0x1FFFFF;

// Remote TSAP of a CPU: connection type PG (1) in the high byte, rack * 32 + slot in the low.
uint16_t remoteTsap(int rack, int slot);

// Whole TPKT frames.
std::vector<uint8_t> connectionRequest(uint16_t remoteTsap);
std::vector<uint8_t> dataFrame(const std::vector<uint8_t>& s7Pdu);

// S7 PDUs (the payload of a data frame).
std::vector<uint8_t> setupRequest(uint16_t pduRef, uint16_t pduLength);
std::vector<uint8_t> readRequest(uint16_t pduRef, int db, int start, int size);

// Length of the TPKT body (after the 4 header bytes); 0 or an S7ErrorCode. The frame must hold
// at least a COTP data header and not more than maxFrame bytes in all.
int tpktBodyLength(const uint8_t* header, size_t maxFrame, size_t& bodyLength);

// The COTP part of the answer to connectionRequest().
int checkConnectionConfirm(const uint8_t* cotp, size_t size);
// A COTP data header; payloadOffset is where the S7 bytes start, last is the end-of-PDU mark.
int checkDataHeader(const uint8_t* cotp, size_t size, size_t& payloadOffset, bool& last);

// The PLC's PDU size from the answer to setupRequest().
int checkSetupAnswer(const uint8_t* pdu, size_t size, uint16_t pduRef, int& pduLength);
// The data of the answer to readRequest(); data points into pdu, exactly size bytes.
int checkReadAnswer(const uint8_t* pdu, size_t size, uint16_t pduRef, int expected,
                    const uint8_t*& data);

} // namespace s7proto
