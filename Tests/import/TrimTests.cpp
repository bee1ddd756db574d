// Trimming a movie into a new self-contained file and listing the files a movie takes its media from,
// through the request bodies, on movies made by ffmpeg and by our writer; results checked with ffprobe and
// by reading the written movies back.
#include "MovieFixtures.h"
#include "RecordingReplyChannel.h"

#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieStorage.h"
#include "import/ISimpleImporter.h"
#include "import/TrackDataReferences.h"
#include "server/RequestBodies.h"
#include "tarncore/Strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace
{
using namespace ImportTest;
using tarncore::serialization::Object;
using tarncore::utility::UTF16String;
using tarncore::utility::UTF8to16;

// Full-path data reference to a file. The caller owns the handle and disposes of it.
Handle DataRefOf(const std::string& path)
{
    Handle ref = nullptr;
    OSType type = 0;
    QTNewDataReferenceFromFullPath(path.c_str(), kQTPOSIXPathStyle, 0, &ref, &type);
    return ref;
}

// Holds a movie open for one scope. Tracks and media taken from `movie` belong to it, so they must
// not be used after this object is gone.
struct OpenedMovie
{
    Movie movie = nullptr;
    explicit OpenedMovie(const std::string& path)
    {
        Handle ref = DataRefOf(path);
        NewMovieFromDataRef(&movie, 0, nullptr, ref, AliasDataHandlerSubType);
        DisposeHandle(ref);
    }
    ~OpenedMovie() { DisposeMovie(movie); }
};

// The stored bytes of each sample in the first video track, in sample order and without decoding,
// so two movies can be compared byte for byte. A sample that cannot be read is left out, which
// callers notice by the count.
std::vector<std::vector<uint8_t>> VideoSamples(const std::string& path)
{
    std::vector<std::vector<uint8_t>> out;
    OpenedMovie opened(path);
    Media media = GetTrackMedia(GetMovieIndTrackType(opened.movie, 1, VideoMediaType, movieTrackMediaType));
    // Sample numbers start at 1, and GetMediaSample finds a sample by time, so each number is
    // first turned into its media time.
    for (long n = 1; n <= GetMediaSampleCount(media); ++n)
    {
        TimeValue time = 0;
        SampleNumToMediaTime(media, n, &time, nullptr);
        Handle data = NewHandle(0);
        long size = 0;
        if (GetMediaSample(media, data, 0, &size, time, nullptr, nullptr, nullptr, nullptr, 1, nullptr,
                           nullptr) == noErr)
            out.emplace_back(*data, *data + GetHandleSize(data));
        DisposeHandle(data);
    }
    return out;
}

// Runs a request body against a recording channel. The replies are read as soon as the body
// returns, so it has to answer before that, and exactly once. With no reply the test is marked as
// failed and an empty reply lets the caller carry on.
RecordedReply Call(const std::function<void(tarnmarshal::Responder)>& body)
{
    auto channel = boost::make_shared<RecordingReplyChannel>();
    body(MakeResponder(channel, 3));
    auto replies = channel->Replies();
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? RecordedReply() : replies.front();
}

// Trims through the request body. `trimIn` and `duration` count units of 1/`scale` second. The
// result is the code in the reply, 0 for success, or -1 for an error reply, which keeps the two
// kinds of failure apart.
int64_t Trim(const std::string& source, const std::string& destination, int32_t trimIn, int32_t duration,
             int32_t scale)
{
    KestrelServer::TrimMovieParams params;
    params.TrimIn = trimIn;
    params.Duration = duration;
    params.Scale = scale;
    params.Source = UTF8to16(source);
    params.Destination = UTF8to16(destination);
    RecordedReply reply = Call([&](tarnmarshal::Responder r) { KestrelServer::TrimMovieBody(r, params); });
    return reply.isError ? -1 : ReplyValueAsSigned(reply);
}

std::vector<std::string> ExternalReferences(const std::string& path)
{
    RecordedReply reply = Call([&](tarnmarshal::Responder r)
                               { KestrelServer::GetExternalReferencesListBody(r, UTF8to16(path)); });
    std::vector<std::string> out;
    // A marker rather than an empty list, because an empty list is a valid answer that the tests
    // expect.
    if (reply.isError)
        return {"<error>"};
    // The list sits two objects deep, under "value" and then "inExternalFileList". Casting to a
    // reference throws when the type differs, so a changed reply layout fails the test.
    const auto& value =
        boost::any_cast<const Object&>(*boost::any_cast<const Object&>(*reply.result).at("value"));
    const auto& list =
        boost::any_cast<const tarncore::serialization::Array&>(*value.at("inExternalFileList"));
    for (const auto& item : list)
        out.push_back(boost::any_cast<const std::string&>(*item));
    return out;
}

// 20 frames of ProRes at 29.97 with a timecode track of its own starting at 01:00:00:00.
class TrimMovie : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on 20 source
    // frames.
    void SetUp() override
    {
        mSource = mFolder.File("source.mov");
        ASSERT_EQ(
            ImportTest::Run(
                "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30000/1001 "
                "-frames:v 20 -c:v prores_ks -profile:v 1 -timecode 01:00:00:00 " +
                Quoted(mSource) + " </dev/null"),
            0);
        mSourceFrames = VideoSamples(mSource);
        ASSERT_EQ(mSourceFrames.size(), 20u);
        mSourceBytes = ReadAll(mSource);
    }
    static std::vector<uint8_t> ReadAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TempDir mFolder;
    std::string mSource;
    std::vector<std::vector<uint8_t>> mSourceFrames;
    std::vector<uint8_t> mSourceBytes;
};

