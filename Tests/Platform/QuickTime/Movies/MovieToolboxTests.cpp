// The Movie Toolbox over real movie files: movies made by ffmpeg open with their tracks, sizes and samples
// as ffprobe reports them; byte-built movies cover edits, references, damaged files and descriptions.
#include "MovieFixtures.h"

#include "QuickTime/MovieToolbox.h"
#include "QuickTime/QDOffscreen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace
{
using namespace ImportTest;

// Pairs a movie with the result of opening it. The destructor disposes the movie, so a copy would
// dispose it twice; tests hold it through the unique_ptr that Open returns. After a failed open it
// runs with a null movie.
struct OpenedMovie
{
    Movie movie = nullptr;
    OSErr err = noErr;
    ~OpenedMovie() { DisposeMovie(movie); }
};

// Opens in two steps, path to data reference and data reference to movie, and stores the first
// error met. If the first step fails, the second is not tried and movie stays null, so callers
// check err before using movie.
std::unique_ptr<OpenedMovie> Open(const std::string& path)
{
    auto opened = std::make_unique<OpenedMovie>();
    Handle ref = nullptr;
    OSType type = 0;
    opened->err = QTNewDataReferenceFromFullPath(path.c_str(), kQTNativeDefaultPathStyle, 0, &ref, &type);
    if (opened->err == noErr)
    {
        // The flag keeps unresolved data references from raising a question to the user, so a
        // failing open returns an error instead of waiting for an answer.
        opened->err =
            NewMovieFromDataRef(&opened->movie, short(newMovieDontAskUnresolvedDataRefs), nullptr, ref, type);
        // The reference handle belongs to this function and is released whether or not the movie
        // opened; the movie must work without it from here on.
        DisposeHandle(ref);
    }
    return opened;
}

// The name and manufacturer outputs are passed as null because just the type is wanted.
OSType MediaTypeOf(Track track)
{
    OSType type = 0;
    GetMediaHandlerDescription(GetTrackMedia(track), &type, nullptr, nullptr);
    return type;
}

// Packs the first four characters with the first one in the highest byte, so "pasp" becomes
// 0x70617370. The text must have at least four characters. The cast to uint8_t matters for
// characters such as 0xA9: as a signed char it would extend to 0xFFFFFFA9 and overwrite the bytes
// already packed.
OSType CodeOf(const char* text)
{
    OSType code = 0;
    for (int i = 0; i < 4; ++i)
        code = (code << 8) | uint8_t(text[i]);
    return code;
}

// The inverse of CodeOf: shifts of 24, 16, 8 and 0 bring each byte down in turn, and the cast to
// char drops the rest. Comparing codes as text makes a failed check print readable characters
// instead of a number.
std::string Code(OSType code)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8)
        text += char(code >> shift);
    return text;
}

