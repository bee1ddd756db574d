// The importer: result codes of the opens that files can cause, the track scan (track kinds, sound
// tracks, the chosen movie time scale, switched-off tracks), quiet and unquiet, and interface lookup.
#include "MovieFixtures.h"

#include "import/ImportResults.h"
#include "import/MovieOpening.h"
#include "import/SimpleImporterImpl.h"

#include <gtest/gtest.h>

namespace
{
using namespace ImportTest;
using QTSpecific::CreateSimpleImporter;
using QTSpecific::SimpleImporterImpl;
using QTSpecific::SimpleImporterRef;
using tarncore::utility::UTF8to16;

// Opens movies through CreateSimpleImporter and looks at the result on two levels: the interface
// that callers get, and the implementation behind it, reached by a cast. Most movies are built
// from a MovieSpec, so each track's kind, scale and state is known exactly, while the ffmpeg
// movies are compared with what ffprobe reports. An open gives a result code and scans the tracks,
// which decides the video track, the sound tracks, the time scale and the tracks to switch off.
// Close then releases the movie and Reopen has to bring it back in the same state.
SimpleImporterImpl* Impl(const SimpleImporterRef& ref)
{
    return dynamic_cast<SimpleImporterImpl*>(ref.Get());
}

// The starting code -100 is none of the results expected here, so a code that was never set cannot
// pass as one.
struct Created
{
    int32_t code = -100;
    SimpleImporterRef importer;
};

// The importer is returned beside the code because a failed open also yields one, and some tests
// go on to use it.
Created Create(const std::string& path)
{
    Created c;
    c.code = CreateSimpleImporter(UTF8to16(path), false, false, false, c.importer);
    return c;
}

TEST(ImporterOpen, FfmpegMoviesOpenWithFfprobesSizeAndTheirSoundTracks)
{
    TempDir folder;
    for (const FfmpegMovie& fixture : FfmpegMovies())
    {
        SCOPED_TRACE(fixture.name);
        std::string path = MakeFfmpegMovie(folder.Path(), fixture);
        ASSERT_FALSE(path.empty());
        Created c = Create(path);
        ASSERT_EQ(c.code, 0);
        ASSERT_TRUE(c.importer);
        KestrelServer::MovieProperties info;
        c.importer->GetInfo(info);
        ProbedSize probed = FfprobeVideoSize(path);
        EXPECT_EQ(info.mVideo.Width, probed.width);
        EXPECT_EQ(info.mVideo.Height, probed.height);
        SimpleImporterImpl* impl = Impl(c.importer);
        ASSERT_NE(impl, nullptr);
        EXPECT_EQ(impl->VideoTrackIndex(), 1);
        // Track numbers start at 1, with the video first, so a fixture with audio has its sound in
        // track 2.
        EXPECT_EQ(impl->SoundTrackIndexes(),
                  fixture.hasAudio ? std::vector<int32_t>{2} : std::vector<int32_t>{});
        // Every fixture's video media scale is its frame rate's or ffmpeg's usual 1/12800.
        int32_t mediaScale = GetMediaTimeScale(GetTrackMedia(GetMovieIndTrack(impl->GetMovie(), 1)));
        EXPECT_EQ(impl->ChosenMovieTimeScale(), QTSpecific::ChooseMovieTimeScale(mediaScale));
        EXPECT_GE(impl->ChosenMovieTimeScale(), 600);
        // The chosen scale must also have been set on the movie itself, not just remembered by the
        // importer.
        EXPECT_EQ(GetMovieTimeScale(impl->GetMovie()), impl->ChosenMovieTimeScale());
    }
}

TEST(ImporterOpen, FilesThatCannotBeUsedGiveTheirResultCodes)
{
    TempDir folder;
    std::vector<uint8_t> garbage(3000);
    // A fixed formula keeps the bytes the same on every run, so a failure can be repeated.
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = uint8_t(i * 131 + 17);
    ASSERT_TRUE(WriteFile(folder.File("garbage.mov"), garbage));
    std::vector<uint8_t> good = BuildMovie(MovieSpec());
    ASSERT_TRUE(WriteFile(folder.File("truncated.mov"), std::vector<uint8_t>(good.begin(), good.end() - 40)));
    ASSERT_TRUE(WriteFile(folder.File("empty.mov"), {}));

    MovieSpec far; // a picture beyond QuickTime's 16-bit coordinates
    // Only 167 columns remain between 32600 and the largest 16-bit coordinate, 32767, so a wider
    // picture ends outside the range.
    far.tracks[0].translateX = 32600;
    std::string farPath = WriteMovie(folder, "far.mov", far);
    // The same unusable picture with a sound track beside it opens with 0 instead of 6, since
    // there is still something to play.
    far.tracks.push_back(OtherTrack("soun", 2, 0x100));
    std::string farWithSound = WriteMovie(folder, "far-sound.mov", far);

    MovieSpec external;
    std::string gone = "file://" + folder.File("gone.mov");
    // The media is looked for in a separate file that is never written, so the movie itself is
    // readable but its data reference cannot be resolved.
    external.tracks[0].dataRefs = {{"url ", 0, std::vector<uint8_t>(gone.begin(), gone.end())}};
    std::string unresolved = WriteMovie(folder, "unresolved.mov", external);
    // The .invalid domain is reserved and never resolves, so the case does not depend on a
    // network.
    std::string web = "https://example.invalid/media.mov";
    external.tracks[0].dataRefs = {{"url ", 0, std::vector<uint8_t>(web.begin(), web.end())}};
    std::string network = WriteMovie(folder, "network.mov", external);

    MovieSpec noCodec; // 'zzzz' has no decompressor anywhere
    std::string zzzz = WriteMovie(folder, "zzzz.mov", noCodec);

    struct Case
    {
        const char* name;
        std::string path;
        int32_t code;
    };
    const Case cases[] = {
        {"missing file", folder.File("not-there.mov"), 10},
        {"garbage", folder.File("garbage.mov"), 2},
        {"truncated", folder.File("truncated.mov"), 2},
        {"empty", folder.File("empty.mov"), 2},
        {"picture outside the box, no sound", farPath, 6},
        {"picture outside the box, with sound", farWithSound, 0},
        {"unresolvable media file", unresolved, 10},
        {"network media location", network, 10},
        {"codec not installed", zzzz, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Created created = Create(c.path);
        EXPECT_EQ(created.code, c.code);
        // The importer is handed out whatever the outcome.
        ASSERT_TRUE(created.importer);
        // Code 6 is the one failure that leaves a movie open: the file was opened and only its
        // picture was refused. With 2 or 10 there is no movie to hold.
        EXPECT_EQ(Impl(created.importer)->GetMovie() != nullptr, c.code == 0 || c.code == 6);
    }

    SimpleImporterRef importer;
    // A lone half of a surrogate pair has no valid UTF-8 form. The open answers 2, and the
    // importer still replies to GetInfo, with zeros.
    EXPECT_EQ(CreateSimpleImporter(u"/tmp/\xD800.mov", false, false, false, importer), 2)
        << "a path with an unpaired surrogate";
    KestrelServer::MovieProperties info;
    importer->GetInfo(info);
    EXPECT_EQ(info.mVideo.Width, 0);
    EXPECT_EQ(info.mAudio.TrackCount, 0);
}

// Track numbers in videoTrack, soundTracks and switchedOff count from 1 in file order, and 0 means
// no video track. The switchedOff list holds only the tracks that the scan turns off, not those
// already disabled in the file.
struct ScanCase
{
    const char* name;
    std::vector<TrackSpec> tracks;
    int32_t videoTrack;
    std::vector<int32_t> soundTracks;
    int32_t timeScale;
    std::vector<int32_t> switchedOff;
    bool hasMPEG;
};

TEST(ImporterScan, FindsTheVideoTheSoundTracksAndTheMovieTimeScale)
{
    auto chapterVideo = VideoTrack(1, 600);
    chapterVideo.references = {{"chap", {2}}};
    // Here the text track comes first in the file and the video that names it second. The text
    // track then stays on, so the order of the tracks matters and not only the reference between
    // them.
    auto textFirstVideo = VideoTrack(2, 600);
    textFirstVideo.references = {{"chap", {1}}};
    // A scale below 600 is doubled until it reaches at least 600: 25, 50, 100, 200, 400, 800.
    // Larger ones such as 2997 stay. A disabled video track cannot be the chosen one but its scale
    // still counts, which is why tracks of 2997 (disabled) and 25 give track 2 and 2997. In the
    // sound case track 3 is left out for its zero volume and track 4 because it is disabled, while
    // track 5 at half volume is kept.
    const ScanCase cases[] = {
        {"one video track", {VideoTrack(1, 600)}, 1, {}, 600, {}, false},
        {"scale 25 doubles to 800", {VideoTrack(1, 25)}, 1, {}, 800, {}, false},
        {"scale 30 doubles to 960", {VideoTrack(1, 30)}, 1, {}, 960, {}, false},
        {"scale 24 doubles to 768", {VideoTrack(1, 24)}, 1, {}, 768, {}, false},
        {"scale 2997 stays", {VideoTrack(1, 2997)}, 1, {}, 2997, {}, false},
        {"no video keeps 0", {OtherTrack("soun", 1, 0x100)}, 0, {1}, 0, {}, false},
        {"the first enabled video track, every video scale counts",
         {VideoTrack(1, 2997, false), VideoTrack(2, 25)},
         2,
         {},
         2997,
         {},
         false},
        {"sound tracks enabled and audible",
         {VideoTrack(1, 600), OtherTrack("soun", 2, 0x100), OtherTrack("soun", 3, 0),
          OtherTrack("soun", 4, 0x100, false), OtherTrack("soun", 5, 0x80)},
         1,
         {2, 5},
         600,
         {},
         false},
        {"an MPEG track takes the video; the sound tracks beside it are heard",
         {OtherTrack("MPEG", 1), OtherTrack("soun", 2, 0x100)},
         1,
         {2},
         0,
         {},
         true},
        {"sprite tracks are switched off",
         {VideoTrack(1, 600), OtherTrack("sprt", 2)},
         1,
         {},
         600,
         {2},
         false},
        {"a chapter text track after its video is switched off",
         {chapterVideo, OtherTrack("text", 2)},
         1,
         {},
         600,
         {2},
         false},
        {"a chapter text track before its video stays",
         {OtherTrack("text", 1), textFirstVideo},
         2,
         {},
         600,
         {},
         false},
    };
    TempDir folder;
    int n = 0;
    for (const ScanCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        MovieSpec spec;
        spec.tracks = c.tracks;
        Created created = Create(WriteMovie(folder, "scan" + std::to_string(n++) + ".mov", spec));
        ASSERT_EQ(created.code, 0);
        SimpleImporterImpl* impl = Impl(created.importer);
        EXPECT_EQ(impl->VideoTrackIndex(), c.videoTrack);
        EXPECT_EQ(impl->SoundTrackIndexes(), c.soundTracks);
        EXPECT_EQ(impl->ChosenMovieTimeScale(), c.timeScale);

        Movie movie = impl->GetMovie();
        // QuickTime counts tracks from 1 but the vector from 0, hence the i - 1 below.
        for (long i = 1; i <= GetMovieTrackCount(movie); ++i)
        {
            bool off =
                std::find(c.switchedOff.begin(), c.switchedOff.end(), int32_t(i)) != c.switchedOff.end();
            bool enabledInFile = c.tracks[size_t(i - 1)].enabled;
            // A track ends up enabled only if the file enabled it and the scan did not switch it
            // off. The scan must not turn on a track that the file had off.
            EXPECT_EQ(bool(GetTrackEnabled(GetMovieIndTrack(movie, i))), enabledInFile && !off)
                << "track " << i;
        }
        int32_t width = -1, height = -1, video = -1, scale = -1;
        std::vector<int32_t> sound, switchedOff;
        bool hasMPEG = false;
        // This is a second scan of a movie that the open has already scanned. It must list the
        // same tracks as switched off although they are off by now, so the list does not depend on
        // their current state.
        QTSpecific::ScanMovieTracks(movie, width, height, video, sound, scale, hasMPEG, switchedOff);
        EXPECT_EQ(hasMPEG, c.hasMPEG);
        EXPECT_EQ(switchedOff, c.switchedOff);
    }
}

TEST(ImporterQuiet, QuietReleasesTheMovieAndUnquietRestoresItAsTheScanLeftIt)
{
    TempDir folder;
    MovieSpec spec;
    spec.tracks = {VideoTrack(1, 30), OtherTrack("sprt", 2)};
    // The chapter reference names track 3, which is appended on the next line. Placed after its
    // video, the text track is one that the scan switches off.
    spec.tracks[0].references = {{"chap", {3}}};
    spec.tracks.push_back(OtherTrack("text", 3));
    Created created = Create(WriteMovie(folder, "quiet.mov", spec));
    ASSERT_EQ(created.code, 0);
    SimpleImporterImpl* impl = Impl(created.importer);
    Movie first = impl->GetMovie();
    // Reopening an open movie has to keep the same Movie, as a second one would make handles
    // already given out stale.
    created.importer->Reopen();
    EXPECT_EQ(impl->GetMovie(), first) << "unquiet on an open movie does nothing";

    created.importer->Close();
    EXPECT_EQ(impl->GetMovie(), nullptr);
    KestrelServer::MovieProperties info;
    // The properties are read while no movie is open, so they must come from what the importer
    // stored at the first open.
    created.importer->GetInfo(info);
    EXPECT_EQ(info.mVideo.Width, 320) << "a quiet movie keeps its properties";

    created.importer->Reopen();
    Movie movie = impl->GetMovie();
    ASSERT_NE(movie, nullptr);
    // Reopening reads the file afresh, so the scale (30 doubled to 960) and the switched-off
    // tracks must be applied to the new movie again.
    EXPECT_EQ(GetMovieTimeScale(movie), 960);
    EXPECT_TRUE(GetTrackEnabled(GetMovieIndTrack(movie, 1)));
    EXPECT_FALSE(GetTrackEnabled(GetMovieIndTrack(movie, 2))) << "the sprite track stays off";
    EXPECT_FALSE(GetTrackEnabled(GetMovieIndTrack(movie, 3))) << "the chapter text track stays off";

    // A movie that can no longer be opened stays quiet.
    created.importer->Close();
    std::filesystem::remove(folder.File("quiet.mov"));
    // Reopen gives no result to check here. A caller learns of the failure from the movie that is
    // still null.
    created.importer->Reopen();
    EXPECT_EQ(impl->GetMovie(), nullptr);
}

TEST(ImporterInterface, AnswersOnlyItsOwnInterfaceAndCountsReferences)
{
    TempDir folder;
    Created created = Create(WriteMovie(folder, "iface.mov", MovieSpec()));
    SimpleImporterImpl* impl = Impl(created.importer);
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->RefCount(), 1);
    // The pointer starts as a value that no object has, so the check below shows that it was
    // really written.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(created.importer->QueryInterface(QTSpecific::ISimpleImporter::kIID, &out), 0);
    EXPECT_EQ(out, static_cast<QTSpecific::ISimpleImporter*>(impl));
    // The pointer handed out is borrowed: it is valid only as long as some other reference keeps
    // the importer alive, and its receiver must not release it.
    EXPECT_EQ(impl->RefCount(), 1) << "QueryInterface adds no reference";
    Plinth::InterfaceID other = QTSpecific::ISimpleImporter::kIID;
    // Flipping one bit in the last byte makes the nearest possible wrong identifier, which a
    // comparison of only the leading fields would let through.
    other.data4[7] ^= 1;
    EXPECT_EQ(created.importer->QueryInterface(other, &out), Plinth::Result(0xA00A0001));
    // A refused query must also clear the pointer, which still holds the address from the
    // successful call above.
    EXPECT_EQ(out, nullptr);
    {
        // Unlike QueryInterface, GetSelfRef returns a counted reference. The inner block ends its
        // life, and the count must fall back to 1.
        SimpleImporterRef self = impl->GetSelfRef();
        EXPECT_EQ(impl->RefCount(), 2);
    }
    EXPECT_EQ(impl->RefCount(), 1);
    // The id's words as they lie in memory.
    const auto* words = reinterpret_cast<const uint32_t*>(&QTSpecific::ISimpleImporter::kIID);
    // These values fix the identifier's layout in memory as well as its content, so reordering its
    // fields would fail here too.
    EXPECT_EQ(words[0], 0xD5107DAAu);
    EXPECT_EQ(words[1], 0x4AD78513u);
    EXPECT_EQ(words[2], 0x6B8B3CAFu);
    EXPECT_EQ(words[3], 0x70576A39u);
}

TEST(ImporterPaths, TheMpeg4FamilyIsToldByTheExtension)
{
    // Letter case does not matter, and m4v is not counted in the family. Only a dot in the last
    // path component starts an extension, so the directory mp4.dir does not make its file a match.
    const std::pair<const char16_t*, bool> cases[] = {
        {u"/m/a.mp4", true},  {u"/m/a.MP4", true},      {u"/m/a.mp4v", true},
        {u"/m/a.m4v", false}, {u"/m/a.3gp", true},      {u"/m/a.3G2", true},
        {u"/m/a.mov", false}, {u"/m/mp4.dir/a", false}, {u"/m/a", false},
    };
    for (auto [path, family] : cases)
        EXPECT_EQ(QTSpecific::IsMpeg4FamilyPath(path), family) << tarncore::utility::UTF16to8(path);

    TempDir folder;
    std::string mov = WriteMovie(folder, "a.mov", MovieSpec());
    std::string mp4 = folder.File("a.MP4");
    // The copy has the same bytes as the original, so only the file name can explain the different
    // answers below. The flag is inverted: it is true for the .mov file.
    std::filesystem::copy_file(mov, mp4);
    Created movCreated = Create(mov), mp4Created = Create(mp4);
    EXPECT_TRUE(Impl(movCreated.importer)->NotMpeg4Family());
    EXPECT_FALSE(Impl(mp4Created.importer)->NotMpeg4Family());
}

TEST(ImporterResults, QuickTimeErrorsMapToImportResults)
{
    // Only some errors have a result of their own, and the others listed here become 2. That
    // includes -43, the file-not-found error, while opening a missing file answers 10 above, so
    // that 10 does not come from passing -43 through this mapping.
    const std::pair<OSErr, int32_t> cases[] = {{0, 0},     {-128, 300}, {-8961, 9}, {-2000, 10},
                                               {-2010, 2}, {-43, 2},    {-1, 2}};
    for (auto [err, result] : cases)
        EXPECT_EQ(QTSpecific::ImportResultFromOSErr(err), result) << err;
}

TEST(ImporterProbe, AV210OffscreenWorldCanBeMade)
{
    EXPECT_TRUE(QTSpecific::ProbeV210Support());
    // The second call shows that the probe can be repeated and still gives the same answer.
    EXPECT_TRUE(QTSpecific::ProbeV210Support());
}
} // namespace
