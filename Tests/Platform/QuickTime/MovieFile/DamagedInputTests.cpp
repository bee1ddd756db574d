// Damaged movies: each kind of bad size, count or reference gives its own error naming the atom, every
// cut of a valid file gives an error or, with the movie atom whole, the samples before the cut, and
// random damage never crashes.
#include "QuickTime/MovieFile/AtomDump.h"
#include "QuickTime/MovieFile/MovieFileReader.h"
#include "QuickTime/MovieFile/SampleTableIndex.h"
#include "support/MovieBuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>

using namespace QTFile;
using namespace kestreltest;

namespace
{

// Scans for the four type bytes at every position instead of walking the tree, and returns the
// first match, 4 bytes before the type, where the size field starts. The match is case-sensitive
// and could also hit payload bytes. A miss fails the test but still returns 0, so the caller
// carries on with the start of the file.
size_t FindAtom(const std::vector<uint8_t>& bytes, const char* type)
{
    for (size_t i = 0; i + 8 <= bytes.size(); ++i)
        if (std::equal(type, type + 4, bytes.begin() + ptrdiff_t(i + 4)))
            return i;
    ADD_FAILURE() << "no atom " << type;
    return 0;
}

// Writes big-endian, the byte order of the file format: 1000 is stored as 00 00 03 E8. There is no
// bounds check, so the caller must leave four bytes after the position.
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at)
{
    // The casts come before the shifts because a byte would otherwise be promoted to signed int,
    // where 0x80 or more shifted by 24 does not fit.
    return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) |
           bytes[at + 3];
}

// Valid only for an atom whose 32-bit field holds its real size, not 0 (runs to the end) or 1 (a
// 64-bit size follows).
size_t FindAtomSize(const std::vector<uint8_t>& bytes, size_t at)
{
    return Get32(bytes, at);
}

// Supplies the atoms that the damage cases look up by name, such as 'elst', 'stss' and 'fiel'.
// Removing one makes FindAtom fail in its case.
MovieSpec RichPlan()
{
    MovieSpec plan;
    plan.tracks.resize(2);
    plan.tracks[0].writeEditList = true;
    plan.tracks[0].edits = {{10, -1, 0x10000}, {60, 0, 0x10000}};
    // The second entry, sample 3, is the one a damage case overwrites with 9 to point beyond the
    // last sample.
    plan.tracks[0].syncSamples = {1, 3};
    // A 10-byte 'fiel' atom: size, type and two bytes of content. One case raises its size to 200
    // to run out of the description.
    plan.tracks[0].descriptionExtensions = {0, 0, 0, 10, 'f', 'i', 'e', 'l', 1, 0};
    plan.tracks[1].trackId = 2;
    plan.tracks[1].handler = "soun";
    plan.tracks[1].codec = "twos";
    plan.tracks[1].mediaTimeScale = 48000;
    plan.tracks[1].sampleDuration = 1;
    // Round brackets matter: this is six samples of 4 bytes, while braces would give two samples
    // of 6 and 4 bytes. At 3 samples per chunk they fill two chunks.
    plan.tracks[1].sampleSizes = std::vector<uint32_t>(6, 4);
    plan.tracks[1].samplesPerChunk = 3;
    plan.userData = {{"\xA9TIM", TextItem("00:00:01:00")}};
    return plan;
}

MovieFileError Read(const std::vector<uint8_t>& bytes, MovieModel& movie)
{
    MemoryByteSource source(bytes.data(), bytes.size());
    return ReadMovie(source, movie);
}

