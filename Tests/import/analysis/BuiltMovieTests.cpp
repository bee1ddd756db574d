// Movies assembled byte by byte for what ffmpeg cannot write: timecode tracks with tape metadata, odd
// timecode definitions, 'tc64' tracks, pixel aspect extensions and creator items, field-order user data,
// short DV samples with a pulldown item, and MPEG tracks.
#include "MovieFixtures.h"

#include "import/SimpleImporterImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace
{
using namespace ImportTest;

// The low `bytes` bytes of `value`, highest first, as movie files store numbers: BigEndian(10, 4)
// is 0, 0, 0, 10. Higher bits are dropped, and `bytes` must not exceed 8, the width of the value.
std::vector<uint8_t> BigEndian(uint64_t value, size_t bytes)
{
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i)
        out[bytes - 1 - i] = uint8_t(value >> (8 * i));
    return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A video track of three small samples, so that no other track's sample bytes appear in it.
TrackSpec SmallVideo(uint32_t mediaScale = 600, uint32_t sampleDuration = 20,
                     const std::string& codec = "zzzz")
{
    TrackSpec video;
    video.codec = codec;
    video.mediaTimeScale = mediaScale;
    video.sampleDuration = sampleDuration;
    video.sampleSizes = {8, 8, 8};
    return video;
}

// A timecode track ('tmcd' or 'tc64') whose one sample counts from `frame`.
TrackSpec TimecodeTrack(const std::string& type, uint32_t flags, uint32_t scale, uint32_t frameDuration,
                        uint8_t frames)
{
    TrackSpec tc;
    tc.handler = type;
    tc.codec = type;
    tc.trackId = 2;
    // TrackDuration divides by the media's time scale, so 0 becomes 600 here. The description
    // below still carries the 0 that a test asks for.
    tc.mediaTimeScale = scale ? scale : 600;
    // The one sample spans 60 frames: at scale 25 with frame duration 1 that is 60 units, or 2.4
    // seconds.
    tc.sampleDuration = 60 * (frameDuration ? frameDuration : 1);
    tc.sampleSizes = {uint32_t(type == "tc64" ? 8 : 4)};
    // As the handler is neither video nor sound, WriteDescription copies these bytes as the
    // description's own fields: 4 reserved bytes, flags, time scale, frame duration, the number of
    // frames and a padding byte.
    tc.descriptionExtensions = Join({BigEndian(0, 4),
                                     BigEndian(flags, 4),
                                     BigEndian(scale, 4),
                                     BigEndian(frameDuration, 4),
                                     {frames, 0}});
    return tc;
}

// Writes the movie, then puts `value` into the timecode track's one sample (track index 1).
std::string WriteTimecodeMovie(const TempDir& folder, const std::string& name, const MovieSpec& spec,
                               uint64_t value)
{
    // SampleBytes gives the pattern BuildMovie wrote for track 1, sample 0, so a search finds the
    // sample without parsing the file. The counter has the same length and is written over it,
    // which leaves all offsets and atom sizes valid. The spec must have at least two tracks; the
    // path is empty when the pattern is not found or the file cannot be written.
    std::vector<uint8_t> bytes = BuildMovie(spec);
    const size_t size = spec.tracks[1].sampleSizes[0];
    std::vector<uint8_t> pattern = SampleBytes(1, 0, uint32_t(size));
    auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
    if (at == bytes.end())
        return {};
    std::vector<uint8_t> counter = BigEndian(value, size);
    std::copy(counter.begin(), counter.end(), at);
    std::string path = folder.File(name);
    return WriteFile(path, bytes) ? path : std::string();
}

// Opens the movie and checks the importer's result code. When no importer was made, the properties
// come back in their initial state, so a failed open does not stop the test.
KestrelServer::MovieProperties Open(const std::string& path, int32_t expectedCode = 0)
{
    QTSpecific::SimpleImporterRef importer;
    EXPECT_EQ(
        QTSpecific::CreateSimpleImporter(tarncore::utility::UTF8to16(path), false, false, false, importer),
        expectedCode);
    KestrelServer::MovieProperties info;
    if (importer)
        importer->GetInfo(info);
    return info;
}

UserDataSpec Text(const char* type, const std::string& text)
{
    return {type, TextItem(text)};
}

// The original time and rate come from the tape items in the user data when the movie has them,
// else from the timecode track; the alternate ones come from the track in both cases.
TEST(BuiltMovieTimecode, TrackAndTapeMetadataGiveTheTimecodeProperties)
{
    TempDir folder;
    struct Case
    {
        const char* name;
        TrackSpec video;
        TrackSpec timecode;
        uint64_t counter;
        std::vector<UserDataSpec> userData;
        bool hasTimecode;
        const char *original, *alternate;
        int32_t originalScale, originalSampleSize, alternateScale, alternateSampleSize;
        const char *reel, *comment;
    };
    // A counter is a frame number: 90000 / 25 is 3600 seconds, 01:00:00:00. Drop-frame skips 2
    // numbers in 54 of the 60 minutes, so an hour is 108000 - 108 = 107892. The 60-unit case holds
    // twice that and is expected to read as the same drop-frame hour although its flags are 0. 30
    // * 3600 * 30 gives 30 hours, which must not wrap at 24. "COM" is a separate literal because C
    // is a hex digit and would join the \xA9 escape.
    const Case cases[] = {
        {"one hour at 25",
         SmallVideo(25, 1),
         TimecodeTrack("tmcd", 0, 25, 1, 25),
         90000,
         {},
         true,
         "01:00:00:00",
         "01:00:00:00",
         25,
         1,
         25,
         1,
         "",
         ""},
        {"tape metadata beside the track",
         SmallVideo(25, 1),
         TimecodeTrack("tmcd", 0, 25, 1, 25),
         90000,
         {Text("\xA9TIM", "00:10:00:00"), Text("\xA9TSC", "30"), Text("\xA9TSZ", "1"),
          Text("\xA9REL", "Reel 7"),
          Text("\xA9"
               "COM",
               "good take")},
         true,
         "00:10:00:00",
         "01:00:00:00",
         30,
         1,
         25,
         1,
         "Reel 7",
         "good take"},
        {"drop-frame 29.97",
         SmallVideo(30000, 1001),
         TimecodeTrack("tmcd", 1, 30000, 1001, 30),
         107892,
         {},
         true,
         "01:00:00;00",
         "01:00:00;00",
         30000,
         1001,
         30000,
         1001,
         "",
         ""},
        {"a 60-unit definition under 23.976 material",
         SmallVideo(2997, 125),
         TimecodeTrack("tmcd", 0, 60, 1, 60),
         2 * 107892,
         {},
         true,
         "01:00:00;00",
         "01:00:00;00",
         60,
         1,
         60,
         1,
         "",
         ""},
        {"64-bit counter",
         SmallVideo(30, 1),
         TimecodeTrack("tc64", 0, 30, 1, 30),
         30ull * 3600 * 30,
         {},
         true,
         "30:00:00:00",
         "30:00:00:00",
         30,
         1,
         30,
         1,
         "",
         ""},
        {"a definition of time scale 0 is no track timecode",
         SmallVideo(25, 1),
         TimecodeTrack("tmcd", 0, 0, 1, 25),
         90000,
         {Text("\xA9REL", "Reel 9")},
         false,
         "",
         "",
         0,
         0,
         0,
         0,
         "Reel 9",
         ""},
        {"a frame duration of 0 is no track timecode",
         SmallVideo(25, 1),
         TimecodeTrack("tmcd", 0, 25, 0, 25),
         90000,
         {},
         false,
         "",
         "",
         0,
         0,
         0,
         0,
         "",
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MovieSpec spec;
        // WriteTimecodeMovie patches track 1, so the timecode track must come second.
        spec.tracks = {c.video, c.timecode};
        spec.userData = c.userData;
        const std::string path = WriteTimecodeMovie(folder, "tc.mov", spec, c.counter);
        ASSERT_FALSE(path.empty());
        const KestrelServer::MovieTimecodeProperties tc = Open(path).mTimecode;
        EXPECT_EQ(tc.HasTimecode, c.hasTimecode);
        EXPECT_EQ(tc.OriginalTime, c.original);
        EXPECT_EQ(tc.AlternateTime, c.alternate);
        EXPECT_EQ(std::vector<int32_t>(
                      {tc.OriginalScale, tc.OriginalSampleSize, tc.AlternateScale, tc.AlternateSampleSize}),
                  std::vector<int32_t>(
                      {c.originalScale, c.originalSampleSize, c.alternateScale, c.alternateSampleSize}));
        EXPECT_EQ(tc.OriginalReel, c.reel);
        EXPECT_EQ(tc.AlternateReel, "");
        EXPECT_EQ(tc.LogComment, c.comment);
    }
}

// The counterpart of the time scale 0 case above: there an unusable timecode track still lets the
// reel name through, here no such track exists and both tape items are ignored.
TEST(BuiltMovieTimecode, ReelNamesWithoutATimecodeTrackAreNotATimecode)
{
    TempDir folder;
    MovieSpec spec;
    spec.tracks = {SmallVideo()};
    spec.userData = {Text("\xA9REL", "Reel 1"), Text("\xA9TIM", "01:00:00:00")};
    const KestrelServer::MovieTimecodeProperties tc = Open(WriteMovie(folder, "reel.mov", spec)).mTimecode;
    EXPECT_FALSE(tc.HasTimecode);
    EXPECT_EQ(tc.OriginalReel, "");
    EXPECT_EQ(tc.OriginalTime, "");
}

// The body is passed raw, so a test can make it shorter than the two 32-bit spacings.
std::vector<uint8_t> Pasp(std::vector<uint8_t> body)
{
    return Atom("pasp", body);
}

TEST(BuiltMovieAspect, PaspExtensionsAndCreatorItemsGiveTheRatio)
{
    TempDir folder;
    const std::vector<UserDataSpec> kinora = {{"@VTX", TextItem("Created with Halvex Kinora 6.0")}};
    struct Case
    {
        const char* name;
        std::string codec;
        std::vector<uint8_t> extensions;
        std::vector<UserDataSpec> userData;
        uint32_t n, d;
    };
    // 10:11 and 40:33 are not just reduced but replaced by other terms, 648:720 and 6:5, while
    // 32:24 is divided by 8 to 4:3. With the creator item 11:10 is read as 10:11 and so also gives
    // 648:720. The six-byte body is too short for two spacings. 0xFFFFFFFE over 0x7FFFFFFF is 2:1
    // only as unsigned numbers; signed, the first would be -2.
    const Case cases[] = {
        {"10:11 becomes the DV NTSC terms",
         "zzzz",
         Pasp(Join({BigEndian(10, 4), BigEndian(11, 4)})),
         {},
         648,
         720},
        {"40:33", "zzzz", Pasp(Join({BigEndian(40, 4), BigEndian(33, 4)})), {}, 6, 5},
        {"32:24 is reduced", "zzzz", Pasp(Join({BigEndian(32, 4), BigEndian(24, 4)})), {}, 4, 3},
        {"swapped by the creator item", "zzzz", Pasp(Join({BigEndian(11, 4), BigEndian(10, 4)})), kinora, 648,
         720},
        {"a zero spacing is unknown", "zzzz", Pasp(Join({BigEndian(0, 4), BigEndian(10, 4)})), {}, 0, 0},
        {"a short extension is not read", "zzzz", Pasp({0, 0, 0, 4, 0, 0}), {}, 0, 0},
        {"top-bit spacings",
         "zzzz",
         Pasp(Join({BigEndian(0xFFFFFFFE, 4), BigEndian(0x7FFFFFFF, 4)})),
         {},
         2,
         1},
        {"none", "zzzz", {}, {}, 0, 0},
        {"DVCPRO HD 1080i50 uses its own shape",
         "dvh5",
         Pasp(Join({BigEndian(4, 4), BigEndian(3, 4)})),
         {},
         4,
         3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MovieSpec spec;
        spec.tracks = {SmallVideo(600, 20, c.codec)};
        spec.tracks[0].descriptionExtensions = c.extensions;
        spec.userData = c.userData;
        const KestrelServer::MovieVideoProperties v = Open(WriteMovie(folder, "pasp.mov", spec)).mVideo;
        EXPECT_EQ(v.PAR, tarnmediatypes::PixelAspectRatio(c.n, c.d));
    }
}

// The content of a 'FIEL' item: 0x4649454C is the name in ASCII, then come a 16-bit 1, the two
// values under test and a zero, 18 bytes in all.
std::vector<uint8_t> FielUserData(uint32_t a, uint32_t b)
{
    return Join(
        {BigEndian(0x4649454C, 4), BigEndian(1, 2), BigEndian(a, 4), BigEndian(b, 4), BigEndian(0, 4)});
}

TEST(BuiltMovieFields, UserDataDecidesBeforeTheFielExtension)
{
    TempDir folder;
    // This extension alone gives field type 0, so a case that combines it with user data shows
    // which of the two decided.
    const std::vector<uint8_t> progressive = Atom("fiel", {1, 0});
    struct Case
    {
        const char* name;
        std::vector<uint8_t> extensions;
        std::vector<UserDataSpec> userData;
        int32_t fieldType;
    };
    // Values 1, 1 give 2 and override the progressive extension's 0; values 2, 0 are not
    // recognised, so the extension's 0 stands. A first value of 0 settles it and the 7 is ignored.
    // -1 means that nothing decided: no data, a 'Fiel' of version 2 or an extension too short to
    // read.
    const Case cases[] = {
        {"'FIEL' 1, 1 over a progressive 'fiel'", progressive, {{"FIEL", FielUserData(1, 1)}}, 2},
        {"'FIEL' 1, 0", {}, {{"FIEL", FielUserData(1, 0)}}, 1},
        {"'FIEL' 0", {}, {{"FIEL", FielUserData(0, 7)}}, 0},
        {"'FIEL' of other values decides nothing", progressive, {{"FIEL", FielUserData(2, 0)}}, 0},
        {"'Fiel' version 1 order 2", {}, {{"Fiel", Join({BigEndian(1, 2), BigEndian(2, 4)})}}, 2},
        {"'Fiel' version 2 decides nothing", {}, {{"Fiel", Join({BigEndian(2, 2), BigEndian(1, 4)})}}, -1},
        {"'fiel' 2, 9", Atom("fiel", {2, 9}), {}, 1},
        {"'fiel' 2, 14", Atom("fiel", {2, 14}), {}, 2},
        {"'fiel' of one byte is not read", Atom("fiel", {2}), {}, -1},
        {"nothing", {}, {}, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MovieSpec spec;
        spec.tracks = {SmallVideo()};
        spec.tracks[0].descriptionExtensions = c.extensions;
        spec.userData = c.userData;
        EXPECT_EQ(Open(WriteMovie(folder, "fields.mov", spec)).mVideo.FieldType, c.fieldType);
    }
}

TEST(BuiltMovieDV, ShortSamplesAreNotReadAndThePulldownItemIsUsed)
{
    TempDir folder;
    MovieSpec spec;
    // The samples have 8 bytes, far less than a DV frame, so nothing can be read from the picture
    // data.
    spec.tracks = {SmallVideo(30000, 1001, "dvc ")};
    std::vector<uint8_t> item(12, 0);
    // Set byte by byte and not with BigEndian, since the item is in host order: on a little-endian
    // machine the low byte comes first, so byte 8 holds the 3.
    item[0] = 1; // has pulldown, in this machine's order
    item[8] = 3; // start index
    spec.userData = {{"24dv", item}};
    KestrelServer::MovieProperties info = Open(WriteMovie(folder, "short-dv.mov", spec));
    EXPECT_TRUE(info.mVideo.HasPulldown);
    EXPECT_FALSE(info.mVideo.IsAdvancedPulldown);
    EXPECT_EQ(info.mVideo.PulldownStartIndex, 3);
    EXPECT_EQ(info.mVideo.PAR, tarnmediatypes::kPixelAspectRatio_Unknown);
    EXPECT_FALSE(info.mTimecode.HasTimecode);
    EXPECT_EQ(info.mVideo.CreationYear, 0);
}

TEST(BuiltMovieRate, SampleDurationsGiveTheRateAndStillsHaveNone)
{
    TempDir folder;
    struct Case
    {
        const char* name;
        uint32_t scale, duration;
        std::vector<uint32_t> sizes;
        bool secondVideoTrack; // the rate then comes from the movie's frame steps
        int32_t wantScale, wantSampleSize;
    };
    // The rate is Scale / SampleSize: 2500 / 100 and 600 / 24 are both 25 per second. One sample
    // gives no step to measure, so both numbers are 0.
    const Case cases[] = {
        {"25 per second", 2500, 100, {8, 8, 8, 8}, false, 2500, 100},
        {"a single picture", 600, 600, {8}, false, 0, 0},
        {"two video tracks step as one movie", 600, 24, {8, 8, 8, 8}, true, 600, 24},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MovieSpec spec;
        spec.tracks = {SmallVideo(c.scale, c.duration)};
        spec.tracks[0].sampleSizes = c.sizes;
        if (c.secondVideoTrack)
        {
            // Copied after the sizes are set, so both tracks step alike; only the ID must differ.
            spec.tracks.push_back(spec.tracks[0]);
            spec.tracks[1].trackId = 2;
        }
        const KestrelServer::MovieVideoProperties v = Open(WriteMovie(folder, "rate.mov", spec)).mVideo;
        EXPECT_EQ(v.Scale, c.wantScale);
        EXPECT_EQ(v.SampleSize, c.wantSampleSize);
        // A still has no duration either, though its track lasts 600 units, one second.
        if (c.wantSampleSize == 0)
        {
            EXPECT_EQ(v.Duration, 0);
        }
    }
}
} // namespace
