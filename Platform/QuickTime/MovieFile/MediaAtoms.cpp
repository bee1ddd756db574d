// Media-level atoms: 'mdia', 'mdhd', 'hdlr', 'minf' and its media headers, 'dinf'/'dref'.
#include "AtomKinds.h"
#include "ByteCursor.h"

namespace QTFile::detail
{

namespace
{

constexpr FourCC kMdia = MakeFourCC("mdia");
constexpr FourCC kMinf = MakeFourCC("minf");
constexpr FourCC kGmhd = MakeFourCC("gmhd");
constexpr FourCC kTmcd = MakeFourCC("tmcd");
constexpr FourCC kDinf = MakeFourCC("dinf");
constexpr FourCC kDref = MakeFourCC("dref");
constexpr FourCC kUrl = MakeFourCC("url ");

// The last argument is how many payload bytes come before the first child; plain containers have
// none.
MovieFileError GenericChildren(DumpScope& scope, const AtomRef& atom)
{
    return DumpChildren(scope, atom, 0);
}

// ---- 'mdia' ----

MovieFileError ReadMedia(ReadScope& scope, const AtomRef& atom)
{
    // Filled while the children are read, through the pointer in the scope, and used below to tell
    // the decoder where each description lies.
    std::vector<uint64_t> offsets;
    // A copy of the scope carries the pointer, so the caller's scope never holds the address of
    // this local vector.
    ReadScope inner = scope;
    inner.descriptionOffsets = &offsets;
    std::vector<FourCC> seen;
    MovieFileError error = ReadChildren(inner, atom, 0, &seen);
    if (!error.Ok())
        return error;
    // All three must be present: the descriptions below need the handler's type and the sample
    // table inside 'minf'. Their order does not matter, as the check runs after the last child is
    // read.
    error = RequireChildren(atom, seen, {MakeFourCC("mdhd"), MakeFourCC("hdlr"), kMinf});
    if (!error.Ok())
        return error;
    // Descriptions are decoded once the handler is known, whatever order the atoms came in.
    MediaModel& media = *scope.media;
    // Descriptions and offsets are matched by index. A description without a recorded offset is
    // decoded with offset 0, and the first one that fails ends the whole media read.
    for (size_t i = 0; i < media.sampleTable.descriptions.size(); ++i)
    {
        error =
            DecodeSampleDescription(media.MediaType(), media.sampleTable.descriptionTableVersion,
                                    i < offsets.size() ? offsets[i] : 0, media.sampleTable.descriptions[i]);
        if (!error.Ok())
            return error;
    }
    return {};
}

// ---- 'mdhd' ----

MovieFileError DecodeMediaHeader(const AtomRef& atom, MediaHeader& out)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    // The version has to be in out before the times are read, because it sets their width: version
    // 0 stores 32-bit times and duration, version 1 stores 64-bit ones.
    out.version = c.U8();
    out.flags = c.U24();
    ReadVersionedTimes(c, out);
    out.language = c.U16();
    out.quality = c.U16();
    // The reads above are not checked one by one; the cursor's state is tested once here, so out
    // may be partly filled when an error comes back.
    return VersionedHeaderEnd(c.Ok(), atom, "media header", out.version);
}

// Needs scope.media to be set, as do the other readers here that store into the media model.
MovieFileError ReadMediaHeader(ReadScope& scope, const AtomRef& atom)
{
    return DecodeMediaHeader(atom, scope.media->header);
}

// Decodes into a local header, so a dump works without a media model and prints nothing from a
// header that failed.
MovieFileError MediaHeaderFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    MediaHeader h;
    MovieFileError error = DecodeMediaHeader(atom, h);
    if (!error.Ok())
        return error;
    text.Unsigned("version", h.version);
    text.Unsigned("timeScale", h.timeScale);
    text.Unsigned("duration", h.duration);
    text.Unsigned("language", h.language);
    text.Unsigned("quality", h.quality);
    return {};
}

// ---- 'hdlr' ----

