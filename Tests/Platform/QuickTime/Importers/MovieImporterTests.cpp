// The movie importers over files that ffmpeg makes: DV streams, AVI, Windows Media and MPEG program
// streams become movie models whose tracks, time scales, samples and durations agree with ffprobe and
// whose sample bytes are the container's own.
#include "ImporterFixtures.h"

#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/Components.h"
#include "QuickTime/ImageDecompression.h"
#include "QuickTime/MovieFile/SampleTableIndex.h"
#include "QuickTime/MovieImporters.h"
#include "QuickTime/MovieToolbox.h"
#include "QuickTime/Movies.h"
#include "QuickTime/QTAtoms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace
{
using namespace ImporterTest;
using QTFile::FourCC;
using QTFile::MakeFourCC;

// The folder is a function-local static, so it is made on the first call and shared by all tests
// of the run. Files written next to the fixtures, such as the .pcm, .yuv, .frames and renamed
// copies, live in one flat namespace and need names that do not clash with a recipe's name.
const std::string& FixtureFolder()
{
    static TempDir folder;
    return folder.Path();
}

// Made once for the whole run: the fixture's path, or empty when ffmpeg could not make it.
const std::string& Fixture(const std::string& name)
{
    // Failures are remembered too: an empty path is stored, so a fixture that ffmpeg could not
    // make is not tried again by the next test that asks. The map's nodes do not move on
    // insertion, so references returned earlier stay valid while more fixtures are added.
    static std::map<std::string, std::string> made;
    auto found = made.find(name);
    if (found != made.end())
        return found->second;
    // The inputs are synthesised by ffmpeg's lavfi sources, so no media files have to be kept with
    // the tests. The output format is named with -f instead of being taken from the file name. A
    // new fixture needs just a new entry whose key is the file name.
    static const std::map<std::string, std::string> recipes = {
        {"ntsc.dv",
         "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -f lavfi -i sine=frequency=440:sample_rate=48000 "
         "-t 1 -target ntsc-dv -ac 2 -f dv"},
        {"pal.dv",
         "-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=330:sample_rate=48000 "
         "-t 1 -target pal-dv -ac 2 -f dv"},
        {"mjpeg.avi",
         "-f lavfi -i testsrc=size=320x240:rate=30000/1001 -f lavfi -i sine=frequency=440:sample_rate=44100 "
         "-t 1 -c:v mjpeg -c:a pcm_s16le -ac 2 -f avi"},
        {"clip.wmv",
         "-f lavfi -i testsrc=size=320x240:rate=30000/1001 -f lavfi -i sine=frequency=440:sample_rate=44100 "
         "-t 1 -c:v wmv2 -c:a wmav2 -ac 2 -f asf"},
        {"ntsc.mpg",
         "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -f lavfi -i sine=frequency=440:sample_rate=48000 "
         "-t 1 -c:v mpeg2video -c:a mp2 -f vob"},
        {"pal.mpg",
         "-f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
         "-t 1 -c:v mpeg1video -c:a mp2 -f mpeg"},
        // B-frames and short groups, with sound packs between the pictures.
        {"bframes.mpg",
         "-f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
         "-t 1 -c:v mpeg2video -q:v 2 -bf 2 -g 6 -c:a mp2 -f vob"},
        {"bframes1.mpg",
         "-f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
         "-t 1 -c:v mpeg1video -q:v 2 -bf 1 -g 5 -c:a mp2 -f mpeg"},
        {"tones.wmv",
         "-f lavfi -i testsrc2=size=320x240:rate=30000/1001 -f lavfi -i sine=frequency=440:sample_rate=44100 "
         "-f lavfi -i sine=frequency=550:sample_rate=44100 -filter_complex amerge=inputs=2 -t 0.5 -c:v wmv2 "
         "-q:v 2 -c:a wmav2 -f asf"},
        {"clip.mov", "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mjpeg -f mov"},
    };
    std::string path = FixtureFolder() + "/" + name;
    auto recipe = recipes.find(name);
    // A name without a recipe ends up like a failed ffmpeg run, as an empty path. Callers
    // therefore check the path before they use it.
    if (recipe == recipes.end() || !MakeWithFfmpeg(recipe->second, path))
        path.clear();
    // The assignment yields a reference to the element inside the map, not to the local string,
    // which is what allows returning by reference.
    return made[name] = path;
}

// The result code travels with the movie so that tests of refused files can look at both: the
// error and the model that must have stayed without tracks.
struct Imported
{
    OSErr err = noErr;
    QTLayer::ImportedMovie movie;
};

// The movie sits on the heap and the caller holds its owner. Tests keep raw pointers to tracks and
// give SampleReader references into the model, so the returned object must stay alive until they
// are done with those.
std::unique_ptr<Imported> Import(const std::string& path)
{
    auto imported = std::make_unique<Imported>();
    imported->err = QTLayer::ImportMovieWithComponents(path, imported->movie);
    return imported;
}

// Counts from one: with nth = 2 the first matching track lowers the counter to 1 and the second to
// 0, which ends the search. Tracks of another type do not touch the counter, because the type is
// compared first. The pointer leads into the model and is null when there are too few matches.
const QTFile::TrackModel* TrackOfType(const QTFile::MovieModel& model, FourCC type, int nth = 1)
{
    for (const QTFile::TrackModel& track : model.tracks)
        if (track.media.MediaType() == type && --nth == 0)
            return &track;
    return nullptr;
}

// Every sample of a media as bytes, read where its data reference says: the original or the data file.
class SampleReader
{
public:
    // Loads both possible sources completely, then builds the sample index over the media. A
    // failed build is not reported here but kept for Ok(), which tests assert before they read
    // samples.
    SampleReader(const std::string& original, const QTLayer::ImportedMovie& movie,
                 const QTFile::MediaModel& media)
        : mMedia(media)
    {
        // The order matters: slot 0 is the imported file, for data reference 1, and slot 1 is the
        // importer's data file, for data reference 2. The second slot is filled even when there is
        // no data file, so that Bytes can index it without a separate check.
        mFiles.push_back(ReadFile(original));
        mFiles.push_back(movie.dataFile.empty() ? std::vector<uint8_t>() : ReadFile(movie.dataFile));
        // The index is built against the size of the original file. Ranges in the data file are
        // checked in Bytes instead, against the file they really point into.
        mOk = QTFile::SampleTableIndex::Build(media, mFiles[0].size(), mIndex).Ok();
    }
    bool Ok() const { return mOk; }
    const QTFile::SampleTableIndex& Index() const { return mIndex; }

    // Sample numbers start at one. The result is empty when the index has no such sample, when the
    // data reference is neither 1 nor 2, or when the range runs past the end of its file. Once the
    // sample is found, infoOut is filled even if its bytes then turn out to be unreadable.
    std::vector<uint8_t> Bytes(uint32_t number, QTFile::SampleInfo* infoOut = nullptr) const
    {
        QTFile::SampleInfo info;
        if (!mIndex.Sample(number, info))
            return {};
        if (infoOut)
            *infoOut = info;
        // Both numbers here are one-based: descriptionIndex 1 is descriptions[0], and the data
        // reference found there picks the file.
        uint16_t ref = mMedia.sampleTable.descriptions[info.descriptionIndex - 1].dataRefIndex;
        // Any reference but 2 selects the original for the moment; the next condition turns away
        // values other than 1 and 2 before a byte is copied.
        const std::vector<uint8_t>& file = mFiles[ref == 2 ? 1 : 0];
        if (ref < 1 || ref > 2 || info.fileOffset + info.size > file.size())
            return {};
        return std::vector<uint8_t>(file.begin() + ptrdiff_t(info.fileOffset),
                                    file.begin() + ptrdiff_t(info.fileOffset + info.size));
    }

    // All samples one after another (for PCM: the sound as the track plays it).
    std::vector<uint8_t> All() const
    {
        // A sample that cannot be read adds nothing, so it shows up as a shorter result when a
        // test compares this with a reference decode.
        std::vector<uint8_t> all;
        for (uint32_t n = 1; n <= mIndex.SampleCount(); ++n)
        {
            std::vector<uint8_t> bytes = Bytes(n);
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        return all;
    }

private:
    // Held by reference, not copied: the imported movie that owns the media must outlive the
    // reader.
    const QTFile::MediaModel& mMedia;
    std::vector<std::vector<uint8_t>> mFiles;
    QTFile::SampleTableIndex mIndex;
    bool mOk = false;
};

// Decodes the first audio stream to interleaved signed 16-bit little-endian samples. That is the
// layout of a 'sowt' track, so the result can be compared byte for byte with SampleReader::All. It
// is empty when ffmpeg fails, which callers assert against first.
std::vector<uint8_t> DecodedPCM(const std::string& path, const std::string& folder, const std::string& name)
{
    std::string out = folder + "/" + name + ".pcm";
    if (!MakeWithFfmpeg("-i '" + path + "' -map 0:a:0 -c:a pcm_s16le -f s16le", out))
        return {};
    return ReadFile(out);
}

// "30000/1001" as frames a second.
double RateOf(const std::string& fraction)
{
    // Text without a slash or with a denominator of zero gives 0, and the caller checks for a
    // positive rate before dividing by it. "30000/1001" gives about 29.97.
    size_t slash = fraction.find('/');
    if (slash == std::string::npos)
        return 0;
    double den = std::atof(fraction.c_str() + slash + 1);
    return den > 0 ? std::atof(fraction.substr(0, slash).c_str()) / den : 0;
}

// A time scale of zero gives 0 instead of a division by zero. For example, 1001 units at a scale
// of 30000 are about 0.0334 seconds.
double Seconds(uint64_t units, uint32_t scale)
{
    return scale ? double(units) / scale : 0;
}

// ---------------------------------------------------------------------------------------------------

struct DVCase
{
    const char* fixture;
    FourCC codec;
    // Bytes in one whole DIF frame. DV frames have a constant size, so the test can work out both
    // the number of frames and each frame's offset from this value alone.
    uint32_t frameSize;
    uint32_t timeScale;
    uint32_t frameDuration;
    uint16_t width, height;
};
// A frame lasts frameDuration / timeScale seconds: 1001/30000, about 33.37 ms, for NTSC, and 1/25,
// exactly 40 ms, for PAL. Both are whole numbers of units, so no rounding builds up over the
// stream.
const DVCase kDVCases[] = {
    {"ntsc.dv", MakeFourCC("dvc "), 120000, 30000, 1001, 720, 480},
    {"pal.dv", MakeFourCC("dvcp"), 144000, 25, 1, 720, 576},
};

TEST(DVStreamImporter, VideoSamplesAreTheStreamsDIFFramesInPlaceAtTheExactRate)
{
    // Both fixtures run in one test, and the trace puts the fixture's name into each failure
    // message. A failed ASSERT leaves the whole test, so the second fixture is then not reached.
    for (const DVCase& c : kDVCases)
    {
        SCOPED_TRACE(c.fixture);
        const std::string& path = Fixture(c.fixture);
        ASSERT_FALSE(path.empty()) << "ffmpeg could not make the fixture";
        auto imported = Import(path);
        ASSERT_EQ(imported->err, noErr);
        const QTFile::MovieModel& model = imported->movie.model;
        EXPECT_EQ(imported->movie.importer, MakeFourCC("dv  "));
        EXPECT_EQ(model.header.timeScale, c.timeScale);
        const QTFile::TrackModel* video = TrackOfType(model, MakeFourCC("vide"));
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->media.header.timeScale, c.timeScale);
        ASSERT_EQ(video->media.sampleTable.descriptions.size(), 1u);
        const QTFile::SampleDescription& d = video->media.sampleTable.descriptions[0];
        EXPECT_EQ(d.format, c.codec);
        EXPECT_EQ(d.video.width, c.width);
        EXPECT_EQ(d.video.height, c.height);
        // Track header dimensions are 16.16 fixed point, while the sample description above holds
        // plain pixels. The shift drops the fraction: 720 is stored as 720 << 16.
        EXPECT_EQ(video->header.width >> 16, c.width);
        EXPECT_EQ(video->header.height >> 16, c.height);
        // A single self reference means that the pictures stay in the imported file. The data file
        // for decoded sound must not appear in the video track's list.
        ASSERT_EQ(video->media.dataReferences.size(), 1u);
        EXPECT_TRUE(video->media.dataReferences[0].IsSelfReference());

        std::vector<ProbedStream> probed = Probe(path);
        ASSERT_GE(probed.size(), 1u);
        uint64_t fileSize = std::filesystem::file_size(path);
        SampleReader reader(path, imported->movie, video->media);
        ASSERT_TRUE(reader.Ok());
        ASSERT_EQ(reader.Index().SampleCount(), probed[0].packets.size());
        // Checks the count a second way, from the file size alone. The integer division ignores a
        // tail shorter than one frame.
        EXPECT_EQ(reader.Index().SampleCount(), fileSize / c.frameSize);
        // ffmpeg's own copy of the stream's frames, one after another.
        std::string copied = FixtureFolder() + "/" + c.fixture + ".frames";
        // The video is copied without re-encoding into a raw file with no container around it, so
        // frame n begins at (n - 1) * frameSize there as well.
        ASSERT_TRUE(MakeWithFfmpeg("-i '" + path + "' -map 0:v -c:v copy -f rawvideo", copied));
        std::vector<uint8_t> frames = ReadFile(copied);
        // This has to hold before the loop, which compares at offsets into frames computed from
        // the sample count and would otherwise read past its end.
        ASSERT_EQ(frames.size(), size_t(reader.Index().SampleCount()) * c.frameSize);
        for (uint32_t n = 1; n <= reader.Index().SampleCount(); ++n)
        {
            QTFile::SampleInfo info;
            std::vector<uint8_t> bytes = reader.Bytes(n, &info);
            // The samples follow each other without gaps from the start of the file: for NTSC,
            // sample 3 must lie at 2 * 120000 = 240000.
            ASSERT_EQ(info.fileOffset, uint64_t(n - 1) * c.frameSize);
            ASSERT_EQ(info.duration, c.frameDuration);
            // DV compresses each picture on its own, so no frame depends on another and all must
            // be sync samples.
            ASSERT_TRUE(info.isSync);
            ASSERT_TRUE(
                std::equal(bytes.begin(), bytes.end(), frames.begin() + ptrdiff_t(n - 1) * c.frameSize))
                << "frame " << n;
        }
        EXPECT_NEAR(Seconds(reader.Index().TotalDuration(), c.timeScale), probed[0].duration, 1e-3);
        EXPECT_NEAR(Seconds(model.header.duration, model.header.timeScale), probed[0].duration, 1e-3);
        // An exact import leaves no remarks. The test with padded input below shows the opposite
        // case, where a line must be present.
        EXPECT_TRUE(imported->movie.inexact.empty());
    }
}

TEST(DVStreamImporter, SoundIsTheDIFBlocksAudioDecodedToPCM)
{
    for (const DVCase& c : kDVCases)
    {
        SCOPED_TRACE(c.fixture);
        const std::string& path = Fixture(c.fixture);
        ASSERT_FALSE(path.empty());
        auto imported = Import(path);
        ASSERT_EQ(imported->err, noErr);
        const QTFile::TrackModel* sound = TrackOfType(imported->movie.model, MakeFourCC("soun"));
        ASSERT_NE(sound, nullptr);
        EXPECT_EQ(sound->media.header.timeScale, 48000u);
        // Volume is 8.8 fixed point, so 0x100 is 1.0, full volume.
        EXPECT_EQ(sound->header.volume, 0x100);
        const QTFile::SampleDescription& d = sound->media.sampleTable.descriptions.back();
        EXPECT_EQ(d.format, MakeFourCC("sowt"));
        EXPECT_EQ(d.sound.channels, 2);
        EXPECT_EQ(d.sound.sampleSize, 16);
        // The rate is 16.16 fixed point. 48000 << 16 is 3145728000, which fits in 32 bits only
        // when unsigned, hence the suffix.
        EXPECT_EQ(d.sound.sampleRate, 48000u << 16);
        // The reference number counts from one, so 2 means dataReferences[1], checked below to be
        // something other than the movie's own file. SampleReader depends on this numbering to
        // read the sound from the data file.
        EXPECT_EQ(d.dataRefIndex, 2);
        ASSERT_EQ(sound->media.dataReferences.size(), 2u);
        EXPECT_FALSE(sound->media.dataReferences[1].IsSelfReference());
        ASSERT_FALSE(imported->movie.dataFile.empty());

        std::vector<uint8_t> decoded = DecodedPCM(path, FixtureFolder(), c.fixture);
        ASSERT_FALSE(decoded.empty());
        SampleReader reader(path, imported->movie, sound->media);
        ASSERT_TRUE(reader.Ok());
        // One sample is one PCM frame: two channels of two bytes make 4 bytes. Each lasts one unit
        // of the 48000 time scale, so the count and the total duration must be the same number.
        EXPECT_EQ(reader.Index().SampleCount(), decoded.size() / 4);
        EXPECT_EQ(reader.Index().TotalDuration(), decoded.size() / 4);
        EXPECT_TRUE(reader.All() == decoded) << "the track's PCM differs from ffmpeg's decode";
    }
}

TEST(DVStreamImporter, TheDataFileLastsAsLongAsItsOwner)
{
    const std::string& path = Fixture("ntsc.dv");
    ASSERT_FALSE(path.empty());
    // The path and the owner are copied out because the imported movie is destroyed at the end of
    // the inner block, while the file has to be looked at afterwards.
    std::string dataFile;
    std::shared_ptr<const void> keeper;
    {
        auto imported = Import(path);
        ASSERT_EQ(imported->err, noErr);
        dataFile = imported->movie.dataFile;
        ASSERT_TRUE(std::filesystem::exists(dataFile));
        // Masking with perms::all leaves the permission bits alone. The file must be readable and
        // writable by its owner and by nobody else, mode 0600.
        EXPECT_EQ(std::filesystem::status(dataFile).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // Takes a second share of the ownership. When the movie goes away at the end of the block,
        // this copy is what keeps the file on disk.
        keeper = imported->movie.dataOwner;
    }
    EXPECT_TRUE(std::filesystem::exists(dataFile)) << "removed while an owner holds it";
    // Gives up the last share, which must remove the file at once and not at some later cleanup.
    keeper.reset();
    EXPECT_FALSE(std::filesystem::exists(dataFile));
}

TEST(DVStreamImporter, BytesAfterTheLastWholeFrameAreLeftOutAndSaidSo)
{
    const std::string& path = Fixture("pal.dv");
    ASSERT_FALSE(path.empty());
    std::string padded = FixtureFolder() + "/padded.dv";
    // Works on a copy, because the fixture is cached and other tests expect it unchanged.
    std::filesystem::copy_file(path, padded, std::filesystem::copy_options::overwrite_existing);
    {
        // The stream has a block of its own so that it is closed, and its bytes are written out,
        // before the importer opens the file.
        std::ofstream out(padded, std::ios::binary | std::ios::app);
        // 1000 bytes are far less than a PAL frame of 144000, so they cannot be mistaken for one
        // more frame.
        out << std::string(1000, '\x55');
    }
    auto imported = Import(padded);
    ASSERT_EQ(imported->err, noErr);
    const QTFile::TrackModel* video = TrackOfType(imported->movie.model, MakeFourCC("vide"));
    ASSERT_NE(video, nullptr);
    // The expected number comes from the unpadded fixture. Counting chunk offsets also requires
    // that each frame has its own chunk.
    EXPECT_EQ(video->media.sampleTable.chunkOffsets.size(), std::filesystem::file_size(path) / 144000);
    std::string lines;
    // The remarks are joined so that one search covers them all and a failure prints the whole
    // text.
    for (const std::string& line : imported->movie.inexact)
        lines += line + "\n";
    EXPECT_NE(lines.find("1000 bytes after the last whole DIF frame"), std::string::npos) << lines;
}

// ---------------------------------------------------------------------------------------------------

TEST(AVIImporter, MJPEGAndPCMComeFromTheIndexInPlaceWithTheStreamHeadersRate)
{
    const std::string& path = Fixture("mjpeg.avi");
    ASSERT_FALSE(path.empty());
    auto imported = Import(path);
    ASSERT_EQ(imported->err, noErr);
    const QTFile::MovieModel& model = imported->movie.model;
    EXPECT_EQ(imported->movie.importer, MakeFourCC("VfW "));
    // The scale is the numerator of 30000/1001 times 1000. With frames of 1001000 units, checked
    // below, the rate stays exactly 30000/1001.
    EXPECT_EQ(model.header.timeScale, 30000000u);
    // Pictures and PCM both have to be read from the AVI itself, so the import must not have
    // written a data file.
    EXPECT_TRUE(imported->movie.dataFile.empty());
    std::vector<ProbedStream> probed = Probe(path);
    ASSERT_EQ(probed.size(), 2u);

    const QTFile::TrackModel* video = TrackOfType(model, MakeFourCC("vide"));
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->media.header.timeScale, 30000000u);
    EXPECT_EQ(video->media.sampleTable.descriptions[0].format, MakeFourCC("jpeg"));
    EXPECT_EQ(video->media.sampleTable.descriptions[0].video.width, 320);
    EXPECT_EQ(video->media.sampleTable.descriptions[0].video.height, 240);
    SampleReader videoSamples(path, imported->movie, video->media);
    ASSERT_TRUE(videoSamples.Ok());
    ASSERT_EQ(videoSamples.Index().SampleCount(), probed[0].packets.size());
    for (uint32_t n = 1; n <= videoSamples.Index().SampleCount(); ++n)
    {
        QTFile::SampleInfo info;
        std::vector<uint8_t> bytes = videoSamples.Bytes(n, &info);
        // Sample numbers start at one and the vector at zero. The assertion on equal counts before
        // the loop keeps this index in range.
        const ProbedPacket& packet = probed[0].packets[n - 1];
        ASSERT_EQ(info.size, packet.size) << "frame " << n;
        // Compared as signed numbers because an unset packet position is -1. Such a packet fails
        // here instead of being taken for a huge offset.
        ASSERT_EQ(int64_t(info.fileOffset), packet.pos) << "frame " << n;
        ASSERT_EQ(info.duration, 1001000u);
        ASSERT_EQ(info.isSync, packet.key);
        // The size, the position and the checksum together show that the sample covers precisely
        // the chunk's data, without the chunk header.
        ASSERT_EQ(Adler32Hex(bytes), packet.hash) << "frame " << n;
    }
    EXPECT_NEAR(Seconds(videoSamples.Index().TotalDuration(), 30000000), probed[0].duration, 1e-6);

    const QTFile::TrackModel* sound = TrackOfType(model, MakeFourCC("soun"));
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->media.header.timeScale, 44100u);
    EXPECT_EQ(sound->media.sampleTable.descriptions[0].format, MakeFourCC("sowt"));
    EXPECT_EQ(sound->media.sampleTable.descriptions[0].sound.channels, 2);
    SampleReader soundSamples(path, imported->movie, sound->media);
    ASSERT_TRUE(soundSamples.Ok());
    std::vector<uint8_t> decoded = DecodedPCM(path, FixtureFolder(), "mjpeg.avi");
    ASSERT_FALSE(decoded.empty());
    // As in the DV test, 4 bytes are one frame of 16-bit stereo, and each is a sample of its own.
    EXPECT_EQ(soundSamples.Index().SampleCount(), decoded.size() / 4);
    EXPECT_TRUE(soundSamples.All() == decoded) << "the track's PCM differs from ffmpeg's decode";
    EXPECT_TRUE(imported->movie.inexact.empty());
}

