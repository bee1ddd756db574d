// The sample table: 'stbl', 'stsd' (its entries are decoded with the sample descriptions), 'stts',
// 'ctts', 'stss', 'stps', 'stsc', 'stsz', 'stco', 'co64'.
#include "AtomKinds.h"
#include "ByteCursor.h"

#include <algorithm>

namespace QTFile::detail
{

namespace
{

constexpr FourCC kStbl = MakeFourCC("stbl");
constexpr FourCC kStsd = MakeFourCC("stsd");
constexpr FourCC kStco = MakeFourCC("stco");
constexpr FourCC kCo64 = MakeFourCC("co64");

// The dump lists this many entries of a table at most, so that long tables stay on one readable
// line.
constexpr size_t kShownEntries = 4;

// ---- counted tables ----

// Reads version, flags and count, and checks that `count` entries of `entrySize` bytes fit in what follows.
MovieFileError TableHeader(const AtomRef& atom, ByteCursor& c, uint8_t& version, uint32_t& count,
                           uint64_t entrySize, const char* what)
{
    version = c.U8();
    c.Skip(3);
    // The count is stored for the caller before it is checked, and must not be used if an error
    // comes back.
    count = c.U32();
    if (!c.Ok())
        return Truncated(atom, "table header");
    // Dividing gives the number of whole entries that fit: 40 bytes hold three 12-byte entries, so
    // a count of 4 is refused while a count of 3 passes with 4 bytes left over. The check must
    // precede any allocation based on the count.
    if (uint64_t(count) > c.Remaining() / entrySize)
        return Bad(atom, MovieFileErrorKind::CountTooLarge,
                   std::to_string(count) + " " + what + " in " + std::to_string(c.Remaining()) + " bytes");
    return {};
}

// Common path of the tables that have a plain version, flags and count header. It loads the
// payload, lets TableHeader check the count, then calls `readEntry` once per entry. `readEntry`
// must consume exactly `entrySize` bytes, since the check rests on that number.
template <class Entry, class ReadEntry>
MovieFileError DecodeTable(const AtomRef& atom, uint64_t entrySize, const char* what, std::vector<Entry>& out,
                           uint8_t& version, ReadEntry readEntry)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    uint32_t count = 0;
    error = TableHeader(atom, c, version, count, entrySize, what);
    if (!error.Ok())
        return error;
    // Cleared after the checks, so a table that fails them leaves `out` as it was.
    out.clear();
    out.reserve(count);
    // No test is needed inside the loop: TableHeader has shown that all entries fit in the
    // payload.
    for (uint32_t i = 0; i < count; ++i)
        out.push_back(readEntry(c, version));
    return {};
}

// Entries are runs: `count` consecutive samples that share one duration. They are kept as stored,
// and SampleTableIndex::Build turns them into times.
MovieFileError DecodeTimeToSample(const AtomRef& atom, std::vector<TimeToSampleEntry>& out, uint8_t& version)
{
    return DecodeTable(atom, 8, "time-to-sample entries", out, version,
                       [](ByteCursor& c, uint8_t)
                       {
                           TimeToSampleEntry e;
                           e.count = c.U32();
                           e.duration = c.U32();
                           return e;
                       });
}

// Offsets are signed in both versions: writers use negative offsets in version 0 too.
MovieFileError DecodeCompositionOffsets(const AtomRef& atom, std::vector<CompositionOffsetEntry>& out,
                                        uint8_t& version)
{
    return DecodeTable(atom, 8, "composition offset entries", out, version,
                       [](ByteCursor& c, uint8_t)
                       {
                           CompositionOffsetEntry e;
                           e.count = c.U32();
                           // Read as signed, so 0xFFFFFC18 becomes -1000 and not a huge positive
                           // offset.
                           e.offset = c.S32();
                           return e;
                       });
}

// Serves both 'stss' and 'stps', which have the same layout of 32-bit sample numbers. Their range
// and order are checked later, by SampleTableIndex::Build.
MovieFileError DecodeSampleNumbers(const AtomRef& atom, std::vector<uint32_t>& out, uint8_t& version)
{
    return DecodeTable(atom, 4, "sample numbers", out, version,
                       [](ByteCursor& c, uint8_t) { return c.U32(); });
}

// An entry holds from its first chunk up to the first chunk of the next entry. That rule is not
// applied here; the entries are kept as read and resolved by SampleTableIndex::Build.
MovieFileError DecodeSampleToChunk(const AtomRef& atom, std::vector<SampleToChunkEntry>& out,
                                   uint8_t& version)
{
    return DecodeTable(atom, 12, "sample-to-chunk entries", out, version,
                       [](ByteCursor& c, uint8_t)
                       {
                           SampleToChunkEntry e;
                           e.firstChunk = c.U32();
                           e.samplesPerChunk = c.U32();
                           e.descriptionIndex = c.U32();
                           return e;
                       });
}

MovieFileError DecodeChunkOffsets(const AtomRef& atom, std::vector<uint64_t>& out, uint8_t& version)
{
    // The atom type alone decides the entry width. Both widths are stored as 64 bits, so later
    // code need not care which table was present.
    bool wide = atom.header.type == kCo64;
    return DecodeTable(atom, wide ? 8 : 4, "chunk offsets", out, version,
                       [wide](ByteCursor& c, uint8_t) { return wide ? c.U64() : uint64_t(c.U32()); });
}

// Holds one of two forms: a nonzero constantSize with `sizes` empty, or constantSize 0 with one
// element in `sizes` per sample. `count` is the number of samples in both.
struct SampleSizes
{
    uint32_t constantSize = 0;
    uint32_t count = 0;
    std::vector<uint32_t> sizes;
};

// Does not go through DecodeTable because 'stsz' has the constant size between its flags and its
// count.
MovieFileError DecodeSampleSizes(const AtomRef& atom, SampleSizes& out)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    // Version and flags are not kept.
    c.Skip(4);
    out.constantSize = c.U32();
    out.count = c.U32();
    if (!c.Ok())
        return Truncated(atom, "sample size header");
    out.sizes.clear();
    // With a constant size no table follows, so the count is all that is left to take.
    if (out.constantSize != 0)
        return {};
    // Checked before memory is reserved: 20 remaining bytes allow at most 5 sizes.
    if (uint64_t(out.count) > c.Remaining() / 4)
        return Bad(atom, MovieFileErrorKind::CountTooLarge,
                   std::to_string(out.count) + " sample sizes in " + std::to_string(c.Remaining()) +
                       " bytes");
    out.sizes.reserve(out.count);
    for (uint32_t i = 0; i < out.count; ++i)
        out.sizes.push_back(c.U32());
    return {};
}

