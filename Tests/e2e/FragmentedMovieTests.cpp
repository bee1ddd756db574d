// Fragmented movies and movies whose media data is cut short, over the socket: properties against
// ffprobe, for every frame slot which of ffmpeg's decoded frames is served, and the audio sample for
// sample against ffmpeg's decode (of the whole movie, up to the shortened length, for a cut one).
#include "MovieFixtures.h"
#include "MovieSession.h"
#include "ServerHarness.h"
#include "support/Psnr.h"

#include "tarncore/Guid.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace KestrelE2E
{
namespace
{
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
namespace wire = tarnmarshal::wire;

using FragmentedMovies = ServerProcessTest;

class Session : public MovieSession
{
public:
    using MovieSession::MovieSession;

    // One frame at `time` in the 8-bit 'UYVY' layout `format` offered: the answer, and the frame's rows.
    int64_t GetFrame(const std::string& movie, int64_t time, const Object& format, int64_t width,
                     int64_t height, std::vector<uint8_t>& outData)
    {
        return GetFrameBlock(movie, time, format, width, height, outData);
    }
};

std::vector<std::vector<double>> ProbeRows(const std::string& options, const std::string& path)
{
    std::vector<std::vector<double>> rows;
    std::istringstream lines(ProbeCsv(options, path));
    for (std::string line; std::getline(lines, line);)
    {
        std::vector<double> row;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');)
            if (!field.empty())
                row.push_back(std::strtod(field.c_str(), nullptr));
        if (!row.empty())
            rows.push_back(row);
    }
    return rows;
}

struct Layout
{
    const char* name;
    const char* file;
    const char* muxing; // output options for a copy of the source
    int keepPercent;    // 100: whole; else the file is cut to this share of its bytes
    int primingSkipped; // sound frames the edit list leaves out at the start (ffmpeg's decode does too)
};

const std::vector<Layout>& Layouts()
{
    static const std::vector<Layout> layouts = {
        {"fragments, empty movie atom, index", "empty_moov.mp4", "-movflags frag_keyframe+empty_moov", 100,
         0},
        {"fragments after samples in the movie atom", "first_in_moov.mp4", "-movflags frag_keyframe", 100, 0},
        {"fragments based at their 'moof', no index", "base_moof.mp4",
         "-movflags frag_keyframe+empty_moov+default_base_moof+skip_trailer", 100, 0},
        {"QuickTime fragments", "fragments.mov", "-movflags frag_keyframe+empty_moov", 100, 0},
        {"movie atom first, media data cut", "faststart_cut.mp4", "-movflags faststart", 55, 1024},
        {"fragments cut in their media data", "fragments_cut.mp4", "-movflags frag_keyframe+empty_moov", 55,
         0},
    };
    return layouts;
}

constexpr int kChannels = 2;
using Planes = std::vector<std::vector<float>>;

Planes FfmpegAudio(const ImportTest::TempDir& folder, const std::string& path)
{
    const std::string raw = folder.File("decoded.f32");
    Planes planes(kChannels);
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(path) +
                        " -map 0:a:0 -af aresample=async=1:first_pts=0 -c:a pcm_f32le -f f32le " +
                        ImportTest::Quoted(raw) + " </dev/null") != 0)
        return planes;
    const std::vector<uint8_t> bytes = ReadFile(raw);
    const size_t frames = bytes.size() / (4 * kChannels);
    for (auto& p : planes)
        p.resize(frames);
    for (size_t f = 0; f < frames; ++f)
        for (int ch = 0; ch < kChannels; ++ch)
            std::memcpy(&planes[size_t(ch)][f], bytes.data() + (f * kChannels + size_t(ch)) * 4, 4);
    return planes;
}

// ffmpeg's decoded pictures in the 'UYVY' layout, in the order they are shown.
std::vector<std::vector<uint8_t>> FfmpegFrames(const ImportTest::TempDir& folder, const std::string& path,
                                               size_t frameBytes)
{
    const std::string raw = folder.File("frames.uyvy");
    std::vector<std::vector<uint8_t>> frames;
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(path) +
                        " -map 0:v:0 -vsync passthrough -pix_fmt uyvy422 -f rawvideo " +
                        ImportTest::Quoted(raw) + " </dev/null") != 0)
        return frames;
    const std::vector<uint8_t> bytes = ReadFile(raw);
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes)
        frames.emplace_back(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + frameBytes));
    return frames;
}

