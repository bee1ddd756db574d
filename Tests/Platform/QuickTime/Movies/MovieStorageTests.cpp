// Movie storage: samples written into a new movie file, saved at checkpoints, closed, reopened and written
// on; flattening; failures of the disk and of paths. Checked with ffprobe and by reading the files back.
#include "WriterTestSupport.h"

#include "QuickTime/CoreFoundation.h"
#include "QuickTime/MovieFile/MovieFileReader.h"

#include <gtest/gtest.h>
#include <map>

#include <filesystem>
#include <unistd.h>

namespace
{
using namespace WriterTest;

// With the delete flag a file already at the path is replaced. Without it creation stops with
// dupFNErr, as the case of the kept file shows.
constexpr long kCreate = createMovieFileDeleteCurFile | createMovieFileDontCreateResFile;

// Owns a newly created storage and its movie for one scope. The constructor does not report
// failure itself but leaves the code in err, so a test checks that before using dh or movie.
struct Storage
{
    DataHandler dh = nullptr;
    Movie movie = nullptr;
    OSErr err = noErr;
    explicit Storage(const std::string& path, long flags = kCreate)
    {
        Handle ref = DataRefOf(path);
        err = CreateMovieStorage(ref, AliasDataHandlerSubType, 0, 0, flags, &dh, &movie);
        DisposeHandle(ref);
    }
    ~Storage()
    {
        // After a failed creation there is no handler to close. The handler is closed before the
        // movie is disposed of.
        if (dh)
            CloseMovieStorage(dh);
        DisposeMovie(movie);
    }
};

// Top-level atom types of a file, in order.
std::vector<std::string> TopLevelAtoms(const std::string& path)
{
    std::vector<uint8_t> bytes = ReadAll(path);
    std::vector<std::string> types;
    size_t pos = 0;
    while (pos + 8 <= bytes.size())
    {
        // Atom sizes are 32-bit big-endian and include the 8 bytes of size and type.
        uint64_t size = (uint64_t(bytes[pos]) << 24) | (uint64_t(bytes[pos + 1]) << 16) |
                        (uint64_t(bytes[pos + 2]) << 8) | bytes[pos + 3];
        // Recorded before the size is judged, so an atom that runs to the end of the file or has a
        // bad size is still listed as the last one.
        types.emplace_back(reinterpret_cast<const char*>(bytes.data() + pos + 4), 4);
        if (size == 1)
        {
            // Size 1 means that the real size is the 64-bit number behind the type, read here one
            // byte at a time from the high end.
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = (size << 8) | bytes[pos + 8 + size_t(i)];
        }
        // Size 0 means that the atom reaches to the end of the file, so nothing can follow it.
        if (size == 0)
            break;
        // A size smaller than the atom's own header cannot be right, and stepping by it could read
        // the same bytes again as another atom.
        if (size < 8)
            break;
        pos += size;
    }
    return types;
}

// A movie made by ffmpeg, with its first video track's samples copied into memory. Tests also put
// their own files in its folder, so it is declared before the storages and movies opened on them
// and outlives them.
struct ProResSource
{
    TempDir folder;
    std::string path;
    std::vector<Sample> samples;
    TimeScale scale = 0;
    ProResSource()
    {
        path = MakeFfmpegMovie(folder.Path(), FfmpegMovies()[0]);
        OpenMovie source(path);
        // Leaves samples empty and scale 0, which a test notices by checking the sample count.
        if (!source.movie)
            return;
        Media media =
            GetTrackMedia(GetMovieIndTrackType(source.movie, 1, VideoMediaType, movieTrackMediaType));
        scale = GetMediaTimeScale(media);
        samples = SamplesOf(media);
    }
};

// Adds one sample with its own copy of the description. displayOffset is the distance from decode
// to display time, and flags of 0 make it a sync sample.
OSErr AddSample(Media media, const Sample& s, TimeValue64 displayOffset = 0, MediaSampleFlags flags = 0)
{
    Handle desc = HandleOf(s.description);
    TimeValue64 time = 0;
    OSErr err = AddMediaSample2(media, s.bytes.data(), s.bytes.size(), s.duration, displayOffset,
                                reinterpret_cast<SampleDescriptionHandle>(desc), 1, flags, &time);
    DisposeHandle(desc);
    return err;
}

// Adds samples [from, to) of the source and plays them at the track's end.
void AppendSamples(Track track, const std::vector<Sample>& samples, size_t from, size_t to)
{
    Media media = GetTrackMedia(track);
    // Read before anything is added, because the media's duration grows with each sample. After
    // ten samples of d units a second call starts at 10 * d.
    TimeValue mediaStart = GetMediaDuration(media);
    ASSERT_EQ(BeginMediaEdits(media), noErr);
    for (size_t i = from; i < to; ++i)
        ASSERT_EQ(AddSample(media, samples[i]), noErr);
    ASSERT_EQ(EndMediaEdits(media), noErr);
    // Inserts only the range just added. The track position is in movie units, the media start and
    // length in media units, so the two durations must not be swapped.
    ASSERT_EQ(InsertMediaIntoTrack(track, GetTrackDuration(track), mediaStart,
                                   GetMediaDuration(media) - mediaStart, 0x10000),
              noErr);
}

std::vector<std::vector<uint8_t>> BytesOf(const std::vector<Sample>& samples)
{
    std::vector<std::vector<uint8_t>> out;
    for (const Sample& s : samples)
        out.push_back(s.bytes);
    return out;
}

// Writes 10, 5 and 3 samples with a save after each group, the last one through a reopened file.
// The 18 samples must come back in the order they were added.
TEST(MovieStorage, EverySaveLeavesAMovieOfAllSamplesSoFarThroughCloseAndReopen)
{
    ProResSource source;
    ASSERT_EQ(source.samples.size(), 10u);
    std::string path = source.folder.File("written.mov");
    std::vector<std::vector<uint8_t>> expected;
    {
        Storage storage(path);
        ASSERT_EQ(storage.err, noErr);
        // With the movie and media scales equal, edit and sample durations are the same numbers
        // and no rounding gets in.
        SetMovieTimeScale(storage.movie, source.scale);
        Track track = NewMovieTrack(storage.movie, 320 << 16, 240 << 16, 0);
        ASSERT_NE(NewTrackMedia(track, VideoMediaType, source.scale, nullptr, 0), nullptr);
        AppendSamples(track, source.samples, 0, 10);
        ASSERT_EQ(AddMovieToStorage(storage.movie, storage.dh), noErr);
        // The storage is still open here, so the save itself must have brought the samples and the
        // movie to disk.
        EXPECT_EQ(Probe(path, "stream=codec_tag_string,width,height,nb_frames"), "apcn,320,240,10\n");

        AppendSamples(track, source.samples, 0, 5);
        ASSERT_EQ(UpdateMovieInStorage(storage.movie, storage.dh), noErr);
        EXPECT_EQ(Probe(path, "stream=nb_frames"), "15\n");
    }
    for (size_t i = 0; i < 10; ++i)
        expected.push_back(source.samples[i].bytes);
    for (size_t i = 0; i < 5; ++i)
        expected.push_back(source.samples[i].bytes);

    // Reopened: the movie from the file, its storage opened for writing, more samples, saved again.
    {
        OpenMovie reopened(path);
        ASSERT_EQ(reopened.err, noErr);
        Handle ref = DataRefOf(path);
        DataHandler dh = nullptr;
        // The reopened movie does not bring along a storage open for writing, so one is opened for
        // the same file and passed to the save. It has to be closed by hand, as no Storage object
        // owns it.
        ASSERT_EQ(OpenMovieStorage(ref, AliasDataHandlerSubType, kDataHCanRead | kDataHCanWrite, &dh), noErr);
        DisposeHandle(ref);
        Track track = GetMovieIndTrack(reopened.movie, 1);
        AppendSamples(track, source.samples, 7, 10);
        ASSERT_EQ(UpdateMovieInStorage(reopened.movie, dh), noErr);
        ASSERT_EQ(CloseMovieStorage(dh), noErr);
    }
    for (size_t i = 7; i < 10; ++i)
        expected.push_back(source.samples[i].bytes);

    EXPECT_EQ(Probe(path, "stream=nb_frames"), "18\n");
    // The expected length counts on all source samples having the duration of the first.
    EXPECT_EQ(Probe(path, "stream=duration_ts"), std::to_string(18 * source.samples[0].duration) + "\n");
    OpenMovie final(path);
    ASSERT_EQ(final.err, noErr);
    EXPECT_EQ(BytesOf(SamplesOf(GetTrackMedia(GetMovieIndTrack(final.movie, 1)))), expected);
    std::vector<std::string> atoms = TopLevelAtoms(path);
    // Earlier saves must not leave a second movie atom behind, since a reader would not know which
    // one counts.
    EXPECT_EQ(std::count(atoms.begin(), atoms.end(), "moov"), 1) << testing::PrintToString(atoms);
    EXPECT_EQ(atoms.front(), "ftyp");
}

// Bytes of the top-level atoms of each type.
std::map<std::string, uint64_t> TopLevelBytes(const std::string& path)
{
    // Walks the atoms as TopLevelAtoms does but adds up their sizes by type, headers included.
    std::vector<uint8_t> bytes = ReadAll(path);
    std::map<std::string, uint64_t> out;
    size_t pos = 0;
    while (pos + 8 <= bytes.size())
    {
        uint64_t size = (uint64_t(bytes[pos]) << 24) | (uint64_t(bytes[pos + 1]) << 16) |
                        (uint64_t(bytes[pos + 2]) << 8) | bytes[pos + 3];
        const std::string type(reinterpret_cast<const char*>(bytes.data() + pos + 4), 4);
        if (size == 1)
        {
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = (size << 8) | bytes[pos + 8 + size_t(i)];
        }
        if (size == 0)
            size = bytes.size() - pos;
        if (size < 8)
            break;
        out[type] += size;
        pos += size;
    }
    return out;
}

// Saved again and again with samples in between, the movie's header takes turns between two slots: the file
// always holds one movie of every sample so far, and the space earlier headers leave stays a few headers'
// worth however many saves there were.
TEST(MovieStorage, RepeatedSavesReuseTwoHeaderSlotsInTurn)
{
    ProResSource source;
    ASSERT_EQ(source.samples.size(), 10u);
    const std::string path = source.folder.File("saved-often.mov");
    Storage storage(path);
    ASSERT_EQ(storage.err, noErr);
    SetMovieTimeScale(storage.movie, source.scale);
    Track track = NewMovieTrack(storage.movie, 320 << 16, 240 << 16, 0);
    ASSERT_NE(NewTrackMedia(track, VideoMediaType, source.scale, nullptr, 0), nullptr);
    const int saves = 40;
    uint64_t largestHeader = 0;
    for (int save = 1; save <= saves; ++save)
    {
        SCOPED_TRACE("save " + std::to_string(save));
        // Adds one sample per round and wraps around the ten sources: save 9 takes sample 9, save
        // 10 takes sample 0 again.
        AppendSamples(track, source.samples, size_t(save % 10), size_t(save % 10) + 1);
        // The first save adds the movie to the storage; the later ones update the movie that is
        // already there.
        ASSERT_EQ(save == 1 ? AddMovieToStorage(storage.movie, storage.dh)
                            : UpdateMovieInStorage(storage.movie, storage.dh),
                  noErr);
        const std::map<std::string, uint64_t> atoms = TopLevelBytes(path);
        // A map holds a type once, so this shows that a movie atom is present. How many there are
        // is counted after the loop.
        ASSERT_EQ(atoms.count("moov"), 1u);
        largestHeader = std::max(largestHeader, atoms.at("moov"));
        const uint64_t free = atoms.count("free") ? atoms.at("free") : 0;
        // The limit follows the largest header, as headers grow with the sample count. With
        // headers of 2000 bytes it is 8 * 2000 + 64 = 16064, and it does not rise with the number
        // of saves.
        EXPECT_LE(free, 8 * largestHeader + 64);
        OpenMovie saved(path);
        ASSERT_EQ(saved.err, noErr);
        // One sample is added per save, so the file just written must hold as many samples as
        // there have been saves.
        EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(GetMovieIndTrack(saved.movie, 1))), save);
    }
    std::vector<std::string> atoms = TopLevelAtoms(path);
    EXPECT_EQ(std::count(atoms.begin(), atoms.end(), "moov"), 1) << testing::PrintToString(atoms);
    EXPECT_EQ(Probe(path, "stream=nb_frames"), std::to_string(saves) + "\n");
}

