// Decoded pictures against ffmpeg's own decode: movies made by the ffmpeg command line, each frame decoded
// by a decompression session and converted into every output layout, compared with ffmpeg's decode of the
// same frame converted to the same layout by ffmpeg. Lossy conversions stay above 40 dB; stored layouts
// asked for as they are come out byte for byte; and the frame shown at a time is that frame (the fixtures
// move, so a neighbouring frame does not match).
#include "QuickTime/ImageDecompression.h"
#include "QuickTime/MovieFile/MovieFileReader.h"
#include "QuickTime/MovieToolbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool RunShell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// The spaces in the grep pattern match the whole name, so "libx264" is not found inside
// "libx264rgb". The pipeline's status is grep's, so a machine without ffmpeg simply reports no
// encoder.
bool HasEncoder(const char* name)
{
    return RunShell(std::string("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' ") + name + " '");
}

struct Fixture
{
    const char* name;
    std::string args; // ffmpeg arguments between the inputs and the output
    int width, height;
    bool stored422;  // '2vuy': stored as UYVY
    bool storedV210; // 'v210': stored as v210
    bool hasAlpha;
};

// One second at 25 frames a second gives 25 frames. The trailing space lets codec options be
// appended directly.
const std::string kMoving = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 ";

std::vector<Fixture> Fixtures()
{
    // Both choices use B-frames and a keyframe interval of 12, so display order differs from
    // decode order either way, and the sample bound checked in
    // FramesInDisplayOrderAreEachDecodedOnce holds for both.
    const std::string h264 = HasEncoder("libx264")
                                 ? "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 12 -preset veryfast"
                                 : "-c:v mpeg4 -bf 2 -g 12 -q:v 3";
    // The order matters: tests below take entry 0 for its reordered frames and entry 1 as the
    // ProRes movie. The PNG alpha is a moving ramp: pixel (10, 20) of frame 3 has alpha 10 + 20 +
    // 21 = 51.
    return {
        {"H264WithBFrames", kMoving + h264, 320, 240, false, false, false},
        {"ProRes422", kMoving + "-c:v prores_ks -profile:v 2", 320, 240, false, false, false},
        {"ProRes4444", kMoving + "-vf format=yuva444p10le -c:v prores_ks -profile:v 4", 320, 240, false,
         false, false},
        {"DVNTSC", "-f lavfi -i testsrc2=size=720x480:rate=30000/1001 -t 0.5 -c:v dvvideo -pix_fmt yuv411p",
         720, 480, false, false, false},
        {"MJPEG", kMoving + "-c:v mjpeg -q:v 2", 320, 240, false, false, false},
        {"PNGWithAlpha",
         kMoving + "-vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(X+Y+N*7,256)'\" -c:v png "
                   "-pix_fmt rgba",
         320, 240, false, false, true},
        {"Raw2vuy", kMoving + "-c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy", 320, 240, true, false, false},
        {"RawV210", kMoving + "-c:v v210", 320, 240, false, true, false},
    };
}

// The output layouts and how ffmpeg writes the same layout.
enum class Compare
{
    Bytes8,  // 8-bit components, PSNR over bytes
    Words16, // AR16: 16-bit words, peak 65535
    Words15, // AR15: 16-bit words holding 0..32768
    V210,    // 10-bit components
};
struct Output
{
    const char* name;
    PM_PixelFormat format;
    std::string ffmpegOutput; // ffmpeg options that write this layout (or its 16-bit RGBA source)
    Compare compare;
};
const Output kOutputs[] = {
    {"BGRA", kPMPixelFormat_BGRA_8u, "-pix_fmt bgra", Compare::Bytes8},
    {"ARGB", kPMPixelFormat_ARGB_8u, "-pix_fmt argb", Compare::Bytes8},
    {"UYVY", kPMPixelFormat_UYVY_8u_601, "-pix_fmt uyvy422", Compare::Bytes8},
    {"YUYV", kPMPixelFormat_YUYV_8u_601, "-pix_fmt yuyv422", Compare::Bytes8},
    {"V210", kPMPixelFormat_V210_601, "-c:v v210", Compare::V210},
    {"AR16", kPMPixelFormat_ARGB_16u, "-pix_fmt rgba64le", Compare::Words16},
    {"AR15", kPMPixelFormat_ARGB_15u, "-pix_fmt rgba64le", Compare::Words15},
};