TEST(MovieToolboxFfmpegMovies, OpenWithTheTracksSizesAndSamplesFfprobeReports)
{
    // Declared before the opened movies, so it is destroyed after them: a movie is disposed before
    // the folder holding its file goes away.
    TempDir folder;
    for (const auto& fixture : FfmpegMovies())
    {
        SCOPED_TRACE(fixture.name);
        std::string path = ImportTest::MakeFfmpegMovie(folder.Path(), fixture);
        ASSERT_FALSE(path.empty()) << "ffmpeg could not make the fixture";
        auto opened = Open(path);
        ASSERT_EQ(opened->err, noErr);
        ASSERT_NE(opened->movie, nullptr);

        Track video = GetMovieIndTrackType(opened->movie, 1, VideoMediaType, movieTrackMediaType);
        ASSERT_NE(video, nullptr);
        // Compares presence with the fixture's flag, so an unexpected sound track fails the test
        // just as a missing one does.
        EXPECT_EQ(GetMovieIndTrackType(opened->movie, 1, SoundMediaType, movieTrackMediaType) != nullptr,
                  fixture.hasAudio);
        EXPECT_EQ(GetMovieIndTrackType(opened->movie, 1, TimeCodeMediaType, movieTrackMediaType) != nullptr,
                  fixture.hasTimecode);

        ImportTest::ProbedSize probed = ImportTest::FfprobeVideoSize(path);
        Rect box;
        GetMovieBox(opened->movie, &box);
        EXPECT_EQ(box.right - box.left, probed.width);
        EXPECT_EQ(box.bottom - box.top, probed.height);

        Media media = GetTrackMedia(video);
        EXPECT_EQ(GetMediaSampleCount(media), ImportTest::FfprobeVideoFrames(path));
        // Starts as an empty handle that the toolbox call grows to fit the description. It is
        // dereferenced only after GetMoviesError confirms that the call succeeded.
        auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
        GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
        ASSERT_EQ(GetMoviesError(), noErr);
        EXPECT_EQ(Code((*desc)->cType), fixture.videoCodec);
        EXPECT_EQ((*desc)->width, probed.width);
        EXPECT_EQ((*desc)->height, probed.height);
        // The size written inside the description has to match the size of the handle, because
        // code that walks the extensions takes idSize as the end of the data.
        EXPECT_EQ((*desc)->idSize, GetHandleSize(reinterpret_cast<Handle>(desc)));

        // The first sample comes back with the size ffprobe gives the first packet.
        std::string packet = ImportTest::CommandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                                       "packet=size -read_intervals %+#1 -of csv=p=0 " +
                                                       ImportTest::Quoted(path));
        Handle sample = NewHandle(0);
        long size = 0;
        // Starts at -1 so that the later check for 0 also proves the call wrote the flags.
        short flags = -1;
        // Asks for one sample at media time 0. The third argument, a maximum size of 0, sets no
        // limit, so the handle grows to whatever the sample needs.
        EXPECT_EQ(GetMediaSample(media, sample, 0, &size, 0, nullptr, nullptr, nullptr, nullptr, 1, nullptr,
                                 &flags),
                  noErr);
        // strtol stops at the first character that is not a digit, so the newline after ffprobe's
        // number does no harm.
        EXPECT_EQ(size, std::strtol(packet.c_str(), nullptr, 10));
        EXPECT_EQ(GetHandleSize(sample), size);
        EXPECT_EQ(flags, 0) << "the first sample is a sync sample";
        DisposeHandle(sample);
        DisposeHandle(reinterpret_cast<Handle>(desc));
    }
}

// Reads each sample through both calls and compares bytes, times, flags and descriptions. The
// handle version serves as the reference for the buffer version.
TEST(MovieToolboxFfmpegMovies, SamplesReadIntoABufferAreTheSamplesReadIntoAHandle)
{
    TempDir folder;
    std::string path = ImportTest::MakeFfmpegMovie(folder.Path(), FfmpegMovies()[0]);
    ASSERT_FALSE(path.empty());
    auto opened = Open(path);
    ASSERT_EQ(opened->err, noErr);
    Media media = GetTrackMedia(GetMovieIndTrackType(opened->movie, 1, VideoMediaType, movieTrackMediaType));
    const long count = GetMediaSampleCount(media);
    // With a single sample the loop would only ever ask for time 0, so the fixture must hold at
    // least two.
    ASSERT_GT(count, 1);
    Handle sample = NewHandle(0);
    Handle handleDesc = NewHandle(0);
    Handle bufferDesc = NewHandle(0);
    // Sample numbers start at 1, hence the inclusive upper bound.
    for (long n = 1; n <= count; ++n)
    {
        SCOPED_TRACE(n);
        TimeValue time = 0, duration = 0;
        // Turns the sample number into the media time at which both read calls look the sample up;
        // its duration is the expected value for decodeDuration below.
        SampleNumToMediaTime(media, n, &time, &duration);
        long size = 0, index = 0;
        short flags = -1;
        ASSERT_EQ(GetMediaSample(media, sample, 0, &size, time, nullptr, nullptr,
                                 reinterpret_cast<SampleDescriptionHandle>(handleDesc), &index, 1, nullptr,
                                 &flags),
                  noErr);

        // Asked first with no buffer, then read into one of exactly its size.
        ByteCount asked = 0;
        // A null buffer makes this a size query. The description is fetched in the same call, so
        // the reading call below can pass null for it.
        ASSERT_EQ(GetMediaSample2(media, nullptr, 0, &asked, time, nullptr, nullptr,
                                  reinterpret_cast<SampleDescriptionHandle>(bufferDesc), nullptr, 1, nullptr,
                                  nullptr),
                  noErr);
        EXPECT_EQ(long(asked), size);
        // One byte longer than the sample and filled with 0xA5. The read is told only of the first
        // asked bytes, so the last one must still be 0xA5 afterwards. The extra byte also keeps
        // data() usable if a sample is empty.
        std::vector<uint8_t> buffer(asked + 1, 0xA5);
        ByteCount read = 0;
        // The -1 starting values cannot pass for a time left unwritten, since the first sample's
        // real decode time may be 0.
        TimeValue64 decodeTime = -1, decodeDuration = -1;
        long bufferIndex = 0;
        short bufferFlags = -1;
        ASSERT_EQ(GetMediaSample2(media, buffer.data(), asked, &read, time, &decodeTime, &decodeDuration,
                                  nullptr, &bufferIndex, 1, nullptr, &bufferFlags),
                  noErr);
        EXPECT_EQ(read, asked);
        // The handle is dereferenced afresh here because reading a sample may resize it and move
        // its block, so a pointer kept from an earlier pass could be stale.
        EXPECT_EQ(std::memcmp(buffer.data(), *sample, size_t(size)), 0);
        EXPECT_EQ(buffer[asked], 0xA5) << "nothing is written past the sample";
        EXPECT_EQ(decodeTime, time);
        EXPECT_EQ(decodeDuration, duration);
        EXPECT_EQ(bufferIndex, index);
        EXPECT_EQ(bufferFlags, flags);
        ASSERT_EQ(GetHandleSize(bufferDesc), GetHandleSize(handleDesc));
        EXPECT_EQ(std::memcmp(*bufferDesc, *handleDesc, size_t(GetHandleSize(handleDesc))), 0);

        // A buffer one byte short is refused, not overrun.
        if (asked > 0)
        {
            EXPECT_EQ(GetMediaSample2(media, buffer.data(), asked - 1, &read, time, nullptr, nullptr, nullptr,
                                      nullptr, 1, nullptr, nullptr),
                      paramErr);
        }
    }
    DisposeHandle(sample);
    DisposeHandle(handleDesc);
    DisposeHandle(bufferDesc);
}

