// The export's movie file on disk: it is created (or refused) at the start, saved at every flush checkpoint
// while frames keep coming, and finished with the media inserted once, trimmed to the video,
// with its poster frame, and closed.
#include "ExportTestSupport.h"

#include "quicktime/QuicktimeUtilities.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace
{
using namespace ExportStorageTest;

class FlushInterval
{
public:
    explicit FlushInterval(int32_t seconds) { KestrelServer::SetQTFlushIntervalBody(seconds); }
    ~FlushInterval() { KestrelServer::SetQTFlushIntervalBody(0); }
};

TEST(ExportMovieFile, EmptyPathFailsWithThreeAndCreatesNothing)
{
    TempDir dir;
    SessionUnderTest session(VideoParams("", 0, kSecond));
    EXPECT_EQ(session.CreateResult(), 3);
    EXPECT_EQ(session.MovieNow(), nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// A file that cannot be created fails the start with 11; whatever the path names is not left half-written,
// and a folder at the path is never removed.
TEST(ExportMovieFile, UncreatableFileFailsWithEleven)
{
    TempDir dir;
    std::filesystem::create_directory(dir.File("folder"));
    {
        std::ofstream inside(dir.File("folder/keep.txt"));
        inside << "kept";
    }
    struct Case
    {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"in a folder that does not exist", dir.File("missing/out.mov")},
        {"naming a folder", dir.File("folder")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SessionUnderTest session(VideoParams(c.path, 0, kSecond));
        EXPECT_EQ(session.CreateResult(), 11);
        EXPECT_EQ(session.MovieNow(), nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("folder")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("folder/keep.txt")));
}

TEST(ExportMovieFile, ReplacesAnExistingFileWithAnEmptyMovieInTheVideoTimeScale)
{
    TempDir dir;
    const std::string path = dir.File("out.mov");
    {
        std::ofstream old(path);
        old << std::string(5000, 'x');
    }
    SessionUnderTest session(VideoParams(path, 0, kSecond));
    ASSERT_EQ(session.CreateResult(), 0);
    ASSERT_NE(session.MovieNow(), nullptr);
    EXPECT_EQ(GetMovieTimeScale(session.MovieNow()), kTimeScale);
    EXPECT_EQ(GetMovieTrackCount(session.MovieNow()), 0);
    EXPECT_LT(std::filesystem::file_size(path), 5000u);
}

TEST(ExportMovieFile, NonAsciiPathIsWrittenUnderItsName)
{
    TempDir dir;
    const std::string path = dir.File("\xC3\xA9t\xC3\xA9 \xE6\x97\xA5.mov");
    SessionUnderTest session(VideoParams(path, 0, 2 * kFrameTicks));
    ASSERT_EQ(session.CreateResult(), 0);
    session.AddVideoTrack();
    ASSERT_EQ(session.AddFrame(), noErr);
    ASSERT_TRUE(session.Finish());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(DecodedVideoFrames(path), 1);
}

TEST(ExportMovieFile, FinishedMovieOpensWithItsFramesAndIsReleased)
{
    TempDir dir;
    const std::string path = dir.File("out.mov");
    SessionUnderTest session(VideoParams(path, 0, 10 * kFrameTicks));
    ASSERT_EQ(session.CreateResult(), 0);
    session.AddVideoTrack();
    ASSERT_EQ(session.AddFrames(10), noErr);
    EXPECT_TRUE(session.Finish());
    // The movie and its storage are released: the file is closed and complete.
    EXPECT_EQ(Access::MovieOf(session.Export()), nullptr);
    EXPECT_EQ(Access::Storage(session.Export()), nullptr);
    EXPECT_TRUE(Access::MovieInStorage(session.Export()));

    OpenedMovie reopened(path);
    ASSERT_EQ(reopened.err, noErr);
    EXPECT_EQ(GetMovieTimeScale(reopened.movie), kTimeScale);
    EXPECT_EQ(GetMovieDuration(reopened.movie), 10 * kSampleSize);
    Track video = reopened.TrackOfType(VideoMediaType);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(video)), 10);
    EXPECT_EQ(DecodedVideoFrames(path), 10);
    EXPECT_EQ(Probe(path, "-select_streams v:0 -show_entries stream=codec_name"), "rawvideo\n");
    // The timecode track runs from frame 0 and the video refers to it.
    ASSERT_EQ(reopened.CountOfType(TimeCodeMediaType), 1);
    EXPECT_EQ(GetTrackReference(video, kTrackReferenceTimeCode, 1), reopened.TrackOfType(TimeCodeMediaType));
    EXPECT_EQ(Probe(path, "-select_streams v:0 -show_entries stream_tags=timecode"), "00:00:00:00\n");
}

// Poster time 0 is the first exported frame; a poster outside the export range falls back to it.
TEST(ExportMovieFile, PosterTimeFollowsTheExportRange)
{
    struct Case
    {
        const char* name;
        int64_t posterTick;
        TimeValue expected;
    };
    const int64_t start = kSecond;
    const int64_t end = kSecond + 9 * kFrameTicks;
    const Case cases[] = {
        {"before the start", start - kFrameTicks, 0},
        {"after the end", end + kFrameTicks, 0},
        {"at the start", start, 0},
        {"one frame after the start", start + kFrameTicks, kSampleSize},
        {"four frames after the start", start + 4 * kFrameTicks, 4 * kSampleSize},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("poster.mov");
        QTStartExportData params = VideoParams(path, start, end);
        params.mVideoPosterFrameTickTime = c.posterTick;
        SessionUnderTest session(params);
        ASSERT_EQ(session.CreateResult(), 0);
        session.AddVideoTrack();
        ASSERT_EQ(session.AddFrames(10), noErr);
        ASSERT_TRUE(session.Finish());
        OpenedMovie reopened(path);
        ASSERT_EQ(reopened.err, noErr);
        EXPECT_EQ(GetMoviePosterTime(reopened.movie), c.expected);
    }
}

// Frames keep arriving for five seconds with checkpoints due every two: the file is saved at least twice
// on the way, and every saved state opens (while the export goes on) and plays the frames written until then.
TEST(ExportCheckpoints, SavedStatesOpenAndPlayWhatWasWritten)
{
    FlushInterval interval(2);
    TempDir dir;
    const std::string path = dir.File("flushed.mov");
    SessionUnderTest session(VideoParams(path, 0, 200 * kFrameTicks));
    ASSERT_EQ(session.CreateResult(), 0);
    session.AddVideoTrack();
    Access::FlushTimer(session.Export()).Start();

    int checkpoints = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until)
    {
        ASSERT_EQ(session.AddFrame(), noErr);
        const double lapBefore = Access::FlushTimer(session.Export()).LapSeconds();
        session.Export().FlushIfDue();
        ASSERT_EQ(session.Export().ResultCode(), 0);
        if (Access::FlushTimer(session.Export()).LapSeconds() < lapBefore)
        {
            ++checkpoints;
            SCOPED_TRACE("checkpoint " + std::to_string(checkpoints));
            EXPECT_TRUE(Access::MovieInStorage(session.Export()));
            // The session goes on in the same movie, its video track in edit mode again.
            ASSERT_NE(Access::VideoMedia(session.Export()), nullptr);
            EXPECT_EQ(GetMediaSampleCount(Access::VideoMedia(session.Export())), session.FramesAdded());
            OpenedMovie saved(path);
            ASSERT_EQ(saved.err, noErr);
            Track video = saved.TrackOfType(VideoMediaType);
            ASSERT_NE(video, nullptr);
            EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(video)), session.FramesAdded());
            EXPECT_EQ(GetTrackDuration(video), session.FramesAdded() * kSampleSize);
            EXPECT_EQ(DecodedVideoFrames(path), session.FramesAdded());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(checkpoints, 2);

    // The finish updates the saved movie: the whole media is inserted once, not once more after each save.
    ASSERT_TRUE(session.Finish());
    OpenedMovie finished(path);
    ASSERT_EQ(finished.err, noErr);
    Track video = finished.TrackOfType(VideoMediaType);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(video)), session.FramesAdded());
    EXPECT_EQ(GetTrackDuration(video), session.FramesAdded() * kSampleSize);
    EXPECT_EQ(GetMovieDuration(finished.movie), session.FramesAdded() * kSampleSize);
    EXPECT_EQ(DecodedVideoFrames(path), session.FramesAdded());
}

