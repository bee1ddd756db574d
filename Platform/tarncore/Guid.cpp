/*
 * Creates, parses, prints, orders and hashes 16-byte identifiers. Text and bytes run in the same
 * order, so the first two hex digits are byte 0, and printing a parsed identifier gives the same
 * text in lower case. Ordering does not follow the text: it compares the two halves as signed
 * little-endian numbers.
 */
#include "tarncore/Guid.h"

#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace tarncore::utility
{
namespace
{
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsHyphenPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int64_t LittleEndianHalf(const std::array<uint8_t, 16>& b, size_t offset)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v |= uint64_t(b[offset + i]) << (8 * i);
    return static_cast<int64_t>(v);
}
} // namespace

Guid Guid::CreateUnique()
{
    std::array<uint8_t, 16> bytes{};
    bool filled = false;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
    {
        size_t got = 0;
        while (got < bytes.size())
        {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            // An error or an early end leaves got below 16. The fallback then refills all the
            // bytes, including those already read.
            if (n <= 0)
                break;
            got += size_t(n);
        }
        ::close(fd);
        filled = got == bytes.size();
    }
    if (!filled)
    {
        std::random_device rd;
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rd());
    }
    // Version 4, variant 1, as random identifiers are marked.
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
    // Only the top two bits are fixed: 0xFF becomes 0xBF and 0x00 becomes 0x80.
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
    return Guid(bytes);
}

bool Guid::StringToGUID(const char* text, size_t length, Guid& outGuid)
{
    if (text == nullptr || length < 36)
        return false;
    // Never read past a terminating NUL inside the given length, nor past the length.
    size_t available = 0;
    // Counting up to 37 tells exactly 36 characters from a longer text. A length of 40 with a NUL
    // at index 36 passes, while 37 characters or a braced form fail.
    while (available < 37 && available < length && text[available] != '\0')
        ++available;
    if (available != 36)
        return false;
    std::array<uint8_t, 16> bytes{};
    size_t byteIndex = 0;
    for (size_t i = 0; i < 36;)
    {
        // The groups between hyphens have even lengths (8-4-4-4-12), so a digit pair never
        // straddles a hyphen in valid text, and i + 1 stays at 35 or below.
        if (IsHyphenPosition(i))
        {
            if (text[i] != '-')
                return false;
            ++i;
            continue;
        }
        int hi = HexValue(text[i]);
        int lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0 || IsHyphenPosition(i + 1))
            return false;
        bytes[byteIndex++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    // Assigned only after the whole text has passed, so a failed parse leaves the caller's value
    // untouched.
    outGuid = Guid(bytes);
    return true;
}

std::string Guid::AsUTF8String() const
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i)
    {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives 32 digits and 4 hyphens.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[mBytes[i] >> 4]);
        out.push_back(digits[mBytes[i] & 0x0F]);
    }
    return out;
}

bool Guid::IsNull() const
{
    for (auto b : mBytes)
        if (b != 0)
            return false;
    return true;
}

bool Guid::operator<(const Guid& other) const
{
    // Byte 7 is the most significant of the first half and its top bit is the sign, so 0x80 there
    // sorts before an all-zero half. Sorted data depends on this order, so it must not change
    // casually.
    int64_t a0 = LittleEndianHalf(mBytes, 0), b0 = LittleEndianHalf(other.mBytes, 0);
    if (a0 != b0)
        return a0 < b0;
    return LittleEndianHalf(mBytes, 8) < LittleEndianHalf(other.mBytes, 8);
}
} // namespace tarncore::utility

size_t std::hash<tarncore::utility::Guid>::operator()(const tarncore::utility::Guid& g) const noexcept
{
    size_t h = 1469598103934665603ull;
    // The xor comes before the multiplication for each byte, so the same bytes in another order
    // generally hash differently. Overflow wraps, as size_t is unsigned.
    for (auto b : g.Bytes())
        h = (h ^ b) * 1099511628211ull;
    return h;
}