MovieFileError DecodeHandler(const AtomRef& atom, HandlerInfo& out)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    out.present = true;
    out.versionFlags = c.U32();
    out.componentType = c.U32();
    out.componentSubtype = c.U32();
    out.manufacturer = c.U32();
    out.componentFlags = c.U32();
    out.componentFlagsMask = c.U32();
    // Checked before the name is taken, so the rest of the payload starts at byte 24, right after
    // six 32-bit fields.
    if (!c.Ok())
        return Truncated(atom, "handler");
    std::vector<uint8_t> rest = c.Rest();
    // ISO files store 0 where QuickTime stores a component type such as 'mhlr' or 'dhlr'. That
    // word decides how the name is stored: zero-terminated in the ISO form, led by a length byte
    // in the QuickTime form.
    out.isoForm = out.componentType == 0;
    out.name.clear();
    if (out.isoForm)
    {
        // Stops at the first zero byte; a name without one runs to the end of the payload.
        for (uint8_t b : rest)
        {
            if (b == 0)
                break;
            out.name += char(b);
        }
    }
    else if (!rest.empty())
    {
        // The length byte is cut to what is there rather than refused: a length of 12 with 5 bytes
        // after it gives a name of 5 characters. An empty rest skips this branch and leaves the
        // name empty.
        size_t length = rest[0];
        if (length > rest.size() - 1)
            length = rest.size() - 1;
        out.name.assign(rest.begin() + 1, rest.begin() + 1 + ptrdiff_t(length));
    }
    return {};
}

MovieFileError ReadMediaHandler(ReadScope& scope, const AtomRef& atom)
{
    return DecodeHandler(atom, scope.media->handler);
}

// The same atom layout under 'minf' describes the data handler, so it must not go into
// media.handler, which decides how sample descriptions are decoded. The parent in the kind table
// selects between the two readers.
MovieFileError ReadDataHandler(ReadScope& scope, const AtomRef& atom)
{
    return DecodeHandler(atom, scope.media->dataHandler);
}

MovieFileError HandlerFields(DumpScope& scope, const AtomRef& atom, FieldText& text)
{
    HandlerInfo h;
    MovieFileError error = DecodeHandler(atom, h);
    if (!error.Ok())
        return error;
    // This printer also serves 'hdlr' under 'minf' and 'meta'. Only the one directly in 'mdia'
    // names the media type; taking it from the others would replace it with a data handler's
    // subtype.
    if (atom.parent == kMdia)
        scope.mediaType = h.componentSubtype;
    text.Code("type", h.componentType);
    text.Code("subtype", h.componentSubtype);
    text.Code("manufacturer", h.manufacturer);
    text.Hex("flags", h.componentFlags);
    text.Hex("flagsMask", h.componentFlagsMask);
    text.Text("name", h.name);
    text.Raw(h.isoForm ? " form=iso" : " form=quicktime");
    return {};
}

// ---- 'minf' and the media headers ----

MovieFileError ReadMediaInformation(ReadScope& scope, const AtomRef& atom)
{
    std::vector<FourCC> seen;
    MovieFileError error = ReadChildren(scope, atom, 0, &seen);
    if (!error.Ok())
        return error;
    // Only the sample table is required; a missing media header or data information is accepted
    // and leaves the model's defaults.
    return RequireChildren(atom, seen, {MakeFourCC("stbl")});
}

// One struct serves four atom layouts. Fields that a type does not store keep their zero values,
// so the callers can copy all of them without asking which type was read.
struct InfoHeaderFields
{
    uint32_t versionFlags = 0;
    uint16_t graphicsMode = 0;
    std::array<uint16_t, 3> opColor{};
    int16_t balance = 0;
};

// 'vmhd': mode and colour; 'smhd': balance; 'gmin': both; 'nmhd': nothing but version and flags.
MovieFileError DecodeInfoHeader(const AtomRef& atom, InfoHeaderFields& out)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    out.versionFlags = c.U32();
    FourCC type = atom.header.type;
    // 'gmin' passes through both branches, and the order matters: mode and colour come before
    // balance in its payload. The bytes used are 12 for 'vmhd', 8 for 'smhd', 16 for 'gmin' and 4
    // for 'nmhd'.
    if (type == MakeFourCC("vmhd") || type == MakeFourCC("gmin"))
    {
        out.graphicsMode = c.U16();
        for (uint16_t& v : out.opColor)
            v = c.U16();
    }
    if (type == MakeFourCC("smhd") || type == MakeFourCC("gmin"))
    {
        out.balance = c.S16();
        c.Skip(2);
    }
    if (!c.Ok())
        return Truncated(atom, "media information header");
    return {};
}