// ---------------------------------------------------------------------------------------------------

TEST(WindowsMediaImporter, VideoRunsAtAHundredTimesTheNominalRateWithTheDemuxersSamples)
{
    const std::string& path = Fixture("clip.wmv");
    ASSERT_FALSE(path.empty());
    auto imported = Import(path);
    ASSERT_EQ(imported->err, noErr);
    const QTFile::MovieModel& model = imported->movie.model;
    EXPECT_EQ(imported->movie.importer, MakeFourCC("WMV "));
    // 29.97 frames a second times 100 gives 2997. With 100 units a frame, a picture lasts 100/2997
    // seconds, about 33.37 ms.
    EXPECT_EQ(model.header.timeScale, 2997u);
    std::vector<ProbedStream> probed = Probe(path);
    ASSERT_EQ(probed.size(), 2u);

    const QTFile::TrackModel* video = TrackOfType(model, MakeFourCC("vide"));
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->media.header.timeScale, 2997u);
    EXPECT_EQ(video->media.sampleTable.descriptions[0].format, MakeFourCC("WMV2"));
    EXPECT_NE(video->media.sampleTable.descriptions[0].FindExtension(MakeFourCC("strf")), nullptr)
        << "the codec's setup bytes are not carried";
    SampleReader videoSamples(path, imported->movie, video->media);
    ASSERT_TRUE(videoSamples.Ok());
    ASSERT_EQ(videoSamples.Index().SampleCount(), probed[0].packets.size());
    for (uint32_t n = 1; n <= videoSamples.Index().SampleCount(); ++n)
    {
        QTFile::SampleInfo info;
        std::vector<uint8_t> bytes = videoSamples.Bytes(n, &info);
        ASSERT_EQ(info.duration, 100u) << "frame " << n;
        ASSERT_EQ(info.isSync, probed[0].packets[n - 1].key) << "frame " << n;
        // Positions are not compared in this test; the checksum alone shows that the sample holds
        // the same data as ffprobe's packet.
        ASSERT_EQ(Adler32Hex(bytes), probed[0].packets[n - 1].hash) << "frame " << n;
    }
    // The movie starts with the first picture (ffmpeg's muxer starts it one sound packet in); ffprobe's
    // durations run from the file's start.
    const double firstPicture = probed[0].startTime;
    // Makes sure that the fixture really has sound before its first picture. Without that lead,
    // the check of the sound's edit at the end would prove nothing.
    EXPECT_GT(firstPicture, probed[1].startTime);
    EXPECT_FALSE(video->hasEditList);
    // The lead before the first picture is taken off the probed duration, because the movie does
    // not contain it. One frame's time is allowed as tolerance.
    EXPECT_NEAR(Seconds(video->header.duration, model.header.timeScale), probed[0].duration - firstPicture,
                1.0 / 29.97);

    const QTFile::TrackModel* sound = TrackOfType(model, MakeFourCC("soun"));
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->media.header.timeScale, 44100u);
    // The code is 'ms' followed by the two bytes of the WAVE format tag, 0x0161, which is the tag
    // of the wmav2 sound the recipe asks for.
    EXPECT_EQ(sound->media.sampleTable.descriptions[0].format, MakeFourCC("ms\x01\x61"));
    EXPECT_NE(sound->media.sampleTable.descriptions[0].FindExtension(MakeFourCC("wave")), nullptr);
    SampleReader soundSamples(path, imported->movie, sound->media);
    ASSERT_TRUE(soundSamples.Ok());
    ASSERT_EQ(soundSamples.Index().SampleCount(), probed[1].packets.size());
    for (uint32_t n = 1; n <= soundSamples.Index().SampleCount(); ++n)
        ASSERT_EQ(Adler32Hex(soundSamples.Bytes(n)), probed[1].packets[n - 1].hash) << "packet " << n;
    EXPECT_NEAR(Seconds(sound->header.duration, model.header.timeScale), probed[1].duration - firstPicture,
                0.05);
    // The sound from before the first picture stays in the media, ahead of the track's edit.
    ASSERT_EQ(sound->edits.size(), 1u);
    // The edit's start counts in the media's 44100 units: if the first picture came 0.05 seconds
    // after the sound, the edit would begin near 2205. The tolerance of 44.1 units is one
    // millisecond.
    EXPECT_NEAR(double(sound->edits[0].mediaTime), (firstPicture - probed[1].startTime) * 44100, 44.1);
}

