#pragma once
// Movie fragments assembled byte by byte, for the forms ffmpeg does not write: runs without data offsets,
// track fragments based where the previous one's data ends, start times that leave a gap, negative
// composition offsets. Appended to a movie from BuildMovie whose movie atom comes last.
#include "support/AtomWriter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestreltest
{

struct FragmentRunSpec
{
    std::vector<uint32_t> sizes;     // one per sample, written in the run
    std::vector<uint32_t> durations; // empty: the track fragment's default
    std::vector<uint32_t> flags;     // empty: the default (or the first sample's flags below)
    std::vector<int32_t> offsets;    // composition offsets; empty: none written (version 1 when any < 0)
    bool dataOffset = true;          // false: the run's data follows the previous run's
    bool firstFlags = false;         // write firstSampleFlags for the first sample
    uint32_t firstSampleFlags = 0;
};

struct TrackFragmentSpec
{
    uint32_t trackId = 1;
    bool baseIsMoof = true; // false: based at the end of the previous track fragment's data
    bool decodeTime = false;
    uint64_t baseMediaDecodeTime = 0;
    uint32_t defaultDuration = 0; // written when not 0
    uint32_t defaultFlags = 0;    // written when not 0
    std::vector<FragmentRunSpec> runs;
};

struct FragmentSpec
{
    std::vector<TrackFragmentSpec> tracks;
};

// 'trex' defaults for the movie atom's 'mvex'.
struct TrackExtendsSpec
{
    uint32_t trackId = 1;
    uint32_t descriptionIndex = 1;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

// The bytes of sample `n` (0-based, counted over all fragments) of the track with `trackId`.
inline std::vector<uint8_t> FragmentSampleBytes(uint32_t trackId, size_t n, uint32_t size)
{
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(0x90 + trackId * 16 + n * 5 + i);
    return bytes;
}

// Puts 'mvex' at the end of `movie`'s movie atom, which must be the last atom, and then each fragment
// ('moof' and its 'mdat') after it.
inline void AppendFragments(std::vector<uint8_t>& movie, const std::vector<TrackExtendsSpec>& extends,
                            const std::vector<FragmentSpec>& fragments)
{
    size_t moov = 0;
    for (size_t at = 0; at + 8 <= movie.size();)
    {
        const uint32_t size = (uint32_t(movie[at]) << 24) | (uint32_t(movie[at + 1]) << 16) |
                              (uint32_t(movie[at + 2]) << 8) | movie[at + 3];
        if (std::string(movie.begin() + ptrdiff_t(at + 4), movie.begin() + ptrdiff_t(at + 8)) == "moov")
            moov = at;
        if (size < 8)
            break;
        at += size;
    }
    AtomWriter mvex;
    mvex.Begin("mvex");
    for (const TrackExtendsSpec& t : extends)
    {
        mvex.Begin("trex");
        mvex.U32(0);
        mvex.U32(t.trackId);
        mvex.U32(t.descriptionIndex);
        mvex.U32(t.duration);
        mvex.U32(t.size);
        mvex.U32(t.flags);
        mvex.End();
    }
    mvex.End();
    movie.insert(movie.end(), mvex.Data().begin(), mvex.Data().end());
    const uint32_t moovSize = uint32_t(movie.size() - moov);
    for (int i = 0; i < 4; ++i)
        movie[moov + size_t(i)] = uint8_t(moovSize >> (24 - 8 * i));

    std::vector<size_t> written(16, 0); // samples so far per track id
    uint32_t sequence = 0;
    for (const FragmentSpec& fragment : fragments)
    {
        AtomWriter w;
        struct Patch
        {
            size_t at;           // of the data offset field, in w
            size_t dataPosition; // of the run's first byte, from the start of the 'mdat' payload
            size_t basePosition; // of the base, from the start of the 'mdat' payload, or npos for 'moof'
        };
        std::vector<Patch> patches;
        std::vector<uint8_t> data;
        w.Begin("moof");
        w.Begin("mfhd");
        w.U32(0);
        w.U32(++sequence);
        w.End();
        size_t previousEnd = std::string::npos;
        for (const TrackFragmentSpec& t : fragment.tracks)
        {
            w.Begin("traf");
            w.Begin("tfhd");
            uint32_t flags =
                (t.baseIsMoof ? 0x20000 : 0) | (t.defaultDuration ? 0x8 : 0) | (t.defaultFlags ? 0x20 : 0);
            w.U32(flags);
            w.U32(t.trackId);
            if (t.defaultDuration)
                w.U32(t.defaultDuration);
            if (t.defaultFlags)
                w.U32(t.defaultFlags);
            w.End();
            if (t.decodeTime)
            {
                w.Begin("tfdt");
                w.U32(0x01000000);
                w.U64(t.baseMediaDecodeTime);
                w.End();
            }
            const size_t base =
                t.baseIsMoof || previousEnd == std::string::npos ? std::string::npos : previousEnd;
            for (const FragmentRunSpec& r : t.runs)
            {
                bool negative = false;
                for (int32_t o : r.offsets)
                    negative = negative || o < 0;
                w.Begin("trun");
                const uint32_t runFlags = (r.dataOffset ? 0x1 : 0) | (r.firstFlags ? 0x4 : 0) |
                                          (r.durations.empty() ? 0 : 0x100) | 0x200 |
                                          (r.flags.empty() ? 0 : 0x400) | (r.offsets.empty() ? 0 : 0x800);
                w.U32((negative ? 0x01000000u : 0u) | runFlags);
                w.U32(uint32_t(r.sizes.size()));
                if (r.dataOffset)
                {
                    patches.push_back({w.Size(), data.size(), base});
                    w.U32(0);
                }
                if (r.firstFlags)
                    w.U32(r.firstSampleFlags);
                for (size_t i = 0; i < r.sizes.size(); ++i)
                {
                    if (!r.durations.empty())
                        w.U32(r.durations[i]);
                    w.U32(r.sizes[i]);
                    if (!r.flags.empty())
                        w.U32(r.flags[i]);
                    if (!r.offsets.empty())
                        w.U32(uint32_t(r.offsets[i]));
                    const std::vector<uint8_t> bytes =
                        FragmentSampleBytes(t.trackId, written[t.trackId % 16]++, r.sizes[i]);
                    data.insert(data.end(), bytes.begin(), bytes.end());
                }
                w.End();
            }
            previousEnd = data.size();
            w.End();
        }
        w.End();
        const size_t mdatPayload = w.Size() + 8; // from the start of the 'moof'
        for (const Patch& p : patches)
        {
            const size_t baseOffset = p.basePosition == std::string::npos ? 0 : mdatPayload + p.basePosition;
            const uint32_t value = uint32_t(mdatPayload + p.dataPosition - baseOffset);
            for (int i = 0; i < 4; ++i)
                w.Data()[p.at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
        }
        w.Begin("mdat");
        w.Bytes(data);
        w.End();
        movie.insert(movie.end(), w.Data().begin(), w.Data().end());
    }
}

} // namespace kestreltest