// Shared by the four header atoms a 'minf' can hold; kind tells which one was met.
MovieFileError ReadInfoHeader(ReadScope& scope, const AtomRef& atom, MediaInfoKind kind)
{
    MediaInfoHeader& header = scope.media->infoHeader;
    // The kind doubles as the mark that a header was already seen, so a 'vmhd' followed by an
    // 'smhd' is refused just like two 'vmhd' atoms.
    if (header.kind != MediaInfoKind::None)
        return Bad(atom, MovieFileErrorKind::DuplicateAtom, "a second media information header");
    header.kind = kind;
    // 'gmhd' is a container with no fields of its own. Its values come from a 'gmin' child, which
    // the kind table sends to ReadBaseInfoFields.
    if (kind == MediaInfoKind::Base)
    {
        std::vector<FourCC> seen;
        return ReadChildren(scope, atom, 0, &seen);
    }
    // Decoded into a local first, so a truncated atom leaves the model's field values as they
    // were, although kind is already set.
    InfoHeaderFields fields;
    MovieFileError error = DecodeInfoHeader(atom, fields);
    if (!error.Ok())
        return error;
    header.versionFlags = fields.versionFlags;
    header.graphicsMode = fields.graphicsMode;
    header.opColor = fields.opColor;
    header.balance = fields.balance;
    return {};
}

// The kind table stores readers that take a scope and an atom, so each header type gets a thin
// wrapper that supplies its kind.
MovieFileError ReadVideoInfo(ReadScope& scope, const AtomRef& atom)
{
    return ReadInfoHeader(scope, atom, MediaInfoKind::Video);
}
MovieFileError ReadSoundInfo(ReadScope& scope, const AtomRef& atom)
{
    return ReadInfoHeader(scope, atom, MediaInfoKind::Sound);
}
MovieFileError ReadBaseInfo(ReadScope& scope, const AtomRef& atom)
{
    return ReadInfoHeader(scope, atom, MediaInfoKind::Base);
}
MovieFileError ReadNullInfo(ReadScope& scope, const AtomRef& atom)
{
    return ReadInfoHeader(scope, atom, MediaInfoKind::Null);
}

// Runs while ReadInfoHeader is reading the children of 'gmhd', and fills the same header that call
// has marked as Base. It therefore must not go through ReadInfoHeader, which would report a
// duplicate.
MovieFileError ReadBaseInfoFields(ReadScope& scope, const AtomRef& atom)
{
    InfoHeaderFields fields;
    MovieFileError error = DecodeInfoHeader(atom, fields);
    if (!error.Ok())
        return error;
    MediaInfoHeader& header = scope.media->infoHeader;
    // Set only after a successful decode; it separates a 'gmin' full of zeros from a 'gmhd' that
    // had none.
    header.hasBaseInfo = true;
    header.versionFlags = fields.versionFlags;
    header.graphicsMode = fields.graphicsMode;
    header.opColor = fields.opColor;
    header.balance = fields.balance;
    return {};
}

MovieFileError InfoHeaderText(DumpScope&, const AtomRef& atom, FieldText& text)
{
    InfoHeaderFields h;
    MovieFileError error = DecodeInfoHeader(atom, h);
    if (!error.Ok())
        return error;
    // The top byte of this word is the version, so it is masked off: 0x01000001 leaves flags of 1.
    text.Hex("flags", h.versionFlags & 0xFFFFFF);
    FourCC type = atom.header.type;
    // The same type tests as in DecodeInfoHeader, so that a field is printed only when the atom
    // stores it. A change to one set of tests needs the same change in the other.
    if (type == MakeFourCC("vmhd") || type == MakeFourCC("gmin"))
    {
        text.Unsigned("graphicsMode", h.graphicsMode);
        text.Raw(" opColor=[" + std::to_string(h.opColor[0]) + " " + std::to_string(h.opColor[1]) + " " +
                 std::to_string(h.opColor[2]) + "]");
    }
    if (type == MakeFourCC("smhd") || type == MakeFourCC("gmin"))
        text.Fixed8("balance", h.balance);
    return {};
}

