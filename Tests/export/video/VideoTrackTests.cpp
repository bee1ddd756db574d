// The export's video track: native and compressed starts, the trial encode that gives the track its
// description, ProRes sample-table mode (samples per table, 4096-byte chunk starts), and what an encoded
// frame that cannot be written leaves in the result code.
#include "VideoTestSupport.h"

#include "QuickTime/ComponentRegistry.h"

namespace
{
using namespace VideoTest;
using KestrelServer::QTStartExportData;

// Checks how an export session starts its video track and how frames then reach the movie. A
// SessionMovie wraps a session with its output file: Created must answer noErr before StartVideo,
// and frames are compressed only after StartVideo has returned 0. Access opens the session's inner
// state to the checks, and some tests also change that state between steps. Recorder logs the
// calls that add samples to the media and can make one of them fail. Sample-table mode goes around
// those calls, so its result is read back from the finished file with probes.
OSType DataFormatOf(ImageDescriptionHandle description)
{
    return description ? OSType((**description).cType) : 0;
}

// A failed count is treated like an absent extension, so a false result does not tell the two
// apart.
bool HasExtension(ImageDescriptionHandle description, OSType type)
{
    long count = 0;
    return CountImageDescriptionExtensionType(description, type, &count) == noErr && count > 0;
}

// A native start has no encoder to ask for a description, so a codec without a built-in one stops
// StartVideo with 19 and the session is left without a description.
TEST(StartVideo, NativeExportOfACodecWithoutBuiltInDescriptionFailsWith19)
{
    TempDir folder;
    for (OSType codec : {C("apcn"), C("avc1"), C("jpeg")})
    {
        QTStartExportData params = NativeDV();
        params.mVideoCodecFourCC = codec;
        SessionMovie movie(folder.File("native.mov"), params);
        ASSERT_EQ(movie.Created(), noErr);
        EXPECT_EQ(movie.Session().StartVideo(), 19);
        EXPECT_EQ(movie.Access().VideoDescription(), nullptr);
    }
}

TEST(StartVideo, NativeDVGetsTheBuiltInDescriptionWithPixelAspectAndGamma)
{
    TempDir folder;
    SessionMovie movie(folder.File("dv.mov"), NativeDV());
    ASSERT_EQ(movie.Created(), noErr);
    ASSERT_EQ(movie.Session().StartVideo(), 0);
    ImageDescriptionHandle description = movie.Access().VideoDescription();
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(DataFormatOf(description), C("dvc "));
    EXPECT_EQ((**description).width, 720);
    EXPECT_EQ((**description).height, 480);
    // The extension comes back in a new handle owned by the caller, which is why the test disposes
    // of it once the bytes are compared.
    Handle pasp = nullptr;
    ASSERT_EQ(GetImageDescriptionExtension(description, &pasp, C("pasp"), 1), noErr);
    // The size has to be settled before the memcmp below, which reads eight bytes whatever the
    // handle holds.
    ASSERT_EQ(GetHandleSize(pasp), 8);
    // Two 32-bit big-endian numbers, horizontal spacing first: 10 and then 11, for a pixel aspect
    // of 10:11.
    const uint8_t expected[8] = {0, 0, 0, 10, 0, 0, 0, 11};
    EXPECT_EQ(std::memcmp(*pasp, expected, 8), 0);
    DisposeHandle(pasp);
    EXPECT_TRUE(HasExtension(description, C("gama")));
    EXPECT_FALSE(movie.Access().UseSampleTable());
    // Native frames are not encoded, so no compression session may exist, whereas the compressed
    // starts below require one.
    EXPECT_EQ(movie.Access().CompressionSession(), nullptr);
}

TEST(StartVideo, CompressedExportTakesTheTrialFramesDescriptionAndWritesNothing)
{
    TempDir folder;
    // One codec for each way of writing: jpeg adds samples through the recorded calls, while apcn
    // goes through the sample table.
    for (OSType codec : {C("jpeg"), C("apcn")})
    {
        QTStartExportData params = Compressed(codec);
        params.mPixelAspectNum = 10;
        params.mPixelAspectDen = 11;
        SessionMovie movie(folder.File("trial.mov"), params);
        ASSERT_EQ(movie.Created(), noErr);
        ASSERT_EQ(movie.Session().StartVideo(), 0);
        ASSERT_NE(movie.Access().CompressionSession(), nullptr);
        ImageDescriptionHandle description = movie.Access().VideoDescription();
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(DataFormatOf(description), codec);
        EXPECT_EQ((**description).width, 320);
        EXPECT_EQ((**description).height, 240);
        EXPECT_TRUE(HasExtension(description, C("pasp")));
        EXPECT_TRUE(Recorder().calls.empty());
        // An empty recorder proves little for apcn, because sample-table writes never reach it.
        // Asking the media for its own count shows that the trial frame was not kept in either
        // mode.
        EXPECT_EQ(GetMediaSampleCount(movie.Access().VideoMedia()), 0);
    }
}

// The two sessions differ only in codec, so the sample table seen for apcn and not for jpeg is
// chosen by codec. The upper limit must be above 0 for a table to take any frame.
TEST(StartVideo, ProResWithoutFlushIntervalWritesThroughTheSampleTable)
{
    TempDir folder;
    SessionMovie prores(folder.File("prores.mov"), Compressed(C("apcn")));
    ASSERT_EQ(prores.Created(), noErr);
    ASSERT_EQ(prores.Session().StartVideo(), 0);
    EXPECT_TRUE(prores.Access().UseSampleTable());
    EXPECT_GT(prores.Access().MaxSamplesPerTable(), 0);

    SessionMovie jpeg(folder.File("jpeg.mov"), Compressed(C("jpeg")));
    ASSERT_EQ(jpeg.Created(), noErr);
    ASSERT_EQ(jpeg.Session().StartVideo(), 0);
    EXPECT_FALSE(jpeg.Access().UseSampleTable());
}

// One row gives what the codec component reports and what the session should derive from it. The
// last two numbers are compared only when useSampleTable is true, so the zeros in the row without
// a component are not checked.
struct TableSizeCase
{
    const char* name;
    bool registered;
    long preferredChunkSize;
    long maxCompressionSize;
    bool useSampleTable;
    int32_t chunkSize;
    int32_t samplesPerTable;
};

TEST(StartSampleTableMode, SamplesPerTableAreTheCodecsChunkOverItsLargestFrame)
{
    // The count is the chunk size divided by the largest frame, rounded down: 2000000 / 300000
    // gives 6 and 4000000 / 300000 gives 13. A missing chunk size is replaced by 4000000. Without
    // a frame bound the count is 10, and it is also 10 where the division gives just 1. The 6 in
    // the first row shows that 10 is not a general minimum.
    const TableSizeCase cases[] = {
        {"chunk 2000000, frame 300000", true, 2000000, 300000, true, 2000000, 6},
        {"chunk 2000000, frame 2000000", true, 2000000, 2000000, true, 2000000, 10},
        {"chunk 2000000, no frame bound", true, 2000000, 0, true, 2000000, 10},
        {"no chunk size, no frame bound", true, 0, 0, true, 4000000, 10},
        {"no chunk size, frame 300000", true, 0, 300000, true, 4000000, 13},
        {"no codec component", false, 0, 0, false, 0, 0},
    };
    TempDir folder;
    for (const TableSizeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        SessionMovie movie(folder.File("table.mov"), NativeDV());
        ASSERT_EQ(movie.Created(), noErr);
        ASSERT_EQ(movie.Session().StartVideo(), 0);
        // The movie starts as native DV because a native apcn start fails with 19. Changing the
        // codec afterwards lets StartSampleTableMode be called by itself and look up the apcn
        // component.
        movie.Access().Params().mVideoCodecFourCC = C("apcn");

        std::vector<QTLayer::ComponentSpec> table;
        // An unregistered case leaves the table empty, so the lookup finds no codec at all.
        // Otherwise the decompressor and the compressor get the same sizes, and the expected
        // numbers hold whichever of them is asked.
        if (c.registered)
            for (OSType type : {decompressorComponentType, compressorComponentType})
            {
                QTLayer::ComponentSpec spec;
                spec.description = {type, C("apcn"), C("test"), 0, 0};
                spec.name = "test ProRes";
                QTLayer::ImageCodecSpec codec;
                codec.preferredChunkSize = c.preferredChunkSize;
                codec.maxCompressionSize = c.maxCompressionSize;
                spec.imageCodec = codec;
                table.push_back(spec);
            }
        QTLayer::ReplaceComponentRegistry(table);
        // This must stay an EXPECT: an ASSERT would leave the test on failure before the registry
        // is restored, and later tests would run with the replaced one. A missing component is no
        // error either, as the call still answers 0 and leaves the mode off.
        EXPECT_EQ(movie.Session().StartSampleTableMode(), 0);
        QTLayer::RestoreComponentRegistry();

        EXPECT_EQ(movie.Access().UseSampleTable(), c.useSampleTable);
        if (c.useSampleTable)
        {
            EXPECT_EQ(movie.Access().PreferredChunkSize(), c.chunkSize);
            EXPECT_EQ(movie.Access().MaxSamplesPerTable(), c.samplesPerTable);
            EXPECT_EQ(movie.Access().SamplesInTable(), 0);
        }
    }
}

// 32-bit ARGB frames of ffmpeg's test pattern.
std::vector<std::vector<uint8_t>> TestPattern(const TempDir& folder, int width, int height, int count)
{
    const std::string path = folder.File("pattern.argb");
    // A failing ffmpeg gives an empty list instead of a test failure here, so callers must assert
    // the number of frames before they index into it.
    if (RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                   std::to_string(height) + ":rate=25 -frames:v " + std::to_string(count) +
                   " -f rawvideo -pix_fmt argb '" + path + "'") != 0)
        return {};
    const std::vector<uint8_t> bytes = ReadFile(path);
    // Rows are packed without padding, four bytes a pixel: 320 x 240 makes 307200 bytes. Callers
    // therefore pass width * 4 as the row length.
    const size_t frameBytes = size_t(width) * size_t(height) * 4;
    std::vector<std::vector<uint8_t>> frames;
    // The bound drops an incomplete frame at the end of the file, so a short output shows up as a
    // smaller count.
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes)
        frames.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + frameBytes));
    return frames;
}

