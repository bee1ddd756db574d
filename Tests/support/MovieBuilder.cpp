/*
 * Builds a small QuickTime movie in memory from a MovieSpec: a file type atom, the sample data,
 * and a movie atom placed before or after that data. BuildMovie makes the movie atom twice through
 * MovieAtom, first with zero chunk offsets to learn its size, then with the real ones. MovieAtom
 * calls WriteTrack for each track, and all of them append to one AtomWriter, so every Begin needs
 * its End in nesting order for the sizes to come out right.
 */
#include "support/MovieBuilder.h"

#include <algorithm>

namespace kestreltest
{
// The size counts the 8-byte header, so 5 bytes of data give an atom of 13.
std::vector<uint8_t> Atom(const std::string& type, const std::vector<uint8_t>& data)
{
    AtomWriter w;
    w.Begin(type);
    w.Bytes(data);
    w.End();
    return w.Data();
}

std::vector<uint8_t> TimecodeDescription(uint32_t flags, uint32_t timeScale, uint32_t frameDuration,
                                         uint8_t frames)
{
    AtomWriter w;
    w.U32(0);
    w.U32(flags);
    w.U32(timeScale);
    w.U32(frameDuration);
    w.U8(frames);
    w.U8(0);
    return w.Data();
}

namespace
{

void WriteUserData(AtomWriter& w, const std::vector<UserDataSpec>& items)
{
    // An empty list leaves the atom out altogether instead of writing an empty one.
    if (items.empty())
        return;
    w.Begin("udta");
    for (const UserDataSpec& item : items)
    {
        w.Begin(item.type);
        w.Bytes(item.data);
        w.End();
    }
    w.End();
}

// The duration in movie time units, as the track and movie headers need it. An edit list decides
// it when one is written, even an empty one, which gives 0. Otherwise the media duration is
// converted and rounded down: 10 samples of 1001 at 30000 per second are 10010 units, or 200 at a
// movie time scale of 600.
uint32_t TrackDuration(const MovieSpec& movie, const TrackSpec& t)
{
    if (t.writeEditList)
    {
        uint32_t total = 0;
        for (const EditSpec& e : t.edits)
            total += e.trackDuration;
        return total;
    }
    uint64_t mediaDuration = uint64_t(t.sampleDuration) * t.sampleSizes.size();
    return uint32_t(mediaDuration * movie.timeScale / t.mediaTimeScale);
}

void WriteSampleDescription(AtomWriter& w, const TrackSpec& t)
{
    w.Begin("stsd");
    w.U32(0);
    w.U32(1);
    w.Begin(t.codec.c_str());
    w.Zeros(6);
    // Data reference index, counted from 1: the samples belong to the first entry of dataRefs.
    w.U16(1);
    if (t.handler == "vide")
    {
        w.U16(0);
        w.U16(0);
        w.Code("test");
        w.U32(0);
        w.U32(512);
        w.U16(t.width);
        w.U16(t.height);
        // Resolutions are 16.16 fixed point, so 72 dpi sits in the upper half.
        w.U32(72 << 16);
        w.U32(72 << 16);
        w.U32(0);
        w.U16(1);
        // Fills 32 bytes: the count, 10 characters and 21 zeros.
        w.Pascal("Test Codec", 32);
        w.U16(24);
        w.U16(0xFFFF);
    }
    else if (t.handler == "soun")
    {
        w.U16(0);
        w.U16(0);
        w.U32(0);
        w.U16(2);
        w.U16(16);
        w.U16(0);
        w.U16(0);
        // The rate is 16.16 fixed point as well; the unsigned literal is needed because 48000
        // shifted by 16 does not fit a signed int.
        w.U32(48000u << 16);
    }
    // Other media: the extensions are the description's own fields.
    w.Bytes(t.descriptionExtensions);
    w.End();
    w.End();
}

void WriteTrack(AtomWriter& w, const MovieSpec& movie, const TrackSpec& t,
                const std::vector<uint64_t>& chunkOffsets)
{
    w.Begin("trak");
    w.Begin("tkhd");
    w.U8(0);
    // Bit 1 marks the track as enabled and bit 2 as used in the movie, so a disabled track keeps
    // 2.
    w.U24(t.enabled ? 3 : 2);
    w.U32(0);
    w.U32(0);
    w.U32(t.trackId);
    w.U32(0);
    w.U32(TrackDuration(movie, t));
    w.Zeros(8);
    w.U16(0);
    w.U16(0);
    w.U16(uint16_t(t.volume));
    w.U16(0);
    w.Matrix(t.translateX);
    w.U32(t.handler == "vide" ? uint32_t(t.width) << 16 : 0);
    w.U32(t.handler == "vide" ? uint32_t(t.height) << 16 : 0);
    w.End();
    if (t.writeEditList)
    {
        w.Begin("edts");
        w.Begin("elst");
        w.U32(0);
        w.U32(uint32_t(t.edits.size()));
        for (const EditSpec& e : t.edits)
        {
            w.U32(e.trackDuration);
            // The cast keeps the bit pattern, so a media time of -1, which marks an empty edit, is
            // written as 0xFFFFFFFF.
            w.U32(uint32_t(e.mediaTime));
            w.U32(uint32_t(e.mediaRate));
        }
        w.End();
        w.End();
    }
    if (!t.references.empty())
    {
        w.Begin("tref");
        for (const auto& [type, ids] : t.references)
        {
            w.Begin(type.c_str());
            for (uint32_t id : ids)
                w.U32(id);
            w.End();
        }
        w.End();
    }
    w.Begin("mdia");
    w.Begin("mdhd");
    w.U32(0);
    w.U32(0);
    w.U32(0);
    w.U32(t.mediaTimeScale);
    // Counted in the media time scale, unlike the track header's duration.
    w.U32(uint32_t(t.sampleDuration * t.sampleSizes.size()));
    w.U16(0);
    w.U16(0);
    w.End();
    w.Begin("hdlr");
    w.U32(0);
    w.Code("mhlr");
    w.Code(t.handler.c_str());
    w.Code("appl");
    w.U32(0);
    w.U32(0);
    // The count byte and 12 characters fill the 13 bytes exactly; a longer name would make
    // Pascal's padding count wrap around.
    w.Pascal("Test Handler", 13);
    w.End();
    w.Begin("minf");
    if (t.handler == "vide")
    {
        w.Begin("vmhd");
        w.U32(1);
        w.U16(0x40);
        w.U16(0x8000);
        w.U16(0x8000);
        w.U16(0x8000);
        w.End();
    }
    else if (t.handler == "soun")
    {
        w.Begin("smhd");
        w.U32(0);
        w.U16(0);
        w.U16(0);
        w.End();
    }
    else
    {
        w.Begin("gmhd");
        w.Begin("gmin");
        w.U32(0);
        w.U16(0x40);
        w.U16(0x8000);
        w.U16(0x8000);
        w.U16(0x8000);
        w.U16(0);
        w.U16(0);
        w.End();
        w.End();
    }
    w.Begin("dinf");
    w.Begin("dref");
    w.U32(0);
    w.U32(uint32_t(t.dataRefs.size()));
    for (const DataRefSpec& d : t.dataRefs)
    {
        w.Begin(d.type.c_str());
        w.U8(0);
        w.U24(d.flags);
        w.Bytes(d.data);
        w.End();
    }
    w.End();
    w.End();
    w.Begin("stbl");
    WriteSampleDescription(w, t);
    w.Begin("stts");
    w.U32(0);
    // One entry covers the whole track, since all its samples share one duration.
    w.U32(1);
    w.U32(uint32_t(t.sampleSizes.size()));
    w.U32(t.sampleDuration);
    w.End();
    // Without this table readers take every sample as a sync sample, so an empty list means just
    // that.
    if (!t.syncSamples.empty())
    {
        w.Begin("stss");
        w.U32(0);
        w.U32(uint32_t(t.syncSamples.size()));
        for (uint32_t s : t.syncSamples)
            w.U32(s);
        w.End();
    }
    // Full chunks, then a shorter last one when the samples do not divide evenly.
    uint32_t remainder = uint32_t(t.sampleSizes.size() % t.samplesPerChunk);
    // With 10 samples at 4 per chunk there are 2 full chunks and 2 samples over, giving the
    // entries (1, 4) and (3, 2). With 3 samples there is no full chunk and the single entry is (1,
    // 3). samplesPerChunk must not be 0.
    uint32_t fullChunks = uint32_t(t.sampleSizes.size() / t.samplesPerChunk);
    w.Begin("stsc");
    w.U32(0);
    w.U32(remainder != 0 && fullChunks != 0 ? 2 : 1);
    if (fullChunks != 0)
    {
        w.U32(1);
        w.U32(t.samplesPerChunk);
        w.U32(1);
    }
    if (remainder != 0)
    {
        w.U32(fullChunks + 1);
        w.U32(remainder);
        w.U32(1);
    }
    w.End();
    w.Begin("stsz");
    w.U32(0);
    // A common size of 0 says that a size for each sample follows.
    w.U32(0);
    w.U32(uint32_t(t.sampleSizes.size()));
    for (uint32_t s : t.sampleSizes)
        w.U32(s);
    w.End();
    w.Begin("stco");
    w.U32(0);
    w.U32(uint32_t(chunkOffsets.size()));
    for (uint64_t o : chunkOffsets)
        w.U32(uint32_t(o + t.chunkOffsetBias));
    w.End();
    w.End(); // stbl
    w.End(); // minf
    w.End(); // mdia
    WriteUserData(w, t.userData);
    w.End(); // trak
}

// chunkOffsets holds one list per track, in the order of spec.tracks, and must have an entry for
// each of them.
std::vector<uint8_t> MovieAtom(const MovieSpec& spec, const std::vector<std::vector<uint64_t>>& chunkOffsets)
{
    AtomWriter w;
    w.Begin("moov");
    w.Begin("mvhd");
    w.U32(0);
    w.U32(0);
    w.U32(0);
    w.U32(spec.timeScale);
    uint32_t duration = 0;
    for (const TrackSpec& t : spec.tracks)
        duration = std::max(duration, TrackDuration(spec, t));
    w.U32(duration);
    w.U32(0x10000);
    w.U16(0x100);
    w.Zeros(10);
    w.Matrix();
    w.Zeros(24);
    w.U32(uint32_t(spec.tracks.size() + 1));
    w.End();
    for (size_t i = 0; i < spec.tracks.size(); ++i)
        WriteTrack(w, spec, spec.tracks[i], chunkOffsets[i]);
    WriteUserData(w, spec.userData);
    w.End();
    return w.Data();
}

} // namespace

std::vector<uint8_t> BuildMovie(const MovieSpec& spec)
{
    AtomWriter head;
    head.Begin("ftyp");
    head.Code("qt  ");
    head.U32(0x200);
    head.Code("qt  ");
    head.End();

    // The movie atom's size does not depend on the offsets it holds, so it is built once to learn its
    // size and again with the real offsets.
    std::vector<std::vector<uint64_t>> offsets;
    // Rounds up so that a shorter last chunk gets its slot: 10 samples at 4 per chunk need 3. The
    // count has to be right already in the first pass, as it sets the size of the movie atom.
    for (const TrackSpec& t : spec.tracks)
        offsets.emplace_back((t.sampleSizes.size() + t.samplesPerChunk - 1) / t.samplesPerChunk, 0);
    size_t movieSize = MovieAtom(spec, offsets).size();

    AtomWriter data;
    data.Begin("mdat");
    // Where the 'mdat' atom starts in the finished file. data.Size() already includes its 8-byte
    // header, so adding the two gives a file position: behind the 20-byte 'ftyp', the first sample
    // is at 28 when the movie atom comes last.
    uint64_t mdatStart = head.Size() + (spec.movieFirst ? movieSize : 0);
    for (size_t ti = 0; ti < spec.tracks.size(); ++ti)
    {
        const TrackSpec& t = spec.tracks[ti];
        for (size_t s = 0; s < t.sampleSizes.size(); ++s)
        {
            if (s % t.samplesPerChunk == 0)
                offsets[ti][s / t.samplesPerChunk] = mdatStart + data.Size();
            // Tracks are stored one after another, not interleaved, which keeps the samples of a
            // chunk next to each other.
            data.Bytes(SampleBytes(ti, s, t.sampleSizes[s]));
        }
    }
    data.End();

    std::vector<uint8_t> movie = MovieAtom(spec, offsets);
    std::vector<uint8_t> out = head.Data();
    if (spec.movieFirst)
    {
        out.insert(out.end(), movie.begin(), movie.end());
        out.insert(out.end(), data.Data().begin(), data.Data().end());
    }
    else
    {
        out.insert(out.end(), data.Data().begin(), data.Data().end());
        // The movie atom ends the file here, which is the layout AppendFragments requires.
        out.insert(out.end(), movie.begin(), movie.end());
    }
    return out;
}

} // namespace kestreltest