// Copies the same bytes under a wrong extension, another container's extension and none at all.
// Each copy must open with the one track of the original.
TEST(MovieToolboxFfmpegMovies, ContentNotTheFileNameDecidesHowAMovieIsRead)
{
    TempDir folder;
    std::string path = ImportTest::MakeFfmpegMovie(folder.Path(), FfmpegMovies()[0]);
    ASSERT_FALSE(path.empty());
    for (const char* name : {"renamed.avi", "renamed.mp4", "renamed"})
    {
        SCOPED_TRACE(name);
        std::filesystem::copy_file(path, folder.File(name));
        auto opened = Open(folder.File(name));
        EXPECT_EQ(opened->err, noErr);
        EXPECT_EQ(GetMovieTrackCount(opened->movie), 1);
    }
}

// Checks that the extension comes back as its payload alone: 8 bytes, without the 8-byte size and
// type header in front of it.
TEST(MovieToolboxFfmpegMovies, DVDescriptionHandsOverItsAspectExtensionWithItsTrueSize)
{
    TempDir folder;
    std::string path = ImportTest::MakeFfmpegMovie(folder.Path(), FfmpegMovies()[1]);
    ASSERT_FALSE(path.empty());
    auto opened = Open(path);
    ASSERT_EQ(opened->err, noErr);
    Media media = GetTrackMedia(GetMovieIndTrackType(opened->movie, 1, VideoMediaType, movieTrackMediaType));
    auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
    GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
    // The call creates this handle, unlike the description handle, which the caller makes and
    // passes in. The test disposes both.
    Handle pasp = nullptr;
    ASSERT_EQ(GetImageDescriptionExtension(desc, &pasp, FOUR_CHAR_CODE("pasp"), 1), noErr);
    ASSERT_EQ(GetHandleSize(pasp), 8);
    const auto* bytes = reinterpret_cast<const uint8_t*>(*pasp);
    // Two big-endian 32-bit numbers, 1 and 1, the horizontal and vertical parts of the pixel
    // aspect ratio.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1}));
    DisposeHandle(pasp);
    DisposeHandle(reinterpret_cast<Handle>(desc));
}