TEST(ExportCheckpoints, NoneWhenTheIntervalIsZero)
{
    FlushInterval interval(0);
    TempDir dir;
    const std::string path = dir.File("never.mov");
    SessionUnderTest session(VideoParams(path, 0, 10 * kFrameTicks));
    ASSERT_EQ(session.CreateResult(), 0);
    session.AddVideoTrack();
    Access::FlushTimer(session.Export()).Start();
    ASSERT_EQ(session.AddFrame(), noErr);
    session.Export().FlushIfDue();
    EXPECT_FALSE(Access::MovieInStorage(session.Export()));
    // Nothing saved yet: no movie in the file.
    OpenedMovie saved(path);
    EXPECT_NE(saved.err, noErr);
}

// The first save adds the movie, later ones update it; each track's earlier segment is replaced.
TEST(ExportCheckpoints, FirstSaveAddsAndTheFinishUpdates)
{
    FlushInterval interval(1);
    TempDir dir;
    const std::string path = dir.File("update.mov");
    SessionUnderTest session(VideoParams(path, 0, 100 * kFrameTicks));
    ASSERT_EQ(session.CreateResult(), 0);
    session.AddVideoTrack();
    ASSERT_EQ(session.AddFrames(4), noErr);
    EXPECT_FALSE(Access::MovieInStorage(session.Export()));
    session.FlushAfterOneSecond();
    ASSERT_EQ(session.Export().ResultCode(), 0);
    EXPECT_TRUE(Access::MovieInStorage(session.Export()));
    EXPECT_TRUE(SavedMovieLasts(path, 4 * kSampleSize));
    ASSERT_EQ(session.AddFrames(6), noErr);
    ASSERT_TRUE(session.Finish());
    OpenedMovie finished(path);
    ASSERT_EQ(finished.err, noErr);
    EXPECT_EQ(GetMovieDuration(finished.movie), 10 * kSampleSize);
    EXPECT_EQ(Probe(path, "-select_streams v:0 -count_packets -show_entries stream=nb_read_packets"), "10\n");
    EXPECT_EQ(DecodedVideoFrames(path), 10);
}