TEST(SampleTableMode, EveryTableStartsItsChunkOnA4096ByteBoundary)
{
    TempDir folder;
    const auto pattern = TestPattern(folder, 320, 240, 8);
    ASSERT_EQ(pattern.size(), 8u);
    SessionMovie movie(folder.File("chunks.mov"), Compressed(C("apcn")));
    ASSERT_EQ(movie.Created(), noErr);
    ASSERT_EQ(movie.Session().StartVideo(), 0);
    ASSERT_TRUE(movie.Access().UseSampleTable());
    // A small limit makes eight frames fill two tables of three and leave a third with two, which
    // covers both full and partly filled tables.
    movie.Access().MaxSamplesPerTable() = 3;
    for (uint32_t i = 0; i < pattern.size(); ++i)
    {
        auto frame = MakeFrame(tarnmediatypes::kPixelFormat_ARGB_4444_8u, 320, 240, pattern[i], 320 * 4);
        ASSERT_TRUE(frame);
        ASSERT_EQ(movie.Session().CompressVideoFrame(frame, i, 1), 0) << i;
        // The count runs 1, 2, 3, 1, 2, 3, 1, 2. A full table still reports 3 after its last
        // frame, and the count starts over only with the next frame.
        EXPECT_EQ(movie.Access().SamplesInTable(), int32_t(i % 3 + 1)) << i;
    }
    EXPECT_TRUE(Recorder().calls.empty()); // the media's own sample adding is bypassed
    // Two frames are still waiting in the last table here, so the file can be probed only after
    // Finish.
    ASSERT_EQ(movie.Finish(), noErr);

    const auto packets = ProbePackets(movie.Path());
    ASSERT_EQ(packets.size(), 8u);
    for (size_t i = 0; i < packets.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].duration, 100);
        // Packets 0, 3 and 6 open a table and must lie on a multiple of 4096. The others must
        // follow the packet before them without a gap, since they share its chunk.
        if (i % 3 == 0)
            EXPECT_EQ(packets[i].pos % 4096, 0);
        else
            EXPECT_EQ(packets[i].pos, packets[i - 1].pos + packets[i - 1].size); // one chunk
    }
    const auto stream = ProbeStream(movie.Path());
    EXPECT_EQ(stream.at("codec_name"), "prores");
    EXPECT_EQ(stream.at("codec_tag_string"), "apcn");
}

