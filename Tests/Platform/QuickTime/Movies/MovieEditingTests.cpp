// Editing new movies: edit lists from inserts and deletes, track references and disposing tracks, user
// data, text and timecode media, and sample tables of samples placed by the caller; every result saved and
// read back from the file.
#include "WriterTestSupport.h"

#include "QuickTime/MovieFile/MovieFileReader.h"

#include <gtest/gtest.h>

namespace
{
using namespace WriterTest;

// A new movie in storage at movie scale 600 with one video track whose media (scale 600) holds ten
// 4-byte samples of 60 units each.
class NewMovie : public ::testing::Test
{
protected:
    // Creates the movie file and its first track before each test body.
    // createMovieFileDeleteCurFile lets it replace a file already at the path. If creation fails,
    // the ASSERT leaves SetUp early and googletest skips the test body.
    void SetUp() override
    {
        mPath = mFolder.File("edited.mov");
        Handle ref = DataRefOf(mPath);
        ASSERT_EQ(CreateMovieStorage(ref, AliasDataHandlerSubType, 0, 0, createMovieFileDeleteCurFile, &mDh,
                                     &mMovie),
                  noErr);
        DisposeHandle(ref);
        // Ten samples of 60 units make 600 media units, one second at scale 600. Nothing is
        // inserted into the track here, so it has media but no edits until a test calls
        // InsertMediaIntoTrack.
        mTrack = AddVideoTrack(10);
    }
    void TearDown() override
    {
        CloseMovieStorage(mDh);
        DisposeMovie(mMovie);
    }

    Track AddVideoTrack(int samples)
    {
        // Width and height are 16.16 fixed-point numbers, so 2 << 16 is 2 pixels. The null data
        // reference given to the media below places its samples in the movie's own storage.
        Track track = NewMovieTrack(mMovie, 2 << 16, 2 << 16, 0);
        Media media = NewTrackMedia(track, VideoMediaType, 600, nullptr, 0);
        Handle desc = VideoDescription();
        for (int i = 0; i < samples; ++i)
        {
            // The first byte is the sample's index, which tells the samples of a track apart. The
            // check below is an EXPECT because this function returns a Track, and ASSERT only
            // compiles in functions that return void.
            uint8_t bytes[4] = {uint8_t(i), 1, 2, 3};
            EXPECT_EQ(AddMediaSample2(media, bytes, 4, 60, 0, reinterpret_cast<SampleDescriptionHandle>(desc),
                                      1, 0, nullptr),
                      noErr);
        }
        DisposeHandle(desc);
        return track;
    }

    // Returns a new handle that the caller has to dispose of. idSize must equal the size of the
    // block, since a reader uses it to find where the description ends.
    static Handle VideoDescription()
    {
        Handle desc = NewHandleClear(kImageDescriptionStoredSize);
        auto* image = reinterpret_cast<ImageDescription*>(*desc);
        image->idSize = kImageDescriptionStoredSize;
        image->cType = FOUR_CHAR_CODE("raw ");
        image->dataRefIndex = 1;
        image->width = 2;
        image->height = 2;
        // In QuickTime image descriptions depth 40 means 8-bit grey, so a frame of 2 by 2 pixels
        // takes exactly the 4 bytes that each sample holds.
        image->depth = 40;
        image->clutID = -1;
        return desc;
    }

    // Saves the movie and parses the file again, so that tests compare what is on disk and not the
    // state in memory. Failures here are not fatal and can hand back an empty model, so check the
    // track count before indexing into it.
    QTFile::MovieModel Saved()
    {
        QTFile::MovieModel model;
        EXPECT_EQ(UpdateMovieInStorage(mMovie, mDh), noErr);
        QTFile::MovieFileError error = QTFile::ReadMovieFile(mPath, model);
        EXPECT_TRUE(error.Ok()) << error.detail;
        return model;
    }