// ---------------------------------------------------------------------------------------------------

struct MPEGCase
{
    const char* fixture;
    uint32_t timeScale;
    uint32_t frameDuration;
    uint16_t width, height;
};
// The scale follows the rate: 29.97 does not fit a whole number, so NTSC uses 2997 with 100 units
// a frame, while PAL takes 25 with one unit.
const MPEGCase kMPEGCases[] = {
    {"ntsc.mpg", 2997, 100, 720, 480},
    {"pal.mpg", 25, 1, 352, 288},
};

TEST(MPEGImporter, OneMuxedTrackOfTheFramesAtTheSequenceHeadersRateAndASoundTrackOfTheAudioFrames)
{
    for (const MPEGCase& c : kMPEGCases)
    {
        SCOPED_TRACE(c.fixture);
        const std::string& path = Fixture(c.fixture);
        ASSERT_FALSE(path.empty());
        auto imported = Import(path);
        ASSERT_EQ(imported->err, noErr);
        const QTFile::MovieModel& model = imported->movie.model;
        EXPECT_EQ(imported->movie.importer, MakeFourCC("MPEG"));
        EXPECT_EQ(model.header.timeScale, c.timeScale);
        // Has to be asserted before tracks[0] is used, and fixes that no third track appears.
        ASSERT_EQ(model.tracks.size(), 2u) << "the muxed pictures and the sound";
        const QTFile::TrackModel& track = model.tracks[0];
        EXPECT_EQ(track.media.MediaType(), MakeFourCC("MPEG"));
        const QTFile::SampleDescription& d = track.media.sampleTable.descriptions[0];
        // The same format code is expected for both fixtures, although one holds MPEG-2 and the
        // other MPEG-1 pictures.
        EXPECT_EQ(d.format, MakeFourCC("m1s "));
        EXPECT_EQ(d.video.width, c.width);
        EXPECT_EQ(d.video.height, c.height);

        std::vector<ProbedStream> probed = Probe(path);
        const ProbedStream* video = nullptr;
        // Streams are searched by type because this test does not rely on their order in the
        // program stream. The pointer leads into probed, which must not change while it is in use.
        for (const ProbedStream& s : probed)
            if (s.codecType == "video")
                video = &s;
        ASSERT_NE(video, nullptr);
        SampleReader reader(path, imported->movie, track.media);
        ASSERT_TRUE(reader.Ok());
        ASSERT_EQ(reader.Index().SampleCount(), video->packets.size());
        uint64_t fileSize = std::filesystem::file_size(path);
        uint64_t previousOffset = 0;
        for (uint32_t n = 1; n <= reader.Index().SampleCount(); ++n)
        {
            QTFile::SampleInfo info;
            ASSERT_TRUE(reader.Index().Sample(n, info));
            ASSERT_EQ(info.duration, c.frameDuration);
            ASSERT_EQ(info.isSync, video->packets[n - 1].key) << "frame " << n;
            // Offsets may repeat but not go back: one pack can hold data of several frames, and
            // the samples of those frames may then begin at the same place.
            ASSERT_GE(info.fileOffset, previousOffset);
            ASSERT_GT(info.size, 0u);
            // A position of -1 means that none is known, so there is nothing to compare. The first
            // frame is left out here because its offset is checked separately after the loop.
            if (video->packets[n - 1].pos >= 0 && n > 1)
            {
                // A sample begins no later than the packet that carries its picture. It is a range
                // of the muxed file and not the bare picture, which is why neither equal offsets
                // nor checksums are asked for.
                ASSERT_LE(info.fileOffset, uint64_t(video->packets[n - 1].pos)) << "frame " << n;
            }
            previousOffset = info.fileOffset;
        }
        QTFile::SampleInfo first, last;
        ASSERT_TRUE(reader.Index().Sample(1, first));
        ASSERT_TRUE(reader.Index().Sample(reader.Index().SampleCount(), last));
        // The first sample starts at byte 0 and the last ends at the end of the file, so the
        // headers in front and the closing bytes belong to samples too.
        EXPECT_EQ(first.fileOffset, 0u);
        EXPECT_EQ(last.fileOffset + last.size, fileSize);
        // A program stream states no duration; ffprobe's frames at the stream's rate are the reference.
        double frameRate = RateOf(video->rFrameRate);
        ASSERT_GT(frameRate, 0);
        // With 25 packets at 25/1 the expected duration would be 1.0 seconds. The rate was
        // asserted to be positive just above, so the division is defined.
        EXPECT_NEAR(Seconds(reader.Index().TotalDuration(), c.timeScale), video->packets.size() / frameRate,
                    1e-3);
        // Not an equality, because the sound track may run longer than the pictures and the movie
        // lasts as long as its longest track.
        EXPECT_GE(model.header.duration, reader.Index().TotalDuration());

        // The sound: every audio frame ffprobe reads, as its samples.
        const ProbedStream* audio = nullptr;
        for (const ProbedStream& s : probed)
            if (s.codecType == "audio")
                audio = &s;
        ASSERT_NE(audio, nullptr);
        const QTFile::TrackModel* sound = TrackOfType(model, MakeFourCC("soun"));
        ASSERT_NE(sound, nullptr);
        EXPECT_EQ(sound->media.sampleTable.descriptions[0].format, MakeFourCC(".mp2"));
        EXPECT_EQ(sound->media.header.timeScale, uint32_t(audio->sampleRate));
        SampleReader soundSamples(path, imported->movie, sound->media);
        ASSERT_TRUE(soundSamples.Ok());
        ASSERT_EQ(soundSamples.Index().SampleCount(), audio->packets.size());
        for (uint32_t n = 1; n <= soundSamples.Index().SampleCount(); ++n)
        {
            QTFile::SampleInfo info;
            ASSERT_EQ(Adler32Hex(soundSamples.Bytes(n, &info)), audio->packets[n - 1].hash) << "frame " << n;
            // An MPEG Layer II frame always decodes to 1152 samples per channel, and the media's
            // scale is the sample rate. At 44100 that is about 26.1 ms a frame.
            ASSERT_EQ(info.duration, 1152u) << "frame " << n;
        }
        // The encoder's priming, which the muxer starts before the first picture, lies before the edit.
        ASSERT_EQ(sound->edits.size(), 1u);
        // The edit must skip as much sound as lies before the first picture, expressed in audio
        // samples, and may be off by one sample at most.
        EXPECT_NEAR(double(sound->edits[0].mediaTime),
                    (video->startTime - audio->startTime) * audio->sampleRate, 1.0);
    }
}

