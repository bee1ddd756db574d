/*
 * Turns a MovieSpec into the bytes of a QuickTime movie, held in memory. BuildMovie writes 'ftyp'
 * and 'mdat' first and notes where each sample lands, then writes 'moov' and hands those offsets
 * to WriteTrack, so the media has to come before the header that points at it. Each atom is a
 * Begin and End pair on an AtomWriter, and the order of the writes is the file layout. Spec values
 * go out without validation, so a spec can describe an odd movie.
 */
#include "MovieBuilder.h"

#include <algorithm>
#include <fstream>

namespace ImportTest
{
std::vector<uint8_t> Atom(const std::string& type, const std::vector<uint8_t>& data)
{
    AtomWriter w;
    w.Begin(type);
    w.Bytes(data);
    w.End();
    return w.Data();
}

namespace
{
// Duration in movie units, as 'tkhd' and 'mvhd' need it. With an edit list it is the sum of the
// edits, 0 for an empty list; otherwise it is the media's length rescaled and rounded down, so
// mediaTimeScale must not be 0 there. Three samples of 20 at 600 in a movie of scale 300 give 60 *
// 300 / 600 = 30.
uint32_t TrackDuration(const MovieSpec& movie, const TrackSpec& t)
{
    if (t.writeEditList)
    {
        uint32_t total = 0;
        for (const EditSpec& e : t.edits)
            total += e.trackDuration;
        return total;
    }
    uint64_t media = uint64_t(t.sampleDuration) * t.sampleSizes.size();
    return uint32_t(media * movie.timeScale / t.mediaTimeScale);
}

void WriteDescription(AtomWriter& w, const TrackSpec& t)
{
    w.Begin("stsd");
    w.U32(0);
    w.U32(1);
    w.Begin(t.codec);
    w.Zeros(6);
    // Data reference index: the samples are looked up through the track's first 'dref' entry,
    // whatever others follow.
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
        w.U32(72u << 16);
        w.U32(72u << 16);
        w.U32(0);
        w.U16(1);
        w.U8(4);
        w.Code("Test");
        w.Zeros(27);
        w.U16(24);
        // -1 means that no colour table follows, so the extension atoms start right after it.
        w.U16(0xFFFF);
        w.Bytes(t.descriptionExtensions);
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
        w.U32(48000u << 16);
    }
    else
        w.Bytes(t.descriptionExtensions); // the media's own description fields
    w.End();
    w.End();
}

void WriteTrack(AtomWriter& w, const MovieSpec& movie, const TrackSpec& t,
                const std::vector<uint32_t>& offsets)
{
    bool visual = t.handler == "vide";
    w.Begin("trak");
    w.Begin("tkhd");
    // Flag 1 is enabled and 2 is in the movie, so a disabled track still belongs to the movie.
    w.U32(t.enabled ? 3 : 2);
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
    w.U32(visual ? uint32_t(t.width) << 16 : 0);
    w.U32(visual ? uint32_t(t.height) << 16 : 0);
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
            // The cast keeps the bits: a media time of -1, an empty edit, goes out as 0xFFFFFFFF.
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
            w.Begin(type);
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
    w.U32(uint32_t(t.sampleDuration * t.sampleSizes.size()));
    w.U16(0);
    w.U16(0);
    w.End();
    w.Begin("hdlr");
    w.U32(0);
    w.Code("mhlr");
    w.Code(t.handler);
    w.U32(0);
    w.U32(0);
    w.U32(0);
    w.U8(0);
    w.End();
    w.Begin("minf");
    w.Begin(visual ? "vmhd" : t.handler == "soun" ? "smhd" : "nmhd");
    w.U32(visual ? 1 : 0);
    if (visual)
        w.Zeros(8);
    else if (t.handler == "soun")
        w.U32(0);
    w.End();
    w.Begin("dinf");
    w.Begin("dref");
    w.U32(0);
    w.U32(uint32_t(t.dataRefs.size()));
    for (const DataRefSpec& d : t.dataRefs)
    {
        w.Begin(d.type);
        w.U32(d.flags);
        w.Bytes(d.data);
        w.End();
    }
    w.End();
    w.End();
    w.Begin("stbl");
    WriteDescription(w, t);
    w.Begin("stts");
    w.U32(0);
    w.U32(1);
    w.U32(uint32_t(t.sampleSizes.size()));
    w.U32(t.sampleDuration);
    w.End();
    // One entry covers the whole track: from chunk 1 on, one sample per chunk with description 1.
    // This holds only while `offsets` has one entry per sample.
    w.Begin("stsc");
    w.U32(0);
    w.U32(1);
    w.U32(1);
    w.U32(1);
    w.U32(1);
    w.End();
    w.Begin("stsz");
    w.U32(0);
    w.U32(0);
    w.U32(uint32_t(t.sampleSizes.size()));
    for (uint32_t size : t.sampleSizes)
        w.U32(size);
    w.End();
    w.Begin("stco");
    w.U32(0);
    w.U32(uint32_t(offsets.size()));
    for (uint32_t offset : offsets)
        w.U32(offset);
    w.End();
    w.End(); // stbl
    w.End(); // minf
    w.End(); // mdia
    w.End(); // trak
}
} // namespace

std::vector<uint8_t> BuildMovie(const MovieSpec& spec)
{
    AtomWriter w;
    w.Begin("ftyp");
    w.Code("qt  ");
    w.U32(0x200);
    w.Code("qt  ");
    w.End();
    // One sample per chunk, each at its own offset in 'mdat'.
    std::vector<std::vector<uint32_t>> offsets(spec.tracks.size());
    w.Begin("mdat");
    for (size_t t = 0; t < spec.tracks.size(); ++t)
        for (size_t s = 0; s < spec.tracks[t].sampleSizes.size(); ++s)
        {
            // Taken before the bytes are added, so it is the sample's start. The writer already
            // holds 'ftyp', which makes its size a file offset: 20 bytes of 'ftyp' and an 8-byte
            // 'mdat' header put the first sample at 28.
            offsets[t].push_back(uint32_t(w.Data().size()));
            w.Bytes(SampleBytes(t, s, spec.tracks[t].sampleSizes[s]));
        }
    w.End();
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
    // The next free track ID, correct while the spec numbers its tracks 1, 2, 3 and so on.
    w.U32(uint32_t(spec.tracks.size() + 1));
    w.End();
    for (size_t t = 0; t < spec.tracks.size(); ++t)
        WriteTrack(w, spec, spec.tracks[t], offsets[t]);
    if (!spec.userData.empty())
    {
        w.Begin("udta");
        for (const UserDataSpec& item : spec.userData)
        {
            w.Begin(item.type);
            w.Bytes(item.data);
            w.End();
        }
        w.End();
    }
    w.End();
    return w.Data();
}
} // namespace ImportTest
