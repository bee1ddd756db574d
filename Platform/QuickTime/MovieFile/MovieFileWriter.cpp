// The writer: one function per atom kind, each the mirror of its reader, building the 'moov' atom from the
// movie model.
#include "QuickTime/MovieFile/MovieFileWriter.h"

#include "AtomKinds.h"

#include <algorithm>
#include <limits>

namespace QTFile
{

namespace
{

// The largest value a 32-bit field holds, 4294967295; the wide forms of the atoms are chosen
// against it.
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// Big-endian appends, and atoms whose size is filled in when they end.
class AtomWriter
{
public:
    void U8(uint8_t v) { mOut.push_back(v); }
    void U16(uint16_t v)
    {
        U8(uint8_t(v >> 8));
        U8(uint8_t(v));
    }
    void U24(uint32_t v)
    {
        U8(uint8_t(v >> 16));
        U16(uint16_t(v));
    }
    void U32(uint32_t v)
    {
        U16(uint16_t(v >> 16));
        U16(uint16_t(v));
    }
    void U64(uint64_t v)
    {
        U32(uint32_t(v >> 32));
        U32(uint32_t(v));
    }
    void S16(int16_t v) { U16(uint16_t(v)); }
    void S32(int32_t v) { U32(uint32_t(v)); }
    void Zeros(size_t count) { mOut.insert(mOut.end(), count, 0); }
    void Bytes(const std::vector<uint8_t>& bytes) { mOut.insert(mOut.end(), bytes.begin(), bytes.end()); }
    // One byte of version, then three of flags; U24 drops the top byte of the flags.
    void VersionFlags(uint8_t version, uint32_t flags)
    {
        U8(version);
        U24(flags);
    }
    // Writes a length byte, the text cut to fieldSize - 1 bytes, and zeros up to fieldSize, so
    // "abc" in a field of 6 gives 03 61 62 63 00 00. fieldSize must be 1 to 256: at 0 the
    // subtraction wraps, and above 256 the length may not fit its byte.
    void PascalField(const std::string& text, size_t fieldSize)
    {
        size_t length = std::min(text.size(), fieldSize - 1);
        U8(uint8_t(length));
        mOut.insert(mOut.end(), text.begin(), text.begin() + ptrdiff_t(length));
        Zeros(fieldSize - 1 - length);
    }
    void Matrix(const QTFile::Matrix& m)
    {
        for (int32_t v : m.values)
            S32(v);
    }

    // Appends the 8-byte atom header with a size of 0 and returns its position for End. The
    // position is an index, not a pointer, because later appends may move the vector's storage. An
    // outer atom must be ended after the atoms inside it, or its size would not cover them.
    size_t Begin(FourCC type)
    {
        size_t at = mOut.size();
        U32(0);
        U32(type);
        return at;
    }
    // Counts from the first byte of the header, so an atom without payload gets size 8, and stores
    // the size big-endian over the placeholder. What is appended after this call lies outside the
    // atom.
    void End(size_t at)
    {
        uint32_t size = uint32_t(mOut.size() - at);
        for (int i = 0; i < 4; ++i)
            mOut[at + size_t(i)] = uint8_t(size >> (24 - 8 * i));
    }

