// Writing one frame: how many samples a frame count makes (and how long they last), cancel between repeated
// writes, the deep-colour conversion to 'b64a' with its first-frame alpha, DV display-mode stamping, and
// passed-through compressed frames written as they are or decoded and compressed again.
#include "VideoTestSupport.h"

#include "Loomcraft/PixelFormats.h"
#include "import/CDVFrame.h"

namespace
{
using namespace VideoTest;
using KestrelServer::QTStartExportData;
using namespace KestrelServer::Export;

// Hands client frames to CompressVideoFrame and checks its result, the recorded sample calls, the
// frame counter and, in several tests, the finished movie as ffprobe sees it. A test makes a
// SessionMovie, checks that it was created and calls StartVideo before the first frame; Finish has
// to come before the file is probed. The deep-colour conversion and the DV stamping are also
// called directly on buffers. Grey, DeepFrame and PassThroughData build the client's bytes, and
// the shared recorder both lists the sample calls and lets a test act after one of them.
std::vector<uint8_t> Grey(int32_t width, int32_t height, uint8_t level)
{
    std::vector<uint8_t> bytes(size_t(width) * size_t(height) * 4, level);
    // The first byte of each four is alpha in ARGB order and is made opaque; the other three keep
    // the grey level.
    for (size_t i = 0; i < bytes.size(); i += 4)
        bytes[i] = 0xFF;
    return bytes;
}

struct CountCase
{
    const char* name;
    bool native;
    bool expandStills;
    uint32_t frameCount;
    size_t samples;
    TimeValue64 durationFrames; // of each sample
    int32_t counterGrowth;
};

// A count of 0 acts as 1. Without still expansion, a count of 5 makes five samples of one frame
// each; with it, one sample lasting five frames. The counter grows by 5 either way, because it
// follows the frames covered and not the samples written. Native and compressed frames obey the
// same rule.
TEST(CompressVideoFrame, AFrameCountMakesRepeatedSamplesOrOneLongSample)
{
    const CountCase cases[] = {
        {"compressed, count 0", false, false, 0, 1, 1, 1},
        {"compressed, count 1", false, false, 1, 1, 1, 1},
        {"compressed, count 5", false, false, 5, 5, 1, 5},
        {"compressed, count 5, expanded still", false, true, 5, 1, 5, 5},
        {"native, count 0", true, false, 0, 1, 1, 1},
        {"native, count 3", true, false, 3, 3, 1, 3},
        {"native, count 5, expanded still", true, true, 5, 1, 5, 5},
    };
    TempDir folder;
    const auto dv = MakeDVFrames(folder, "testsrc", 1);
    ASSERT_EQ(dv.size(), 1u);
    for (const CountCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        QTStartExportData params = c.native ? NativeDV() : Compressed(C("jpeg"), 160, 120);
        params.mExpandStills = c.expandStills;
        SessionMovie movie(folder.File("count.mov"), params);
        ASSERT_EQ(movie.Created(), noErr);
        ASSERT_EQ(movie.Session().StartVideo(), 0);
        // Starting from 10, the frame number passed below, shows that the call adds to the counter
        // and does not set it from the count.
        movie.Access().FrameCounter() = 10;
        FW::VideoFrameRef frame =
            c.native ? MakeSampleFrame(tarnmediatypes::kPixelFormat_NTSCDV25, 720, 480, dv[0])
                     : MakeFrame(tarnmediatypes::kPixelFormat_ARGB_4444_8u, 160, 120, Grey(160, 120, 0x80),
                                 160 * 4);
        ASSERT_TRUE(frame);
        EXPECT_EQ(movie.Session().CompressVideoFrame(frame, 10, c.frameCount), 0);
        ASSERT_EQ(Recorder().calls.size(), c.samples);
        for (const SampleCall& call : Recorder().calls)
        {
            EXPECT_EQ(call.duration, c.durationFrames * params.mQTVideoSampleSize);
            // Repetition comes from repeated calls with one sample each, not from one call with a
            // larger sample count.
            EXPECT_EQ(call.count, 1u);
            EXPECT_EQ(call.answer, noErr);
        }
        EXPECT_EQ(movie.Access().FrameCounter().load(), 10 + c.counterGrowth);
        ASSERT_EQ(movie.Finish(), noErr);
        const auto packets = ProbePackets(movie.Path());
        ASSERT_EQ(packets.size(), c.samples);
        // Checks that the length given to the sample call also reaches the file: five frames'
        // worth for an expanded still of count 5, one frame's worth otherwise.
        EXPECT_EQ(packets[0].duration, c.durationFrames * params.mQTVideoSampleSize);
    }
}

// The flag is looked at between repetitions, so a cancel in the middle of a count of 6 keeps the
// samples already written and drops the rest. Cancelling is not an error: both the interrupted
// call and the later one return 0.
TEST(CompressVideoFrame, ACancelBetweenRepeatedWritesStopsTheRemainingOnes)
{
    TempDir folder;
    const auto dv = MakeDVFrames(folder, "testsrc", 1);
    ASSERT_EQ(dv.size(), 1u);
    for (bool native : {false, true})
    {
        SCOPED_TRACE(native ? "native" : "compressed");
        QTStartExportData params = native ? NativeDV() : Compressed(C("jpeg"), 160, 120);
        SessionMovie movie(folder.File("cancel.mov"), params);
        ASSERT_EQ(movie.Created(), noErr);
        ASSERT_EQ(movie.Session().StartVideo(), 0);
        auto& cancel = movie.Access().CancelRequested();
        // The hook gets the index of the finished call, counted from 0, so the cancel is raised
        // after the second sample and two samples are expected.
        Recorder().afterCall = [&cancel](size_t call)
        {
            if (call == 1)
                cancel.exchange(1);
        };
        FW::VideoFrameRef frame =
            native ? MakeSampleFrame(tarnmediatypes::kPixelFormat_NTSCDV25, 720, 480, dv[0])
                   : MakeFrame(tarnmediatypes::kPixelFormat_ARGB_4444_8u, 160, 120, Grey(160, 120, 0x40),
                               160 * 4);
        EXPECT_EQ(movie.Session().CompressVideoFrame(frame, 0, 6), 0);
        EXPECT_EQ(Recorder().calls.size(), 2u);
        EXPECT_EQ(movie.Access().FrameCounter().load(), 2);
        // Once cancelled, nothing more is written.
        EXPECT_EQ(movie.Session().CompressVideoFrame(frame, 6, 1), 0);
        EXPECT_EQ(Recorder().calls.size(), 2u);
        EXPECT_EQ(movie.Access().FrameCounter().load(), 2);
        // The hook holds a reference to a flag inside this round's movie, so it has to be removed
        // before the movie is destroyed at the end of the round.
        Recorder().afterCall = nullptr;
    }
}

// A frame of `format` whose pixels hold the given components (A, R, G, B per pixel) as host-order words.
FW::VideoFrameRef DeepFrame(const tarnmediatypes::PixelFormat& format,
                            const std::vector<uint16_t>& components, int32_t width, int32_t height)
{
    // Two bytes per component, copied without swapping, so the buffer holds the host's byte order
    // that the conversion expects as input.
    std::vector<uint8_t> bytes(components.size() * 2);
    std::memcpy(bytes.data(), components.data(), bytes.size());
    // A row takes 8 bytes per pixel: four components of two bytes.
    return MakeFrame(format, width, height, bytes, uint32_t(width) * 8);
}

std::vector<uint16_t> BigEndianWords(const FW::VideoFrameRef& frame, size_t count)
{
    Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
    std::vector<uint16_t> words;
    for (size_t i = 0; i < count; ++i)
        words.push_back(uint16_t(buffer->GetBuffer()[2 * i] << 8 | buffer->GetBuffer()[2 * i + 1]));
    return words;
}

TEST(ConvertDeepFrameToB64A, KeepsSixteenBitComponentsAndScalesFifteenBitOnesIntoBigEndianWords)
{
    // 'AR16' holds 0..65535 already; 'PR15' holds 0..32768.
    const std::vector<uint16_t> in = {32768, 32767, 16384, 1, 0, 40000, 65535, 8192};
    struct Case
    {
        tarnmediatypes::PixelFormat format;
        std::vector<uint16_t> out;
    };
    // For 'AR16' the values stay the same and the byte order is what changes. For 'PR15' they are
    // doubled and capped at 65535: 16384 gives 32768, 32767 gives 65534, and both 32768 and the
    // out-of-range 40000 give 65535.
    for (const Case& c :
         {Case{LC::kPixelFormat_ARGB_4444_16u, in},
          Case{tarnmediatypes::kPixelFormat_PRGB_4444_15u, {65535, 65534, 32768, 2, 0, 65535, 65535, 16384}}})
    {
        auto frame = DeepFrame(c.format, in, 2, 1);
        ASSERT_TRUE(frame);
        ConvertDeepFrameToB64A(frame, false, false);
        EXPECT_EQ(BigEndianWords(frame, in.size()), c.out);
    }
}

// The 15-bit ARGB format is not one of the two converted above. Its bytes must come back unchanged
// even with the first-frame flag set, so neither the swap nor the alpha marker applies to it.
TEST(ConvertDeepFrameToB64A, LeavesFramesOfOtherFormatsAlone)
{
    const std::vector<uint16_t> in = {32768, 32767, 16384, 1, 0, 40000, 65535, 8192};
    auto frame = DeepFrame(tarnmediatypes::kPixelFormat_ARGB_4444_15u, in, 2, 1);
    ASSERT_TRUE(frame);
    ConvertDeepFrameToB64A(frame, true, false);
    Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
    EXPECT_EQ(std::memcmp(buffer->GetBuffer(), in.data(), in.size() * 2), 0);
}

// The marker needs both the flag and a fully opaque frame. In the third row the second pixel's
// alpha is 65534, one below the maximum, and that is enough to leave the first pixel at 65535.
TEST(ConvertDeepFrameToB64A, AnOpaqueFirstFrameGetsAlpha65534InItsFirstPixel)
{
    struct Case
    {
        const char* name;
        uint16_t secondAlpha;
        bool flag;
        uint16_t firstAlphaAfter;
    };
    const Case cases[] = {
        {"opaque, flagged", 65535, true, 65534},
        {"opaque, not flagged", 65535, false, 65535},
        {"one transparent pixel, flagged", 0xFFFE, true, 65535},
    };
    for (const Case& c : cases)
    {
        auto frame =
            DeepFrame(LC::kPixelFormat_ARGB_4444_16u, {65535, 100, 200, 300, c.secondAlpha, 1, 2, 3}, 2, 1);
        ASSERT_TRUE(frame);
        ConvertDeepFrameToB64A(frame, c.flag, false);
        EXPECT_EQ(BigEndianWords(frame, 1)[0], c.firstAlphaAfter) << c.name;
    }
}

TEST(CompressVideoFrame, OnlyTheFirstFrameOfAn4444ExportGetsTheMarkerAlpha)
{
    TempDir folder;
    QTStartExportData params = Compressed(C("ap4h"), 64, 32);
    params.mPMPixelFormat = kPMPixelFormat_ARGB_16u;
    params.mQTPixelFormat = 4;
    params.mVideoBitDepth = 5;
    SessionMovie movie(folder.File("alpha.mov"), params);
    ASSERT_EQ(movie.Created(), noErr);
    ASSERT_EQ(movie.Session().StartVideo(), 0);
    // The marker follows the export's start frame and not the number 0, so frame 7 gets it and
    // frame 8 does not.
    movie.Access().StartFrame() = 7;
    std::vector<uint16_t> opaque(64 * 32 * 4, 16384);
    // Each alpha must be at its maximum, or the frame would not count as opaque and frame 7 would
    // get no marker.
    for (size_t i = 0; i < opaque.size(); i += 4)
        opaque[i] = 65535;
    for (uint32_t number : {7u, 8u})
    {
        // A new frame is built for each number because the conversion works in place: after one
        // pass the buffer holds big-endian words and perhaps the marker.
        auto frame = DeepFrame(LC::kPixelFormat_ARGB_4444_16u, opaque, 64, 32);
        ASSERT_TRUE(frame);
        ASSERT_EQ(movie.Session().CompressVideoFrame(frame, number, 1), 0);
        // Reads the client's own frame after the call, where the converted words are found. Word 4
        // is the second pixel's alpha, which the marker must not touch.
        const auto words = BigEndianWords(frame, 8);
        EXPECT_EQ(words[0], number == 7 ? 65534 : 65535) << number;
        EXPECT_EQ(words[1], 16384);
        EXPECT_EQ(words[4], 65535);
    }
    ASSERT_EQ(movie.Finish(), noErr);
    EXPECT_EQ(ProbeStream(movie.Path()).at("nb_frames"), "2");
}

TEST(MarkDVFrameAspect, StampsWideFromAPixelAspectOf1Point15AndNormalBelow)
{
    TempDir folder;
    const auto dv = MakeDVFrames(folder, "testsrc", 1);
    ASSERT_EQ(dv.size(), 1u);
    struct Case
    {
        int32_t num, den;
        int mode;
    };
    // The limit belongs to the wide side: 115/100 gives mode 2 and 114/100 gives 0. By the same
    // rule 40/33, about 1.21, is wide and 10/11, about 0.91, is normal.
    for (const Case& c : {Case{10, 11, 0}, Case{40, 33, 2}, Case{115, 100, 2}, Case{114, 100, 0}})
    {
        // Stamping changes the bytes in place, so each row starts from a new copy of the encoded
        // frame.
        std::vector<uint8_t> bytes = dv[0];
        MarkDVFrameAspect(bytes.data(), uint32_t(bytes.size()), C("dvc "), c.num, c.den);
        CDVFrame view(bytes.data(), uint32_t(bytes.size()));
        int mode = -1;
        view.GetDisplayMode(mode);
        EXPECT_EQ(mode, c.mode) << c.num << "/" << c.den;
    }
    // An aspect of 40/33 would be stamped wide for 'dvc ', so unchanged bytes show that another
    // codec is skipped whatever the aspect.
    std::vector<uint8_t> bytes = dv[0];
    MarkDVFrameAspect(bytes.data(), uint32_t(bytes.size()), C("jpeg"), 40, 33);
    EXPECT_EQ(bytes, dv[0]);
}

// The track's own description followed by `sample`, as the client passes a compressed frame through.
std::vector<uint8_t> PassThroughData(ImageDescriptionHandle description, const std::vector<uint8_t>& sample)
{
    // The handle's full size is used, so anything stored behind the fixed part of the description
    // is passed along too, and the sample starts right after it.
    const Size size = GetHandleSize(reinterpret_cast<Handle>(description));
    std::vector<uint8_t> data(size_t(size) + sample.size());
    std::memcpy(data.data(), *description, size_t(size));
    std::memcpy(data.data() + size, sample.data(), sample.size());
    return data;
}

// The codec alone decides: a description with another width or depth does not force a decode when
// the sample is of the export's codec. The count of 3 also shows that passed-through frames are
// repeated like others.
TEST(CompressVideoFrame, APassedThroughFrameOfTheExportsCodecIsWrittenAsItIsWhateverItsDescription)
{
    TempDir folder;
    ASSERT_EQ(
        RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120 -frames:v 1 -c:v mjpeg -f mjpeg '" +
                   folder.File("one.jpg") + "'"),
        0);
    const std::vector<uint8_t> jpeg = ReadFile(folder.File("one.jpg"));
    ASSERT_FALSE(jpeg.empty());
    const tarnmediatypes::PixelFormat passThrough{tarnmediatypes::MakeFourCC('j', 'p', 'g', '@'),
                                                  tarnmediatypes::kPixelFormatProperties_Encoded};
    struct Case
    {
        const char* name;
        bool changeDepth;
        bool changeSize;
    };
    // The sample is the export codec's own: stored byte for byte, each repetition once, with its description.
    for (const Case& c :
         {Case{"same", false, false}, Case{"other size", false, true}, Case{"other depth", true, false}})
    {
        SCOPED_TRACE(c.name);
        SessionMovie movie(folder.File("pass.mov"), Compressed(C("jpeg"), 160, 120));
        ASSERT_EQ(movie.Created(), noErr);
        ASSERT_EQ(movie.Session().StartVideo(), 0);
        // Taken after StartVideo, when the track has its description, so the changed rows differ
        // from it in a single field.
        std::vector<uint8_t> data = PassThroughData(movie.Access().VideoDescription(), jpeg);
        ImageDescription head;
        // Copies the fixed part out and back, which avoids reading a structure through a byte
        // pointer and leaves the total size as it was.
        std::memcpy(&head, data.data(), sizeof(head));
        if (c.changeDepth)
            head.depth = 32;
        if (c.changeSize)
            head.width = 161;
        std::memcpy(data.data(), &head, sizeof(head));
        auto frame = MakeSampleFrame(passThrough, 160, 120, data);
        ASSERT_TRUE(frame);
        EXPECT_EQ(movie.Session().CompressVideoFrame(frame, 0, 3), 0);
        EXPECT_EQ(movie.Access().FrameCounter().load(), 3);
        // No decoder was set up, which confirms that the frames were stored and not compressed
        // again.
        EXPECT_EQ(movie.Access().DecompressionSession(), nullptr);
        ASSERT_EQ(Recorder().calls.size(), 3u);
        // The recorded bytes must equal the JPEG alone, so the leading description was taken off
        // before the sample was added.
        for (const SampleCall& call : Recorder().calls)
            EXPECT_EQ(call.bytes, jpeg);
        ASSERT_EQ(movie.Finish(), noErr);
        const auto stream = ProbeStream(movie.Path());
        EXPECT_EQ(stream.at("codec_name"), "mjpeg");
        EXPECT_EQ(stream.at("nb_frames"), "3");
        const auto decoded = DecodeARGB(movie.Path(), folder.File(""));
        // Three frames of 160 x 120 at 4 bytes a pixel make 230400 bytes, and the row that claims
        // a width of 161 must decode to the same size.
        EXPECT_EQ(decoded.size(), size_t(160 * 120 * 4) * 3);
    }
}

