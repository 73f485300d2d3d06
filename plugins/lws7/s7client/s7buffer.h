#pragma once

// Decoding of S7 values (big-endian) from a read buffer.
//
// The S7_Get*At helpers keep the names and signatures of the S7 client library the datasource
// was first written against; like theirs, they trust the caller with the position. The
// datasource calls only the bounded wrappers in namespace s7, which take the buffer length,
// return nothing for a position that does not fit, and fix the result types to the S7 widths.

#include <cstdint>
#include <optional>
#include <string>

bool S7_GetBitAt(uint8_t* Buffer, int Pos, int Bit);
int16_t S7_GetIntAt(uint8_t* Buffer, int Pos);
uint16_t S7_GetUIntAt(uint8_t* Buffer, int Pos);
int32_t S7_GetDIntAt(uint8_t* Buffer, int Pos);
uint32_t S7_GetUDIntAt(uint8_t* Buffer, int Pos);
int64_t S7_GetLIntAt(uint8_t* Buffer, int Pos);
uint64_t S7_GetULIntAt(uint8_t* Buffer, int Pos);
float S7_GetRealAt(uint8_t* Buffer, int Pos);
double S7_GetLRealAt(uint8_t* Buffer, int Pos);
// S7 STRING at Pos: byte Pos is the maximum length, byte Pos + 1 the current length L, then
// L characters.
std::string S7_GetStringAt(uint8_t* Buffer, int Pos);
// Size raw bytes from Pos.
std::string S7_GetCharsAt(uint8_t* Buffer, int Pos, int Size);

namespace s7 {

// Bit 0 is the least significant bit of the byte; Bit must be 0 to 7.
std::optional<bool> getBitAt(const uint8_t* buffer, int length, int pos, int bit);
std::optional<int16_t> getIntAt(const uint8_t* buffer, int length, int pos);
std::optional<uint16_t> getUIntAt(const uint8_t* buffer, int length, int pos);
std::optional<int32_t> getDIntAt(const uint8_t* buffer, int length, int pos);
std::optional<uint32_t> getUDIntAt(const uint8_t* buffer, int length, int pos);
std::optional<int64_t> getLIntAt(const uint8_t* buffer, int length, int pos);
std::optional<uint64_t> getULIntAt(const uint8_t* buffer, int length, int pos);
std::optional<float> getRealAt(const uint8_t* buffer, int length, int pos);
std::optional<double> getLRealAt(const uint8_t* buffer, int length, int pos);
// The two length bytes must lie in the buffer. A current length reaching past the buffer's end
// is cut at the end: what the PLC sent is kept, nothing beyond it is read. The maximum-length
// byte is not used.
std::optional<std::string> getStringAt(const uint8_t* buffer, int length, int pos);
// size >= 0 bytes, all inside the buffer.
std::optional<std::string> getCharsAt(const uint8_t* buffer, int length, int pos, int size);

} // namespace s7
