// The reader on byte-built movies: every part of the model, the forms ffmpeg does not write, and the
// placement rules for top-level atoms.
#include "QuickTime/MovieFile/DescriptionExtensions.h"
#include "QuickTime/MovieFile/MovieFileReader.h"
#include "QuickTime/MovieFile/SampleTableIndex.h"
#include "support/MovieBuilder.h"

#include <gtest/gtest.h>

using namespace QTFile;
using namespace kestreltest;

namespace
{

// Builds small movies as bytes in memory, parses them with ReadMovie and compares the resulting
// model with the values that went in. A test fills in a MovieSpec, BuildMovie turns it into bytes,
// and ReadOk hands those to ReadBytes, which wraps them in a MemoryByteSource for the reader.
// Tests that expect a good read go through ReadOk; the one that expects a failure calls ReadBytes
// itself and inspects the returned error. Where sample positions matter, the parsed media is also
// passed to SampleTableIndex together with the file size, and the offsets it gives are used to
// fetch bytes from the same buffer.
MovieFileError ReadBytes(const std::vector<uint8_t>& bytes, MovieModel& movie)
{
    MemoryByteSource source(bytes.data(), bytes.size());
    return ReadMovie(source, movie);
}

// Uses EXPECT because a gtest ASSERT returns without a value and would not compile in a function
// that returns a model. After a failed read the caller therefore still gets a model, perhaps an
// empty one, which is why callers assert the track count or use at(0) before they look inside.
MovieModel ReadOk(const std::vector<uint8_t>& bytes)
{
    MovieModel movie;
    MovieFileError error = ReadBytes(bytes, movie);
    EXPECT_TRUE(error.Ok()) << error.Message();
    return movie;
}

// Packs the first four characters with the first one in the top byte. The uint8_t casts matter for
// types that begin with 0xA9: where char is signed, that byte would sign-extend and fill the upper
// bits. Text must hold at least four characters.
FourCC FourCCOf(const std::string& text)
{
    return (FourCC(uint8_t(text[0])) << 24) | (FourCC(uint8_t(text[1])) << 16) |
           (FourCC(uint8_t(text[2])) << 8) | FourCC(uint8_t(text[3]));
}

// Wraps a payload in one complete atom, with the size filled in by End. The size counts the 8
// header bytes, so a 2-byte payload gives a 10-byte atom.
std::vector<uint8_t> Atom(const char* type, const std::vector<uint8_t>& payload)
{
    AtomWriter w;
    w.Begin(type);
    w.Bytes(payload);
    w.End();
    return w.Data();
}

} // namespace