TEST(MovieToolboxDescriptions, ExtensionsAreFoundOnlyWithinTheirTrueSizes)
{
    TempDir folder;
    MovieSpec spec;
    // The payload is 8 bytes and the atom header another 8, so this extension takes 16 bytes; the
    // one below has 2 bytes of payload and takes 10.
    std::vector<uint8_t> extensions = Atom("pasp", {0, 0, 0, 10, 0, 0, 0, 11});
    std::vector<uint8_t> fiel = Atom("fiel", {2, 9});
    extensions.insert(extensions.end(), fiel.begin(), fiel.end());
    spec.tracks[0].descriptionExtensions = extensions;
    auto opened = Open(ImportTest::WriteMovie(folder, "ext.mov", spec));
    ASSERT_EQ(opened->err, noErr);
    Media media = GetTrackMedia(GetMovieIndTrack(opened->movie, 1));
    auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
    GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
    ASSERT_EQ(GetMoviesError(), noErr);
    EXPECT_EQ(Code((*desc)->cType), "zzzz");
    // 86 bytes of fixed description, then the two extensions with their headers: 112 in all.
    EXPECT_EQ((*desc)->idSize, 86 + 16 + 10);

    struct Case
    {
        const char* type;
        long index;
        OSErr err;
        std::vector<uint8_t> bytes;
    };
    // The index is counted from 1 within one type, so the first "fiel" is found although it is the
    // second extension, and index 2 of that type fails.
    const Case cases[] = {
        {"pasp", 1, noErr, {0, 0, 0, 10, 0, 0, 0, 11}},
        {"fiel", 1, noErr, {2, 9}},
        {"fiel", 2, cannotFindAtomErr, {}},
        {"colr", 1, cannotFindAtomErr, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        Handle h = nullptr;
        ASSERT_EQ(GetImageDescriptionExtension(desc, &h, long(CodeOf(c.type)), c.index), c.err);
        // A failed lookup leaves no handle to compare or dispose.
        if (c.err != noErr)
            continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(*h);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + GetHandleSize(h)), c.bytes);
        DisposeHandle(h);
    }

    // A size that runs past the description hides that extension and everything after it.
    auto* first = reinterpret_cast<uint8_t*>(*desc) + 86;
    // Overwrites the lowest byte of the first extension's big-endian size, turning 16 into 127
    // while only 26 bytes of extensions remain. The walk cannot step over an extension whose end
    // is unknown, so "fiel" is lost too.
    first[3] = 0x7F;
    Handle h = nullptr;
    EXPECT_EQ(GetImageDescriptionExtension(desc, &h, long(FOUR_CHAR_CODE("pasp")), 1), cannotFindAtomErr);
    EXPECT_EQ(GetImageDescriptionExtension(desc, &h, long(FOUR_CHAR_CODE("fiel")), 1), cannotFindAtomErr);
    long count = -1;
    // Counting treats finding none as success with a count of 0, whereas the lookups above report
    // an error. Starting count at -1 shows that the 0 was written.
    EXPECT_EQ(CountImageDescriptionExtensionType(desc, long(FOUR_CHAR_CODE("pasp")), &count), noErr);
    EXPECT_EQ(count, 0);
    DisposeHandle(reinterpret_cast<Handle>(desc));
}

