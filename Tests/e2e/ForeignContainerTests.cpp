// DV streams, AVI, Windows Media and MPEG program streams over the socket: the rate each reports, durations
// that agree with ffprobe, frames that match ffmpeg's decode (a DV stream's own DIF frames handed out
// unchanged) and audio that equals ffmpeg's decode of the same file.
#include "MovieFixtures.h"
#include "MovieSession.h"
#include "ServerHarness.h"
#include "support/Psnr.h"

#include "tarncore/Guid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace KestrelE2E
{
namespace
{
using KestrelClient::WireClient;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
namespace wire = tarnmarshal::wire;

using ForeignContainers = ServerProcessTest;

struct Format
{
    uint32_t fourcc = 0;
    uint32_t properties = 0;
};

std::string FourCCText(uint32_t code)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s += char((code >> shift) & 0xFF);
    return s;
}

class Session : public MovieSession
{
public:
    using MovieSession::MovieSession;

    // One frame at `time` in `format`: the reply value; the block's header and data in the outputs.
    int64_t GetFrame(const std::string& movie, int64_t time, Format format, int64_t width, int64_t height,
                     Format& outFormat, std::vector<uint8_t>& outData)
    {
        Object pixelFormat;
        pixelFormat["fourcc"] = MakeValue(int64_t(format.fourcc));
        pixelFormat["properties"] = MakeValue(int64_t(format.properties));
        return GetFrameBlock(movie, time, pixelFormat, width, height, outData, &outFormat.fourcc,
                             &outFormat.properties);
    }
};

// A fixture of each container; testsrc2 changes every frame, so a frame from the wrong time shows.
struct Container
{
    const char* name;
    const char* arguments;
    int64_t scale, sampleSize; // the rate the video properties report
    // ffprobe's stream duration runs from the file's start, before the first picture (Windows Media); the
    // movie starts with its first picture.
    bool probedFromFileStart;
    bool framesCompared; // decoded frames are compared with ffmpeg's
    bool hasAudio;
    bool audioCompared;
    double audioTolerance; // 0: to the last bit
    size_t audioSlack;     // frames the audio length may differ from ffmpeg's by
    bool soundByTime;      // the sound is placed by its time from the first picture (PlaceSoundByTime)
};

const char* const kTones = "-f lavfi -i sine=frequency=440:sample_rate=%R -f lavfi -i "
                           "sine=frequency=550:sample_rate=%R -filter_complex amerge=inputs=2 ";

std::string WithRate(std::string text, const char* rate)
{
    for (size_t at; (at = text.find("%R")) != std::string::npos;)
        text.replace(at, 2, rate);
    return text;
}

const std::vector<Container>& Containers()
{
    static const std::string ntsc = "-f lavfi -i testsrc2=size=720x480:rate=30000/1001 " +
                                    WithRate(kTones, "48000") +
                                    "-t 0.4 -c:v dvvideo -pix_fmt yuv411p -c:a pcm_s16le -f dv";
    static const std::string pal = "-f lavfi -i testsrc2=size=720x576:rate=25 " + WithRate(kTones, "48000") +
                                   "-t 0.4 -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -f dv";
    static const std::string avi = "-f lavfi -i testsrc2=size=320x240:rate=30000/1001 " +
                                   WithRate(kTones, "48000") +
                                   "-t 0.5 -c:v mjpeg -q:v 2 -pix_fmt yuvj420p -c:a pcm_s16le";
    static const std::string wmv = "-f lavfi -i testsrc2=size=320x240:rate=30000/1001 " +
                                   WithRate(kTones, "44100") + "-t 0.5 -c:v wmv2 -q:v 2 -c:a wmav2";
    // Sound packets larger than the data packets: every one is split, so the sound is read from the copy.
    static const std::string splitWmv = wmv + " -b:a 192k -packet_size 1000";
    static const std::vector<Container> containers = {
        {"ntsc.dv", ntsc.c_str(), 30000, 1001, false, true, true, true, 0, 0, false},
        // 25 frames a second, the movie's time scale doubled until it reaches 600.
        {"pal.dv", pal.c_str(), 800, 32, false, true, true, true, 0, 0, false},
        {"clip.avi", avi.c_str(), 30000, 1001, false, true, true, true, 0, 0, false},
        // The encoder's priming puts the first video frame 46 ms into the file, after the first sound packet.
        // ffmpeg's decoder gives nothing for the first two sound packets: its sound starts 46 ms into the
        // movie, and the track ends with its packets' times, 2048 frames before the decoder's last.
        {"clip.wmv", wmv.c_str(), 2997, 100, true, true, true, true, 1e-5, 2048, true},
        {"split.wmv", splitWmv.c_str(), 2997, 100, true, true, true, true, 1e-5, 2048, true},
        {"clip25.mpg", "-f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 12 -c:v mpeg2video -q:v 2 -f vob",
         25, 1, false, true, false, false, 0, 0, false},
        {"clip2997.mpg",
         "-f lavfi -i testsrc2=size=352x288:rate=30000/1001 -frames:v 12 -c:v mpeg2video -q:v 2 -f vob", 2997,
         100, false, true, false, false, 0, 0, false},
        // B-frames and groups of six: pictures in another order than the samples, and open groups.
        {"bframes.mpg",
         "-f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 14 -c:v mpeg2video -q:v 2 -bf 2 -g 6 -f vob",
         25, 1, false, true, false, false, 0, 0, false},
    };
    return containers;
}

std::string MakeFixture(const ImportTest::TempDir& folder, const Container& c)
{
    return ImportTest::MakeFfmpegMovie(folder.Path(), {c.name, c.arguments, "", false, false});
}

bool IsDV(const Container& c)
{
    return std::string(c.name).find(".dv") != std::string::npos;
}

TEST_F(ForeignContainers, ReportTheirFrameRateAndFfprobesDurations)
{
    ImportTest::TempDir folder;
    Session session("foreign rates");
    ASSERT_TRUE(session.Connected());
    for (const Container& c : Containers())
    {
        SCOPED_TRACE(c.name);
        const std::string path = MakeFixture(folder, c);
        ASSERT_FALSE(path.empty());
        Object properties;
        const std::string movie = session.Open(path, properties);
        ASSERT_FALSE(movie.empty()) << DescribeValue(boost::any(properties));
        const Object& video = Part(properties, "Video");
        ASSERT_FALSE(video.empty()) << DescribeValue(boost::any(properties));
        EXPECT_EQ(Int(video, "Scale"), c.scale);
        EXPECT_EQ(Int(video, "SampleSize"), c.sampleSize);

        // The sequence header's or stream header's rate, as ffprobe reads it, is the one reported
        // (Windows Media and 29.97 MPEG state 29.97 to two decimals).
        long num = 0, den = 0;
        ASSERT_EQ(std::sscanf(ProbeCsv("-select_streams v:0 -show_entries stream=r_frame_rate", path).c_str(),
                              "%ld/%ld", &num, &den),
                  2);
        EXPECT_NEAR(double(c.scale) / double(c.sampleSize), double(num) / double(den), 0.0051);

        // Every frame lasts one frame time; together they last what ffprobe reports.
        const long frames = std::strtol(
            ProbeCsv("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames", path).c_str(),
            nullptr, 10);
        ASSERT_GT(frames, 0);
        EXPECT_EQ(Int(video, "Duration"), frames * c.sampleSize);
        double probedSeconds =
            std::strtod(ProbeCsv("-select_streams v:0 -show_entries stream=duration", path).c_str(), nullptr);
        if (c.probedFromFileStart)
            probedSeconds -= std::strtod(
                ProbeCsv("-select_streams v:0 -show_entries stream=start_time", path).c_str(), nullptr);
        if (probedSeconds > 0)
        {
            EXPECT_NEAR(double(Int(video, "Duration")) / double(c.scale), probedSeconds,
                        double(c.sampleSize) / double(c.scale) + 1e-3);
        }

        const Object& audio = Part(properties, "Audio");
        if (c.hasAudio)
        {
            ASSERT_FALSE(audio.empty());
            EXPECT_EQ(Int(audio, "TrackCount"), 1);
            EXPECT_EQ(Int(audio, "ChannelCount"), 2);
            const double rate = boost::any_cast<double>(*audio.at("SampleRate"));
            EXPECT_EQ(rate,
                      std::strtod(ProbeCsv("-select_streams a:0 -show_entries stream=sample_rate", path).c_str(),
                                  nullptr));
        }
        else
        {
            EXPECT_TRUE(audio.empty()) << DescribeValue(boost::any(audio));
        }
        session.Close(movie);
    }
}

// ffmpeg's decode of frame `index` in the 8-bit layout `pixFmt`; empty when it fails.
std::vector<uint8_t> FfmpegFrame(const ImportTest::TempDir& dir, const std::string& movie, int index,
                                 const std::string& pixFmt)
{
    const std::string out = dir.File("reference.raw");
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(movie) +
                        " -vf 'select=eq(n\\," + std::to_string(index) + ")' -frames:v 1 -pix_fmt " + pixFmt +
                        " -f rawvideo " + ImportTest::Quoted(out) + " </dev/null") != 0)
        return {};
    return ReadFile(out);
}

