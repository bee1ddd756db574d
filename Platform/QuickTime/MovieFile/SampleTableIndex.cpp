/*
 * Turns the run-length sample tables of a media into arrays that can be searched by sample or by
 * time. Build checks the tables against each other, with the sample count as the common measure,
 * and hands over an index only if all of them agree. The lookups rely on those checks and go
 * straight to a binary search over the starts of runs and chunks. The index keeps a pointer to the
 * media's sample table, so the media must outlive it and stay unchanged. Sample numbers are
 * one-based for callers and zero-based in the arrays.
 */
#include "QuickTime/MovieFile/SampleTableIndex.h"

#include <algorithm>

namespace QTFile
{

namespace
{
constexpr FourCC kStts = MakeFourCC("stts");
constexpr FourCC kCtts = MakeFourCC("ctts");
constexpr FourCC kStss = MakeFourCC("stss");
constexpr FourCC kStps = MakeFourCC("stps");
constexpr FourCC kStsc = MakeFourCC("stsc");
constexpr FourCC kStsz = MakeFourCC("stsz");
constexpr FourCC kStsd = MakeFourCC("stsd");

// The index works on decoded tables that no longer know their place in the file, so the offset is
// marked unknown instead of passing 0 off as a position.
MovieFileError TableError(MovieFileErrorKind kind, FourCC table, std::string detail)
{
    MovieFileError error = MovieFileError::Make(kind, table, 0, std::move(detail));
    error.offsetKnown = false;
    return error;
}

// Requires one-based numbers in strictly rising order, so 1, 31, 31 fails at the second 31. Sample
// depends on this order for its binary search.
MovieFileError CheckSampleNumbers(const std::vector<uint32_t>& numbers, uint32_t sampleCount, FourCC table)
{
    uint32_t previous = 0;
    for (uint32_t n : numbers)
    {
        if (n == 0 || n > sampleCount || n <= previous)
            return TableError(MovieFileErrorKind::BadValue, table,
                              "sample number " + std::to_string(n) + " after " + std::to_string(previous) +
                                  " of " + std::to_string(sampleCount) + " samples");
        previous = n;
    }
    return {};
}

// Finds the last start that is not greater than `value`: with starts 0, 10, 25 and value 12 the
// result is 1. Where starts are equal it picks the last of them, which passes over empty runs.
// `starts` must be sorted, not empty, and begin at or below `value`, or the subtraction wraps
// around.
template <class T> size_t RunContaining(const std::vector<T>& starts, T value)
{
    return size_t(std::upper_bound(starts.begin(), starts.end(), value) - starts.begin()) - 1;
}
} // namespace

MovieFileError SampleTableIndex::Build(const MediaModel& media, uint64_t fileSize, SampleTableIndex& out)
{
    const SampleTable& t = media.sampleTable;
    // Built in a local and moved out at the end, so a failed Build leaves the caller's index
    // untouched.
    SampleTableIndex index;
    index.mTable = &t;
    const uint32_t n = t.sampleCount;
    index.mSampleCount = n;

    if (t.constantSampleSize == 0 && t.sampleSizes.size() != n)
        return TableError(MovieFileErrorKind::CountsDisagree, kStsz,
                          "count " + std::to_string(n) + ", " + std::to_string(t.sampleSizes.size()) +
                              " sizes");

    // Decode times.
    uint64_t covered = 0;
    uint64_t time = 0;
    // Runs of 2 samples of 100 and 3 samples of 50 give first samples 0 and 2, start times 0 and
    // 200, and a total of 350.
    for (const TimeToSampleEntry& e : t.timeToSample)
    {
        if (e.count == 0)
            continue;
        // Stops before a run that passes the sample count, so the stored first samples fit in 32
        // bits. The sum below then reports the mismatch.
        if (covered + e.count > n)
            break;
        uint64_t span = uint64_t(e.count) * e.duration;
        index.mTimeRunFirstSample.push_back(uint32_t(covered));
        index.mTimeRunStart.push_back(time);
        index.mTimeRunDuration.push_back(e.duration);
        // Tested before the addition, since a wrapped time would break the rising order that the
        // search by time needs.
        if (span > UINT64_MAX - time)
            return TableError(MovieFileErrorKind::BadValue, kStts, "total duration overflows 64 bits");
        time += span;
        covered += e.count;
    }
    // Summed separately because the loop above may have stopped early, and the error should state
    // the full number.
    uint64_t sttsTotal = 0;
    for (const TimeToSampleEntry& e : t.timeToSample)
        sttsTotal += e.count;
    if (sttsTotal != n)
        return TableError(MovieFileErrorKind::CountsDisagree, kStts,
                          "times for " + std::to_string(sttsTotal) + " samples, sizes for " +
                              std::to_string(n));
    index.mTotalDuration = time;

    // Composition offsets.
    if (t.hasCompositionOffsets)
    {
        uint64_t total = 0;
        for (const CompositionOffsetEntry& e : t.compositionOffsets)
        {
            if (e.count == 0)
                continue;
            // A run that goes too far is not stored, but counting goes on so that the error can
            // give the true total.
            if (total + e.count <= n)
            {
                index.mOffsetRunFirstSample.push_back(uint32_t(total));
                index.mOffsetRunValue.push_back(e.offset);
            }
            total += e.count;
        }
        if (total != n)
            return TableError(MovieFileErrorKind::CountsDisagree, kCtts,
                              "offsets for " + std::to_string(total) + " samples, sizes for " +
                                  std::to_string(n));
    }

    if (t.hasSyncSamples)
    {
        MovieFileError error = CheckSampleNumbers(t.syncSamples, n, kStss);
        if (!error.Ok())
            return error;
    }
    // Needs no presence flag: an empty list passes.
    MovieFileError error = CheckSampleNumbers(t.partialSyncSamples, n, kStps);
    if (!error.Ok())
        return error;

    // Chunks.
    const FourCC offsetTable = t.chunkOffsets64 ? MakeFourCC("co64") : MakeFourCC("stco");
    const uint64_t chunkCount = t.chunkOffsets.size();
    uint64_t assigned = 0;
    for (size_t i = 0; i < t.sampleToChunk.size(); ++i)
    {
        const SampleToChunkEntry& e = t.sampleToChunk[i];
        uint64_t first = e.firstChunk;
        // An entry ends where the next begins, and the last one runs through the final chunk. With
        // 10 chunks, entries starting at 1 and 5 cover chunks 1 to 4 and 5 to 10.
        uint64_t next = i + 1 < t.sampleToChunk.size() ? t.sampleToChunk[i + 1].firstChunk : chunkCount + 1;
        // Starts must begin at chunk 1, rise strictly and stay within the offset table, so that no
        // chunk is left out or given two entries.
        if (first == 0 || (i == 0 && first != 1) || next <= first || first > chunkCount)
            return TableError(MovieFileErrorKind::BadValue, kStsc,
                              "entry " + std::to_string(i + 1) + " starts at chunk " + std::to_string(first) +
                                  " of " + std::to_string(chunkCount));
        if (e.descriptionIndex == 0 || e.descriptionIndex > t.descriptions.size())
            return TableError(MovieFileErrorKind::BadValue, kStsc,
                              "description " + std::to_string(e.descriptionIndex) + " of " +
                                  std::to_string(t.descriptions.size()));
        for (uint64_t chunk = first; chunk < next; ++chunk)
        {
            // Once too many samples are assigned the result is already wrong. Stopping here also
            // keeps the first sample stored below within 32 bits.
            if (assigned > n)
                break;
            index.mChunkFirstSample.push_back(uint32_t(assigned));
            index.mChunkDescription.push_back(e.descriptionIndex);
            assigned += e.samplesPerChunk;
        }
    }
    // If there are samples, each chunk offset must also have received its first sample, because
    // the loop below and the lookups use the same index for both.
    if (assigned != n || (n > 0 && index.mChunkFirstSample.size() != chunkCount))
        return TableError(MovieFileErrorKind::CountsDisagree, kStsc,
                          "chunks hold " + std::to_string(assigned) + " samples, sizes for " +
                              std::to_string(n));

    // Where each chunk's samples end, against the file when the data is in the movie's own file.
    if (t.constantSampleSize == 0)
        index.mOffsetInChunk.resize(n);
    for (size_t k = 0; k < index.mChunkFirstSample.size(); ++k)
    {
        uint32_t first = index.mChunkFirstSample[k];
        uint32_t end = k + 1 < index.mChunkFirstSample.size() ? index.mChunkFirstSample[k + 1] : n;
        uint64_t bytes = 0;
        if (t.constantSampleSize != 0)
            bytes = uint64_t(end - first) * t.constantSampleSize;
        else
            for (uint32_t s = first; s < end; ++s)
            {
                // Stored before the size is added, so the value is where the sample starts: sizes
                // 10, 20 and 5 give 0, 10 and 30, and the chunk holds 35 bytes.
                index.mOffsetInChunk[s] = bytes;
                bytes += t.sampleSizes[s];
            }
        // The one-based index was checked against the descriptions when the chunks were assigned.
        const SampleDescription& description = t.descriptions[index.mChunkDescription[k] - 1];
        // Without any data references the samples are taken to lie in the movie's own file.
        bool inOwnFile = media.dataReferences.empty();
        if (!media.dataReferences.empty())
        {
            if (description.dataRefIndex == 0 || description.dataRefIndex > media.dataReferences.size())
                return TableError(MovieFileErrorKind::BadValue, kStsd,
                                  "data reference " + std::to_string(description.dataRefIndex) + " of " +
                                      std::to_string(media.dataReferences.size()));
            // Data in another file cannot be measured against this file's size; for such a chunk
            // just the overflow test below applies.
            inOwnFile = media.dataReferences[description.dataRefIndex - 1].IsSelfReference();
        }
        uint64_t offset = t.chunkOffsets[k];
        // The overflow test comes first, so the sum in the second part is known to fit.
        if (bytes > UINT64_MAX - offset || (inOwnFile && offset + bytes > fileSize))
            return TableError(MovieFileErrorKind::SampleOutsideFile, offsetTable,
                              "chunk " + std::to_string(k + 1) + " at " + std::to_string(offset) + " holds " +
                                  std::to_string(bytes) + " bytes, the file has " + std::to_string(fileSize));
    }

    out = std::move(index);
    return {};
}

// Returns false and leaves `out` alone for sample 0, a number past the last sample, or an index
// that was never built.
bool SampleTableIndex::Sample(uint32_t sampleNumber, SampleInfo& out) const
{
    if (!mTable || sampleNumber == 0 || sampleNumber > mSampleCount)
        return false;
    const SampleTable& t = *mTable;
    uint32_t i = sampleNumber - 1;

    // A chunk without samples has the same first sample as the one after it. With starts 0, 5, 5
    // the sixth sample is found in the third chunk.
    size_t chunk = RunContaining(mChunkFirstSample, i);
    out.chunkNumber = uint32_t(chunk + 1);
    out.descriptionIndex = mChunkDescription[chunk];
    if (t.constantSampleSize != 0)
    {
        out.size = t.constantSampleSize;
        // All samples before it in the chunk have the same size: the third sample of a chunk at
        // 4000, each 100 bytes long, is at 4200.
        out.fileOffset =
            t.chunkOffsets[chunk] + uint64_t(i - mChunkFirstSample[chunk]) * t.constantSampleSize;
    }
    else
    {
        out.size = t.sampleSizes[i];
        out.fileOffset = t.chunkOffsets[chunk] + mOffsetInChunk[i];
    }

    size_t run = RunContaining(mTimeRunFirstSample, i);
    out.duration = mTimeRunDuration[run];
    // With runs of 2 samples of 100 and 3 of 50, sample 4 is the second of its run and starts at
    // 200 + 50 = 250.
    out.decodeTime = mTimeRunStart[run] + uint64_t(i - mTimeRunFirstSample[run]) * mTimeRunDuration[run];

    // Stays 0 when the media has no composition offsets.
    out.compositionOffset = 0;
    if (!mOffsetRunFirstSample.empty())
        out.compositionOffset = mOffsetRunValue[RunContaining(mOffsetRunFirstSample, i)];

    // Without a sync table every sample counts as a sync sample; with one, the strictly rising
    // order checked by Build allows the binary search.
    out.isSync =
        !t.hasSyncSamples || std::binary_search(t.syncSamples.begin(), t.syncSamples.end(), sampleNumber);
    return true;
}

// Returns a one-based sample number, or 0 if the given sample does not exist.
uint32_t SampleTableIndex::LastSampleOfChunk(uint32_t sampleNumber) const
{
    if (!mTable || sampleNumber == 0 || sampleNumber > mSampleCount)
        return 0;
    // The chunk found is the last one starting at or before the sample: the next one starts after it.
    const size_t chunk = RunContaining(mChunkFirstSample, sampleNumber - 1);
    // The zero-based first sample of the next chunk equals the one-based number of the last sample
    // in this one: with chunks starting at 0 and 5, sample 3 gives 5.
    return chunk + 1 < mChunkFirstSample.size() ? std::min(mChunkFirstSample[chunk + 1], mSampleCount)
                                                : mSampleCount;
}

// Finds the sample whose decode interval contains the given time. Returns 0, which is no valid
// sample number, at or past the end and for media without samples.
uint32_t SampleTableIndex::SampleNumberAtTime(uint64_t decodeTime) const
{
    if (decodeTime >= mTotalDuration || mTimeRunStart.empty())
        return 0;
    // A run of zero duration starts at the same time as the run after it. The search takes the
    // later one, so the time lands on a sample that lasts.
    size_t run = RunContaining(mTimeRunStart, decodeTime);
    uint32_t duration = mTimeRunDuration[run];
    // With the runs 2 of 100 and 3 of 50, time 260 is (260 - 200) / 50 = 1 sample into the second
    // run, which gives 2 + 1 + 1 = sample 4.
    uint64_t within = duration == 0 ? 0 : (decodeTime - mTimeRunStart[run]) / duration;
    return uint32_t(mTimeRunFirstSample[run] + within + 1);
}

} // namespace QTFile
