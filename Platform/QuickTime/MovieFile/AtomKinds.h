#pragma once
// The table of atom kinds behind both the reader and the dump: for each (parent, type) pair, how to read
// the atom into the model, how to print its fields and how to print what it holds. Each kind lives in
// the source file of its area (movie, track, media, sample table, sample descriptions).
#include "QuickTime/MovieFile/AtomHeader.h"
#include "QuickTime/MovieFile/ByteSource.h"
#include "QuickTime/MovieFile/MovieFileError.h"
#include "QuickTime/MovieFile/MovieModel.h"

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace QTFile::detail
{

// Atoms whose payload is loaded into memory (tables, descriptions) are refused above this size.
constexpr uint64_t kMaxLoadedAtomBytes = uint64_t(1) << 28;

struct AtomRef
{
    const ByteSource* source = nullptr;
    AtomHeader header;
    FourCC parent = 0; // 0 at the top level
    int depth = 0;     // 0 at the top level
};

MovieFileError LoadPayload(const AtomRef& atom, std::vector<uint8_t>& out);

MovieFileError Truncated(const AtomRef& atom, const char* what);
MovieFileError Bad(const AtomRef& atom, MovieFileErrorKind kind, std::string detail);
// The end of a header with versioned fields: it was all there (else truncated) and its version is 0 or 1.
MovieFileError VersionedHeaderEnd(bool complete, const AtomRef& atom, const char* what, uint8_t version);

struct ReadScope
{
    const ByteSource* source = nullptr;
    MovieModel* movie = nullptr;
    TrackModel* track = nullptr;
    MediaModel* media = nullptr;
    // File offsets of the media's sample description entries, for errors found when they are decoded.
    std::vector<uint64_t>* descriptionOffsets = nullptr;
};

// Appends " name=value" pairs in a fixed, readable form.
class FieldText
{
public:
    void Unsigned(const char* name, uint64_t value);
    void Signed(const char* name, int64_t value);
    void Hex(const char* name, uint64_t value);
    void Fixed16(const char* name, int32_t value);   // 16.16
    void Fixed8(const char* name, int16_t value);    // 8.8
    void UFixed16(const char* name, uint32_t value); // unsigned 16.16 (sample rates)
    void Real(const char* name, double value);
    void Code(const char* name, FourCC value);
    void Text(const char* name, const std::string& value); // quoted, with escapes
    void Matrix(const char* name, const QTFile::Matrix& value);
    void Raw(const std::string& text);
    const std::string& Str() const { return mText; }

private:
    std::string mText;
};

struct DumpScope
{
    const ByteSource* source = nullptr;
    std::ostream* out = nullptr;
    FourCC mediaType = 0; // the handler subtype of the track being printed, for its sample descriptions
    MovieFileError firstError;

    void Line(int depth, const std::string& text);
    void AtomLine(int depth, const AtomHeader& header, const FieldText& fields);
    void ErrorLine(int depth, const MovieFileError& error);
};

using ReadFn = MovieFileError (*)(ReadScope&, const AtomRef&);
using FieldsFn = MovieFileError (*)(DumpScope&, const AtomRef&, FieldText&);
using ChildrenFn = MovieFileError (*)(DumpScope&, const AtomRef&);

struct AtomKind
{
    FourCC parent;
    FourCC type;
    bool once;           // may appear once in its parent
    ReadFn read;         // null: nothing to read into the model
    FieldsFn fields;     // null: no fields to print
    ChildrenFn children; // null: a leaf for the dump
};

const AtomKind* FindAtomKind(FourCC parent, FourCC type);

// Reads every child of `parent` from its payload offset + `skip`, dispatching through the table; unknown
// children are skipped. `seen` collects the known types met, for the parent's checks of required atoms.
MovieFileError ReadChildren(ReadScope& scope, const AtomRef& parent, uint64_t skip,
                            std::vector<FourCC>* seen);
MovieFileError RequireChildren(const AtomRef& parent, const std::vector<FourCC>& seen,
                               std::initializer_list<FourCC> required);

// Prints `atom` (its line, then what it holds) and every child of `parent` respectively.
void DumpAtom(DumpScope& scope, const AtomRef& atom);
MovieFileError DumpChildren(DumpScope& scope, const AtomRef& parent, uint64_t skip);

// Walks the atoms of [begin, end) in `source`, calling f(header) for each; stops at the first error.
template <class F>
MovieFileError ForEachAtom(const ByteSource& source, uint64_t begin, uint64_t end, bool topLevel,
                           FourCC parentType, F&& f)
{
    uint64_t pos = begin;
    while (pos < end)
    {
        AtomHeader header;
        MovieFileError error;
        AtomHeaderResult result = ReadAtomHeader(source, pos, end, topLevel, parentType, header, error);
        if (result == AtomHeaderResult::Error)
            return error;
        if (result == AtomHeaderResult::End)
            break;
        MovieFileError inner = f(header);
        if (!inner.Ok())
            return inner;
        pos = header.End();
    }
    return {};
}

// Sample descriptions: the entries of 'stsd' decoded for the media type they belong to.
MovieFileError DecodeSampleDescription(FourCC mediaType, uint8_t tableVersion, uint64_t fileOffset,
                                       SampleDescription& description);
void DumpSampleDescription(DumpScope& scope, int depth, uint64_t fileOffset, uint32_t index,
                           const SampleDescription& description, const MovieFileError& decodeError);

// 'trak' (with the track atoms) and 'ftyp' (with the movie atoms), for the top-level reader.
MovieFileError ReadTrack(ReadScope& scope, const AtomRef& atom);
MovieFileError ReadFileTypeAtom(const AtomRef& atom, FileType& out);

// Each area's kinds, gathered into the one table.
const std::vector<AtomKind>& MovieAtomKinds();
const std::vector<AtomKind>& TrackAtomKinds();
const std::vector<AtomKind>& MediaAtomKinds();
const std::vector<AtomKind>& SampleTableAtomKinds();
const std::vector<AtomKind>& FragmentAtomKinds();

} // namespace QTFile::detail