class Movies
{
public:
    static Movies& Get()
    {
        // Built on first use and destroyed at normal process exit, so all tests share one
        // directory and one set of movies.
        static Movies movies;
        return movies;
    }
    std::string Path(const Fixture& f)
    {
        // Each movie is made once per process. A failure is remembered as an empty path, so later
        // cases fail on their own assertion without running ffmpeg again.
        auto found = mMade.find(f.name);
        if (found != mMade.end())
            return found->second;
        const std::string path = (mDir / (std::string(f.name) + ".mov")).string();
        const bool ok = RunShell("ffmpeg -nostdin -loglevel error -y " + f.args + " " + path);
        return mMade[f.name] = ok ? path : "";
    }
    // Every frame of the movie as ffmpeg decodes and converts it.
    std::vector<uint8_t> Reference(const Fixture& f, const Output& o)
    {
        // The key joins fixture and layout, as in "DVNTSC-UYVY", and also names the temporary
        // file. AR16 and AR15 share ffmpeg options but are cached separately.
        const std::string key = std::string(f.name) + "-" + o.name;
        auto found = mReferences.find(key);
        if (found != mReferences.end())
            return found->second;
        const std::string out = (mDir / (key + ".raw")).string();
        std::vector<uint8_t> bytes;
        if (RunShell("ffmpeg -nostdin -loglevel error -y -i " + Path(f) + " " + o.ffmpegOutput +
                     " -f rawvideo " + out))
            bytes = ReadAll(out);
        // The bytes stay in memory, so the raw file can go at once; 25 BGRA frames of 320x240
        // already take 7,680,000 bytes.
        std::filesystem::remove(out);
        return mReferences[key] = bytes;
    }
    const std::filesystem::path& Dir() const { return mDir; }

private:
    Movies()
    {
        // The process id keeps test processes that run at the same time out of each other's
        // directories.
        mDir = std::filesystem::temp_directory_path() / ("qtdecompress-" + std::to_string(::getpid()));
        std::filesystem::create_directories(mDir);
    }
    ~Movies()
    {
        // The error_code overload reports failure without throwing, which matters inside a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(mDir, ignored);
    }
    std::filesystem::path mDir;
    std::map<std::string, std::string> mMade;
    std::map<std::string, std::vector<uint8_t>> mReferences;
};

// A movie's video track, read with our reader, and a session over it.
struct OpenVideo
{
    QTFile::MovieModel model;
    // Points into model.tracks, so it is valid only while model is alive and its track list is
    // unchanged.
    const QTFile::TrackModel* track = nullptr;
    QTFile::SampleTableIndex index;
    std::unique_ptr<QTLayer::VideoDecompressionSession> session;
    std::vector<int64_t> displayTimes; // in display order

    // Reader, track and index failures all give -1, while the result of creating the session is
    // passed through unchanged, so a test can tell a refused codec from an unreadable movie.
    OSErr Open(const std::string& path, QTLayer::DecompressionOptions options = {})
    {
        if (!QTFile::ReadMovieFile(path, model).Ok())
            return -1;
        // The loop does not stop at a match, so the last video track is used if there are several.
        for (const auto& t : model.tracks)
            if (t.media.MediaType() == QTFile::FourCC('v' << 24 | 'i' << 16 | 'd' << 8 | 'e'))
                track = &t;
        if (!track ||
            !QTFile::SampleTableIndex::Build(track->media, std::filesystem::file_size(path), index).Ok())
            return -1;
        // Sample numbers start at 1, unlike the indices into displayTimes.
        for (uint32_t n = 1; n <= index.SampleCount(); ++n)
        {
            QTFile::SampleInfo info;
            index.Sample(n, info);
            displayTimes.push_back(int64_t(info.decodeTime) + info.compositionOffset);
        }
        // Samples are visited in decode order. With B-frames their display times may come as 0, 3,
        // 1, 2; sorting makes entry k the time of the k-th frame ffmpeg writes to the reference.
        std::sort(displayTimes.begin(), displayTimes.end());
        return QTLayer::VideoDecompressionSession::Create(track->media, index, {path}, options, session);
    }
};

