// Top-level and movie-level atoms: 'ftyp', 'moov', 'mvhd', 'udta' and its items, 'meta'.
#include "AtomKinds.h"
#include "ByteCursor.h"

namespace QTFile::detail
{

namespace
{

constexpr FourCC kMoov = MakeFourCC("moov");
constexpr FourCC kTrak = MakeFourCC("trak");
constexpr FourCC kUdta = MakeFourCC("udta");
constexpr FourCC kMeta = MakeFourCC("meta");

// ---- 'ftyp' ----

MovieFileError DecodeFileType(const AtomRef& atom, FileType& out)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    out.present = true;
    out.majorBrand = c.U32();
    out.minorVersion = c.U32();
    if (!c.Ok())
        return Truncated(atom, "file type brands");
    // Emptied first, so decoding into a used object does not add to its old brands.
    out.compatibleBrands.clear();
    // Up to 3 trailing bytes are ignored: an 18-byte payload has 10 bytes after the first two
    // words, giving two brands and 2 bytes left over.
    while (c.Remaining() >= 4)
        out.compatibleBrands.push_back(c.U32());
    return {};
}

MovieFileError FileTypeFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    FileType type;
    MovieFileError error = DecodeFileType(atom, type);
    if (!error.Ok())
        return error;
    text.Code("major", type.majorBrand);
    text.Unsigned("minor", type.minorVersion);
    std::string brands;
    // The comma goes before every brand but the first, giving 'isom','mp42'; no brands at all
    // print as empty brackets.
    for (FourCC brand : type.compatibleBrands)
        brands += (brands.empty() ? "'" : ",'") + FourCCText(brand) + "'";
    text.Raw(" compatible=[" + brands + "]");
    return {};
}

// ---- 'mvhd' ----

MovieFileError DecodeMovieHeader(const AtomRef& atom, MovieHeader& out)
{
    std::vector<uint8_t> payload;
    MovieFileError error = LoadPayload(atom, payload);
    if (!error.Ok())
        return error;
    ByteCursor c(payload);
    out.version = c.U8();
    out.flags = c.U24();
    // Takes the version from out, so it must follow the version read; version 1 headers have wider
    // times, which moves all the fields after them.
    ReadVersionedTimes(c, out);
    out.preferredRate = c.S32();
    out.preferredVolume = c.S16();
    // Ten reserved bytes separate the volume from the matrix.
    c.Skip(10);
    for (int32_t& value : out.matrix.values)
        value = c.S32();
    out.previewTime = c.U32();
    out.previewDuration = c.U32();
    out.posterTime = c.U32();
    out.selectionTime = c.U32();
    out.selectionDuration = c.U32();
    out.currentTime = c.U32();
    out.nextTrackId = c.U32();
    return VersionedHeaderEnd(c.Ok(), atom, "movie header", out.version);
}

MovieFileError ReadMovieHeader(ReadScope& scope, const AtomRef& atom)
{
    return DecodeMovieHeader(atom, scope.movie->header);
}

MovieFileError MovieHeaderFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    MovieHeader h;
    MovieFileError error = DecodeMovieHeader(atom, h);
    if (!error.Ok())
        return error;
    text.Unsigned("version", h.version);
    text.Unsigned("timeScale", h.timeScale);
    text.Unsigned("duration", h.duration);
    // The rate has 16 fraction bits and the volume 8, so 0x00010000 and 0x0100 both stand for 1.0.
    text.Fixed16("rate", h.preferredRate);
    text.Fixed8("volume", h.preferredVolume);
    text.Matrix("matrix", h.matrix);
    text.Unsigned("previewTime", h.previewTime);
    text.Unsigned("previewDuration", h.previewDuration);
    text.Unsigned("posterTime", h.posterTime);
    text.Unsigned("selectionTime", h.selectionTime);
    text.Unsigned("selectionDuration", h.selectionDuration);
    text.Unsigned("currentTime", h.currentTime);
    text.Unsigned("nextTrackId", h.nextTrackId);
    return {};
}

