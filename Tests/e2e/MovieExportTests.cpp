// Movie export over the socket: the client's side of an export, played by the test. Frames and audio are
// published as shared blocks, the export requests name them, and the movie the server writes is checked with
// ffprobe and ffmpeg's decode of it.
#include "ExportClient.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace KestrelE2E
{
namespace
{
using MovieExport = ServerProcessTest;

struct VideoCodecCase
{
    const char* name;
    uint32_t codec;
    const char* ffprobeCodec;
    double minimumPsnr;
    int width;
    int height;
};
} // namespace

TEST_F(MovieExport, AStartWithoutAPathFailsWith3AndEveryLaterRequestReportsIt)
{
    ServerUnderTest server(NamedServer("export without path"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    const std::string instance = NewGuid();
    Settings settings = VideoSettings("", FourCC("apcn"), 64, 48, 1);
    EXPECT_EQ(client.Start(instance, settings), 3);
    // The block is not even looked at: nobody published it, yet the answer comes at once.
    auto frame = client.Frame(instance, NewGuid(), 4);
    EXPECT_EQ(frame.first, 3);
    EXPECT_EQ(frame.second, 4);
    auto audio = client.Audio(instance, NewGuid(), 100, 200);
    EXPECT_EQ(audio, (std::array<int64_t, 3>{3, 0, 0}));
    EXPECT_EQ(client.Complete(instance, 7), 3);
}

TEST_F(MovieExport, VideoExportsWriteEveryFrameWithATimecodeTrackThatOtherToolsRead)
{
    const VideoCodecCase cases[] = {
        {"ProRes 422", FourCC("apcn"), "prores", 35.0, 160, 120},
        {"Photo JPEG", FourCC("jpeg"), "mjpeg", 30.0, 160, 120},
        {"ProRes 422 HD", FourCC("apcn"), "prores", 35.0, 1280, 720},
        {"Photo JPEG HD", FourCC("jpeg"), "mjpeg", 30.0, 1280, 720},
    };
    ServerUnderTest server(NamedServer("video export"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const int frames = 6;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int width = c.width, height = c.height;
        const std::string path = folder.File(std::string(c.ffprobeCodec) + std::to_string(width) + ".mov");
        const std::string instance = NewGuid();
        ASSERT_EQ(client.Start(instance, VideoSettings(path, c.codec, width, height, frames)), 0)
            << server.Log();
        EXPECT_EQ(client.Progress(instance), 0);
        for (int i = 0; i < frames; ++i)
        {
            const std::string frame = NewGuid();
            ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                                  TestPicture(width, height, i))));
            auto reply = client.Frame(instance, frame, uint32_t(i));
            EXPECT_EQ(reply.first, 0);
            EXPECT_EQ(reply.second, i);
        }
        // Frames are answered before they are written, so the count catches up shortly after the last reply.
        EXPECT_EQ(client.ProgressReaching(instance, frames), frames);
        EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();

        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=codec_name,width,height,nb_frames", path),
                  std::string(c.ffprobeCodec) + "," + std::to_string(width) + "," + std::to_string(height) +
                      "," + std::to_string(frames));
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=r_frame_rate", path), "25/1");
        EXPECT_EQ(Probe("-show_entries format=duration", path), "0.240000");
        // One timecode track, starting at frame 0.
        EXPECT_EQ(Probe("-select_streams d -show_entries stream=codec_tag_string", path), "tmcd");
        EXPECT_EQ(Probe("-select_streams d -show_entries stream_tags=timecode", path), "00:00:00:00");
        EXPECT_EQ(Probe("-select_streams d -show_entries stream=nb_frames", path), "1");
        // Every frame in its place: large pictures leave the encoder a few frames late.
        for (int i = 0; i < frames; ++i)
        {
            const std::vector<uint8_t> decoded = FfmpegFrame(folder, path, i);
            const double own = Psnr(decoded, ToRGB(TestPicture(width, height, i)));
            EXPECT_GT(own, c.minimumPsnr) << "frame " << i;
            EXPECT_GT(own, Psnr(decoded, ToRGB(TestPicture(width, height, i + 1)))) << "frame " << i;
        }
    }
}