std::string EightBitLayout(uint32_t fourcc)
{
    static const std::pair<const char*, const char*> layouts[] = {
        {"2vuy", "uyvy422"}, {"UYVY", "uyvy422"}, {"YUYV", "yuyv422"}, {"ARGB", "argb"}, {"BGRA", "bgra"}};
    for (const auto& [code, name] : layouts)
        if (FourCCText(fourcc) == code)
            return name;
    return "";
}

using kestreltest::Psnr;

TEST_F(ForeignContainers, FramesMatchFfmpegsDecodeAndDVFramesAreTheFilesDIFFrames)
{
    ImportTest::TempDir folder;
    Session session("foreign frames");
    ASSERT_TRUE(session.Connected());
    for (const Container& c : Containers())
    {
        if (!c.framesCompared)
            continue;
        SCOPED_TRACE(c.name);
        const std::string path = MakeFixture(folder, c);
        ASSERT_FALSE(path.empty());
        Object properties;
        const std::string movie = session.Open(path, properties);
        ASSERT_FALSE(movie.empty());
        const Object& video = Part(properties, "Video");
        const int64_t width = Int(video, "Width"), height = Int(video, "Height");
        const int64_t sampleSize = Int(video, "SampleSize");
        ASSERT_GT(sampleSize, 0);
        std::vector<Format> offered;
        for (const auto& entry : boost::any_cast<const Array&>(*video.at("SupportedPixelFormats")))
        {
            const auto& f = boost::any_cast<const Object&>(*entry);
            offered.push_back(
                {uint32_t(AnyInteger(*f.at("fourcc"))), uint32_t(AnyInteger(*f.at("properties")))});
        }
        ASSERT_FALSE(offered.empty());

        if (IsDV(c))
        {
            // A raw DV stream is its DIF frames one after another; the native frame is one of them.
            const size_t difBytes = height == 480 ? 120000 : 144000;
            const std::vector<uint8_t> file = ReadFile(path);
            ASSERT_EQ(offered.size(), 1u);
            EXPECT_EQ(FourCCText(offered[0].fourcc), height == 480 ? "dvc " : "dvcp");
            for (int index : {0, 1, 5})
            {
                SCOPED_TRACE(index);
                Format got;
                std::vector<uint8_t> data;
                ASSERT_EQ(session.GetFrame(movie, index * sampleSize, offered[0], width, height, got, data),
                          0);
                EXPECT_EQ(got.fourcc, offered[0].fourcc);
                ASSERT_EQ(data.size(), difBytes);
                ASSERT_GE(file.size(), (size_t(index) + 1) * difBytes);
                EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + ptrdiff_t(index * difBytes)))
                    << "not DIF frame " << index;
            }
            session.Close(movie);
            continue;
        }

        // Frame n of the movie is at n frame times: the movie starts with its first picture.
        const auto timeOf = [&](int index) { return index * sampleSize; };
        int compared = 0;
        for (const Format& format : offered)
        {
            const std::string layout = EightBitLayout(format.fourcc);
            if (layout.empty())
                continue;
            SCOPED_TRACE(FourCCText(format.fourcc));
            for (int index : {0, 4, 9})
            {
                SCOPED_TRACE(index);
                Format got;
                std::vector<uint8_t> data;
                ASSERT_EQ(session.GetFrame(movie, timeOf(index), format, width, height, got, data), 0);
                EXPECT_EQ(got.fourcc, format.fourcc);
                const std::vector<uint8_t> reference = FfmpegFrame(folder, path, index, layout);
                ASSERT_EQ(data.size(), reference.size());
                const double psnr = Psnr(data, reference);
                EXPECT_GT(psnr, 40.0);
                EXPECT_LT(Psnr(data, FfmpegFrame(folder, path, index + 1, layout)), psnr)
                    << "the next frame matches as well";
                ++compared;
            }
        }
        EXPECT_GT(compared, 0) << "no 8-bit format offered";
        session.Close(movie);
    }
}