// The luma planes of ffmpeg's decode of the first video stream, frame by frame in display order.
std::vector<std::vector<uint8_t>> FfmpegLuma(const std::string& path, const std::string& name, int width,
                                             int height)
{
    const std::string out = FixtureFolder() + "/" + name + ".yuv";
    // Passthrough keeps ffmpeg from repeating or dropping frames to reach a constant rate. The
    // caller needs exactly one reference frame for each sample.
    if (!MakeWithFfmpeg("-i '" + path + "' -map 0:v:0 -fps_mode passthrough -pix_fmt yuv420p -f rawvideo",
                        out))
        return {};
    const std::vector<uint8_t> all = ReadFile(out);
    // In yuv420p the two chroma planes are a quarter of the luma each, so a frame takes 3/2 of its
    // luma. For 352x288 that is 101376 bytes of luma and 152064 in all.
    const size_t luma = size_t(width) * size_t(height), frame = luma * 3 / 2;
    std::vector<std::vector<uint8_t>> frames;
    // Steps by whole frames but copies just the luma at the front of each. An incomplete frame at
    // the end is dropped.
    for (size_t at = 0; at + frame <= all.size(); at += frame)
        frames.emplace_back(all.begin() + ptrdiff_t(at), all.begin() + ptrdiff_t(at + luma));
    return frames;
}