    TempDir mFolder;
    std::string mPath;
    DataHandler mDh = nullptr;
    Movie mMovie = nullptr;
    Track mTrack = nullptr;
};

// One expected entry of an edit list. The duration counts movie units and mediaTime counts media
// units; a mediaTime of -1 marks an empty edit, a stretch of the track in which nothing plays.
struct Edit
{
    uint64_t duration;
    int64_t mediaTime;
};

struct EditCase
{
    const char* name;
    std::function<void(Track, Movie)> edit;
    std::vector<Edit> edits;
    // The sum of the edit durations in movie units, 300 + 240 = 540 for the case with a gap. With
    // a single track in the movie it is the track's duration too.
    uint64_t movieDuration;
};

TEST_F(NewMovie, InsertsAndDeletesMakeTheEditListsTheySay)
{
    // InsertMediaIntoTrack takes the track position in movie units, the media start and length in
    // media units, and the rate in 16.16, where 0x10000 is 1.0 and 0x8000 is 0.5. At half rate 300
    // media units last 300 / 0.5 = 600. Inserting at 300 into an empty track first makes an empty
    // edit of 300.
    const EditCase cases[] = {
        {"whole media", [](Track t, Movie) { InsertMediaIntoTrack(t, 0, 0, 600, 0x10000); }, {{600, 0}}, 600},
        {"after a gap",
         [](Track t, Movie) { InsertMediaIntoTrack(t, 300, 120, 240, 0x10000); },
         {{300, -1}, {240, 120}},
         540},
        {"into the middle of an edit",
         [](Track t, Movie)
         {
             InsertMediaIntoTrack(t, 0, 0, 600, 0x10000);
             // Splits the first edit at 120 and pushes its rest back: 120 units from media time 0,
             // the 60 new ones, then the remaining 600 - 120 = 480 from media time 120.
             InsertMediaIntoTrack(t, 120, 0, 60, 0x10000);
         },
         {{120, 0}, {60, 0}, {480, 120}},
         660},
        {"half rate plays twice as long",
         [](Track t, Movie) { InsertMediaIntoTrack(t, 0, 0, 300, 0x8000); },
         {{600, 0}},
         600},
        {"track segment deleted from the middle",
         [](Track t, Movie)
         {
             InsertMediaIntoTrack(t, 0, 0, 600, 0x10000);
             // The arguments are start and length, so 60 to 180 goes. What stays is 60 units from
             // media time 0 and 600 - 180 = 420 from media time 180.
             DeleteTrackSegment(t, 60, 120);
         },
         {{60, 0}, {420, 180}},
         480},
        {"movie segment deleted from both ends",
         [](Track t, Movie m)
         {
             InsertMediaIntoTrack(t, 0, 0, 600, 0x10000);
             DeleteMovieSegment(m, 0, 100);
             // Positions refer to the movie as the first delete left it, 500 units long. Removing
             // 400 to 500 of that leaves 400 units that start at media time 100.
             DeleteMovieSegment(m, 400, 100);
         },
         {{400, 100}},
         400},
        {"in a finer movie scale",
         [](Track t, Movie m)
         {
             SetMovieTimeScale(m, 30000);
             // Position 15000 is half a second at scale 30000. The length stays in media units:
             // 600 of them are one second, which becomes an edit of 30000 movie units.
             InsertMediaIntoTrack(t, 15000, 0, 600, 0x10000);
         },
         {{15000, -1}, {30000, 0}},
         45000},
    };
    for (const EditCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh track for each case; the earlier ones are disposed.
        while (GetMovieTrackCount(mMovie) > 0)
            DisposeMovieTrack(GetMovieIndTrack(mMovie, 1));
        // The finer scale case changes the movie's scale, so it is set back before the next track
        // is made and the cases do not depend on their order.
        SetMovieTimeScale(mMovie, 600);
        // The loop above also disposes of the fixture's own track in the first case. From then on
        // mTrack no longer names a track of the movie and must not be used in this test.
        Track track = AddVideoTrack(10);
        c.edit(track, mMovie);
        QTFile::MovieModel model = Saved();
        ASSERT_EQ(model.tracks.size(), 1u);
        const QTFile::TrackModel& t = model.tracks[0];
        // Fatal on purpose, because the loop below indexes both lists by the expected count.
        ASSERT_EQ(t.edits.size(), c.edits.size());
        for (size_t i = 0; i < c.edits.size(); ++i)
        {
            EXPECT_EQ(t.edits[i].trackDuration, c.edits[i].duration) << i;
            EXPECT_EQ(t.edits[i].mediaTime, c.edits[i].mediaTime) << i;
        }
        // The movie header and the track header both count in movie units, so one number serves
        // for the two. The last check compares the movie in memory with what was written.
        EXPECT_EQ(model.header.duration, c.movieDuration);
        EXPECT_EQ(t.header.duration, c.movieDuration);
        EXPECT_EQ(GetMovieDuration(mMovie), TimeValue(c.movieDuration));
    }
}

TEST_F(NewMovie, DisposingATrackDropsTheReferencesToIt)
{
    Track second = AddVideoTrack(2);
    Track third = AddVideoTrack(2);
    long index = 0;
    // Indexes start at 1 and run separately for each reference type. The two timecode references
    // get 1 and 2, and the first chapter reference starts again at 1.
    ASSERT_EQ(AddTrackReference(mTrack, second, kTrackReferenceTimeCode, &index), noErr);
    EXPECT_EQ(index, 1);
    ASSERT_EQ(AddTrackReference(mTrack, third, kTrackReferenceTimeCode, &index), noErr);
    EXPECT_EQ(index, 2);
    ASSERT_EQ(AddTrackReference(mTrack, third, kTrackReferenceChapterList, &index), noErr);
    EXPECT_EQ(index, 1);
    // A track may not refer to itself.
    EXPECT_EQ(AddTrackReference(mTrack, mTrack, kTrackReferenceChapterList, &index), paramErr);

    QTFile::MovieModel model = Saved();
    ASSERT_EQ(model.tracks.size(), 3u);
    // The file stores track IDs, not positions. The fixture's track took ID 1, so the two tracks
    // added here are 2 and 3, listed in the order they were referred to.
    EXPECT_EQ(model.tracks[0].FindReference(kTrackReferenceTimeCode)->trackIds,
              (std::vector<uint32_t>{2, 3}));

    DisposeMovieTrack(third);
    EXPECT_EQ(GetMovieTrackCount(mMovie), 2);
    // The timecode list shrinks from two entries to one and the second track keeps index 1. The
    // chapter list named only the disposed track, so it becomes empty.
    EXPECT_EQ(GetTrackReferenceCount(mTrack, kTrackReferenceTimeCode), 1);
    EXPECT_EQ(GetTrackReference(mTrack, kTrackReferenceTimeCode, 1), second);
    EXPECT_EQ(GetTrackReferenceCount(mTrack, kTrackReferenceChapterList), 0);
    model = Saved();
    ASSERT_EQ(model.tracks.size(), 2u);
    EXPECT_EQ(model.tracks[0].FindReference(kTrackReferenceTimeCode)->trackIds, std::vector<uint32_t>{2});
    // A reference type with no tracks left is not written as an empty list; it is absent from the
    // file.
    EXPECT_EQ(model.tracks[0].FindReference(kTrackReferenceChapterList), nullptr);
    // IDs are not handed out again: after tracks 1, 2 and 3 the next is 4, although track 3 is
    // gone.
    EXPECT_EQ(model.header.nextTrackId, 4u);
    // A disposed track is refused from then on.
    EXPECT_EQ(GetTrackMedia(third), nullptr);
    // GetTrackMedia can only return null, so the reason has to be read right after it, before
    // another call sets the error anew.
    EXPECT_EQ(GetMoviesError(), invalidTrack);
}

TEST_F(NewMovie, UserDataIsAddedReplacedAndRemovedByTypeAndIndex)
{
    UserData movieData = GetMovieUserData(mMovie);
    UserData trackData = GetTrackUserData(mTrack);
    Handle fiel = HandleOf({0x46, 0x49, 0x45, 0x4C, 0, 1});
    // The handle is disposed of right after this call and well before the save, so the saved bytes
    // checked below must come from storage that belongs to the movie.
    ASSERT_EQ(AddUserData(movieData, fiel, FOUR_CHAR_CODE("FIEL")), noErr);
    DisposeHandle(fiel);
    char first[] = "first", second[] = "Chapter Track", third[] = "third";
    // Index 0 addresses the first item of the type: it adds one when there is none and replaces it
    // when there is. An index one past the last item appends, as 2 does here. Index 4 with two
    // items would leave a gap and is refused.
    ASSERT_EQ(SetUserDataItem(trackData, first, 5, FOUR_CHAR_CODE("name"), 0), noErr);
    ASSERT_EQ(SetUserDataItem(trackData, third, 5, FOUR_CHAR_CODE("name"), 2), noErr);
    ASSERT_EQ(SetUserDataItem(trackData, second, 13, FOUR_CHAR_CODE("name"), 0), noErr); // replaces the first
    EXPECT_EQ(SetUserDataItem(trackData, third, 5, FOUR_CHAR_CODE("name"), 4), userDataItemNotFound);
    EXPECT_EQ(CountUserDataType(trackData, FOUR_CHAR_CODE("name")), 2);
    ASSERT_EQ(RemoveUserData(trackData, FOUR_CHAR_CODE("name"), 2), noErr);
    // The call before removed the second of two items, so index 2 no longer exists and the same
    // call now fails. Only the replaced first item is left to be saved.
    EXPECT_EQ(RemoveUserData(trackData, FOUR_CHAR_CODE("name"), 2), userDataItemNotFound);

    QTFile::MovieModel model = Saved();
    ASSERT_EQ(model.userData.size(), 1u);
    EXPECT_EQ(model.userData[0].type, FOUR_CHAR_CODE("FIEL"));
    EXPECT_EQ(model.userData[0].data, (std::vector<uint8_t>{0x46, 0x49, 0x45, 0x4C, 0, 1}));
    ASSERT_EQ(model.tracks[0].userData.size(), 1u);
    // The size passed in was 13, the length of the text without a terminating null, and just those
    // 13 bytes are stored.
    EXPECT_EQ(std::string(model.tracks[0].userData[0].data.begin(), model.tracks[0].userData[0].data.end()),
              "Chapter Track");
}

TEST_F(NewMovie, TextSamplesAreALengthAndTheTextInATextTrack)
{
    Track track = NewMovieTrack(mMovie, 0, 0, 0);
    Media media = NewTrackMedia(track, TextMediaType, 600, nullptr, 0);
    ASSERT_NE(media, nullptr);
    RGBColor black;
    Rect box;
    TimeValue first = -1, second = -1;
    const char* chapter = "Intro";
    // The last two arguments are the sample's duration and where to return its media time. The
    // first sample lasts 1200 units from 0, so the second starts at 1200.
    ASSERT_EQ(TextMediaAddTextSample(GetMediaHandler(media), chapter, 5, 0, 0, 0, &black, &black, 0, &box, 0,
                                     0, 0, 0, &black, 1200, &first),
              noErr);
    ASSERT_EQ(TextMediaAddTextSample(GetMediaHandler(media), "A<x> T<>", 8, 0, 0, 0, &black, &black, 0, &box,
                                     0, 0, 0, 0, &black, 1, &second),
              noErr);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1200);
    // A video media's handler does not take text samples, so the call must fail.
    EXPECT_NE(TextMediaAddTextSample(GetMediaHandler(GetTrackMedia(mTrack)), "x", 1, 0, 0, 0, nullptr,
                                     nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, 1, nullptr),
              noErr);
    // The two samples last 1200 + 1 = 1201 media units, and the edit has to cover both for the
    // second chapter to play.
    ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, 1201, 0x10000), noErr);
    // The reference runs from the video track to the text track, which is how players find a
    // movie's chapters. The index is not needed, so null is passed for it.
    ASSERT_EQ(AddTrackReference(mTrack, track, kTrackReferenceChapterList, nullptr), noErr);
    InsertMediaIntoTrack(mTrack, 0, 0, 600, 0x10000);
    Saved();

    OpenMovie back(mPath);
    ASSERT_EQ(back.err, noErr);
    Track text = GetMovieIndTrackType(back.movie, 1, TextMediaType, movieTrackMediaType);
    ASSERT_NE(text, nullptr);
    std::vector<Sample> samples = SamplesOf(GetTrackMedia(text));
    ASSERT_EQ(samples.size(), 2u);
    // A text sample is a 16-bit big-endian length followed by the characters: 0, 5 and then the
    // five letters. The second sample has 8 characters, so it takes 2 + 8 = 10 bytes.
    EXPECT_EQ(samples[0].bytes, (std::vector<uint8_t>{0, 5, 'I', 'n', 't', 'r', 'o'}));
    EXPECT_EQ(samples[1].bytes.size(), 10u);
    EXPECT_EQ(samples[0].duration, 1200);
    // Referred to as chapters, the text track is what other tools read chapter titles from.
    EXPECT_EQ(Probe(mPath, "stream=codec_type,codec_tag_string"), "video,raw \ndata,text\n");
    // Each line gives the chapter's number, time base, start and end in units and in seconds, and
    // title. 1200 / 600 is 2 seconds and 1201 / 600 is 2.001667.
    EXPECT_EQ(CommandOutput("ffprobe -v error -show_chapters -of csv=p=0 " + Quoted(mPath)),
              "0,1/600,0,0.000000,1200,2.000000,Intro\n1,1/600,1200,2.000000,1201,2.001667,A<x> T<>\n");
}