bool AllZero(const std::vector<uint8_t>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST_F(FragmentedMovies, ServePropertiesFramesAndAudioOfWhatTheFileHolds)
{
    ImportTest::TempDir folder;
    // The same pictures and sound in every layout: testsrc2 moves every frame, so a neighbour differs.
    const std::string source = folder.File("source.mp4");
    ASSERT_EQ(
        ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                        "testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                        "-f lavfi -i sine=frequency=550:sample_rate=48000 -filter_complex amerge=inputs=2 "
                        "-t 2 -c:v libx264 -pix_fmt yuv420p -bf 2 -g 12 -c:a aac " +
                        ImportTest::Quoted(source) + " </dev/null"),
        0);
    Session session("fragmented movies");
    ASSERT_TRUE(session.Connected());
    for (const Layout& layout : Layouts())
    {
        SCOPED_TRACE(layout.name);
        const std::string whole = folder.File(std::string("whole-") + layout.file);
        ASSERT_EQ(ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(source) +
                                  " -c copy " + layout.muxing + " " + ImportTest::Quoted(whole) +
                                  " </dev/null"),
                  0);
        const bool cut = layout.keepPercent < 100;
        std::string path = whole;
        uint64_t keptBytes = 0;
        if (cut)
        {
            std::vector<uint8_t> bytes = ReadFile(whole);
            keptBytes = bytes.size() * uint64_t(layout.keepPercent) / 100;
            bytes.resize(size_t(keptBytes));
            path = folder.File(layout.file);
            ASSERT_TRUE(ImportTest::WriteFile(path, bytes));
        }

        Object properties;
        const std::string movie = session.Open(path, properties);
        ASSERT_FALSE(movie.empty()) << DescribeValue(boost::any(properties));
        const Object& video = Part(properties, "Video");
        const Object& audio = Part(properties, "Audio");
        ASSERT_FALSE(video.empty());
        ASSERT_FALSE(audio.empty());
        const ImportTest::ProbedSize size = ImportTest::FfprobeVideoSize(whole);
        EXPECT_EQ(Int(video, "Width"), size.width);
        EXPECT_EQ(Int(video, "Height"), size.height);
        const int64_t scale = Int(video, "Scale"), sampleSize = Int(video, "SampleSize");
        ASSERT_GT(scale, 0);
        ASSERT_GT(sampleSize, 0);
        long rateNum = 0, rateDen = 0;
        ASSERT_EQ(std::sscanf(ProbeCsv("-select_streams v:0 -show_entries stream=r_frame_rate", whole).c_str(),
                              "%ld/%ld", &rateNum, &rateDen),
                  2);
        EXPECT_EQ(scale * rateDen, sampleSize * rateNum);
        EXPECT_EQ(std::to_string(Int(audio, "ChannelCount")),
                  ProbeCsv("-select_streams a:0 -show_entries stream=channels", whole));
        EXPECT_EQ(boost::any_cast<double>(*audio.at("SampleRate")),
                  std::strtod(ProbeCsv("-select_streams a:0 -show_entries stream=sample_rate", whole).c_str(),
                              nullptr));

        // The whole movie's packets, as ffprobe reads them: [pts_time, dts_time, size, pos] per stream. A cut
        // file keeps those that end inside it, and lasts from its first picture shown until the first
        // packet left out would start.
        const auto packets = [&](const char* stream)
        {
            return ProbeRows("-select_streams " + std::string(stream) +
                                 " -show_entries packet=pts_time,dts_time,pos,size",
                             whole);
        };
        const auto keptUntil = [&](const std::vector<std::vector<double>>& rows, double wholeDuration)
        {
            if (!cut)
                return wholeDuration;
            // Sound the edit leaves out at the start (priming) has times before zero.
            double firstShown = std::max(0.0, rows.at(0).at(0));
            for (const auto& row : rows)
                firstShown = std::max(0.0, std::min(firstShown, row.at(0)));
            for (const auto& row : rows)
                if (row.at(2) + row.at(3) > double(keptBytes))
                    return row.at(1) - firstShown;
            return wholeDuration;
        };
        const double videoSeconds = keptUntil(
            packets("v:0"),
            std::strtod(ProbeCsv("-select_streams v:0 -show_entries stream=duration", whole).c_str(), nullptr));
        const double audioSeconds = keptUntil(
            packets("a:0"),
            std::strtod(ProbeCsv("-select_streams a:0 -show_entries stream=duration", whole).c_str(), nullptr));
        // The video part reports the movie's duration, the longer track's.
        EXPECT_NEAR(double(Int(video, "Duration")) / double(scale), std::max(videoSeconds, audioSeconds),
                    1e-3);
        // The sound's duration is reported rounded up to whole video sample durations.
        const int64_t soundFrames = std::llround(audioSeconds * 48000);
        EXPECT_EQ(Int(audio, "Duration"), (soundFrames + sampleSize - 1) / sampleSize * sampleSize);
        if (cut)
        {
            EXPECT_LT(std::max(videoSeconds, audioSeconds), 1.5);
        }

        // Every frame slot against ffmpeg's decode of the whole movie: the picture served is the frame
        // ffmpeg shows at that time from the first picture shown (a fragmented track without edits starts
        // there, as the movie unfragmented does), nearer to it than to any other.
        const size_t frameBytes = 160 * 120 * 2;
        Object uyvy;
        for (const auto& entry : boost::any_cast<const Array&>(*video.at("SupportedPixelFormats")))
        {
            const auto& f = boost::any_cast<const Object&>(*entry);
            if (uint32_t(AnyInteger(*f.at("fourcc"))) == FourCC("UYVY"))
                uyvy = f;
        }
        ASSERT_FALSE(uyvy.empty()) << "no 'UYVY' offered";
        const std::vector<std::vector<uint8_t>> decoded = FfmpegFrames(folder, whole, frameBytes);
        std::vector<double> shownAt;
        for (const auto& row :
             ProbeRows("-select_streams v:0 -show_entries frame=best_effort_timestamp_time", whole))
            shownAt.push_back(row.at(0));
        ASSERT_EQ(decoded.size(), shownAt.size());
        ASSERT_GE(decoded.size(), 45u);
        const int64_t slots = std::llround(videoSeconds * double(scale)) / sampleSize;
        ASSERT_GT(slots, 10);
        size_t lastShown = 0;
        for (int64_t slot = 0; slot < slots; ++slot)
        {
            SCOPED_TRACE("slot " + std::to_string(slot));
            const double time = double(slot * sampleSize) / double(scale);
            size_t expected = 0;
            while (expected + 1 < shownAt.size() && shownAt[expected + 1] - shownAt[0] <= time + 1e-6)
                ++expected;
            std::vector<uint8_t> data;
            const int64_t answer = session.GetFrame(movie, slot * sampleSize, uyvy, 160, 120, data);
            EXPECT_EQ(answer, 0);
            if (answer != 0)
                continue;
            ASSERT_EQ(data.size(), frameBytes);
            size_t nearest = 0;
            double best = -1;
            for (size_t k = 0; k < decoded.size(); ++k)
            {
                const double psnr = kestreltest::Psnr(data, decoded[k]);
                if (psnr > best)
                {
                    best = psnr;
                    nearest = k;
                }
            }
            EXPECT_EQ(nearest, expected) << "PSNR " << best;
            lastShown = expected;
            EXPECT_GT(best, 40.0);
        }
        // Past the end the last picture there is stays, as for any movie; never one that is not there.
        std::vector<uint8_t> data;
        if (session.GetFrame(movie, (slots + 2) * sampleSize, uyvy, 160, 120, data) == 0)
        {
            ASSERT_EQ(data.size(), frameBytes);
            size_t nearest = 0;
            double best = -1;
            for (size_t k = 0; k < decoded.size(); ++k)
                if (kestreltest::Psnr(data, decoded[k]) > best)
                {
                    best = kestreltest::Psnr(data, decoded[k]);
                    nearest = k;
                }
            EXPECT_EQ(nearest, lastShown);
        }

        // The sound to the last bit, as long as the movie's sound lasts, then silence.
        const Planes want = FfmpegAudio(folder, whole);
        ASSERT_FALSE(want[0].empty());
        const size_t length = size_t(Int(audio, "Duration"));
        // What ffmpeg decodes from the packets that are there: 1024 frames each, less the priming.
        size_t decodable = want[0].size();
        if (cut)
        {
            size_t keptPackets = 0;
            for (const auto& row : packets("a:0"))
                keptPackets += row.at(2) + row.at(3) <= double(keptBytes) ? 1 : 0;
            decodable = keptPackets * 1024 - size_t(layout.primingSkipped);
            ASSERT_LT(decodable, want[0].size());
        }
        Planes got(kChannels);
        bool endedWithSilence = false;
        for (int request = 0; request < 200 && !endedWithSilence; ++request)
        {
            std::vector<uint8_t> bytes;
            const int64_t frames = session.GetAudio(movie, bytes);
            if (got[0].size() >= length && bytes.size() == 32768 && AllZero(bytes))
            {
                endedWithSilence = true;
                break;
            }
            ASSERT_GT(frames, 0) << "request " << request;
            ASSERT_EQ(bytes.size(), size_t(frames) * kChannels * 4);
            for (int ch = 0; ch < kChannels; ++ch)
            {
                const float* plane =
                    reinterpret_cast<const float*>(bytes.data()) + size_t(ch) * size_t(frames);
                got[size_t(ch)].insert(got[size_t(ch)].end(), plane, plane + frames);
            }
        }
        EXPECT_TRUE(endedWithSilence);
        for (int ch = 0; ch < kChannels; ++ch)
        {
            // ffmpeg's decode is the sound's samples end to end; the timeline the file states can run
            // longer (a first sample that lasts until the video starts, the rounding of the duration),
            // and that rest is silence.
            const size_t compared = std::min(length, decodable);
            ASSERT_GE(got[size_t(ch)].size(), length);
            std::vector<float> expected(want[size_t(ch)].begin(),
                                        want[size_t(ch)].begin() + ptrdiff_t(compared));
            std::vector<float> served(got[size_t(ch)].begin(), got[size_t(ch)].begin() + ptrdiff_t(compared));
            EXPECT_TRUE(std::all_of(got[size_t(ch)].begin() + ptrdiff_t(compared), got[size_t(ch)].end(),
                                    [](float v) { return v == 0.f; }));
            ExpectSamePlane(served, expected, 0, 0, "channel " + std::to_string(ch));
        }
        session.Close(movie);
    }
}
} // namespace
} // namespace KestrelE2E