TEST(MovieToolboxTimes, EditsMapTrackTimeToMediaTimeAndStepThroughSamples)
{
    // Movie scale 600, media scale 600, samples of 20: an empty edit of 100, then media from 40 for 30.
    TempDir folder;
    MovieSpec spec;
    spec.tracks[0].sampleSizes = {10, 10, 10, 10, 10};
    spec.tracks[0].writeEditList = true;
    // Each edit gives its duration, its media start and its rate, where 0x10000 is 1.0 in 16.16
    // fixed point. A media start of -1 marks the empty edit.
    spec.tracks[0].edits = {{100, -1, 0x10000}, {30, 40, 0x10000}};
    auto opened = Open(ImportTest::WriteMovie(folder, "edits.mov", spec));
    ASSERT_EQ(opened->err, noErr);
    Track track = GetMovieIndTrack(opened->movie, 1);

    // Inside the second edit, media time is track time - 100 + 40, so 115 gives 55 and 129 gives
    // 69. Times in the empty edit, and 130, the first unit past the end, have no media and give
    // -1.
    const std::pair<TimeValue, TimeValue> mapping[] = {{0, -1},   {99, -1},  {100, 40},
                                                       {115, 55}, {129, 69}, {130, -1}};
    for (auto [trackTime, mediaTime] : mapping)
        EXPECT_EQ(TrackTimeToMediaTime(trackTime, track), mediaTime) << "track time " << trackTime;

    // Samples start at media 40 (track 100) and 60 (track 120); the second is cut by the edit's end.
    struct Step
    {
        short flags;
        TimeValue from, time, duration;
    };
    // Without nextTimeEdgeOK a search skips a sample starting exactly at the given time: from 120
    // it finds nothing, while with the flag it finds 120 itself. The sample at 60 to 80 is cut at
    // media 70, where the edit ends, so its duration is 10. No result is reported as time -1 and
    // duration 0.
    const Step steps[] = {
        {short(nextTimeMediaSample | nextTimeEdgeOK), 0, 100, 20},
        {nextTimeMediaSample, 100, 120, 10},
        {short(nextTimeMediaSample | nextTimeEdgeOK), 120, 120, 10},
        {nextTimeMediaSample, 120, -1, 0},
        {nextTimeMediaEdit, 0, 100, 30},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.from);
        // Starts at -2 because -1 is a genuine answer here, meaning that nothing was found.
        TimeValue time = -2, duration = -2;
        GetTrackNextInterestingTime(track, s.flags, s.from, 0x10000, &time, &duration);
        // Finding nothing is not an error: the step that yields -1 must leave noErr as well.
        EXPECT_EQ(GetMoviesError(), noErr);
        EXPECT_EQ(time, s.time);
        EXPECT_EQ(duration, s.duration);
    }
    const OSType visual = VisualMediaCharacteristic;
    TimeValue time = -2, duration = -2;
    // The same search over the whole movie, choosing tracks by characteristic. It starts in the
    // empty edit and must land on track time 100.
    GetMovieNextInterestingTime(opened->movie, short(nextTimeStep | nextTimeEdgeOK), 1, &visual, 0, 0x10000,
                                &time, &duration);
    EXPECT_EQ(time, 100);
    EXPECT_EQ(duration, 20);

    TimeValue sampleTime = -2, sampleDuration = -2;
    // Sample times ignore the edit list: samples 1, 2 and 3 start at media 0, 20 and 40.
    SampleNumToMediaTime(GetTrackMedia(track), 3, &sampleTime, &sampleDuration);
    EXPECT_EQ(sampleTime, 40);
    EXPECT_EQ(sampleDuration, 20);
}

TEST(MovieToolboxTimes, ANewMovieTimeScaleReexpressesMovieTimes)
{
    TempDir folder;
    MovieSpec spec; // three samples of 20 at 600: 60 units
    auto opened = Open(ImportTest::WriteMovie(folder, "scale.mov", spec));
    ASSERT_EQ(opened->err, noErr);
    EXPECT_EQ(GetMovieTimeScale(opened->movie), 600);
    EXPECT_EQ(GetMovieDuration(opened->movie), 60);
    // Doubling the scale keeps the real length, so 60 units at 600 become 120 at 1200.
    SetMovieTimeScale(opened->movie, 1200);
    EXPECT_EQ(GetMovieTimeScale(opened->movie), 1200);
    EXPECT_EQ(GetMovieDuration(opened->movie), 120);
    Track track = GetMovieIndTrack(opened->movie, 1);
    // Only the movie's scale changed. Movie time 60 at 1200 is a twentieth of a second, which is
    // 30 in the media's scale of 600.
    EXPECT_EQ(TrackTimeToMediaTime(60, track), 30);
    // A scale of 0 has no meaning as units per second; it is refused and the previous scale stays
    // in force.
    SetMovieTimeScale(opened->movie, 0);
    EXPECT_EQ(GetMoviesError(), paramErr);
    EXPECT_EQ(GetMovieTimeScale(opened->movie), 1200);
}

