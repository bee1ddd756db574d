// The atom dump: a golden text for a byte-built movie, the command-line tool, and damaged input.
#include "QuickTime/MovieFile/AtomDump.h"
#include "TestFiles.h"
#include "support/MovieBuilder.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace QTFile;
using namespace QTFileTest;
using kestreltest::BuildMovie;
using kestreltest::MovieSpec;
using kestreltest::TextItem;
using kestreltest::TrackSpec;
using kestreltest::WriteFile;

namespace
{

// Each value set here shows up in kGolden, so a change means rewriting that text, including the
// offset of every atom behind the changed one and the sizes of its parents.
MovieSpec GoldenPlan()
{
    MovieSpec plan;
    TrackSpec& t = plan.tracks[0];
    // Two samples of 8 bytes make 'mdat' 8 + 16 = 24 bytes long. Its data starts at 20 + 8 = 28,
    // hence the chunk offsets 28 and 36.
    t.sampleSizes = {8, 8};
    t.writeEditList = true;
    // Media time -1 is an empty edit: 10 units of nothing, then 40 of media. The track therefore
    // lasts 50 while its media lasts 40.
    t.edits = {{10, -1, 0x10000}, {40, 0, 0x10000}};
    t.references = {{"tmcd", {2}}};
    // A complete 16-byte 'pasp' atom appended to the sample description, which grows from 86 to
    // 102 bytes.
    t.descriptionExtensions = {0, 0, 0, 16, 'p', 'a', 's', 'p', 0, 0, 0, 10, 0, 0, 0, 11};
    // The hex escape ends at T, which is no hex digit, so the type is the four bytes A9 T I M.
    plan.userData = {{"\xA9TIM", TextItem("01:00:00:00")}, {"Fiel", {1, 0, 0, 0, 1, 1}}};
    return plan;
}

// The text comes back even when the dump fails, since the damage test compares what was printed
// before the error.
std::string Dump(const std::vector<uint8_t>& bytes, MovieFileError* error = nullptr)
{
    MemoryByteSource source(bytes.data(), bytes.size());
    std::ostringstream out;
    MovieFileError e = DumpAtoms(source, out);
    if (error)
        *error = e;
    return out.str();
}

// The raw string starts right after its parenthesis and ends with a newline, as the dump must.
// Sizes nest: 'udta' is 8 + 23 + 14 = 45, and it ends where 'moov' does, at 752.
const char* const kGolden = R"('ftyp' @0 size=20 major='qt  ' minor=512 compatible=['qt  ']
'mdat' @20 size=24
'moov' @44 size=708
  'mvhd' @52 size=108 version=0 timeScale=600 duration=50 rate=1 volume=1 matrix=[1 0 0 0 1 0 0 0 1] previewTime=0 previewDuration=0 posterTime=0 selectionTime=0 selectionDuration=0 currentTime=0 nextTrackId=2
  'trak' @160 size=547
    'tkhd' @168 size=92 version=0 flags=0x3 enabled trackId=1 duration=50 layer=0 alternateGroup=0 volume=0 matrix=[1 0 0 0 1 0 0 0 1] width=320 height=240
    'edts' @260 size=48
      'elst' @268 size=40 version=0 count=2 edits=[10@-1 rate=1, 40@0 rate=1]
    'tref' @308 size=20
      'tmcd' @316 size=12 trackIds=[2]
    'mdia' @328 size=379
      'mdhd' @336 size=32 version=0 timeScale=600 duration=40 language=0 quality=0
      'hdlr' @368 size=45 type='mhlr' subtype='vide' manufacturer='appl' flags=0x0 flagsMask=0x0 name="Test Handler" form=quicktime
      'minf' @413 size=294
        'vmhd' @421 size=20 flags=0x1 graphicsMode=64 opColor=[32768 32768 32768]
        'dinf' @441 size=36
          'dref' @449 size=28 count=1
            'alis' @465 size=12 version=0 flags=0x1 self bytes=0
        'stbl' @477 size=230
          'stsd' @485 size=118 version=0 count=1
            'zzzz' @501 size=102 entry=1 dataRefIndex=1 version=0 revision=0 vendor='test' temporalQuality=0 spatialQuality=512 width=320 height=240 hRes=72 vRes=72 dataSize=0 frameCount=1 compressor="Test Codec" depth=24 colorTableId=-1
              'pasp' @587 size=16 hSpacing=10 vSpacing=11
          'stts' @603 size=24 version=0 count=1 entries=[2x20]
          'stsc' @627 size=28 version=0 count=1 entries=[1/1/1]
          'stsz' @655 size=28 sampleSize=0 count=2 sizes=[8 8]
          'stco' @683 size=24 version=0 count=2 entries=[28 36]
  'udta' @707 size=45
    '©TIM' @715 size=23 bytes=15 text="01:00:00:00" language=0
    'Fiel' @738 size=14 bytes=6 data=010000000101
)";

} // namespace