TEST(CompressVideoFrame, APassedThroughFrameWithABrokenDescriptionFailsWith3)
{
    TempDir folder;
    SessionMovie movie(folder.File("broken.mov"), Compressed(C("jpeg"), 160, 120));
    ASSERT_EQ(movie.Created(), noErr);
    ASSERT_EQ(movie.Session().StartVideo(), 0);
    const tarnmediatypes::PixelFormat passThrough{tarnmediatypes::MakeFourCC('j', 'p', 'g', '@'),
                                                  tarnmediatypes::kPixelFormatProperties_Encoded};
    // The data is 200 bytes long. Claimed sizes of 0 and 40 are too small for an image
    // description, and 100000 reaches past the end of the data, so both limits are covered.
    for (int32_t claimed : {0, 40, 100000})
    {
        std::vector<uint8_t> data(200, 0);
        // The description begins with its own size, so these four bytes are the claim under test.
        std::memcpy(data.data(), &claimed, 4);
        auto frame = MakeSampleFrame(passThrough, 160, 120, data);
        EXPECT_EQ(movie.Session().CompressVideoFrame(frame, 0, 1), 3) << claimed;
    }
    EXPECT_TRUE(Recorder().calls.empty());
}
} // namespace

namespace
{
// The settings' format and the frame's format change together while the pixels stay the same, so a
// different tag cannot come from the picture. ffprobe reports the BT.601 matrix as smpte170m.
TEST(CompressVideoFrame, AYUVExportTagsBT709WhenItsFormatSaysSoAndBT601Otherwise)
{
    struct Case
    {
        PM_PixelFormat format;
        tarnmediatypes::PixelFormat frameFormat;
        const char* colorSpace;
    };
    const Case cases[] = {
        {kPMPixelFormat_UYVY_8u_709, tarnmediatypes::kPixelFormat_UYVY_422_8u_709, "bt709"},
        {kPMPixelFormat_UYVY_8u_601, tarnmediatypes::kPixelFormat_UYVY_422_8u, "smpte170m"},
    };
    TempDir folder;
    ASSERT_EQ(
        RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 -f rawvideo -pix_fmt "
                   "uyvy422 '" +
                   folder.File("frame.uyvy") + "'"),
        0);
    const std::vector<uint8_t> pixels = ReadFile(folder.File("frame.uyvy"));
    // UYVY takes two bytes per pixel, so one 320 x 240 frame is 153600 bytes with rows of 640.
    ASSERT_EQ(pixels.size(), 320u * 240u * 2u);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.colorSpace);
        QTStartExportData params = Compressed(C("avc1"), 320, 240);
        params.mPMPixelFormat = c.format;
        params.mUsingYUVPixelFormat = true;
        params.mQTPixelFormat = 1; // '2vuy' buffers
        const std::string path = folder.File("yuv.mov");
        {
            // The movie lives in an inner scope, so it is finished and destroyed before ffprobe
            // reads the path, which the next row uses again.
            SessionMovie movie(path, params);
            ASSERT_EQ(movie.Created(), noErr);
            ASSERT_EQ(movie.Session().StartVideo(), 0);
            auto frame = MakeFrame(c.frameFormat, 320, 240, pixels, 320 * 2);
            ASSERT_TRUE(frame);
            ASSERT_EQ(movie.Session().CompressVideoFrame(frame, 0, 1), 0);
            ASSERT_EQ(movie.Finish(), noErr);
        }
        EXPECT_EQ(
            Capture("ffprobe -v error -select_streams v:0 -show_entries stream=color_space -of csv=p=0 '" +
                    path + "'"),
            std::string(c.colorSpace) + "\n");
    }
}
} // namespace

