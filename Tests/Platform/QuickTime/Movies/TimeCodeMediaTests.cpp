// Timecode tracks read through the timecode media handler, frame numbers as counter records, and the
// image description properties, on movies assembled byte by byte.
#include "MovieFixtures.h"

#include "QuickTime/TimeCodeMedia.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
using namespace ImportTest;

// Most significant byte first, as QuickTime files store numbers. The lowest byte of value goes
// last, so 107892 (0x1A574) in 4 bytes gives 00 01 A5 74. Keep bytes at 8 or less, since shifting
// a 64-bit value by 64 is undefined.
std::vector<uint8_t> BigEndian(uint64_t value, size_t bytes)
{
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i)
        out[bytes - 1 - i] = uint8_t(value >> (8 * i));
    return out;
}

// Owns the movie that Open stores in it and disposes it at the end of the scope, also when an
// ASSERT leaves the test early.
struct OpenMovie
{
    Movie movie = nullptr;
    ~OpenMovie()
    {
        if (movie)
            DisposeMovie(movie);
    }
};

bool Open(const std::string& path, OpenMovie& out)
{
    Handle dataRef = nullptr;
    OSType type = 0;
    if (QTNewDataReferenceFromFullPath(path.c_str(), kQTPOSIXPathStyle, 0, &dataRef, &type) != noErr)
        return false;
    OSErr err = NewMovieFromDataRef(&out.movie, 0, nullptr, dataRef, type);
    // The reference has done its work once the open call returns, so it is disposed before the
    // result is judged, on success and failure alike.
    DisposeHandle(dataRef);
    return err == noErr && out.movie;
}

// A 'tmcd' track at 30000/1001 drop-frame, one sample of 300 frames counting from 107892.
std::string WriteDropFrameMovie(const TempDir& folder)
{
    MovieSpec spec;
    spec.timeScale = 30000;
    spec.tracks[0].sampleSizes = {8};
    TrackSpec tc;
    tc.handler = "tmcd";
    tc.codec = "tmcd";
    tc.trackId = 2;
    tc.mediaTimeScale = 30000;
    // 300 frames of 1001 units make 300300 units, so media times 0 to 300299 lie inside the one
    // sample.
    tc.sampleDuration = 300 * 1001;
    tc.sampleSizes = {4};
    std::vector<uint8_t> fields;
    // Laid out in file order, 18 bytes in all: a zero, the flags, time scale 30000 and frame
    // duration 1001 as 32-bit numbers, then the single bytes 30 and 0. The first test reads these
    // values back through TimeCodeDef.
    for (auto part : {BigEndian(0, 4), BigEndian(tcDropFrame, 4), BigEndian(30000, 4), BigEndian(1001, 4)})
        fields.insert(fields.end(), part.begin(), part.end());
    fields.push_back(30);
    fields.push_back(0);
    tc.descriptionExtensions = fields;
    spec.tracks.push_back(tc);
    std::vector<uint8_t> bytes = BuildMovie(spec);
    // The counter goes in after the movie is built, over the first match of these 4 sample bytes.
    // It has the same length, so no atom size or offset moves. Without a match the path comes back
    // empty, which the test asserts against.
    std::vector<uint8_t> pattern = SampleBytes(1, 0, 4);
    auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
    if (at == bytes.end())
        return {};
    std::vector<uint8_t> counter = BigEndian(107892, 4);
    std::copy(counter.begin(), counter.end(), at);
    const std::string path = folder.File("tmcd.mov");
    return WriteFile(path, bytes) ? path : std::string();
}

