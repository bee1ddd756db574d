#pragma once
// What went wrong while reading a movie file, and where: the atom's type and its offset in the file.
#include "QuickTime/MovieFile/FourCC.h"

#include <cstdint>
#include <string>

namespace QTFile
{

enum class MovieFileErrorKind : uint8_t
{
    None,
    FileNotOpened,     // the path could not be opened for reading
    ReadFailed,        // the bytes are inside the file but could not be read
    HeaderTruncated,   // fewer bytes left than an atom header needs
    AtomTooSmall,      // a size smaller than its own header
    AtomPastParent,    // an atom runs past the atom that holds it
    AtomPastFile,      // an atom runs past the end of the file
    SizeZeroNested,    // size 0 (to the end of the file) below the top level
    NestingTooDeep,    // atoms nested deeper than the reader follows
    AtomTooLarge,      // an atom too large to load into memory
    MissingAtom,       // a required atom is absent
    DuplicateAtom,     // an atom that may appear once appears twice
    FieldTruncated,    // the atom is too short for its fields
    BadValue,          // a field holds a value that cannot be right
    CountTooLarge,     // a table count larger than its atom can hold
    CountsDisagree,    // tables that describe the same samples do not agree
    SampleOutsideFile, // a sample lies beyond the end of the file
    NoMovie,           // the file has no 'moov' atom
    Unsupported,       // a valid form this reader does not read (compressed movie atoms)
};

struct MovieFileError
{
    MovieFileErrorKind kind = MovieFileErrorKind::None;
    FourCC atom = 0;     // the atom being read, 0 when none
    uint64_t offset = 0; // that atom's offset in the file
    std::string detail;  // what exactly, for a person
    // False for the sample tables' cross-checks, which know the table but not where it lies.
    bool offsetKnown = true;

    bool Ok() const { return kind == MovieFileErrorKind::None; }
    // "'stsz' atom at offset 1234: ..." — one line for logs and the dump tool.
    std::string Message() const;

    static MovieFileError Make(MovieFileErrorKind kind, FourCC atom, uint64_t offset, std::string detail)
    {
        MovieFileError e;
        e.kind = kind;
        e.atom = atom;
        e.offset = offset;
        e.detail = std::move(detail);
        return e;
    }
};

const char* MovieFileErrorKindName(MovieFileErrorKind kind);

} // namespace QTFile