// Without video nothing trims the movie, so a segment inserted twice would play twice: after a checkpoint
// the finish replaces the saved segment by the whole media.
TEST(ExportCheckpoints, AudioOnlyExportAfterACheckpointPlaysItsAudioOnce)
{
    FlushInterval interval(1);
    TempDir dir;
    const std::string path = dir.File("audio-update.mov");
    SessionUnderTest session(AudioOnlyParams(path, 0, 10 * kSecond));
    ASSERT_EQ(session.CreateResult(), 0);
    session.AddSoundTrack();
    ASSERT_EQ(session.AddAudio(kAudioRate / 2), noErr);
    session.FlushAfterOneSecond();
    ASSERT_EQ(session.Export().ResultCode(), 0);
    ASSERT_EQ(Access::SoundMedia(session.Export()).size(), 1u);
    EXPECT_TRUE(SavedMovieLasts(path, kAudioRate / 2));
    ASSERT_EQ(session.AddAudio(kAudioRate), noErr);
    ASSERT_TRUE(session.Finish());
    OpenedMovie finished(path);
    ASSERT_EQ(finished.err, noErr);
    Track sound = finished.TrackOfType(SoundMediaType);
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(GetTrackDuration(sound), kAudioRate + kAudioRate / 2);
    EXPECT_EQ(GetMovieDuration(finished.movie), kAudioRate + kAudioRate / 2);
    EXPECT_EQ(Probe(path, "-show_entries format=duration"), "1.500000\n");
}