// A model that came back must be whole: every sample of every track inside the bytes.
void ExpectConsistent(const MovieModel& movie, uint64_t size)
{
    for (const TrackModel& track : movie.tracks)
    {
        SampleTableIndex index;
        // A failed ASSERT leaves only this helper, not the test that called it, so a caller's loop
        // goes on to its next round.
        ASSERT_TRUE(SampleTableIndex::Build(track.media, size, index).Ok());
        // Sample numbers start at 1. The limit of 64 keeps the check short when a damaged table
        // claims a huge count.
        for (uint32_t n = 1; n <= index.SampleCount() && n <= 64; ++n)
        {
            SampleInfo sample;
            ASSERT_TRUE(index.Sample(n, sample));
            // Both indexes count from 1, hence the two subtractions. An index of 0 or one beyond
            // the list makes at() throw, which fails the test instead of reading outside the
            // vector. A sample held in another file has an offset that says nothing about these
            // bytes, so it is left out; a track without data references counts as being in this
            // file.
            bool inFile =
                track.media.dataReferences.empty() ||
                track.media.dataReferences
                    .at(track.media.sampleTable.descriptions.at(sample.descriptionIndex - 1).dataRefIndex - 1)
                    .IsSelfReference();
            if (inFile)
            {
                EXPECT_LE(sample.fileOffset + sample.size, size);
            }
        }
    }
}

} // namespace