TEST(MovieFileReader, ReadsMovieTrackMediaAndSampleTableOfAByteBuiltMovie)
{
    MovieSpec plan;
    // Three different sizes, so that a swapped size or a wrong running offset cannot go unnoticed.
    plan.tracks[0].sampleSizes = {100, 60, 70};
    std::vector<uint8_t> bytes = BuildMovie(plan);
    MovieModel movie = ReadOk(bytes);

    EXPECT_TRUE(movie.fileType.present);
    EXPECT_EQ(movie.fileType.majorBrand, MakeFourCC("qt  "));
    EXPECT_EQ(movie.header.timeScale, 600u);
    // Three samples of 20 units each make 60, which is a tenth of a second at 600 units per
    // second. The media below has the same time scale and so the same duration.
    EXPECT_EQ(movie.header.duration, 60u);
    // Rates are 16.16 fixed point and volumes 8.8, so 0x10000 and 0x100 both mean 1.0.
    EXPECT_EQ(movie.header.preferredRate, 0x10000);
    EXPECT_EQ(movie.header.preferredVolume, 0x100);
    EXPECT_EQ(movie.header.nextTrackId, 2u);
    ASSERT_EQ(movie.tracks.size(), 1u);

    const TrackModel& track = movie.tracks[0];
    EXPECT_EQ(track.header.trackId, 1u);
    EXPECT_TRUE(track.header.Enabled());
    // Track dimensions are 16.16 fixed point, while the width and height in the image description
    // further down are plain integers.
    EXPECT_EQ(track.header.width, 320 << 16);
    EXPECT_EQ(track.header.height, 240 << 16);
    EXPECT_FALSE(track.hasEditList);

    const MediaModel& media = track.media;
    EXPECT_EQ(media.header.timeScale, 600u);
    EXPECT_EQ(media.header.duration, 60u);
    EXPECT_EQ(media.MediaType(), MakeFourCC("vide"));
    EXPECT_EQ(media.handler.componentType, MakeFourCC("mhlr"));
    EXPECT_EQ(media.handler.manufacturer, MakeFourCC("appl"));
    EXPECT_EQ(media.handler.name, "Test Handler");
    EXPECT_FALSE(media.handler.isoForm);
    EXPECT_EQ(media.infoHeader.kind, MediaInfoKind::Video);
    EXPECT_EQ(media.infoHeader.graphicsMode, 0x40);
    ASSERT_EQ(media.dataReferences.size(), 1u);
    EXPECT_EQ(media.dataReferences[0].type, MakeFourCC("alis"));
    EXPECT_TRUE(media.dataReferences[0].IsSelfReference());

    // A codec nobody has still reads as an image description.
    const SampleTable& table = media.sampleTable;
    ASSERT_EQ(table.descriptions.size(), 1u);
    const SampleDescription& description = table.descriptions[0];
    EXPECT_EQ(description.format, MakeFourCC("zzzz"));
    EXPECT_EQ(description.kind, DescriptionKind::Video);
    EXPECT_EQ(description.dataRefIndex, 1);
    EXPECT_EQ(description.video.vendor, MakeFourCC("test"));
    EXPECT_EQ(description.video.width, 320);
    EXPECT_EQ(description.video.height, 240);
    EXPECT_EQ(description.video.horizontalResolution, 72 << 16);
    EXPECT_EQ(description.video.compressorName, "Test Codec");
    EXPECT_EQ(description.video.depth, 24);
    EXPECT_EQ(description.video.colorTableId, -1);
    // An image description without extensions ends after 86 bytes, the same position at which the
    // extension test below expects its first extension to start.
    EXPECT_EQ(description.raw.size(), 86u);
    EXPECT_EQ(description.raw[3], 86); // the entry kept size-prefixed
    EXPECT_TRUE(description.extensions.empty());

    SampleTableIndex index;
    // Build is given the file size so that it can reject samples that lie beyond the end of the
    // file.
    ASSERT_TRUE(SampleTableIndex::Build(media, bytes.size(), index).Ok());
    ASSERT_EQ(index.SampleCount(), 3u);
    EXPECT_EQ(index.TotalDuration(), 60u);
    for (uint32_t n = 1; n <= 3; ++n)
    {
        SampleInfo sample;
        ASSERT_TRUE(index.Sample(n, sample));
        EXPECT_EQ(sample.size, plan.tracks[0].sampleSizes[n - 1]);
        EXPECT_EQ(sample.decodeTime, (n - 1) * 20u);
        EXPECT_EQ(sample.duration, 20u);
        EXPECT_TRUE(sample.isSync);
        // Fetching the stored bytes proves that the offset points at the right data and is not
        // merely consistent with the tables. SampleBytes counts samples from 0 and the index
        // counts from 1, hence n - 1.
        std::vector<uint8_t> stored(bytes.begin() + ptrdiff_t(sample.fileOffset),
                                    bytes.begin() + ptrdiff_t(sample.fileOffset + sample.size));
        EXPECT_EQ(stored, SampleBytes(0, n - 1, sample.size)) << "sample " << n;
    }

    // The box is in whole pixels, so the 16.16 track size of 320 << 16 comes back as 320.
    MovieBox box = ComputeMovieBox(movie);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.top, 0);
    EXPECT_EQ(box.right, 320);
    EXPECT_EQ(box.bottom, 240);
}

