// Native samples and DV 24p compile: -9461 outside and inside 24p compile, the 2:3 cadence with its pulldown
// packs as the importer reads them, the split-frame merge, and whole 120000-byte samples.
#include "VideoTestSupport.h"

#include "Pixmill/Pixmill.h"
#include "import/CDVFrame.h"

namespace
{
using namespace VideoTest;
using KestrelServer::QTStartExportData;
using KestrelServer::Export::kDVFrameBytes;

// Sends DV frames through a session and checks the samples that result, either in the recorder's
// list of calls or in the finished movie. DV24p makes the settings, and Start readies a
// SessionMovie before its first CompressVideoFrame. ReadPulldown reads the pulldown data of one
// sample. WrittenSamples cuts the samples out of the file, so a test calls Finish before it. The
// session's frame counter carries over between calls, so a sample's place in the cadence depends
// on what was written before it.
QTStartExportData DV24p(bool split)
{
    QTStartExportData params = NativeDV();
    params.m24pCompile = true;
    params.mDo24pSplitFrameEncode = split;
    return params;
}

// Starts the session as the export's start does for 24p compile.
void Start(SessionMovie& movie)
{
    ASSERT_EQ(movie.Created(), noErr);
    ASSERT_EQ(movie.Session().StartVideo(), 0);
    // Both work buffers get room for one full DV frame before any frame is written; the test sizes
    // them itself, after StartVideo.
    movie.Access().DVFrameCopy().assign(kDVFrameBytes, 0);
    movie.Access().DVMergedFrame().assign(kDVFrameBytes, 0);
}

// The cadence index and value of a frame's pulldown pack, as the importer reads them.
struct Pulldown
{
    bool present = false;
    bool advanced = false;
    int32_t index = -1;
    int cadence = -1;
};
// The flag and index come from CDVFrame's own readers, while the cadence is picked out of the raw
// packs.
Pulldown ReadPulldown(std::vector<uint8_t> bytes)
{
    Pulldown p;
    CDVFrame view(bytes.data(), uint32_t(bytes.size()));
    p.present = view.GetPulldown(p.advanced);
    p.index = view.GetPulldownStartIndex();
    // Stops at the first pack of type 0x64, because its low two bits give 0 to 3 and so end the
    // search for a negative cadence. When no such pack exists, the cadence stays -1.
    for (int n = 0; n < CDVFrame::kVauxPacks && p.cadence < 0; ++n)
    {
        uint8_t type = 0;
        uint32_t data = 0;
        if (view.ReadPack(CDVFrame::kVAUX, 0, n, type, data) && type == 0x64)
            p.cadence = int(data & 0x03);
    }
    return p;
}

// Samples of the written movie, read back from the file where ffprobe says they are.
std::vector<std::vector<uint8_t>> WrittenSamples(const std::string& path)
{
    const std::vector<uint8_t> file = ReadFile(path);
    std::vector<std::vector<uint8_t>> samples;
    // Packets without a position or reaching past the end of the file are left out, so they show
    // up as a wrong sample count in the test.
    for (const Packet& packet : ProbePackets(path))
        if (packet.pos >= 0 && size_t(packet.pos + packet.size) <= file.size())
            samples.emplace_back(file.begin() + packet.pos, file.begin() + packet.pos + packet.size);
    return samples;
}

// The answer -9461 gives 0 outside 24p compile but 4 inside it, while -34 gives 4 in both modes.
// The single recorded call in each row shows that a failed write is not tried again.
TEST(WriteDVFrame, OutsideTwentyFourPCompileQuickTime9461CountsAsSuccess)
{
    struct Case
    {
        bool compile24p;
        OSErr answer;
        int32_t result;
    };
    TempDir folder;
    const auto dv = MakeDVFrames(folder, "testsrc", 1);
    ASSERT_EQ(dv.size(), 1u);
    for (const Case& c : {Case{false, -9461, 0}, Case{false, -34, 4}, Case{false, -50, 4},
                          Case{true, -9461, 4}, Case{true, -34, 4}})
    {
        SCOPED_TRACE(std::to_string(c.compile24p) + " " + std::to_string(c.answer));
        QTStartExportData params = DV24p(false);
        params.m24pCompile = c.compile24p;
        SessionMovie movie(folder.File("answer.mov"), params);
        Start(movie);
        Recorder().failures[0] = c.answer;
        auto frame = MakeSampleFrame(tarnmediatypes::kPixelFormat_NTSCDV25, 720, 480, dv[0]);
        EXPECT_EQ(movie.Session().CompressVideoFrame(frame, 0, 1), c.result);
        EXPECT_EQ(Recorder().calls.size(), 1u);
    }
}

TEST(WriteDVFrame, FiveFramesInTwentyFourPCompileMakeSixSamplesWithTheCadence)
{
    TempDir folder;
    const auto dv = MakeDVFrames(folder, "testsrc", 5);
    ASSERT_EQ(dv.size(), 5u);
    SessionMovie movie(folder.File("24p.mov"), DV24p(false));
    Start(movie);
    for (uint32_t i = 0; i < 5; ++i)
    {
        // A buffer larger than a DV frame still gives 120000-byte samples.
        std::vector<uint8_t> padded = dv[i];
        padded.resize(kDVFrameBytes + 4096, 0xAB);
        auto frame = MakeSampleFrame(tarnmediatypes::kPixelFormat_NTSCDV25, 720, 480, padded);
        ASSERT_EQ(movie.Session().CompressVideoFrame(frame, i, 1), 0) << i;
    }
    // Counts samples, not client frames: the third frame is written twice, so five frames bring
    // the counter to 6.
    EXPECT_EQ(movie.Access().DVFrameCounter(), 6);
    ASSERT_EQ(movie.Finish(), noErr);

    const auto samples = WrittenSamples(movie.Path());
    ASSERT_EQ(samples.size(), 6u);
    // Four client frames fill five samples. Samples 2 and 3 both come from client frame 2, and the
    // sixth sample starts the next round at index 0 with client frame 4.
    const int sourceFrame[6] = {0, 1, 2, 2, 3, 4};
    const int32_t index[6] = {0, 1, 2, 3, 4, 0};
    const int cadence[5] = {2, 2, 1, 1, 2};
    for (size_t k = 0; k < samples.size(); ++k)
    {
        SCOPED_TRACE(k);
        ASSERT_EQ(samples[k].size(), kDVFrameBytes);
        const Pulldown p = ReadPulldown(samples[k]);
        EXPECT_TRUE(p.present);
        EXPECT_TRUE(p.advanced);
        EXPECT_EQ(p.index, index[k]);
        EXPECT_EQ(p.cadence, cadence[index[k]]);
        // The picture is the client frame's: only packs differ, so most bytes are equal.
        size_t same = 0;
        for (size_t b = 0; b < kDVFrameBytes; ++b)
            same += samples[k][b] == dv[size_t(sourceFrame[k])][b];
        // More than 118800 of the 120000 bytes must match, which leaves fewer than 1200 for the
        // rewritten packs.
        EXPECT_GT(same, kDVFrameBytes * 99 / 100);
    }
    EXPECT_EQ(ProbeStream(movie.Path()).at("codec_name"), "dvvideo");
}

// One call with count 3 must act like three calls with count 1: the third repetition lands on
// position 2 and yields two samples, so there are four, with indexes 0 to 3.
TEST(WriteDVFrame, ARepeatedClientFrameAdvancesTheCadenceLikeNewFrames)
{
    TempDir folder;
    const auto dv = MakeDVFrames(folder, "testsrc", 1);
    ASSERT_EQ(dv.size(), 1u);
    SessionMovie movie(folder.File("repeat.mov"), DV24p(false));
    Start(movie);
    auto frame = MakeSampleFrame(tarnmediatypes::kPixelFormat_NTSCDV25, 720, 480, dv[0]);
    ASSERT_EQ(movie.Session().CompressVideoFrame(frame, 0, 3), 0);
    EXPECT_EQ(movie.Access().DVFrameCounter(), 4); // positions 0, 1 and 2 (two samples)
    ASSERT_EQ(Recorder().calls.size(), 4u);
    for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(ReadPulldown(Recorder().calls[k].bytes).index, int32_t(k));
}

// Mean luma of the even and of the odd rows of a decoded DV sample.
std::pair<double, double> RowParityLuma(const std::vector<uint8_t>& sample, const TempDir& folder)
{
    const std::string in = folder.File("merged.dv");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(sample.data()), long(sample.size()));
    const std::string out = folder.File("merged.gray");
    if (RunCommand("ffmpeg -v error -y -f dv -i '" + in + "' -f rawvideo -pix_fmt gray '" + out + "'") != 0)
        return {-1, -1};
    const std::vector<uint8_t> luma = ReadFile(out);
    if (luma.size() != 720u * 480u)
        return {-1, -1};
    double even = 0, odd = 0;
    for (size_t y = 0; y < 480; ++y)
        for (size_t x = 0; x < 720; ++x)
            (y % 2 ? odd : even) += luma[y * 720 + x];
    return {even / (240.0 * 720.0), odd / (240.0 * 720.0)};
}

