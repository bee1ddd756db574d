// Decoding ahead changes no answer: movies made by the ffmpeg command line (intra-only, B-frames in closed
// and open groups, an MPEG program stream whose frames are demuxed per request, DV, a damaged H.264
// stream) are asked for their pictures in display order, with repeats and times between frames, backwards,
// at random, across Reset() and past the end, by a session that decodes ahead and by one that does not.
// Every answer (result code, sample, time, layout and every byte of every plane) must be the same, and the
// session that decodes ahead must send each sample of a run in order to the decoder once, as the other does.
#include "QuickTime/ImageDecompression.h"
#include "QuickTime/MovieFile/MovieFileReader.h"
#include "QuickTime/MovieImporters.h"
#include "QuickTime/MovieToolbox.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
bool RunShell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

bool HasEncoder(const char* name)
{
    return RunShell(std::string("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' ") + name + " '");
}

struct Fixture
{
    const char* name;
    const char* extension;
    std::string args;  // ffmpeg arguments between the inputs and the output
    bool imported;     // read by the movie importers rather than as a movie file
    bool damaged;      // bytes in the middle of the samples are overwritten
    bool sliceOnly;    // both sessions decode on slice threads only
    bool decodesAhead; // the session with the look-ahead uses it (not on a frame-threaded decoder)
};

std::vector<Fixture> Fixtures()
{
    const std::string moving = "-f lavfi -i testsrc2=size=160x120:rate=25 -t 1.6 ";
    const bool x264 = HasEncoder("libx264");
    const std::string closedGroups =
        x264 ? "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 12 -preset veryfast" : "-c:v mpeg4 -bf 2 -g 12 -q:v 3";
    const std::string openGroups = x264 ? "-c:v libx264 -pix_fmt yuv420p -bf 3 -g 12 -preset veryfast "
                                          "-x264-params open-gop=1:keyint=12:min-keyint=12:scenecut=0"
                                        : "-c:v mpeg4 -bf 2 -g 12 -q:v 3 -flags -cgop";
    // Codecs that reorder frames decode on frame threads by default, where the session does not decode
    // ahead; on slice threads it does.
    return {
        {"ProRes", "mov", moving + "-c:v prores_ks -profile:v 2", false, false, false, true},
        {"H264Closed", "mov", moving + closedGroups, false, false, true, true},
        {"H264FrameThreads", "mov", moving + closedGroups, false, false, false, false},
        {"H264Open", "mov", moving + openGroups, false, false, true, true},
        {"MPEG4BFrames", "mov", moving + "-c:v mpeg4 -bf 2 -g 10 -q:v 4", false, false, true, true},
        {"MPEG2ProgramStream", "mpg",
         "-f lavfi -i testsrc2=size=176x144:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1.6 "
         "-c:v mpeg2video -q:v 3 -bf 2 -g 6 -c:a mp2 -f vob",
         true, false, false, true},
        {"DV", "mov",
         "-f lavfi -i testsrc2=size=720x480:rate=30000/1001 -t 0.4 -c:v dvvideo -pix_fmt yuv411p", false,
         false, false, true},
        {"H264Damaged", "mov", moving + closedGroups, false, true, true, true},
    };
}

class Movies
{
public:
    static Movies& Get()
    {
        static Movies movies;
        return movies;
    }
    std::string Path(const Fixture& f)
    {
        const std::string key = f.damaged ? f.name : f.args;
        auto found = mMade.find(key);
        if (found != mMade.end())
            return found->second;
        const std::string path = mDir.Path() + "/" + f.name + "." + f.extension;
        bool ok =
            RunShell("ffmpeg -nostdin -loglevel error -y " + f.args + " -movflags +faststart " + path) ||
            RunShell("ffmpeg -nostdin -loglevel error -y " + f.args + " " + path);
        if (ok && f.damaged)
        {
            // With the movie atom first, the back half of the file is sample bytes: scribble over a few
            // runs of them.
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            const auto size = std::filesystem::file_size(path);
            for (double at : {0.55, 0.7, 0.85})
            {
                file.seekp(std::streamoff(double(size) * at));
                for (int i = 0; i < 48; ++i)
                    file.put(char(0x5A ^ (i * 37)));
            }
            ok = bool(file);
        }
        return mMade[key] = ok ? path : "";
    }

private:
    kestreltest::TempDir mDir{"kestrel-decode-ahead"};
    std::map<std::string, std::string> mMade;
};

