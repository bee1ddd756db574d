// Track-level atoms: 'trak', 'tkhd', 'edts'/'elst', 'tref'.
#include "AtomKinds.h"
#include "ByteCursor.h"

namespace QTFile::detail
{

namespace
{

// Decodes the track-level atoms of a QuickTime movie for two uses: filling the movie model and
// printing a dump. Headers, edit lists and references each have one decoder, which a reading
// function and a dumping function share, so both apply the same checks. ReadTrack adds a track and
// hands its children a scope pointing at it; the readers below it store their results through that
// scope. TrackAtomKinds ties these functions to parent and child atom types.
constexpr FourCC kTrak = MakeFourCC("trak");
constexpr FourCC kEdts = MakeFourCC("edts");
constexpr FourCC kTref = MakeFourCC("tref");

// Counted tables: the count must fit in the bytes that follow before anything is allocated.
bool CountFits(uint64_t count, uint64_t entrySize, const ByteCursor& c)
{
    // Dividing the remaining bytes, rather than multiplying the count, cannot overflow. With 30
    // bytes left and 12-byte entries, 30 / 12 gives 2, so a count of 3 is refused. The entry size
    // must not be zero.
    return count <= c.Remaining() / entrySize;
}

// ---- 'tkhd' ----

MovieFileError DecodeTrackHeader(const AtomRef& atom, TrackHeader& out)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    out.version = c.U8();
    out.flags = c.U24();
    // Version 1 stores both times and the duration in 64 bits, which makes this part 32 bytes
    // instead of 20. Any other version is read with the 32-bit layout.
    if (out.version == 1)
    {
        out.creationTime = c.U64();
        out.modificationTime = c.U64();
        out.trackId = c.U32();
        c.Skip(4);
        out.duration = c.U64();
    }
    else
    {
        out.creationTime = c.U32();
        out.modificationTime = c.U32();
        out.trackId = c.U32();
        c.Skip(4);
        out.duration = c.U32();
    }
    c.Skip(8);
    out.layer = c.S16();
    out.alternateGroup = c.S16();
    out.volume = c.S16();
    c.Skip(2);
    for (int32_t& value : out.matrix.values)
        value = c.S32();
    out.width = c.S32();
    out.height = c.S32();
    // The reads above are not checked one by one; the cursor's state is tested once here. On an
    // error the output may therefore be partly filled.
    return VersionedHeaderEnd(c.Ok(), atom, "track header", out.version);
}

// Writes straight into the current track, so the scope must already carry one, as ReadTrack
// arranges.
MovieFileError ReadTrackHeader(ReadScope& scope, const AtomRef& atom)
{
    return DecodeTrackHeader(atom, scope.track->header);
}

MovieFileError TrackHeaderFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    TrackHeader h;
    MovieFileError error = DecodeTrackHeader(atom, h);
    if (!error.Ok())
        return error;
    text.Unsigned("version", h.version);
    text.Hex("flags", h.flags);
    text.Raw(h.Enabled() ? " enabled" : " disabled");
    text.Unsigned("trackId", h.trackId);
    text.Unsigned("duration", h.duration);
    text.Signed("layer", h.layer);
    text.Signed("alternateGroup", h.alternateGroup);
    text.Fixed8("volume", h.volume);
    text.Matrix("matrix", h.matrix);
    text.Fixed16("width", h.width);
    text.Fixed16("height", h.height);
    return {};
}

// ---- 'edts' / 'elst' ----

MovieFileError DecodeEditList(const AtomRef& atom, std::vector<EditEntry>& out, uint8_t& version)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    version = c.U8();
    c.Skip(3);
    uint32_t count = c.U32();
    // The count is used only after the cursor confirms that the header was really there.
    if (MovieFileError end = VersionedHeaderEnd(c.Ok(), atom, "edit list header", version); !end.Ok())
        return end;
    // An entry is duration, media time and rate: 8 + 8 + 4 bytes in version 1, otherwise 4 + 4 +
    // 4.
    uint64_t entrySize = version == 1 ? 20 : 12;
    if (!CountFits(count, entrySize, c))
        return Bad(atom, MovieFileErrorKind::CountTooLarge, std::to_string(count) + " edits");
    // Every failure returns before this point, so a rejected list leaves the caller's entries
    // untouched.
    out.clear();
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
    {
        EditEntry edit;
        if (version == 1)
        {
            edit.trackDuration = c.U64();
            edit.mediaTime = c.S64();
        }
        else
        {
            edit.trackDuration = c.U32();
            // The signed read matters: 0xFFFFFFFF must arrive as -1, which QuickTime uses to mark
            // an empty edit.
            edit.mediaTime = c.S32();
        }
        edit.mediaRate = c.S32();
        out.push_back(edit);
    }
    return {};
}

MovieFileError ReadEdits(ReadScope& scope, const AtomRef& atom)
{
    return ReadChildren(scope, atom, 0, nullptr);
}

MovieFileError ReadEditList(ReadScope& scope, const AtomRef& atom)
{
    uint8_t version = 0;
    MovieFileError error = DecodeEditList(atom, scope.track->edits, version);
    // The flag tells a track with an edit list of no entries from one without an edit list.
    if (error.Ok())
        scope.track->hasEditList = true;
    return error;
}