TEST(MovieToolboxTracks, EnablingVolumesReferencesAndUserDataReadAsStored)
{
    TempDir folder;
    MovieSpec spec;
    // The text track is stored disabled, which lets the checks below tell stored state from a
    // default of enabled.
    spec.tracks = {ImportTest::VideoTrack(1, 600), ImportTest::OtherTrack("soun", 2, 0x100),
                   ImportTest::OtherTrack("text", 3, 0, false)};
    // The reference names its target by track ID, here 3. GetTrackReference must turn that into
    // the track itself, even though that track is disabled.
    spec.tracks[0].references = {{"chap", {3}}};
    spec.userData = {{"\xA9"
                      "TIM",
                      TextItem("01:00:00:00")}};
    auto opened = Open(ImportTest::WriteMovie(folder, "tracks.mov", spec));
    ASSERT_EQ(opened->err, noErr);
    ASSERT_EQ(GetMovieTrackCount(opened->movie), 3);
    Track video = GetMovieIndTrack(opened->movie, 1);
    Track sound = GetMovieIndTrack(opened->movie, 2);
    Track text = GetMovieIndTrack(opened->movie, 3);
    // Track indexes run from 1 to the count, so 4 is one past the end: null is returned and the
    // reason is left in GetMoviesError.
    EXPECT_EQ(GetMovieIndTrack(opened->movie, 4), nullptr);
    EXPECT_EQ(GetMoviesError(), badTrackIndex);
    EXPECT_EQ(Code(MediaTypeOf(sound)), "soun");
    EXPECT_EQ(GetTrackVolume(sound), 0x100);
    EXPECT_TRUE(GetTrackEnabled(video));
    EXPECT_FALSE(GetTrackEnabled(text));
    EXPECT_EQ(GetTrackReference(video, kTrackReferenceChapterList, 1), text);
    EXPECT_EQ(GetTrackReference(video, kTrackReferenceChapterList, 2), nullptr);
    EXPECT_EQ(GetTrackReference(sound, kTrackReferenceChapterList, 1), nullptr);
    // With movieTrackCharacteristic the third argument is a characteristic, not a media type, and
    // the index counts only the enabled tracks that match.
    EXPECT_EQ(GetMovieIndTrackType(opened->movie, 1, VisualMediaCharacteristic,
                                   movieTrackCharacteristic | movieTrackEnabledOnly),
              video);

    // The video is the only track adding width to the box, so disabling it leaves a width of 0 and
    // enabling it again restores 320.
    SetTrackEnabled(video, false);
    EXPECT_FALSE(GetTrackEnabled(video));
    Rect box;
    GetMovieBox(opened->movie, &box);
    EXPECT_EQ(box.right - box.left, 0) << "a disabled track leaves the movie box";
    SetTrackEnabled(video, true);
    GetMovieBox(opened->movie, &box);
    EXPECT_EQ(box.right - box.left, 320);

    Handle textOut = NewHandle(0);
    UserData userData = GetMovieUserData(opened->movie);
    EXPECT_EQ(CountUserDataType(userData, FOUR_CHAR_CODE("\xA9TIM")), 1);
    ASSERT_EQ(GetUserDataText(userData, textOut, FOUR_CHAR_CODE("\xA9TIM"), 1, 0), noErr);
    // The text in the handle has no terminating zero to rely on, so its length is taken from the
    // handle size.
    EXPECT_EQ(std::string(*textOut, size_t(GetHandleSize(textOut))), "01:00:00:00");
    EXPECT_EQ(GetUserDataText(userData, textOut, FOUR_CHAR_CODE("\xA9REL"), 1, 0), userDataItemNotFound);
    DisposeHandle(textOut);
}

TEST(MovieToolboxTracks, MovieBoxFollowsSetMovieBoxAndWrapsPast16Bits)
{
    TempDir folder;
    MovieSpec spec;
    auto opened = Open(ImportTest::WriteMovie(folder, "box.mov", spec));
    ASSERT_EQ(opened->err, noErr);
    Rect wanted;
    SetRect(&wanted, 0, 0, 640, 360);
    // Setting the box works through the movie matrix. From 320 by 240 to 640 by 360 is a scale of
    // 2 across and 1.5 down with no offset, hence scaleMatrixType.
    SetMovieBox(opened->movie, &wanted);
    ASSERT_EQ(GetMoviesError(), noErr);
    Rect box;
    GetMovieBox(opened->movie, &box);
    EXPECT_EQ(box.right, 640);
    EXPECT_EQ(box.bottom, 360);
    MatrixRecord matrix;
    GetMovieMatrix(opened->movie, &matrix);
    EXPECT_EQ(GetMatrixType(&matrix), scaleMatrixType);
    // The old bottom right corner in 16.16 fixed point; the matrix has to carry it exactly onto
    // the new one.
    FixedPoint corner{320 << 16, 240 << 16};
    ASSERT_EQ(TransformFixedPoints(&matrix, &corner, 1), noErr);
    EXPECT_EQ(corner.x, 640 << 16);
    EXPECT_EQ(corner.y, 360 << 16);

    // The right edge would be 32600 + 320 = 32920, above the 16-bit maximum of 32767, so it wraps
    // to -32616. The subtraction is done in int and gives -65216, which is why the width comes out
    // negative.
    spec.tracks[0].translateX = 32600;
    auto far = Open(ImportTest::WriteMovie(folder, "far.mov", spec));
    ASSERT_EQ(far->err, noErr);
    GetMovieBox(far->movie, &box);
    EXPECT_EQ(box.left, 32600);
    EXPECT_LT(box.right - box.left, 0) << "QuickTime's box holds 16-bit coordinates";
}