// A movie's video track, as a movie file or an import, with its display times in display order.
struct Track
{
    QTFile::MovieModel fileModel;
    QTLayer::ImportedMovie imported;
    const QTFile::TrackModel* track = nullptr;
    QTFile::SampleTableIndex index;
    std::vector<std::string> dataFiles;
    std::vector<int64_t> displayTimes;

    bool Open(const Fixture& f, const std::string& path)
    {
        const QTFile::MovieModel* model = &fileModel;
        if (f.imported)
        {
            if (QTLayer::ImportMovieWithComponents(path, imported) != noErr)
                return false;
            model = &imported.model;
            dataFiles = {path, imported.dataFile};
        }
        else
        {
            if (!QTFile::ReadMovieFile(path, fileModel).Ok())
                return false;
            dataFiles = {path};
        }
        for (const auto& t : model->tracks)
            if (!t.media.sampleTable.descriptions.empty() &&
                t.media.sampleTable.descriptions[0].video.width > 0)
                track = &t;
        if (!track ||
            !QTFile::SampleTableIndex::Build(track->media, std::filesystem::file_size(path), index).Ok())
            return false;
        for (uint32_t n = 1; n <= index.SampleCount(); ++n)
        {
            QTFile::SampleInfo info;
            index.Sample(n, info);
            displayTimes.push_back(int64_t(info.decodeTime) + info.compositionOffset);
        }
        std::sort(displayTimes.begin(), displayTimes.end());
        return true;
    }
    OSErr Session(bool ahead, bool sliceOnly,
                  std::unique_ptr<QTLayer::VideoDecompressionSession>& session) const
    {
        QTLayer::DecompressionOptions options;
        options.decodeAhead = ahead;
        options.sliceThreadsOnly = sliceOnly;
        return QTLayer::VideoDecompressionSession::Create(track->media, index, dataFiles, options, session);
    }
};

// The planes of the layouts these movies decode to: bytes per component and chroma subsampling shifts.
struct PlaneShape
{
    int bytes;
    int shiftWidth;
    int shiftHeight;
};
struct LayoutShape
{
    PM_PictureLayout layout;
    PlaneShape planes[3];
};
const LayoutShape kLayoutShapes[] = {
    {PM_PictureLayout::YUV420P, {{1, 0, 0}, {1, 1, 1}, {1, 1, 1}}},
    {PM_PictureLayout::YUV422P, {{1, 0, 0}, {1, 1, 0}, {1, 1, 0}}},
    {PM_PictureLayout::YUV411P, {{1, 0, 0}, {1, 2, 0}, {1, 2, 0}}},
    {PM_PictureLayout::YUV422P10, {{2, 0, 0}, {2, 1, 0}, {2, 1, 0}}},
};

// Every byte of the picture: the rows of each plane its layout has.
std::vector<uint8_t> PictureBytes(const PM_Picture& p)
{
    const LayoutShape* shape = nullptr;
    for (const LayoutShape& s : kLayoutShapes)
        if (s.layout == p.layout)
            shape = &s;
    if (!shape)
    {
        ADD_FAILURE() << "a layout this test does not know: " << int(p.layout);
        return {};
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < 3; ++i)
    {
        const PlaneShape& plane = shape->planes[i];
        const int32_t width = (p.width + (1 << plane.shiftWidth) - 1) >> plane.shiftWidth;
        const int32_t height = (p.height + (1 << plane.shiftHeight) - 1) >> plane.shiftHeight;
        for (int32_t y = 0; y < height; ++y)
        {
            const uint8_t* row = p.planes[i] + ptrdiff_t(y) * p.strides[i];
            const size_t at = bytes.size(), count = size_t(width) * size_t(plane.bytes);
            bytes.resize(at + count);
            std::memcpy(bytes.data() + at, row, count);
        }
    }
    return bytes;
}

// One request: a media time, or a Reset() of both sessions.
struct Request
{
    int64_t time;
    bool reset;
};

struct Order
{
    const char* name;
    std::vector<Request> (*make)(const std::vector<int64_t>& t);
};

