// The atoms of a small written movie, byte for byte through the atom dump: video, timecode and text media
// with their headers, data references, sample tables, references, edits and user data.
#include "WriterTestSupport.h"

#include "QuickTime/MovieFile/AtomDump.h"
#include "QuickTime/MovieFile/ByteSource.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
using namespace WriterTest;

// Writes a three-track movie through the QuickTime calls, then reads the finished file back and
// compares its atom dump with this fixed text. The text shows sizes and absolute offsets, so one
// extra byte early in the file changes many later lines. Samples are added to a media before it is
// inserted into its track, references are made once their tracks exist, and the movie is added to
// storage before that is closed. The literal starts directly after its opening parenthesis and
// ends with a newline, both of which count in the comparison.
const char* const kGolden = R"('ftyp' @0 size=20 major='qt  ' minor=537199360 compatible=['qt  ']
'wide' @20 size=8
'mdat' @28 size=25
'moov' @53 size=1904
  'mvhd' @61 size=108 version=0 timeScale=600 duration=120 rate=1 volume=1 matrix=[1 0 0 0 1 0 0 0 1] previewTime=0 previewDuration=0 posterTime=60 selectionTime=0 selectionDuration=0 currentTime=0 nextTrackId=4
  'trak' @169 size=605
    'tkhd' @177 size=92 version=0 flags=0xf enabled trackId=1 duration=120 layer=0 alternateGroup=0 volume=0 matrix=[1 0 0 0 1 0 0 0 1] width=2 height=2
    'edts' @269 size=36
      'elst' @277 size=28 version=0 count=1 edits=[120@0 rate=1]
    'tref' @305 size=32
      'tmcd' @313 size=12 trackIds=[2]
      'chap' @325 size=12 trackIds=[3]
    'mdia' @337 size=437
      'mdhd' @345 size=32 version=0 timeScale=600 duration=120 language=0 quality=0
      'hdlr' @377 size=52 type='mhlr' subtype='vide' manufacturer='\x00\x00\x00\x00' flags=0x0 flagsMask=0x0 name="Video Media Handler" form=quicktime
      'minf' @429 size=345
        'vmhd' @437 size=20 flags=0x1 graphicsMode=64 opColor=[32768 32768 32768]
        'hdlr' @457 size=51 type='dhlr' subtype='alis' manufacturer='\x00\x00\x00\x00' flags=0x0 flagsMask=0x0 name="Alias Data Handler" form=quicktime
        'dinf' @508 size=36
          'dref' @516 size=28 count=1
            'alis' @532 size=12 version=0 flags=0x1 self bytes=0
        'stbl' @544 size=230
          'stsd' @552 size=102 version=0 count=1
            'raw ' @568 size=86 entry=1 dataRefIndex=1 version=0 revision=0 vendor='\x00\x00\x00\x00' temporalQuality=0 spatialQuality=0 width=2 height=2 hRes=0 vRes=0 dataSize=0 frameCount=0 compressor="" depth=40 colorTableId=-1
          'stts' @654 size=24 version=0 count=1 entries=[2x60]
          'stss' @678 size=20 version=0 count=1 entries=[1]
          'stsc' @698 size=28 version=0 count=1 entries=[1/2/1]
          'stsz' @726 size=28 sampleSize=0 count=2 sizes=[4 4]
          'stco' @754 size=20 version=0 count=1 entries=[36]
  'trak' @774 size=554
    'tkhd' @782 size=92 version=0 flags=0xf enabled trackId=2 duration=120 layer=0 alternateGroup=0 volume=0 matrix=[1 0 0 0 1 0 0 0 1] width=0 height=0
    'edts' @874 size=36
      'elst' @882 size=28 version=0 count=1 edits=[120@0 rate=1]
    'mdia' @910 size=418
      'mdhd' @918 size=32 version=0 timeScale=600 duration=120 language=0 quality=0
      'hdlr' @950 size=56 type='mhlr' subtype='tmcd' manufacturer='\x00\x00\x00\x00' flags=0x0 flagsMask=0x0 name="Time Code Media Handler" form=quicktime
      'minf' @1006 size=322
        'gmhd' @1014 size=73
          'gmin' @1022 size=24 flags=0x0 graphicsMode=64 opColor=[32768 32768 32768] balance=0
          'tmcd' @1046 size=41
            'tcmi' @1054 size=33 textFont=0 textFace=0 textSize=12 fontName=""
        'hdlr' @1087 size=51 type='dhlr' subtype='alis' manufacturer='\x00\x00\x00\x00' flags=0x0 flagsMask=0x0 name="Alias Data Handler" form=quicktime
        'dinf' @1138 size=36
          'dref' @1146 size=28 count=1
            'alis' @1162 size=12 version=0 flags=0x1 self bytes=0
        'stbl' @1174 size=154
          'stsd' @1182 size=50 version=0 count=1
            'tmcd' @1198 size=34 entry=1 dataRefIndex=1 flags=0x0 timeScale=25 frameDuration=1 frames=25
          'stts' @1232 size=24 version=0 count=1 entries=[1x120]
          'stsc' @1256 size=28 version=0 count=1 entries=[1/1/1]
          'stsz' @1284 size=24 sampleSize=0 count=1 sizes=[4]
          'stco' @1308 size=20 version=0 count=1 entries=[44]
  'trak' @1328 size=607
    'tkhd' @1336 size=92 version=0 flags=0xf enabled trackId=3 duration=120 layer=0 alternateGroup=0 volume=0 matrix=[1 0 0 0 1 0 0 0 1] width=0 height=0
    'edts' @1428 size=36
      'elst' @1436 size=28 version=0 count=1 edits=[120@0 rate=1]
    'mdia' @1464 size=442
      'mdhd' @1472 size=32 version=0 timeScale=600 duration=120 language=0 quality=0
      'hdlr' @1504 size=51 type='mhlr' subtype='text' manufacturer='\x00\x00\x00\x00' flags=0x0 flagsMask=0x0 name="Text Media Handler" form=quicktime
      'minf' @1555 size=351
        'gmhd' @1563 size=76
          'gmin' @1571 size=24 flags=0x0 graphicsMode=64 opColor=[32768 32768 32768] balance=0
          'text' @1595 size=44
        'hdlr' @1639 size=51 type='dhlr' subtype='alis' manufacturer='\x00\x00\x00\x00' flags=0x0 flagsMask=0x0 name="Alias Data Handler" form=quicktime
        'dinf' @1690 size=36
          'dref' @1698 size=28 count=1
            'alis' @1714 size=12 version=0 flags=0x1 self bytes=0
        'stbl' @1726 size=180
          'stsd' @1734 size=76 version=0 count=1
            'text' @1750 size=60 entry=1 dataRefIndex=1
          'stts' @1810 size=24 version=0 count=1 entries=[1x120]
          'stsc' @1834 size=28 version=0 count=1 entries=[1/1/1]
          'stsz' @1862 size=24 sampleSize=0 count=1 sizes=[5]
          'stco' @1886 size=20 version=0 count=1 entries=[48]
    'udta' @1906 size=29
      'name' @1914 size=21 bytes=13 data=4368617074657220547261636b
  'udta' @1935 size=22
    'FIEL' @1943 size=14 bytes=6 data=4649454c0001
)";