// Standard-definition frames go through the sessions' conversion threads while the encoder takes the ones
// before: many of them, with numbers out of order, repeats and a damaged block between them, must come out
// every one and each in its place (the frames are written in the order they came, whatever their numbers).
TEST_F(MovieExport, ManyLargeFramesAreWrittenInTheOrderTheyCameWithTheirRepeatsAndWithoutAFailedOne)
{
    const VideoCodecCase cases[] = {
        {"Photo JPEG", FourCC("jpeg"), "mjpeg", 30.0, 640, 480},
        {"H.264", FourCC("avc1"), "h264", 30.0, 640, 480},
        {"ProRes 422", FourCC("apcn"), "prores", 35.0, 720, 486},
    };
    struct Request
    {
        uint32_t number;
        uint32_t count;
        int picture; // -1: a damaged block
    };
    const Request requests[] = {{0, 1, 0},  {1, 1, 1},   {3, 1, 2},   {2, 1, 3}, {4, 2, 4},
                                {6, 1, -1}, {7, 1, 5},   {9, 1, 6},   {8, 3, 7}, {11, 1, 8},
                                {12, 1, 9}, {14, 1, 10}, {13, 1, 11}, {15, 1, 0}};
    std::vector<int> written; // the pictures the movie must hold, in order
    for (const Request& r : requests)
        for (uint32_t i = 0; r.picture >= 0 && i < r.count; ++i)
            written.push_back(r.picture);
    const int frames = int(written.size());
    ServerUnderTest server(NamedServer("large frames"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int width = c.width, height = c.height;
        std::vector<std::vector<uint8_t>> pictures;
        for (int p = 0; p < 12; ++p)
            pictures.push_back(TestPicture(width, height, p));
        const std::string path = folder.File(std::string(c.ffprobeCodec) + "-many.mov");
        const std::string instance = NewGuid();
        ASSERT_EQ(client.Start(instance, VideoSettings(path, c.codec, width, height, frames)), 0)
            << server.Log();
        for (const Request& r : requests)
        {
            const std::string frame = NewGuid();
            std::vector<uint8_t> block = FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                                    pictures[size_t(std::max(r.picture, 0))]);
            if (r.picture < 0)
                block[0] = 'X'; // not a frame block
            ASSERT_TRUE(Publish(frame, block));
            auto reply = client.Frame(instance, frame, r.number, r.count);
            EXPECT_EQ(reply.first, r.picture < 0 ? 6 : 0) << "frame " << r.number;
            EXPECT_EQ(reply.second, r.number);
        }
        EXPECT_EQ(client.ProgressReaching(instance, frames), frames);
        EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();
        // Every block the export took is let go (on the session's threads, shortly after the last frame).
        auto mappedBlocks = [&]
        {
            std::ifstream maps("/proc/" + std::to_string(server.Pid()) + "/maps");
            int count = 0;
            for (std::string line; std::getline(maps, line);)
                count += line.find("/dev/shm/tether-") != std::string::npos ? 1 : 0;
            return count;
        };
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (mappedBlocks() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(mappedBlocks(), 0);
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=codec_name,width,height,nb_frames", path),
                  std::string(c.ffprobeCodec) + "," + std::to_string(width) + "," + std::to_string(height) +
                      "," + std::to_string(frames));
        EXPECT_EQ(Probe("-show_entries format=duration", path), "0.640000");
        // Which picture each decoded frame is: the one it is closest to, and close.
        const std::string decodedPath = folder.File("many.rgb");
        ASSERT_EQ(ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(path) +
                                  " -map 0:v:0 -pix_fmt rgb24 -f rawvideo " +
                                  ImportTest::Quoted(decodedPath) + " </dev/null"),
                  0);
        const std::vector<uint8_t> decoded = ReadAll(decodedPath);
        const size_t frameBytes = size_t(width) * size_t(height) * 3;
        ASSERT_EQ(decoded.size(), frameBytes * size_t(frames));
        for (int k = 0; k < frames; ++k)
        {
            const std::vector<uint8_t> one(decoded.begin() + ptrdiff_t(frameBytes * size_t(k)),
                                           decoded.begin() + ptrdiff_t(frameBytes * size_t(k + 1)));
            int best = -1;
            double bestPsnr = 0;
            for (size_t p = 0; p < pictures.size(); ++p)
            {
                const double psnr = Psnr(one, ToRGB(pictures[p]));
                if (best < 0 || psnr > bestPsnr)
                {
                    best = int(p);
                    bestPsnr = psnr;
                }
            }
            EXPECT_EQ(best, written[size_t(k)]) << "movie frame " << k;
            EXPECT_GT(bestPsnr, c.minimumPsnr) << "movie frame " << k;
        }
    }
}

