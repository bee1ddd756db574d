// Movies written by the ffmpeg command line, read by our reader and compared with ffprobe's view of the
// same file: track kinds, codecs, sizes, time scales, sample counts, and the first samples' offsets, sizes,
// times and bytes.
#include "QuickTime/MovieFile/MovieFileReader.h"
#include "QuickTime/MovieFile/SampleTableIndex.h"
#include "FfprobeSupport.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <map>
#include <memory>

using namespace QTFile;
using namespace QTFileTest;
namespace pt = boost::property_tree;

namespace
{

// One row of the test table. The name becomes part of the test name, so it must be unique and made
// of letters, digits or underscores. The file name is the key in FixtureFiles, and its extension
// makes ffmpeg write a QuickTime or an ISO file.
struct FixtureCase
{
    const char* name;
    const char* file;
    std::string inputs; // ffmpeg arguments before the output name
    size_t trackCount;
};

// googletest finds this by argument lookup, which is why it sits in the same namespace as the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const FixtureCase& c, std::ostream* out)
{
    *out << c.name;
}

bool HasEncoder(const char* name)
{
    // The status of a pipeline is that of its last command, so 0 means grep found the name. The
    // spaces around the name make it match a whole word: "libx264" does not match "libx264rgb".
    return RunCommand(std::string("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' ") + name + " '") ==
           0;
}

// Falls back to MPEG-4 video when libx264 is absent, so the cases named H264 may hold another
// codec. Both variants ask for B-frames, which make decode and display order differ and so
// exercise the composition offsets.
std::string VideoCodecForH264()
{
    // Static, so ffmpeg is asked once although the fixture table calls this function several
    // times.
    static const bool x264 = HasEncoder("libx264");
    return x264 ? "-c:v libx264 -pix_fmt yuv420p -bf 2" : "-c:v mpeg4 -bf 2";
}

// The trailing space is needed because further arguments are appended directly. Both sources are
// generated by ffmpeg and have no end of their own, so each command adds -t 1.
const std::string kPicture = "-f lavfi -i testsrc=size=320x240:rate=25 ";
const std::string kSound = "-f lavfi -i sine=frequency=1000:sample_rate=48000 ";

// The order matters: the layout test takes the entry at index 4, H264FastStart. The track count
// includes the timecode track that -timecode adds, which makes 3 with picture and sound.
std::vector<FixtureCase> Fixtures()
{
    return {
        {"ProRes422", "prores.mov", kPicture + "-t 1 -c:v prores_ks -profile:v 2", 1},
        {"ProRes422WithSoundAndTimecode", "prores_sound_tc.mov",
         kPicture + kSound + "-t 1 -c:v prores_ks -profile:v 2 -c:a pcm_s16le -timecode 01:00:00:00", 3},
        {"DVNTSC", "dv.mov",
         "-f lavfi -i testsrc=size=720x480:rate=30000/1001 " + kSound +
             "-t 1 -c:v dvvideo -pix_fmt yuv411p -c:a pcm_s16le",
         2},
        {"H264WithAAC", "h264.mov", kPicture + kSound + "-t 1 " + VideoCodecForH264() + " -c:a aac", 2},
        {"H264FastStart", "h264_faststart.mov",
         kPicture + "-t 1 " + VideoCodecForH264() + " -movflags faststart", 1},
        {"MJPEG", "mjpeg.mov", kPicture + "-t 1 -c:v mjpeg -q:v 5", 1},
        {"MJPEGWithSound", "mjpeg_sound.mov", kPicture + kSound + "-t 1 -c:v mjpeg -q:v 5 -c:a pcm_s16be", 2},
        {"LPCM96kHzSoundOnly", "lpcm96k.mov", "-f lavfi -i sine=sample_rate=96000 -t 1 -c:a pcm_s24le", 1},
        {"ISOFileWithAAC", "h264.mp4", kPicture + kSound + "-t 1 " + VideoCodecForH264() + " -c:a aac", 2},
    };
}

// Fixtures are made once per test run, in a folder removed at exit.
class FixtureFiles
{
public:
    static FixtureFiles& Get()
    {
        // Created on first use and shared by all tests in the process. Its destruction at exit
        // also destroys the TempDir member.
        static FixtureFiles files;
        return files;
    }
    // The path of the made fixture, or "" when ffmpeg failed.
    std::string Make(const FixtureCase& c)
    {
        // A failure is remembered as well, as an empty path, so a broken command runs once and not
        // again for each test. Two cases with the same file name would get the same movie.
        auto found = mMade.find(c.file);
        if (found != mMade.end())
            return found->second;
        std::string path = mDir.File(c.file);
        // The arguments stay unquoted so that the shell splits them, while the paths are quoted.
        // Error output goes to a log beside the movie, which ModelAgreesWithFfprobe shows when
        // ffmpeg fails.
        std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y " + c.inputs + " '" + path +
                              "' 2>'" + path + ".log'";
        std::string result = RunCommand(command) == 0 ? path : "";
        mMade[c.file] = result;
        return result;
    }
    std::string Dir() const { return mDir.Path(); }

private:
    TempDir mDir;
    std::map<std::string, std::string> mMade;
};

// ffprobe has no codec type of its own for timecode, so that track is recognised by its codec tag.
// Any other kind gives 0, which makes the comparison with the model fail.
FourCC ExpectedMediaType(const pt::ptree& stream)
{
    std::string type = stream.get<std::string>("codec_type");
    if (type == "video")
        return MakeFourCC("vide");
    if (type == "audio")
        return MakeFourCC("soun");
    if (stream.get<std::string>("codec_tag_string") == "tmcd")
        return MakeFourCC("tmcd");
    return 0;
}

class FfmpegFixture : public testing::TestWithParam<FixtureCase>
{
};

} // namespace