// 10-bit components of v210 rows, in row order (the documented word layout).
std::vector<uint16_t> V210Components(const uint8_t* data, int width, int height)
{
    // Rows are padded to 128 bytes for every 48 pixels: width 320 gives 7 * 128 = 896 bytes, width
    // 720 gives 15 * 128 = 1920.
    const size_t row = size_t(width + 47) / 48 * 128;
    std::vector<uint16_t> out;
    // Six pixels fill four words, or 16 bytes. Width 320 takes 54 groups, 864 bytes, so the last
    // 32 bytes of the row are skipped as padding. The last group is read whole, including its
    // components beyond the width.
    for (int y = 0; y < height; ++y)
        for (int g = 0; g < (width + 5) / 6; ++g)
            for (int w = 0; w < 4; ++w)
            {
                const uint8_t* p = data + y * row + g * 16 + w * 4;
                // Building the word from bytes makes the result independent of the host's byte
                // order and of alignment.
                const uint32_t v = uint32_t(p[0]) | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
                // Three components sit at bits 0, 10 and 20; the top two bits are ignored.
                for (int k = 0; k < 3; ++k)
                    out.push_back(uint16_t((v >> (10 * k)) & 0x3FF));
            }
    return out;
}

// Peak signal-to-noise ratio in decibels, higher meaning closer. With peak 255, an error of 1 in
// every byte gives about 48.1 dB, and the 40 dB limit corresponds to a root mean square error of
// 2.55.
template <class T> double PSNR(const T* a, const T* b, size_t n, double peak)
{
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // Identical data would divide by zero below, so it gets a fixed high score that can still be
    // compared and subtracted from.
    if (sum == 0)
        return 200.0;
    return 10.0 * std::log10(peak * peak / (sum / double(n)));
}

// ffmpeg's rgba64le frame as our AR16 or AR15 words.
std::vector<uint16_t> ToARGBWords(const uint8_t* rgba64, size_t pixels, bool fifteen)
{
    std::vector<uint16_t> out(pixels * 4);
    const uint16_t* s = reinterpret_cast<const uint16_t*>(rgba64);
    for (size_t i = 0; i < pixels; ++i)
    {
        // Moves alpha from last to first: R, G, B, A becomes A, R, G, B.
        const uint16_t c[4] = {s[4 * i + 3], s[4 * i], s[4 * i + 1], s[4 * i + 2]};
        // Rescales 0..65535 to 0..32768 with rounding: 65535 becomes 32768 and 32768 becomes
        // 16384. The largest intermediate value is 2147483647, which fits in uint32_t.
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = fifteen ? uint16_t((uint32_t(c[k]) * 32768u + 32767u) / 65535u) : c[k];
    }
    return out;
}

struct Case
{
    Fixture fixture;
    Output output;
};
// Pairs every fixture with every layout, 8 * 7 = 56 cases. Only the encoder probe runs here; the
// movies are made when a test first asks for their path.
std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const Fixture& f : Fixtures())
        for (const Output& o : kOutputs)
            cases.push_back({f, o});
    return cases;
}
// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing case,
// instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.fixture.name << " to " << c.output.name;
}
// GoogleTest requires unique names made of letters, digits and underscores, so the fixture and
// layout names must keep to those characters.
std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return std::string(info.param.fixture.name) + "To" + info.param.output.name;
}

class DecodedFrames : public ::testing::TestWithParam<Case>
{
};