TEST(MovieStorage, ConsecutiveSamplesOfOneMediaShareAChunkUntilAnotherMediaWrites)
{
    ProResSource source;
    ASSERT_GE(source.samples.size(), 4u);
    std::string path = source.folder.File("chunks.mov");
    Storage storage(path);
    ASSERT_EQ(storage.err, noErr);
    Track a = NewMovieTrack(storage.movie, 320 << 16, 240 << 16, 0);
    Track b = NewMovieTrack(storage.movie, 320 << 16, 240 << 16, 0);
    Media ma = NewTrackMedia(a, VideoMediaType, source.scale, nullptr, 0);
    Media mb = NewTrackMedia(b, VideoMediaType, source.scale, nullptr, 0);
    // The order of writes is a, a, b, b, a. The first two share a chunk, the samples of the other
    // media come behind them, and the last one of the first media can no longer join its old
    // chunk.
    ASSERT_EQ(AddSample(ma, source.samples[0]), noErr);
    ASSERT_EQ(AddSample(ma, source.samples[1]), noErr);
    // The first sample of this media is not sync and has no offset; the second is sync and is
    // displayed one sample duration later. That gives the tables checked below.
    ASSERT_EQ(AddSample(mb, source.samples[2], 0, mediaSampleNotSync), noErr);
    ASSERT_EQ(AddSample(mb, source.samples[3], source.samples[0].duration), noErr);
    ASSERT_EQ(AddSample(ma, source.samples[2]), noErr);
    for (Track t : {a, b})
        ASSERT_EQ(InsertMediaIntoTrack(t, 0, 0, GetMediaDuration(GetTrackMedia(t)), 0x10000), noErr);
    ASSERT_EQ(AddMovieToStorage(storage.movie, storage.dh), noErr);

    QTFile::MovieModel model;
    ASSERT_TRUE(QTFile::ReadMovieFile(path, model).Ok());
    ASSERT_EQ(model.tracks.size(), 2u);
    const QTFile::SampleTable& ta = model.tracks[0].media.sampleTable;
    const QTFile::SampleTable& tb = model.tracks[1].media.sampleTable;
    ASSERT_EQ(ta.chunkOffsets.size(), 2u);
    // Entries are written only where the number of samples per chunk changes. Chunk 1 has two and
    // chunk 2 has one, hence two entries.
    ASSERT_EQ(ta.sampleToChunk.size(), 2u);
    EXPECT_EQ(ta.sampleToChunk[0].samplesPerChunk, 2u);
    EXPECT_EQ(ta.sampleToChunk[1].samplesPerChunk, 1u);
    // All samples of the first track are sync and displayed at their decode time, so neither table
    // is written.
    EXPECT_FALSE(ta.hasSyncSamples);
    EXPECT_FALSE(ta.hasCompositionOffsets);
    ASSERT_EQ(tb.chunkOffsets.size(), 1u);
    // The second track's chunk begins exactly where the first track's two samples end.
    EXPECT_EQ(tb.chunkOffsets[0],
              ta.chunkOffsets[0] + source.samples[0].bytes.size() + source.samples[1].bytes.size());
    EXPECT_TRUE(tb.hasSyncSamples);
    // Sample numbers start at 1, so 2 is the only sync sample, the second one added.
    EXPECT_EQ(tb.syncSamples, std::vector<uint32_t>{2});
    ASSERT_TRUE(tb.hasCompositionOffsets);
    ASSERT_EQ(tb.compositionOffsets.size(), 2u);
    EXPECT_EQ(tb.compositionOffsets[0].offset, 0);
    EXPECT_EQ(tb.compositionOffsets[1].offset, int32_t(source.samples[0].duration));
    // One description for equal handles.
    EXPECT_EQ(ta.descriptions.size(), 1u);
    EXPECT_EQ(Probe(path, "stream=nb_frames"), "3\n2\n");
}