// Here answer is what the failing write returns, frameResult what the CompressVideoFrame call then
// answers, and resultCode what the session keeps afterwards.
struct WriteFailureCase
{
    OSErr answer;
    int32_t frameResult;
    int32_t resultCode;
};

TEST(EncodedFrameOutput, AFailedWriteLeavesDiskErrorsAs4OtherErrorsAs6AndIgnores9461)
{
    const WriteFailureCase cases[] = {
        {-34, 4, 4}, {-36, 4, 4}, {-9461, 0, 0}, {-50, 6, 6}, {-2008, 6, 6},
    };
    TempDir folder;
    const auto pattern = TestPattern(folder, 160, 120, 2);
    ASSERT_EQ(pattern.size(), 2u);
    for (const WriteFailureCase& c : cases)
    {
        SCOPED_TRACE(c.answer);
        SessionMovie movie(folder.File("fail.mov"), Compressed(C("jpeg"), 160, 120));
        ASSERT_EQ(movie.Created(), noErr);
        ASSERT_EQ(movie.Session().StartVideo(), 0);
        // Failures are keyed by call number, and call 0 is the first real frame because the trial
        // encode in StartVideo records no call.
        Recorder().failures[0] = c.answer;
        auto frame = MakeFrame(tarnmediatypes::kPixelFormat_ARGB_4444_8u, 160, 120, pattern[0], 160 * 4);
        EXPECT_EQ(movie.Session().CompressVideoFrame(frame, 0, 1), c.frameResult);
        EXPECT_EQ(movie.Access().ResultCode(), c.resultCode);
        ASSERT_EQ(Recorder().calls.size(), 1u);
        // The one reference left is the test's own, so a failed write must not keep the frame
        // alive.
        EXPECT_EQ(ReferencesTo(frame), 1) << "the session still holds the frame";
        // Later frames are still encoded and written.
        auto next = MakeFrame(tarnmediatypes::kPixelFormat_ARGB_4444_8u, 160, 120, pattern[1], 160 * 4);
        movie.Session().CompressVideoFrame(next, 1, 1);
        ASSERT_EQ(Recorder().calls.size(), 2u);
        EXPECT_EQ(Recorder().calls[1].answer, noErr);
        // The first failure stays in the result code: a later write that succeeds does not reset
        // it to 0.
        EXPECT_EQ(movie.Access().ResultCode(), c.resultCode);
    }
}

