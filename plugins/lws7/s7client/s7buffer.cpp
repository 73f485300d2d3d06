/*
 * Decodes big-endian S7 values in two layers: the S7_Get*At helpers read at the given position
 * unchecked, while each s7:: wrapper first asks fits whether the whole value lies within the
 * buffer's length and returns nullopt if not, then calls the helper. Integers are built most
 * significant byte first by bigEndianAt, floats take the same bytes as their bit pattern, and
 * strings follow the S7 layout of two length bytes then characters.
 */
#include "s7buffer.h"

#include <cstring>
#include <limits>

namespace {

// Shifts each byte in from the right, so bytes 12 34 give 0x1234; only unsigned types are allowed,
// and the signed getters get their sign by casting the unsigned result.
template <typename T> T bigEndianAt(const uint8_t* buffer, int pos)
{
    static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>((value << 8) | buffer[pos + static_cast<int>(i)]);
    }
    return value;
}

// Pos and count are ints from the caller; compare in 64 bits so no sum can overflow.
bool fits(const uint8_t* buffer, int length, int pos, int64_t count)
{
    // Example: length 10, pos 8 fits for count 2 (8 + 2 = 10) but not for count 3; a null buffer,
    // negative length, negative pos or negative count never fits.
    return buffer != nullptr && length >= 0 && pos >= 0 && count >= 0 &&
           static_cast<int64_t>(pos) + count <= length;
}

} // namespace

bool S7_GetBitAt(uint8_t* Buffer, int Pos, int Bit)
{
    // The mask keeps any Bit within the byte, so 9 reads bit 1.
    return (Buffer[Pos] >> (Bit & 7)) & 1;
}

int16_t S7_GetIntAt(uint8_t* Buffer, int Pos)
{
    return static_cast<int16_t>(bigEndianAt<uint16_t>(Buffer, Pos));
}

uint16_t S7_GetUIntAt(uint8_t* Buffer, int Pos)
{
    return bigEndianAt<uint16_t>(Buffer, Pos);
}

int32_t S7_GetDIntAt(uint8_t* Buffer, int Pos)
{
    return static_cast<int32_t>(bigEndianAt<uint32_t>(Buffer, Pos));
}

uint32_t S7_GetUDIntAt(uint8_t* Buffer, int Pos)
{
    return bigEndianAt<uint32_t>(Buffer, Pos);
}

int64_t S7_GetLIntAt(uint8_t* Buffer, int Pos)
{
    return static_cast<int64_t>(bigEndianAt<uint64_t>(Buffer, Pos));
}

uint64_t S7_GetULIntAt(uint8_t* Buffer, int Pos)
{
    return bigEndianAt<uint64_t>(Buffer, Pos);
}

float S7_GetRealAt(uint8_t* Buffer, int Pos)
{
    // Copying the 32 bits into the float keeps the bit pattern exactly, so 3F 80 00 00 gives 1.0.
    const uint32_t bits = bigEndianAt<uint32_t>(Buffer, Pos);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double S7_GetLRealAt(uint8_t* Buffer, int Pos)
{
    const uint64_t bits = bigEndianAt<uint64_t>(Buffer, Pos);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string S7_GetStringAt(uint8_t* Buffer, int Pos)
{
    const int length = Buffer[Pos + 1];
    return std::string(reinterpret_cast<const char*>(Buffer + Pos + 2), length);
}

std::string S7_GetCharsAt(uint8_t* Buffer, int Pos, int Size)
{
    // A negative Size gives an empty string rather than a huge length.
    return std::string(reinterpret_cast<const char*>(Buffer + Pos), Size > 0 ? Size : 0);
}

namespace s7 {

// The helpers take a mutable pointer in their original form; none of them writes.
#define S7_BUFFER const_cast<uint8_t*>(buffer)

std::optional<bool> getBitAt(const uint8_t* buffer, int length, int pos, int bit)
{
    // Range of bit checked here: the helper would silently mask an out-of-range bit to another
    // one.
    if (!fits(buffer, length, pos, 1) || bit < 0 || bit > 7) {
        return std::nullopt;
    }
    return S7_GetBitAt(S7_BUFFER, pos, bit);
}

std::optional<int16_t> getIntAt(const uint8_t* buffer, int length, int pos)
{
    if (!fits(buffer, length, pos, 2)) {
        return std::nullopt;
    }
    return static_cast<int16_t>(S7_GetIntAt(S7_BUFFER, pos));
}

std::optional<uint16_t> getUIntAt(const uint8_t* buffer, int length, int pos)
{
    if (!fits(buffer, length, pos, 2)) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(S7_GetUIntAt(S7_BUFFER, pos));
}

std::optional<int32_t> getDIntAt(const uint8_t* buffer, int length, int pos)
{
    if (!fits(buffer, length, pos, 4)) {
        return std::nullopt;
    }
    // Through the unsigned width first: a helper returning a wider type must still give
    // FF FF FF FF as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(S7_GetDIntAt(S7_BUFFER, pos)));
}

std::optional<uint32_t> getUDIntAt(const uint8_t* buffer, int length, int pos)
{
    if (!fits(buffer, length, pos, 4)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(S7_GetUDIntAt(S7_BUFFER, pos));
}

std::optional<int64_t> getLIntAt(const uint8_t* buffer, int length, int pos)
{
    if (!fits(buffer, length, pos, 8)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(S7_GetLIntAt(S7_BUFFER, pos));
}

std::optional<uint64_t> getULIntAt(const uint8_t* buffer, int length, int pos)
{
    if (!fits(buffer, length, pos, 8)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(S7_GetULIntAt(S7_BUFFER, pos));
}

std::optional<float> getRealAt(const uint8_t* buffer, int length, int pos)
{
    if (!fits(buffer, length, pos, 4)) {
        return std::nullopt;
    }
    return static_cast<float>(S7_GetRealAt(S7_BUFFER, pos));
}

std::optional<double> getLRealAt(const uint8_t* buffer, int length, int pos)
{
    if (!fits(buffer, length, pos, 8)) {
        return std::nullopt;
    }
    return static_cast<double>(S7_GetLRealAt(S7_BUFFER, pos));
}

std::optional<std::string> getStringAt(const uint8_t* buffer, int length, int pos)
{
    if (!fits(buffer, length, pos, 2)) {
        return std::nullopt;
    }
    const int current = buffer[pos + 1];
    // Checked from pos + 2, after the two length bytes. Example: length 6, pos 0, current length
    // 10: 2 + 10 > 6, so the cut branch below returns the 4 bytes at 2 to 5.
    if (fits(buffer, length, pos + 2, current)) {
        return std::string(S7_GetStringAt(S7_BUFFER, pos));
    }
    return std::string(S7_GetCharsAt(S7_BUFFER, pos + 2, length - pos - 2));
}

std::optional<std::string> getCharsAt(const uint8_t* buffer, int length, int pos, int size)
{
    // A negative size fails fits, so it yields nullopt, not the empty string the helper would
    // return.
    if (!fits(buffer, length, pos, size)) {
        return std::nullopt;
    }
    return std::string(S7_GetCharsAt(S7_BUFFER, pos, size));
}

#undef S7_BUFFER

} // namespace s7
