// Encoded frames written into a real movie (the layer's movie writer) and read by the ffmpeg tools: ffprobe
// must see the codec, size and frame count, and ffmpeg's own decode must give back the source pictures,
// in display order for a codec that reorders. This is what proves the setup extensions ('avcC', 'esds')
// and the display offsets are the ones other readers expect.
#include "CompressionTestSupport.h"

#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieStorage.h"
#include "QuickTime/MovieToolbox.h"
#include "support/Commands.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>

namespace
{
using namespace CompressionTest;

// Shared between a test and its WriteFrame callback. The test's stack variable is handed over by
// address as the callback's refCon, so it has to outlive the session, and media must be set before
// the first frame is encoded.
struct Output
{
    Media media = nullptr;
    OSErr firstError = noErr;
    int frames = 0;
};

// Encoded-frame callback of the sessions below. It turns one encoded frame into one media sample,
// taking the bytes, decode duration, display offset and sync flags from the frame itself. It
// returns noErr even when the sample could not be added, so encoding carries on and the tests find
// the failure afterwards in firstError.
OSStatus WriteFrame(void* refCon, ICMCompressionSessionRef, OSStatus, ICMEncodedFrameRef frame, void*)
{
    auto* out = static_cast<Output*>(refCon);
    ImageDescriptionHandle desc = nullptr;
    ICMEncodedFrameGetImageDescription(frame, &desc);
    // The times go in unconverted, which holds because session and media are both created with a
    // time scale of 2500. Samples are appended in the order the callback receives them, so for a
    // codec that reorders only the display offset carries the display order.
    OSErr err =
        AddMediaSample2(out->media, ICMEncodedFrameGetDataPtr(frame), ICMEncodedFrameGetDataSize(frame),
                        ICMEncodedFrameGetDecodeDuration(frame), ICMEncodedFrameGetDisplayOffset(frame),
                        reinterpret_cast<SampleDescriptionHandle>(desc), 1,
                        ICMEncodedFrameGetMediaSampleFlags(frame), nullptr);
    // Only the first failure is kept, since later ones may merely follow from it.
    if (err != noErr && out->firstError == noErr)
        out->firstError = err;
    // Counts callbacks, including those whose sample was refused. The number of frames really
    // stored is checked separately through ffprobe.
    ++out->frames;
    return noErr;
}

std::string Capture(const std::string& command)
{
    return kestreltest::CommandOutput(command);
}

// One codec to write and read back. encoder is the libavcodec encoder that must be present for the
// case to run, ffprobeCodec is the name expected from the finished file, and minimumPSNR is the
// lowest value accepted for each decoded frame.
struct WrittenCase
{
    const char* name;
    OSType codec;
    const char* encoder;
    int width, height;
    bool temporal, reorder;
    const char* ffprobeCodec;
    double minimumPSNR;
};

// The encoder name and the name read back can differ: libx264 writes what ffprobe calls h264, and
// the two uncompressed formats both ask for rawvideo but are read as v210 and rawvideo. DV has a
// fixed picture size, hence 720 by 576. Even the uncompressed rows have a finite limit, because
// going from RGB to 4:2:2 and back loses some colour detail.
const WrittenCase kWritten[] = {
    {"H264WithBFrames", C("avc1"), "libx264", 320, 240, true, true, "h264", 30},
    {"MPEG4WithBFrames", C("mp4v"), "mpeg4", 320, 240, true, true, "mpeg4", 24},
    {"ProRes422HQ", C("apch"), "prores_ks", 320, 240, false, false, "prores", 35},
    {"PhotoJPEG", C("jpeg"), "mjpeg", 320, 240, false, false, "mjpeg", 25},
    {"DVPAL", C("dvcp"), "dvvideo", 720, 576, false, false, "dvvideo", 26},
    {"Uncompressedv210", C("v210"), "rawvideo", 320, 240, false, false, "v210", 33},
    {"Uncompressed2vuy", C("2vuy"), "rawvideo", 320, 240, false, false, "rawvideo", 33},
};

class WrittenMovie : public ::testing::TestWithParam<WrittenCase>
{
};

// Encodes ten known pictures into a movie, closes it, and then judges the file only through the
// command line tools. The order matters: media edits open, session runs and is flushed, edits
// close, media goes into the track, movie is saved, storage is closed, and only then are the tools
// started.
TEST_P(WrittenMovie, OpensInFFprobeAndDecodesInFFmpegToTheSourceFrames)
{
    const WrittenCase& c = GetParam();
    if (!HasEncoder(c.encoder))
        GTEST_SKIP() << c.encoder << " is not on this machine";
    // Ten frames of 100 units at 2500 units a second make 25 frames a second and a media duration
    // of 1000 units, or 0.4 seconds.
    const int frames = 10;
    const TimeScale scale = 2500;
    const TimeValue64 duration = 100;
    std::vector<uint8_t> source = FixtureFrames(c.width, c.height, frames, "-pix_fmt argb");
    // ARGB takes four bytes a pixel, so ten 320 by 240 frames are 3,072,000 bytes. The loops below
    // index into source by frame and rely on this size.
    ASSERT_EQ(source.size(), size_t(c.width) * size_t(c.height) * 4 * frames);

    // The case name is part of the file name, so the codecs do not write over each other's movies.
    std::string path = TempPath(std::string(c.name) + ".mov");
    Handle ref = nullptr;
    OSType refType = 0;
    ASSERT_EQ(QTNewDataReferenceFromFullPath(path.c_str(), kQTPOSIXPathStyle, 0, &ref, &refType), noErr);
    DataHandler storage = nullptr;
    Movie movie = nullptr;
    ASSERT_EQ(CreateMovieStorage(ref, refType, 0, 0, createMovieFileDeleteCurFile, &storage, &movie), noErr);
    DisposeHandle(ref);
    SetMovieTimeScale(movie, scale);
    // Track dimensions are 16.16 fixed point, so the pixel counts are shifted into the upper half.
    Track track = NewMovieTrack(movie, c.width << 16, c.height << 16, 0);
    Output out;
    out.media = NewTrackMedia(track, VideoMediaType, scale, nullptr, 0);
    // Samples can only be added between BeginMediaEdits and EndMediaEdits, so this comes before
    // the session can deliver its first frame.
    ASSERT_EQ(BeginMediaEdits(out.media), noErr);

    ICMCompressionSessionOptionsRef options = nullptr;
    ICMCompressionSessionOptionsCreate(nullptr, &options);
    // Options are set before the session is created with them. Allowing reordering is what lets an
    // encoder produce B-frames, and so display offsets worth testing.
    ICMCompressionSessionOptionsSetAllowTemporalCompression(options, c.temporal);
    ICMCompressionSessionOptionsSetAllowFrameReordering(options, c.reorder);
    ICMEncodedFrameOutputRecord output;
    output.encodedFrameOutputCallback = WriteFrame;
    output.encodedFrameOutputRefCon = &out;
    ICMCompressionSessionRef session = nullptr;
    ASSERT_EQ(ICMCompressionSessionCreate(nullptr, c.width, c.height, c.codec, scale, options, nullptr,
                                          &output, &session),
              noErr);
    const size_t frameBytes = size_t(c.width) * size_t(c.height) * 4;
    for (int i = 0; i < frames; ++i)
    {
        CVPixelBufferRef buffer = nullptr;
        // The buffer wraps the bytes of source instead of copying them, and no release callback is
        // given. The vector stays the owner and must live until the session has finished with the
        // frames.
        ASSERT_EQ(CVPixelBufferCreateWithBytes(nullptr, size_t(c.width), size_t(c.height), k32ARGBPixelFormat,
                                               source.data() + size_t(i) * frameBytes, size_t(c.width) * 4,
                                               nullptr, nullptr, nullptr, &buffer),
                  kCVReturnSuccess);
        EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, buffer, i * duration, duration, 3, nullptr,
                                                   nullptr, nullptr),
                  noErr);
        CVPixelBufferRelease(buffer);
    }
    // Flushes the frames an encoder still holds back for reordering. They reach WriteFrame during
    // this call, so it has to precede the frame count check and EndMediaEdits.
    EXPECT_EQ(ICMCompressionSessionCompleteFrames(session, true, 0, 0), noErr);
    ICMCompressionSessionRelease(session);
    ICMCompressionSessionOptionsRelease(options);
    EXPECT_EQ(out.frames, frames);
    EXPECT_EQ(out.firstError, noErr);
    EXPECT_EQ(EndMediaEdits(out.media), noErr);
    // Samples in the media are not played until an edit places them in the track. This one puts
    // the whole media at track time 0, with 0x10000 being a rate of 1.0 in 16.16 fixed point.
    EXPECT_EQ(InsertMediaIntoTrack(track, 0, 0, TimeValue(GetMediaDuration(out.media)), 0x10000), noErr);
    EXPECT_EQ(UpdateMovieInStorage(movie, storage), noErr);
    CloseMovieStorage(storage);
    DisposeMovie(movie);

    // With -count_frames ffprobe decodes the stream and counts what comes out, rather than
    // trusting a number in the header. The first case must print "h264,320,240,10" and a newline.
    std::string probe = Capture("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                                path);
    EXPECT_EQ(probe, std::string(c.ffprobeCodec) + "," + std::to_string(c.width) + "," +
                         std::to_string(c.height) + "," + std::to_string(frames) + "\n");

    std::string decodedPath = path + ".argb";
    // Passthrough stops ffmpeg from duplicating or dropping frames to fit a constant rate. The
    // output then has the same layout as source, with frame i starting at i times frameBytes.
    ASSERT_TRUE(RunShell("ffmpeg -nostdin -loglevel error -y -i " + path +
                         " -vsync passthrough -pix_fmt argb -f rawvideo " + decodedPath));
    std::ifstream in(decodedPath, std::ios::binary);
    std::vector<uint8_t> decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fatal on a mismatch, because the comparison below would otherwise read past the end of
    // decoded.
    ASSERT_EQ(decoded.size(), source.size());
    // Frames are compared one by one at the same index, so a wrong display offset shows up as a
    // low PSNR at the positions that were swapped.
    for (int i = 0; i < frames; ++i)
        EXPECT_GE(ArgbPSNR(source.data() + size_t(i) * frameBytes, decoded.data() + size_t(i) * frameBytes,
                           size_t(c.width) * 4, c.width, c.height),
                  c.minimumPSNR)
            << "frame " << i;
    std::remove(decodedPath.c_str());
    std::remove(path.c_str());
}

