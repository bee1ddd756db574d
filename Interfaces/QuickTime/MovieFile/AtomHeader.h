#pragma once
// One atom's header and the bounds rules every walk of the file follows.
#include "QuickTime/MovieFile/ByteSource.h"
#include "QuickTime/MovieFile/FourCC.h"
#include "QuickTime/MovieFile/MovieFileError.h"

#include <cstdint>

namespace QTFile
{

// Deeper nesting than this is refused: no real movie comes near it, and it bounds the recursion.
constexpr int kMaxAtomDepth = 24;

struct AtomHeader
{
    FourCC type = 0;
    uint64_t offset = 0;     // of the header's first byte, in the file
    uint64_t size = 0;       // the whole atom, header included, after size 0 / size 1 are resolved
    uint32_t headerSize = 8; // 8, or 16 with a 64-bit size
    bool extendedSize = false;
    bool toEndOfFile = false; // stored size was 0

    uint64_t PayloadOffset() const { return offset + headerSize; }
    uint64_t PayloadSize() const { return size - headerSize; }
    uint64_t End() const { return offset + size; }
};

enum class AtomHeaderResult
{
    Atom, // `out` holds the next atom
    End,  // no atom here: the region is used up (possibly by a 32-bit zero terminator)
    Error,
};

// Reads the atom header at `offset` inside the region [offset, regionEnd). Size 0 is accepted only when
// `topLevel` and then runs to the end of the source. A region that ends in fewer than 8 zero bytes (the
// terminator some writers put after a container's last child) ends cleanly.
AtomHeaderResult ReadAtomHeader(const ByteSource& source, uint64_t offset, uint64_t regionEnd, bool topLevel,
                                FourCC parentType, AtomHeader& out, MovieFileError& error);

} // namespace QTFile