// Packs the first plane into width * height bytes, the layout that FfmpegLuma produces. A picture
// without a first plane or with an empty size gives an empty vector, which LumaPsnr then rates 0.
std::vector<uint8_t> LumaOf(const QTLayer::DecodedVideoFrame& decoded)
{
    const PM_Picture& p = decoded.picture;
    std::vector<uint8_t> luma;
    if (!p.planes[0] || p.width <= 0 || p.height <= 0)
        return luma;
    // Goes row by row because the stride may be larger than the width; the padding at the end of a
    // row must not get into the comparison.
    for (int32_t y = 0; y < p.height; ++y)
        luma.insert(luma.end(), p.planes[0] + y * p.strides[0], p.planes[0] + y * p.strides[0] + p.width);
    return luma;
}

// Peak signal-to-noise ratio in decibels, where higher means more alike. Planes of different size,
// or empty ones, give 0, so a wrong picture size fails the threshold instead of reading out of
// bounds.
double LumaPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    // Identical planes have no error to divide by and get a fixed 200, well above the test's
    // threshold. As a scale, a mean squared error of 6.5 gives 10 * log10(65025 / 6.5), about 40
    // dB.
    return sum == 0 ? 200 : 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

struct DecodeCase
{
    const char* fixture;
    FourCC mediaType;
};
// The media type tells the test which track holds the pictures: an MPEG program stream has them in
// its muxed 'MPEG' track, Windows Media in an ordinary 'vide' track.
const DecodeCase kDecodeCases[] = {
    {"bframes.mpg", MakeFourCC("MPEG")}, {"bframes1.mpg", MakeFourCC("MPEG")},
    {"pal.mpg", MakeFourCC("MPEG")},     {"clip.wmv", MakeFourCC("vide")},
    {"tones.wmv", MakeFourCC("vide")},
};