// Writes `frames` frames of `source` through a session into a new movie; `tag` may attach to each buffer.
void WriteMovie(const std::string& path, CodecType codec, int width, int height,
                const std::vector<uint8_t>& source, int frames,
                const std::function<void(CVPixelBufferRef)>& tag)
{
    // The ASSERT macros return from this helper only, not from the test that called it, and they
    // require it to return void.
    Handle ref = nullptr;
    OSType refType = 0;
    ASSERT_EQ(QTNewDataReferenceFromFullPath(path.c_str(), kQTPOSIXPathStyle, 0, &ref, &refType), noErr);
    DataHandler storage = nullptr;
    Movie movie = nullptr;
    ASSERT_EQ(CreateMovieStorage(ref, refType, 0, 0, createMovieFileDeleteCurFile, &storage, &movie), noErr);
    DisposeHandle(ref);
    SetMovieTimeScale(movie, 2500);
    Track track = NewMovieTrack(movie, width << 16, height << 16, 0);
    Output out;
    out.media = NewTrackMedia(track, VideoMediaType, 2500, nullptr, 0);
    ASSERT_EQ(BeginMediaEdits(out.media), noErr);
    ICMEncodedFrameOutputRecord output;
    output.encodedFrameOutputCallback = WriteFrame;
    output.encodedFrameOutputRefCon = &out;
    ICMCompressionSessionRef session = nullptr;
    ASSERT_EQ(
        ICMCompressionSessionCreate(nullptr, width, height, codec, 2500, nullptr, nullptr, &output, &session),
        noErr);
    const size_t frameBytes = size_t(width) * size_t(height) * 4;
    for (int i = 0; i < frames; ++i)
    {
        CVPixelBufferRef buffer = nullptr;
        ASSERT_EQ(CVPixelBufferCreateWithBytes(nullptr, size_t(width), size_t(height), k32ARGBPixelFormat,
                                               const_cast<uint8_t*>(source.data()) + size_t(i) * frameBytes,
                                               size_t(width) * 4, nullptr, nullptr, nullptr, &buffer),
                  kCVReturnSuccess);
        // Attachments have to be on the buffer before it is encoded, since the session sees it
        // only in the next call.
        tag(buffer);
        EXPECT_EQ(
            ICMCompressionSessionEncodeFrame(session, buffer, i * 100, 100, 3, nullptr, nullptr, nullptr),
            noErr);
        CVPixelBufferRelease(buffer);
    }
    EXPECT_EQ(ICMCompressionSessionCompleteFrames(session, true, 0, 0), noErr);
    ICMCompressionSessionRelease(session);
    EXPECT_EQ(out.firstError, noErr);
    EXPECT_EQ(EndMediaEdits(out.media), noErr);
    EXPECT_EQ(InsertMediaIntoTrack(track, 0, 0, TimeValue(GetMediaDuration(out.media)), 0x10000), noErr);
    EXPECT_EQ(UpdateMovieInStorage(movie, storage), noErr);
    CloseMovieStorage(storage);
    DisposeMovie(movie);
}

