#pragma once
// Per-sample facts computed from a media's sample tables, after checking that the tables agree with one
// another and that every sample stored in the movie's own file lies inside it. Lookups cost O(log n)
// and nothing is allocated per sample beyond the tables themselves.
#include "QuickTime/MovieFile/MovieFileError.h"
#include "QuickTime/MovieFile/MovieModel.h"

#include <cstdint>
#include <vector>

namespace QTFile
{

struct SampleInfo
{
    uint64_t fileOffset = 0;
    uint32_t size = 0;
    uint64_t decodeTime = 0;       // media time units
    int32_t compositionOffset = 0; // display time = decode time + this
    uint32_t duration = 0;
    bool isSync = true;
    uint32_t descriptionIndex = 0; // 1-based, into the sample descriptions
    uint32_t chunkNumber = 0;      // 1-based
};

class SampleTableIndex
{
public:
    // Checks `media`'s tables and builds the index. Samples whose description names a data reference
    // to the movie's own file must end at or before `fileSize`. The index refers to `media`, which must
    // stay alive and unchanged while the index is used.
    static MovieFileError Build(const MediaModel& media, uint64_t fileSize, SampleTableIndex& out);

    uint32_t SampleCount() const { return mSampleCount; }
    uint64_t TotalDuration() const { return mTotalDuration; }

    // `sampleNumber` is 1-based, as QuickTime numbers samples; false outside 1 .. SampleCount().
    bool Sample(uint32_t sampleNumber, SampleInfo& out) const;

    // The last sample (1-based) of the chunk that holds `sampleNumber`; 0 outside 1 .. SampleCount().
    uint32_t LastSampleOfChunk(uint32_t sampleNumber) const;

    // The sample whose decode interval holds `decodeTime` (1-based), or 0 past the last one.
    uint32_t SampleNumberAtTime(uint64_t decodeTime) const;

private:
    const SampleTable* mTable = nullptr;
    uint32_t mSampleCount = 0;
    uint64_t mTotalDuration = 0;
    // Per chunk: its first sample (0-based) and its description.
    std::vector<uint32_t> mChunkFirstSample;
    std::vector<uint32_t> mChunkDescription;
    // Per time-to-sample run (runs of count 0 left out): first sample, first decode time, duration.
    std::vector<uint32_t> mTimeRunFirstSample;
    std::vector<uint64_t> mTimeRunStart;
    std::vector<uint32_t> mTimeRunDuration;
    // Per composition run (runs of count 0 left out): first sample and offset.
    std::vector<uint32_t> mOffsetRunFirstSample;
    std::vector<int32_t> mOffsetRunValue;
    // With a size table: each sample's offset from its chunk's start.
    std::vector<uint64_t> mOffsetInChunk;
};

} // namespace QTFile