TEST(TimeCodeMedia, FrameNumbersAndCountersAtMediaTimes)
{
    TempDir folder;
    const std::string path = WriteDropFrameMovie(folder);
    ASSERT_FALSE(path.empty());
    OpenMovie open;
    ASSERT_TRUE(Open(path, open));
    // The index counts only tracks of this media type, so 1 finds the timecode track although it
    // is the second in the movie.
    Track track = GetMovieIndTrackType(open.movie, 1, TimeCodeMediaType, movieTrackMediaType);
    ASSERT_NE(track, nullptr);
    MediaHandler handler = GetMediaHandler(GetTrackMedia(track));
    ASSERT_NE(handler, nullptr);
    struct Case
    {
        TimeValue mediaTime;
        long frame;
        TimeCodeTime counter;
    };
    // The frame is 107892 plus mediaTime / 1001 rounded down. 107892 is exactly one drop-frame
    // hour: 108000 less 2 numbers for each of 54 minutes. The last case adds 299 = 9 * 30 + 29,
    // hence 9 seconds and 29 frames.
    const Case cases[] = {
        {0, 107892, {1, 0, 0, 0}},
        {1000, 107892, {1, 0, 0, 0}},          // still inside the first frame
        {1001 * 59, 107951, {1, 0, 1, 29}},    // the 60th frame
        {1001 * 299, 108191, {1, 0, 9, 29}},   // the sample's last frame
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mediaTime);
        long frame = -1;
        TimeCodeDef def;
        TimeCodeRecord record{};
        // Starts non-null so that the null check below proves the call wrote to it; frame starts
        // at -1 for the same reason.
        UserData source = reinterpret_cast<UserData>(&frame);
        ASSERT_EQ(TCGetTimeCodeAtTime(handler, c.mediaTime, &frame, &def, &record, &source), noErr);
        EXPECT_EQ(frame, c.frame);
        EXPECT_EQ(def.flags, long(tcDropFrame));
        EXPECT_EQ(def.fTimeScale, 30000);
        EXPECT_EQ(def.frameDuration, 1001);
        EXPECT_EQ(def.numFrames, 30);
        EXPECT_EQ(source, nullptr);
        EXPECT_EQ(std::vector<int>({record.t.hours, record.t.minutes, record.t.seconds, record.t.frames}),
                  std::vector<int>({c.counter.hours, c.counter.minutes, c.counter.seconds, c.counter.frames}));
    }
    long frame = 0;
    // The sample's end is exclusive: 1001 * 300 is the first time past it, and -1 lies before the
    // media starts.
    EXPECT_NE(TCGetTimeCodeAtTime(handler, 1001 * 300, &frame, nullptr, nullptr, nullptr), noErr);
    EXPECT_NE(TCGetTimeCodeAtTime(handler, -1, &frame, nullptr, nullptr, nullptr), noErr);
    int64_t frame64 = 0;
    // A 32-bit counter is not a 64-bit one: its sample is too short.
    EXPECT_NE(TCGetFrameAndTimeCodeDefAtTime(handler, 0, &frame64, nullptr), noErr);
    EXPECT_EQ(GetMediaHandler(nullptr), nullptr);
    EXPECT_NE(TCGetTimeCodeAtTime(nullptr, 0, &frame, nullptr, nullptr, nullptr), noErr);
}

