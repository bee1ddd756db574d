#pragma once
// Big-endian reads over bytes already in memory. Reading past the end yields zeros and marks the cursor
// failed, so a decoder reads its fields straight through and checks Ok() once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace QTFile::detail
{

class ByteCursor
{
public:
    ByteCursor(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    explicit ByteCursor(const std::vector<uint8_t>& bytes) : mData(bytes.data()), mSize(bytes.size()) {}

    bool Ok() const { return mOk; }
    size_t Position() const { return mPos; }
    size_t Remaining() const { return mOk ? mSize - mPos : 0; }

    bool Need(size_t count)
    {
        if (!mOk || count > mSize - mPos)
        {
            mOk = false;
            return false;
        }
        return true;
    }
    void Skip(size_t count)
    {
        if (Need(count))
            mPos += count;
    }
    uint8_t U8() { return Need(1) ? mData[mPos++] : 0; }
    uint16_t U16() { return uint16_t(Unsigned(2)); }
    uint32_t U24() { return uint32_t(Unsigned(3)); }
    uint32_t U32() { return uint32_t(Unsigned(4)); }
    uint64_t U64() { return Unsigned(8); }
    int16_t S16() { return int16_t(U16()); }
    int32_t S32() { return int32_t(U32()); }
    int64_t S64() { return int64_t(U64()); }
    double F64()
    {
        uint64_t bits = U64();
        double value;
        static_assert(sizeof value == sizeof bits);
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    std::vector<uint8_t> Bytes(size_t count)
    {
        if (!Need(count))
            return {};
        std::vector<uint8_t> out(mData + mPos, mData + mPos + count);
        mPos += count;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(Remaining()); }
    // A Pascal string stored in a field of `fieldSize` bytes (count byte included); the count is capped
    // by the field.
    std::string PascalField(size_t fieldSize)
    {
        if (!Need(fieldSize) || fieldSize == 0)
            return {};
        size_t length = mData[mPos];
        if (length > fieldSize - 1)
            length = fieldSize - 1;
        std::string out(reinterpret_cast<const char*>(mData + mPos + 1), length);
        mPos += fieldSize;
        return out;
    }

private:
    uint64_t Unsigned(size_t count)
    {
        if (!Need(count))
            return 0;
        uint64_t value = 0;
        for (size_t i = 0; i < count; ++i)
            value = (value << 8) | mData[mPos + i];
        mPos += count;
        return value;
    }

    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
    bool mOk = true;
};

// The times that open 'mvhd' and 'mdhd': creation, modification, time scale and duration, with 64-bit
// times and duration in version 1 and 32-bit ones otherwise.
template <class Header> void ReadVersionedTimes(ByteCursor& c, Header& out)
{
    const bool wide = out.version == 1;
    out.creationTime = wide ? c.U64() : c.U32();
    out.modificationTime = wide ? c.U64() : c.U32();
    out.timeScale = c.U32();
    out.duration = wide ? c.U64() : c.U32();
}

} // namespace QTFile::detail