// Pictures asked for in order, backwards, across groups and in the middle of a pack shared by several
// frames all come out as ffmpeg decodes the file.
TEST(ImportedVideo, FramesDecodeAsFfmpegDecodesTheFileInAnyOrder)
{
    for (const DecodeCase& c : kDecodeCases)
    {
        SCOPED_TRACE(c.fixture);
        const std::string& path = Fixture(c.fixture);
        ASSERT_FALSE(path.empty());
        auto imported = Import(path);
        ASSERT_EQ(imported->err, noErr);
        const QTFile::TrackModel* track = TrackOfType(imported->movie.model, c.mediaType);
        ASSERT_NE(track, nullptr);
        const QTFile::SampleDescription& d = track->media.sampleTable.descriptions[0];
        const auto reference = FfmpegLuma(path, c.fixture, d.video.width, d.video.height);
        ASSERT_FALSE(reference.empty());
        QTFile::SampleTableIndex index;
        ASSERT_TRUE(
            QTFile::SampleTableIndex::Build(track->media, std::filesystem::file_size(path), index).Ok());
        // The loops below use one index for both the times and the reference frames, so the two
        // counts must agree first.
        ASSERT_EQ(index.SampleCount(), reference.size());
        std::unique_ptr<QTLayer::VideoDecompressionSession> session;
        // The file list is in data reference order, as in SampleReader: the original first, then
        // the importer's data file, whose path may be empty.
        ASSERT_EQ(QTLayer::VideoDecompressionSession::Create(track->media, index,
                                                             {path, imported->movie.dataFile}, {}, session),
                  noErr);
        // Display times in display order.
        std::vector<int64_t> times;
        for (uint32_t n = 1; n <= index.SampleCount(); ++n)
        {
            QTFile::SampleInfo info;
            ASSERT_TRUE(index.Sample(n, info));
            // Samples are numbered in decode order, and the composition offset moves each to its
            // place on screen. With B-frames the two orders differ: stored as I P B, the pictures
            // may be shown as I B P.
            times.push_back(int64_t(info.decodeTime) + info.compositionOffset);
        }
        // After sorting, times[i] belongs to the i-th displayed picture, which is also how ffmpeg
        // wrote reference[i].
        std::sort(times.begin(), times.end());
        const int count = int(times.size());
        std::vector<int> order;
        for (int i = 0; i < count; ++i)
            order.push_back(i);
        // After a full pass forward, the same session gets jumps back and forth. With 25 frames
        // they are 24, 2, 7, 1, 12, 0, 13, 12, 11, ending in steps backwards. Numbers beyond the
        // end of a short clip are left out.
        for (int i : {count - 1, 2, 7, 1, count / 2, 0, 13, 12, 11})
            if (i < count)
                order.push_back(i);
        for (int i : order)
        {
            SCOPED_TRACE("frame " + std::to_string(i));
            QTLayer::DecodedVideoFrame decoded;
            ASSERT_EQ(session->DecodeFrameAtTime(times[size_t(i)], decoded), noErr);
            const std::vector<uint8_t> luma = LumaOf(decoded);
            const double psnr = LumaPsnr(luma, reference[size_t(i)]);
            // The two decodes may differ slightly in rounding, so closeness is asked for and not
            // equality. 40 dB allows a mean squared error of about 6.5.
            EXPECT_GT(psnr, 40.0);
            // Neighbouring test pictures resemble each other, so the threshold alone could accept
            // a picture that is one frame off. The decoded one must therefore match its own
            // reference better than the following one. The last frame has no follower to compare
            // with.
            if (i + 1 < count)
            {
                EXPECT_LT(LumaPsnr(luma, reference[size_t(i) + 1]), psnr) << "the next frame matches as well";
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------

TEST(MovieImporterRecognition, TheContentsChooseTheImporterNotTheExtension)
{
    struct Case
    {
        const char* fixture; // empty: write `text` instead
        const char* text;
        const char* nameAs;
        OSErr err;
        FourCC importer;
    };
    // Names and contents contradict each other on purpose in the first four rows. A QuickTime
    // movie is refused as well, under its own extension, since none of these importers claims it.
    // Plain words and an empty file get the same error, and refused files report importer 0.
    const Case cases[] = {
        {"mjpeg.avi", nullptr, "looks-like.mpg", noErr, MakeFourCC("VfW ")},
        {"ntsc.dv", nullptr, "looks-like.avi", noErr, MakeFourCC("dv  ")},
        {"ntsc.mpg", nullptr, "looks-like.dv", noErr, MakeFourCC("MPEG")},
        {"clip.wmv", nullptr, "looks-like.mov", noErr, MakeFourCC("WMV ")},
        {"clip.mov", nullptr, "movie.mov", noMovieFound, 0},
        {"", "not a movie at all, only words", "words.avi", noMovieFound, 0},
        {"", "", "empty.dv", noMovieFound, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.nameAs);
        std::string path = FixtureFolder() + "/" + c.nameAs;
        // An empty fixture name, tested by its first character, means that the file is written
        // from text instead of being copied.
        if (*c.fixture)
        {
            const std::string& source = Fixture(c.fixture);
            ASSERT_FALSE(source.empty());
            std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
        }
        else
            std::ofstream(path, std::ios::binary) << c.text;
        auto imported = Import(path);
        EXPECT_EQ(imported->err, c.err);
        EXPECT_EQ(imported->movie.importer, c.importer);
        // Tracks must be missing exactly when an error is expected, so a refused file leaves no
        // half-built movie behind.
        EXPECT_EQ(imported->movie.model.tracks.empty(), c.err != noErr);
    }
    // A missing file has an error of its own, distinct from the noMovieFound given for a file that
    // exists but is not recognised.
    EXPECT_EQ(Import(FixtureFolder() + "/no-such-file.avi")->err, fnfErr);
}

TEST(AVIImporter, AFileWithoutAnIndexIsReadThroughAndSaysSo)
{
    const std::string& source = Fixture("mjpeg.avi");
    ASSERT_FALSE(source.empty());
    std::vector<uint8_t> bytes = ReadFile(source);
    bytes.resize(bytes.size() / 2); // the headers and half the chunks; the index at the end is gone
    std::string path = FixtureFolder() + "/cut.avi";
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete on disk before it is imported.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    auto imported = Import(path);
    ASSERT_EQ(imported->err, noErr);
    std::string lines;
    for (const std::string& line : imported->movie.inexact)
        lines += line + "\n";
    EXPECT_NE(lines.find("has no index"), std::string::npos) << lines;
    // ffprobe reads the cut file, not the whole fixture. It faces the same missing index, so its
    // packets are the right reference for what can still be recovered.
    std::vector<ProbedStream> probed = Probe(path);
    ASSERT_EQ(probed.size(), 2u);
    const QTFile::TrackModel* video = TrackOfType(imported->movie.model, MakeFourCC("vide"));
    ASSERT_NE(video, nullptr);
    SampleReader reader(path, imported->movie, video->media);
    ASSERT_TRUE(reader.Ok());
    // Guards against a cut that leaves next to nothing, where equal counts would say little.
    ASSERT_GT(probed[0].packets.size(), 1u);
    ASSERT_EQ(reader.Index().SampleCount(), probed[0].packets.size());
    for (uint32_t n = 1; n <= reader.Index().SampleCount(); ++n)
        ASSERT_EQ(Adler32Hex(reader.Bytes(n)), probed[0].packets[n - 1].hash) << "frame " << n;
}

TEST(MovieImporterRecognition, AKnownKindWithNothingPlayableIsRefusedWithoutAMovie)
{
    const std::string& source = Fixture("mjpeg.avi");
    ASSERT_FALSE(source.empty());
    std::vector<uint8_t> bytes = ReadFile(source);
    bytes.resize(2048); // the RIFF header and part of the stream headers only
    std::string path = FixtureFolder() + "/headers-only.avi";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    auto imported = Import(path);
    // The kind is recognised, so the answer is invalidMovie and not the noMovieFound given to
    // unknown contents.
    EXPECT_EQ(imported->err, invalidMovie);
    EXPECT_TRUE(imported->movie.model.tracks.empty());
}

// ---------------------------------------------------------------------------------------------------

std::string AtomText(QTAtomContainer container, QTAtomType type, short index)
{
    // The index starts at one among the container's top-level atoms of this type. A missing atom
    // gives an empty string, the same as an atom without data.
    QTAtom atom = QTFindChildByIndex(container, kParentAtomIsContainer, type, index, nullptr);
    if (!atom)
        return {};
    long size = 0;
    Ptr data = nullptr;
    if (QTGetAtomDataPtr(container, atom, &size, &data) != noErr || !data)
        return {};
    // Atom data carries its length and need not end in a zero byte, so the size bounds the copy.
    // Being a copy, the text remains usable after the caller disposes of the container.
    return std::string(data, data + size);
}

TEST(MovieImporterComponents, EachImporterIsRegisteredOnceWithItsVideoExtensions)
{
    // Registering twice is the point of the test: the second call must add nothing, which the
    // count of 1 for each subtype confirms below.
    QTLayer::RegisterMovieImporters();
    QTLayer::RegisterMovieImporters();
    std::map<FourCC, std::vector<std::string>> found;
    std::map<FourCC, int> count;
    // A subtype of 0 matches any subtype. The same two bits serve as flags and as mask, so a
    // component is found only if it has both set, whatever its other flags are.
    ComponentDescription looking{MovieImportType, 0, FOUR_CHAR_CODE("Kstl"),
                                 canMovieImportFiles | hasMovieImportMIMEList,
                                 canMovieImportFiles | hasMovieImportMIMEList};
    // The search starts from null and continues from the component found last, so the increment
    // has to pass c back in.
    for (Component c = FindNextComponent(nullptr, &looking); c; c = FindNextComponent(c, &looking))
    {
        ComponentDescription d{};
        ASSERT_EQ(GetComponentInfo(c, &d, nullptr, nullptr, nullptr), noErr);
        ++count[d.componentSubType];
        ComponentInstance instance = OpenComponent(c);
        ASSERT_NE(instance, nullptr);
        QTAtomContainer list = nullptr;
        ASSERT_EQ(MovieImportGetMIMETypeList(instance, &list), noErr);
        // The instance can be closed here because the list now belongs to the caller. It is read
        // further down and disposed of at the end of the loop body.
        CloseComponent(instance);
        // Type and extension atoms are paired by their index: entry i takes its MIME type and its
        // extensions from the i-th atom of each kind.
        short entries = QTCountChildrenOfType(list, kParentAtomIsContainer, kMimeInfoFileExtensionTag);
        for (short i = 1; i <= entries; ++i)
            if (AtomText(list, kMimeInfoMimeTypeTag, i).rfind("video/", 0) == 0)
                found[d.componentSubType].push_back(AtomText(list, kMimeInfoFileExtensionTag, i));
        QTDisposeAtomContainer(list);
    }
    const std::pair<FourCC, const char*> expected[] = {
        {MakeFourCC("dv  "), "dv,dif"},
        {MakeFourCC("VfW "), "avi,vfw"},
        {MakeFourCC("WMV "), "wmv,asf"},
        {MakeFourCC("MPEG"), "mpg,mpeg,m2p,mpv,vob,m1s,mps"},
    };
    for (const auto& [subType, extensions] : expected)
    {
        SCOPED_TRACE(QTFile::FourCCText(subType));
        // Looking up a subtype that was never found inserts a count of 0, so a missing importer
        // fails here with a readable number.
        EXPECT_EQ(count[subType], 1);
        ASSERT_FALSE(found[subType].empty());
        // Just the first video entry is compared, as the whole comma-separated text, so the order
        // of the extensions matters. Further video entries are allowed.
        EXPECT_EQ(found[subType].front(), extensions);
    }
}

} // namespace