TEST(MovieStorage, APreferredChunkSizeStartsANewChunkWhenTheNextSampleWouldPassIt)
{
    ProResSource source;
    ASSERT_GE(source.samples.size(), 5u);
    std::string path = source.folder.File("sized-chunks.mov");
    Storage storage(path);
    Track track = NewMovieTrack(storage.movie, 320 << 16, 240 << 16, 0);
    Media media = NewTrackMedia(track, VideoMediaType, source.scale, nullptr, 0);
    // Room for two of these samples, not three.
    size_t largest = 0;
    for (size_t i = 0; i < 5; ++i)
        largest = std::max(largest, source.samples[i].bytes.size());
    // The limit is two and a half times the largest sample. With a largest of 1000 bytes it is
    // 2500: two samples need at most 2000, three of nearly that size need about 3000. This relies
    // on the samples being similar in size.
    ASSERT_EQ(SetMediaPreferredChunkSize(media, long(largest * 2 + largest / 2)), noErr);
    AppendSamples(track, source.samples, 0, 5);
    ASSERT_EQ(AddMovieToStorage(storage.movie, storage.dh), noErr);
    QTFile::MovieModel model;
    ASSERT_TRUE(QTFile::ReadMovieFile(path, model).Ok());
    const QTFile::SampleTable& t = model.tracks[0].media.sampleTable;
    // Five samples, two to a chunk, make chunks of 2, 2 and 1. The first two chunks share an
    // entry, so the second entry starts at chunk 3.
    EXPECT_EQ(t.chunkOffsets.size(), 3u);
    ASSERT_EQ(t.sampleToChunk.size(), 2u);
    EXPECT_EQ(t.sampleToChunk[0].samplesPerChunk, 2u);
    EXPECT_EQ(t.sampleToChunk[1].firstChunk, 3u);
    EXPECT_EQ(t.sampleToChunk[1].samplesPerChunk, 1u);
    EXPECT_EQ(SetMediaPreferredChunkSize(media, -1), paramErr);
}

