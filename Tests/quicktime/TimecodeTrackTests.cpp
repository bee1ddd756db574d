// The timecode track builder on movies written at test time: its description for each frame rate (and, with
// no rate given, each movie time scale), the one sample of frame 0, the references from every earlier track,
// read back by our reader and ffprobe.
#include "quicktime/TimecodeTrack.h"

#include "MovieFixtures.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieFile/MovieFileReader.h"
#include "QuickTime/MovieStorage.h"
#include "QuickTime/TimeCodeMedia.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{
using namespace ImportTest;

// The caller owns the returned handle and disposes of it. It starts as null, so a failed call
// doesn't return an uninitialised value.
Handle DataRefOf(const std::string& path)
{
    Handle ref = nullptr;
    OSType type = 0;
    QTNewDataReferenceFromFullPath(path.c_str(), kQTPOSIXPathStyle, 0, &ref, &type);
    return ref;
}

// A movie in storage with `videoTracks` video tracks of `frames` 4-byte samples, one per 1/25 s, and
// optionally some timecode tracks already.
struct WrittenMovie
{
    DataHandler dh = nullptr;
    Movie movie = nullptr;
    std::string path;
    // Old timecode tracks are added after the video tracks, so video tracks have the lowest
    // indices and the tests can find them by number.
    WrittenMovie(const std::string& file, TimeScale scale, int videoTracks, int frames, int oldTimecodes = 0)
        : path(file)
    {
        Handle ref = DataRefOf(path);
        // The delete flag replaces a file already at this path.
        CreateMovieStorage(ref, AliasDataHandlerSubType, 0, 0, createMovieFileDeleteCurFile, &dh, &movie);
        DisposeHandle(ref);
        // Set before the tracks are inserted, since track durations are counted in the movie's
        // time scale.
        SetMovieTimeScale(movie, scale);
        for (int t = 0; t < videoTracks; ++t)
            AddTrack(VideoMediaType, frames);
        for (int t = 0; t < oldTimecodes; ++t)
            AddTrack(TimeCodeMediaType, 1);
    }
    // Builds a whole track in the order the toolbox needs: track, media, samples with their
    // description, and only then the edit that makes the media part of the track.
    void AddTrack(OSType type, int frames)
    {
        // Track sizes are 16.16 fixed-point numbers, hence the shift. A timecode track gets width
        // 0.
        Track track = NewMovieTrack(movie, type == VideoMediaType ? 320 << 16 : 0, 240 << 16, 0);
        Media media = NewTrackMedia(track, type, 25, nullptr, 0);
        // 34 bytes is the size of the plain timecode description that the tests below also expect.
        // The handle is cleared, so fields not set here are zero.
        Handle desc = NewHandleClear(type == VideoMediaType ? kImageDescriptionStoredSize : 34);
        auto* head = reinterpret_cast<SampleDescription*>(*desc);
        head->descSize = int32_t(GetHandleSize(desc));
        head->dataFormat = int32_t(type == VideoMediaType ? FOUR_CHAR_CODE("raw ") : TimeCodeMediaType);
        head->dataRefIndex = 1;
        if (type == VideoMediaType)
        {
            auto* image = reinterpret_cast<ImageDescription*>(*desc);
            image->width = 2;
            image->height = 2;
            image->depth = 40; // one grey byte per pixel: a 4-byte sample is a whole frame
            image->clutID = -1;
        }
        Handle sample = NewHandleClear(4);
        // Each sample lasts one unit of the media's time scale of 25, so 10 frames make 0.4 s
        // whatever the movie's scale is.
        for (int i = 0; i < frames; ++i)
            AddMediaSample(media, sample, 0, 4, 1, reinterpret_cast<SampleDescriptionHandle>(desc), 1, 0,
                           nullptr);
        // 0x10000 is 1.0 in fixed point: the media plays at normal speed.
        InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000);
        DisposeHandle(sample);
        DisposeHandle(desc);
    }
    ~WrittenMovie()
    {
        CloseMovieStorage(dh);
        DisposeMovie(movie);
    }
};

// The first three fields are the input. The last three are what the timecode description must
// hold.
struct RateCase
{
    TimeScale movieScale;
    TimeScale rateScale; // the movie's frame rate, rateScale / rateDuration; 0: not given
    TimeValue rateDuration;
    uint32_t timeScale;
    uint32_t frameDuration;
    // The rate as a whole number of frames, rounded up for the fractional rates: 2997/100 and
    // 30000/1001 both count 30 frames to the second.
    uint8_t numFrames;
};

class TimecodeTrackRates : public testing::TestWithParam<RateCase>
{
};