// ---- reading into the model ----

MovieFileError ReadSampleTable(ReadScope& scope, const AtomRef& atom)
{
    // Collects the types of the children as they are read. What is required can be judged only
    // after the last one, as children may come in any order.
    std::vector<FourCC> seen;
    MovieFileError error = ReadChildren(scope, atom, 0, &seen);
    if (!error.Ok())
        return error;
    // The tables left out of this list, such as 'ctts' and 'stss', are optional. The chunk offsets
    // are tested separately because either of two types will do.
    error = RequireChildren(atom, seen, {kStsd, MakeFourCC("stts"), MakeFourCC("stsc"), MakeFourCC("stsz")});
    if (!error.Ok())
        return error;
    bool hasStco = std::find(seen.begin(), seen.end(), kStco) != seen.end();
    bool hasCo64 = std::find(seen.begin(), seen.end(), kCo64) != seen.end();
    // Exactly one offset table must be present. Equal flags mean both or neither, and hasStco then
    // tells which error it is. Both would also write to the same chunkOffsets vector.
    if (hasStco == hasCo64)
        return Bad(atom, hasStco ? MovieFileErrorKind::DuplicateAtom : MovieFileErrorKind::MissingAtom,
                   hasStco ? "both 'stco' and 'co64'" : "no 'stco' or 'co64' inside");
    return {};
}