TEST(EncodedFrameOutput, AFrameIsLetGoOnceTheEncoderHasItsPixelsBeforeItsPacketComesOut)
{
    TempDir folder;
    // At this size H.264 encodes on frame threads: packets come out several frames after their pictures.
    const auto pattern = TestPattern(folder, 640, 480, 6);
    ASSERT_EQ(pattern.size(), 6u);
    SessionMovie movie(folder.File("late.mov"), Compressed(C("avc1"), 640, 480));
    ASSERT_EQ(movie.Created(), noErr);
    ASSERT_EQ(movie.Session().StartVideo(), 0);
    // The session holds a frame only while its picture is being made on the conversion threads, which keep
    // at most two frames: every frame older than that is let go, long before its packet.
    constexpr uint32_t kConverting = 2;
    // The list keeps one reference to each frame, so a count of 1 below means that the session has
    // dropped its own.
    std::vector<FW::VideoFrameRef> frames;
    for (uint32_t n = 0; n < pattern.size(); ++n)
    {
        frames.push_back(MakeFrame(tarnmediatypes::kPixelFormat_ARGB_4444_8u, 640, 480, pattern[n], 640 * 4));
        ASSERT_EQ(movie.Session().CompressVideoFrame(frames.back(), n, 1), 0);
        // Written as a sum because n - kConverting would wrap around for n = 0 and 1. After frame
        // 5 it checks frames 0 to 3.
        for (uint32_t old = 0; old + kConverting <= n; ++old)
            EXPECT_EQ(ReferencesTo(frames[old]), 1) << "frame " << old << " is still held after frame " << n;
    }
    // Some packets must still be inside the encoder, otherwise the counts above could not tell
    // release after conversion from release after output.
    EXPECT_LT(Recorder().calls.size(), pattern.size()) << "every packet came out at once";
}
} // namespace