// After a checkpoint every track keeps its place: the sound tracks in the order they were made (the
// per-track state is indexed by it), the video track wherever it lies, each ready for more samples.
TEST(ExportCheckpoints, TracksAreFoundAgainInCreationOrder)
{
    FlushInterval interval(1);
    TempDir dir;
    const std::string path = dir.File("order.mov");
    SessionUnderTest session(VideoParams(path, 0, 100 * kFrameTicks));
    ASSERT_EQ(session.CreateResult(), 0);
    session.AddSoundTrack(48000);
    session.AddVideoTrack();
    session.AddSoundTrack(44100);
    ASSERT_EQ(session.AddFrames(3), noErr);
    ASSERT_EQ(session.AddAudio(4800, 0), noErr);
    ASSERT_EQ(session.AddAudio(4410, 1), noErr);
    session.FlushAfterOneSecond();
    ASSERT_EQ(session.Export().ResultCode(), 0);

    const std::vector<Media>& sound = Access::SoundMedia(session.Export());
    ASSERT_EQ(sound.size(), 2u);
    ASSERT_EQ(Access::SoundTracks(session.Export()).size(), 2u);
    EXPECT_EQ(GetMediaTimeScale(sound[0]), 48000);
    EXPECT_EQ(GetMediaTimeScale(sound[1]), 44100);
    EXPECT_EQ(GetTrackMedia(Access::SoundTracks(session.Export())[1]), sound[1]);
    ASSERT_NE(Access::VideoMedia(session.Export()), nullptr);
    EXPECT_EQ(GetMediaTimeScale(Access::VideoMedia(session.Export())), kTimeScale);
    // The timer starts again.
    EXPECT_LT(Access::FlushTimer(session.Export()).LapSeconds(), 0.5);

    // More of everything goes into the same media and reaches the finished file.
    ASSERT_EQ(session.AddFrame(), noErr);
    ASSERT_EQ(session.AddAudio(4800, 0), noErr);
    ASSERT_EQ(session.AddAudio(4410, 1), noErr);
    ASSERT_TRUE(session.Finish());
    OpenedMovie finished(path);
    ASSERT_EQ(finished.err, noErr);
    EXPECT_EQ(GetMediaDuration(GetTrackMedia(finished.TrackOfType(SoundMediaType, 1))), 9600);
    EXPECT_EQ(GetMediaDuration(GetTrackMedia(finished.TrackOfType(SoundMediaType, 2))), 8820);
    EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(finished.TrackOfType(VideoMediaType))), 4);
    EXPECT_EQ(Lines(Probe(path, "-show_entries stream=codec_type")),
              (std::vector<std::string>{"audio", "video", "audio", "data"}));
}

// Audio that runs on after the last frame is cut to the video, at the checkpoint and at the finish; an
// export without video keeps all of its audio.
TEST(ExportCheckpoints, AudioLongerThanVideoIsCutToTheVideo)
{
    FlushInterval interval(1);
    TempDir dir;
    const std::string path = dir.File("cut.mov");
    SessionUnderTest session(VideoParams(path, 0, 100 * kFrameTicks));
    ASSERT_EQ(session.CreateResult(), 0);
    session.AddVideoTrack();
    session.AddSoundTrack();
    ASSERT_EQ(session.AddFrames(10), noErr);
    ASSERT_EQ(session.AddAudio(kAudioRate), noErr); // 1 s of audio against 0.4 s of video
    session.FlushAfterOneSecond();
    ASSERT_EQ(session.Export().ResultCode(), 0);
    EXPECT_EQ(GetMovieDuration(session.MovieNow()), 10 * kSampleSize);
    ASSERT_EQ(Access::SoundMedia(session.Export()).size(), 1u);
    EXPECT_TRUE(SavedMovieLasts(path, 10 * kSampleSize));

    ASSERT_EQ(session.AddAudio(kAudioRate), noErr);
    ASSERT_TRUE(session.Finish());
    OpenedMovie finished(path);
    ASSERT_EQ(finished.err, noErr);
    EXPECT_EQ(GetMovieDuration(finished.movie), 10 * kSampleSize);
    Track sound = finished.TrackOfType(SoundMediaType);
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(GetTrackDuration(sound), 10 * kSampleSize);
    EXPECT_EQ(GetMediaDuration(GetTrackMedia(sound)), 2 * kAudioRate);
    EXPECT_EQ(Probe(path, "-show_entries format=duration"), "0.400000\n");
}

