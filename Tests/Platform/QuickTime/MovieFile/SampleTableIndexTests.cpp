// Per-sample facts from sample tables built by hand: chunk runs, time runs, composition offsets, sync
// samples; and the disagreements between tables that must be errors.
#include "QuickTime/MovieFile/SampleTableIndex.h"

#include <gtest/gtest.h>

#include <functional>

using namespace QTFile;

namespace
{

// Seven samples in three chunks (3, 3, 1), B-frame style reordering, sync samples 1 and 4.
MediaModel ReorderedMedia()
{
    // Returns a fresh media whose tables agree with one another, so a test can change one thing
    // and know that the result comes from that change.
    MediaModel media;
    media.header.timeScale = 3000;
    SampleDescription d;
    d.format = MakeFourCC("avc1");
    d.dataRefIndex = 1;
    // Two identical descriptions, so that the second chunk run has an index 2 to refer to.
    media.sampleTable.descriptions = {d, d};
    DataReference self;
    self.type = MakeFourCC("alis");
    // Flag 1 says the samples are in this file, which makes Build hold them to the file size.
    // Tests set it to 0 to switch that check off.
    self.flags = 1;
    media.dataReferences = {self};
    SampleTable& t = media.sampleTable;
    t.sampleCount = 7;
    t.sampleSizes = {100, 10, 20, 90, 11, 21, 5};
    // Pairs of count and duration: 6 * 100 + 0 * 7 + 1 * 50 = 650. The run with count 0 covers no
    // samples and must neither add time nor stop the walk.
    t.timeToSample = {{6, 100}, {0, 7}, {1, 50}};
    t.hasCompositionOffsets = true;
    // The counts 1 + 2 + 1 + 3 cover the seven samples, and the last three have a negative offset,
    // so the value must be kept signed.
    t.compositionOffsets = {{1, 100}, {2, 0}, {1, 300}, {3, -100}};
    t.hasSyncSamples = true;
    t.syncSamples = {1, 4};
    // Each run is first chunk, samples per chunk and description. The first run holds until the
    // next one begins, so chunks 1 and 2 have three samples each and chunk 3 has one: 3 + 3 + 1 =
    // 7.
    t.sampleToChunk = {{1, 3, 1}, {3, 1, 2}};
    t.chunkOffsets = {1000, 2000, 3000};
    return media;
}

} // namespace

TEST(SampleTableIndex, ComputesOffsetSizeTimesSyncAndDescriptionOfEverySample)
{
    MediaModel media = ReorderedMedia();
    SampleTableIndex index;
    MovieFileError error = SampleTableIndex::Build(media, 10000, index);
    ASSERT_TRUE(error.Ok()) << error.Message();
    EXPECT_EQ(index.SampleCount(), 7u);
    EXPECT_EQ(index.TotalDuration(), 650u);

    struct Expected
    {
        uint64_t offset;
        uint32_t size;
        uint64_t decodeTime;
        int32_t compositionOffset;
        uint32_t duration;
        bool sync;
        uint32_t description;
        uint32_t chunk;
        uint32_t lastOfChunk;
    };
    // An offset is the chunk's offset plus the sizes of the samples before it in that chunk.
    // Sample 3 is at 1000 + 100 + 10 = 1110 and sample 6 at 2000 + 90 + 11 = 2101.
    const Expected expected[] = {
        {1000, 100, 0, 100, 100, true, 1, 1, 3},    {1100, 10, 100, 0, 100, false, 1, 1, 3},
        {1110, 20, 200, 0, 100, false, 1, 1, 3},    {2000, 90, 300, 300, 100, true, 1, 2, 6},
        {2090, 11, 400, -100, 100, false, 1, 2, 6}, {2101, 21, 500, -100, 100, false, 1, 2, 6},
        {3000, 5, 600, -100, 50, false, 2, 3, 7},
    };
    for (uint32_t n = 1; n <= 7; ++n)
    {
        SCOPED_TRACE("sample " + std::to_string(n));
        const Expected& e = expected[n - 1];
        SampleInfo s;
        ASSERT_TRUE(index.Sample(n, s));
        EXPECT_EQ(s.fileOffset, e.offset);
        EXPECT_EQ(s.size, e.size);
        EXPECT_EQ(s.decodeTime, e.decodeTime);
        EXPECT_EQ(s.compositionOffset, e.compositionOffset);
        EXPECT_EQ(s.duration, e.duration);
        EXPECT_EQ(s.isSync, e.sync);
        EXPECT_EQ(s.descriptionIndex, e.description);
        EXPECT_EQ(s.chunkNumber, e.chunk);
        // The argument is a sample number, not a chunk number: samples 4, 5 and 6 share chunk 2
        // and all give 6.
        EXPECT_EQ(index.LastSampleOfChunk(n), e.lastOfChunk);
    }
    SampleInfo none;
    // Samples are numbered from 1 to 7, so both neighbours of that range are refused.
    // LastSampleOfChunk answers 0 for them, which is never a valid sample number.
    EXPECT_FALSE(index.Sample(0, none));
    EXPECT_FALSE(index.Sample(8, none));
    EXPECT_EQ(index.LastSampleOfChunk(0), 0u);
    EXPECT_EQ(index.LastSampleOfChunk(8), 0u);
}