// ---- 'moov' ----

MovieFileError ReadMovieAtom(ReadScope& scope, const AtomRef& atom)
{
    std::vector<FourCC> seen;
    MovieFileError error = ReadChildren(scope, atom, 0, &seen);
    if (!error.Ok())
        return error;
    // Tracks are not required at this level; only a missing movie header is an error.
    return RequireChildren(atom, seen, {MakeFourCC("mvhd")});
}

// Makes reading fail with a clear reason as soon as a 'cmov' is met, instead of leaving a movie
// with no header or tracks.
MovieFileError Compressed(ReadScope&, const AtomRef& atom)
{
    return Bad(atom, MovieFileErrorKind::Unsupported, "compressed movie atoms are not read");
}

// ---- 'udta' ----

MovieFileError ReadUserDataInto(const AtomRef& atom, std::vector<UserDataItem>& items)
{
    // Keeps the items as raw bytes in file order, repeated types included. The first item that
    // cannot be loaded stops the walk, with the earlier ones already in the list.
    return ForEachAtom(*atom.source, atom.header.PayloadOffset(), atom.header.End(), false, atom.header.type,
                       [&](const AtomHeader& header) -> MovieFileError
                       {
                           AtomRef item{atom.source, header, atom.header.type, atom.depth + 1};
                           UserDataItem entry;
                           entry.type = header.type;
                           MovieFileError error = LoadPayload(item, entry.data);
                           if (!error.Ok())
                               return error;
                           items.push_back(std::move(entry));
                           return {};
                       });
}

MovieFileError ReadMovieUserData(ReadScope& scope, const AtomRef& atom)
{
    return ReadUserDataInto(atom, scope.movie->userData);
}

MovieFileError ReadTrackUserData(ReadScope& scope, const AtomRef& atom)
{
    return ReadUserDataInto(atom, scope.track->userData);
}

// Items whose type starts with the copyright sign hold international text: length, language, bytes.
void UserDataItemFields(const UserDataItem& item, FieldText& text)
{
    text.Unsigned("bytes", item.data.size());
    // The type's top byte is 0xA9 for these items, and 4 bytes are needed for the length and
    // language words.
    if ((item.type >> 24) == 0xA9 && item.data.size() >= 4)
    {
        ByteCursor c(item.data);
        uint16_t length = c.U16();
        uint16_t language = c.U16();
        // The length is tested against the bytes left, so 00 05 00 00 needs at least 5 more bytes.
        // If it does not fit, the item falls through to the plain byte display. Only the first
        // text is printed when more follow it.
        if (length <= c.Remaining())
        {
            std::vector<uint8_t> bytes = c.Bytes(length);
            text.Text("text", std::string(bytes.begin(), bytes.end()));
            text.Unsigned("language", language);
            return;
        }
    }
    // Short items are shown in full as hex, two digits a byte; above 32 bytes only the size is
    // printed, which keeps the line readable.
    if (item.data.size() <= 32)
    {
        std::string hex;
        static const char kDigits[] = "0123456789abcdef";
        for (uint8_t b : item.data)
        {
            hex += kDigits[b >> 4];
            hex += kDigits[b & 15];
        }
        text.Raw(" data=" + hex);
    }
}