namespace
{
// The sample's codec differs from the export's 'jpeg', so it cannot be stored as it is and would
// have to be decoded first. With no decoder the call gives 3, the counter stays at 0, and neither
// a decompression session nor its description is left behind.
TEST(CompressVideoFrame, APassedThroughFrameWithoutADecoderFailsWith3AndWritesNothing)
{
    TempDir folder;
    SessionMovie movie(folder.File("nodecoder.mov"), Compressed(C("jpeg"), 160, 120));
    ASSERT_EQ(movie.Created(), noErr);
    ASSERT_EQ(movie.Session().StartVideo(), 0);
    const Size size = GetHandleSize(reinterpret_cast<Handle>(movie.Access().VideoDescription()));
    std::vector<uint8_t> data(size_t(size) + 500, 0x5A);
    // Starts from a valid description and changes the codec type alone, so the failure comes from
    // the missing decoder and not from a bad size.
    std::memcpy(data.data(), *movie.Access().VideoDescription(), size_t(size));
    ImageDescription head;
    std::memcpy(&head, data.data(), sizeof(head));
    head.cType = C("zzzz"); // no codec of the machine decodes it
    std::memcpy(data.data(), &head, sizeof(head));
    const tarnmediatypes::PixelFormat passThrough{tarnmediatypes::MakeFourCC('z', 'z', 'z', '@'),
                                                  tarnmediatypes::kPixelFormatProperties_Encoded};
    auto frame = MakeSampleFrame(passThrough, 160, 120, data);
    EXPECT_EQ(movie.Session().CompressVideoFrame(frame, 0, 1), 3);
    EXPECT_TRUE(Recorder().calls.empty());
    EXPECT_EQ(movie.Access().FrameCounter().load(), 0);
    EXPECT_EQ(movie.Access().DecompressionSession(), nullptr);
    EXPECT_EQ(movie.Access().DecompressionDescription(), nullptr);
}
} // namespace

namespace
{
// A frame of 80 x 60 has a quarter of the pixels that a 160 x 120 export needs. It must be turned
// down with 3 before any sample is made, in both byte orders, and the counter must not move.
TEST(CompressVideoFrame, AFrameSmallerThanTheExportFailsWith3InsteadOfBeingReadPastItsEnd)
{
    TempDir folder;
    SessionMovie movie(folder.File("small.mov"), Compressed(C("jpeg"), 160, 120));
    ASSERT_EQ(movie.Created(), noErr);
    ASSERT_EQ(movie.Session().StartVideo(), 0);
    for (const auto& format :
         {tarnmediatypes::kPixelFormat_ARGB_4444_8u, tarnmediatypes::kPixelFormat_BGRA_4444_8u})
    {
        auto frame = MakeFrame(format, 80, 60, Grey(80, 60, 0x30), 80 * 4);
        ASSERT_TRUE(frame);
        EXPECT_EQ(movie.Session().CompressVideoFrame(frame, 0, 1), 3);
    }
    EXPECT_TRUE(Recorder().calls.empty());
    EXPECT_EQ(movie.Access().FrameCounter().load(), 0);
}
} // namespace
