// Decompression sessions over samples of movies the ffmpeg command line wrote: each sample and its
// description read through the Movie Toolbox, decoded by a session, and compared with ffmpeg's own decode
// of the same file. This covers descriptions made by another writer ('avcC', 'esds' with the stream
// headers only there).
#include "CompressionTestSupport.h"

#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieToolbox.h"

#include <gtest/gtest.h>

namespace
{
using namespace CompressionTest;

struct Picture
{
    TimeValue64 displayTime;
    std::vector<uint8_t> argb;
    size_t rowBytes;
};

void Keep(void* refCon, OSStatus result, UInt32, CVPixelBufferRef buffer, TimeValue64 displayTime,
          TimeValue64, UInt32, void*, void*)
{
    EXPECT_EQ(result, noErr);
    if (!buffer)
        return;
    const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    size_t rowBytes = CVPixelBufferGetBytesPerRow(buffer);
    static_cast<std::vector<Picture>*>(refCon)->push_back(
        {displayTime, std::vector<uint8_t>(base, base + rowBytes * CVPixelBufferGetHeight(buffer)),
         rowBytes});
}

struct MovieCase
{
    const char* name;
    const char* encoder;
    const char* ffmpegOptions;
    int width, height;
};

const MovieCase kMovies[] = {
    {"H264", "libx264", "-c:v libx264 -bf 0 -g 4 -pix_fmt yuv420p", 320, 240},
    // MPEG quantisation and quarter-pel are told only in the stream headers, which this writer keeps in the
    // 'esds' alone: a decoder that has to guess them gives a wrong picture.
    {"MPEG4HeadersOnlyInEsds", "mpeg4", "-c:v mpeg4 -bf 0 -g 4 -q:v 3 -mpeg_quant 1 -flags +qpel", 320, 240},
    {"ProRes", "prores_ks", "-c:v prores_ks -profile:v 2", 320, 240},
    {"DV", "dvvideo", "-c:v dvvideo -pix_fmt yuv420p", 720, 576},
    {"JPEG", "mjpeg", "-c:v mjpeg -q:v 3", 320, 240},
};

class FFmpegMovie : public ::testing::TestWithParam<MovieCase>
{
};

TEST_P(FFmpegMovie, SamplesDecodeToFFmpegsOwnPictures)
{
    const MovieCase& c = GetParam();
    if (!HasEncoder(c.encoder))
        GTEST_SKIP();
    const int frames = 8;
    std::string path = TempPath(std::string(c.name) + "-fixture.mov");
    ASSERT_TRUE(RunShell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" +
                         std::to_string(c.width) + "x" + std::to_string(c.height) + ":rate=25 -frames:v " +
                         std::to_string(frames) + " " + c.ffmpegOptions + " " + path));
    std::string referencePath = path + ".argb";
    ASSERT_TRUE(RunShell("ffmpeg -nostdin -loglevel error -y -i " + path + " -pix_fmt argb -f rawvideo " +
                         referencePath));
    std::ifstream in(referencePath, std::ios::binary);
    std::vector<uint8_t> reference((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t frameBytes = size_t(c.width) * size_t(c.height) * 4;
    ASSERT_EQ(reference.size(), frameBytes * frames);

    Handle ref = nullptr;
    OSType refType = 0;
    ASSERT_EQ(QTNewDataReferenceFromFullPath(path.c_str(), kQTPOSIXPathStyle, 0, &ref, &refType), noErr);
    Movie movie = nullptr;
    ASSERT_EQ(NewMovieFromDataRef(&movie, 0, nullptr, ref, refType), noErr);
    DisposeHandle(ref);
    Media media = GetTrackMedia(GetMovieIndTrack(movie, 1));
    ASSERT_EQ(GetMediaSampleCount(media), frames);
    Handle desc = NewHandle(0);
    GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
    ASSERT_GE(GetHandleSize(desc), 86);

    std::vector<Picture> pictures;
    ICMDecompressionTrackingCallbackRecord tracking;
    tracking.decompressionTrackingCallback = Keep;
    tracking.decompressionTrackingRefCon = &pictures;
    ICMDecompressionSessionRef session = nullptr;
    ASSERT_EQ(ICMDecompressionSessionCreate(nullptr, reinterpret_cast<ImageDescriptionHandle>(desc), nullptr,
                                            nullptr, &tracking, &session),
              noErr);
    Handle sample = NewHandle(0);
    for (long n = 1; n <= frames; ++n)
    {
        TimeValue time = 0, duration = 0;
        SampleNumToMediaTime(media, n, &time, &duration);
        long size = 0;
        ASSERT_EQ(GetMediaSample(media, sample, 0, &size, time, nullptr, nullptr, nullptr, nullptr, 1,
                                 nullptr, nullptr),
                  noErr);
        ICMFrameTimeRecord frameTime{};
        frameTime.recordSize = sizeof frameTime;
        frameTime.frameNumber = int32_t(n - 1);
        ASSERT_EQ(ICMDecompressionSessionDecodeFrame(session, reinterpret_cast<const UInt8*>(*sample),
                                                     ByteCount(size), nullptr, &frameTime, nullptr),
                  noErr)
            << "sample " << n;
    }
    EXPECT_EQ(ICMDecompressionSessionFlush(session), noErr);
    ICMDecompressionSessionRelease(session);
    DisposeHandle(sample);
    DisposeHandle(desc);
    DisposeMovie(movie);

    // The same decoder gives the same planes; what differs is the chroma upsampling into 32 ARGB, which
    // costs a few dB between two scalers. A wrong frame, matrix or setup falls far below this.
    ASSERT_EQ(pictures.size(), size_t(frames));
    for (int i = 0; i < frames; ++i)
    {
        EXPECT_EQ(pictures[size_t(i)].displayTime, i);
        EXPECT_GE(ArgbPSNR(reference.data() + size_t(i) * frameBytes, pictures[size_t(i)].argb.data(),
                           pictures[size_t(i)].rowBytes, c.width, c.height),
                  33)
            << "frame " << i;
    }
    std::remove(referencePath.c_str());
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FFmpegMovie, ::testing::ValuesIn(kMovies),
                         [](const ::testing::TestParamInfo<MovieCase>& info) { return info.param.name; });
} // namespace