TEST(WriteDVFrame, SplitFrameEncodeWritesTheFieldMergeOfTheSecondAndThirdFrames)
{
    TempDir folder;
    const auto white = MakeDVFrames(folder, "color=white", 1, "white.dv");
    const auto black = MakeDVFrames(folder, "color=black", 1, "black.dv");
    ASSERT_EQ(white.size(), 1u);
    ASSERT_EQ(black.size(), 1u);
    SessionMovie movie(folder.File("split.mov"), DV24p(true));
    Start(movie);
    // Neighbouring frames differ in brightness, so a sample merged from two of them shows
    // alternating light and dark rows.
    const std::vector<std::vector<uint8_t>>* client[4] = {&black, &white, &black, &white};
    for (uint32_t i = 0; i < 4; ++i)
    {
        auto frame = MakeSampleFrame(tarnmediatypes::kPixelFormat_NTSCDV25, 720, 480, (*client[i])[0]);
        ASSERT_EQ(movie.Session().CompressVideoFrame(frame, i, 1), 0) << i;
    }
    ASSERT_EQ(movie.Finish(), noErr);
    const auto samples = WrittenSamples(movie.Path());
    ASSERT_EQ(samples.size(), 5u);
    for (size_t k = 0; k < samples.size(); ++k)
        EXPECT_EQ(ReadPulldown(samples[k]).index, int32_t(k));

    // The third sample: its lower (first) field from the second client frame (white), its upper field from
    // the third (black). The fourth sample is the third client frame itself.
    const auto merged = RowParityLuma(samples[2], folder);
    EXPECT_GT(merged.second, 200.0);
    EXPECT_LT(merged.first, 40.0);
    // The samples on either side of the merge must be whole frames: sample 3 is dark in both row
    // sets and sample 1 bright in both.
    const auto third = RowParityLuma(samples[3], folder);
    EXPECT_LT(third.first, 40.0);
    EXPECT_LT(third.second, 40.0);
    const auto second = RowParityLuma(samples[1], folder);
    EXPECT_GT(second.first, 200.0);
    EXPECT_GT(second.second, 200.0);
}

// Half a DV frame, 60000 bytes, gives 4, the same result as a failed write. The counter stays at
// 0, so a refused frame does not use up a cadence position.
TEST(WriteDVFrame, AShortBufferInTwentyFourPCompileIsRefusedWithoutWriting)
{
    TempDir folder;
    const auto dv = MakeDVFrames(folder, "testsrc", 1);
    ASSERT_EQ(dv.size(), 1u);
    SessionMovie movie(folder.File("short.mov"), DV24p(false));
    Start(movie);
    std::vector<uint8_t> truncated(dv[0].begin(), dv[0].begin() + 60000);
    auto frame = MakeSampleFrame(tarnmediatypes::kPixelFormat_NTSCDV25, 720, 480, truncated);
    EXPECT_EQ(movie.Session().CompressVideoFrame(frame, 0, 1), 4);
    EXPECT_TRUE(Recorder().calls.empty());
    EXPECT_EQ(movie.Access().DVFrameCounter(), 0);
}
} // namespace