TEST_P(TimecodeTrackRates, DescribesTheMovieRateWithOneSampleOfFrameZeroCoveringTheMovie)
{
    const RateCase& c = GetParam();
    TempDir folder;
    WrittenMovie written(folder.File("tc.mov"), c.movieScale, 1, 10);
    ASSERT_NE(written.movie, nullptr);
    // A zero rate scale selects the overload without a rate, which has only the movie's time scale
    // to go by.
    if (c.rateScale > 0)
        KestrelServer::AddTimecodeTrack(written.movie, c.rateScale, c.rateDuration);
    else
        KestrelServer::AddTimecodeTrack(written.movie);
    TimeValue duration = GetMovieDuration(written.movie);
    // Ten frames of 1/25 s, rounded to the movie's scale: 2400 gives 960, and 24 gives 9.6, so 10.
    // It is measured after the timecode track was added, so it also shows that the track doesn't
    // lengthen the movie.
    EXPECT_EQ(duration, TimeValue(std::llround(c.movieScale * 10 / 25.0)));
    // The builder changes only the movie in memory; the movie must be stored before the reader and
    // ffprobe can see the track.
    ASSERT_EQ(AddMovieToStorage(written.movie, written.dh), noErr);

    QTFile::MovieModel model;
    ASSERT_TRUE(QTFile::ReadMovieFile(written.path, model).Ok());
    ASSERT_EQ(model.tracks.size(), 2u);
    // The new track comes after the video track that was there before it.
    const QTFile::TrackModel& tc = model.tracks[1];
    EXPECT_EQ(tc.media.MediaType(), TimeCodeMediaType);
    // The timecode media shares the movie's time scale, so its one sample can last exactly the
    // movie's duration with no rounding between scales.
    EXPECT_EQ(tc.media.header.timeScale, uint32_t(c.movieScale));
    ASSERT_EQ(tc.media.sampleTable.descriptions.size(), 1u);
    const QTFile::SampleDescription& d = tc.media.sampleTable.descriptions[0];
    EXPECT_EQ(d.raw.size(), 34u);
    EXPECT_EQ(d.timecode.flags, 0u);
    EXPECT_EQ(d.timecode.timeScale, c.timeScale);
    EXPECT_EQ(d.timecode.frameDuration, c.frameDuration);
    EXPECT_EQ(d.timecode.numberOfFrames, c.numFrames);
    ASSERT_EQ(tc.media.sampleTable.sampleCount, 1u);
    ASSERT_EQ(tc.media.sampleTable.timeToSample.size(), 1u);
    EXPECT_EQ(tc.media.sampleTable.timeToSample[0].duration, uint32_t(duration));
    EXPECT_EQ(tc.header.duration, uint64_t(duration));
    EXPECT_FALSE(tc.media.infoHeader.timecode.versionFlags & 1) << "the timecode is not shown";
    ASSERT_NE(model.tracks[0].FindReference(kTrackReferenceTimeCode), nullptr);
    EXPECT_EQ(model.tracks[0].FindReference(kTrackReferenceTimeCode)->trackIds,
              std::vector<uint32_t>{tc.header.trackId});
    // The reference goes from the video to the timecode track, never from that track to itself.
    EXPECT_EQ(tc.FindReference(kTrackReferenceTimeCode), nullptr);

    // A second opinion from a program that shares no code with our reader. The single sample holds
    // frame number 0, which has to show as 00:00:00:00.
    std::string probed = CommandOutput("ffprobe -v error -select_streams d:0 -show_entries "
                                       "stream=codec_tag_string:stream_tags=timecode -of csv=p=0 " +
                                       Quoted(written.path));
    EXPECT_EQ(probed, "tmcd,00:00:00:00\n");
}

// A whole rate counts at itself whatever multiple of it the time scale is; the 1000/1001 rates as their NTSC
// definitions (near forms such as 2997/100 included); without a rate the movie time scale decides.
INSTANTIATE_TEST_SUITE_P(
    FrameRates, TimecodeTrackRates,
    testing::Values(RateCase{2400, 2400, 100, 24, 1, 24}, RateCase{3000, 3000, 100, 30, 1, 30},
                    RateCase{5000, 5000, 100, 50, 1, 50}, RateCase{12800, 12800, 512, 25, 1, 25},
                    RateCase{2500, 2500, 100, 25, 1, 25}, RateCase{60, 60, 1, 60, 1, 60},
                    RateCase{6000, 6000, 100, 60, 1, 60}, RateCase{600, 600, 40, 15, 1, 15},
                    RateCase{600, 600, 25, 24, 1, 24}, RateCase{48000, 48000, 1001, 48000, 1001, 48},
                    RateCase{24000, 24000, 1001, 24000, 1001, 24},
                    RateCase{30000, 30000, 1001, 2997, 100, 30},
                    RateCase{60000, 60000, 1001, 60000, 1001, 60}, RateCase{90000, 2997, 100, 2997, 100, 30},
                    RateCase{24000, 23976, 1000, 24000, 1001, 24}, RateCase{24, 0, 0, 24, 1, 24},
                    RateCase{25, 0, 0, 25, 1, 25}, RateCase{50, 0, 0, 50, 1, 50},
                    RateCase{60, 0, 0, 60000, 1001, 60}, RateCase{2500, 0, 0, 25, 1, 25},
                    RateCase{24000, 0, 0, 24000, 1001, 24}, RateCase{60000, 0, 0, 60000, 1001, 60},
                    RateCase{30000, 0, 0, 2997, 100, 30}, RateCase{600, 0, 0, 2997, 100, 30}),
    [](const testing::TestParamInfo<RateCase>& info)
    {
        // Test names must be unique and hold only letters, digits and underscores here. The rate
        // is part of the name because one movie scale appears with and without a rate:
        // scale2500_rate2500_100 and scale2500_noRate.
        const RateCase& c = info.param;
        return "scale" + std::to_string(c.movieScale) +
               (c.rateScale > 0 ? "_rate" + std::to_string(c.rateScale) + "_" + std::to_string(c.rateDuration)
                                : std::string("_noRate"));
    });

