// What a finished movie carries besides frames and audio: the 'FIEL' and 'ALFA' user data records, the
// chapter track the video refers to, the disabled link track and the CEA-608 caption track, read back from
// the written file with the Movie Toolbox and ffprobe.
#include "ExportTestSupport.h"

#include "export/ExportExtras.h"

#include "Loomcraft/BinaryData.h"

#include <map>

namespace
{
using namespace ExportStorageTest;
using KestrelServer::ExportCaptionData;
using KestrelServer::ExportMarkerData;
using Bytes = std::vector<uint8_t>;

// The record is 18 bytes: the letters FIEL, the bytes 0 and 1, then three 32-bit numbers with the
// high byte first. Type 1 sets the first number, type 2 the first and the second, and the third
// stays zero.
TEST(FieldInfoRecord, BytesForEachFieldType)
{
    struct Case
    {
        int32_t fieldType;
        Bytes expected;
    };
    // Type 7 is not a known field type and must give the same bytes as type 0.
    const Case cases[] = {
        {0, {0x46, 0x49, 0x45, 0x4C, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {0x46, 0x49, 0x45, 0x4C, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {2, {0x46, 0x49, 0x45, 0x4C, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
        {7, {0x46, 0x49, 0x45, 0x4C, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fieldType);
        uint8_t record[KestrelServer::Export::kFieldInfoRecordSize];
        // Filled with a value that no expected record contains, so a byte the function fails to
        // write shows up in the comparison instead of passing as zero.
        std::memset(record, 0xEE, sizeof(record));
        KestrelServer::Export::MakeFieldInfoRecord(record, c.fieldType);
        EXPECT_EQ(Bytes(record, record + sizeof(record)), c.expected);
    }
}

// The sixth byte holds the flags: 1 for premultiplied, 2 for inverted, 3 for both. The matte
// colour follows, low byte first, and then a byte that is 1 when the colour counts.
TEST(AlphaInfoRecord, FlagsAndMatteColour)
{
    struct Case
    {
        const char* name;
        bool premultiplied;
        bool inverted;
        uint32_t matte;
        Bytes expected;
    };
    // 0xFFAABBCC becomes CC BB AA: the top byte of the matte is dropped. The straight case passes
    // a matte as well, but expects zeros, since the colour is written only for premultiplied
    // alpha.
    const Case cases[] = {
        {"premultiplied", true, false, 0x00112233, {1, 1, 0, 0, 0, 1, 0x33, 0x22, 0x11, 1}},
        {"inverted, straight", false, true, 0x00112233, {1, 1, 0, 0, 0, 2, 0, 0, 0, 0}},
        {"both", true, true, 0xFFAABBCC, {1, 1, 0, 0, 0, 3, 0xCC, 0xBB, 0xAA, 1}},
        {"neither", false, false, 0, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint8_t record[KestrelServer::Export::kAlphaInfoRecordSize];
        std::memset(record, 0xEE, sizeof(record));
        KestrelServer::Export::MakeAlphaInfoRecord(record, c.premultiplied, c.inverted, c.matte);
        EXPECT_EQ(Bytes(record, record + sizeof(record)), c.expected);
    }
}

// Finishes a 25 fps export over [0, end] with the settings changed by `edit`, its range filled with frames,
// and opens the written file.
template <class Edit>
std::unique_ptr<OpenedMovie> FinishVideoExport(const TempDir& dir, int64_t end, Edit edit)
{
    // The name is fixed because some tests open the same file again, for ffprobe, through
    // dir.File("extras.mov"). The directory belongs to the caller and must outlast the movie
    // returned.
    const std::string path = dir.File("extras.mov");
    QTStartExportData params = VideoParams(path, 0, end);
    // Has to come before the session is made, as the session is built from these settings.
    edit(params);
    SessionUnderTest session(params);
    // EXPECT and not ASSERT, because a googletest ASSERT returns without a value and cannot be
    // used in a function that returns one. After a failure here the steps below still run.
    EXPECT_EQ(session.CreateResult(), 0);
    session.AddVideoTrack();
    // The count follows the range after the edit, not the end passed in. At 25 fps a 10 s export
    // takes 250 frames; a test that moves the start to 2 s gets 200.
    EXPECT_EQ(session.AddFrames(int((params.mExportEndTime - params.mExportStartTime) / kFrameTicks)), noErr);
    EXPECT_TRUE(session.Finish());
    // Opened only after Finish, so the tests check what was written to disk and not the state of
    // the session.
    return std::make_unique<OpenedMovie>(path);
}

// Each case asks for premultiplied alpha with the same matte, yet the 'ALFA' record is expected at
// depths 3 and 5 only. Depth 2 must leave it out whatever the alpha settings say, while 'FIEL' is
// written in all three cases.
TEST(MovieExtras, FieldAndAlphaUserData)
{
    struct Case
    {
        const char* name;
        int32_t depth;
        int32_t fieldType;
        Bytes field;
        Bytes alpha; // empty: no 'ALFA'
    };
    const Case cases[] = {
        {"depth 3, lower field first",
         3,
         2,
         {0x46, 0x49, 0x45, 0x4C, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0},
         {1, 1, 0, 0, 0, 1, 0x33, 0x22, 0x11, 1}},
        {"depth 5, progressive",
         5,
         0,
         {0x46, 0x49, 0x45, 0x4C, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {1, 1, 0, 0, 0, 1, 0x33, 0x22, 0x11, 1}},
        {"depth 2 has no alpha",
         2,
         1,
         {0x46, 0x49, 0x45, 0x4C, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto movie = FinishVideoExport(dir, 10 * kFrameTicks,
                                       [&](QTStartExportData& p)
                                       {
                                           p.mVideoBitDepth = c.depth;
                                           p.mFieldType = c.fieldType;
                                           p.mPremulAlpha = true;
                                           p.mAlphaMatteColor = 0x00112233;
                                       });
        ASSERT_EQ(movie->err, noErr);
        UserData userData = GetMovieUserData(movie->movie);
        // Counts as well as compares: a record written twice would have the right bytes and still
        // be wrong.
        EXPECT_EQ(CountUserDataType(userData, KestrelServer::Export::kFieldInfoUserDataType), 1);
        EXPECT_EQ(UserDataBytes(userData, KestrelServer::Export::kFieldInfoUserDataType), c.field);
        EXPECT_EQ(CountUserDataType(userData, KestrelServer::Export::kAlphaInfoUserDataType),
                  c.alpha.empty() ? 0 : 1);
        // For depth 2 the expected bytes are empty, which is how a record that is not there reads
        // back.
        EXPECT_EQ(UserDataBytes(userData, KestrelServer::Export::kAlphaInfoUserDataType), c.alpha);
    }
}

// Times are in the export's own ticks, like the start and end of the range. An empty chapter or
// link string means that the marker has none, so the strings given decide which of the two text
// tracks it goes to.
ExportMarkerData Marker(int64_t time, const std::string& chapter, const std::string& href = std::string(),
                        const std::string& target = std::string())
{
    ExportMarkerData marker;
    marker.mTime = time;
    marker.mChapterStr = U16(chapter);
    marker.mHREFStr = U16(href);
    marker.mTargetStr = U16(target);
    return marker;
}

// One sample seen from both sides: the duration is in units of the media, the track time in units
// of the movie. The two differ in the audio-only test.
struct TextSample
{
    TimeValue trackTime; // where the track plays it
    TimeValue duration;
    std::string text;
};

// Every sample of a text track: where the track plays it first (the first track time whose media time lies
// within the sample), how long it lasts and its text.
std::vector<TextSample> TextSamples(Track track)
{
    // Works in two passes. The first lists the samples in media order and notes where each starts;
    // the second steps through the track and finds which sample is played at each time.
    Media media = GetTrackMedia(track);
    std::vector<TextSample> samples;
    std::map<TimeValue, size_t> byStart; // media time the sample starts at -> its index
    // The Movie Toolbox numbers samples from 1 up to and including the count.
    for (long n = 1; n <= GetMediaSampleCount(media); ++n)
    {
        TimeValue time = 0;
        TimeValue duration = 0;
        SampleNumToMediaTime(media, n, &time, &duration);
        // Must come before the push_back below, while the size of the list is still the index this
        // sample is about to get.
        byStart.emplace(time, samples.size());
        // A track time of -1 means not played yet. A sample that no edit of the track reaches
        // keeps it, so a test that expects a real time fails.
        samples.push_back({-1, duration, TextOfSample(SampleBytesAt(media, time))});
    }
    const TimeValue trackDuration = GetTrackDuration(track);
    // Steps one movie unit at a time, so even a sample that lasts a single unit, like those of the
    // link track, is found.
    for (TimeValue t = 0; t < trackDuration; ++t)
    {
        const TimeValue m = TrackTimeToMediaTime(t, track);
        // Finds the last sample that starts at or before m: upper_bound gives the first one that
        // starts later, and one step back gives the holder. With starts at 0 and 50, m = 49 finds
        // 50 and steps back to 0, while m = 50 stays with 50.
        auto holder = byStart.upper_bound(m);
        // A negative media time is a stretch where the track plays nothing, such as the time
        // before the first chapter. The other test keeps the step back below from leaving the map.
        if (m < 0 || holder == byStart.begin())
            continue;
        --holder;
        TextSample& sample = samples[holder->second];
        // Only the first hit is kept, and only if m lies before the sample's end.
        if (sample.trackTime < 0 && m < holder->first + sample.duration)
            sample.trackTime = t;
    }
    return samples;
}

std::string TrackName(Track track)
{
    return UserDataText(GetTrackUserData(track), FOUR_CHAR_CODE("name"));
}

// Markers at 1 s, 3 s and 10 s of a 10 s export: the chapters run 1-3 s and 3-10 s in the video's time scale;
// the one at the end would start where the movie ends and is not written. The video track refers to the
// chapter track, and the movie keeps its video's length.
TEST(MovieExtras, ChapterTrackFromMarkers)
{
    TempDir dir;
    auto movie =
        FinishVideoExport(dir, 10 * kSecond,
                          [](QTStartExportData& p) {
                              p.mExportMarkers = {Marker(kSecond, "One"), Marker(3 * kSecond, "Three"),
                                                  Marker(10 * kSecond, "Ten")};
                          });
    // The handles read below are of no use if the movie did not open, so the test stops here.
    ASSERT_EQ(movie->err, noErr);
    ASSERT_EQ(movie->CountOfType(TextMediaType), 1);
    Track chapters = movie->TrackOfType(TextMediaType);
    EXPECT_EQ(TrackName(chapters), "Chapter Track");
    EXPECT_TRUE(GetTrackEnabled(chapters));
    EXPECT_EQ(GetMediaTimeScale(GetTrackMedia(chapters)), kTimeScale);
    // Each chapter ends where the next marker begins: 3 - 1 = 2 s, then 10 - 3 = 7 s. Though
    // nothing is written for the marker at 10 s, the last chapter does reach that far.
    EXPECT_EQ(SampleDurations(GetTrackMedia(chapters)),
              (std::vector<TimeValue>{2 * kTimeScale, 7 * kTimeScale}));
    const std::vector<TextSample> samples = TextSamples(chapters);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].text, "One");
    EXPECT_EQ(samples[1].text, "Three");
    EXPECT_EQ(samples[0].trackTime, kTimeScale);
    EXPECT_EQ(samples[1].trackTime, 3 * kTimeScale);
    Track video = movie->TrackOfType(VideoMediaType);
    // References count from 1, so this is the first chapter track the video names. Players find
    // the chapters through it.
    EXPECT_EQ(GetTrackReference(video, kTrackReferenceChapterList, 1), chapters);
    // One second of nothing before the first chapter, then 2 s and 7 s. The media itself holds
    // only the 9 s of samples, hence the end that ffprobe reports below.
    EXPECT_EQ(GetTrackDuration(chapters), 10 * kTimeScale);
    EXPECT_EQ(GetMovieDuration(movie->movie), 10 * kTimeScale);

    const std::string path = dir.File("extras.mov");
    // (ffprobe ends the last chapter at the length of the chapter media, not of the track that plays it.)
    EXPECT_EQ(Probe(path, "-show_chapters -show_entries chapter=start_time,end_time:chapter_tags=title"),
              "1.000000\n3.000000\nOne\n3.000000\n9.000000\nThree\n");
}

// Markers are taken in time order whatever their order in the list: each chapter lasts until the next marker
// in time, the last until the end, and none pushes another later.
TEST(MovieExtras, UnsortedMarkersMakeChaptersInTimeOrder)
{
    TempDir dir;
    auto movie =
        FinishVideoExport(dir, 10 * kSecond,
                          [](QTStartExportData& p)
                          {
                              // Sorted, the markers are at 2, 4 and 6 s, which gives chapters of
                              // 2, 2 and 4 s up to the end at 10 s. The one at -1 s has neither a
                              // chapter nor a link and lies before the export, so it adds no
                              // sample.
                              p.mExportMarkers = {Marker(4 * kSecond, "Four"), Marker(2 * kSecond, "Two"),
                                                  Marker(6 * kSecond, "Six"), Marker(-kSecond, "")};
                          });
    ASSERT_EQ(movie->err, noErr);
    Track chapters = movie->TrackOfType(TextMediaType);
    ASSERT_NE(chapters, nullptr);
    EXPECT_EQ(SampleDurations(GetTrackMedia(chapters)),
              (std::vector<TimeValue>{2 * kTimeScale, 2 * kTimeScale, 4 * kTimeScale}));
    const std::vector<TextSample> samples = TextSamples(chapters);
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].text, "Two");
    EXPECT_EQ(samples[1].text, "Four");
    EXPECT_EQ(samples[2].text, "Six");
    EXPECT_EQ(samples[0].trackTime, 2 * kTimeScale);
    EXPECT_EQ(samples[1].trackTime, 4 * kTimeScale);
    EXPECT_EQ(samples[2].trackTime, 6 * kTimeScale);
    EXPECT_EQ(GetMovieDuration(movie->movie), 10 * kTimeScale);
}

// A marker with a link and no chapter gives the disabled link track alone, its text "A<link> T<target>".
TEST(MovieExtras, LinkOnlyMarkersMakeOnlyTheLinkTrack)
{
    TempDir dir;
    auto movie = FinishVideoExport(dir, 10 * kSecond,
                                   [](QTStartExportData& p) {
                                       p.mExportMarkers = {Marker(2 * kSecond, "", "x"),
                                                           Marker(5 * kSecond, "", "http://a.b/c", "frame")};
                                   });
    ASSERT_EQ(movie->err, noErr);
    // One text track, not two: a chapter track with no chapters must not be made.
    ASSERT_EQ(movie->CountOfType(TextMediaType), 1);
    Track links = movie->TrackOfType(TextMediaType);
    EXPECT_EQ(TrackName(links), "HREFTrack");
    EXPECT_FALSE(GetTrackEnabled(links));
    // A link is a point in time and not a stretch, so each sample lasts one unit of the media, and
    // the time up to the next link stays empty.
    EXPECT_EQ(SampleDurations(GetTrackMedia(links)), (std::vector<TimeValue>{1, 1}));
    const std::vector<TextSample> samples = TextSamples(links);
    ASSERT_EQ(samples.size(), 2u);
    // Without a target the brackets are still written, empty, so the form of the text is the same
    // for each link.
    EXPECT_EQ(samples[0].text, "A<x> T<>");
    EXPECT_EQ(samples[0].trackTime, 2 * kTimeScale);
    EXPECT_EQ(samples[1].text, "A<http://a.b/c> T<frame>");
    EXPECT_EQ(samples[1].trackTime, 5 * kTimeScale);
    Track video = movie->TrackOfType(VideoMediaType);
    // The link track is no chapter list, and the video must not refer to it as one.
    EXPECT_EQ(GetTrackReferenceCount(video, kTrackReferenceChapterList), 0);
}

TEST(MovieExtras, MarkersOutsideTheExportAreLeftOut)
{
    TempDir dir;
    auto movie = FinishVideoExport(dir, 10 * kSecond,
                                   [](QTStartExportData& p)
                                   {
                                       p.mExportStartTime = 2 * kSecond;
                                       // The outer two markers carry links as well, so the single
                                       // text track counted below shows that both their chapters
                                       // and their links were dropped.
                                       p.mExportMarkers = {Marker(kSecond, "Before", "b"),
                                                           Marker(4 * kSecond, "Inside"),
                                                           Marker(11 * kSecond, "After", "a")};
                                   });
    ASSERT_EQ(movie->err, noErr);
    ASSERT_EQ(movie->CountOfType(TextMediaType), 1);
    const std::vector<TextSample> samples = TextSamples(movie->TrackOfType(TextMediaType));
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].text, "Inside");
    EXPECT_EQ(samples[0].trackTime, 2 * kTimeScale); // 4 s in an export starting at 2 s
    // It lasts to the next marker, cut at the export's end.
    EXPECT_EQ(samples[0].duration, 6 * kTimeScale);
}

// In an export without video, marker times are counted in audio samples and the chapters hang on the first
// sound track; the tracks play them at those times whatever the movie's own time scale, and a link lasts at
// least one unit of the movie so that it is played.
TEST(MovieExtras, AudioOnlyMarkersCountAudioSamplesAtAnyMovieTimeScale)
{
    // One movie time scale, and how long a link then lasts in the media, which counts audio
    // samples.
    struct Case
    {
        TimeScale movieScale;
        TimeValue linkDuration; // in audio samples
    };
    // A link of one audio sample is shorter than one movie unit when the movie's scale is coarser
    // than the audio rate, so it is lengthened to cover one. At a scale of 600 that is kAudioRate
    // / 600 samples; at the audio rate itself, one sample is enough.
    for (const Case& c : {Case{kAudioRate, 1}, Case{600, kAudioRate / 600}, Case{2500, 20}})
    {
        SCOPED_TRACE(c.movieScale);
        TempDir dir;
        const std::string path = dir.File("audio.mov");
        QTStartExportData params = AudioOnlyParams(path, 0, 2 * kSecond);
        // This setting becomes the movie's time scale even though there is no video, as the check
        // after opening confirms.
        params.mQTVideoTimescale = c.movieScale;
        // Out of order again: in time they are a chapter at 0.5 s, a chapter at 1 s and a link at
        // 1.5 s.
        params.mExportMarkers = {Marker(kSecond, "One"), Marker(kSecond / 2, "Half"),
                                 Marker(3 * kSecond / 2, "", "x")};
        SessionUnderTest session(params);
        ASSERT_EQ(session.CreateResult(), 0);
        session.AddSoundTrack();
        ASSERT_EQ(session.AddAudio(2 * kAudioRate), noErr);
        ASSERT_TRUE(session.Finish());

        OpenedMovie movie(path);
        ASSERT_EQ(movie.err, noErr);
        ASSERT_EQ(GetMovieTimeScale(movie.movie), c.movieScale);
        EXPECT_EQ(GetMovieDuration(movie.movie), 2 * c.movieScale);
        ASSERT_EQ(movie.CountOfType(TextMediaType), 2);
        // The chapter track is expected before the link track. The name is checked with ASSERT, so
        // that a swap stops the test here and does not fail every later line.
        Track chapters = GetMovieIndTrackType(movie.movie, 1, TextMediaType, movieTrackMediaType);
        Track links = GetMovieIndTrackType(movie.movie, 2, TextMediaType, movieTrackMediaType);
        ASSERT_EQ(TrackName(chapters), "Chapter Track");
        EXPECT_EQ(GetMediaTimeScale(GetTrackMedia(chapters)), kAudioRate);
        // Half a second each, in audio samples: from 0.5 to 1 s, and from 1 s to the link's marker
        // at 1.5 s. A marker that has only a link still ends the chapter before it.
        EXPECT_EQ(SampleDurations(GetTrackMedia(chapters)),
                  (std::vector<TimeValue>{kAudioRate / 2, kAudioRate / 2}));
        const std::vector<TextSample> samples = TextSamples(chapters);
        ASSERT_EQ(samples.size(), 2u);
        EXPECT_EQ(samples[0].text, "Half");
        // Track times are in the movie's scale, unlike the sample durations above: with a scale of
        // 600, "Half" starts at 300 and "One" at 600.
        EXPECT_EQ(samples[0].trackTime, c.movieScale / 2);
        EXPECT_EQ(samples[1].text, "One");
        EXPECT_EQ(samples[1].trackTime, c.movieScale);
        // "One" lasts until the link's marker.
        EXPECT_EQ(GetTrackDuration(chapters), 3 * c.movieScale / 2);
        EXPECT_EQ(GetTrackReference(movie.TrackOfType(SoundMediaType), kTrackReferenceChapterList, 1),
                  chapters);
        EXPECT_EQ(SampleDurations(GetTrackMedia(links)), (std::vector<TimeValue>{c.linkDuration}));
        ASSERT_EQ(TextSamples(links).size(), 1u);
        EXPECT_EQ(TextSamples(links)[0].trackTime, 3 * c.movieScale / 2);
        EXPECT_EQ(Probe(path, "-show_chapters -show_entries chapter=start_time:chapter_tags=title"),
                  "0.500000\nHalf\n1.000000\nOne\n");
    }
}

// Any number of bytes may be passed, so that a case can also give data of the wrong length.
ExportCaptionData Caption(int64_t time, Bytes bytes)
{
    ExportCaptionData caption;
    caption.mTime = time;
    caption.mData = LC::BinaryData(bytes.data(), bytes.size());
    return caption;
}

// A sample is two atoms of 10 bytes, each with a 4-byte size, a 4-byte type and one byte pair. The
// caption's first two bytes go into 'cdat', the last two into 'cdt2'.
Bytes CaptionSample(uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3)
{
    return {0, 0, 0, 10, 'c', 'd', 'a', 't', d0, d1, 0, 0, 0, 10, 'c', 'd', 't', '2', d2, d3};
}

// Caption samples last one frame each, the caption for frame f at media frame f; a gap is filled with null
// pairs. Only the frames of the movie take captions.
TEST(MovieExtras, CaptionTrackPadsGapsBetweenCaptions)
{
    // Durations and samples run side by side: entry i of one belongs to entry i of the other. A
    // stretch of padding is a single sample that lasts several frames.
    struct Case
    {
        const char* name;
        std::vector<ExportCaptionData> captions;
        std::vector<TimeValue> durations; // in frames
        std::vector<Bytes> samples;
    };
    // In CEA-608, 0x80 is the null byte with its odd parity bit set; a decoder shows nothing for
    // it.
    const Bytes padding = CaptionSample(0x80, 0x80, 0x80, 0x80);
    // Captions at frames 0, 1 and 5 leave frames 2 to 4 empty, which makes one padding sample of 3
    // frames. Two captions that both fall in frame 2 go to frames 2 and 3, so before the one at
    // frame 6 only frames 4 and 5 are padded. Three bytes at frame 3 count as no caption, and the
    // gap runs on through that frame. In a 10-frame export the last usable frame is 9.
    const Case cases[] = {
        {"frames 0, 1 and 5",
         {Caption(0, {0x94, 0x20, 0x80, 0x80}), Caption(kFrameTicks, {0xC1, 0xC2, 0x80, 0x80}),
          Caption(5 * kFrameTicks, {0x94, 0x2F, 0x15, 0x16})},
         {1, 1, 3, 1},
         {CaptionSample(0x94, 0x20, 0x80, 0x80), CaptionSample(0xC1, 0xC2, 0x80, 0x80), padding,
          CaptionSample(0x94, 0x2F, 0x15, 0x16)}},
        {"first caption at frame 5",
         {Caption(5 * kFrameTicks, {1, 2, 3, 4})},
         {5, 1},
         {padding, CaptionSample(1, 2, 3, 4)}},
        {"data not four bytes adds nothing and takes no frame",
         {Caption(0, {1, 2, 3, 4}), Caption(3 * kFrameTicks, {9, 9, 9}),
          Caption(4 * kFrameTicks, {5, 6, 7, 8})},
         {1, 3, 1},
         {CaptionSample(1, 2, 3, 4), padding, CaptionSample(5, 6, 7, 8)}},
        {"unsorted captions at their frames",
         {Caption(4 * kFrameTicks, {5, 6, 7, 8}), Caption(kFrameTicks, {1, 2, 3, 4})},
         {1, 1, 2, 1},
         {padding, CaptionSample(1, 2, 3, 4), padding, CaptionSample(5, 6, 7, 8)}},
        {"a second caption for a frame takes the next one",
         {Caption(2 * kFrameTicks, {1, 2, 3, 4}), Caption(2 * kFrameTicks + 1, {5, 6, 7, 8}),
          Caption(6 * kFrameTicks, {9, 9, 9, 9})},
         {2, 1, 1, 2, 1},
         {padding, CaptionSample(1, 2, 3, 4), CaptionSample(5, 6, 7, 8), padding, CaptionSample(9, 9, 9, 9)}},
        {"one at the export's end is past the last frame",
         {Caption(9 * kFrameTicks, {1, 2, 3, 4}), Caption(10 * kFrameTicks, {5, 6, 7, 8})},
         {9, 1},
         {padding, CaptionSample(1, 2, 3, 4)}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto movie = FinishVideoExport(dir, 10 * kFrameTicks,
                                       [&](QTStartExportData& p) { p.mExportCaptions = c.captions; });
        ASSERT_EQ(movie->err, noErr);
        Track track = movie->TrackOfType(KestrelServer::Export::kClosedCaptionMediaType);
        ASSERT_NE(track, nullptr);
        Fixed width = 0;
        Fixed height = 0;
        GetTrackDimensions(track, &width, &height);
        // Track dimensions are 16.16 fixed point, so the frame's side belongs in the upper 16
        // bits.
        EXPECT_EQ(width, Fixed(kFrameSide) << 16);
        EXPECT_EQ(height, Fixed(kFrameSide) << 16);
        Media media = GetTrackMedia(track);
        EXPECT_EQ(GetMediaTimeScale(media), kTimeScale);
        // The table counts frames and the media counts time units, kSampleSize of them to a frame.
        std::vector<TimeValue> expected;
        for (TimeValue frames : c.durations)
            expected.push_back(frames * kSampleSize);
        EXPECT_EQ(SampleDurations(media), expected);
        TimeValue time = 0;
        for (size_t i = 0; i < c.samples.size() && i < expected.size(); ++i)
        {
            // Each sample is looked up at the sum of the durations before it, so a wrong length
            // also shows as wrong bytes from there on.
            EXPECT_EQ(SampleBytesAt(media, time), c.samples[i]) << "sample " << i;
            time += expected[i];
        }
        // The track stops after its last caption and is not padded to the end, while the movie
        // keeps its ten frames.
        EXPECT_EQ(GetTrackDuration(track), time);
        EXPECT_EQ(GetMovieDuration(movie->movie), 10 * kSampleSize);
        // Its description: 'c608'.
        SampleDescriptionHandle description = reinterpret_cast<SampleDescriptionHandle>(NewHandle(0));
        // The handle is made empty above because the Toolbox sizes it to fit the description.
        // Descriptions are numbered from 1.
        GetMediaSampleDescription(media, 1, description);
        EXPECT_EQ(uint32_t((*description)->dataFormat), KestrelServer::Export::kCEA608CaptionFormat);
        DisposeHandle(reinterpret_cast<Handle>(description));
        // A second reader, independent of the Movie Toolbox, has to recognise the track as
        // captions too.
        EXPECT_EQ(Probe(dir.File("extras.mov"), "-select_streams s:0 -show_entries stream=codec_name"),
                  "eia_608\n");
    }
}

// The counterpart of the tests above: with the settings left alone, neither an empty text track
// nor an empty caption track may appear beside the video.
TEST(MovieExtras, NoExtraTracksWithoutMarkersOrCaptions)
{
    TempDir dir;
    auto movie = FinishVideoExport(dir, 10 * kFrameTicks, [](QTStartExportData&) {});
    ASSERT_EQ(movie->err, noErr);
    EXPECT_EQ(movie->CountOfType(TextMediaType), 0);
    EXPECT_EQ(movie->CountOfType(KestrelServer::Export::kClosedCaptionMediaType), 0);
    EXPECT_EQ(movie->CountOfType(VideoMediaType), 1);
}
} // namespace