TEST(WrittenMovieAtoms, MatchTheGoldenDump)
{
    TempDir folder;
    std::string path = folder.File("golden.mov");
    // The reference is needed only to create the storage. Later calls work through dh and movie,
    // so the handle is disposed right after.
    Handle ref = DataRefOf(path);
    DataHandler dh = nullptr;
    Movie movie = nullptr;
    ASSERT_EQ(
        CreateMovieStorage(ref, AliasDataHandlerSubType, 0, 0, createMovieFileDeleteCurFile, &dh, &movie),
        noErr);
    DisposeHandle(ref);

    // Width and height are 16.16 fixed point, which the dump prints as 2. The other two tracks are
    // made with size 0.
    Track video = NewMovieTrack(movie, 2 << 16, 2 << 16, 0);
    // The media runs at 600 units per second like the movie, so 120 units of media fill 120 units
    // of track.
    Media videoMedia = NewTrackMedia(video, VideoMediaType, 600, nullptr, 0);
    // Cleared memory matters here: the fields not set below, such as vendor, resolution and frame
    // count, have to show up as zero in the dump.
    Handle desc = NewHandleClear(kImageDescriptionStoredSize);
    auto* image = reinterpret_cast<ImageDescription*>(*desc);
    image->idSize = kImageDescriptionStoredSize;
    image->cType = FOUR_CHAR_CODE("raw ");
    image->dataRefIndex = 1;
    image->width = 2;
    image->height = 2;
    image->depth = 40;
    image->clutID = -1;
    // Two samples of 4 bytes each. With the 4-byte timecode sample and the 5-byte text sample they
    // make 17 bytes, and 8 header bytes bring the media data atom to 25. Its payload starts at 36,
    // which gives the chunk offsets 36, 44 and 48.
    uint8_t frames[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(AddMediaSample2(videoMedia, frames, 4, 60, 0, reinterpret_cast<SampleDescriptionHandle>(desc),
                              1, 0, nullptr),
              noErr);
    // Passing no description continues with the one from the first call, so the dump has a single
    // entry. The not-sync flag is what makes the sync table appear with only sample 1 in it, and
    // the two samples share one chunk.
    ASSERT_EQ(AddMediaSample2(videoMedia, frames + 4, 4, 60, 0, nullptr, 1, mediaSampleNotSync, nullptr),
              noErr);
    DisposeHandle(desc);
    // Places media time 0 to 120 at track time 0 at rate 1.0. This produces the edit 120@0 and
    // gives the track its duration; adding samples alone only fills the media.
    ASSERT_EQ(InsertMediaIntoTrack(video, 0, 0, 120, 0x10000), noErr);

    Track timecode = NewMovieTrack(movie, 0, 0, 0);
    Media tcMedia = NewTrackMedia(timecode, TimeCodeMediaType, 600, nullptr, 0);
    Handle tcDesc = NewHandleClear(sizeof(TimeCodeDescription));
    auto* tc = reinterpret_cast<TimeCodeDescription*>(*tcDesc);
    tc->descSize = sizeof(TimeCodeDescription);
    tc->dataFormat = int32_t(TimeCodeMediaType);
    tc->dataRefIndex = 1;
    // The description has its own time scale, 25 units with one unit per frame, independent of the
    // 600 that the media uses for sample times.
    tc->timeScale = 25;
    tc->frameDuration = 1;
    tc->numFrames = 25;
    uint8_t frameZero[4] = {};
    // One sample lasts the whole 120 units, since a timecode sample gives only the starting frame.
    // It is a sync sample, so this track has no sync table in the dump.
    ASSERT_EQ(AddMediaSample2(tcMedia, frameZero, 4, 120, 0,
                              reinterpret_cast<SampleDescriptionHandle>(tcDesc), 1, 0, nullptr),
              noErr);
    DisposeHandle(tcDesc);
    // The third argument is a mask of the flags to change and the second gives their new values,
    // so this turns the show flag off.
    ASSERT_EQ(TCSetTimeCodeFlags(GetMediaHandler(tcMedia), 0, tcdfShowTimeCode), noErr);
    ASSERT_EQ(InsertMediaIntoTrack(timecode, 0, 0, 120, 0x10000), noErr);

    Track chapters = NewMovieTrack(movie, 0, 0, 0);
    Media text = NewTrackMedia(chapters, TextMediaType, 600, nullptr, 0);
    RGBColor black;
    Rect box;
    // The sample is stored as a 2-byte length followed by the three letters, which is why the dump
    // lists a size of 5.
    ASSERT_EQ(TextMediaAddTextSample(GetMediaHandler(text), "One", 3, 0, 0, 0, &black, &black, 0, &box, 0, 0,
                                     0, 0, &black, 120, nullptr),
              noErr);
    ASSERT_EQ(InsertMediaIntoTrack(chapters, 0, 0, 120, 0x10000), noErr);
    char name[] = "Chapter Track";
    // The length 13 leaves out the terminating zero of the array, so the item holds just the
    // characters of the name.
    ASSERT_EQ(SetUserDataItem(GetTrackUserData(chapters), name, 13, FOUR_CHAR_CODE("name"), 0), noErr);

    // References need both tracks to exist, so they come after the three tracks are built. The
    // order of these two calls is the order of the entries in the dump, tmcd before chap.
    ASSERT_EQ(AddTrackReference(video, timecode, kTrackReferenceTimeCode, nullptr), noErr);
    ASSERT_EQ(AddTrackReference(video, chapters, kTrackReferenceChapterList, nullptr), noErr);
    SetMoviePosterTime(movie, 60);
    Handle fiel = HandleOf({0x46, 0x49, 0x45, 0x4C, 0, 1});
    // The bytes are still in the written file although the handle is disposed before the movie is
    // stored, so the user data holds its own copy.
    ASSERT_EQ(AddUserData(GetMovieUserData(movie), fiel, FOUR_CHAR_CODE("FIEL")), noErr);
    DisposeHandle(fiel);
    // This writes the movie atom, which therefore follows the media data at offset 53. It has to
    // run while the storage is open and the movie still exists.
    ASSERT_EQ(AddMovieToStorage(movie, dh), noErr);
    ASSERT_EQ(CloseMovieStorage(dh), noErr);
    DisposeMovie(movie);

    // Read only after the storage is closed, so that the file on disk is complete. The source
    // below works on this buffer, which must outlive the dump.
    std::vector<uint8_t> bytes = ReadAll(path);
    QTFile::MemoryByteSource source(bytes.data(), bytes.size());
    std::ostringstream dump;
    // EXPECT lets the text comparison run even if the dump fails, so the report also shows how far
    // the output got.
    EXPECT_TRUE(QTFile::DumpAtoms(source, dump).Ok());
    EXPECT_EQ(dump.str(), kGolden);
}
} // namespace
