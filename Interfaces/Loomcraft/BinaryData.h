#pragma once
// An opaque, immutable byte block shared by all copies of the value: codec settings, atom containers,
// caption bytes. On the wire it travels as text (EncodeBinaryDataToUTF8String below).
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <string>
#include <utility>

namespace LC
{
class BinaryData
{
public:
    BinaryData() = default;
    // Copies size bytes from data. Null data gives an empty value whatever the size; non-null data with
    // size 0 breaks the input contract (reported to the error manager) and also gives an empty value.
    BinaryData(const void* data, size_t size);
    BinaryData(const BinaryData& other) = default;
    BinaryData& operator=(const BinaryData& other);
    ~BinaryData() = default;

    // Byte count; 0 for an empty value.
    size_t GetSize() const;
    // The bytes, or null when the value is empty.
    const unsigned char* GetData() const;
    bool IsEmpty() const { return GetSize() == 0; }

    // Equal sizes and equal bytes; all empty values are equal.
    bool operator==(const BinaryData& other) const;
    bool operator!=(const BinaryData& other) const { return !(*this == other); }

    void swap(BinaryData& other) noexcept { mBlock.swap(other.mBlock); }
    // True when both values hold the very same block (copies share it).
    bool SharesBlockWith(const BinaryData& other) const { return mBlock && mBlock == other.mBlock; }

private:
    struct Block;
    boost::shared_ptr<const Block> mBlock;
};

inline void swap(BinaryData& a, BinaryData& b) noexcept
{
    a.swap(b);
}

// Text form: standard base64 (A-Z a-z 0-9 + /, '=' padding to a multiple of 4, no line breaks); the
// empty block is the empty text. Both return 0 on success and a negative code on failure.
enum BinaryDataTextResult
{
    kBinaryDataText_OK = 0,
    kBinaryDataText_TooLarge = -1,     // the text would not fit a string
    kBinaryDataText_BadLength = -2,    // the length is not a multiple of 4
    kBinaryDataText_BadCharacter = -3, // a character outside the alphabet, or '=' before the end
    kBinaryDataText_BadPadding = -4,   // more than two '=', or bits left over under the padding
    kBinaryDataText_OutOfMemory = -5,
};
int EncodeBinaryDataToUTF8String(const BinaryData& data, std::string& outText);
// On failure outData is left as it was.
int DecodeBinaryDataFromUTF8String(const std::string& text, BinaryData& outData);
} // namespace LC
