/*
 * Turns the bytes at an offset into a checked atom header, the step that a walk over atoms
 * repeats. ReadAtomHeader answers Atom, End or Error, and only Error fills in the MovieFileError.
 * A returned size is at least 8 and stays within the region, so a caller that advances by it moves
 * forward and stops at the region's end.
 */
#include "QuickTime/MovieFile/AtomHeader.h"

#include <string>

namespace QTFile
{

namespace
{
uint64_t BigEndian(const uint8_t* bytes, int count)
{
    // Bytes 00 00 01 10 give 0x110, which is 272.
    uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

std::string WhereParentEnds(FourCC parentType, uint64_t regionEnd)
{
    // Parent type 0 marks the top level, where the region is the file itself.
    if (parentType == 0)
        return "the file ends at " + std::to_string(regionEnd);
    return "its parent '" + FourCCText(parentType) + "' ends at " + std::to_string(regionEnd);
}
} // namespace

AtomHeaderResult ReadAtomHeader(const ByteSource& source, uint64_t offset, uint64_t regionEnd, bool topLevel,
                                FourCC parentType, AtomHeader& out, MovieFileError& error)
{
    // A region claimed to reach past the source is cut here, so the later bounds count only bytes
    // that exist.
    if (regionEnd > source.Size())
        regionEnd = source.Size();
    if (offset >= regionEnd)
        return AtomHeaderResult::End;
    uint64_t remaining = regionEnd - offset;
    if (remaining < 8)
    {
        uint8_t tail[8] = {};
        if (!source.Read(offset, tail, size_t(remaining)))
        {
            error = MovieFileError::Make(MovieFileErrorKind::ReadFailed, parentType, offset, "atom header");
            return AtomHeaderResult::Error;
        }
        // Up to seven leftover bytes pass as padding if they are all zero, such as the 32-bit zero
        // that may close a QuickTime user data list. Anything else is a header cut short.
        for (uint64_t i = 0; i < remaining; ++i)
        {
            if (tail[i] != 0)
            {
                error = MovieFileError::Make(MovieFileErrorKind::HeaderTruncated, parentType, offset,
                                             std::to_string(remaining) + " bytes left, " +
                                                 WhereParentEnds(parentType, regionEnd));
                return AtomHeaderResult::Error;
            }
        }
        return AtomHeaderResult::End;
    }

    uint8_t bytes[16];
    if (!source.Read(offset, bytes, 8))
    {
        error = MovieFileError::Make(MovieFileErrorKind::ReadFailed, parentType, offset, "atom header");
        return AtomHeaderResult::Error;
    }
    AtomHeader header;
    header.offset = offset;
    header.type = FourCC(BigEndian(bytes + 4, 4));
    uint64_t size = BigEndian(bytes, 4);
    header.headerSize = 8;
    if (size == 1)
    {
        // Size 1 means that the real size follows the type as 64 bits, which makes the header 16
        // bytes long.
        if (remaining < 16)
        {
            error = MovieFileError::Make(MovieFileErrorKind::HeaderTruncated, header.type, offset,
                                         "64-bit size cut off, " + WhereParentEnds(parentType, regionEnd));
            return AtomHeaderResult::Error;
        }
        if (!source.Read(offset + 8, bytes + 8, 8))
        {
            error = MovieFileError::Make(MovieFileErrorKind::ReadFailed, header.type, offset, "64-bit size");
            return AtomHeaderResult::Error;
        }
        size = BigEndian(bytes + 8, 8);
        header.headerSize = 16;
        header.extendedSize = true;
        // The size counts its own header, so a value under 16 could not even cover the bytes just
        // read.
        if (size < 16)
        {
            error = MovieFileError::Make(MovieFileErrorKind::AtomTooSmall, header.type, offset,
                                         "64-bit size " + std::to_string(size));
            return AtomHeaderResult::Error;
        }
    }
    else if (size == 0)
    {
        // Size 0 means "to the end of the file", which only a top-level atom can claim.
        if (!topLevel)
        {
            error = MovieFileError::Make(MovieFileErrorKind::SizeZeroNested, header.type, offset,
                                         "inside '" + FourCCText(parentType) + "'");
            return AtomHeaderResult::Error;
        }
        size = remaining;
        header.toEndOfFile = true;
    }
    else if (size < 8)
    {
        error = MovieFileError::Make(MovieFileErrorKind::AtomTooSmall, header.type, offset,
                                     "size " + std::to_string(size));
        return AtomHeaderResult::Error;
    }

    // Compared with what remains, because offset + size could wrap for a huge 64-bit size. At
    // offset 40 of a 100-byte region, size 60 fits and 61 is refused.
    if (size > remaining)
    {
        // Inside a container the parent is the bound that was broken, even when the file ends there too.
        bool pastFile = topLevel;
        error = MovieFileError::Make(pastFile ? MovieFileErrorKind::AtomPastFile
                                              : MovieFileErrorKind::AtomPastParent,
                                     header.type, offset,
                                     "size " + std::to_string(size) + ", " +
                                         (pastFile ? "the file ends at " + std::to_string(source.Size())
                                                   : WhereParentEnds(parentType, regionEnd)));
        return AtomHeaderResult::Error;
    }
    header.size = size;
    // Written only on success, so after End or Error the caller's header is as it was.
    out = header;
    return AtomHeaderResult::Atom;
}

} // namespace QTFile