TEST(TimeCodeMedia, FrameNumbersBecomeCounterRecords)
{
    struct Case
    {
        long flags;
        uint8_t fps;
        long frame;
        TimeCodeTime counter;
    };
    // Drop-frame skips numbers at each minute not divisible by ten: two at 30 fps, so frame 1800
    // reads 0:01:00:02, and four at 60 fps, so 3600 reads 0:01:00:04. Ten minutes hold 18000 - 9 *
    // 2 = 17982 frames. The last two rows share a frame number, 25 hours at 25 fps, and differ
    // only in tc24HourMax, which wraps hour 25 to 1.
    const Case cases[] = {
        {0, 25, 90000, {1, 0, 0, 0}},
        {0, 24, 86399, {0, 59, 59, 23}},
        {tcDropFrame, 30, 1800, {0, 1, 0, 2}},
        {tcDropFrame, 30, 17982, {0, 10, 0, 0}},
        {tcDropFrame, 60, 3600, {0, 1, 0, 4}},
        {tc24HourMax, 25, 25 * 3600 * 25, {1, 0, 0, 0}},
        {0, 25, 25 * 3600 * 25, {25, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.frame);
        TimeCodeDef def;
        def.flags = c.flags;
        def.fTimeScale = c.fps;
        def.frameDuration = 1;
        def.numFrames = c.fps;
        TimeCodeRecord record{};
        // The handler is null on purpose: the conversion must work from the definition alone.
        ASSERT_EQ(TCFrameNumberToTimeCode(nullptr, c.frame, &def, &record), noErr);
        EXPECT_EQ(std::vector<int>({record.t.hours, record.t.minutes, record.t.seconds, record.t.frames}),
                  std::vector<int>({c.counter.hours, c.counter.minutes, c.counter.seconds, c.counter.frames}));
    }
    // A definition with no field filled in must be refused, not converted.
    TimeCodeDef none;
    TimeCodeRecord record{};
    EXPECT_EQ(TCFrameNumberToTimeCode(nullptr, 10, &none, &record), paramErr);
}

TEST(ImageDescriptionProperties, PixelAspectAndEncodedSize)
{
    TempDir folder;
    struct Case
    {
        const char* name;
        std::vector<uint8_t> extensions;
        OSErr paspResult;
        uint32_t h, v;
    };
    // A pasp atom cut to 4 bytes must be told apart from a missing one: the first is paramErr, the
    // second an unsupported property. h and v are compared only when the read succeeds.
    const Case cases[] = {
        {"4:3", Atom("pasp", {0, 0, 0, 4, 0, 0, 0, 3}), noErr, 4, 3},
        {"short", Atom("pasp", {0, 0, 0, 4}), paramErr, 0, 0},
        {"absent", {}, kQTPropertyNotSupportedErr, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MovieSpec spec;
        spec.tracks[0].width = 1440;
        spec.tracks[0].height = 1080;
        spec.tracks[0].descriptionExtensions = c.extensions;
        // Scoped to the loop body, so the movie is closed before the next case writes idsc.mov
        // again.
        OpenMovie open;
        ASSERT_TRUE(Open(WriteMovie(folder, "idsc.mov", spec), open));
        Handle h = NewHandle(0);
        GetMediaSampleDescription(GetTrackMedia(GetMovieIndTrack(open.movie, 1)), 1,
                                  reinterpret_cast<SampleDescriptionHandle>(h));
        auto description = reinterpret_cast<ImageDescriptionHandle>(h);
        PixelAspectRatioImageDescriptionExtension pasp;
        uint32_t used = 0;
        EXPECT_EQ(ICMImageDescriptionGetProperty(description, kQTPropertyClass_ImageDescription,
                                                 kICMImageDescriptionPropertyID_PixelAspectRatio, sizeof pasp, &pasp,
                                                 &used),
                  c.paspResult);
        if (c.paspResult == noErr)
        {
            EXPECT_EQ(pasp.hSpacing, c.h);
            EXPECT_EQ(pasp.vSpacing, c.v);
            EXPECT_EQ(used, sizeof pasp);
        }
        // Four bytes cannot hold both spacings. The size error is expected in all three cases, so
        // the size has to be checked before the atom is looked for or read.
        EXPECT_EQ(ICMImageDescriptionGetProperty(description, kQTPropertyClass_ImageDescription,
                                                 kICMImageDescriptionPropertyID_PixelAspectRatio, 4, &pasp, nullptr),
                  kQTPropertyBadValueSizeErr);
        int32_t width = 0, height = 0;
        EXPECT_EQ(ICMImageDescriptionGetProperty(description, kQTPropertyClass_ImageDescription,
                                                 kICMImageDescriptionPropertyID_EncodedWidth, 4, &width, nullptr),
                  noErr);
        EXPECT_EQ(ICMImageDescriptionGetProperty(description, kQTPropertyClass_ImageDescription,
                                                 kICMImageDescriptionPropertyID_EncodedHeight, 4, &height, nullptr),
                  noErr);
        // Encoded size is the stored pixel count; the 4:3 pixel aspect must not stretch 1440 to
        // 1920.
        EXPECT_EQ(width, 1440);
        EXPECT_EQ(height, 1080);
        // An ID means something only within its class, so a known ID under an unknown class is
        // unsupported.
        EXPECT_EQ(ICMImageDescriptionGetProperty(description, FOUR_CHAR_CODE("xxxx"),
                                                 kICMImageDescriptionPropertyID_EncodedWidth, 4, &width, nullptr),
                  kQTPropertyNotSupportedErr);
        DisposeHandle(h);
    }
}
} // namespace
