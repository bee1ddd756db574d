#pragma once
// Movie-file bytes for the tests that assemble movies by hand: big-endian atoms whose sizes are patched
// when they end, the byte pattern built movies fill their samples with, and writing the result.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace kestreltest
{

class AtomWriter
{
public:
    // An atom with a 32-bit size.
    void Begin(const std::string& type)
    {
        mOpen.push_back({mBytes.size(), false});
        U32(0);
        Code(type);
    }
    // An atom of size 1 followed by a 64-bit size.
    void BeginExtended(const std::string& type)
    {
        mOpen.push_back({mBytes.size(), true});
        U32(1);
        Code(type);
        U64(0);
    }
    void End()
    {
        const Open open = mOpen.back();
        mOpen.pop_back();
        const uint64_t size = mBytes.size() - open.start;
        if (open.extended)
            for (int i = 0; i < 8; ++i)
                mBytes[open.start + 8 + size_t(i)] = uint8_t(size >> (56 - 8 * i));
        else
            for (int i = 0; i < 4; ++i)
                mBytes[open.start + size_t(i)] = uint8_t(size >> (24 - 8 * i));
    }

    void U8(uint8_t v) { mBytes.push_back(v); }
    void U16(uint16_t v)
    {
        U8(uint8_t(v >> 8));
        U8(uint8_t(v));
    }
    void U24(uint32_t v)
    {
        U8(uint8_t(v >> 16));
        U16(uint16_t(v));
    }
    void U32(uint32_t v)
    {
        U16(uint16_t(v >> 16));
        U16(uint16_t(v));
    }
    void U64(uint64_t v)
    {
        U32(uint32_t(v >> 32));
        U32(uint32_t(v));
    }
    // Four characters; a shorter code is padded with spaces.
    void Code(const std::string& type)
    {
        for (size_t i = 0; i < 4; ++i)
            U8(i < type.size() ? uint8_t(type[i]) : uint8_t(' '));
    }
    void Zeros(size_t count) { mBytes.insert(mBytes.end(), count, 0); }
    void Bytes(const std::vector<uint8_t>& bytes) { mBytes.insert(mBytes.end(), bytes.begin(), bytes.end()); }
    // A count byte, the text, and zeros to fill `fieldSize`.
    void Pascal(const std::string& text, size_t fieldSize)
    {
        U8(uint8_t(text.size()));
        for (char c : text)
            U8(uint8_t(c));
        Zeros(fieldSize - 1 - text.size());
    }
    // The identity matrix, moved `translateX` pixels to the right.
    void Matrix(uint32_t translateX = 0)
    {
        for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, translateX << 16, 0u, 0x40000000u})
            U32(v);
    }

    size_t Size() const { return mBytes.size(); }
    const std::vector<uint8_t>& Data() const { return mBytes; }
    std::vector<uint8_t>& Data() { return mBytes; }

private:
    struct Open
    {
        size_t start;
        bool extended;
    };
    std::vector<uint8_t> mBytes;
    std::vector<Open> mOpen;
};

// The bytes a built movie stores for `sampleIndex` (0-based) of the track at `trackIndex`.
inline std::vector<uint8_t> SampleBytes(size_t trackIndex, size_t sampleIndex, uint32_t size)
{
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(0x40 + trackIndex * 16 + sampleIndex * 3 + i);
    return bytes;
}

// An international text user data item: length, language 0, text.
inline std::vector<uint8_t> TextItem(const std::string& text)
{
    AtomWriter w;
    w.U16(uint16_t(text.size()));
    w.U16(0);
    w.Bytes(std::vector<uint8_t>(text.begin(), text.end()));
    return w.Data();
}

// Writes `bytes` to `path`, replacing what was there; false on failure.
inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(file);
}

} // namespace kestreltest