TEST(MovieToolboxDataReferences, LocalReferencesAreFollowedAndOthersFailTheOpen)
{
    TempDir folder;
    std::vector<uint8_t> media(400);
    for (size_t i = 0; i < media.size(); ++i)
        media[i] = uint8_t(i * 7);
    ASSERT_TRUE(WriteFile(folder.File("media.bin"), media));
    // Appends the terminating zero to the URL, as a C string stored in a data reference has it.
    auto cString = [](const std::string& text)
    {
        std::vector<uint8_t> data(text.begin(), text.end());
        data.push_back(0);
        return data;
    };

    struct Case
    {
        const char* name;
        DataRefSpec ref;
        OSErr err;
    };
    // The relative URL resolves because the movie is written to the same folder as media.bin. The
    // other references lead to no local file, and a single unresolved one fails the whole open
    // with no movie returned.
    const Case cases[] = {
        {"file URL", {"url ", 0, cString("file://" + folder.File("media.bin"))}, noErr},
        {"relative URL", {"url ", 0, cString("media.bin")}, noErr},
        {"missing file", {"url ", 0, cString("file://" + folder.File("gone.bin"))}, couldNotResolveDataRef},
        {"network URL", {"url ", 0, cString("http://127.0.0.1/media.bin")}, couldNotResolveDataRef},
        {"file on another host", {"url ", 0, cString("file://server/media.bin")}, couldNotResolveDataRef},
        {"unknown reference type", {"rsrc", 0, {}}, couldNotResolveDataRef},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MovieSpec spec;
        spec.tracks[0].dataRefs = {c.ref};
        std::vector<uint8_t> bytes = BuildMovie(spec);
        std::string path = folder.File(std::string(c.name) + ".mov");
        ASSERT_TRUE(WriteFile(path, bytes));
        auto opened = Open(path);
        EXPECT_EQ(opened->err, c.err);
        EXPECT_EQ(opened->movie != nullptr, c.err == noErr);
        if (!opened->movie)
            continue;
        Media m = GetTrackMedia(GetMovieIndTrack(opened->movie, 1));
        short count = 0;
        EXPECT_EQ(GetMediaDataRefCount(m, &count), noErr);
        EXPECT_EQ(count, 1);
        long attributes = -1;
        OSType type = 0;
        // Null stands in for the reference handle, so only the type and attributes are reported
        // and there is nothing to dispose.
        EXPECT_EQ(GetMediaDataRef(m, 1, nullptr, &type, &attributes), noErr);
        EXPECT_EQ(type, URLDataHandlerSubType);
        EXPECT_EQ(attributes, 0);
        // The index is counted from 1 and the media has one reference, so 2 is out of range.
        EXPECT_EQ(GetMediaDataRef(m, 2, nullptr, &type, &attributes), badDataRefIndex);
    }
}

TEST(MovieToolboxDataReferences, SamplesOfAnotherFileAreReadFromIt)
{
    TempDir folder;
    MovieSpec spec;
    std::vector<uint8_t> bytes = BuildMovie(spec);
    // The samples the built movie stores are what another movie's media refers to.
    ASSERT_TRUE(WriteFile(folder.File("media.mov"), bytes));
    std::string url = "file://" + folder.File("media.mov");
    // Stored without a terminating zero, unlike the URLs in the test above, so the reader has to
    // take the length from the data itself.
    spec.tracks[0].dataRefs = {{"url ", 0, std::vector<uint8_t>(url.begin(), url.end())}};
    // Built from the same spec as media.mov apart from the reference. The test depends on the
    // sample offsets in this movie pointing at the same samples in media.mov.
    ASSERT_TRUE(WriteFile(folder.File("referring.mov"), BuildMovie(spec)));
    auto opened = Open(folder.File("referring.mov"));
    ASSERT_EQ(opened->err, noErr);
    Media media = GetTrackMedia(GetMovieIndTrack(opened->movie, 1));
    Handle sample = NewHandle(0);
    long size = 0;
    // Media time 25 is not a sample start; it falls in the second sample, which spans 20 to 40,
    // and that whole sample is returned.
    ASSERT_EQ(
        GetMediaSample(media, sample, 0, &size, 25, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr),
        noErr);
    const auto* data = reinterpret_cast<const uint8_t*>(*sample);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), SampleBytes(0, 1, 60));
    DisposeHandle(sample);
}