struct TrimCase
{
    const char* name;
    int32_t trimIn, duration, scale;
    size_t frames, firstFrame;
};

TEST_F(TrimMovie, KeepsTheRangeAsANewMovieWithOneFreshTimecodeTrack)
{
    // A source frame lasts 1001/30000 s, about 100/2997 s. So 1001 at 30000 skips one frame and
    // 10010 keeps ten, and 500 at 2997 starts at frame 5 with 300 keeping three. One second asks
    // for 30 frames, but the source has only 20, so the count is capped below.
    const TrimCase cases[] = {
        {"longer than the movie", 0, 1000000, 30000, 20, 0},
        {"1001 at 30000 starts at frame 1", 1001, 10010, 30000, 10, 1},
        {"in the movie's own units", 500, 300, 2997, 3, 5},
        {"in seconds", 0, 1, 1, 30, 0},
    };
    for (const TrimCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Start and scale make the name, so a new case that repeats both would write over an
        // earlier output.
        std::string destination = mFolder.File(std::string("trimmed-") + std::to_string(c.trimIn) + "-" +
                                               std::to_string(c.scale) + ".mov");
        ASSERT_EQ(Trim(mSource, destination, c.trimIn, c.duration, c.scale), 0);
        size_t frames = std::min<size_t>(c.frames, 20 - c.firstFrame);
        EXPECT_EQ(CommandOutput("ffprobe -v error -select_streams v:0 -show_entries stream=codec_tag_string,"
                                "nb_frames -of csv=p=0 " +
                                Quoted(destination)),
                  "apcs," + std::to_string(frames) + "\n");
        // One line means one timecode track. It restarts at zero though the source starts at
        // 01:00:00:00.
        EXPECT_EQ(CommandOutput("ffprobe -v error -select_streams d -show_entries "
                                "stream=codec_tag_string:stream_tags=timecode -of csv=p=0 " +
                                Quoted(destination)),
                  "tmcd,00:00:00:00\n");
        std::vector<std::vector<uint8_t>> kept = VideoSamples(destination);
        ASSERT_EQ(kept.size(), frames);
        // Equal bytes show that the samples were copied, not encoded again; with the count, the
        // two ends fix the kept range.
        EXPECT_EQ(kept.front(), mSourceFrames[c.firstFrame]);
        EXPECT_EQ(kept.back(), mSourceFrames[c.firstFrame + frames - 1]);
        // The source file is never rewritten.
        EXPECT_EQ(ReadAll(mSource), mSourceBytes);
    }
}