long TimecodeTracks(Movie movie)
{
    // Track indices start at 1, so count + 1 asks for the next one; a null answer ends the loop.
    long count = 0;
    while (GetMovieIndTrackType(movie, count + 1, TimeCodeMediaType, movieTrackMediaType))
        ++count;
    return count;
}

TEST(TimecodeTrack, ReplacesTheFirstTimecodeTrackOnly)
{
    TempDir folder;
    WrittenMovie one(folder.File("one.mov"), 2500, 1, 5, 1);
    ASSERT_EQ(TimecodeTracks(one.movie), 1);
    KestrelServer::AddTimecodeTrack(one.movie);
    EXPECT_EQ(TimecodeTracks(one.movie), 1);
    EXPECT_EQ(GetMovieTrackCount(one.movie), 2);
    // The one left is the new one: the video track refers to it.
    Track tc = GetMovieIndTrackType(one.movie, 1, TimeCodeMediaType, movieTrackMediaType);
    EXPECT_EQ(GetTrackReference(GetMovieIndTrack(one.movie, 1), kTrackReferenceTimeCode, 1), tc);

    // With two old timecode tracks the first is removed and the new one added, so the totals stay
    // at two timecode tracks and three tracks in all.
    WrittenMovie two(folder.File("two.mov"), 2500, 1, 5, 2);
    KestrelServer::AddTimecodeTrack(two.movie);
    EXPECT_EQ(TimecodeTracks(two.movie), 2);
    EXPECT_EQ(GetMovieTrackCount(two.movie), 3);
}

TEST(TimecodeTrack, EveryEarlierTrackOfAnyKindAndStateRefersToIt)
{
    TempDir folder;
    WrittenMovie movie(folder.File("refs.mov"), 30000, 2, 3);
    // A disabled track must get its reference just like an enabled one.
    SetTrackEnabled(GetMovieIndTrack(movie.movie, 2), false);
    KestrelServer::AddTimecodeTrack(movie.movie);
    ASSERT_EQ(GetMovieTrackCount(movie.movie), 3);
    Track tc = GetMovieIndTrack(movie.movie, 3);
    for (long i = 1; i <= 2; ++i)
    {
        EXPECT_EQ(GetTrackReferenceCount(GetMovieIndTrack(movie.movie, i), kTrackReferenceTimeCode), 1);
        EXPECT_EQ(GetTrackReference(GetMovieIndTrack(movie.movie, i), kTrackReferenceTimeCode, 1), tc);
    }
    EXPECT_EQ(GetTrackReferenceCount(tc, kTrackReferenceTimeCode), 0);
    EXPECT_TRUE(GetTrackEnabled(tc));
}

TEST(TimecodeTrack, AMovieWithoutTracksOrDurationGetsAnEmptyLengthTimecode)
{
    TempDir folder;
    // With neither tracks nor a rate, the movie scale of 600 alone selects 2997/100 with 30
    // frames, as in the table above.
    WrittenMovie movie(folder.File("empty.mov"), 600, 0, 0);
    KestrelServer::AddTimecodeTrack(movie.movie);
    ASSERT_EQ(GetMovieTrackCount(movie.movie), 1);
    Media media = GetTrackMedia(GetMovieIndTrack(movie.movie, 1));
    EXPECT_EQ(GetMediaSampleCount(media), 1);
    // Started at -1 so that the zeros expected below must have been written by the call.
    TimeValue time = -1, duration = -1;
    SampleNumToMediaTime(media, 1, &time, &duration);
    EXPECT_EQ(time, 0);
    EXPECT_EQ(duration, 0);
    // The description comes back in this machine's order, as it went in.
    Handle desc = NewHandle(0);
    GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
    // The size is checked before the cast below reads the fields. The handle started empty, so the
    // call must have resized it.
    ASSERT_EQ(GetHandleSize(desc), 34);
    const auto* tc = reinterpret_cast<const TimeCodeDescription*>(*desc);
    EXPECT_EQ(tc->dataFormat, int32_t(TimeCodeMediaType));
    EXPECT_EQ(tc->timeCodeFlags, 0);
    EXPECT_EQ(tc->timeScale, 2997);
    EXPECT_EQ(tc->frameDuration, 100);
    EXPECT_EQ(tc->numFrames, 30);
    DisposeHandle(desc);
}
} // namespace