MovieFileError UserDataChildren(DumpScope& scope, const AtomRef& atom)
{
    // The items sit one level below this atom, so the limit is tested on their depth before any is
    // visited. This walk does not go through DumpChildren and has to make the test itself.
    if (atom.depth + 1 > kMaxAtomDepth)
        return Bad(atom, MovieFileErrorKind::NestingTooDeep, "deeper than " + std::to_string(kMaxAtomDepth));
    return ForEachAtom(*scope.source, atom.header.PayloadOffset(), atom.header.End(), false, atom.header.type,
                       [&](const AtomHeader& header) -> MovieFileError
                       {
                           AtomRef child{scope.source, header, atom.header.type, atom.depth + 1};
                           // A child with its own row in the kind tables, such as 'meta', is
                           // dumped as an atom with its children; everything else is treated as a
                           // plain item.
                           if (FindAtomKind(atom.header.type, header.type))
                           {
                               DumpAtom(scope, child);
                               return {};
                           }
                           UserDataItem item;
                           item.type = header.type;
                           FieldText text;
                           MovieFileError error = LoadPayload(child, item.data);
                           if (error.Ok())
                               UserDataItemFields(item, text);
                           // The line is printed even when the payload could not be loaded, then
                           // the error goes one level below it. Returning success lets the dump
                           // continue with the next item, unlike ReadUserDataInto, which stops.
                           scope.AtomLine(child.depth, header, text);
                           if (!error.Ok())
                               scope.ErrorLine(child.depth + 1, error);
                           return {};
                       });
}

// ---- 'meta' ----
// The QuickTime form is a plain container; the ISO form is a full atom (version and flags first). A
// child's size is never 0, so a first word of 0 can only be the ISO form's version and flags.

bool MetaIsIsoForm(const AtomRef& atom)
{
    uint8_t word[4] = {1, 1, 1, 1};
    // A payload that is too short or cannot be read counts as the QuickTime form, so the dump then
    // starts at offset 0.
    if (atom.header.PayloadSize() < 4 || !atom.source->Read(atom.header.PayloadOffset(), word, 4))
        return false;
    return word[0] == 0 && word[1] == 0 && word[2] == 0 && word[3] == 0;
}

MovieFileError MetaFields(DumpScope&, const AtomRef& atom, FieldText& text)
{
    text.Raw(MetaIsIsoForm(atom) ? " form=iso" : " form=quicktime");
    return {};
}

MovieFileError MetaChildren(DumpScope& scope, const AtomRef& atom)
{
    // The ISO form's 4 bytes of version and flags must be skipped, or they would be taken for the
    // size of the first child.
    return DumpChildren(scope, atom, MetaIsIsoForm(atom) ? 4 : 0);
}

MovieFileError GenericChildren(DumpScope& scope, const AtomRef& atom)
{
    return DumpChildren(scope, atom, 0);
}

} // namespace

// Lists the top-level and movie-level atoms; a parent of 0 stands for the top level of the file.
const std::vector<AtomKind>& MovieAtomKinds()
{
    // 'udta' has a row for each parent because the movie and the track keep their items in
    // different places, while both share one printer. Rows with a null reader, such as 'meta',
    // only have functions for the dump.
    static const std::vector<AtomKind> kinds = {
        {0, MakeFourCC("ftyp"), true, nullptr, FileTypeFields, nullptr},
        {0, kMoov, false, ReadMovieAtom, nullptr, GenericChildren},
        {kMoov, MakeFourCC("mvhd"), true, ReadMovieHeader, MovieHeaderFields, nullptr},
        {kMoov, MakeFourCC("cmov"), false, Compressed, nullptr, nullptr},
        {kMoov, kUdta, false, ReadMovieUserData, nullptr, UserDataChildren},
        {kMoov, kMeta, false, nullptr, MetaFields, MetaChildren},
        {kTrak, kUdta, false, ReadTrackUserData, nullptr, UserDataChildren},
        {kUdta, kMeta, false, nullptr, MetaFields, MetaChildren},
        {kMeta, MakeFourCC("ilst"), false, nullptr, nullptr, GenericChildren},
    };
    return kinds;
}

// The way in for callers outside this namespace block: 'ftyp' has no reader in the table, and its
// result goes to the caller's object instead of the movie in a scope.
MovieFileError ReadFileTypeAtom(const AtomRef& atom, FileType& out)
{
    return DecodeFileType(atom, out);
}

} // namespace QTFile::detail