std::vector<Request> InOrder(const std::vector<int64_t>& t)
{
    std::vector<Request> r;
    for (int64_t time : t)
        r.push_back({time, false});
    return r;
}
// Frames held on: each shown once, twice or three times (as a faster output rate asks for them), some
// asked for at a time between two frames.
std::vector<Request> InOrderWithRepeats(const std::vector<int64_t>& t)
{
    std::vector<Request> r;
    for (size_t i = 0; i < t.size(); ++i)
    {
        r.push_back({t[i], false});
        if (i % 3 == 1)
            r.push_back({t[i], false});
        if (i % 4 == 2 && i + 1 < t.size())
            r.push_back({t[i] + (t[i + 1] - t[i]) / 2, false});
    }
    return r;
}
std::vector<Request> Backwards(const std::vector<int64_t>& t)
{
    std::vector<Request> r;
    for (size_t i = t.size(); i-- > 0;)
        r.push_back({t[i], false});
    return r;
}
std::vector<Request> AtRandom(const std::vector<int64_t>& t)
{
    std::mt19937 random(20240607);
    std::vector<Request> r;
    for (size_t i = 0; i < 2 * t.size(); ++i)
        r.push_back({t[random() % t.size()], false});
    return r;
}
// Runs in order broken by jumps both ways, a Reset(), times before the first and past the last frame.
std::vector<Request> RunsAndJumps(const std::vector<int64_t>& t)
{
    const size_t n = t.size();
    std::vector<Request> r;
    auto run = [&](size_t from, size_t count)
    {
        for (size_t i = from; i < std::min(n, from + count); ++i)
            r.push_back({t[i], false});
    };
    run(0, 5);
    run(n / 2, 6);
    run(3, 4);
    r.push_back({0, true});
    run(5, 6);
    r.push_back({t.back() + 1000000, false});
    run(n - 4, 4);
    r.push_back({t.back() + 1000000, false});
    r.push_back({-1000, false});
    run(0, 3);
    run(n - 2, 2);
    run(1, 3);
    return r;
}
const Order kOrders[] = {
    {"InOrder", InOrder},           {"InOrderWithRepeats", InOrderWithRepeats},
    {"Backwards", Backwards},       {"AtRandom", AtRandom},
    {"RunsAndJumps", RunsAndJumps},
};

struct Case
{
    Fixture fixture;
    Order order;
};
std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const Fixture& f : Fixtures())
        for (const Order& o : kOrders)
            cases.push_back({f, o});
    return cases;
}
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.fixture.name << " " << c.order.name;
}
std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return std::string(info.param.fixture.name) + info.param.order.name;
}

class DecodeAhead : public ::testing::TestWithParam<Case>
{
};