TEST_F(NewMovie, TheTimecodeDisplayFlagIsKeptInTheTimecodeMediaHeader)
{
    Track track = NewMovieTrack(mMovie, 0, 0, 0);
    Media media = NewTrackMedia(track, TimeCodeMediaType, 600, nullptr, 0);
    uint8_t sample[4] = {};
    Handle desc = NewHandleClear(sizeof(TimeCodeDescription));
    auto* tc = reinterpret_cast<TimeCodeDescription*>(*desc);
    tc->descSize = sizeof(TimeCodeDescription);
    tc->dataFormat = int32_t(TimeCodeMediaType);
    tc->dataRefIndex = 1;
    // 25 units a second with 1 unit per frame gives 25 frames a second, which numFrames has to
    // agree with.
    tc->timeScale = 25;
    tc->frameDuration = 1;
    tc->numFrames = 25;
    ASSERT_EQ(AddMediaSample2(media, sample, 4, 600, 0, reinterpret_cast<SampleDescriptionHandle>(desc), 1, 0,
                              nullptr),
              noErr);
    DisposeHandle(desc);
    // The flag is first set and then cleared on the same media, so the second round shows that a
    // save also takes it away again.
    const std::pair<long, bool> cases[] = {{tcdfShowTimeCode, true}, {0, false}};
    for (auto [flags, shown] : cases)
    {
        // The third argument is a mask of the flags to change; the second holds their new values.
        // With 0 under that mask the display flag is cleared.
        ASSERT_EQ(TCSetTimeCodeFlags(GetMediaHandler(media), flags, tcdfShowTimeCode), noErr);
        QTFile::MovieModel model = Saved();
        ASSERT_EQ(model.tracks.size(), 2u);
        EXPECT_TRUE(model.tracks[1].media.infoHeader.hasTimecodeInfo);
        EXPECT_EQ((model.tracks[1].media.infoHeader.timecode.versionFlags & 1) != 0, shown);
        EXPECT_EQ(model.tracks[1].media.sampleTable.descriptions[0].timecode.timeScale, 25u);
    }
    // Timecode flags belong to timecode media, so the video track's handler refuses them.
    EXPECT_EQ(TCSetTimeCodeFlags(GetMediaHandler(GetTrackMedia(mTrack)), 0, 1), paramErr);
}

