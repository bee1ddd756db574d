#pragma once
// 16-byte identifier of movies, export sessions and published blocks.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarncore::utility
{
class Guid
{
public:
    Guid() { mBytes.fill(0); }
    explicit Guid(const std::array<uint8_t, 16>& bytes) : mBytes(bytes) {}

    // A new identifier from the system's random source.
    static Guid CreateUnique();

    // Reads the 36-character form (8-4-4-4-12 hex digits, either case). Reads at most `length` characters
    // and stops at a NUL; anything but exactly the 36-character form is refused.
    static bool StringToGUID(const char* text, size_t length, Guid& outGuid);
    static bool StringToGUID(std::string_view text, Guid& outGuid)
    {
        return StringToGUID(text.data(), text.size(), outGuid);
    }

    // The 36-character form in lower case.
    std::string AsUTF8String() const;

    bool IsNull() const;
    const std::array<uint8_t, 16>& Bytes() const { return mBytes; }

    bool operator==(const Guid& other) const { return mBytes == other.mBytes; }
    bool operator!=(const Guid& other) const { return mBytes != other.mBytes; }
    // Two signed 64-bit little-endian halves, bytes 0 to 7 first.
    bool operator<(const Guid& other) const;

private:
    std::array<uint8_t, 16> mBytes;
};
} // namespace tarncore::utility

template <> struct std::hash<tarncore::utility::Guid>
{
    size_t operator()(const tarncore::utility::Guid& g) const noexcept;
};