// 'stsd': version, flags, count, then size-prefixed entries. Entries are kept whole; their fields are
// decoded when the media's handler is known.
MovieFileError DecodeDescriptionTable(const AtomRef& atom, uint8_t& version,
                                      std::vector<SampleDescription>& out, std::vector<uint64_t>& offsets)
{
    // Just the 8-byte table header is read here; the entries are loaded one at a time below.
    uint8_t head[8];
    if (atom.header.PayloadSize() < 8 || !atom.source->Read(atom.header.PayloadOffset(), head, 8))
        return Truncated(atom, "sample description count");
    ByteCursor h(head, 8);
    version = h.U8();
    h.Skip(3);
    uint32_t count = h.U32();
    // An entry takes at least 16 bytes, so a payload of 40 bytes can hold (40 - 8) / 16 = 2 of
    // them.
    if (count > (atom.header.PayloadSize() - 8) / 16)
        return Bad(atom, MovieFileErrorKind::CountTooLarge, std::to_string(count) + " sample descriptions");
    out.clear();
    offsets.clear();
    // An entry begins with a size and a format code, just as an atom begins with a size and a
    // type, so the ordinary atom walk can step through them.
    MovieFileError error =
        ForEachAtom(*atom.source, atom.header.PayloadOffset() + 8, atom.header.End(), false, kStsd,
                    [&](const AtomHeader& header) -> MovieFileError
                    {
                        // Lets errors name the entry and its place instead of the whole table.
                        AtomRef entry{atom.source, header, kStsd, atom.depth + 1};
                        // With a 64-bit size the fields behind it would sit 8 bytes further on,
                        // and fixed positions in `raw` would be wrong. The lower limit makes bytes
                        // 14 and 15, read below, exist.
                        if (header.extendedSize || header.size < 16)
                            return Bad(entry, MovieFileErrorKind::BadValue,
                                       "sample description of size " + std::to_string(header.size));
                        // Must come before the resize, which would otherwise allocate whatever
                        // size the file states.
                        if (header.size > kMaxLoadedAtomBytes)
                            return Bad(entry, MovieFileErrorKind::AtomTooLarge, std::to_string(header.size));
                        SampleDescription description;
                        description.format = header.type;
                        description.raw.resize(size_t(header.size));
                        // Reads from the start of the header, not from the payload:
                        // DecodeSampleDescription counts its positions from the size field.
                        if (!atom.source->Read(header.offset, description.raw.data(), description.raw.size()))
                            return Bad(entry, MovieFileErrorKind::ReadFailed, "sample description");
                        // Big-endian and one-based: bytes 0x00 0x01 give reference 1.
                        description.dataRefIndex = uint16_t((description.raw[14] << 8) | description.raw[15]);
                        out.push_back(std::move(description));
                        // Kept in step with `out`, so that the same index gives an entry and its
                        // file offset.
                        offsets.push_back(header.offset);
                        return {};
                    });
    if (!error.Ok())
        return error;
    // The walk goes by entry sizes and does not look at the count, so the two are compared at the
    // end.
    if (out.size() != count)
        return Bad(atom, MovieFileErrorKind::CountsDisagree,
                   "count " + std::to_string(count) + ", " + std::to_string(out.size()) + " entries");
    return {};
}

MovieFileError ReadDescriptions(ReadScope& scope, const AtomRef& atom)
{
    std::vector<uint64_t> offsets;
    SampleTable& table = scope.media->sampleTable;
    MovieFileError error =
        DecodeDescriptionTable(atom, table.descriptionTableVersion, table.descriptions, offsets);
    // The offsets are handed on because the entries are decoded later, and errors found then must
    // still give a place in the file. A scope without a place for them goes without.
    if (error.Ok() && scope.descriptionOffsets)
        *scope.descriptionOffsets = std::move(offsets);
    return error;
}

// The version is dropped here, as in the readers below: no entry layout in these tables depends on
// it. The dump decodes again to show it.
MovieFileError ReadTimeToSample(ReadScope& scope, const AtomRef& atom)
{
    uint8_t version = 0;
    return DecodeTimeToSample(atom, scope.media->sampleTable.timeToSample, version);
}

MovieFileError ReadCompositionOffsets(ReadScope& scope, const AtomRef& atom)
{
    uint8_t version = 0;
    // Records that the table exists even if it has no entries. SampleTableIndex::Build then
    // requires it to cover every sample.
    scope.media->sampleTable.hasCompositionOffsets = true;
    return DecodeCompositionOffsets(atom, scope.media->sampleTable.compositionOffsets, version);
}

MovieFileError ReadSyncSamples(ReadScope& scope, const AtomRef& atom)
{
    uint8_t version = 0;
    // An absent table and an empty one mean opposite things: without a table every sample is a
    // sync sample, with an empty one none is. The vector alone could not tell them apart.
    scope.media->sampleTable.hasSyncSamples = true;
    return DecodeSampleNumbers(atom, scope.media->sampleTable.syncSamples, version);
}