// ---- 'tmcd' / 'tcmi' inside 'gmhd' ----

MovieFileError DecodeTimecodeInfo(const AtomRef& atom, TimecodeMediaInfo& out)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    out.versionFlags = c.U32();
    out.textFont = c.S16();
    out.textFace = c.S16();
    out.textSize = c.S16();
    // Two bytes lie between the text size and the colours; without the skip each colour value
    // would be read one place early.
    c.Skip(2);
    for (uint16_t& v : out.textColor)
        v = c.U16();
    for (uint16_t& v : out.backgroundColor)
        v = c.U16();
    if (!c.Ok())
        return Truncated(atom, "timecode media information");
    // The font name may be absent: a payload that ends after the colours is accepted with an empty
    // name.
    out.fontName = c.Remaining() > 0 ? c.PascalField(c.Remaining()) : std::string();
    return {};
}

// No list of seen types is passed, because no child is required here.
MovieFileError ReadTimecodeContainer(ReadScope& scope, const AtomRef& atom)
{
    return ReadChildren(scope, atom, 0, nullptr);
}

MovieFileError ReadTimecodeInfo(ReadScope& scope, const AtomRef& atom)
{
    // Decodes straight into the model, so hasTimecodeInfo is what tells whether the values are
    // complete.
    MovieFileError error = DecodeTimecodeInfo(atom, scope.media->infoHeader.timecode);
    if (error.Ok())
        scope.media->infoHeader.hasTimecodeInfo = true;
    return error;
}

MovieFileError TimecodeInfoFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    TimecodeMediaInfo info;
    MovieFileError error = DecodeTimecodeInfo(atom, info);
    if (!error.Ok())
        return error;
    text.Signed("textFont", info.textFont);
    text.Signed("textFace", info.textFace);
    text.Signed("textSize", info.textSize);
    text.Text("fontName", info.fontName);
    return {};
}

// ---- 'dinf' / 'dref' ----

MovieFileError DecodeDataReferences(const AtomRef& atom, std::vector<DataReference>& out)
{
    uint8_t head[8];
    // The size is tested first, so the read stays within the atom. It also keeps the subtraction
    // of 8 below from wrapping around.
    if (atom.header.PayloadSize() < 8 || !atom.source->Read(atom.header.PayloadOffset(), head, 8))
        return Truncated(atom, "data reference count");
    ByteCursor c(head, 8);
    c.Skip(4);
    uint32_t count = c.U32();
    // Every entry takes at least 12 bytes.
    if (count > (atom.header.PayloadSize() - 8) / 12)
        return Bad(atom, MovieFileErrorKind::CountTooLarge, std::to_string(count) + " data references");
    out.clear();
    MovieFileError error =
        ForEachAtom(*atom.source, atom.header.PayloadOffset() + 8, atom.header.End(), false, kDref,
                    [&](const AtomHeader& header) -> MovieFileError
                    {
                        // Each entry gets its own reference, so a failure is reported against that
                        // entry and not against the whole list.
                        AtomRef entry{atom.source, header, kDref, atom.depth + 1};
                        std::vector<uint8_t> payload;
                        MovieFileError inner = LoadPayload(entry, payload);
                        if (!inner.Ok())
                            return inner;
                        ByteCursor e(payload);
                        DataReference reference;
                        reference.type = header.type;
                        reference.version = e.U8();
                        reference.flags = e.U24();
                        // Version and flags must be there, but nothing after them is required: an
                        // entry with 4 bytes of payload is kept with empty data.
                        if (!e.Ok())
                            return Truncated(entry, "data reference version and flags");
                        reference.data = e.Rest();
                        out.push_back(std::move(reference));
                        return {};
                    });
    if (!error.Ok())
        return error;
    // The bound above is only an upper limit. This catches a count that differs from the entries
    // found either way, such as a count of 1 before two entries.
    if (out.size() != count)
        return Bad(atom, MovieFileErrorKind::CountsDisagree,
                   "count " + std::to_string(count) + ", " + std::to_string(out.size()) + " entries");
    return {};
}

MovieFileError ReadDataInformation(ReadScope& scope, const AtomRef& atom)
{
    return ReadChildren(scope, atom, 0, nullptr);
}