TEST(MovieToolboxDamagedFiles, AreRefusedWithAnErrorAndNoMovie)
{
    TempDir folder;
    std::vector<uint8_t> good = BuildMovie(MovieSpec());
    // A fixed pattern, so each run sees the same bytes. Read as an atom size, the first four are
    // 0x1194179A, far more than the 5000 bytes present.
    std::vector<uint8_t> garbage(5000);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = uint8_t(i * 131 + 17);
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        OSErr err;
    };
    // Two errors are kept apart: noMovieFound when no movie atom is met, as in an empty file or
    // the first 20 bytes of a good one, and invalidMovie when the atoms themselves are broken or
    // cut short.
    const Case cases[] = {
        {"empty", {}, noMovieFound},
        {"garbage", garbage, invalidMovie},
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() - 40)),
         invalidMovie},
        {"no movie atom", std::vector<uint8_t>(good.begin(), good.begin() + 20), noMovieFound},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string path = folder.File(c.name);
        ASSERT_TRUE(WriteFile(path, c.bytes));
        auto opened = Open(path);
        EXPECT_EQ(opened->err, c.err);
        EXPECT_EQ(opened->movie, nullptr);
        // The error is both returned by the open and kept for GetMoviesError, and the two must
        // agree.
        EXPECT_EQ(GetMoviesError(), c.err);
    }
    auto missing = Open(folder.File("not-there.mov"));
    EXPECT_EQ(missing->err, couldNotResolveDataRef);
    // A folder exists but cannot serve as a movie file; it gets the same error as a missing path.
    auto folderItself = Open(folder.Path());
    EXPECT_EQ(folderItself->err, couldNotResolveDataRef);
}

TEST(MovieToolboxHandles, DisposedMoviesAndForeignPointersAreRefused)
{
    TempDir folder;
    auto opened = Open(ImportTest::WriteMovie(folder, "plain.mov", MovieSpec()));
    ASSERT_EQ(opened->err, noErr);
    // Taken while the movie is alive, so that a track outliving its movie can be tried as well.
    Track track = GetMovieIndTrack(opened->movie, 1);
    DisposeMovie(opened->movie);
    Movie stale = opened->movie;
    // Cleared so that the destructor does not dispose the same movie a second time; stale keeps
    // the old value for the checks.
    opened->movie = nullptr;
    EXPECT_EQ(GetMovieTrackCount(stale), 0);
    EXPECT_EQ(GetMoviesError(), invalidMovie);
    EXPECT_EQ(GetTrackMedia(track), nullptr);
    EXPECT_EQ(GetMoviesError(), invalidTrack);
    // The address of a local variable, which the toolbox never handed out as a media. The call
    // must answer 0 and set invalidMedia instead of treating the memory as its own.
    int notAMedia = 0;
    EXPECT_EQ(GetMediaSampleCount(reinterpret_cast<Media>(&notAMedia)), 0);
    EXPECT_EQ(GetMoviesError(), invalidMedia);
}

TEST(OffscreenWorlds, AreMadeForKnownPixelFormatsOnly)
{
    Rect bounds;
    SetRect(&bounds, 0, 0, 10, 10);
    struct Case
    {
        OSType format;
        OSErr err;
    };
    const Case cases[] = {{k10BitYUV422PixelFormat, noErr},
                          {k32ARGBPixelFormat, noErr},
                          {k2vuyPixelFormat, noErr},
                          {FOUR_CHAR_CODE("zzzz"), paramErr}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Code(c.format));
        GWorldPtr world = nullptr;
        EXPECT_EQ(QTNewGWorld(&world, c.format, &bounds, nullptr, nullptr, 0), c.err);
        // A world exists exactly when the call succeeded, so a refused format must leave the
        // pointer null.
        EXPECT_EQ(world != nullptr, c.err == noErr);
        // Also runs for the refused format, where world is still null.
        DisposeGWorld(world);
    }
    Rect empty;
    GWorldPtr world = nullptr;
    EXPECT_EQ(QTNewGWorld(&world, k32ARGBPixelFormat, &empty, nullptr, nullptr, 0), paramErr);
    EXPECT_EQ(world, nullptr);
}
} // namespace