TEST(MovieStorage, SamplesOfAMediaInAnotherFileGoToThatFile)
{
    ProResSource source;
    std::string path = source.folder.File("reference.mov");
    std::string data = source.folder.File("samples.dat");
    // The file already holds 4 bytes, which lets the test see that samples are added behind them
    // and do not replace them.
    ASSERT_TRUE(WriteFile(data, {1, 2, 3, 4}));
    {
        Storage storage(path);
        Track track = NewMovieTrack(storage.movie, 320 << 16, 240 << 16, 0);
        Handle ref = DataRefOf(data);
        // The data reference given here sends the media's samples to the other file, while the
        // movie atom still goes to the storage.
        ASSERT_NE(NewTrackMedia(track, VideoMediaType, source.scale, ref, AliasDataHandlerSubType), nullptr);
        DisposeHandle(ref);
        AppendSamples(track, source.samples, 0, 3);
        ASSERT_EQ(AddMovieToStorage(storage.movie, storage.dh), noErr);
    }
    size_t total = 4;
    for (size_t i = 0; i < 3; ++i)
        total += source.samples[i].bytes.size();
    EXPECT_EQ(ReadAll(data).size(), total);
    OpenMovie movie(path);
    ASSERT_EQ(movie.err, noErr);
    Media media = GetTrackMedia(GetMovieIndTrack(movie.movie, 1));
    long attributes = -1;
    OSType type = 0;
    ASSERT_EQ(GetMediaDataRef(media, 1, nullptr, &type, &attributes), noErr);
    EXPECT_EQ(type, AliasDataHandlerSubType);
    // No self-reference flag is set, so the media does not live in the movie's own file.
    EXPECT_EQ(attributes, 0);
    std::vector<Sample> back = SamplesOf(media);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2].bytes, source.samples[2].bytes);
}

