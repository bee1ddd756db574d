// The 'moov' writer: movies made by ffmpeg read into the model, written back, read again into the same
// model, and opened by ffprobe with the same streams.
#include "WriterTestSupport.h"

#include "QuickTime/MovieFile/ByteSource.h"
#include "QuickTime/MovieFile/MovieFileReader.h"
#include "QuickTime/MovieFile/MovieFileWriter.h"

#include <gtest/gtest.h>

namespace
{
using namespace WriterTest;

// Compares two sample tables field by field. The ASSERTs on sizes protect the indexing after them;
// being fatal, they end this function but not its caller.
void ExpectSameTables(const QTFile::SampleTable& a, const QTFile::SampleTable& b)
{
    ASSERT_EQ(a.descriptions.size(), b.descriptions.size());
    for (size_t i = 0; i < a.descriptions.size(); ++i)
    {
        // The raw bytes must match too, so parts of a description that the model does not break
        // out into fields are still covered.
        EXPECT_EQ(a.descriptions[i].raw, b.descriptions[i].raw);
        EXPECT_EQ(a.descriptions[i].format, b.descriptions[i].format);
    }
    ASSERT_EQ(a.timeToSample.size(), b.timeToSample.size());
    for (size_t i = 0; i < a.timeToSample.size(); ++i)
    {
        EXPECT_EQ(a.timeToSample[i].count, b.timeToSample[i].count);
        EXPECT_EQ(a.timeToSample[i].duration, b.timeToSample[i].duration);
    }
    EXPECT_EQ(a.hasCompositionOffsets, b.hasCompositionOffsets);
    ASSERT_EQ(a.compositionOffsets.size(), b.compositionOffsets.size());
    for (size_t i = 0; i < a.compositionOffsets.size(); ++i)
        EXPECT_EQ(a.compositionOffsets[i].offset, b.compositionOffsets[i].offset);
    // Whether the table exists is compared apart from its contents, since the two say different
    // things: without a sync table each sample is a sync sample, while an empty one marks none.
    EXPECT_EQ(a.hasSyncSamples, b.hasSyncSamples);
    EXPECT_EQ(a.syncSamples, b.syncSamples);
    ASSERT_EQ(a.sampleToChunk.size(), b.sampleToChunk.size());
    for (size_t i = 0; i < a.sampleToChunk.size(); ++i)
    {
        EXPECT_EQ(a.sampleToChunk[i].firstChunk, b.sampleToChunk[i].firstChunk);
        EXPECT_EQ(a.sampleToChunk[i].samplesPerChunk, b.sampleToChunk[i].samplesPerChunk);
        EXPECT_EQ(a.sampleToChunk[i].descriptionIndex, b.sampleToChunk[i].descriptionIndex);
    }
    EXPECT_EQ(a.constantSampleSize, b.constantSampleSize);
    EXPECT_EQ(a.sampleCount, b.sampleCount);
    EXPECT_EQ(a.sampleSizes, b.sampleSizes);
    // Offsets count from the start of the file. They can be equal because the sample data does not
    // move: the new movie atom goes to the end and the old one keeps its space.
    EXPECT_EQ(a.chunkOffsets, b.chunkOffsets);
}

// Walks the movie header, then each track with its edits, references, media and data references.
// Count checks come before each indexed loop, and a mismatch in the number of tracks ends the
// comparison at once.
void ExpectSameModel(const QTFile::MovieModel& a, const QTFile::MovieModel& b)
{
    EXPECT_EQ(a.header.timeScale, b.header.timeScale);
    EXPECT_EQ(a.header.duration, b.header.duration);
    EXPECT_EQ(a.header.nextTrackId, b.header.nextTrackId);
    EXPECT_TRUE(a.header.matrix == b.header.matrix);
    ASSERT_EQ(a.userData.size(), b.userData.size());
    ASSERT_EQ(a.tracks.size(), b.tracks.size());
    for (size_t t = 0; t < a.tracks.size(); ++t)
    {
        SCOPED_TRACE("track " + std::to_string(t + 1));
        const QTFile::TrackModel& x = a.tracks[t];
        const QTFile::TrackModel& y = b.tracks[t];
        EXPECT_EQ(x.header.trackId, y.header.trackId);
        EXPECT_EQ(x.header.flags, y.header.flags);
        EXPECT_EQ(x.header.duration, y.header.duration);
        EXPECT_EQ(x.header.width, y.header.width);
        EXPECT_EQ(x.header.height, y.header.height);
        EXPECT_EQ(x.header.volume, y.header.volume);
        // Compared apart from the entries, so that a track without an edit list and one with an
        // empty list do not count as equal.
        EXPECT_EQ(x.hasEditList, y.hasEditList);
        ASSERT_EQ(x.edits.size(), y.edits.size());
        for (size_t e = 0; e < x.edits.size(); ++e)
        {
            EXPECT_EQ(x.edits[e].trackDuration, y.edits[e].trackDuration);
            EXPECT_EQ(x.edits[e].mediaTime, y.edits[e].mediaTime);
            EXPECT_EQ(x.edits[e].mediaRate, y.edits[e].mediaRate);
        }
        ASSERT_EQ(x.references.size(), y.references.size());
        for (size_t r = 0; r < x.references.size(); ++r)
        {
            EXPECT_EQ(x.references[r].type, y.references[r].type);
            EXPECT_EQ(x.references[r].trackIds, y.references[r].trackIds);
        }
        EXPECT_EQ(x.media.header.timeScale, y.media.header.timeScale);
        EXPECT_EQ(x.media.header.duration, y.media.header.duration);
        EXPECT_EQ(x.media.header.language, y.media.header.language);
        EXPECT_EQ(x.media.handler.componentSubtype, y.media.handler.componentSubtype);
        EXPECT_EQ(x.media.handler.name, y.media.handler.name);
        EXPECT_EQ(x.media.infoHeader.kind, y.media.infoHeader.kind);
        EXPECT_EQ(x.media.infoHeader.hasTimecodeInfo, y.media.infoHeader.hasTimecodeInfo);
        ASSERT_EQ(x.media.dataReferences.size(), y.media.dataReferences.size());
        for (size_t d = 0; d < x.media.dataReferences.size(); ++d)
        {
            EXPECT_EQ(x.media.dataReferences[d].type, y.media.dataReferences[d].type);
            EXPECT_EQ(x.media.dataReferences[d].flags, y.media.dataReferences[d].flags);
            EXPECT_EQ(x.media.dataReferences[d].data, y.media.dataReferences[d].data);
        }
        // A fatal failure inside this call returns here, so the remaining checks and tracks are
        // still compared.
        ExpectSameTables(x.media.sampleTable, y.media.sampleTable);
        EXPECT_EQ(x.userData.size(), y.userData.size());
    }
}

// The file with its movie atom turned into 'free' and the written one appended.
std::vector<uint8_t> WithWrittenMovie(std::vector<uint8_t> file, const QTFile::MovieModel& model)
{
    size_t at = size_t(model.movieAtomOffset);
    // The offset points at the atom's size field and the type follows 4 bytes later. For an atom
    // at 5000 bytes 5004 to 5007 change. The size stays, so a reader skips exactly the old atom
    // and nothing behind it moves.
    std::memcpy(file.data() + at + 4, "free", 4);
    std::vector<uint8_t> moov = QTFile::WriteMovieAtom(model);
    file.insert(file.end(), moov.begin(), moov.end());
    return file;
}

class WrittenMovieAtom : public testing::TestWithParam<FfmpegMovie>
{
};

TEST_P(WrittenMovieAtom, ReadsBackIntoTheSameModelAndOpensInFfprobe)
{
    TempDir folder;
    std::string source = MakeFfmpegMovie(folder.Path(), GetParam());
    // An empty path means that the source movie could not be made, and there is nothing to
    // compare.
    ASSERT_FALSE(source.empty());
    QTFile::MovieModel original;
    ASSERT_TRUE(QTFile::ReadMovieFile(source, original).Ok());

    std::vector<uint8_t> rewritten = WithWrittenMovie(ReadAll(source), original);
    // This source reads from memory, so the result is parsed once before it is written to disk for
    // ffprobe.
    QTFile::MemoryByteSource bytes(rewritten.data(), rewritten.size());
    QTFile::MovieModel again;
    QTFile::MovieFileError error = QTFile::ReadMovie(bytes, again);
    ASSERT_TRUE(error.Ok()) << error.detail;
    ExpectSameModel(original, again);

    // The prefix goes in front of the fixture's name, which keeps the file extension.
    std::string copy = folder.File(std::string("rewritten-") + GetParam().name);
    ASSERT_TRUE(WriteFile(copy, rewritten));
    std::string entries = "stream=codec_tag_string,nb_frames,duration_ts";
    EXPECT_EQ(Probe(copy, entries), Probe(source, entries));
    // Two failed probes could give equal output, so the text must also contain the codec expected
    // for the fixture.
    EXPECT_NE(Probe(copy, entries).find(GetParam().videoCodec), std::string::npos);
}

std::vector<FfmpegMovie> QuickTimeFixtures()
{
    std::vector<FfmpegMovie> out;
    // Only fixtures with .mov in their name go through the round trip.
    for (const FfmpegMovie& m : FfmpegMovies())
        if (std::string(m.name).find(".mov") != std::string::npos)
            out.push_back(m);
    return out;
}

INSTANTIATE_TEST_SUITE_P(FfmpegMovies, WrittenMovieAtom, testing::ValuesIn(QuickTimeFixtures()),
                         [](const testing::TestParamInfo<FfmpegMovie>& info)
                         {
                             std::string name = info.param.name;
                             // googletest allows only letters, digits and underscores in these
                             // names, so the name is cut at its first dot. Two fixtures with the
                             // same text before the dot would clash.
                             return name.substr(0, name.find('.'));
                         });

// Offsets past 4 GiB need 'co64'; the reader gives the same offsets back.
TEST(WrittenMovieAtom, UsesSixtyFourBitChunkOffsetsOnlyWhenAnOffsetNeedsThem)
{
    TempDir folder;
    std::string source = MakeFfmpegMovie(folder.Path(), FfmpegMovies()[0]);
    ASSERT_FALSE(source.empty());
    QTFile::MovieModel model;
    ASSERT_TRUE(QTFile::ReadMovieFile(source, model).Ok());
    // Looks for the four characters anywhere in the written bytes and does not parse atoms. The
    // type must have at least four characters.
    auto hasAtom = [](const std::vector<uint8_t>& moov, const char* type)
    { return std::search(moov.begin(), moov.end(), type, type + 4) != moov.end(); };
    std::vector<uint8_t> small = QTFile::WriteMovieAtom(model);
    EXPECT_TRUE(hasAtom(small, "stco"));
    EXPECT_FALSE(hasAtom(small, "co64"));

    // 5 << 30 is 5 GiB, more than the 4 GiB a 32-bit offset can express. Only the number in the
    // model changes, so no file of that size is needed; this model is written but never used to
    // read samples.
    model.tracks[0].media.sampleTable.chunkOffsets.back() += uint64_t(5) << 30;
    std::vector<uint8_t> large = QTFile::WriteMovieAtom(model);
    EXPECT_TRUE(hasAtom(large, "co64"));
    // The search covers the whole movie atom, so not one table with 32-bit offsets may remain in
    // it.
    EXPECT_FALSE(hasAtom(large, "stco"));
}
} // namespace