TEST(MovieFileReader, FindsTheMovieAtomBeforeOrAfterTheMediaData)
{
    for (bool movieFirst : {false, true})
    {
        SCOPED_TRACE(movieFirst ? "moov first" : "moov last");
        MovieSpec plan;
        plan.movieFirst = movieFirst;
        plan.tracks[0].sampleSizes = {10, 20, 30, 40};
        // Four samples at three per chunk leave a short second chunk that holds only sample 4.
        // That makes the last sample depend on both the chunk offsets and the chunk runs.
        plan.tracks[0].samplesPerChunk = 3;
        std::vector<uint8_t> bytes = BuildMovie(plan);
        MovieModel movie = ReadOk(bytes);
        ASSERT_EQ(movie.tracks.size(), 1u);
        // Comparing two booleans checks both layouts in one line: with the movie first its atom
        // must start at byte 20, and with the movie last it must start anywhere else.
        EXPECT_EQ(movie.movieAtomOffset == 20, movieFirst);
        SampleTableIndex index;
        ASSERT_TRUE(SampleTableIndex::Build(movie.tracks[0].media, bytes.size(), index).Ok());
        SampleInfo last;
        ASSERT_TRUE(index.Sample(4, last));
        EXPECT_EQ(last.chunkNumber, 2u);
        // Sample 4 is 40 bytes long and is number 3 when counted from 0. If the chunk offsets were
        // read wrongly in either layout, these bytes would differ.
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + ptrdiff_t(last.fileOffset),
                                       bytes.begin() + ptrdiff_t(last.fileOffset + 40)),
                  SampleBytes(0, 3, 40));
    }
}