// Has no flag for presence, since an absent table and an empty one both mean no partial sync
// samples.
MovieFileError ReadPartialSyncSamples(ReadScope& scope, const AtomRef& atom)
{
    uint8_t version = 0;
    return DecodeSampleNumbers(atom, scope.media->sampleTable.partialSyncSamples, version);
}

MovieFileError ReadSampleToChunk(ReadScope& scope, const AtomRef& atom)
{
    uint8_t version = 0;
    return DecodeSampleToChunk(atom, scope.media->sampleTable.sampleToChunk, version);
}

MovieFileError ReadSampleSizes(ReadScope& scope, const AtomRef& atom)
{
    // Decoded into a local first, so a damaged table leaves the three fields of the model
    // unchanged.
    SampleSizes sizes;
    MovieFileError error = DecodeSampleSizes(atom, sizes);
    if (!error.Ok())
        return error;
    SampleTable& table = scope.media->sampleTable;
    table.constantSampleSize = sizes.constantSize;
    // This count is the measure against which SampleTableIndex::Build checks the time, offset and
    // chunk tables.
    table.sampleCount = sizes.count;
    table.sampleSizes = std::move(sizes.sizes);
    return {};
}

MovieFileError ReadChunkOffsets(ReadScope& scope, const AtomRef& atom)
{
    uint8_t version = 0;
    // The offsets are widened when read, so the flag is what remains of the table's type; the
    // index uses it to name the right table in errors.
    scope.media->sampleTable.chunkOffsets64 = atom.header.type == kCo64;
    return DecodeChunkOffsets(atom, scope.media->sampleTable.chunkOffsets, version);
}

// ---- dump ----

template <class Entry, class Show>
void ShowEntries(FieldText& text, uint8_t version, const std::vector<Entry>& entries, Show show)
{
    // `count` gives the full number of entries, while the list stops after kShownEntries: of six
    // entries four are shown, followed by dots.
    text.Unsigned("version", version);
    text.Unsigned("count", entries.size());
    std::string list;
    // `show` has to return a std::string, because the separator it is added to is a plain
    // character pointer.
    for (size_t i = 0; i < entries.size() && i < kShownEntries; ++i)
        list += (i == 0 ? "" : " ") + show(entries[i]);
    if (entries.size() > kShownEntries)
        list += " ...";
    text.Raw(" entries=[" + list + "]");
}

// Uses the same decoder as reading, so the dump accepts and refuses the same tables. Nothing is
// added to the text on failure. An entry of 30 samples lasting 1001 units each shows as 30x1001.
MovieFileError TimeToSampleFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    std::vector<TimeToSampleEntry> entries;
    uint8_t version = 0;
    MovieFileError error = DecodeTimeToSample(atom, entries, version);
    if (error.Ok())
        ShowEntries(text, version, entries,
                    [](const TimeToSampleEntry& e)
                    { return std::to_string(e.count) + "x" + std::to_string(e.duration); });
    return error;
}

// Same form as the time-to-sample list, but the second number can be negative, as in 12x-1000.
MovieFileError CompositionOffsetFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    std::vector<CompositionOffsetEntry> entries;
    uint8_t version = 0;
    MovieFileError error = DecodeCompositionOffsets(atom, entries, version);
    if (error.Ok())
        ShowEntries(text, version, entries,
                    [](const CompositionOffsetEntry& e)
                    { return std::to_string(e.count) + "x" + std::to_string(e.offset); });
    return error;
}

// Shared by the 'stss' and 'stps' rows of the table of kinds below.
MovieFileError SampleNumberFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    std::vector<uint32_t> entries;
    uint8_t version = 0;
    MovieFileError error = DecodeSampleNumbers(atom, entries, version);
    if (error.Ok())
        ShowEntries(text, version, entries, [](uint32_t n) { return std::to_string(n); });
    return error;
}

// An entry shows as first chunk, samples per chunk and description index: 1/15/1 means 15 samples
// in each chunk from chunk 1 on, using description 1.
MovieFileError SampleToChunkFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    std::vector<SampleToChunkEntry> entries;
    uint8_t version = 0;
    MovieFileError error = DecodeSampleToChunk(atom, entries, version);
    if (error.Ok())
        ShowEntries(text, version, entries,
                    [](const SampleToChunkEntry& e)
                    {
                        return std::to_string(e.firstChunk) + "/" + std::to_string(e.samplesPerChunk) + "/" +
                               std::to_string(e.descriptionIndex);
                    });
    return error;
}