TEST(SampleTableIndex, FindsTheSampleAtADecodeTime)
{
    MediaModel media = ReorderedMedia();
    SampleTableIndex index;
    ASSERT_TRUE(SampleTableIndex::Build(media, 10000, index).Ok());
    // A sample covers its start time but not its end: 99 is still sample 1 and 100 is already
    // sample 2. Time 600 must step over the empty time run to reach sample 7, and 650, the total
    // duration, is past the end and gives 0.
    const std::pair<uint64_t, uint32_t> cases[] = {{0, 1},   {99, 1},  {100, 2}, {599, 6},
                                                   {600, 7}, {649, 7}, {650, 0}, {100000, 0}};
    for (const auto& [time, sample] : cases)
        EXPECT_EQ(index.SampleNumberAtTime(time), sample) << "time " << time;
}

TEST(SampleTableIndex, NoSyncTableMeansEverySampleIsSyncAndFixedSizesNeedNoTable)
{
    MediaModel media = ReorderedMedia();
    SampleTable& t = media.sampleTable;
    t.hasSyncSamples = false;
    t.syncSamples.clear();
    t.sampleSizes.clear();
    t.constantSampleSize = 4;
    SampleTableIndex index;
    ASSERT_TRUE(SampleTableIndex::Build(media, 10000, index).Ok());
    SampleInfo s;
    ASSERT_TRUE(index.Sample(6, s));
    EXPECT_TRUE(s.isSync);
    EXPECT_EQ(s.size, 4u);
    // Sample 6 is the third in chunk 2, so two samples of 4 bytes come before it: 2000 + 2 * 4 =
    // 2008.
    EXPECT_EQ(s.fileOffset, 2008u);
}

TEST(SampleTableIndex, HugeSampleCountsCostNothingUntilTheyMeetTheFile)
{
    // Four billion one-byte samples in one chunk: checked by arithmetic, not one by one.
    MediaModel media = ReorderedMedia();
    SampleTable& t = media.sampleTable;
    // Fits an unsigned 32-bit count but not a signed one, and would make any per-sample loop or
    // table very expensive.
    t.sampleCount = 4000000000u;
    t.sampleSizes.clear();
    t.constantSampleSize = 1;
    t.timeToSample = {{4000000000u, 1}};
    // The lists themselves still describe seven samples. With the flags off they are ignored,
    // otherwise their counts would clash with four billion.
    t.hasCompositionOffsets = false;
    t.hasSyncSamples = false;
    t.sampleToChunk = {{1, 4000000000u, 1}};
    t.chunkOffsets = {16};
    SampleTableIndex index;
    MovieFileError error = SampleTableIndex::Build(media, 1000000, index);
    EXPECT_EQ(error.kind, MovieFileErrorKind::SampleOutsideFile) << error.Message();

    // With the data in another file the same table is fine, and its last sample is where it should be.
    media.dataReferences[0].flags = 0;
    ASSERT_TRUE(SampleTableIndex::Build(media, 1000000, index).Ok());
    SampleInfo last;
    ASSERT_TRUE(index.Sample(4000000000u, last));
    // With one-byte samples the last one lies 3999999999 bytes after the chunk start at 16. Its
    // decode time is the same number, because each sample also lasts one unit.
    EXPECT_EQ(last.fileOffset, 16u + 3999999999u);
    EXPECT_EQ(last.decodeTime, 3999999999u);
}

