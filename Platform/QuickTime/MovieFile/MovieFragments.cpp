// Movie fragments ('moof' after the movie atom, as cameras, recorders and streaming tools write them): each
// track fragment's runs are appended to its track's sample table, one chunk a run, so the rest of the
// layer sees one ordinary movie.
#include "MovieFragments.h"

#include "ByteCursor.h"

#include <algorithm>
#include <limits>
#include <map>

namespace QTFile::detail
{
namespace
{
constexpr FourCC kMoof = MakeFourCC("moof");
constexpr FourCC kTraf = MakeFourCC("traf");
constexpr FourCC kTfhd = MakeFourCC("tfhd");
constexpr FourCC kTrun = MakeFourCC("trun");
constexpr FourCC kMvex = MakeFourCC("mvex");
constexpr FourCC kTrex = MakeFourCC("trex");

// What a track's fragments take when they do not say.
struct TrackDefaults
{
    uint32_t descriptionIndex = 1;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

// A sample whose flags say "not a sync sample".
bool NonSync(uint32_t flags)
{
    return (flags & 0x10000) != 0;
}

// The children of an atom held in memory: (type, payload) spans.
template <class F> void ForEachChild(const std::vector<uint8_t>& bytes, size_t begin, size_t end, F&& f)
{
    size_t at = begin;
    while (end - at >= 8)
    {
        ByteCursor head(bytes.data() + at, end - at);
        uint64_t size = head.U32();
        const FourCC type = head.U32();
        size_t headerSize = 8;
        if (size == 1)
        {
            size = head.U64();
            headerSize = 16;
        }
        if (!head.Ok() || size < headerSize || size > end - at)
            return;
        f(type, at + headerSize, at + size);
        at += size_t(size);
    }
}

// Appends one run of samples to the track's table, as one chunk at `offset`.
void AppendRun(SampleTable& t, uint64_t offset, uint32_t descriptionIndex, const std::vector<uint32_t>& sizes,
               const std::vector<uint32_t>& durations, const std::vector<int32_t>& offsets,
               const std::vector<bool>& sync, uint64_t& mediaDuration)
{
    if (t.constantSampleSize != 0)
    {
        t.sampleSizes.assign(t.sampleCount, t.constantSampleSize);
        t.constantSampleSize = 0;
    }
    const uint32_t chunk = uint32_t(t.chunkOffsets.size() + 1);
    t.chunkOffsets.push_back(offset);
    if (offset + 1 > std::numeric_limits<uint32_t>::max())
        t.chunkOffsets64 = true;
    if (t.sampleToChunk.empty() || t.sampleToChunk.back().samplesPerChunk != sizes.size() ||
        t.sampleToChunk.back().descriptionIndex != descriptionIndex)
        t.sampleToChunk.push_back({chunk, uint32_t(sizes.size()), descriptionIndex});
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        t.sampleSizes.push_back(sizes[i]);
        if (!t.timeToSample.empty() && t.timeToSample.back().duration == durations[i])
            ++t.timeToSample.back().count;
        else
            t.timeToSample.push_back({1, durations[i]});
        if (offsets[i] != 0 && !t.hasCompositionOffsets)
        {
            t.hasCompositionOffsets = true;
            t.compositionOffsets.clear();
            if (t.sampleCount > 0)
                t.compositionOffsets.push_back({t.sampleCount, 0});
        }
        if (t.hasCompositionOffsets)
        {
            if (!t.compositionOffsets.empty() && t.compositionOffsets.back().offset == offsets[i])
                ++t.compositionOffsets.back().count;
            else
                t.compositionOffsets.push_back({1, offsets[i]});
        }
        if (!sync[i] && !t.hasSyncSamples)
        {
            // Every sample so far was a sync sample; from now on they are listed.
            t.hasSyncSamples = true;
            t.syncSamples.clear();
            for (uint32_t n = 1; n <= t.sampleCount; ++n)
                t.syncSamples.push_back(n);
        }
        ++t.sampleCount;
        if (sync[i] && t.hasSyncSamples)
            t.syncSamples.push_back(t.sampleCount);
        mediaDuration += durations[i];
    }
}

// One 'traf': its header, then its runs.
void ReadTrackFragment(const std::vector<uint8_t>& bytes, size_t begin, size_t end, uint64_t moofOffset,
                       uint64_t& dataEnd, bool first, MovieModel& movie,
                       const std::map<uint32_t, TrackDefaults>& defaults,
                       std::map<uint32_t, uint64_t>& durations)
{
    TrackModel* track = nullptr;
    TrackDefaults d;
    uint64_t base = 0;
    ForEachChild(bytes, begin, end,
                 [&](FourCC type, size_t from, size_t to)
                 {
                     ByteCursor c(bytes.data() + from, to - from);
                     if (type == kTfhd)
                     {
                         const uint32_t flags = c.U32() & 0xFFFFFF;
                         const uint32_t id = c.U32();
                         for (TrackModel& candidate : movie.tracks)
                             if (candidate.header.trackId == id)
                                 track = &candidate;
                         auto known = defaults.find(id);
                         if (known != defaults.end())
                             d = known->second;
                         // Without an explicit base, the first fragment's data is counted from the 'moof',
                         // each later one from where the one before ended.
                         base = (flags & 0x20000) || first ? moofOffset : dataEnd;
                         if (flags & 0x1)
                             base = c.U64();
                         if (flags & 0x2)
                             d.descriptionIndex = c.U32();
                         if (flags & 0x8)
                             d.duration = c.U32();
                         if (flags & 0x10)
                             d.size = c.U32();
                         if (flags & 0x20)
                             d.flags = c.U32();
                         if (!c.Ok())
                             track = nullptr;
                         dataEnd = base;
                         return;
                     }
                     if (type != kTrun || !track)
                         return;
                     const uint32_t versionFlags = c.U32();
                     const uint8_t version = uint8_t(versionFlags >> 24);
                     const uint32_t flags = versionFlags & 0xFFFFFF;
                     const uint32_t count = c.U32();
                     uint64_t offset = dataEnd;
                     if (flags & 0x1)
                         offset = uint64_t(int64_t(base) + c.S32());
                     uint32_t firstFlags = d.flags;
                     const bool haveFirstFlags = (flags & 0x4) != 0;
                     if (haveFirstFlags)
                         firstFlags = c.U32();
                     const size_t perSample = 4u * (((flags >> 8) & 1) + ((flags >> 9) & 1) +
                                                    ((flags >> 10) & 1) + ((flags >> 11) & 1));
                     if (!c.Ok() || (perSample > 0 && count > c.Remaining() / perSample) ||
                         (perSample == 0 && count > (1u << 24)))
                         return;
                     std::vector<uint32_t> sizes(count), lengths(count);
                     std::vector<int32_t> shifts(count, 0);
                     std::vector<bool> sync(count);
                     uint64_t total = 0;
                     for (uint32_t i = 0; i < count; ++i)
                     {
                         lengths[i] = (flags & 0x100) ? c.U32() : d.duration;
                         sizes[i] = (flags & 0x200) ? c.U32() : d.size;
                         uint32_t sampleFlags = (flags & 0x400) ? c.U32() : d.flags;
                         if (i == 0 && haveFirstFlags)
                             sampleFlags = firstFlags;
                         if (flags & 0x800)
                         {
                             const uint32_t raw = c.U32();
                             shifts[i] =
                                 version == 0 ? int32_t(std::min<uint32_t>(raw, INT32_MAX)) : int32_t(raw);
                         }
                         sync[i] = !NonSync(sampleFlags);
                         total += sizes[i];
                     }
                     if (!c.Ok() || count == 0)
                         return;
                     // Sound carries no picture dependencies: every sample of it is a sync sample.
                     if (track->media.MediaType() == MakeFourCC("soun"))
                         std::fill(sync.begin(), sync.end(), true);
                     AppendRun(track->media.sampleTable, offset, d.descriptionIndex, sizes, lengths, shifts,
                               sync, durations[track->header.trackId]);
                     dataEnd = offset + total;
                 });
}
} // namespace

MovieFileError ReadMovieFragments(const ByteSource& source, MovieModel& movie)
{
    // The track defaults are in the movie atom's 'mvex'.
    std::map<uint32_t, TrackDefaults> defaults;
    std::vector<AtomHeader> fragments;
    MovieFileError error =
        ForEachAtom(source, 0, source.Size(), true, 0,
                    [&](const AtomHeader& header)
                    {
                        if (header.type == kMoof)
                            fragments.push_back(header);
                        else if (header.type == MakeFourCC("moov") && header.offset == movie.movieAtomOffset)
                        {
                            std::vector<uint8_t> bytes;
                            AtomRef atom{&source, header, 0, 0};
                            MovieFileError loaded = LoadPayload(atom, bytes);
                            if (!loaded.Ok())
                                return loaded;
                            ForEachChild(bytes, 0, bytes.size(),
                                         [&](FourCC type, size_t from, size_t to)
                                         {
                                             if (type != kMvex)
                                                 return;
                                             ForEachChild(bytes, from, to,
                                                          [&](FourCC inner, size_t a, size_t b)
                                                          {
                                                              if (inner != kTrex)
                                                                  return;
                                                              ByteCursor c(bytes.data() + a, b - a);
                                                              c.U32();
                                                              const uint32_t id = c.U32();
                                                              TrackDefaults d;
                                                              d.descriptionIndex = c.U32();
                                                              d.duration = c.U32();
                                                              d.size = c.U32();
                                                              d.flags = c.U32();
                                                              if (c.Ok())
                                                                  defaults[id] = d;
                                                          });
                                         });
                        }
                        return MovieFileError{};
                    });
    // Media data cut short ends the walk: the fragments before it are read.
    if (!error.Ok() && !(error.kind == MovieFileErrorKind::AtomPastFile && error.atom == MakeFourCC("mdat")))
        return error;
    if (fragments.empty())
        return {};
    std::map<uint32_t, uint64_t> added; // media units each track gained
    for (const AtomHeader& header : fragments)
    {
        std::vector<uint8_t> bytes;
        AtomRef atom{&source, header, 0, 0};
        error = LoadPayload(atom, bytes);
        if (!error.Ok())
            return error;
        uint64_t dataEnd = header.offset;
        bool first = true;
        ForEachChild(bytes, 0, bytes.size(),
                     [&](FourCC type, size_t from, size_t to)
                     {
                         if (type != kTraf)
                             return;
                         ReadTrackFragment(bytes, from, to, header.offset, dataEnd, first, movie, defaults,
                                           added);
                         first = false;
                     });
    }
    // The durations the movie atom could not know yet.
    const uint64_t movieScale = std::max<uint32_t>(movie.header.timeScale, 1);
    for (TrackModel& track : movie.tracks)
    {
        auto gained = added.find(track.header.trackId);
        if (gained == added.end())
            continue;
        MediaModel& media = track.media;
        media.header.duration += gained->second;
        const uint64_t mediaScale = std::max<uint32_t>(media.header.timeScale, 1);
        SampleTable& t = media.sampleTable;
        // Pictures shown after their decode time with no edit to say where the showing starts: it starts
        // at the first picture shown.
        if (!track.hasEditList && t.hasCompositionOffsets && !t.compositionOffsets.empty())
        {
            // The earliest display time: decode times from the durations, plus each sample's offset.
            int64_t lead = std::numeric_limits<int64_t>::max();
            int64_t decodeTime = 0;
            size_t run = 0, usedInRun = 0;
            for (const TimeToSampleEntry& e : t.timeToSample)
                for (uint32_t k = 0; k < e.count; ++k)
                {
                    while (run < t.compositionOffsets.size() && usedInRun >= t.compositionOffsets[run].count)
                    {
                        ++run;
                        usedInRun = 0;
                    }
                    const int64_t offset =
                        run < t.compositionOffsets.size() ? t.compositionOffsets[run].offset : 0;
                    ++usedInRun;
                    lead = std::min(lead, decodeTime + offset);
                    decodeTime += e.duration;
                }
            if (lead > 0 && uint64_t(lead) < media.header.duration)
            {
                track.hasEditList = true;
                track.edits.push_back({media.header.duration * movieScale / mediaScale, lead, 0x10000});
            }
        }
        for (EditEntry& e : track.edits)
            if (e.trackDuration == 0 && e.mediaTime >= 0 && uint64_t(e.mediaTime) < media.header.duration)
                e.trackDuration = (media.header.duration - uint64_t(e.mediaTime)) * movieScale / mediaScale;
        uint64_t trackDuration = 0;
        if (track.hasEditList)
            for (const EditEntry& e : track.edits)
                trackDuration += e.trackDuration;
        else
            trackDuration = media.header.duration * movieScale / mediaScale;
        track.header.duration = std::max(track.header.duration, trackDuration);
        movie.header.duration = std::max(movie.header.duration, track.header.duration);
    }
    return {};
}
} // namespace QTFile::detail