TEST(DamagedMovie, EachKindOfDamageGivesItsErrorNamingTheAtom)
{
    struct Case
    {
        const char* name;
        const char* atom; // the atom to damage
        // Gets the whole file and the position of the atom's size field. From there the type is at
        // + 4, the version and flags at + 8, and the atom's own fields start at + 12.
        std::function<void(std::vector<uint8_t>&, size_t)> damage;
        MovieFileErrorKind kind;
        const char* reported; // the atom the error names
    };
    // In most tables the count is at + 12 and the entries start at + 16; in 'stsz' the common
    // sample size comes first and the count is at + 16. So at + 24 in 'stsc' is the first entry's
    // description number, and at + 20 in 'stss' is the second sync sample. Changing the last
    // letter of a type hides the atom without moving anything. One field can give two errors: 5000
    // in 'stsd' is CountTooLarge, while 2 is CountsDisagree because only one entry is there.
    const std::vector<Case> cases = {
        {"size runs past its parent", "stsz", [](auto& b, size_t at) { Put32(b, at, Get32(b, at) + 1000); },
         MovieFileErrorKind::AtomPastParent, "stsz"},
        {"size runs past the file", "moov", [](auto& b, size_t at) { Put32(b, at, Get32(b, at) + 10); },
         MovieFileErrorKind::AtomPastFile, "moov"},
        {"size below its header", "tkhd", [](auto& b, size_t at) { Put32(b, at, 4); },
         MovieFileErrorKind::AtomTooSmall, "tkhd"},
        {"size 0 inside a container", "mdhd", [](auto& b, size_t at) { Put32(b, at, 0); },
         MovieFileErrorKind::SizeZeroNested, "mdhd"},
        {"no movie header", "mvhd", [](auto& b, size_t at) { b[at + 7] = 'X'; },
         MovieFileErrorKind::MissingAtom, "moov"},
        {"no movie atom", "moov", [](auto& b, size_t at) { b[at + 7] = 'x'; }, MovieFileErrorKind::NoMovie,
         ""},
        {"a second track header", "edts",
         [](auto& b, size_t at) { std::copy_n("tkhd", 4, b.begin() + ptrdiff_t(at + 4)); },
         MovieFileErrorKind::DuplicateAtom, "tkhd"},
        {"movie header version 7", "mvhd", [](auto& b, size_t at) { b[at + 8] = 7; },
         MovieFileErrorKind::BadValue, "mvhd"},
        {"sample count beyond the size table", "stsz",
         [](auto& b, size_t at) { Put32(b, at + 16, 0x10000000); }, MovieFileErrorKind::CountTooLarge,
         "stsz"},
        {"edit count beyond the edit list", "elst", [](auto& b, size_t at) { Put32(b, at + 12, 1000); },
         MovieFileErrorKind::CountTooLarge, "elst"},
        {"description count beyond the table", "stsd", [](auto& b, size_t at) { Put32(b, at + 12, 5000); },
         MovieFileErrorKind::CountTooLarge, "stsd"},
        {"description count above the entries", "stsd", [](auto& b, size_t at) { Put32(b, at + 12, 2); },
         MovieFileErrorKind::CountsDisagree, "stsd"},
        {"data reference count beyond the atom", "dref", [](auto& b, size_t at) { Put32(b, at + 12, 2); },
         MovieFileErrorKind::CountTooLarge, "dref"},
        {"data reference count below the entries", "dref", [](auto& b, size_t at) { Put32(b, at + 12, 0); },
         MovieFileErrorKind::CountsDisagree, "dref"},
        {"times for fewer samples than sizes", "stts", [](auto& b, size_t at) { Put32(b, at + 16, 2); },
         MovieFileErrorKind::CountsDisagree, "stts"},
        {"chunks name a missing description", "stsc", [](auto& b, size_t at) { Put32(b, at + 24, 2); },
         MovieFileErrorKind::BadValue, "stsc"},
        {"sync sample beyond the last sample", "stss", [](auto& b, size_t at) { Put32(b, at + 20, 9); },
         MovieFileErrorKind::BadValue, "stss"},
        {"chunk offset past the end of the file", "stco",
         [](auto& b, size_t at) { Put32(b, at + 16, 0xFFFFFF00); }, MovieFileErrorKind::SampleOutsideFile,
         "stco"},
        {"extension runs past its description", "fiel", [](auto& b, size_t at) { Put32(b, at, 200); },
         MovieFileErrorKind::AtomPastParent, "fiel"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Built afresh for each case, so that exactly one kind of damage is present and the
        // expected error cannot come from an earlier case.
        std::vector<uint8_t> bytes = BuildMovie(RichPlan());
        // Both tracks hold most of these atoms; the first one in the file is damaged.
        size_t at = FindAtom(bytes, c.atom);
        c.damage(bytes, at);
        MovieModel movie;
        MovieFileError error = Read(bytes, movie);
        EXPECT_EQ(error.kind, c.kind) << error.Message();
        // A case that names no atom expects the text of code 0.
        EXPECT_EQ(FourCCText(error.atom), std::string(c.reported).empty() ? FourCCText(0) : c.reported);
        EXPECT_TRUE(movie.tracks.empty()); // nothing half-read is handed out
        EXPECT_NE(error.Message().find(c.reported), std::string::npos) << error.Message();

        std::ostringstream dump;
        MemoryByteSource source(bytes.data(), bytes.size());
        // The result is not compared, because this call only has to return for each kind of
        // damage.
        DumpAtoms(source, dump); // prints what it can, never reads past the damage
    }
}

TEST(DamagedMovie, ErrorsSayWhereTheDamagedAtomIs)
{
    std::vector<uint8_t> bytes = BuildMovie(RichPlan());
    size_t at = FindAtom(bytes, "stsz");
    Put32(bytes, at, Get32(bytes, at) + 1000);
    MovieModel movie;
    MovieFileError error = Read(bytes, movie);
    // The offset is where the atom begins, its size field, and not the place where it runs over
    // its parent.
    EXPECT_EQ(error.offset, at);
    EXPECT_NE(error.Message().find("'stsz' atom at offset " + std::to_string(at)), std::string::npos)
        << error.Message();
    EXPECT_NE(error.Message().find("its parent 'stbl' ends at"), std::string::npos) << error.Message();
}

TEST(DamagedMovie, EveryCutOfAValidFileIsAnErrorOrTheSamplesBeforeTheCut)
{
    // With the movie atom last, any cut shortens that atom or removes it, so no cut file can open.
    // With it first, cuts in the media data leave the sample tables whole.
    for (bool movieFirst : {false, true})
    {
        SCOPED_TRACE(movieFirst ? "moov first" : "moov last");
        MovieSpec plan = RichPlan();
        plan.movieFirst = movieFirst;
        const std::vector<uint8_t> whole = BuildMovie(plan);
        MovieModel movie;
        ASSERT_TRUE(Read(whole, movie).Ok());
        ExpectConsistent(movie, whole.size());
        // One past the last byte of the movie atom.
        const size_t movieEnd = movie.movieAtomOffset + FindAtomSize(whole, movie.movieAtomOffset);
        // Where every track has its first sample whole: before that a track would be left empty.
        size_t everyTrackBegun = 0;
        for (const TrackModel& track : movie.tracks)
        {
            SampleTableIndex index;
            SampleInfo first;
            ASSERT_TRUE(SampleTableIndex::Build(track.media, whole.size(), index).Ok());
            ASSERT_TRUE(index.Sample(1, first));
            // Takes the latest end among the tracks' first samples: if they ended at 1200 and
            // 1260, a cut would have to be at 1260 or later for both tracks to keep a sample.
            everyTrackBegun = std::max(everyTrackBegun, size_t(first.fileOffset + first.size));
        }
        size_t opened = 0;
        // Runs from the empty file to one byte short of the whole; the full length is excluded
        // because it is no cut.
        for (size_t cut = 0; cut < whole.size(); ++cut)
        {
            std::vector<uint8_t> part(whole.begin(), whole.begin() + ptrdiff_t(cut));
            MovieModel cutMovie;
            MovieFileError error = Read(part, cutMovie);
            // The 8 bytes are the header of the atom behind the movie atom. A cut inside them
            // leaves a piece too short to be an atom, which is an error even though the movie atom
            // is whole.
            if (movieFirst && cut >= movieEnd + 8 && cut >= everyTrackBegun)
            {
                // The movie atom is whole and the media data cut: the samples before the cut are kept,
                // none of them reaches past it, and the durations are those of what is left.
                ASSERT_TRUE(error.Ok()) << "cut at " << cut << ": " << error.Message();
                EXPECT_TRUE(cutMovie.cutShort);
                ExpectConsistent(cutMovie, part.size());
                ASSERT_EQ(cutMovie.tracks.size(), movie.tracks.size());
                // Counted over all tracks, because a single cut may leave one track complete and
                // shorten only the other. Just the sum has to be smaller.
                uint64_t kept = 0, all = 0;
                for (size_t t = 0; t < cutMovie.tracks.size(); ++t)
                {
                    kept += cutMovie.tracks[t].media.sampleTable.sampleCount;
                    all += movie.tracks[t].media.sampleTable.sampleCount;
                    EXPECT_LE(cutMovie.tracks[t].header.duration, movie.tracks[t].header.duration);
                }
                EXPECT_LT(kept, all);
                EXPECT_LE(cutMovie.header.duration, movie.header.duration);
                ++opened;
            }
            else
            {
                // Every other cut leaves the movie atom running past the end, or no movie at all, or an
                // atom header cut short (as trailing bytes too few for a header are), or a track with
                // none of its samples.
                ASSERT_FALSE(error.Ok()) << "cut at " << cut;
                EXPECT_TRUE(cutMovie.tracks.empty());
            }
            // The dump prints the whole atoms before the cut and never reads past it.
            std::ostringstream dump;
            MemoryByteSource source(part.data(), part.size());
            DumpAtoms(source, dump);
        }
        // Shows that the branch for opened files was really entered with the movie atom first, and
        // not once with it last. Without this the loop could pass with every cut failing.
        EXPECT_EQ(opened > 0, movieFirst);
    }
}

TEST(DamagedMovie, GarbageAndRandomDamageGiveAnErrorOrAWholeModel)
{
    // The fixed seed gives the same bytes on each run, so a failing round can be repeated. Adding
    // or removing a call to random() changes all the rounds after it.
    std::mt19937 random(20240611);
    // Pure garbage of many lengths.
    for (int round = 0; round < 300; ++round)
    {
        // Lengths run from 0 to 599, so an empty file is among them.
        std::vector<uint8_t> bytes(size_t(random() % 600));
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        MovieModel movie;
        // Either outcome is accepted, but a model reported as good has to pass ExpectConsistent.
        MovieFileError error = Read(bytes, movie);
        if (error.Ok())
            ExpectConsistent(movie, bytes.size());
        std::ostringstream dump;
        MemoryByteSource source(bytes.data(), bytes.size());
        DumpAtoms(source, dump);
    }
    // A valid movie with a few bytes changed: sizes, counts and offsets land on every kind of value.
    const std::vector<uint8_t> whole = BuildMovie(RichPlan());
    int readable = 0;
    for (int round = 0; round < 3000; ++round)
    {
        // Starts again from the valid movie, so damage does not pile up over the rounds and each
        // one holds at most four changes.
        std::vector<uint8_t> bytes = whole;
        int changes = 1 + int(random() % 4);
        for (int i = 0; i < changes; ++i)
        {
            size_t at = random() % bytes.size();
            // Zero and 0xFF push sizes and counts towards their extremes, while a flipped bit
            // gives values close to the valid one: 0x14 with bit 3 flipped is 0x1C. The first
            // three kinds may happen to write the value that was already there.
            switch (random() % 4)
            {
            case 0:
                bytes[at] = uint8_t(random());
                break;
            case 1:
                bytes[at] = 0;
                break;
            case 2:
                bytes[at] = 0xFF;
                break;
            default:
                bytes[at] ^= uint8_t(1u << (random() % 8));
                break;
            }
        }
        MovieModel movie;
        MovieFileError error = Read(bytes, movie);
        if (error.Ok())
        {
            // Counted so that the test can tell whether ExpectConsistent ran at all; if every
            // round failed to read, the model checks would have proved nothing.
            ++readable;
            ExpectConsistent(movie, bytes.size());
        }
        std::ostringstream dump;
        MemoryByteSource source(bytes.data(), bytes.size());
        DumpAtoms(source, dump);
    }
    // Most single-byte changes land in sample data or unchecked fields and leave the movie readable.
    EXPECT_GT(readable, 0);
}

TEST(DamagedMovie, TrailingBytesTooShortForAnAtomAreAnErrorUnlessZero)
{
    std::vector<uint8_t> bytes = BuildMovie(MovieSpec{});
    // Copied before the other bytes are appended, so each variant has only its own tail.
    std::vector<uint8_t> zeros = bytes;
    zeros.insert(zeros.end(), {0, 0, 0, 0});
    MovieModel movie;
    EXPECT_TRUE(Read(zeros, movie).Ok());
    // Five bytes are fewer than the 8 of an atom header. Four zero bytes are just as short but are
    // accepted above as padding.
    bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
    MovieFileError error = Read(bytes, movie);
    EXPECT_EQ(error.kind, MovieFileErrorKind::HeaderTruncated) << error.Message();
}

TEST(DamagedMovie, SixtyFourBitSizeSmallerThanItsHeaderIsAnError)
{
    std::vector<uint8_t> bytes = BuildMovie(MovieSpec{});
    // A 32-bit size of 1 means that a 64-bit size follows the type, which makes the header 16
    // bytes long. The 12 stored there would cover a plain 8-byte header but not this one.
    std::vector<uint8_t> bad = {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 12};
    // The movie in front is valid by itself, so the error can only come from the added atom, which
    // is checked although the movie has been found.
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    MovieModel movie;
    MovieFileError error = Read(bytes, movie);
    EXPECT_EQ(error.kind, MovieFileErrorKind::AtomTooSmall) << error.Message();
    EXPECT_EQ(error.atom, MakeFourCC("free"));
}

TEST(DamagedMovie, MissingFileIsAClearError)
{
    MovieModel movie;
    MovieFileError error = ReadMovieFile("/nonexistent/dir/movie.mov", movie);
    EXPECT_EQ(error.kind, MovieFileErrorKind::FileNotOpened);
    // The message has to carry the path, since there is no atom to name.
    EXPECT_NE(error.Message().find("/nonexistent/dir/movie.mov"), std::string::npos);
}