TEST(ExportCheckpoints, AudioOnlyExportIsNotCut)
{
    TempDir dir;
    const std::string path = dir.File("audio.mov");
    SessionUnderTest session(AudioOnlyParams(path, 0, 2 * kSecond));
    ASSERT_EQ(session.CreateResult(), 0);
    session.AddSoundTrack();
    ASSERT_EQ(session.AddAudio(kAudioRate + kAudioRate / 2), noErr);
    ASSERT_TRUE(session.Finish());
    OpenedMovie finished(path);
    ASSERT_EQ(finished.err, noErr);
    EXPECT_EQ(GetMovieDuration(finished.movie), kAudioRate + kAudioRate / 2);
    EXPECT_EQ(Probe(path, "-show_entries format=duration"), "1.500000\n");
}

// A file size limit that makes every write more than `room` bytes beyond the file's present end fail as a
// full disk would, for as long as it lives.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(const std::string& path, off_t room = 0)
    {
        struct stat st;
        ::stat(path.c_str(), &st);
        ::getrlimit(RLIMIT_FSIZE, &mSaved);
        mPreviousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = mSaved;
        limit.rlim_cur = rlim_t(st.st_size + room);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &mSaved);
        std::signal(SIGXFSZ, mPreviousHandler);
    }

private:
    rlimit mSaved{};
    void (*mPreviousHandler)(int) = nullptr;
};

// A checkpoint whose save fails on a full disk leaves the file as the last save made it and the export failed
// with 4; the finish keeps that first failure, and its own failed save leaves the file as it was.
TEST(ExportCheckpoints, AFailedSaveLeavesTheLastSaveAndKeepsTheFirstFailure)
{
    FlushInterval interval(1);
    TempDir dir;
    const std::string path = dir.File("full.mov");
    SessionUnderTest session(VideoParams(path, 0, 100 * kFrameTicks));
    ASSERT_EQ(session.CreateResult(), 0);
    session.AddVideoTrack();
    session.AddSoundTrack();
    ASSERT_EQ(session.AddFrames(5), noErr);
    ASSERT_EQ(session.AddAudio(kAudioRate / 10), noErr);
    session.FlushAfterOneSecond();
    ASSERT_EQ(session.Export().ResultCode(), 0);

    ASSERT_EQ(session.AddFrames(3), noErr);
    {
        FileSizeLimit full(path);
        session.FlushAfterOneSecond();
        EXPECT_EQ(session.Export().ResultCode(), 4);
        OpenedMovie saved(path);
        ASSERT_EQ(saved.err, noErr);
        EXPECT_EQ(GetMovieDuration(saved.movie), 5 * kSampleSize);

        session.Export().FinishMovie();
        EXPECT_EQ(session.Export().ResultCode(), 4);
    }
    EXPECT_EQ(Access::Storage(session.Export()), nullptr);
    OpenedMovie saved(path);
    ASSERT_EQ(saved.err, noErr);
    EXPECT_EQ(GetMovieDuration(saved.movie), 5 * kSampleSize);
    EXPECT_EQ(DecodedVideoFrames(path), 5);

    // Without an earlier save, a finish that cannot save leaves no movie header at all, not even the part of
    // one that the disk had room for: none that would claim samples the file does not hold.
    const std::string unsaved = dir.File("unsaved.mov");
    SessionUnderTest first(VideoParams(unsaved, 0, 100 * kFrameTicks));
    ASSERT_EQ(first.CreateResult(), 0);
    first.AddVideoTrack();
    ASSERT_EQ(first.AddFrames(4), noErr);
    {
        FileSizeLimit full(unsaved, 64);
        first.Export().FinishMovie();
        EXPECT_EQ(first.Export().ResultCode(), 4);
    }
    std::ifstream file(unsaved, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("moov"), std::string::npos);
    EXPECT_NE(bytes.find("mdat"), std::string::npos);
}
} // namespace