MovieFileError ChunkOffsetFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    std::vector<uint64_t> entries;
    uint8_t version = 0;
    MovieFileError error = DecodeChunkOffsets(atom, entries, version);
    if (error.Ok())
        ShowEntries(text, version, entries, [](uint64_t n) { return std::to_string(n); });
    return error;
}

MovieFileError SampleSizeFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    SampleSizes sizes;
    MovieFileError error = DecodeSampleSizes(atom, sizes);
    if (!error.Ok())
        return error;
    text.Unsigned("sampleSize", sizes.constantSize);
    text.Unsigned("count", sizes.count);
    // With a constant size there is no list to show, and the size and count already say
    // everything.
    if (sizes.constantSize == 0)
    {
        std::string list;
        for (size_t i = 0; i < sizes.sizes.size() && i < kShownEntries; ++i)
            list += (i == 0 ? "" : " ") + std::to_string(sizes.sizes[i]);
        if (sizes.sizes.size() > kShownEntries)
            list += " ...";
        text.Raw(" sizes=[" + list + "]");
    }
    return {};
}

// Shows the table header alone and does not look at the entries, so version and count still appear
// when an entry is damaged.
MovieFileError DescriptionTableFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    uint8_t head[8];
    if (atom.header.PayloadSize() < 8 || !atom.source->Read(atom.header.PayloadOffset(), head, 8))
        return Truncated(atom, "sample description count");
    ByteCursor c(head, 8);
    text.Unsigned("version", c.U8());
    c.Skip(3);
    text.Unsigned("count", c.U32());
    return {};
}

MovieFileError DescriptionTableChildren(DumpScope& scope, const AtomRef& atom)
{
    uint8_t version = 0;
    std::vector<SampleDescription> descriptions;
    std::vector<uint64_t> offsets;
    MovieFileError error = DecodeDescriptionTable(atom, version, descriptions, offsets);
    // A table that cannot be split into entries ends the dump of its children; damage inside a
    // single entry does not, as the loop below shows.
    if (!error.Ok())
        return error;
    for (size_t i = 0; i < descriptions.size(); ++i)
    {
        // The result is passed on for printing instead of being returned, so one bad entry does
        // not hide those after it. The media type comes from the scope because the entry itself
        // does not tell it.
        MovieFileError decodeError =
            DecodeSampleDescription(scope.mediaType, version, offsets[i], descriptions[i]);
        DumpSampleDescription(scope, atom.depth + 1, offsets[i], uint32_t(i + 1), descriptions[i],
                              decodeError);
    }
    return {};
}

MovieFileError GenericChildren(DumpScope& scope, const AtomRef& atom)
{
    return DumpChildren(scope, atom, 0);
}

} // namespace

// One row for each atom type handled here, giving its parent, its own type, the function that
// reads it into the model and those that dump its fields and children. A null pointer stands where
// a kind has no such step. 'stco' and 'co64' share their functions, which look at the atom type to
// tell them apart. The list is built on the first call and the same one is returned after that.
const std::vector<AtomKind>& SampleTableAtomKinds()
{
    static const std::vector<AtomKind> kinds = {
        {MakeFourCC("minf"), kStbl, true, ReadSampleTable, nullptr, GenericChildren},
        {kStbl, kStsd, true, ReadDescriptions, DescriptionTableFields, DescriptionTableChildren},
        {kStbl, MakeFourCC("stts"), true, ReadTimeToSample, TimeToSampleFields, nullptr},
        {kStbl, MakeFourCC("ctts"), true, ReadCompositionOffsets, CompositionOffsetFields, nullptr},
        {kStbl, MakeFourCC("stss"), true, ReadSyncSamples, SampleNumberFields, nullptr},
        {kStbl, MakeFourCC("stps"), true, ReadPartialSyncSamples, SampleNumberFields, nullptr},
        {kStbl, MakeFourCC("stsc"), true, ReadSampleToChunk, SampleToChunkFields, nullptr},
        {kStbl, MakeFourCC("stsz"), true, ReadSampleSizes, SampleSizeFields, nullptr},
        {kStbl, kStco, true, ReadChunkOffsets, ChunkOffsetFields, nullptr},
        {kStbl, kCo64, true, ReadChunkOffsets, ChunkOffsetFields, nullptr},
    };
    return kinds;
}

} // namespace QTFile::detail