TEST_F(MovieExport, AFrameThatIsNeverPublishedIsAnswered6AndTheExportGoesOn)
{
    ServerUnderTest server(NamedServer("export time-out"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string path = folder.File("late.mov");
    const std::string instance = NewGuid();
    const int width = 64, height = 48;
    ASSERT_EQ(client.Start(instance, VideoSettings(path, FourCC("apcn"), width, height, 2)), 0)
        << server.Log();

    const std::string missing = NewGuid();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Frame(instance, missing, 0).first, 6);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 9500ms);
    // Published after its request gave up: it is not taken into the export any more.
    ASSERT_TRUE(Publish(missing, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                            TestPicture(width, height, 0))));

    const std::string frame = NewGuid();
    ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                          TestPicture(width, height, 1))));
    EXPECT_EQ(client.Frame(instance, frame, 1).first, 0);
    EXPECT_EQ(client.Complete(instance, 0), 0);
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=nb_frames", path), "1");
    EXPECT_EQ(::access(("/dev/shm/tether-" + missing).c_str(), F_OK), 0) << "the late block was taken";
    ::unlink(("/dev/shm/tether-" + missing).c_str());
}

TEST_F(MovieExport, CancelStopsTheWritingOfFramesButTheyAreStillAnswered)
{
    ServerUnderTest server(NamedServer("export cancel"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string path = folder.File("cancelled.mov");
    const std::string instance = NewGuid();
    const int width = 64, height = 48;
    ASSERT_EQ(client.Start(instance, VideoSettings(path, FourCC("apcn"), width, height, 4)), 0)
        << server.Log();
    for (int i = 0; i < 4; ++i)
    {
        if (i == 2)
        {
            ASSERT_EQ(client.ProgressReaching(instance, 2), 2);
            client.Cancel(instance);
        }
        const std::string frame = NewGuid();
        ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                              TestPicture(width, height, i))));
        EXPECT_EQ(client.Frame(instance, frame, uint32_t(i)).first, 0);
    }
    EXPECT_EQ(client.Complete(instance, 0), 0);
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=nb_frames", path), "2");
}
TEST_F(MovieExport, AudioWaitsForTheVideoAndIsWrittenBesideItSampleForSample)
{
    ServerUnderTest server(NamedServer("export with audio"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string path = folder.File("with-audio.mov");
    const std::string instance = NewGuid();
    const int width = 64, height = 48, frames = 10, rate = 48000, perFrame = rate / 25;
    Settings settings = VideoSettings(path, FourCC("apcn"), width, height, frames);
    WithStereoAudio(settings, rate, perFrame, kTicksPerSecond / 25 * frames);
    ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();

    std::vector<uint64_t> requests;
    for (int i = 0; i < frames; ++i)
    {
        const std::string block = NewGuid();
        const uint64_t start = uint64_t(i) * perFrame;
        ASSERT_TRUE(Publish(block, Bytes(ToneBlock(2, start, perFrame, rate))));
        requests.push_back(client.SendAudio(instance, block, start, perFrame));
        if (i == 0)
        {
            // No video written yet: the block waits, unanswered.
            EXPECT_EQ(client.AudioReply(requests[0], 300ms)[0], -2000);
        }
        const std::string frame = NewGuid();
        ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                              TestPicture(width, height, i))));
        EXPECT_EQ(client.Frame(instance, frame, uint32_t(i)).first, 0);
        if (i == 0)
        {
            // The first frame's writing lets it through.
            EXPECT_EQ(client.AudioReply(requests[0], 10s), (std::array<int64_t, 3>{0, 0, perFrame}));
        }
    }
    EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();
    for (int i = 1; i < frames; ++i)
        EXPECT_EQ(client.AudioReply(requests[size_t(i)], 10s),
                  (std::array<int64_t, 3>{0, int64_t(i) * perFrame, perFrame}))
            << "block " << i;

    EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=codec_name,channels,sample_rate", path),
              "pcm_s16le,48000,2");
    EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=duration", path), "0.400000");
    std::vector<int16_t> decoded = DecodedAudio(folder, path);
    ASSERT_EQ(decoded.size(), size_t(frames) * perFrame * 2);
    size_t mismatches = 0;
    for (int i = 0; i < frames; ++i)
    {
        std::vector<float> planes = ToneBlock(2, uint64_t(i) * perFrame, perFrame, rate);
        for (int n = 0; n < perFrame; ++n)
            for (int c = 0; c < 2; ++c)
                if (decoded[(size_t(i) * perFrame + size_t(n)) * 2 + size_t(c)] !=
                    Sixteen(planes[size_t(c) * perFrame + size_t(n)]))
                    ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(MovieExport, ASoundTrackThatGotNoAudioLeavesAMovieOtherToolsStillOpen)
{
    ServerUnderTest server(NamedServer("export without its audio"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string path = folder.File("silent.mov");
    const std::string instance = NewGuid();
    const int width = 64, height = 48, frames = 3;
    Settings settings = VideoSettings(path, FourCC("jpeg"), width, height, frames);
    WithStereoAudio(settings, 48000, 1920, kTicksPerSecond / 25 * frames);
    ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
    for (int i = 0; i < frames; ++i)
    {
        const std::string frame = NewGuid();
        ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                              TestPicture(width, height, i))));
        EXPECT_EQ(client.Frame(instance, frame, uint32_t(i)).first, 0);
    }
    EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();
    EXPECT_EQ(Probe("-show_entries stream=codec_type", path), "video\ndata");
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=nb_frames", path), "3");
}