TEST_P(FfmpegFixture, ModelAgreesWithFfprobe)
{
    const FixtureCase& c = GetParam();
    std::string path = FixtureFiles::Get().Make(c);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << c.file << ": "
                               << ReadText(FixtureFiles::Get().Dir() + "/" + c.file + ".log");
    std::vector<uint8_t> bytes = ReadBytes(path);

    MovieModel movie;
    MovieFileError error = ReadMovieFile(path, movie);
    ASSERT_TRUE(error.Ok()) << error.Message();

    pt::ptree streams = Probe(path, "-show_streams -show_format").get_child("streams");
    ASSERT_EQ(streams.size(), c.trackCount);
    ASSERT_EQ(movie.tracks.size(), streams.size());
    // One list holds the packets of all streams, so the loop further down picks those of its own
    // track by stream_index.
    pt::ptree packets = Probe(path, "-show_packets -show_data_hash adler32 -show_entries "
                                    "packet=stream_index,pos,size,dts,pts,duration,flags,data_hash")
                            .get_child("packets");

    // Pairs the streams with the tracks by position, so the reader has to return tracks in the
    // order ffprobe lists them.
    size_t i = 0;
    for (const auto& [unused, stream] : streams)
    {
        SCOPED_TRACE("track " + std::to_string(i + 1) + " (" + stream.get<std::string>("codec_type") + ")");
        const TrackModel& track = movie.tracks[i];
        const MediaModel& media = track.media;
        // Must hold before index 0 is used below, and one description also means that every sample
        // shares it.
        ASSERT_EQ(media.sampleTable.descriptions.size(), 1u);
        const SampleDescription& description = media.sampleTable.descriptions[0];

        EXPECT_EQ(media.MediaType(), ExpectedMediaType(stream));
        EXPECT_EQ(FourCCText(description.format), stream.get<std::string>("codec_tag_string"));
        EXPECT_EQ("1/" + std::to_string(media.header.timeScale), stream.get<std::string>("time_base"));

        SampleTableIndex index;
        ASSERT_TRUE(SampleTableIndex::Build(media, bytes.size(), index).Ok());
        EXPECT_EQ(std::to_string(index.SampleCount()), stream.get<std::string>("nb_frames"));
        // ffprobe's duration is the edit's, in the media's time scale.
        uint64_t duration = media.header.duration;
        // Multiplies before dividing to keep the fraction: 40 units at 1000 per second are 40 *
        // 12800 / 1000 = 512 at 12800, while dividing first would give 0. Without exactly one edit
        // the media's own duration is compared.
        if (track.edits.size() == 1)
            duration = track.edits[0].trackDuration * media.header.timeScale / movie.header.timeScale;
        EXPECT_EQ(std::to_string(duration), stream.get<std::string>("duration_ts"));

        if (media.MediaType() == MakeFourCC("vide"))
        {
            EXPECT_EQ(description.kind, DescriptionKind::Video);
            EXPECT_EQ(std::to_string(description.video.width), stream.get<std::string>("width"));
            EXPECT_EQ(std::to_string(description.video.height), stream.get<std::string>("height"));
            // The track header stores sizes as 16.16 fixed point: 320 pixels are 0x01400000, and
            // the shift drops the fraction.
            EXPECT_EQ(track.header.width >> 16, description.video.width);
            EXPECT_EQ(track.header.height >> 16, description.video.height);
            EXPECT_EQ(media.infoHeader.kind, MediaInfoKind::Video);
            EXPECT_TRUE(track.header.Enabled());
        }
        else if (media.MediaType() == MakeFourCC("soun"))
        {
            EXPECT_EQ(description.kind, DescriptionKind::Sound);
            const SoundDescriptionFields& sound = description.sound;
            if (sound.version == 2)
            {
                // Rates above 65535 Hz need the version 2 layout, which carries rate and channels itself.
                EXPECT_EQ(std::to_string(uint64_t(sound.audioSampleRate)),
                          stream.get<std::string>("sample_rate"));
                EXPECT_EQ(std::to_string(sound.audioChannels), stream.get<std::string>("channels"));
                EXPECT_EQ(sound.always7F000000, 0x7F000000u);
            }
            else
            {
                // Also 16.16 fixed point: 48000 is stored as 0xBB800000. The whole part has 16
                // bits, so it cannot go above 65535.
                EXPECT_EQ(std::to_string(sound.sampleRate >> 16), stream.get<std::string>("sample_rate"));
                // An ISO file's 'mp4a' entry always says 2 channels; the true count is in its decoder config.
                if (movie.fileType.majorBrand == MakeFourCC("qt  "))
                {
                    EXPECT_EQ(std::to_string(sound.channels), stream.get<std::string>("channels"));
                }
            }
            EXPECT_EQ(media.infoHeader.kind, MediaInfoKind::Sound);
        }
        else if (media.MediaType() == MakeFourCC("tmcd"))
        {
            EXPECT_EQ(description.kind, DescriptionKind::Timecode);
            // Stops the test before the division that follows, which a frame duration of 0 would
            // break.
            ASSERT_NE(description.timecode.frameDuration, 0u);
            EXPECT_EQ(description.timecode.timeScale / description.timecode.frameDuration, 25u);
            EXPECT_EQ(description.timecode.numberOfFrames, 25);
            EXPECT_EQ(media.infoHeader.kind, MediaInfoKind::Base);
            EXPECT_TRUE(media.infoHeader.hasTimecodeInfo);
            // One sample: the start frame number, 01:00:00:00 at 25 frames per second.
            SampleInfo frame;
            ASSERT_TRUE(index.Sample(1, frame));
            // The four bytes read next are one big-endian number: 3600 seconds * 25 frames =
            // 90000.
            ASSERT_EQ(frame.size, 4u);
            const uint8_t* at = bytes.data() + frame.fileOffset;
            EXPECT_EQ((uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | at[3],
                      90000u);
            // The video track refers to this one.
            ASSERT_NE(movie.tracks[0].FindReference(MakeFourCC("tmcd")), nullptr);
            EXPECT_EQ(movie.tracks[0].FindReference(MakeFourCC("tmcd"))->trackIds,
                      std::vector<uint32_t>{track.header.trackId});
        }

        // The first packets against the samples. Uncompressed sound is handed out by ffmpeg in packets
        // of many samples, so only where the first one starts can be compared.
        bool oneSamplePerPacket =
            media.MediaType() != MakeFourCC("soun") || description.format == MakeFourCC("mp4a");
        // Counts the packets of this stream only and is raised before the lookup, because sample
        // numbers start at 1.
        uint32_t n = 0;
        int64_t firstDts = 0;
        for (const auto& [unused2, packet] : packets)
        {
            if (packet.get<size_t>("stream_index") != i)
                continue;
            ++n;
            SampleInfo sample;
            ASSERT_TRUE(index.Sample(n, sample));
            SCOPED_TRACE("sample " + std::to_string(n));
            EXPECT_EQ(std::to_string(sample.fileOffset), packet.get<std::string>("pos"));
            // For PCM a packet covers many samples, so its size, duration and checksum have no
            // single sample to match.
            if (!oneSamplePerPacket)
                break;
            EXPECT_EQ(std::to_string(sample.size), packet.get<std::string>("size"));
            EXPECT_EQ(std::to_string(sample.duration), packet.get<std::string>("duration"));
            // An ASSERT, because the checksum below would otherwise read past the end of the
            // buffer.
            ASSERT_LE(sample.fileOffset + sample.size, bytes.size());
            EXPECT_EQ(AdlerText(Adler32(bytes.data() + sample.fileOffset, sample.size)),
                      packet.get<std::string>("data_hash"));
            int64_t dts = packet.get<int64_t>("dts");
            if (n == 1)
                firstDts = dts;
            // ffprobe may start the decode times below zero, while the table's times start at 0,
            // so only the distance from the first packet is compared: -1024 followed by -512 gives
            // 512.
            EXPECT_EQ(uint64_t(dts - firstDts), sample.decodeTime);
            if (media.MediaType() == MakeFourCC("vide"))
            {
                // The difference of the two times does not depend on where they start, so firstDts
                // is not needed here.
                EXPECT_EQ(packet.get<int64_t>("pts") - dts, sample.compositionOffset);
                EXPECT_EQ(packet.get<std::string>("flags")[0] == 'K', sample.isSync);
            }
            if (n == 12)
                break;
        }
        // Without a packet for this stream the loop would have compared nothing and still passed.
        EXPECT_GT(n, 0u);
        ++i;
    }
}

TEST_P(FfmpegFixture, HandlerFormFollowsTheFileKind)
{
    const FixtureCase& c = GetParam();
    std::string path = FixtureFiles::Get().Make(c);
    ASSERT_FALSE(path.empty());
    MovieModel movie;
    ASSERT_TRUE(ReadMovieFile(path, movie).Ok());
    // The expected form is taken from the file name, independently of what the reader found in the
    // file.
    bool iso = std::string(c.file).find(".mp4") != std::string::npos;
    EXPECT_EQ(movie.fileType.majorBrand == MakeFourCC("qt  "), !iso);
    for (const TrackModel& track : movie.tracks)
    {
        EXPECT_EQ(track.media.handler.isoForm, iso);
        EXPECT_EQ(track.media.handler.componentType == MakeFourCC("mhlr"), !iso);
        EXPECT_FALSE(track.media.handler.name.empty());
        // QuickTime stores the handler name as a counted string and ISO as a zero-terminated one.
        // The terminator must not end up in the name.
        EXPECT_EQ(track.media.handler.name.find('\0'), std::string::npos);
    }
}

// googletest calls Fixtures() while it registers the tests, so the encoder check runs ffmpeg
// before any test starts. The lambda appends the case name to the test name in place of a number.
INSTANTIATE_TEST_SUITE_P(Movies, FfmpegFixture, testing::ValuesIn(Fixtures()),
                         [](const testing::TestParamInfo<FixtureCase>& info) { return info.param.name; });

TEST(FfmpegFixtureLayout, FastStartAndMovieAtEndGiveTheSameSamples)
{
    std::vector<FixtureCase> all = Fixtures();
    // Index 4 is H264FastStart. Here atEnd holds the path of the file with the movie atom in
    // front, and last the path of the one with it behind the media data.
    std::string atEnd = FixtureFiles::Get().Make(all[4]);
    ASSERT_FALSE(atEnd.empty());
    // Same encoding, without faststart: the movie atom after the media data.
    FixtureCase plain{"H264MovieAtEnd", "h264_moov_at_end.mov", kPicture + "-t 1 " + VideoCodecForH264(), 1};
    std::string last = FixtureFiles::Get().Make(plain);
    ASSERT_FALSE(last.empty());
    MovieModel fast, end;
    ASSERT_TRUE(ReadMovieFile(atEnd, fast).Ok());
    ASSERT_TRUE(ReadMovieFile(last, end).Ok());
    // Proves that the two files really differ in layout; otherwise the comparison of samples would
    // say nothing about it.
    EXPECT_LT(fast.movieAtomOffset, 100u);
    EXPECT_GT(end.movieAtomOffset, 1000u);
    std::vector<uint8_t> fastBytes = ReadBytes(atEnd), endBytes = ReadBytes(last);
    SampleTableIndex a, b;
    ASSERT_TRUE(SampleTableIndex::Build(fast.tracks.at(0).media, fastBytes.size(), a).Ok());
    ASSERT_TRUE(SampleTableIndex::Build(end.tracks.at(0).media, endBytes.size(), b).Ok());
    ASSERT_EQ(a.SampleCount(), b.SampleCount());
    for (uint32_t n = 1; n <= a.SampleCount(); ++n)
    {
        SampleInfo x, y;
        ASSERT_TRUE(a.Sample(n, x));
        ASSERT_TRUE(b.Sample(n, y));
        // Has to hold before the bytes are compared, since std::equal takes its length from the
        // first range alone and would read on in the second.
        ASSERT_EQ(x.size, y.size);
        // Chunk offsets differ between the two layouts, so the bytes they lead to are compared and
        // not the offsets.
        EXPECT_TRUE(std::equal(fastBytes.begin() + ptrdiff_t(x.fileOffset),
                               fastBytes.begin() + ptrdiff_t(x.fileOffset + x.size),
                               endBytes.begin() + ptrdiff_t(y.fileOffset)))
            << "sample " << n;
    }
}