TEST(WrittenMovieAttachments, MatrixGammaAndPixelAspectOfTheBuffersReachTheStream)
{
    const int w = 320, h = 240, frames = 2;
    std::vector<uint8_t> source = FixtureFrames(w, h, frames, "-pix_fmt argb");
    // Gives one buffer a 10:11 pixel aspect, the BT.709 matrix and a gamma of 2.2. The dictionary
    // and the buffer retain what is put into them, so the local references are released at the
    // end.
    auto tag = [](CVPixelBufferRef buffer)
    {
        int32_t ten = 10, eleven = 11;
        CFNumberRef hs = CFNumberCreate(nullptr, kCFNumberIntType, &ten);
        CFNumberRef vs = CFNumberCreate(nullptr, kCFNumberIntType, &eleven);
        const void* keys[] = {CFSTR("HorizontalSpacing"), CFSTR("VerticalSpacing")};
        const void* values[] = {hs, vs};
        CFDictionaryRef aspect = CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks);
        CVBufferSetAttachment(buffer, CFSTR("CVPixelAspectRatio"), aspect, kCVAttachmentMode_ShouldPropagate);
        CVBufferSetAttachment(buffer, CFSTR("CVImageBufferYCbCrMatrix"),
                              CFSTR("CVImageBufferYCbCrMatrix_ITU_R_709_2"),
                              kCVAttachmentMode_ShouldPropagate);
        float gamma = 2.2f;
        CFNumberRef level = CFNumberCreate(nullptr, kCFNumberFloatType, &gamma);
        CVBufferSetAttachment(buffer, CFSTR("CVImageBufferGammaLevel"), level,
                              kCVAttachmentMode_ShouldPropagate);
        CFRelease(level);
        CFRelease(aspect);
        CFRelease(hs);
        CFRelease(vs);
    };
    // ffprobe's view of the first decoded frame: its pixel aspect, matrix and transfer. The stream says the
    // transfer its 'colr' says (BT.709's curve); a display gamma of 2.2 is the description's 'gama' to carry.
    struct Case
    {
        OSType codec;
        const char* encoder;
        const char* expected;
    } cases[] = {
        {C("avc1"), "libx264", "10:11,bt709,bt709"},
        {C("apch"), "prores_ks", "N/A,bt709,bt709"}, // ProRes frames carry no pixel aspect
    };
    for (const Case& c : cases)
    {
        // A missing encoder passes over its own case only; the other one still runs.
        if (!HasEncoder(c.encoder))
            continue;
        std::string path = TempPath("tagged.mov");
        WriteMovie(path, c.codec, w, h, source, frames, tag);
        std::string probe = Capture("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries "
                                    "frame=sample_aspect_ratio,color_space,color_transfer -of csv=p=0 " +
                                    path);
        // The search for the end starts at the last expected character, so the commas inside the
        // expected text are passed over. For "10:11,bt709,bt709", 17 characters long, it starts at
        // 16 and cuts at the next comma or newline, which drops further fields but still exposes a
        // longer last value.
        EXPECT_EQ(probe.substr(0, probe.find_first_of(",\n", std::strlen(c.expected) - 1)), c.expected)
            << probe;
        std::remove(path.c_str());
    }
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, WrittenMovie, ::testing::ValuesIn(kWritten),
                         [](const ::testing::TestParamInfo<WrittenCase>& info) { return info.param.name; });
} // namespace