TEST(MovieStorage, FlattenCopiesOnlyWhatTheEditsPlayWithTheMovieAheadOfTheData)
{
    ProResSource source;
    std::string path = source.folder.File("flat.mov");
    OpenMovie movie(source.path);
    ASSERT_EQ(movie.err, noErr);
    TimeValue duration = GetMovieDuration(movie.movie);
    // Multiplying before dividing loses less to rounding. Of ten equal samples this removes 0 to
    // 2.
    ASSERT_EQ(DeleteMovieSegment(movie.movie, 0, duration * 3 / 10), noErr);
    // The start comes from the movie's present length, which the first delete has shortened.
    // Sample 9 goes, and samples 3 to 8 stay.
    ASSERT_EQ(DeleteMovieSegment(movie.movie, GetMovieDuration(movie.movie) - duration / 10, duration / 10),
              noErr);
    Handle ref = DataRefOf(path);
    Movie flat = FlattenMovieDataToDataRef(
        movie.movie, flattenAddMovieToDataFork | flattenForceMovieResourceBeforeMovieData, ref,
        AliasDataHandlerSubType, 0, 0, kCreate);
    DisposeHandle(ref);
    ASSERT_NE(flat, nullptr) << GetMoviesError();
    // Counts the samples of the media, not of the edits: the four that are not played must not be
    // copied at all.
    EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(GetMovieIndTrack(flat, 1))), 6);
    DisposeMovie(flat);
    EXPECT_EQ(Probe(path, "stream=codec_tag_string,nb_frames"), "apcn,6\n");
    std::vector<std::string> atoms = TopLevelAtoms(path);
    ASSERT_GE(atoms.size(), 3u);
    // The movie atom must come before the sample data, as the flag asked, right behind the file
    // type.
    EXPECT_EQ(std::vector<std::string>(atoms.begin(), atoms.begin() + 3),
              (std::vector<std::string>{"ftyp", "moov", "mdat"}));
    // Every sample is in the new file: it plays with the source gone.
    std::filesystem::remove(source.path);
    OpenMovie alone(path);
    ASSERT_EQ(alone.err, noErr);
    std::vector<Sample> samples = SamplesOf(GetTrackMedia(GetMovieIndTrack(alone.movie, 1)));
    ASSERT_EQ(samples.size(), 6u);
    // The expected bytes were read into memory at the start, so they are still there after the
    // source file has been removed.
    EXPECT_EQ(samples[0].bytes, source.samples[3].bytes);
    EXPECT_EQ(samples[5].bytes, source.samples[8].bytes);
}