TEST_F(NewMovie, SampleTablesAddSamplesTheCallerPlacedInTheStorage)
{
    Track track = NewMovieTrack(mMovie, 2 << 16, 2 << 16, 0);
    Media media = NewTrackMedia(track, VideoMediaType, 2997, nullptr, 0);
    DataHandler dh = GetMediaDataHandler(media, 0);
    // A media made without a data reference shares the movie's storage, so bytes appended through
    // its handler land in the movie file.
    ASSERT_EQ(dh, mDh);
    std::vector<uint8_t> frames = {10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33};
    int64_t offset = -1;
    ASSERT_EQ(DataHAppend64(dh, frames.data(), &offset, frames.size()), noErr);
    int64_t size = 0;
    ASSERT_EQ(DataHGetFileSize64(dh, &size), noErr);
    // The appended block must be the last thing in the file: its offset plus 12 bytes is the
    // file's size.
    EXPECT_EQ(size, offset + int64_t(frames.size()));

    QTMutableSampleTableRef table = nullptr;
    ASSERT_EQ(QTSampleTableCreateMutable(nullptr, 2997, nullptr, &table), noErr);
    Handle desc = VideoDescription();
    QTAtomID id = 0;
    ASSERT_EQ(
        QTSampleTableAddSampleDescription(table, reinterpret_cast<SampleDescriptionHandle>(desc), 0, &id),
        noErr);
    DisposeHandle(desc);
    int64_t number = 0;
    // Adds two samples of 4 bytes and 100 units that lie one after the other, at offset and offset
    // + 4. The number returned is that of the first one added, so it is 1 here and 3 after the
    // next call.
    ASSERT_EQ(QTSampleTableAddSampleReferences(table, offset, 4, 100, 0, 2, 0, id, &number), noErr);
    EXPECT_EQ(number, 1);
    ASSERT_EQ(
        QTSampleTableAddSampleReferences(table, offset + 8, 4, 100, 0, 1, mediaSampleNotSync, id, &number),
        noErr);
    EXPECT_EQ(number, 3);
    // Samples cannot come from a table that is not there.
    EXPECT_EQ(QTSampleTableReplaceRange(table, 2, 1, nullptr, 1, 1), paramErr);
    // The second sample replaced by the third: two samples.
    ASSERT_EQ(QTSampleTableReplaceRange(table, 2, 1, table, 3, 1), noErr);
    TimeValue64 decodeTime = -1;
    // Adds three samples starting with number 1. After the replacement the table names the first,
    // third and third frame, so two samples refer to the same bytes in the file. The decode time
    // is 0 because the media was empty.
    ASSERT_EQ(AddSampleTableToMedia(media, table, 1, 3, &decodeTime), noErr);
    EXPECT_EQ(decodeTime, 0);
    QTSampleTableRelease(table);
    ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
    Saved();

    OpenMovie back(mPath);
    ASSERT_EQ(back.err, noErr);
    std::vector<Sample> samples = SamplesOf(GetTrackMedia(GetMovieIndTrack(back.movie, 2)));
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].bytes, (std::vector<uint8_t>{10, 11, 12, 13}));
    EXPECT_EQ(samples[1].bytes, (std::vector<uint8_t>{30, 31, 32, 33}));
    // The replacement took the flags along with the place of the bytes, so the copied sample is
    // marked as not sync too.
    EXPECT_EQ(samples[1].flags & mediaSampleNotSync, mediaSampleNotSync);
    EXPECT_EQ(samples[2].bytes, (std::vector<uint8_t>{30, 31, 32, 33}));
}