TEST(AtomDump, PrintsTheTreeOfAByteBuiltMovieAsExpected)
{
    MovieFileError error;
    std::string text = Dump(BuildMovie(GoldenPlan()), &error);
    EXPECT_TRUE(error.Ok()) << error.Message();
    EXPECT_EQ(text, kGolden);
}

TEST(AtomDump, MarksTheDamagedAtomAndKeepsWhatCameBefore)
{
    std::vector<uint8_t> bytes = BuildMovie(GoldenPlan());
    std::string good = Dump(bytes);
    // Make 'stsz' run past 'stbl'.
    size_t at = good.find("'stsz' @");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 8 characters long, so at + 8 is the first digit; stoul stops at the
    // space and yields 655.
    size_t offset = std::stoul(good.substr(at + 8));
    // Sizes are big-endian, so the third byte counts 256s: 28 becomes 0x7F1C = 32540, far past the
    // end of 'stbl' at 707.
    bytes[offset + 2] = 0x7F;
    MovieFileError error;
    std::string text = Dump(bytes, &error);
    EXPECT_EQ(error.kind, MovieFileErrorKind::AtomPastParent);
    EXPECT_EQ(error.atom, MakeFourCC("stsz"));
    // Everything up to the damaged atom is printed as before, then the error, indented at its level.
    size_t before = good.find("\n", good.rfind("'stsc' @")) + 1;
    EXPECT_EQ(text.substr(0, before), good.substr(0, before));
    // Ten spaces are five levels of two, the depth of 'stsz' below 'moov'.
    EXPECT_NE(text.find("          error: 'stsz' atom at offset " + std::to_string(offset)),
              std::string::npos)
        << text;
}

#ifdef QT_ATOM_DUMP_PATH
TEST(AtomDumpTool, PrintsTheSameTreeAndReportsDamageWithExitStatus)
{
    TempDir dir;
    std::vector<uint8_t> bytes = BuildMovie(GoldenPlan());
    ASSERT_TRUE(WriteFile(dir.File("good.mov"), bytes));
    std::string tool = QT_ATOM_DUMP_PATH;
    // Paths are in single quotes so that the shell keeps one with spaces whole.
    EXPECT_EQ(RunCommand("'" + tool + "' '" + dir.File("good.mov") + "' >'" + dir.File("out.txt") + "' 2>'" +
                         dir.File("err.txt") + "'"),
              0);
    EXPECT_EQ(ReadText(dir.File("out.txt")), Dump(bytes));
    EXPECT_EQ(ReadText(dir.File("err.txt")), "");

    // 'moov' is the last atom, so losing 3 bytes leaves its stated size reaching past the end of
    // the file.
    bytes.resize(bytes.size() - 3);
    ASSERT_TRUE(WriteFile(dir.File("cut.mov"), bytes));
    EXPECT_EQ(
        RunCommand("'" + tool + "' '" + dir.File("cut.mov") + "' >/dev/null 2>'" + dir.File("err.txt") + "'"),
        1);
    EXPECT_NE(ReadText(dir.File("err.txt")).find("'moov' atom at offset"), std::string::npos);
    EXPECT_NE(ReadText(dir.File("err.txt")).find("runs past the end of the file"), std::string::npos);

    EXPECT_EQ(RunCommand("'" + tool + "' '" + dir.File("missing.mov") + "' >/dev/null 2>'" +
                         dir.File("err.txt") + "'"),
              1);
    EXPECT_NE(ReadText(dir.File("err.txt")).find("missing.mov"), std::string::npos);
    // A call without a file name exits with 2, which keeps wrong usage apart from the 1 given for
    // an unreadable or damaged movie.
    EXPECT_EQ(RunCommand("'" + tool + "' >/dev/null 2>&1"), 2);
}
#endif
