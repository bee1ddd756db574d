#pragma once
// Where a movie file's bytes come from: a file on disk, or bytes already in memory (tests, fuzzing).
// Every read names its range; a range not wholly inside the source fails rather than reading short.
#include "QuickTime/MovieFile/MovieFileError.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace QTFile
{

class ByteSource
{
public:
    virtual ~ByteSource() = default;
    virtual uint64_t Size() const = 0;
    // Reads exactly `count` bytes at `offset`; false when the range leaves the source or the read fails.
    virtual bool Read(uint64_t offset, void* into, size_t count) const = 0;
};

// Bytes owned by the caller, who keeps them alive and unchanged while the source is used.
class MemoryByteSource : public ByteSource
{
public:
    MemoryByteSource(const void* data, size_t size) : mData(static_cast<const uint8_t*>(data)), mSize(size) {}
    uint64_t Size() const override { return mSize; }
    bool Read(uint64_t offset, void* into, size_t count) const override;

private:
    const uint8_t* mData;
    size_t mSize;
};

// Opens `path` read-only; null with `error` set when it cannot be opened.
std::unique_ptr<ByteSource> OpenFileByteSource(const std::string& path, MovieFileError& error);

} // namespace QTFile