MovieFileError EditListFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    std::vector<EditEntry> edits;
    uint8_t version = 0;
    MovieFileError error = DecodeEditList(atom, edits, version);
    if (!error.Ok())
        return error;
    text.Unsigned("version", version);
    text.Unsigned("count", edits.size());
    std::string list;
    // Only the first eight edits are printed, to keep the line short; ten edits show eight and
    // then an ellipsis, while the count above still says 10.
    for (size_t i = 0; i < edits.size() && i < 8; ++i)
    {
        FieldText one;
        one.Fixed16("rate", edits[i].mediaRate);
        list += (i == 0 ? "" : ", ") + std::to_string(edits[i].trackDuration) + "@" +
                std::to_string(edits[i].mediaTime) + one.Str();
    }
    if (edits.size() > 8)
        list += ", ...";
    text.Raw(" edits=[" + list + "]");
    return {};
}

// ---- 'tref' ----

MovieFileError DecodeReference(const AtomRef& atom, TrackReference& out)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    // Ids are four bytes each, so 8 bytes give two ids and 10 are refused. An empty payload passes
    // and gives an empty list.
    if (payload.size() % 4 != 0)
        return Bad(atom, MovieFileErrorKind::BadValue,
                   "track ids take " + std::to_string(payload.size()) + " bytes");
    ByteCursor c(payload);
    out.type = atom.header.type;
    out.trackIds.clear();
    while (c.Remaining() >= 4)
        out.trackIds.push_back(c.U32());
    return {};
}

MovieFileError ReadReferences(ReadScope& scope, const AtomRef& atom)
{
    // A child's own type is the kind of reference, so the children are walked here directly
    // instead of being looked up by type. Two children of the same type give two separate entries.
    return ForEachAtom(*atom.source, atom.header.PayloadOffset(), atom.header.End(), false, atom.header.type,
                       [&](const AtomHeader& header) -> MovieFileError
                       {
                           TrackReference reference;
                           MovieFileError error = DecodeReference(
                               AtomRef{atom.source, header, kTref, atom.depth + 1}, reference);
                           if (error.Ok())
                               scope.track->references.push_back(std::move(reference));
                           return error;
                       });
}

MovieFileError ReferenceChildren(DumpScope& scope, const AtomRef& atom)
{
    return ForEachAtom(*scope.source, atom.header.PayloadOffset(), atom.header.End(), false, atom.header.type,
                       [&](const AtomHeader& header) -> MovieFileError
                       {
                           AtomRef child{scope.source, header, kTref, atom.depth + 1};
                           TrackReference reference;
                           MovieFileError error = DecodeReference(child, reference);
                           FieldText text;
                           std::string ids;
                           for (uint32_t id : reference.trackIds)
                               ids += (ids.empty() ? "" : " ") + std::to_string(id);
                           if (error.Ok())
                               text.Raw(" trackIds=[" + ids + "]");
                           scope.AtomLine(child.depth, header, text);
                           // A bad child is reported one level below its own line, and the
                           // callback still returns success so that the error does not end the
                           // dump.
                           if (!error.Ok())
                               scope.ErrorLine(child.depth + 1, error);
                           return {};
                       });
}

// ---- 'trak' ----

MovieFileError TrackChildren(DumpScope& scope, const AtomRef& atom)
{
    // Cleared first so that a media type left by an earlier track is not applied to this one.
    scope.mediaType = 0;
    return DumpChildren(scope, atom, 0);
}

MovieFileError GenericChildren(DumpScope& scope, const AtomRef& atom)
{
    return DumpChildren(scope, atom, 0);
}

} // namespace

MovieFileError ReadTrack(ReadScope& scope, const AtomRef& atom)
{
    scope.movie->tracks.emplace_back();
    // The copy confines the track and media pointers to this atom's children; the caller's scope
    // keeps its own. They point into the movie's track vector, so no track may be added while the
    // children are being read.
    ReadScope inner = scope;
    inner.track = &scope.movie->tracks.back();
    inner.media = &inner.track->media;
    std::vector<FourCC> seen;
    MovieFileError error = ReadChildren(inner, atom, 0, &seen);
    if (!error.Ok())
        return error;
    // Checked after the children are read, since they may come in any order. A track that fails
    // here or earlier stays in the movie's list, so the caller must heed the error.
    return RequireChildren(atom, seen, {MakeFourCC("tkhd"), MakeFourCC("mdia")});
}

const std::vector<AtomKind>& TrackAtomKinds()
{
    // Built once, on the first call. A null entry means that the kind has no function for that
    // role: 'tkhd' prints fields but has no children to walk, while 'edts' is the reverse.
    static const std::vector<AtomKind> kinds = {
        {MakeFourCC("moov"), kTrak, false, ReadTrack, nullptr, TrackChildren},
        {kTrak, MakeFourCC("tkhd"), true, ReadTrackHeader, TrackHeaderFields, nullptr},
        {kTrak, kEdts, true, ReadEdits, nullptr, GenericChildren},
        {kEdts, MakeFourCC("elst"), true, ReadEditList, EditListFields, nullptr},
        {kTrak, kTref, true, ReadReferences, nullptr, ReferenceChildren},
    };
    return kinds;
}

} // namespace QTFile::detail