    // Direct access to the buffer, for raw appends and so that the finished bytes can be moved
    // out.
    std::vector<uint8_t>& Out() { return mOut; }

private:
    std::vector<uint8_t> mOut;
};

bool Needs64(uint64_t v)
{
    return v > kMax32;
}

// The version, flags and times that movie and media headers share: version 1 (64-bit times) only when a
// value needs it.
template <class Header> size_t BeginVersionedTimes(AtomWriter& w, FourCC type, const Header& h)
{
    // One wide value widens all three, because the version covers the whole atom; the time scale
    // stays at 32 bits in both forms. A duration of 4294967296 units thus widens both dates too.
    bool wide = Needs64(h.duration) || Needs64(h.creationTime) || Needs64(h.modificationTime);
    size_t at = w.Begin(type);
    w.VersionFlags(wide ? 1 : 0, h.flags);
    if (wide)
    {
        w.U64(h.creationTime);
        w.U64(h.modificationTime);
        w.U32(h.timeScale);
        w.U64(h.duration);
    }
    else
    {
        w.U32(uint32_t(h.creationTime));
        w.U32(uint32_t(h.modificationTime));
        w.U32(h.timeScale);
        w.U32(uint32_t(h.duration));
    }
    // The atom is still open: the caller adds its own fields and calls End with this position.
    return at;
}

// ---- movie level ----

void WriteMovieHeader(AtomWriter& w, const MovieHeader& h)
{
    size_t at = BeginVersionedTimes(w, MakeFourCC("mvhd"), h);
    w.S32(h.preferredRate);
    w.S16(h.preferredVolume);
    w.Zeros(10);
    w.Matrix(h.matrix);
    w.U32(h.previewTime);
    w.U32(h.previewDuration);
    w.U32(h.posterTime);
    w.U32(h.selectionTime);
    w.U32(h.selectionDuration);
    w.U32(h.currentTime);
    w.U32(h.nextTrackId);
    w.End(at);
}

// Shared by movie and track. An empty list writes no 'udta' at all, and the item data goes out as
// the bytes held in the model.
void WriteUserData(AtomWriter& w, const std::vector<UserDataItem>& items)
{
    if (items.empty())
        return;
    size_t at = w.Begin(MakeFourCC("udta"));
    for (const UserDataItem& item : items)
    {
        size_t itemAt = w.Begin(item.type);
        w.Bytes(item.data);
        w.End(itemAt);
    }
    w.End(at);
}

// ---- track level ----

void WriteTrackHeader(AtomWriter& w, const TrackHeader& h)
{
    // Does not use BeginVersionedTimes, because here the track id and a reserved word stand
    // between the dates and the duration, where the other two headers have a time scale.
    bool wide = Needs64(h.duration) || Needs64(h.creationTime) || Needs64(h.modificationTime);
    size_t at = w.Begin(MakeFourCC("tkhd"));
    w.VersionFlags(wide ? 1 : 0, h.flags);
    if (wide)
    {
        w.U64(h.creationTime);
        w.U64(h.modificationTime);
        w.U32(h.trackId);
        w.U32(0);
        w.U64(h.duration);
    }
    else
    {
        w.U32(uint32_t(h.creationTime));
        w.U32(uint32_t(h.modificationTime));
        w.U32(h.trackId);
        w.U32(0);
        w.U32(uint32_t(h.duration));
    }
    w.Zeros(8);
    w.S16(h.layer);
    w.S16(h.alternateGroup);
    w.S16(h.volume);
    w.U16(0);
    w.Matrix(h.matrix);
    w.S32(h.width);
    w.S32(h.height);
    w.End(at);
}

// hasEditList decides, not the number of edits: a list that is present but empty is still written,
// with a count of 0.
void WriteEditList(AtomWriter& w, const TrackModel& track)
{
    if (!track.hasEditList)
        return;
    // Media times are signed, so they are tested against the signed 32-bit range: 2147483648 needs
    // the wide form although it would fit an unsigned field, and -1 does not need it. One such
    // entry widens the whole list.
    bool wide = std::any_of(track.edits.begin(), track.edits.end(),
                            [](const EditEntry& e)
                            {
                                return Needs64(e.trackDuration) ||
                                       e.mediaTime > std::numeric_limits<int32_t>::max() ||
                                       e.mediaTime < std::numeric_limits<int32_t>::min();
                            });
    size_t edts = w.Begin(MakeFourCC("edts"));
    size_t elst = w.Begin(MakeFourCC("elst"));
    w.VersionFlags(wide ? 1 : 0, 0);
    w.U32(uint32_t(track.edits.size()));
    for (const EditEntry& e : track.edits)
    {
        if (wide)
        {
            w.U64(e.trackDuration);
            // The cast keeps the two's complement bits, so -1 becomes eight FF bytes.
            w.U64(uint64_t(e.mediaTime));
        }
        else
        {
            w.U32(uint32_t(e.trackDuration));
            w.S32(int32_t(e.mediaTime));
        }
        w.S32(e.mediaRate);
    }
    w.End(elst);
    w.End(edts);
}

// Lists without ids are skipped, and with no ids at all the 'tref' atom is left out too, rather
// than written as an empty container. WriteTrack may have emptied lists by taking out tracks that
// are not written.
void WriteTrackReferences(AtomWriter& w, const std::vector<TrackReference>& references)
{
    bool any = std::any_of(references.begin(), references.end(),
                           [](const TrackReference& r) { return !r.trackIds.empty(); });
    if (!any)
        return;
    size_t at = w.Begin(MakeFourCC("tref"));
    for (const TrackReference& r : references)
    {
        if (r.trackIds.empty())
            continue;
        size_t refAt = w.Begin(r.type);
        for (uint32_t id : r.trackIds)
            w.U32(id);
        w.End(refAt);
    }
    w.End(at);
}

// ---- media level ----

void WriteMediaHeader(AtomWriter& w, const MediaHeader& h)
{
    size_t at = BeginVersionedTimes(w, MakeFourCC("mdhd"), h);
    w.U16(h.language);
    w.U16(h.quality);
    w.End(at);
}

// Writes both the media handler in 'mdia' and the data handler in 'minf'. The name ends with a
// zero byte in the ISO form; otherwise it starts with a length byte. That second field is sized to
// the name, so a 5-byte name takes 6 bytes without padding, and a name over 255 bytes is cut to
// 255.
void WriteHandler(AtomWriter& w, const HandlerInfo& h)
{
    if (!h.present)
        return;
    size_t at = w.Begin(MakeFourCC("hdlr"));
    w.U32(h.versionFlags);
    w.U32(h.componentType);
    w.U32(h.componentSubtype);
    w.U32(h.manufacturer);
    w.U32(h.componentFlags);
    w.U32(h.componentFlagsMask);
    if (h.isoForm)
    {
        w.Out().insert(w.Out().end(), h.name.begin(), h.name.end());
        w.U8(0);
    }
    else
        w.PascalField(h.name, std::min<size_t>(h.name.size(), 255) + 1);
    w.End(at);
}

// The header atoms differ in which parts they have: 'vmhd' takes the graphics mode and colour,
// 'smhd' the balance, and 'gmin' both, in this order.
void WriteInfoFields(AtomWriter& w, const MediaInfoHeader& h, bool mode, bool balance)
{
    w.U32(h.versionFlags);
    if (mode)
    {
        w.U16(h.graphicsMode);
        for (uint16_t v : h.opColor)
            w.U16(v);
    }
    if (balance)
    {
        w.S16(h.balance);
        w.U16(0);
    }
}

void WriteTimecodeInfo(AtomWriter& w, const TimecodeMediaInfo& t)
{
    size_t tmcd = w.Begin(MakeFourCC("tmcd"));
    size_t tcmi = w.Begin(MakeFourCC("tcmi"));
    w.U32(t.versionFlags);
    w.S16(t.textFont);
    w.S16(t.textFace);
    w.S16(t.textSize);
    w.U16(0);
    for (uint16_t v : t.textColor)
        w.U16(v);
    for (uint16_t v : t.backgroundColor)
        w.U16(v);
    w.PascalField(t.fontName, std::min<size_t>(t.fontName.size(), 255) + 1);
    w.End(tcmi);
    w.End(tmcd);
}

// The base media header's 'text' atom: the text track's display matrix, identity.
void WriteTextInfo(AtomWriter& w)
{
    size_t at = w.Begin(MakeFourCC("text"));
    w.Matrix(QTFile::Matrix());
    w.End(at);
}

void WriteInfoHeader(AtomWriter& w, const MediaModel& media)
{
    const MediaInfoHeader& h = media.infoHeader;
    switch (h.kind)
    {
    case MediaInfoKind::Video:
    {
        size_t at = w.Begin(MakeFourCC("vmhd"));
        WriteInfoFields(w, h, true, false);
        w.End(at);
        break;
    }
    case MediaInfoKind::Sound:
    {
        size_t at = w.Begin(MakeFourCC("smhd"));
        WriteInfoFields(w, h, false, true);
        w.End(at);
        break;
    }
    case MediaInfoKind::Null:
    {
        size_t at = w.Begin(MakeFourCC("nmhd"));
        w.U32(h.versionFlags);
        w.End(at);
        break;
    }
    case MediaInfoKind::Base:
    {
        size_t at = w.Begin(MakeFourCC("gmhd"));
        if (h.hasBaseInfo)
        {
            size_t gmin = w.Begin(MakeFourCC("gmin"));
            WriteInfoFields(w, h, true, true);
            w.End(gmin);
        }
        if (h.hasTimecodeInfo)
            WriteTimecodeInfo(w, h.timecode);
        // Chosen by the media type, not by a flag in the header as the two parts above are.
        if (media.MediaType() == MakeFourCC("text"))
            WriteTextInfo(w);
        w.End(at);
        break;
    }
    case MediaInfoKind::None:
        break;
    }
}

void WriteDataInformation(AtomWriter& w, const std::vector<DataReference>& references)
{
    size_t dinf = w.Begin(MakeFourCC("dinf"));
    size_t dref = w.Begin(MakeFourCC("dref"));
    w.VersionFlags(0, 0);
    w.U32(uint32_t(references.size()));
    for (const DataReference& r : references)
    {
        size_t at = w.Begin(r.type);
        w.VersionFlags(r.version, r.flags);
        w.Bytes(r.data);
        w.End(at);
    }
    w.End(dref);
    w.End(dinf);
}

// ---- sample table ----

void WriteDescriptions(AtomWriter& w, const SampleTable& t)
{
    // The raw bytes go out as they are, their own size and format fields included, so a change to
    // the decoded fields alone does not reach the output.
    size_t at = w.Begin(MakeFourCC("stsd"));
    w.VersionFlags(t.descriptionTableVersion, 0);
    w.U32(uint32_t(t.descriptions.size()));
    for (const SampleDescription& d : t.descriptions)
        w.Bytes(d.raw);
    w.End(at);
}

void WriteTimeToSample(AtomWriter& w, const SampleTable& t)
{
    size_t at = w.Begin(MakeFourCC("stts"));
    w.VersionFlags(0, 0);
    w.U32(uint32_t(t.timeToSample.size()));
    for (const TimeToSampleEntry& e : t.timeToSample)
    {
        w.U32(e.count);
        w.U32(e.duration);
    }
    w.End(at);
}

// Without this atom a reader takes the offsets as zero. The flag decides whether it is written,
// not the length of the list.
void WriteCompositionOffsets(AtomWriter& w, const SampleTable& t)
{
    if (!t.hasCompositionOffsets)
        return;
    size_t at = w.Begin(MakeFourCC("ctts"));
    w.VersionFlags(0, 0);
    w.U32(uint32_t(t.compositionOffsets.size()));
    for (const CompositionOffsetEntry& e : t.compositionOffsets)
    {
        w.U32(e.count);
        w.S32(e.offset);
    }
    w.End(at);
}

// Writes a list of sample numbers, counted from 1, in the layout that 'stss' and 'stps' share.
void WriteSampleNumbers(AtomWriter& w, FourCC type, const std::vector<uint32_t>& numbers)
{
    size_t at = w.Begin(type);
    w.VersionFlags(0, 0);
    w.U32(uint32_t(numbers.size()));
    for (uint32_t n : numbers)
        w.U32(n);
    w.End(at);
}

void WriteSampleToChunk(AtomWriter& w, const SampleTable& t)
{
    size_t at = w.Begin(MakeFourCC("stsc"));
    w.VersionFlags(0, 0);
    w.U32(uint32_t(t.sampleToChunk.size()));
    for (const SampleToChunkEntry& e : t.sampleToChunk)
    {
        w.U32(e.firstChunk);
        w.U32(e.samplesPerChunk);
        w.U32(e.descriptionIndex);
    }
    w.End(at);
}

void WriteSampleSizes(AtomWriter& w, const SampleTable& t)
{
    size_t at = w.Begin(MakeFourCC("stsz"));
    w.VersionFlags(0, 0);
    w.U32(t.constantSampleSize);
    w.U32(t.sampleCount);
    // A nonzero constant size is enough for the whole table. A 0 announces one size per sample, so
    // sampleSizes must then hold exactly sampleCount entries to match the count above.
    if (t.constantSampleSize == 0)
        for (uint32_t size : t.sampleSizes)
            w.U32(size);
    w.End(at);
}

void WriteChunkOffsets(AtomWriter& w, const SampleTable& t)
{
    // One width serves the whole table: a single offset past 4294967295 turns 'stco' into 'co64'.
    // chunkOffsets64 asks for the wide form even when the offsets are small.
    bool wide = t.chunkOffsets64 || std::any_of(t.chunkOffsets.begin(), t.chunkOffsets.end(), Needs64);
    size_t at = w.Begin(MakeFourCC(wide ? "co64" : "stco"));
    w.VersionFlags(0, 0);
    w.U32(uint32_t(t.chunkOffsets.size()));
    for (uint64_t offset : t.chunkOffsets)
    {
        if (wide)
            w.U64(offset);
        else
            w.U32(uint32_t(offset));
    }
    w.End(at);
}

void WriteSampleTable(AtomWriter& w, const SampleTable& t)
{
    size_t at = w.Begin(MakeFourCC("stbl"));
    WriteDescriptions(w, t);
    WriteTimeToSample(w, t);
    WriteCompositionOffsets(w, t);
    // An empty 'stss' is written when the flag is set, because it says that no sample is a sync
    // sample, while a missing one says that all of them are. For partial sync samples an empty
    // list and a missing atom mean the same.
    if (t.hasSyncSamples)
        WriteSampleNumbers(w, MakeFourCC("stss"), t.syncSamples);
    if (!t.partialSyncSamples.empty())
        WriteSampleNumbers(w, MakeFourCC("stps"), t.partialSyncSamples);
    WriteSampleToChunk(w, t);
    WriteSampleSizes(w, t);
    WriteChunkOffsets(w, t);
    w.End(at);
}

void WriteMedia(AtomWriter& w, const MediaModel& media)
{
    size_t mdia = w.Begin(MakeFourCC("mdia"));
    WriteMediaHeader(w, media.header);
    WriteHandler(w, media.handler);
    size_t minf = w.Begin(MakeFourCC("minf"));
    WriteInfoHeader(w, media);
    WriteHandler(w, media.dataHandler);
    WriteDataInformation(w, media.dataReferences);
    WriteSampleTable(w, media.sampleTable);
    w.End(minf);
    w.End(mdia);
}

void WriteTrack(AtomWriter& w, const TrackModel& track, const std::vector<uint32_t>& leftOut)
{
    size_t at = w.Begin(MakeFourCC("trak"));
    WriteTrackHeader(w, track.header);
    WriteEditList(w, track);
    // A copy, since the model is const. Ids in leftOut are removed because those tracks will not
    // be in the file; a list emptied by this is then skipped by WriteTrackReferences.
    std::vector<TrackReference> references = track.references;
    for (TrackReference& r : references)
        r.trackIds.erase(std::remove_if(r.trackIds.begin(), r.trackIds.end(),
                                        [&](uint32_t id)
                                        { return std::find(leftOut.begin(), leftOut.end(), id) != leftOut.end(); }),
                         r.trackIds.end());
    WriteTrackReferences(w, references);
    WriteMedia(w, track.media);
    WriteUserData(w, track.userData);
    w.End(at);
}

} // namespace

// Returns the whole 'moov' atom, header included. Chunk offsets are written as they stand in the
// model, so they must be final before this call.
std::vector<uint8_t> WriteMovieAtom(const MovieModel& movie)
{
    AtomWriter w;
    size_t at = w.Begin(MakeFourCC("moov"));
    WriteMovieHeader(w, movie.header);
    // A track that never got a sample has no sample description, and a description table without entries
    // makes other readers refuse the whole movie: such a track is left out, and so are references to it.
    std::vector<uint32_t> leftOut;
    // A pass of its own, because a track may refer to one that comes later in the list.
    for (const TrackModel& track : movie.tracks)
        if (track.media.sampleTable.descriptions.empty())
            leftOut.push_back(track.header.trackId);
    for (const TrackModel& track : movie.tracks)
        if (!track.media.sampleTable.descriptions.empty())
            WriteTrack(w, track, leftOut);
    WriteUserData(w, movie.userData);
    w.End(at);
    // Out() returns a reference, so without the move the buffer would be copied.
    return std::move(w.Out());
}

// Builds a 20-byte atom: the 8-byte header, the major brand, the minor version and one compatible
// brand.
std::vector<uint8_t> WriteQuickTimeFileType()
{
    AtomWriter w;
    size_t at = w.Begin(MakeFourCC("ftyp"));
    w.U32(MakeFourCC("qt  "));
    w.U32(0x20050300);
    w.U32(MakeFourCC("qt  "));
    w.End(at);
    return std::move(w.Out());
}

// Turns raw description bytes into a SampleDescription; out is written only when the decoding
// succeeds. The format is in bytes 4 to 7 and the data reference index in bytes 14 and 15, both
// big-endian, hence the minimum of 16 bytes.
MovieFileError MakeSampleDescription(FourCC mediaType, std::vector<uint8_t> raw, SampleDescription& out)
{
    if (raw.size() < 16)
        return MovieFileError::Make(MovieFileErrorKind::BadValue, MakeFourCC("stsd"), 0,
                                    "sample description of " + std::to_string(raw.size()) + " bytes");
    SampleDescription description;
    description.format =
        (FourCC(raw[4]) << 24) | (FourCC(raw[5]) << 16) | (FourCC(raw[6]) << 8) | FourCC(raw[7]);
    description.dataRefIndex = uint16_t((raw[14] << 8) | raw[15]);
    // Moved only now, as the two fields above are read from raw, but before the decoding, which is
    // handed the description with its bytes.
    description.raw = std::move(raw);
    MovieFileError error = detail::DecodeSampleDescription(mediaType, 0, 0, description);
    if (!error.Ok())
        return error;
    out = std::move(description);
    return {};
}

} // namespace QTFile