TEST_P(DecodeAhead, GivesThePicturesASessionWithoutItGives)
{
    const Fixture& f = GetParam().fixture;
    const std::string path = Movies::Get().Path(f);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << f.name;
    Track track;
    ASSERT_TRUE(track.Open(f, path));
    ASSERT_GT(track.displayTimes.size(), 8u);
    std::unique_ptr<QTLayer::VideoDecompressionSession> plain, ahead;
    ASSERT_EQ(track.Session(false, f.sliceOnly, plain), noErr);
    ASSERT_EQ(track.Session(true, f.sliceOnly, ahead), noErr);

    const std::vector<Request> requests = GetParam().order.make(track.displayTimes);
    size_t pictures = 0;
    for (size_t k = 0; k < requests.size(); ++k)
    {
        const Request& request = requests[k];
        SCOPED_TRACE("request " + std::to_string(k) + " at " + std::to_string(request.time));
        if (request.reset)
        {
            plain->Reset();
            ahead->Reset();
            continue;
        }
        QTLayer::DecodedVideoFrame expected, got;
        const OSErr expectedErr = plain->DecodeFrameAtTime(request.time, expected);
        const OSErr gotErr = ahead->DecodeFrameAtTime(request.time, got);
        ASSERT_EQ(gotErr, expectedErr);
        if (expectedErr != noErr)
            continue;
        ASSERT_EQ(got.sampleNumber, expected.sampleNumber);
        ASSERT_EQ(got.displayTime, expected.displayTime);
        ASSERT_EQ(got.duration, expected.duration);
        ASSERT_EQ(got.isSync, expected.isSync);
        ASSERT_EQ(got.picture.layout, expected.picture.layout);
        ASSERT_EQ(got.picture.width, expected.picture.width);
        ASSERT_EQ(got.picture.height, expected.picture.height);
        EXPECT_EQ(got.picture.fullRange, expected.picture.fullRange);
        EXPECT_EQ(got.picture.matrix, expected.picture.matrix);
        const std::vector<uint8_t> want = PictureBytes(expected.picture);
        ASSERT_FALSE(want.empty());
        ASSERT_TRUE(PictureBytes(got.picture) == want) << "sample " << got.sampleNumber << " differs";
        // What the session that decodes ahead has sent is what the other sent (the work of a look-ahead
        // that no request took is not counted).
        EXPECT_EQ(ahead->SamplesSentToDecoder(), plain->SamplesSentToDecoder());
        ++pictures;
    }
    EXPECT_EQ(plain->FramesDecodedAhead(), 0u);
    // A run in order is decoded ahead from its fourth picture on (at least where nothing is damaged).
    if (!f.decodesAhead)
    {
        EXPECT_EQ(ahead->FramesDecodedAhead(), 0u);
    }
    else if (std::string(GetParam().order.name) == "InOrder")
    {
        EXPECT_GE(ahead->FramesDecodedAhead() + 3, f.damaged ? pictures / 2 : pictures);
    }
    else if (std::string(GetParam().order.name) == "Backwards")
    {
        EXPECT_EQ(ahead->FramesDecodedAhead(), 0u);
    }
    // Nearly every request gives a picture where nothing is damaged (on slice threads, the session misses
    // the picture before the last of an open group at the very end of the H.264 movie, with or without
    // the look-ahead).
    if (!f.damaged)
    {
        EXPECT_GE(pictures + 1,
                  requests.size() - size_t(std::count_if(requests.begin(), requests.end(),
                                                         [](const Request& r) { return r.reset; })));
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeAhead, ::testing::ValuesIn(Cases()), CaseName);

// A session dropped or reset while it decodes ahead stops cleanly, and a picture handed out stays whole
// while the session decodes the next one.
TEST(DecodeAheadLifetime, ResetAndDestructionWhileDecodingAheadAndPicturesStayPut)
{
    const Fixture f = Fixtures()[0];
    const std::string path = Movies::Get().Path(f);
    ASSERT_FALSE(path.empty());
    Track track;
    ASSERT_TRUE(track.Open(f, path));
    const auto& t = track.displayTimes;
    for (int round = 0; round < 8; ++round)
    {
        std::unique_ptr<QTLayer::VideoDecompressionSession> session;
        ASSERT_EQ(track.Session(true, false, session), noErr);
        QTLayer::DecodedVideoFrame decoded;
        ASSERT_EQ(session->DecodeFrameAtTime(t[0], decoded), noErr);
        ASSERT_EQ(session->DecodeFrameAtTime(t[1], decoded), noErr);
        ASSERT_EQ(session->DecodeFrameAtTime(t[2], decoded), noErr);
        // The look-ahead is decoding t[3] now: the picture of t[2] must not change under it.
        const std::vector<uint8_t> before = PictureBytes(decoded.picture);
        std::unique_ptr<QTLayer::VideoDecompressionSession> plain;
        ASSERT_EQ(track.Session(false, false, plain), noErr);
        QTLayer::DecodedVideoFrame reference;
        ASSERT_EQ(plain->DecodeFrameAtTime(t[2], reference), noErr);
        EXPECT_TRUE(PictureBytes(decoded.picture) == before);
        EXPECT_TRUE(PictureBytes(reference.picture) == before);
        if (round % 2)
        {
            session->Reset();
            ASSERT_EQ(session->DecodeFrameAtTime(t[4], decoded), noErr);
            ASSERT_EQ(plain->DecodeFrameAtTime(t[4], reference), noErr);
            EXPECT_TRUE(PictureBytes(decoded.picture) == PictureBytes(reference.picture));
        }
        // Destroyed now, with the look-ahead running or just done.
    }
}
} // namespace