// The way a writer places its own samples: ask for the end, write on a 4096-byte boundary there, refer to
// the bytes; a save in between leaves the movie atom behind and the later samples in a new 'mdat'.
TEST_F(NewMovie, SamplesPlacedAtTheEndAfterASaveStayReadable)
{
    Track track = NewMovieTrack(mMovie, 2 << 16, 2 << 16, 0);
    Media media = NewTrackMedia(track, VideoMediaType, 600, nullptr, 0);
    DataHandler dh = GetMediaDataHandler(media, 0);
    Handle desc = VideoDescription();
    QTMutableSampleTableRef table = nullptr;
    ASSERT_EQ(QTSampleTableCreateMutable(nullptr, 600, nullptr, &table), noErr);
    // The description is added once, and its id stays in use for later samples, even after the
    // table has been emptied of samples.
    QTAtomID id = 0;
    ASSERT_EQ(
        QTSampleTableAddSampleDescription(table, reinterpret_cast<SampleDescriptionHandle>(desc), 0, &id),
        noErr);
    DisposeHandle(desc);
    auto place = [&](uint8_t value)
    {
        int64_t offset = 0;
        ASSERT_EQ(DataHGetFileSize64(dh, &offset), noErr);
        // Rounds up to the next multiple of 4096: 5000 % 4096 is 904, so 3192 is added and the
        // offset becomes 8192. The outer % 4096 keeps an offset that is already a multiple where
        // it is.
        offset += (4096 - offset % 4096) % 4096;
        uint8_t bytes[4] = {value, value, value, value};
        ASSERT_EQ(DataHWrite64(dh, bytes, &offset, 4, nullptr, 0), noErr);
        ASSERT_EQ(QTSampleTableAddSampleReferences(table, offset, 4, 60, 0, 1, 0, id, nullptr), noErr);
        // The table holds just the one new sample at this point, which is why sample 1, count 1 is
        // right on each call. It depends on the table being emptied below.
        ASSERT_EQ(AddSampleTableToMedia(media, table, 1, 1, nullptr), noErr);
        // Emptied as a writer empties it after adding: no source table, nothing taken from it.
        ASSERT_EQ(QTSampleTableReplaceRange(table, 1, 1, nullptr, 0, 0), noErr);
    };
    place(7);
    ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, 60, 0x10000), noErr);
    Saved();
    place(8);
    place(9);
    // The samples 8 and 9 take media units 60 to 180 and are played right behind the first one, at
    // track position 60.
    ASSERT_EQ(InsertMediaIntoTrack(track, 60, 60, 120, 0x10000), noErr);
    Saved();
    QTSampleTableRelease(table);

    OpenMovie back(mPath);
    ASSERT_EQ(back.err, noErr);
    std::vector<Sample> samples = SamplesOf(GetTrackMedia(GetMovieIndTrack(back.movie, 2)));
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].bytes, (std::vector<uint8_t>{7, 7, 7, 7}));
    EXPECT_EQ(samples[2].bytes, (std::vector<uint8_t>{9, 9, 9, 9}));
    // The first line is the fixture's own track with its ten samples, the second the track of this
    // test.
    EXPECT_EQ(Probe(mPath, "stream=nb_frames"), "10\n3\n");
}
} // namespace
