// Real exports through the video path: ffmpeg's test pattern encoded with each of the machine's codecs into a
// movie file that ffprobe reads with the right codec, size, frame count and durations, and whose frames
// ffmpeg decodes back into the input picture.
#include "VideoTestSupport.h"

#include <algorithm>

namespace
{
using namespace VideoTest;
using KestrelServer::QTStartExportData;

struct ExportCase
{
    OSType codec;
    const char* ffprobeCodec;
    bool sampleTable;
    double minimumPsnr;
    bool bgraFrames = false; // frames of another format than the export's, converted before compression
};

TEST(VideoExport, EncodedFramesMakeAMovieFfmpegDecodesBackIntoTheInput)
{
    const ExportCase cases[] = {
        // ffmpeg's own encode of this pattern reaches about 29 dB with ProRes 422 and 27 dB with H.264: the
        // pattern's sharp colour edges lose to chroma subsampling. A wrong or misplaced picture is far below.
        {C("apcn"), "prores", true, 31.0}, {C("apch"), "prores", true, 31.0},
        {C("avc1"), "h264", false, 25.0},  {C("jpeg"), "mjpeg", false, 25.0},
        {C("mp4v"), "mpeg4", false, 24.0}, {C("jpeg"), "mjpeg", false, 25.0, true},
    };
    constexpr int kWidth = 320, kHeight = 240, kFrames = 12;
    TempDir folder;
    const std::string source = folder.File("source.argb");
    ASSERT_EQ(
        RunCommand(
            "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 12 -f rawvideo -pix_fmt "
            "argb '" +
            source + "'"),
        0);
    const std::vector<uint8_t> input = ReadFile(source);
    const size_t frameBytes = size_t(kWidth) * kHeight * 4;
    ASSERT_EQ(input.size(), frameBytes * kFrames);

    for (const ExportCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.ffprobeCodec) + (c.bgraFrames ? " from BGRA frames" : ""));
        QTStartExportData params = Compressed(c.codec, kWidth, kHeight, 90);
        params.mDoKeyframes = true;
        params.mKeyframeEveryNFrames = 6;
        const std::string path =
            folder.File(std::string(c.ffprobeCodec) + (c.bgraFrames ? "-bgra" : "") + ".mov");
        {
            SessionMovie movie(path, params, false);
            ASSERT_EQ(movie.Created(), noErr);
            ASSERT_EQ(movie.Session().StartVideo(), 0);
            EXPECT_EQ(movie.Access().UseSampleTable(), c.sampleTable);
            for (int i = 0; i < kFrames; ++i)
            {
                std::vector<uint8_t> pixels(input.begin() + long(frameBytes * i),
                                            input.begin() + long(frameBytes * (i + 1)));
                auto frame =
                    MakeFrame(tarnmediatypes::kPixelFormat_ARGB_4444_8u, kWidth, kHeight, pixels, kWidth * 4);
                ASSERT_TRUE(frame);
                ASSERT_EQ(movie.Session().CompressVideoFrame(frame, uint32_t(i), 1), 0) << i;
            }
            EXPECT_EQ(movie.Access().FrameCounter().load(), kFrames);
            EXPECT_EQ(movie.Access().ResultCode(), 0);
            ASSERT_EQ(movie.Finish(), noErr);
        }

        const auto stream = ProbeStream(path);
        ASSERT_FALSE(stream.empty());
        EXPECT_EQ(stream.at("codec_name"), c.ffprobeCodec);
        EXPECT_EQ(stream.at("width"), "320");
        EXPECT_EQ(stream.at("height"), "240");
        EXPECT_EQ(stream.at("nb_frames"), std::to_string(kFrames));
        EXPECT_EQ(stream.at("duration_ts"), std::to_string(kFrames * 100));
        const auto packets = ProbePackets(path);
        ASSERT_EQ(packets.size(), size_t(kFrames));
        for (const Packet& packet : packets)
            EXPECT_EQ(packet.duration, 100);

        const std::vector<uint8_t> decoded = DecodeARGB(path, folder.File(""));
        ASSERT_EQ(decoded.size(), input.size());
        for (int i = 0; i < kFrames; ++i)
            EXPECT_GT(PsnrRGB(decoded.data() + frameBytes * i, input.data() + frameBytes * i,
                              size_t(kWidth) * kHeight),
                      c.minimumPsnr)
                << "frame " << i;
    }
}
} // namespace