TEST_F(MovieExport, AnExportWhosePixelAspectIsNotKnownWritesItsFramesUntagged)
{
    ServerUnderTest server(NamedServer("export without pixel aspect"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const int width = 64, height = 48;
    struct Case
    {
        const char* codec;
        bool native;
        const char* probed;
    };
    for (const Case& c :
         {Case{"jpeg", false, "mjpeg,1"}, Case{"apcn", false, "prores,1"}, Case{"2vuy", true, "rawvideo,1"}})
    {
        SCOPED_TRACE(c.codec);
        const std::string path = folder.File(std::string("no-aspect-") + c.codec + ".mov");
        const std::string instance = NewGuid();
        Settings settings =
            VideoSettings(path, FourCC(*reinterpret_cast<const char(*)[5]>(c.codec)), width, height, 1);
        settings.Int("mPixelAspectNum", 0).Int("mPixelAspectDen", 0);
        if (c.native)
            settings.Bool("mUsingKnNativeFormat", true).Int("mPMPixelFormat", 0x1D).Int("mQTPixelFormat", 1);
        ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
        const std::string frame = NewGuid();
        ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                              TestPicture(width, height, 0))));
        EXPECT_EQ(client.Frame(instance, frame, 0).first, 0);
        EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=codec_name,nb_frames", path), c.probed);
        const std::vector<uint8_t> file = ReadAll(path);
        const std::string tag = "pasp";
        EXPECT_EQ(std::search(file.begin(), file.end(), tag.begin(), tag.end()), file.end())
            << "a 'pasp' extension was written";
    }
}

