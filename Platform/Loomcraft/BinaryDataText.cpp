/*
 * Turns BinaryData into padded Base64 text and back. Both directions build their result in local
 * storage and hand it over only at the end, so an error code leaves the caller's output as it was.
 * The decoder is strict: the length must be a multiple of four, line breaks and spaces are bad
 * characters, and leftover bits must be zero.
 */
#include "Loomcraft/BinaryData.h"

#include <array>
#include <memory>
#include <new>
#include <vector>

namespace LC
{
namespace
{
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kNotInAlphabet = -1;

std::array<int8_t, 256> MakeDecodeTable()
{
    std::array<int8_t, 256> table{};
    table.fill(kNotInAlphabet);
    // Stops at 64 so that the string's closing NUL does not get a digit value.
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}
} // namespace

int EncodeBinaryDataToUTF8String(const BinaryData& data, std::string& outText)
{
    const size_t size = data.GetSize();
    const unsigned char* bytes = data.GetData();
    // Compared by division, so the size computed for reserve below cannot overflow.
    if (size / 3 >= outText.max_size() / 4 - 1)
        return kBinaryDataText_TooLarge;
    std::string text;
    try
    {
        text.reserve((size + 2) / 3 * 4);
    }
    catch (const std::bad_alloc&)
    {
        return kBinaryDataText_OutOfMemory;
    }
    size_t i = 0;
    for (; i + 3 <= size; i += 3)
    {
        const uint32_t group = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
        text += kAlphabet[group & 63];
    }
    // One byte over fills two digits, the second padded with four zero bits: 0x4D becomes "TQ==".
    if (size - i == 1)
    {
        const uint32_t group = uint32_t(bytes[i]) << 16;
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += "==";
    }
    else if (size - i == 2)
    {
        // Two bytes over fill three digits, with two zero bits at the end: 0x4D 0x61 becomes
        // "TWE=".
        const uint32_t group = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
        text += '=';
    }
    outText.swap(text);
    return kBinaryDataText_OK;
}

int DecodeBinaryDataFromUTF8String(const std::string& text, BinaryData& outData)
{
    static const std::array<int8_t, 256> kDecode = MakeDecodeTable();
    const size_t length = text.size();
    if (length == 0)
    {
        outData = BinaryData();
        return kBinaryDataText_OK;
    }
    if (length % 4 != 0)
        return kBinaryDataText_BadLength;

    size_t padding = 0;
    while (padding < length && text[length - 1 - padding] == '=')
        ++padding;
    if (padding > 2)
        return kBinaryDataText_BadPadding;

    const size_t digits = length - padding;
    // An upper bound: padded text yields one or two bytes fewer, and count holds the real size.
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[length / 4 * 3]);
    if (!bytes)
        return kBinaryDataText_OutOfMemory;
    size_t count = 0;
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < digits; ++i)
    {
        const int8_t value = kDecode[static_cast<unsigned char>(text[i])];
        if (value == kNotInAlphabet)
            return kBinaryDataText_BadCharacter; // '=' inside the text lands here too
        // Old bits are never cleared; they drift off the top, and only the low ones counted by
        // bits matter. For "TQ==" the digits 19 and 16 give 1232, the byte is 1232 >> 4 = 0x4D,
        // and the four bits left are zero.
        accumulator = (accumulator << 6) | uint32_t(value);
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            bytes[count++] = static_cast<unsigned char>((accumulator >> bits) & 0xFF);
        }
    }
    // The digits under the padding must not carry bits that no byte uses.
    if ((accumulator & ((1u << bits) - 1)) != 0)
        return kBinaryDataText_BadPadding;

    outData = BinaryData(bytes.get(), count);
    return kBinaryDataText_OK;
}
} // namespace LC