TEST_P(DecodedFrames, MatchFFmpegsDecodeOfTheSameFrameInTheSameLayout)
{
    const Fixture& f = GetParam().fixture;
    const Output& o = GetParam().output;
    const std::string path = Movies::Get().Path(f);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << f.name;
    OpenVideo video;
    ASSERT_EQ(video.Open(path), noErr);
    const std::vector<uint8_t> reference = Movies::Get().Reference(f, o);
    const size_t frames = video.displayTimes.size();
    // At least five frames keep every index in the access order below, and each neighbour, inside
    // the movie.
    ASSERT_GT(frames, 4u);
    ASSERT_EQ(reference.size() % frames, 0u) << "ffmpeg gave " << reference.size() << " bytes for " << frames;
    const size_t frameBytes = reference.size() / frames;
    const uint32_t rowBytes = PM_MinimumRowBytes(o.format, uint32_t(f.width));
    // Equal strides let whole frames be compared without handling rows. This also stops a failed
    // ffmpeg conversion: an empty reference passes the remainder check above but gives a frame
    // size of 0 here.
    ASSERT_EQ(size_t(rowBytes) * size_t(f.height), frameBytes);

    // Forwards, backwards, and the last frame: every access pattern must land on the right frame.
    const size_t order[] = {2, 3, 1, frames - 1, 0, frames / 2};
    std::vector<uint8_t> ours(frameBytes);
    // With 25 frames the order is 2, 3, 1, 24, 0, 12: one step on, a short step back, a jump to
    // the end, a return to the start and a jump into the middle.
    for (size_t k : order)
    {
        QTLayer::DecodedVideoFrame decoded;
        ASSERT_EQ(video.session->DecodeFrameAtTime(video.displayTimes[k], decoded), noErr) << "frame " << k;
        // Checking the time before the pixels separates a wrongly chosen frame from a bad
        // conversion.
        ASSERT_EQ(decoded.displayTime, video.displayTimes[k]);
        ASSERT_EQ(PM_ConvertPicture(decoded.picture, ours.data(), rowBytes, o.format, f.width, f.height,
                                    kPM_ScaleHighQuality, 4),
                  kPM_NoError)
            << "frame " << k;
        // Scores the picture just converted against reference frame j, so the same code serves the
        // right frame and its neighbour.
        auto similarity = [&](size_t j)
        {
            const uint8_t* ref = reference.data() + j * frameBytes;
            switch (o.compare)
            {
            case Compare::Bytes8:
                return PSNR(ours.data(), ref, frameBytes, 255.0);
            // Components straddle byte boundaries in this layout, so a byte-wise error would not
            // reflect the size of the component error.
            case Compare::V210:
            {
                const auto a = V210Components(ours.data(), f.width, f.height);
                const auto b = V210Components(ref, f.width, f.height);
                return PSNR(a.data(), b.data(), a.size(), 1023.0);
            }
            default:
            {
                const bool fifteen = o.compare == Compare::Words15;
                const auto b = ToARGBWords(ref, size_t(f.width) * f.height, fifteen);
                return PSNR(reinterpret_cast<const uint16_t*>(ours.data()), b.data(), b.size(),
                            fifteen ? 32768.0 : 65535.0);
            }
            }
        };
        const double same = similarity(k);
        // True only when the movie already holds the requested layout, where exact bytes are
        // expected, not just a close match.
        const bool stored = (f.stored422 && o.format == kPMPixelFormat_UYVY_8u_601) ||
                            (f.storedV210 && o.format == kPMPixelFormat_V210_601);
        if (stored)
            EXPECT_EQ(0, std::memcmp(ours.data(), reference.data() + k * frameBytes, frameBytes))
                << "frame " << k << " was converted although it is stored in that layout";
        else
            EXPECT_GT(same, 40.0) << "frame " << k;
        // The next frame, or the previous one for the last: 24 is compared with 23.
        const size_t neighbour = k + 1 < frames ? k + 1 : k - 1;
        // A 3 dB gap means the neighbour has about twice the mean squared error, so a high score
        // alone cannot hide an off-by-one frame.
        EXPECT_LT(similarity(neighbour), same - 3.0) << "frame " << k << " looks like frame " << neighbour;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodedFrames, ::testing::ValuesIn(Cases()), CaseName);

TEST(DecompressionSession, FramesInDisplayOrderAreEachDecodedOnce)
{
    const Fixture f = Fixtures()[0];
    const std::string path = Movies::Get().Path(f);
    ASSERT_FALSE(path.empty());
    OpenVideo video;
    ASSERT_EQ(video.Open(path), noErr);
    const size_t frames = video.displayTimes.size();
    for (size_t k = 0; k < frames; ++k)
    {
        QTLayer::DecodedVideoFrame decoded;
        ASSERT_EQ(video.session->DecodeFrameAtTime(video.displayTimes[k], decoded), noErr);
        ASSERT_EQ(decoded.displayTime, video.displayTimes[k]);
    }
    // Equality shows that no sample was decoded twice, even though B-frames make display order
    // differ from decode order.
    EXPECT_EQ(video.session->SamplesSentToDecoder(), frames);

    // Going back restarts at the sync sample before the frame, not at the start of the movie.
    const uint64_t before = video.session->SamplesSentToDecoder();
    QTLayer::DecodedVideoFrame decoded;
    ASSERT_EQ(video.session->DecodeFrameAtTime(video.displayTimes[frames - 3], decoded), noErr);
    // 12 is the fixture's keyframe interval and 4 allows for reordered samples around it.
    // Restarting from the first of 25 frames would need more than 16 samples to reach frame 22.
    EXPECT_LE(video.session->SamplesSentToDecoder() - before, 12u + 4u);
}

TEST(DecompressionSession, TimesBetweenFramesShowTheFrameOnDisplayThen)
{
    const Fixture f = Fixtures()[1];
    const std::string path = Movies::Get().Path(f);
    ASSERT_FALSE(path.empty());
    OpenVideo video;
    ASSERT_EQ(video.Open(path), noErr);
    const auto& t = video.displayTimes;
    QTLayer::DecodedVideoFrame decoded;
    // Halfway between two frames the earlier one is still showing.
    ASSERT_EQ(video.session->DecodeFrameAtTime(t[4] + (t[5] - t[4]) / 2, decoded), noErr);
    EXPECT_EQ(decoded.displayTime, t[4]);
    // Times outside the movie clamp to the first or last frame and are not errors.
    ASSERT_EQ(video.session->DecodeFrameAtTime(-1000, decoded), noErr);
    EXPECT_EQ(decoded.displayTime, t[0]);
    ASSERT_EQ(video.session->DecodeFrameAtTime(t.back() + 1000000, decoded), noErr);
    EXPECT_EQ(decoded.displayTime, t.back());
    // The session must stay usable after a reset, without being created again.
    video.session->Reset();
    ASSERT_EQ(video.session->DecodeFrameAtTime(t[7], decoded), noErr);
    EXPECT_EQ(decoded.displayTime, t[7]);
}

TEST(DecompressionSession, ACodecThisMachineCannotDecodeIsRefusedAtCreation)
{
    const std::string path = (Movies::Get().Dir() / "ffv1.mov").string();
    ASSERT_TRUE(RunShell("ffmpeg -nostdin -loglevel error -y " + kMoving + "-c:v ffv1 " + path));
    OpenVideo video;
    EXPECT_EQ(video.Open(path), noCodecErr);
    // A refused codec leaves the caller's session pointer empty.
    EXPECT_FALSE(video.session);
}

TEST(DecompressionSession, AMissingSampleFileIsAnError)
{
    const Fixture f = Fixtures()[1];
    const std::string path = Movies::Get().Path(f);
    ASSERT_FALSE(path.empty());
    OpenVideo video;
    ASSERT_EQ(video.Open(path), noErr);
    std::unique_ptr<QTLayer::VideoDecompressionSession> session;
    // Creation succeeds although the file does not exist; the failure appears only when a sample
    // is decoded. The track and index come from a good movie, so the path is the only thing wrong.
    ASSERT_EQ(QTLayer::VideoDecompressionSession::Create(video.track->media, video.index,
                                                         {(Movies::Get().Dir() / "gone.mov").string()}, {},
                                                         session),
              noErr);
    QTLayer::DecodedVideoFrame decoded;
    EXPECT_EQ(session->DecodeSample(1, decoded), couldNotResolveDataRef);
    // A number past the end of the sample table gets its own error, even with the file missing.
    EXPECT_EQ(session->DecodeSample(100000, decoded), invalidSampleNum);
}
} // namespace