TEST_F(MovieExport, AnAudioOnlyExportAnswersEveryBlockAtOnceAndIsNotCut)
{
    ServerUnderTest server(NamedServer("audio-only export"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string path = folder.File("audio-only.mov");
    const std::string instance = NewGuid();
    const int rate = 44100, perBlock = 4410, blocks = 5;
    Settings settings;
    settings.Text("mFilePath", path).Int("mTicksPerSecond", kTicksPerSecond);
    WithStereoAudio(settings, rate, perBlock, kTicksPerSecond / 10 * blocks);
    ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
    for (int i = 0; i < blocks; ++i)
    {
        const std::string block = NewGuid();
        const uint64_t start = uint64_t(i) * perBlock;
        ASSERT_TRUE(Publish(block, Bytes(ToneBlock(2, start, perBlock, rate))));
        EXPECT_EQ(client.Audio(instance, block, start, perBlock),
                  (std::array<int64_t, 3>{0, int64_t(start), perBlock}));
    }
    // A block with fewer samples than it claims is refused, not read past its end.
    const std::string shortBlock = NewGuid();
    ASSERT_TRUE(Publish(shortBlock, Bytes(ToneBlock(2, 0, 100, rate))));
    EXPECT_EQ(client.Audio(instance, shortBlock, 0, perBlock)[0], 6);
    EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();

    EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=codec_name,channels,sample_rate", path),
              "pcm_s16le,44100,2");
    EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=duration", path), "0.500000");
    EXPECT_EQ(Probe("-show_entries stream=codec_type", path), "audio\ndata");
}
} // namespace KestrelE2E

namespace KestrelE2E
{
namespace
{
// A picture no codec can code in few bits: fine noise over a moving gradient.
std::vector<uint8_t> BusyPicture(int width, int height, int frame)
{
    std::vector<uint8_t> argb = TestPicture(width, height, frame);
    uint32_t state = 2654435761u * uint32_t(frame + 1);
    for (size_t i = 0; i < argb.size(); ++i)
    {
        state = state * 1664525u + 1013904223u;
        if (i % 4 != 0)
            argb[i] = uint8_t(std::clamp(int(argb[i]) + int(state >> 28) - 8, 0, 255));
    }
    return argb;
}
} // namespace

TEST_F(MovieExport, ARequestedDataRateIsMetWithinAFifthByTheCodecsWithRateControl)
{
    struct Case
    {
        const char* codec;
        double kilobits; // a second
    };
    const Case cases[] = {{"mp4v", 2000}, {"jpeg", 2500}, {"avc1", 1000}};
    ServerUnderTest server(NamedServer("export data rate"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const int width = 320, height = 240, frames = 50;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.codec);
        const std::string path = folder.File(std::string("rate-") + c.codec + ".mov");
        const std::string instance = NewGuid();
        Settings settings =
            VideoSettings(path, FourCC(*reinterpret_cast<const char(*)[5]>(c.codec)), width, height, frames);
        settings.Bool("mDoBitrate", true).Set("mMaxBitrate", tarncore::serialization::MakeValue(c.kilobits));
        ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
        for (int i = 0; i < frames; ++i)
        {
            const std::string frame = NewGuid();
            ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                                  BusyPicture(width, height, i))));
            EXPECT_EQ(client.Frame(instance, frame, uint32_t(i)).first, 0);
        }
        EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();
        std::istringstream sizes(Probe("-select_streams v:0 -show_entries packet=size", path));
        double bytes = 0;
        for (std::string line; std::getline(sizes, line);)
            bytes += std::stod(line);
        const double kilobits = bytes * 8 / 1000 / (frames / 25.0);
        EXPECT_GT(kilobits, c.kilobits * 0.8);
        EXPECT_LT(kilobits, c.kilobits * 1.2);
    }
}
} // namespace KestrelE2E