TEST_F(TrimMovie, DestinationsThatCannotBeWrittenWriteNothingAndAnExistingOneIsReplaced)
{
    struct BadDestination
    {
        const char* name;
        std::string path;
        int64_t code;
    };
    // A path that is not absolute gives 31; an absolute one in a folder that does not exist gives
    // 22.
    const BadDestination cases[] = {
        {"empty", "", 31},
        {"relative", "trimmed.mov", 31},
        {"missing folder", mFolder.File("missing/trimmed.mov"), 22},
    };
    for (const BadDestination& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Trim(mSource, c.path, 0, 1001, 30000), c.code);
        if (!c.path.empty())
        {
            EXPECT_FALSE(std::filesystem::exists(c.path));
        }
    }
    // An existing destination is replaced.
    std::string existing = mFolder.File("existing.mov");
    // The old content is no movie, so two readable samples (2002 / 1001) prove that it was
    // replaced.
    ASSERT_TRUE(WriteFile(existing, std::vector<uint8_t>(100000, 0xAB)));
    EXPECT_EQ(Trim(mSource, existing, 0, 2002, 30000), 0);
    EXPECT_EQ(VideoSamples(existing).size(), 2u);
    // A missing source and a scale of 0 both fail without leaving an output file.
    EXPECT_EQ(Trim(mFolder.File("no-such-source.mov"), mFolder.File("out.mov"), 0, 1001, 30000), 2);
    EXPECT_FALSE(std::filesystem::exists(mFolder.File("out.mov")));
    EXPECT_EQ(Trim(mSource, mFolder.File("no-scale.mov"), 0, 1001, 0), 22);
    EXPECT_FALSE(std::filesystem::exists(mFolder.File("no-scale.mov")));
}

// A movie whose tracks take their media from `data`, written by our writer.
void WriteReferenceMovie(const std::string& path, const std::string& data, const std::string& source,
                         int tracks)
{
    OpenedMovie from(source);
    Media sourceMedia =
        GetTrackMedia(GetMovieIndTrackType(from.movie, 1, VideoMediaType, movieTrackMediaType));
    Handle desc = NewHandle(0);
    GetMediaSampleDescription(sourceMedia, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
    std::vector<std::vector<uint8_t>> frames = VideoSamples(source);

    Handle ref = DataRefOf(path);
    DataHandler dh = nullptr;
    Movie movie = nullptr;
    ASSERT_EQ(
        CreateMovieStorage(ref, AliasDataHandlerSubType, 0, 0, createMovieFileDeleteCurFile, &dh, &movie),
        noErr);
    DisposeHandle(ref);
    SetMovieTimeScale(movie, 2997);
    for (int t = 0; t < tracks; ++t)
    {
        Track track = NewMovieTrack(movie, 320 << 16, 240 << 16, 0);
        // Pointing the media at `data` is what makes the movie external: the sample bytes go there
        // and the movie file keeps only the header.
        Handle dataRef = DataRefOf(data);
        Media media = NewTrackMedia(track, VideoMediaType, 2997, dataRef, AliasDataHandlerSubType);
        DisposeHandle(dataRef);
        ASSERT_NE(media, nullptr);
        for (size_t i = 0; i < 5; ++i)
            ASSERT_EQ(AddMediaSample2(media, frames[i].data(), frames[i].size(), 100, 0,
                                      reinterpret_cast<SampleDescriptionHandle>(desc), 1, 0, nullptr),
                      noErr);
        // Media and movie share the scale 2997, so the five samples of 100 fill 500 units in both;
        // 0x10000 is rate 1.0.
        ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
    }
    ASSERT_EQ(AddMovieToStorage(movie, dh), noErr);
    CloseMovieStorage(dh);
    DisposeMovie(movie);
    DisposeHandle(desc);
}

TEST_F(TrimMovie, AReferenceMovieListsItsExternalFileOncePerTrack)
{
    std::string data = mFolder.File("shared media.dat");
    ASSERT_TRUE(WriteFile(data, {}));
    std::string reference = mFolder.File("reference.mov");
    WriteReferenceMovie(reference, data, mSource, 2);
    // Two tracks on one file give two entries; duplicates are kept.
    EXPECT_EQ(ExternalReferences(reference), (std::vector<std::string>{data, data}));
    // The writer's movie plays from the shared file.
    EXPECT_EQ(VideoSamples(reference).size(), 5u);

    // A movie whose first track's media is in the movie itself lists nothing; so does a missing file.
    EXPECT_EQ(ExternalReferences(mSource), std::vector<std::string>{});
    EXPECT_EQ(ExternalReferences(mFolder.File("missing.mov")), std::vector<std::string>{});

    OpenedMovie opened(reference);
    UTF16String path;
    EXPECT_EQ(QTSpecific::TrackDataReferencePath(opened.movie, 1, path), 0);
    EXPECT_EQ(path, UTF8to16(data));
    // The index counts from 0, so 1 is the second and last track. Index 2 fails and also clears
    // the path left by the call before.
    EXPECT_EQ(QTSpecific::TrackDataReferencePath(opened.movie, 2, path), -1);
    EXPECT_TRUE(path.empty());
}
} // namespace