TEST(MovieFileReader, KeepsEveryEditOfOddEditLists)
{
    struct Case
    {
        const char* name;
        std::vector<EditSpec> edits;
    };
    // Each edit is track duration, media time and rate. A media time of -1 marks an empty edit,
    // which shows nothing for its duration. The rate 0x8000 is 0.5 in 16.16, so that edit spreads
    // 60 units of media over 120 units of track time.
    const std::vector<Case> cases = {
        {"empty edit first", {{30, -1, 0x10000}, {60, 0, 0x10000}}},
        {"two edits of the same media", {{20, 40, 0x10000}, {40, 0, 0x10000}}},
        {"half speed", {{120, 0, 0x8000}}},
        {"no edits at all", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MovieSpec plan;
        // The flag is set apart from the edits because the last case needs an edit list atom with
        // no entries in it.
        plan.tracks[0].writeEditList = true;
        plan.tracks[0].edits = c.edits;
        MovieModel movie = ReadOk(BuildMovie(plan));
        ASSERT_EQ(movie.tracks.size(), 1u);
        const TrackModel& track = movie.tracks[0];
        // An empty list must still be reported as present. Looking at edits.size() alone could not
        // tell it from a track that has no edit list at all.
        EXPECT_TRUE(track.hasEditList);
        ASSERT_EQ(track.edits.size(), c.edits.size());
        for (size_t i = 0; i < c.edits.size(); ++i)
        {
            EXPECT_EQ(track.edits[i].trackDuration, c.edits[i].trackDuration);
            EXPECT_EQ(track.edits[i].mediaTime, c.edits[i].mediaTime);
            EXPECT_EQ(track.edits[i].mediaRate, c.edits[i].mediaRate);
        }
    }
}

TEST(MovieFileReader, ReadsTheEnabledFlagOfEachVideoTrackAndBoxesOnlyEnabledOnes)
{
    MovieSpec plan;
    plan.tracks.resize(2);
    // The second spec comes default-constructed from resize, so both track IDs are set by hand to
    // keep them distinct.
    plan.tracks[0].trackId = 1;
    plan.tracks[0].enabled = false;
    plan.tracks[0].width = 640;
    plan.tracks[0].height = 480;
    plan.tracks[1].trackId = 2;
    plan.tracks[1].width = 352;
    plan.tracks[1].height = 288;
    // Differs from the 600 used elsewhere, to show that the time scale is read from the track's
    // own media header.
    plan.tracks[1].mediaTimeScale = 2997;
    MovieModel movie = ReadOk(BuildMovie(plan));
    ASSERT_EQ(movie.tracks.size(), 2u);
    EXPECT_FALSE(movie.tracks[0].header.Enabled());
    EXPECT_TRUE(movie.tracks[1].header.Enabled());
    EXPECT_EQ(movie.tracks[0].media.sampleTable.descriptions[0].video.width, 640);
    EXPECT_EQ(movie.tracks[1].media.header.timeScale, 2997u);
    ASSERT_NE(movie.FindTrack(2), nullptr);
    EXPECT_EQ(movie.FindTrack(2)->header.width, 352 << 16);
    // An ID that no track carries gives null, so callers must check before they dereference.
    EXPECT_EQ(movie.FindTrack(3), nullptr);
    MovieBox box = ComputeMovieBox(movie);
    // The disabled track is the larger one. If it were counted, the box would grow to 640 by 480
    // instead of staying at 352 by 288.
    EXPECT_EQ(box.right - box.left, 352);
    EXPECT_EQ(box.bottom - box.top, 288);
}

TEST(MovieFileReader, KeepsDataReferencesToOtherFilesAndDoesNotHoldTheirSamplesToThisFile)
{
    const std::vector<uint8_t> alias = {0, 0, 0, 0, 1, 2, 3, 4, 'o', 't', 'h', 'e', 'r'};
    const std::string url = "file:///media/elsewhere.mov";
    struct Case
    {
        const char* name;
        DataRefSpec reference;
    };
    const std::vector<Case> cases = {
        {"alias to another file", {"alis", 0, alias}},
        {"URL", {"url ", 0, std::vector<uint8_t>(url.begin(), url.end() + 1)}},
        {"resource", {"rsrc", 0, {9, 9}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MovieSpec plan;
        // The flags value 0 leaves the self-reference bit clear, which tells the reader that the
        // samples are not in this file.
        plan.tracks[0].dataRefs = {c.reference};
        // The samples live in the other file, far past this one's end.
        plan.tracks[0].chunkOffsetBias = 1000000;
        std::vector<uint8_t> bytes = BuildMovie(plan);
        MovieModel movie = ReadOk(bytes);
        ASSERT_EQ(movie.tracks.size(), 1u);
        ASSERT_EQ(movie.tracks[0].media.dataReferences.size(), 1u);
        const DataReference& reference = movie.tracks[0].media.dataReferences[0];
        EXPECT_EQ(FourCCText(reference.type), c.reference.type);
        EXPECT_EQ(reference.flags, 0u);
        EXPECT_FALSE(reference.IsSelfReference());
        // The payload is kept byte for byte and is not interpreted, whatever the reference type.
        EXPECT_EQ(reference.data, c.reference.data);
    }

    // The same offsets with the data in this file are an error.
    MovieSpec plan;
    plan.tracks[0].chunkOffsetBias = 1000000;
    MovieModel movie;
    // Goes through ReadBytes because ReadOk would report the expected error as a failure.
    // ReadMovie itself finds the bad offsets; no separate SampleTableIndex call is needed.
    MovieFileError error = ReadBytes(BuildMovie(plan), movie);
    EXPECT_EQ(error.kind, MovieFileErrorKind::SampleOutsideFile) << error.Message();
    // The error names the table at fault, here the one with the chunk offsets, and not the sample
    // data.
    EXPECT_EQ(error.atom, MakeFourCC("stco"));
}

TEST(MovieFileReader, KeepsUserDataItemsInOrderAsRawTypedBytes)
{
    MovieSpec plan;
    // One type appears twice on purpose: both items must survive in file order, and a lookup by
    // type has to choose between them.
    plan.userData = {
        {"\xA9TIM", TextItem("01:00:00:00")},
        {"FIEL", {'F', 'I', 'E', 'L', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"\xA9TSC", TextItem("25")},
        {"\xA9TIM", TextItem("second")},
    };
    // The second key is split into two literals because a hex escape takes as many hex digits as
    // follow it. In an unsplit literal the 'c' of cmt would become part of the escape, while the T
    // in the movie's keys is no hex digit and ends it.
    plan.tracks[0].userData = {{"name", {'V', 'i', 'd', 'e', 'o'}},
                               {"\xA9"
                                "cmt",
                                TextItem("track")}};
    MovieModel movie = ReadOk(BuildMovie(plan));
    const std::vector<UserDataItem>& trackItems = movie.tracks.at(0).userData;
    ASSERT_EQ(trackItems.size(), 2u);
    EXPECT_EQ(trackItems[0].type, MakeFourCC("name"));
    EXPECT_EQ(trackItems[0].data, (std::vector<uint8_t>{'V', 'i', 'd', 'e', 'o'}));
    EXPECT_EQ(trackItems[1].data, TextItem("track"));
    ASSERT_EQ(movie.userData.size(), 4u);
    for (size_t i = 0; i < plan.userData.size(); ++i)
    {
        EXPECT_EQ(movie.userData[i].type, FourCCOf(plan.userData[i].type));
        EXPECT_EQ(movie.userData[i].data, plan.userData[i].data);
    }
    // 0xA954494D is the byte 0xA9 followed by T (0x54), I (0x49) and M (0x4D), the same value
    // FourCCOf makes from the first key above.
    const UserDataItem* time = FindUserDataItem(movie.userData, 0xA954494D);
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->data, TextItem("01:00:00:00")); // the first of the two
}

TEST(MovieFileReader, ReadsTrackReferencesByType)
{
    MovieSpec plan;
    // Tracks 2, 3 and 4 do not exist in this movie, and the read still succeeds. References are
    // kept as plain IDs, so whoever follows one must be ready for FindTrack to return null.
    plan.tracks[0].references = {{"tmcd", {2}}, {"chap", {3, 4}}};
    MovieModel movie = ReadOk(BuildMovie(plan));
    const TrackModel& track = movie.tracks.at(0);
    ASSERT_EQ(track.references.size(), 2u);
    ASSERT_NE(track.FindReference(MakeFourCC("chap")), nullptr);
    EXPECT_EQ(track.FindReference(MakeFourCC("chap"))->trackIds, (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(track.FindReference(MakeFourCC("tmcd"))->trackIds, (std::vector<uint32_t>{2}));
    EXPECT_EQ(track.FindReference(MakeFourCC("sync")), nullptr);
}

TEST(MovieFileReader, DecodesSoundAndTimecodeDescriptionsByTheirMediaType)
{
    MovieSpec plan;
    plan.tracks.resize(2);
    plan.tracks[0].handler = "soun";
    plan.tracks[0].codec = "twos";
    plan.tracks[0].volume = 0x100;
    plan.tracks[0].mediaTimeScale = 48000;
    plan.tracks[0].sampleDuration = 1;
    // Eight samples of 4 bytes: two channels of 16 bits take 4 bytes for each sample frame.
    plan.tracks[0].sampleSizes = std::vector<uint32_t>(8, 4);
    plan.tracks[0].samplesPerChunk = 8;
    plan.tracks[1].trackId = 2;
    plan.tracks[1].handler = "tmcd";
    plan.tracks[1].codec = "tmcd";
    plan.tracks[1].mediaTimeScale = 2500;
    // 100 units at 2500 per second is one frame at 25 frames per second, matching the timecode
    // description set two lines down.
    plan.tracks[1].sampleDuration = 100;
    plan.tracks[1].sampleSizes = {4};
    plan.tracks[1].descriptionExtensions = TimecodeDescription(0, 2500, 100, 25);
    MovieModel movie = ReadOk(BuildMovie(plan));
    ASSERT_EQ(movie.tracks.size(), 2u);

    const MediaModel& sound = movie.tracks[0].media;
    EXPECT_EQ(movie.tracks[0].header.volume, 0x100);
    EXPECT_EQ(sound.infoHeader.kind, MediaInfoKind::Sound);
    const SampleDescription& s = sound.sampleTable.descriptions.at(0);
    EXPECT_EQ(s.kind, DescriptionKind::Sound);
    EXPECT_EQ(s.sound.version, 0);
    EXPECT_EQ(s.sound.channels, 2);
    EXPECT_EQ(s.sound.sampleSize, 16);
    // The rate is 16.16 fixed point. 48000 << 16 is 3145728000, which does not fit a signed 32-bit
    // integer, hence the unsigned literal.
    EXPECT_EQ(s.sound.sampleRate, 48000u << 16);

    const MediaModel& timecode = movie.tracks[1].media;
    // Timecode media has neither a video nor a sound header, so it is reported under the general
    // base kind with its base info present.
    EXPECT_EQ(timecode.infoHeader.kind, MediaInfoKind::Base);
    EXPECT_TRUE(timecode.infoHeader.hasBaseInfo);
    const SampleDescription& t = timecode.sampleTable.descriptions.at(0);
    EXPECT_EQ(t.kind, DescriptionKind::Timecode);
    EXPECT_EQ(t.timecode.timeScale, 2500u);
    EXPECT_EQ(t.timecode.frameDuration, 100u);
    EXPECT_EQ(t.timecode.numberOfFrames, 25);
}

TEST(MovieFileReader, HandsOverImageDescriptionExtensionsWithTheirTrueSizes)
{
    std::vector<uint8_t> extensions;
    auto add = [&](const std::vector<uint8_t>& atom)
    { extensions.insert(extensions.end(), atom.begin(), atom.end()); };
    add(Atom("fiel", {2, 9}));
    add(Atom("pasp", {0, 0, 0, 40, 0, 0, 0, 33}));
    add(Atom("colr", {'n', 'c', 'l', 'c', 0, 1, 0, 1, 0, 1}));
    // The numbers are big-endian 32-bit values: 2 * 256 + 208 is 720 for the width and 1 * 256 +
    // 224 is 480 for the height, each followed by a denominator of 1.
    add(Atom("clap", {0, 0, 2, 208, 0, 0, 0, 1, 0, 0, 1, 224, 0, 0, 0, 1,
                      0, 0, 0, 0,   0, 0, 0, 1, 0, 0, 0, 0,   0, 0, 0, 1}));
    add({0, 0, 0, 0}); // the terminator some writers leave
    MovieSpec plan;
    plan.tracks[0].descriptionExtensions = extensions;
    MovieModel movie = ReadOk(BuildMovie(plan));
    const SampleDescription& d = movie.tracks.at(0).media.sampleTable.descriptions.at(0);
    // Four, not five: the zero terminator must end the list without turning into an extension of
    // its own.
    ASSERT_EQ(d.extensions.size(), 4u);
    // These sizes include the 8-byte atom header, so payloads of 2, 8, 10 and 32 bytes become 10,
    // 16, 18 and 40.
    const uint32_t sizes[] = {10, 16, 18, 40};
    // Offsets count from the start of the description entry, so the four extensions must be found
    // at 86, 96, 112 and 130.
    uint32_t offset = 86;
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(d.extensions[i].size, sizes[i]);
        EXPECT_EQ(d.extensions[i].offset, offset);
        EXPECT_EQ(d.extensions[i].data.size(), sizes[i] - 8);
        offset += sizes[i];
    }
    FieldInfo field;
    ASSERT_TRUE(DecodeFieldInfo(*d.FindExtension(MakeFourCC("fiel")), field));
    EXPECT_EQ(field.fieldCount, 2);
    EXPECT_EQ(field.detail, 9);
    PixelAspect aspect;
    ASSERT_TRUE(DecodePixelAspect(*d.FindExtension(MakeFourCC("pasp")), aspect));
    EXPECT_EQ(aspect.horizontalSpacing, 40u);
    EXPECT_EQ(aspect.verticalSpacing, 33u);
    ColorInfo color;
    ASSERT_TRUE(DecodeColorInfo(*d.FindExtension(MakeFourCC("colr")), color));
    EXPECT_EQ(color.colorType, MakeFourCC("nclc"));
    EXPECT_EQ(color.primaries, 1);
    EXPECT_EQ(color.matrix, 1);
    CleanAperture clap;
    ASSERT_TRUE(DecodeCleanAperture(*d.FindExtension(MakeFourCC("clap")), clap));
    EXPECT_EQ(clap.widthN, 720u);
    EXPECT_EQ(clap.heightN, 480u);
    // A decoder never reads past an extension that is too short for it.
    DescriptionExtension shortAspect{MakeFourCC("pasp"), 0, 12, {0, 0, 0, 1}};
    // A pixel aspect needs two 32-bit values, 8 bytes, and this one holds 4. The decoder has to
    // refuse it and not fill in half a result.
    EXPECT_FALSE(DecodePixelAspect(shortAspect, aspect));
    EXPECT_EQ(d.FindExtension(MakeFourCC("gama")), nullptr);
}

TEST(MovieFileReader, AcceptsSixtyFourBitSizesSizeZeroAtTheEndAndSkipsFreeSpace)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> tail;
    };
    AtomWriter extended;
    // An extended header takes 16 bytes, with the real size in a 64-bit field after the type, so
    // this atom is 40 bytes long.
    extended.BeginExtended("free");
    extended.Zeros(24);
    extended.End();
    AtomWriter wide;
    wide.Begin("wide");
    wide.End();
    // A size of 0 means the atom runs to the end of the file, so such an atom can only come last.
    std::vector<uint8_t> toEnd = {0, 0, 0, 0, 's', 'k', 'i', 'p', 1, 2, 3, 4, 5};
    const std::vector<Case> cases = {
        {"64-bit size", extended.Data()},
        {"size 0 runs to the end of the file", toEnd},
        {"wide", wide.Data()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = BuildMovie(MovieSpec{});
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        MovieModel movie = ReadOk(bytes);
        EXPECT_EQ(movie.tracks.size(), 1u);
    }
}

TEST(MovieFileReader, ReadsAMovieAtomWithASixtyFourBitSize)
{
    std::vector<uint8_t> bytes = BuildMovie(MovieSpec{});
    // Rewrite the trailing 'moov' with a 64-bit size: same payload, 8 more header bytes.
    size_t moov = 0;
    // The match is on the type, which sits 4 bytes into an atom, so i is where the atom starts.
    // The last match wins. Writing the bound as i + 8 <= size avoids the unsigned underflow that
    // size - 8 would risk on a short buffer.
    for (size_t i = 0; i + 8 <= bytes.size(); ++i)
        if (bytes[i + 4] == 'm' && bytes[i + 5] == 'o' && bytes[i + 6] == 'o' && bytes[i + 7] == 'v')
            moov = i;
    ASSERT_GT(moov, 0u);
    // The payload is copied before the resize below cuts it off, and it leaves out the old 8-byte
    // header.
    std::vector<uint8_t> payload(bytes.begin() + ptrdiff_t(moov + 8), bytes.end());
    bytes.resize(moov);
    AtomWriter w;
    // The longer header moves nothing that the chunk offsets point at, because the movie atom is
    // last and the media data lies before it. With the movie first, the offsets would all have to
    // grow by 8.
    w.BeginExtended("moov");
    w.Bytes(payload);
    w.End();
    bytes.insert(bytes.end(), w.Data().begin(), w.Data().end());
    MovieModel movie = ReadOk(bytes);
    EXPECT_EQ(movie.tracks.size(), 1u);
    EXPECT_EQ(movie.movieAtomOffset, moov);
}