TEST(MovieStorage, FlattenOntoItsOwnFileIsRefusedAndLeavesItWhole)
{
    ProResSource source;
    std::vector<uint8_t> before = ReadAll(source.path);
    OpenMovie movie(source.path);
    Handle ref = DataRefOf(source.path);
    // The flags ask for a file at the path to be replaced, which here would destroy the data that
    // is being copied. The call must refuse before it touches the file.
    EXPECT_EQ(FlattenMovieDataToDataRef(movie.movie, 0, ref, AliasDataHandlerSubType, 0, 0, kCreate),
              nullptr);
    DisposeHandle(ref);
    EXPECT_EQ(GetMoviesError(), paramErr);
    EXPECT_EQ(ReadAll(source.path), before);
}

struct StorageFailure
{
    const char* name;
    std::string path;
    long flags;
    OSErr expected;
};

TEST(MovieStorage, FailuresOfTheDiskAndOfPathsComeBackAsTheirCodes)
{
    TempDir folder;
    std::string existing = folder.File("existing.mov");
    ASSERT_TRUE(WriteFile(existing, {9, 9, 9}));
    std::filesystem::create_directory(folder.File("sub"));
    // The first three cases use the flag that replaces files, so they show that it does not reach
    // beyond regular files. The last leaves it out, and the existing file must stay.
    const StorageFailure cases[] = {
        // A device (or any other file that is not a regular one) is never written or replaced.
        {"device", "/dev/full", kCreate, notAFileErr},
        {"folder", folder.File("sub"), kCreate, notAFileErr},
        {"missing folder", folder.File("no/such/folder.mov"), kCreate, fnfErr},
        {"existing file kept", existing, createMovieFileDontCreateResFile, dupFNErr},
    };
    for (const StorageFailure& c : cases)
    {
        SCOPED_TRACE(c.name);
        Storage storage(c.path, c.flags);
        EXPECT_EQ(storage.err, c.expected);
        // A failed creation must leave both results null; the Storage destructor counts on that
        // for the handler.
        EXPECT_EQ(storage.movie, nullptr);
        EXPECT_EQ(storage.dh, nullptr);
    }
    // Looks at the paths once more after all cases: error codes alone would not show that
    // something had been deleted or overwritten.
    EXPECT_EQ(ReadAll(existing), (std::vector<uint8_t>{9, 9, 9}));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
    EXPECT_TRUE(std::filesystem::is_directory(folder.File("sub")));
}