using Planes = std::vector<std::vector<float>>;

// ffmpeg's own decode of the first audio stream as float planes.
Planes FfmpegAudio(const ImportTest::TempDir& folder, const std::string& path, int channels)
{
    const std::string raw = folder.File("decoded.f32");
    Planes planes(static_cast<size_t>(channels));
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(path) +
                        " -map 0:a:0 -c:a pcm_f32le -f f32le " + ImportTest::Quoted(raw) + " </dev/null") !=
        0)
        return planes;
    const std::vector<uint8_t> bytes = ReadFile(raw);
    const size_t frames = bytes.size() / (4 * size_t(channels));
    for (auto& p : planes)
        p.resize(frames);
    for (size_t f = 0; f < frames; ++f)
        for (int ch = 0; ch < channels; ++ch)
            std::memcpy(&planes[size_t(ch)][f], bytes.data() + (f * size_t(channels) + size_t(ch)) * 4, 4);
    return planes;
}

bool AllZero(const std::vector<uint8_t>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST_F(ForeignContainers, AudioEqualsFfmpegsDecode)
{
    ImportTest::TempDir folder;
    Session session("foreign audio");
    ASSERT_TRUE(session.Connected());
    constexpr int kChannels = 2;
    for (const Container& c : Containers())
    {
        if (!c.audioCompared)
            continue;
        SCOPED_TRACE(c.name);
        const std::string path = MakeFixture(folder, c);
        ASSERT_FALSE(path.empty());
        Object properties;
        const std::string movie = session.Open(path, properties);
        ASSERT_FALSE(movie.empty());
        Planes want = FfmpegAudio(folder, path, kChannels);
        ASSERT_FALSE(want[0].empty());
        if (c.soundByTime)
            PlaceSoundByTime(
                want, path,
                std::atoi(ProbeCsv("-select_streams a:0 -show_entries stream=sample_rate", path).c_str()));

        // Blocks until ffmpeg's length is reached and a silent block follows.
        Planes got(kChannels);
        bool endedWithSilence = false;
        for (int request = 0; request < 1000 && !endedWithSilence; ++request)
        {
            std::vector<uint8_t> bytes;
            const int64_t frames = session.GetAudio(movie, bytes);
            if (got[0].size() + c.audioSlack >= want[0].size() && bytes.size() == 32768 && AllZero(bytes))
            {
                endedWithSilence = true;
                break;
            }
            ASSERT_GT(frames, 0) << "request " << request;
            ASSERT_EQ(bytes.size(), size_t(frames) * kChannels * 4) << "request " << request;
            for (int ch = 0; ch < kChannels; ++ch)
            {
                const float* plane =
                    reinterpret_cast<const float*>(bytes.data()) + size_t(ch) * size_t(frames);
                got[size_t(ch)].insert(got[size_t(ch)].end(), plane, plane + frames);
            }
        }
        EXPECT_TRUE(endedWithSilence);
        for (int ch = 0; ch < kChannels; ++ch)
            ExpectSamePlane(got[size_t(ch)], want[size_t(ch)], c.audioTolerance, c.audioSlack,
                            "channel " + std::to_string(ch));
        session.Close(movie);
    }
}
} // namespace
} // namespace KestrelE2E