MovieFileError ReadDataReferences(ReadScope& scope, const AtomRef& atom)
{
    return DecodeDataReferences(atom, scope.media->dataReferences);
}

MovieFileError DataReferenceFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    std::vector<DataReference> references;
    MovieFileError error = DecodeDataReferences(atom, references);
    if (!error.Ok())
        return error;
    // The number of decoded entries equals the stored count, since the decoder fails when they
    // differ.
    text.Unsigned("count", references.size());
    return {};
}

// Walks the list twice: the first pass decodes and checks all entries, so a damaged list returns
// its error before any entry line is printed; the second supplies the atom headers that the lines
// need.
MovieFileError DataReferenceChildren(DumpScope& scope, const AtomRef& atom)
{
    std::vector<DataReference> references;
    MovieFileError error = DecodeDataReferences(atom, references);
    if (!error.Ok())
        return error;
    size_t index = 0;
    return ForEachAtom(*scope.source, atom.header.PayloadOffset() + 8, atom.header.End(), false, kDref,
                       [&](const AtomHeader& header) -> MovieFileError
                       {
                           // Both passes go over the same range in the same order, so the index
                           // pairs each header with its decoded entry; the test keeps the access
                           // inside the vector.
                           if (index >= references.size())
                               return {};
                           const DataReference& reference = references[index++];
                           FieldText text;
                           text.Unsigned("version", reference.version);
                           text.Hex("flags", reference.flags);
                           if (reference.IsSelfReference())
                               text.Raw(" self");
                           text.Unsigned("bytes", reference.data.size());
                           // A self reference means the media is in this same file, so there is no
                           // address to print. Otherwise the text ends at the first zero byte, or
                           // with the data.
                           if (reference.type == kUrl && !reference.IsSelfReference())
                           {
                               std::string url;
                               for (uint8_t b : reference.data)
                               {
                                   if (b == 0)
                                       break;
                                   url += char(b);
                               }
                               text.Text("url", url);
                           }
                           scope.AtomLine(atom.depth + 1, header, text);
                           return {};
                       });
}

} // namespace

// Gives the parent and child types of the media atoms together with the functions that read them,
// print their fields and print their children. A null entry means there is no function for that
// step.
const std::vector<AtomKind>& MediaAtomKinds()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The parent is part of the key: 'hdlr' appears under 'mdia', 'minf' and 'meta', with a
    // different reader, or none, for each.
    static const std::vector<AtomKind> kinds = {
        {MakeFourCC("trak"), kMdia, true, ReadMedia, nullptr, GenericChildren},
        {kMdia, MakeFourCC("mdhd"), true, ReadMediaHeader, MediaHeaderFields, nullptr},
        {kMdia, MakeFourCC("hdlr"), true, ReadMediaHandler, HandlerFields, nullptr},
        {kMdia, kMinf, true, ReadMediaInformation, nullptr, GenericChildren},
        {kMinf, MakeFourCC("hdlr"), true, ReadDataHandler, HandlerFields, nullptr},
        {MakeFourCC("meta"), MakeFourCC("hdlr"), true, nullptr, HandlerFields, nullptr},
        {kMinf, MakeFourCC("vmhd"), true, ReadVideoInfo, InfoHeaderText, nullptr},
        {kMinf, MakeFourCC("smhd"), true, ReadSoundInfo, InfoHeaderText, nullptr},
        {kMinf, MakeFourCC("nmhd"), true, ReadNullInfo, InfoHeaderText, nullptr},
        {kMinf, kGmhd, true, ReadBaseInfo, nullptr, GenericChildren},
        {kGmhd, MakeFourCC("gmin"), true, ReadBaseInfoFields, InfoHeaderText, nullptr},
        {kGmhd, kTmcd, true, ReadTimecodeContainer, nullptr, GenericChildren},
        {kTmcd, MakeFourCC("tcmi"), true, ReadTimecodeInfo, TimecodeInfoFields, nullptr},
        {kMinf, kDinf, true, ReadDataInformation, nullptr, GenericChildren},
        {kDinf, kDref, true, ReadDataReferences, DataReferenceFields, DataReferenceChildren},
    };
    return kinds;
}

} // namespace QTFile::detail