TEST(SampleTableIndex, TablesThatDisagreeAreErrors)
{
    struct Case
    {
        const char* name;
        std::function<void(MediaModel&)> change;
        MovieFileErrorKind kind;
        FourCC table;
    };
    // Each change breaks one rule by a small margin where it can. Raising the first time count to
    // 7 gives 7 + 0 + 1 = 8 samples, two samples in chunk 3 give 3 + 3 + 2 = 8, and a last chunk
    // at 9996 with 5 bytes ends at 10001, one byte past the file.
    const std::vector<Case> cases = {
        {"size table shorter than the count", [](MediaModel& m) { m.sampleTable.sampleSizes.pop_back(); },
         MovieFileErrorKind::CountsDisagree, MakeFourCC("stsz")},
        {"times for too many samples", [](MediaModel& m) { m.sampleTable.timeToSample[0].count = 7; },
         MovieFileErrorKind::CountsDisagree, MakeFourCC("stts")},
        {"composition offsets for too few samples",
         [](MediaModel& m) { m.sampleTable.compositionOffsets.pop_back(); },
         MovieFileErrorKind::CountsDisagree, MakeFourCC("ctts")},
        {"sync sample 0", [](MediaModel& m) { m.sampleTable.syncSamples = {0}; },
         MovieFileErrorKind::BadValue, MakeFourCC("stss")},
        {"sync samples out of order",
         [](MediaModel& m) {
             m.sampleTable.syncSamples = {4, 1};
         },
         MovieFileErrorKind::BadValue, MakeFourCC("stss")},
        {"partial sync sample beyond the last", [](MediaModel& m) { m.sampleTable.partialSyncSamples = {8}; },
         MovieFileErrorKind::BadValue, MakeFourCC("stps")},
        {"first chunk run not at chunk 1",
         [](MediaModel& m) { m.sampleTable.sampleToChunk[0].firstChunk = 2; }, MovieFileErrorKind::BadValue,
         MakeFourCC("stsc")},
        {"chunk runs out of order", [](MediaModel& m) { m.sampleTable.sampleToChunk[1].firstChunk = 1; },
         MovieFileErrorKind::BadValue, MakeFourCC("stsc")},
        {"chunk run past the last chunk",
         [](MediaModel& m) { m.sampleTable.sampleToChunk[1].firstChunk = 9; }, MovieFileErrorKind::BadValue,
         MakeFourCC("stsc")},
        {"chunks hold more samples than there are",
         [](MediaModel& m) { m.sampleTable.sampleToChunk[1].samplesPerChunk = 2; },
         MovieFileErrorKind::CountsDisagree, MakeFourCC("stsc")},
        {"no chunk runs", [](MediaModel& m) { m.sampleTable.sampleToChunk.clear(); },
         MovieFileErrorKind::CountsDisagree, MakeFourCC("stsc")},
        {"description 3 of 2", [](MediaModel& m) { m.sampleTable.sampleToChunk[1].descriptionIndex = 3; },
         MovieFileErrorKind::BadValue, MakeFourCC("stsc")},
        {"data reference 2 of 1", [](MediaModel& m) { m.sampleTable.descriptions[1].dataRefIndex = 2; },
         MovieFileErrorKind::BadValue, MakeFourCC("stsd")},
        {"last chunk past the file", [](MediaModel& m) { m.sampleTable.chunkOffsets[2] = 9996; },
         MovieFileErrorKind::SampleOutsideFile, MakeFourCC("stco")},
        {"chunk end overflows 64 bits",
         [](MediaModel& m)
         {
             m.sampleTable.chunkOffsets64 = true;
             // The first sample alone is 100 bytes, so adding it to this offset wraps past 64
             // bits. A check that compared only the wrapped sum would see a small,
             // harmless-looking end.
             m.sampleTable.chunkOffsets[0] = UINT64_MAX - 50;
             // The overflow must be an error even for data in another file, where the file size is
             // not compared.
             m.dataReferences[0].flags = 0;
         },
         MovieFileErrorKind::SampleOutsideFile, MakeFourCC("co64")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MediaModel media = ReorderedMedia();
        c.change(media);
        SampleTableIndex index;
        MovieFileError error = SampleTableIndex::Build(media, 10000, index);
        EXPECT_EQ(error.kind, c.kind) << error.Message();
        // The kind alone is not enough, since several cases share one. The atom shows that the
        // intended check fired and not an earlier one.
        EXPECT_EQ(error.atom, c.table) << error.Message();
    }
}
