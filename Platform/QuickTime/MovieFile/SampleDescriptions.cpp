// Sample description entries: the fixed fields of video, sound and timecode descriptions, and the
// extension atoms after them, each with its true size. QuickTime sound descriptions (in a version 0
// 'stsd') grow by version; ISO ones (in a version 1 'stsd') keep the version 0 layout whatever their
// entry version says.
#include "AtomKinds.h"
#include "ByteCursor.h"
#include "QuickTime/MovieFile/DescriptionExtensions.h"

namespace QTFile::detail
{

namespace
{

constexpr FourCC kVide = MakeFourCC("vide");
constexpr FourCC kSoun = MakeFourCC("soun");
constexpr FourCC kTmcd = MakeFourCC("tmcd");
constexpr FourCC kWave = MakeFourCC("wave");
// Extension offsets count from the start of the entry, so this length is added back to any
// position taken from a cursor that starts behind the header.
constexpr size_t kEntryHeader = 16; // size, format, 6 reserved bytes, data reference index

// Reads the fixed video fields in stored order and leaves the cursor on the first extension.
// Individual reads are not tested; DecodeSampleDescription asks the cursor once afterwards whether
// the data sufficed.
void DecodeVideo(ByteCursor& c, VideoDescriptionFields& v)
{
    v.version = c.U16();
    v.revision = c.U16();
    v.vendor = c.U32();
    v.temporalQuality = c.U32();
    v.spatialQuality = c.U32();
    v.width = c.U16();
    v.height = c.U16();
    v.horizontalResolution = c.S32();
    v.verticalResolution = c.S32();
    v.dataSize = c.U32();
    v.frameCount = c.U16();
    v.compressorName = c.PascalField(32);
    v.depth = c.S16();
    v.colorTableId = c.S16();
    // Indexed depths with colour table id 0 carry their colour table inline, before any extension.
    bool indexed = v.depth == 1 || v.depth == 2 || v.depth == 4 || v.depth == 8 || v.depth == 33 ||
                   v.depth == 34 || v.depth == 36 || v.depth == 40;
    // The cursor is tested first because depth and table id mean nothing if the entry ended before
    // them.
    if (c.Ok() && indexed && v.colorTableId == 0)
    {
        // The colour table opens with a 4-byte seed and 2 bytes of flags, neither of which is
        // kept.
        c.Skip(4 + 2);
        // The table stores the index of its last entry, not a count, so one is added: a stored 255
        // means 256 entries of 8 bytes, and 2048 bytes are skipped. Without the skip, colour
        // values would be parsed as extension atoms.
        uint32_t entries = uint32_t(c.U16()) + 1;
        c.Skip(size_t(entries) * 8);
    }
}

// Returns false for a version whose layout is not known, after which no extension can be found.
bool DecodeSound(ByteCursor& c, bool isoForm, SoundDescriptionFields& s)
{
    // These first fields take 20 bytes and are common to both forms and to every version, so they
    // are filled in even when the version turns out to be unknown.
    s.version = c.U16();
    s.revision = c.U16();
    s.vendor = c.U32();
    s.channels = c.U16();
    s.sampleSize = c.U16();
    s.compressionId = c.S16();
    s.packetSize = c.U16();
    s.sampleRate = c.U32();
    // Kept with the fields so that the dump can tell whether the version-dependent ones below were
    // read at all.
    s.isoForm = isoForm;
    // In the ISO form, extension atoms follow the sample rate directly. Going on to the version
    // test would swallow the first of them as sound fields.
    if (isoForm)
        return true;
    if (s.version == 1)
    {
        // Version 1 adds four 32-bit fields, so extensions start at byte 52 of the entry: 16 of
        // header, 20 common and 16 here.
        s.samplesPerPacket = c.U32();
        s.bytesPerPacket = c.U32();
        s.bytesPerFrame = c.U32();
        s.bytesPerSample = c.U32();
    }
    else if (s.version == 2)
    {
        // Version 2 adds 36 bytes, with the sample rate as a 64-bit float and a 32-bit channel
        // count beside the narrower common fields, which are kept as they were read.
        s.sizeOfStructOnly = c.U32();
        s.audioSampleRate = c.F64();
        s.audioChannels = c.U32();
        s.always7F000000 = c.U32();
        s.constBitsPerChannel = c.U32();
        s.formatSpecificFlags = c.U32();
        s.constBytesPerAudioPacket = c.U32();
        s.constLPCMFramesPerAudioPacket = c.U32();
    }
    else if (s.version != 0)
        return false;
    // True says that the layout is known, not that all bytes were there; the caller tests the
    // cursor for that.
    return true;
}

// Reads 18 bytes, reserved ones included, which puts the first extension at byte 34 of the entry.
void DecodeTimecode(ByteCursor& c, TimecodeDescriptionFields& t)
{
    c.Skip(4);
    t.flags = c.U32();
    t.timeScale = c.U32();
    t.frameDuration = c.U32();
    t.numberOfFrames = c.U8();
    // A reserved byte follows the 8-bit frame count. It has to be stepped over because the
    // cursor's position decides where the extension walk starts.
    c.Skip(1);
}

// Walking a buffer in memory gives error offsets counted from that buffer. Adding the buffer's
// place in the file makes them file offsets: an error at byte 52 of an entry at 1000 is reported
// at 1052.
MovieFileError Relocated(MovieFileError error, uint64_t base)
{
    error.offset += base;
    return error;
}

// ---- extension fields for the dump ----

void ExtensionFields(const DescriptionExtension& e, FieldText& text)
{
    FieldInfo field;
    PixelAspect aspect;
    ColorInfo color;
    CleanAperture clap;
    // Used by the simple types below that have no decoder of their own. Each of them checks the
    // payload size before it reads.
    ByteCursor c(e.data);
    // A case that can show its fields returns. One whose payload is too small, or is refused by
    // its decoder, breaks out to the note after the switch.
    switch (e.type)
    {
    case MakeFourCC("fiel"):
        if (DecodeFieldInfo(e, field))
        {
            text.Unsigned("fields", field.fieldCount);
            text.Unsigned("detail", field.detail);
            return;
        }
        break;
    case MakeFourCC("pasp"):
        if (DecodePixelAspect(e, aspect))
        {
            text.Unsigned("hSpacing", aspect.horizontalSpacing);
            text.Unsigned("vSpacing", aspect.verticalSpacing);
            return;
        }
        break;
    case MakeFourCC("colr"):
        if (DecodeColorInfo(e, color))
        {
            text.Code("colorType", color.colorType);
            // A 'prof' payload holds a colour profile in place of the three index values, so its
            // type is all that is shown.
            if (color.colorType != MakeFourCC("prof"))
            {
                text.Unsigned("primaries", color.primaries);
                text.Unsigned("transfer", color.transfer);
                text.Unsigned("matrix", color.matrix);
                // The range flag belongs to 'nclx' alone; for the other types there is nothing to
                // print.
                if (color.colorType == MakeFourCC("nclx"))
                    text.Raw(color.fullRange ? " fullRange" : " videoRange");
            }
            return;
        }
        break;
    case MakeFourCC("clap"):
        if (DecodeCleanAperture(e, clap))
        {
            // Numerators and denominators are printed as stored, so nothing is rounded and a zero
            // denominator is never divided by.
            text.Raw(" width=" + std::to_string(clap.widthN) + "/" + std::to_string(clap.widthD) +
                     " height=" + std::to_string(clap.heightN) + "/" + std::to_string(clap.heightD) +
                     " hOffset=" + std::to_string(clap.horizontalOffsetN) + "/" +
                     std::to_string(clap.horizontalOffsetD) + " vOffset=" +
                     std::to_string(clap.verticalOffsetN) + "/" + std::to_string(clap.verticalOffsetD));
            return;
        }
        break;
    case MakeFourCC("gama"):
        if (e.data.size() >= 4)
        {
            // The value is 16.16 fixed point: 0x00023333 is about 2.2.
            text.UFixed16("gamma", c.U32());
            return;
        }
        break;
    case MakeFourCC("enda"):
        if (e.data.size() >= 2)
        {
            text.Raw(c.U16() != 0 ? " littleEndian" : " bigEndian");
            return;
        }
        break;
    case MakeFourCC("frma"):
        if (e.data.size() >= 4)
        {
            text.Code("format", c.U32());
            return;
        }
        break;
    case MakeFourCC("chan"):
        if (e.data.size() >= 16)
        {
            // Steps over version and flags. The three values after them complete the 16 bytes
            // tested above; the channel descriptions themselves are counted but not listed.
            c.Skip(4);
            text.Hex("layoutTag", c.U32());
            text.Hex("bitmap", c.U32());
            text.Unsigned("descriptions", c.U32());
            return;
        }
        break;
    default:
        // A type without a case here is still listed, with its payload length.
        text.Unsigned("bytes", e.data.size());
        return;
    }
    text.Raw(" (too short)");
}

// A 'wave' payload is itself a list of atoms. They are walked in memory, and `base`, the file
// offset of the payload, turns their positions into file offsets for the dump.
void DumpWaveChildren(DumpScope& scope, int depth, uint64_t base, const DescriptionExtension& wave)
{
    MemoryByteSource bytes(wave.data.data(), wave.data.size());
    MovieFileError error =
        ForEachAtom(bytes, 0, wave.data.size(), false, kWave,
                    [&](const AtomHeader& header)
                    {
                        DescriptionExtension inner;
                        inner.type = header.type;
                        inner.size = uint32_t(header.size);
                        // Header offsets count from the start of wave.data here, so the slice has
                        // to use the header as the walk gave it. The shift by `base` is made on a
                        // copy that serves the output line.
                        inner.data.assign(wave.data.begin() + ptrdiff_t(header.PayloadOffset()),
                                          wave.data.begin() + ptrdiff_t(header.End()));
                        AtomHeader shown = header;
                        shown.offset += base;
                        FieldText text;
                        // The list may end with a terminator atom of type 0. It gets its line but
                        // no fields, where the default case would have printed a byte count.
                        if (header.type != 0)
                            ExtensionFields(inner, text);
                        scope.AtomLine(depth, shown, text);
                        return MovieFileError{};
                    });
    // Children before the damaged one have already been printed, so the error line appears where
    // the walk stopped.
    if (!error.Ok())
        scope.ErrorLine(depth, Relocated(error, base));
}

} // namespace

// Expects d.raw to hold the whole entry from its size field on, and d.format to be set, as
// DecodeDescriptionTable leaves them. Fills the fixed fields for the media type, then collects the
// extensions that follow. On an error in the extension walk, the fixed fields and the extensions
// found so far stay in `d`.
MovieFileError DecodeSampleDescription(FourCC mediaType, uint8_t tableVersion, uint64_t fileOffset,
                                       SampleDescription& d)
{
    // Reset first, so decoding the same entry again does not append its extensions twice.
    d.extensions.clear();
    d.kind = DescriptionKind::Other;
    // Besides reporting the short entry, this keeps the subtraction below from wrapping around.
    if (d.raw.size() < kEntryHeader)
        return MovieFileError::Make(MovieFileErrorKind::FieldTruncated, d.format, fileOffset,
                                    "sample description");
    ByteCursor c(d.raw.data() + kEntryHeader, d.raw.size() - kEntryHeader);
    bool layoutKnown = true;
    const char* what = "";
    if (mediaType == kVide)
    {
        d.kind = DescriptionKind::Video;
        DecodeVideo(c, d.video);
        what = "image description";
    }
    else if (mediaType == kSoun)
    {
        d.kind = DescriptionKind::Sound;
        layoutKnown = DecodeSound(c, tableVersion == 1, d.sound);
        what = "sound description";
    }
    else if (mediaType == kTmcd)
    {
        d.kind = DescriptionKind::Timecode;
        DecodeTimecode(c, d.timecode);
        what = "timecode description";
    }
    else
        return {};
    // One test covers all reads of the decoder called above. It comes before the layout test, so a
    // short sound entry is reported as truncated even if its version is unknown.
    if (!c.Ok())
        return MovieFileError::Make(MovieFileErrorKind::FieldTruncated, d.format, fileOffset,
                                    std::string(what) + " of " + std::to_string(d.raw.size()) + " bytes");
    // An unknown sound version is not an error: the entry keeps its common fields and has no
    // extensions.
    if (!layoutKnown)
        return {};

    MemoryByteSource bytes(d.raw.data(), d.raw.size());
    // The cursor started behind the entry header, the walk counts from the start of d.raw. A
    // version 0 sound entry gives 16 + 20 = 36.
    uint64_t begin = kEntryHeader + c.Position();
    MovieFileError error =
        ForEachAtom(bytes, begin, d.raw.size(), false, d.format,
                    [&](const AtomHeader& header) -> MovieFileError
                    {
                        DescriptionExtension extension;
                        extension.type = header.type;
                        // Relative to the entry, not the file; DumpSampleDescription adds the
                        // entry's file offset.
                        extension.offset = uint32_t(header.offset);
                        extension.size = uint32_t(header.size);
                        // `data` holds the payload alone while `size` includes the header. The
                        // dump works out the header length from the difference.
                        extension.data.assign(d.raw.begin() + ptrdiff_t(header.PayloadOffset()),
                                              d.raw.begin() + ptrdiff_t(header.End()));
                        d.extensions.push_back(std::move(extension));
                        return {};
                    });
    return error.Ok() ? error : Relocated(error, fileOffset);
}

// Prints one line for the entry, the decode error below it if there is one, then a line for each
// extension. `index` is one-based, like the description index in 'stsc'.
void DumpSampleDescription(DumpScope& scope, int depth, uint64_t fileOffset, uint32_t index,
                           const SampleDescription& d, const MovieFileError& decodeError)
{
    AtomHeader header;
    header.type = d.format;
    header.offset = fileOffset;
    header.size = d.raw.size();
    FieldText text;
    text.Unsigned("entry", index);
    text.Unsigned("dataRefIndex", d.dataRefIndex);
    // FieldTruncated is what DecodeSampleDescription returns when the fixed fields are incomplete,
    // and half-read values are not shown. An error of another kind from the extension walk comes
    // after those fields were read, so they are printed.
    if (decodeError.Ok() || decodeError.kind != MovieFileErrorKind::FieldTruncated)
    {
        if (d.kind == DescriptionKind::Video)
        {
            const VideoDescriptionFields& v = d.video;
            text.Unsigned("version", v.version);
            text.Unsigned("revision", v.revision);
            text.Code("vendor", v.vendor);
            text.Unsigned("temporalQuality", v.temporalQuality);
            text.Unsigned("spatialQuality", v.spatialQuality);
            text.Unsigned("width", v.width);
            text.Unsigned("height", v.height);
            text.Fixed16("hRes", v.horizontalResolution);
            text.Fixed16("vRes", v.verticalResolution);
            text.Unsigned("dataSize", v.dataSize);
            text.Unsigned("frameCount", v.frameCount);
            text.Text("compressor", v.compressorName);
            text.Signed("depth", v.depth);
            text.Signed("colorTableId", v.colorTableId);
        }
        else if (d.kind == DescriptionKind::Sound)
        {
            const SoundDescriptionFields& s = d.sound;
            text.Unsigned("version", s.version);
            text.Unsigned("revision", s.revision);
            text.Code("vendor", s.vendor);
            text.Unsigned("channels", s.channels);
            text.Unsigned("sampleSize", s.sampleSize);
            text.Signed("compressionId", s.compressionId);
            text.Unsigned("packetSize", s.packetSize);
            text.UFixed16("sampleRate", s.sampleRate);
            // An ISO entry may carry version 1 or 2 without having the extra fields. DecodeSound
            // did not read them then, hence the second condition here and below.
            if (s.version == 1 && !s.isoForm)
            {
                text.Unsigned("samplesPerPacket", s.samplesPerPacket);
                text.Unsigned("bytesPerPacket", s.bytesPerPacket);
                text.Unsigned("bytesPerFrame", s.bytesPerFrame);
                text.Unsigned("bytesPerSample", s.bytesPerSample);
            }
            else if (s.version == 2 && !s.isoForm)
            {
                text.Real("audioSampleRate", s.audioSampleRate);
                text.Unsigned("audioChannels", s.audioChannels);
                text.Unsigned("bitsPerChannel", s.constBitsPerChannel);
                text.Hex("formatFlags", s.formatSpecificFlags);
                text.Unsigned("bytesPerPacket", s.constBytesPerAudioPacket);
                text.Unsigned("framesPerPacket", s.constLPCMFramesPerAudioPacket);
            }
        }
        else if (d.kind == DescriptionKind::Timecode)
        {
            const TimecodeDescriptionFields& t = d.timecode;
            text.Hex("flags", t.flags);
            text.Unsigned("timeScale", t.timeScale);
            text.Unsigned("frameDuration", t.frameDuration);
            text.Unsigned("frames", t.numberOfFrames);
        }
    }
    scope.AtomLine(depth, header, text);
    if (!decodeError.Ok())
        scope.ErrorLine(depth + 1, decodeError);
    // Runs after a decode error too, showing the extensions collected before it.
    for (const DescriptionExtension& e : d.extensions)
    {
        AtomHeader extensionHeader;
        extensionHeader.type = e.type;
        extensionHeader.offset = fileOffset + e.offset;
        extensionHeader.size = e.size;
        // Recovers the header length: an extension of size 20 with 12 payload bytes had 8. A
        // length of 16 means that a 64-bit size field was present.
        extensionHeader.headerSize = uint32_t(e.size - e.data.size());
        extensionHeader.extendedSize = extensionHeader.headerSize == 16;
        FieldText extensionText;
        if (e.type != kWave)
            ExtensionFields(e, extensionText);
        scope.AtomLine(depth + 1, extensionHeader, extensionText);
        // The children need the file offset of the payload, which the header can give because its
        // offset and header size were set above.
        if (e.type == kWave)
            DumpWaveChildren(scope, depth + 2, extensionHeader.PayloadOffset(), e);
    }
}

} // namespace QTFile::detail