TEST(MovieStorage, SymbolicLinksAtThePathAreFollowedAndKept)
{
    struct LinkCase
    {
        const char* name;
        const char* at;      // the link's name in the folder
        const char* link;    // what it names, relative to the folder
        const char* written; // the file that holds the new movie, empty when the storage is refused
        OSErr expected;
    };
    TempDir folder;
    std::filesystem::create_directory(folder.File("sub"));
    ASSERT_TRUE(WriteFile(folder.File("sub/old.mov"), {7, 7, 7}));
    // A link to a link, for the case that needs more than one step to reach the file.
    ASSERT_EQ(::symlink("sub/old.mov", folder.File("hop.mov").c_str()), 0);
    const LinkCase cases[] = {
        {"to a file", "link.mov", "sub/old.mov", "sub/old.mov", noErr},
        {"to a link to a file", "link.mov", "hop.mov", "sub/old.mov", noErr},
        {"to nothing yet", "link.mov", "sub/fresh.mov", "sub/fresh.mov", noErr},
        {"to a folder", "link.mov", "sub", "", notAFileErr},
        {"to itself", "loop.mov", "loop.mov", "", ioErr},
        {"into a missing folder", "link.mov", "none/x.mov", "", fnfErr},
    };
    for (const LinkCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File(c.at);
        // A relative target is resolved from the folder that holds the link, so it does not depend
        // on the working directory.
        ASSERT_EQ(::symlink(c.link, path.c_str()), 0);
        {
            // The default flags replace an existing file, which must happen to the file at the end
            // of the links and not to the link. The inner scope closes the storage before the file
            // is examined.
            Storage storage(path);
            EXPECT_EQ(storage.err, c.expected);
        }
        EXPECT_EQ(std::filesystem::read_symlink(path).string(), c.link) << "the link stays as it was";
        if (*c.written)
        {
            // The old content was three bytes of 7, so an ftyp atom at the front shows that the
            // movie went to the target.
            EXPECT_EQ(TopLevelAtoms(folder.File(c.written)).front(), "ftyp");
        }
        // Removes the link and not its target, so that the next case can use the same name.
        std::filesystem::remove(path);
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder.File("sub")));
    EXPECT_EQ(std::filesystem::read_symlink(folder.File("hop.mov")).string(), "sub/old.mov");
}

TEST(MovieStorage, SamplesForAFullDiskFailWithoutLosingWhatWasSaved)
{
    // A storage file whose handler writes to /dev/full: the movie is made elsewhere, then its samples
    // are refused, and nothing already in the movie changes.
    ProResSource source;
    std::string path = source.folder.File("kept.mov");
    Storage storage(path);
    Track track = NewMovieTrack(storage.movie, 320 << 16, 240 << 16, 0);
    Handle ref = DataRefOf("/dev/full");
    Media media = NewTrackMedia(track, VideoMediaType, source.scale, ref, AliasDataHandlerSubType);
    DisposeHandle(ref);
    ASSERT_NE(media, nullptr);
    // On Linux each write to this device fails as if the disk were full, and that must come back
    // as dskFulErr.
    EXPECT_EQ(AddSample(media, source.samples[0]), dskFulErr);
    // The sample must not be recorded when its bytes could not be written, or the media would
    // refer to data that does not exist.
    EXPECT_EQ(GetMediaSampleCount(media), 0);
}

struct PathCase
{
    const char* name;
    std::u16string text;
    long style;
    OSErr expected;
    const char* path; // the full path it names
};

// UniChar and char16_t are both 16 bits wide, so the text is passed on as it is. The length counts
// UTF-16 units, not characters. The caller has to release the string.
CFStringRef MakeString(const std::u16string& text)
{
    return CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(text.data()),
                                        CFIndex(text.size()));
}

std::string PathOf(Handle ref)
{
    CFStringRef path = nullptr;
    if (QTGetDataReferenceFullPathCFString(ref, AliasDataHandlerSubType, kQTPOSIXPathStyle, &path) != noErr)
        return "<none>";
    // Sized in UTF-16 units, the count that CFStringGetLength returns and CFStringGetCharacters
    // fills in.
    std::vector<UniChar> units(size_t(CFStringGetLength(path)));
    CFStringGetCharacters(path, CFRange{0, CFIndex(units.size())}, units.data());
    char buffer[512];
    CFStringGetCString(path, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(path);
    EXPECT_EQ(units.size(), std::u16string(units.begin(), units.end()).size());
    return buffer;
}

TEST(DataReferencesFromText, PathStylesAndURLsNameTheFilesTheySay)
{
    // The Windows style turns backslashes into slashes but refuses a drive letter, which has no
    // counterpart here. The accented letters are one UTF-16 unit each and two bytes each in UTF-8.
    const PathCase cases[] = {
        {"posix", u"/tmp/kestrel/a.mov", kQTPOSIXPathStyle, noErr, "/tmp/kestrel/a.mov"},
        {"windows separators", u"/tmp\\kestrel\\b.mov", kQTWindowsPathStyle, noErr, "/tmp/kestrel/b.mov"},
        {"windows drive letter", u"C:\\media\\c.mov", kQTWindowsPathStyle, bdNamErr, "<none>"},
        {"non-ascii", u"/tmp/kestrel/\u00e9t\u00e9.mov", kQTPOSIXPathStyle, noErr,
         "/tmp/kestrel/\xc3\xa9t\xc3\xa9.mov"},
    };
    for (const PathCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFStringRef text = MakeString(c.text);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(CFStringGetLength(text), CFIndex(c.text.size()));
        Handle ref = nullptr;
        OSType type = 0;
        EXPECT_EQ(QTNewDataReferenceFromFullPathCFString(text, c.style, 0, &ref, &type), c.expected);
        CFRelease(text);
        // The type and the reference are examined only after success; for a refused path the error
        // code is the whole result.
        if (c.expected == noErr)
        {
            EXPECT_EQ(type, AliasDataHandlerSubType);
            EXPECT_EQ(PathOf(ref), c.path);
        }
        DisposeHandle(ref);
    }

    const char* file = "/tmp/kestrel/url.mov";
    // The last argument says that the path is not a folder.
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(file),
                                                           CFIndex(std::strlen(file)), false);
    Handle ref = nullptr;
    OSType type = 0;
    ASSERT_EQ(QTNewDataReferenceFromCFURL(url, 0, &ref, &type), noErr);
    CFRelease(url);
    EXPECT_EQ(PathOf(ref), file);
    DisposeHandle(ref);

    // A self reference names no file.
    Handle self = NewHandle(0);
    CFStringRef none = nullptr;
    EXPECT_NE(QTGetDataReferenceFullPathCFString(self, AliasDataHandlerSubType, kQTPOSIXPathStyle, &none),
              noErr);
    // On failure the output must stay null, so that a caller does not release a string it never
    // got.
    EXPECT_EQ(none, nullptr);
    DisposeHandle(self);
}
} // namespace
