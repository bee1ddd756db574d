// Fragmented movies and movies cut short, as ffmpeg writes and a dying recorder leaves them: the samples
// the reader puts in the tables against ffprobe's packets (count, place, size, bytes, times, sync,
// composition offsets) and against the same movie unfragmented; damaged fragments give an error or a
// whole model, never a crash or a sample outside the file.
#include "QuickTime/MovieFile/AtomDump.h"
#include "QuickTime/MovieFile/MovieFileReader.h"
#include "QuickTime/MovieFile/SampleTableIndex.h"
#include "FfprobeSupport.h"
#include "TestFiles.h"
#include "support/FragmentBuilder.h"
#include "support/MovieBuilder.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

using namespace QTFile;
using namespace QTFileTest;
namespace pt = boost::property_tree;

namespace
{

struct FragmentCase
{
    const char* name;
    const char* file;
    const char* muxing; // ffmpeg's output options for a copy of the source
    int keepPercent;    // 100: whole; else the file is cut to this share of its bytes
    bool fragmented;
};

void PrintTo(const FragmentCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<FragmentCase>& Cases()
{
    static const std::vector<FragmentCase> cases = {
        {"EmptyMovieAtomWithIndex", "empty_moov.mp4", "-movflags frag_keyframe+empty_moov", 100, true},
        {"FirstFragmentInMovieAtom", "first_in_moov.mp4", "-movflags frag_keyframe", 100, true},
        {"BaseIsMoofWithoutIndex", "base_moof.mp4",
         "-movflags frag_keyframe+empty_moov+default_base_moof+skip_trailer", 100, true},
        {"DashTimedFragments", "dash.mp4", "-movflags +dash -frag_duration 500000", 100, true},
        {"QuickTimeFragments", "fragments.mov", "-movflags frag_keyframe+empty_moov", 100, true},
        {"EditListsInDelayedMovieAtom", "delay_moov.mp4", "-movflags frag_keyframe+empty_moov+delay_moov",
         100, true},
        {"FastStartCutInMediaData", "faststart_cut.mp4", "-movflags faststart", 60, false},
        {"FragmentsCutInMediaData", "fragments_cut.mp4", "-movflags frag_keyframe+empty_moov", 60, true},
    };
    return cases;
}

// One encoded source (H.264 with B-frames in groups of 12, AAC), copied into each layout, so every
// case holds the same samples; made once per run.
class Fixtures
{
public:
    static Fixtures& Get()
    {
        static Fixtures fixtures;
        return fixtures;
    }
    const std::string& Source() const { return mSource; }
    std::string Make(const FragmentCase& c)
    {
        auto found = mMade.find(c.file);
        if (found != mMade.end())
            return found->second;
        std::string path = mDir.File(c.file);
        std::string made;
        if (!mSource.empty() && RunCommand("ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + mSource +
                                           "' -c copy " + c.muxing + " '" + path + "'") == 0)
        {
            made = path;
            if (c.keepPercent < 100)
            {
                std::vector<uint8_t> bytes = ReadBytes(path);
                bytes.resize(bytes.size() * size_t(c.keepPercent) / 100);
                made = WriteBytes(path, bytes) ? path : "";
            }
        }
        mMade[c.file] = made;
        return made;
    }
    static bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return bool(out);
    }

private:
    Fixtures()
    {
        const std::string path = mDir.File("source.mp4");
        const bool x264 = RunCommand("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' libx264 '") == 0;
        if (RunCommand(
                "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                "testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 " +
                std::string(x264 ? "-c:v libx264 -pix_fmt yuv420p" : "-c:v mpeg4") +
                " -bf 2 -g 12 -c:a aac '" + path + "'") == 0)
            mSource = path;
    }
    TempDir mDir;
    std::string mSource;
    std::map<std::string, std::string> mMade;
};

std::vector<SampleInfo> Samples(const MediaModel& media, uint64_t fileSize)
{
    SampleTableIndex index;
    EXPECT_TRUE(SampleTableIndex::Build(media, fileSize, index).Ok());
    std::vector<SampleInfo> samples(index.SampleCount());
    for (uint32_t n = 1; n <= index.SampleCount(); ++n)
        index.Sample(n, samples[n - 1]);
    return samples;
}

class FragmentedMovie : public testing::TestWithParam<FragmentCase>
{
};

} // namespace

TEST_P(FragmentedMovie, SamplesAreFfprobesPackets)
{
    const FragmentCase& c = GetParam();
    const std::string path = Fixtures::Get().Make(c);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << c.file;
    const std::vector<uint8_t> bytes = ReadBytes(path);

    MovieModel movie;
    MovieFileError error = ReadMovieFile(path, movie);
    ASSERT_TRUE(error.Ok()) << error.Message();
    EXPECT_EQ(movie.fragmented, c.fragmented);
    EXPECT_EQ(movie.cutShort, c.keepPercent < 100);
    ASSERT_EQ(movie.tracks.size(), 2u);

    pt::ptree streams = Probe(path, "-show_streams").get_child("streams");
    pt::ptree packets = Probe(path, "-show_packets -show_data_hash adler32 -show_entries "
                                    "packet=stream_index,pos,size,dts,pts,flags,data_hash")
                            .get_child("packets");
    size_t i = 0;
    uint64_t longest = 0;
    for (const auto& [unused, stream] : streams)
    {
        const TrackModel& track = movie.tracks[i];
        const MediaModel& media = track.media;
        SCOPED_TRACE("track " + std::to_string(i + 1) + " (" + stream.get<std::string>("codec_type") + ")");
        EXPECT_EQ("1/" + std::to_string(media.header.timeScale), stream.get<std::string>("time_base"));
        const std::vector<SampleInfo> samples = Samples(media, bytes.size());

        // ffprobe hands out the last, partial packet of a cut file too: the reader leaves it out.
        size_t n = 0;
        int64_t firstDts = 0;
        int64_t endDts = -1; // where the first packet left out starts
        int64_t firstShown = INT64_MAX;
        int64_t shownEnd = 0;
        for (const auto& [unused2, packet] : packets)
        {
            if (packet.get<size_t>("stream_index") != i)
                continue;
            const int64_t dts = packet.get<int64_t>("dts");
            if (n == 0)
                firstDts = dts;
            // ffprobe shortens the partial packet to what the file holds.
            const uint64_t end = packet.get<uint64_t>("pos") + packet.get<uint64_t>("size");
            if (end > bytes.size() || (c.keepPercent < 100 && n == samples.size() && end == bytes.size()))
            {
                endDts = dts - firstDts;
                break;
            }
            ASSERT_LT(n, samples.size()) << "ffprobe has more packets";
            const SampleInfo& sample = samples[n];
            SCOPED_TRACE("sample " + std::to_string(n + 1));
            EXPECT_EQ(std::to_string(sample.fileOffset), packet.get<std::string>("pos"));
            EXPECT_EQ(std::to_string(sample.size), packet.get<std::string>("size"));
            EXPECT_EQ(AdlerText(Adler32(bytes.data() + sample.fileOffset, sample.size)),
                      packet.get<std::string>("data_hash"));
            EXPECT_EQ(uint64_t(dts - firstDts), sample.decodeTime);
            EXPECT_EQ(packet.get<int64_t>("pts") - dts, sample.compositionOffset);
            EXPECT_EQ(packet.get<std::string>("flags")[0] == 'K', sample.isSync);
            firstShown = std::min(firstShown, packet.get<int64_t>("pts") - firstDts);
            shownEnd = std::max(shownEnd, packet.get<int64_t>("pts") - firstDts + int64_t(sample.duration));
            ++n;
        }
        EXPECT_EQ(n, samples.size());
        EXPECT_GT(n, c.keepPercent < 100 ? 10u : 45u);
        if (c.keepPercent < 100)
        {
            // ffprobe stops at the partial packet; a track whose samples go on past the cut lasts until
            // the packet left out begins.
            if (endDts >= 0)
            {
                EXPECT_EQ(int64_t(media.header.duration), endDts);
            }
        }
        else if (!track.hasEditList)
        {
            EXPECT_EQ(std::to_string(media.header.duration), stream.get<std::string>("duration_ts"));
        }
        // The track lasts what its edits or its media last, in the movie's time scale.
        uint64_t edited = 0;
        for (const EditEntry& e : track.edits)
            edited += e.trackDuration;
        const uint64_t whole = media.header.duration * movie.header.timeScale / media.header.timeScale;
        EXPECT_EQ(track.header.duration, track.hasEditList ? edited : whole);
        if (track.hasEditList)
        {
            // One edit from the first picture shown (the file's, or the one a fragmented track without
            // edits gets), as long as ffprobe says the stream lasts.
            ASSERT_EQ(track.edits.size(), 1u);
            if (stream.get<std::string>("codec_type") == "video")
            {
                EXPECT_EQ(track.edits[0].mediaTime, firstShown);
            }
            // It lasts until the last picture is shown, or, cut, until the last sample kept ends; in
            // the movie's time scale, rounded up.
            const uint64_t end = c.keepPercent == 100 ? uint64_t(shownEnd) : media.header.duration;
            const uint64_t span = end - uint64_t(track.edits[0].mediaTime);
            EXPECT_EQ(edited,
                      (span * movie.header.timeScale + media.header.timeScale - 1) / media.header.timeScale);
        }
        longest = std::max(longest, track.header.duration);
        ++i;
    }
    EXPECT_EQ(movie.header.duration, longest);
}

TEST_P(FragmentedMovie, HoldsTheSamplesOfTheMovieUnfragmented)
{
    const FragmentCase& c = GetParam();
    const std::string path = Fixtures::Get().Make(c);
    ASSERT_FALSE(path.empty());
    MovieModel movie, source;
    ASSERT_TRUE(ReadMovieFile(path, movie).Ok());
    ASSERT_TRUE(ReadMovieFile(Fixtures::Get().Source(), source).Ok());
    EXPECT_FALSE(source.fragmented);
    const std::vector<uint8_t> bytes = ReadBytes(path), sourceBytes = ReadBytes(Fixtures::Get().Source());
    ASSERT_EQ(movie.tracks.size(), source.tracks.size());
    for (size_t t = 0; t < movie.tracks.size(); ++t)
    {
        SCOPED_TRACE("track " + std::to_string(t + 1));
        EXPECT_EQ(movie.tracks[t].media.sampleTable.descriptions.at(0).format,
                  source.tracks[t].media.sampleTable.descriptions.at(0).format);
        const std::vector<SampleInfo> got = Samples(movie.tracks[t].media, bytes.size());
        const std::vector<SampleInfo> want = Samples(source.tracks[t].media, sourceBytes.size());
        if (c.keepPercent < 100)
        {
            ASSERT_LT(got.size(), want.size());
        }
        else
        {
            ASSERT_EQ(got.size(), want.size());
        }
        for (size_t n = 0; n < got.size(); ++n)
        {
            SCOPED_TRACE("sample " + std::to_string(n + 1));
            ASSERT_EQ(got[n].size, want[n].size);
            EXPECT_TRUE(std::equal(bytes.begin() + ptrdiff_t(got[n].fileOffset),
                                   bytes.begin() + ptrdiff_t(got[n].fileOffset + got[n].size),
                                   sourceBytes.begin() + ptrdiff_t(want[n].fileOffset)));
            EXPECT_EQ(got[n].isSync, want[n].isSync);
            EXPECT_EQ(got[n].compositionOffset, want[n].compositionOffset);
            // The first sample of the sound lasts until the video's first frame when a fragmented
            // movie has no edit list to start it later.
            if (n > 0 && n + 1 < got.size())
            {
                EXPECT_EQ(got[n].duration, want[n].duration);
            }
        }
        // A cut track lasts until its last sample kept ends.
        if (c.keepPercent < 100)
        {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(movie.tracks[t].media.header.duration,
                      got.back().decodeTime + want[got.size() - 1].duration);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FragmentedMovie, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<FragmentCase>& info) { return info.param.name; });

namespace
{
std::vector<size_t> FindAll(const std::vector<uint8_t>& bytes, const char* type)
{
    std::vector<size_t> found;
    for (size_t i = 4; i + 4 <= bytes.size(); ++i)
        if (std::equal(type, type + 4, bytes.begin() + ptrdiff_t(i)))
            found.push_back(i - 4);
    return found;
}

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

MovieFileError Read(const std::vector<uint8_t>& bytes, MovieModel& movie)
{
    MemoryByteSource source(bytes.data(), bytes.size());
    return ReadMovie(source, movie);
}

// A model that came back holds only samples inside the bytes.
void ExpectWhole(const MovieModel& movie, uint64_t size)
{
    for (const TrackModel& track : movie.tracks)
        for (const SampleInfo& s : Samples(track.media, size))
            ASSERT_LE(s.fileOffset + s.size, size);
}
} // namespace

TEST(DamagedFragments, GiveAnErrorOrTheSamplesThatAreThere)
{
    const std::string path = Fixtures::Get().Make(Cases()[0]);
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> whole = ReadBytes(path);
    MovieModel intact;
    ASSERT_TRUE(Read(whole, intact).Ok());
    const std::vector<size_t> truns = FindAll(whole, "trun"), tfhds = FindAll(whole, "tfhd"),
                              moofs = FindAll(whole, "moof");
    ASSERT_GE(truns.size(), 4u);
    ASSERT_GE(moofs.size(), 3u);

    struct Case
    {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        MovieFileErrorKind kind; // None: it opens, with fewer samples
    };
    const std::vector<Case> cases = {
        {"a run's count beyond its atom", [&](auto& b) { Put32(b, truns[0] + 12, 0x7FFFFFFF); },
         MovieFileErrorKind::CountTooLarge},
        // No per-sample fields: the count alone would make the tables this large.
        {"a huge run of default samples",
         [&](auto& b)
         {
             Put32(b, truns[0] + 8, 0x000001);
             Put32(b, truns[0] + 12, 0xFFFFFF00);
         },
         MovieFileErrorKind::CountTooLarge},
        {"a data offset past the file", [&](auto& b) { Put32(b, truns[0] + 16, 0x7FFFFFF0); },
         MovieFileErrorKind::SampleOutsideFile},
        {"a data offset before the file", [&](auto& b) { Put32(b, truns[0] + 16, 0x80000000); },
         MovieFileErrorKind::BadValue},
        {"a base offset at the end of the numbers",
         [&](auto& b)
         {
             Put32(b, tfhds[0] + 16, 0xFFFFFFFF);
             Put32(b, tfhds[0] + 20, 0xFFFFFF00);
         },
         MovieFileErrorKind::SampleOutsideFile},
        {"a fragment of a track that is not there", [&](auto& b) { Put32(b, tfhds[0] + 12, 99); },
         MovieFileErrorKind::None},
        {"a fragment running past the end of the file", [&](auto& b) { Put32(b, moofs[2], 0x7FFFFFF0); },
         MovieFileErrorKind::None},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = whole;
        c.damage(bytes);
        MovieModel movie;
        MovieFileError error = Read(bytes, movie);
        EXPECT_EQ(error.kind, c.kind) << error.Message();
        if (c.kind != MovieFileErrorKind::None)
        {
            EXPECT_TRUE(movie.tracks.empty());
            continue;
        }
        ASSERT_EQ(movie.tracks.size(), 2u);
        EXPECT_LT(movie.tracks[0].media.sampleTable.sampleCount,
                  intact.tracks[0].media.sampleTable.sampleCount);
        ExpectWhole(movie, bytes.size());
    }

    // Random damage inside the fragments: an error or a whole model, quickly.
    std::mt19937 random(20270103);
    const size_t from = moofs[0], to = whole.size();
    for (int round = 0; round < 400; ++round)
    {
        std::vector<uint8_t> bytes = whole;
        for (int k = 0; k < 1 + int(random() % 6); ++k)
        {
            const size_t at = from + random() % (to - from);
            bytes[at] = round % 3 == 0 ? 0xFF : uint8_t(random());
        }
        MovieModel movie;
        if (Read(bytes, movie).Ok())
            ExpectWhole(movie, bytes.size());
    }
}

namespace
{
// Three video samples and six sound samples in the movie atom, then two fragments in the forms ffmpeg
// does not write: a run without a data offset, a track fragment based where the previous one's data
// ends, flags for the first sample only and per sample, negative composition offsets, a start time that
// leaves a gap, and a track fragment of a track the movie does not have.
std::vector<uint8_t> BuiltFragmentedMovie()
{
    kestreltest::MovieSpec plan;
    plan.tracks.resize(2);
    plan.tracks[1].trackId = 2;
    plan.tracks[1].handler = "soun";
    plan.tracks[1].codec = "twos";
    plan.tracks[1].mediaTimeScale = 48000;
    plan.tracks[1].sampleDuration = 1;
    plan.tracks[1].sampleSizes = std::vector<uint32_t>(6, 4);
    std::vector<uint8_t> bytes = kestreltest::BuildMovie(plan);

    kestreltest::TrackFragmentSpec video;
    video.decodeTime = true;
    video.baseMediaDecodeTime = 60;
    video.defaultDuration = 20;
    video.defaultFlags = 0x01010000;
    kestreltest::FragmentRunSpec first;
    first.sizes = {50, 30, 30};
    first.firstFlags = true;
    first.firstSampleFlags = 0x02000000;
    first.offsets = {40, -20, 0};
    kestreltest::FragmentRunSpec following;
    following.dataOffset = false;
    following.sizes = {25, 25};
    following.durations = {20, 40};
    following.flags = {0x01010000, 0x02000000};
    video.runs = {first, following};
    kestreltest::TrackFragmentSpec sound;
    sound.trackId = 2;
    sound.baseIsMoof = false;
    sound.defaultDuration = 1;
    kestreltest::FragmentRunSpec soundRun;
    soundRun.sizes = {4, 4, 4, 4};
    sound.runs = {soundRun};

    kestreltest::TrackFragmentSpec later = video;
    later.baseMediaDecodeTime = 200; // 20 after the first fragment's end
    kestreltest::FragmentRunSpec last;
    last.sizes = {70, 20};
    last.firstFlags = true;
    last.firstSampleFlags = 0x02000000;
    later.runs = {last};
    kestreltest::TrackFragmentSpec stranger;
    stranger.trackId = 9;
    kestreltest::FragmentRunSpec strangerRun;
    strangerRun.sizes = {10};
    stranger.runs = {strangerRun};

    kestreltest::AppendFragments(bytes, {{1, 1, 0, 0, 0}, {2, 1, 0, 0, 0}},
                                 {{{video, sound}}, {{later, stranger}}});
    return bytes;
}
} // namespace

TEST(BuiltFragments, EveryFieldOfTheRunsAndDefaultsLandsInTheTables)
{
    const std::vector<uint8_t> bytes = BuiltFragmentedMovie();
    MovieModel movie;
    MovieFileError error = Read(bytes, movie);
    ASSERT_TRUE(error.Ok()) << error.Message();
    EXPECT_TRUE(movie.fragmented);
    EXPECT_FALSE(movie.cutShort);
    ASSERT_EQ(movie.tracks.size(), 2u);

    const std::vector<SampleInfo> video = Samples(movie.tracks[0].media, bytes.size());
    const std::vector<uint32_t> sizes = {100, 60, 60, 50, 30, 30, 25, 25, 70, 20};
    // The gap before the second fragment lengthens the first fragment's last sample.
    const std::vector<uint64_t> times = {0, 20, 40, 60, 80, 100, 120, 140, 200, 220};
    const std::vector<uint32_t> durations = {20, 20, 20, 20, 20, 20, 20, 60, 20, 20};
    const std::vector<int32_t> offsets = {0, 0, 0, 40, -20, 0, 0, 0, 0, 0};
    const std::vector<bool> sync = {true, true, true, true, false, false, false, true, true, false};
    ASSERT_EQ(video.size(), sizes.size());
    for (size_t n = 0; n < video.size(); ++n)
    {
        SCOPED_TRACE("video sample " + std::to_string(n + 1));
        EXPECT_EQ(video[n].size, sizes[n]);
        EXPECT_EQ(video[n].decodeTime, times[n]);
        EXPECT_EQ(video[n].duration, durations[n]);
        EXPECT_EQ(video[n].compositionOffset, offsets[n]);
        EXPECT_EQ(video[n].isSync, sync[n]);
        const std::vector<uint8_t> want = n < 3 ? kestreltest::SampleBytes(0, n, sizes[n])
                                                : kestreltest::FragmentSampleBytes(1, n - 3, sizes[n]);
        ASSERT_LE(video[n].fileOffset + video[n].size, bytes.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin() + ptrdiff_t(video[n].fileOffset)));
    }
    EXPECT_EQ(movie.tracks[0].media.header.duration, 240u);
    EXPECT_EQ(movie.tracks[0].header.duration, 240u);
    EXPECT_EQ(movie.header.duration, 240u);

    const std::vector<SampleInfo> sound = Samples(movie.tracks[1].media, bytes.size());
    ASSERT_EQ(sound.size(), 10u);
    for (size_t n = 0; n < sound.size(); ++n)
    {
        SCOPED_TRACE("sound sample " + std::to_string(n + 1));
        EXPECT_EQ(sound[n].decodeTime, n);
        const std::vector<uint8_t> want =
            n < 6 ? kestreltest::SampleBytes(1, n, 4) : kestreltest::FragmentSampleBytes(2, n - 6, 4);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin() + ptrdiff_t(sound[n].fileOffset)));
    }
    EXPECT_EQ(movie.tracks[1].media.header.duration, 10u);

    // Cut inside the last video sample: the video keeps the samples before it, the sound all of its.
    std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 30);
    MovieModel shortened;
    error = Read(cut, shortened);
    ASSERT_TRUE(error.Ok()) << error.Message();
    EXPECT_TRUE(shortened.cutShort);
    EXPECT_EQ(shortened.tracks[0].media.sampleTable.sampleCount, 9u);
    EXPECT_EQ(shortened.tracks[0].media.header.duration, 220u);
    EXPECT_EQ(shortened.tracks[1].media.sampleTable.sampleCount, 10u);
    EXPECT_EQ(shortened.header.duration, 220u);
    ExpectWhole(shortened, cut.size());

    // Cut inside the second fragment's larger sample: the smaller one after it is gone too, and the
    // fragment's start time, with no sample of it kept, moves nothing.
    cut.assign(bytes.begin(), bytes.end() - 60);
    error = Read(cut, shortened);
    ASSERT_TRUE(error.Ok()) << error.Message();
    EXPECT_EQ(shortened.tracks[0].media.sampleTable.sampleCount, 8u);
    EXPECT_EQ(shortened.tracks[0].media.header.duration, 180u);
    EXPECT_EQ(shortened.header.duration, 180u);
    ExpectWhole(shortened, cut.size());
}

TEST(BuiltFragments, TheDumpPrintsTheFragmentsFields)
{
    const std::vector<uint8_t> bytes = BuiltFragmentedMovie();
    MemoryByteSource source(bytes.data(), bytes.size());
    std::ostringstream dump;
    ASSERT_TRUE(DumpAtoms(source, dump).Ok());
    const std::string text = dump.str();
    for (const char* line :
         {"'trex' @", " trackId=2 descriptionIndex=1 defaultDuration=0 defaultSize=0", "'mfhd' @",
          " sequence=2", "'tfdt' @", " baseMediaDecodeTime=200",
          " flags=0x20028 trackId=1 defaultDuration=20 defaultFlags=0x1010000 baseIsMoof",
          " flags=0x8 trackId=2 defaultDuration=1\n", " version=1 flags=0xa05 count=3 dataOffset=",
          " firstSampleFlags=0x2000000 samples=[50/40 30/-20 30/0]",
          " version=0 flags=0x700 count=2 samples=[20/25/1010000 40/25/2000000]"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(CutMovie, ASampleInTheFileAfterOneThatIsNotOrATrackLeftEmptyIsDamage)
{
    kestreltest::MovieSpec plan;
    plan.movieFirst = true;
    const std::vector<uint8_t> whole = kestreltest::BuildMovie(plan);
    const size_t stco = FindAll(whole, "stco").at(0);
    const size_t mdat = FindAll(whole, "mdat").at(0);

    // The first sample placed past the end of a cut file, the second still in it.
    std::vector<uint8_t> bytes(whole.begin(), whole.end() - 1);
    Put32(bytes, stco + 16, 0x00FFFFFF);
    MovieModel movie;
    MovieFileError error = Read(bytes, movie);
    EXPECT_EQ(error.kind, MovieFileErrorKind::SampleOutsideFile) << error.Message();
    EXPECT_NE(error.Message().find("lies in the file after sample 1"), std::string::npos) << error.Message();

    // Cut inside the first sample: the track would have none.
    bytes.assign(whole.begin(), whole.begin() + ptrdiff_t(mdat + 8 + 10));
    error = Read(bytes, movie);
    EXPECT_EQ(error.kind, MovieFileErrorKind::SampleOutsideFile) << error.Message();
    EXPECT_NE(error.Message().find("none of the track's samples"), std::string::npos) << error.Message();
    EXPECT_TRUE(movie.tracks.empty());

    // In fragments: a run past the end of the cut file, and the next run of the track in it.
    std::vector<uint8_t> fragmented = kestreltest::BuildMovie(kestreltest::MovieSpec{});
    kestreltest::TrackFragmentSpec traf;
    traf.defaultDuration = 20;
    kestreltest::FragmentRunSpec run;
    run.sizes = {30, 30};
    traf.runs = {run, run};
    kestreltest::AppendFragments(fragmented, {{1, 1, 0, 0, 0}}, {{{traf}}});
    fragmented.pop_back();
    Put32(fragmented, FindAll(fragmented, "trun").at(0) + 16, 0x00FFFFFF);
    error = Read(fragmented, movie);
    EXPECT_EQ(error.kind, MovieFileErrorKind::SampleOutsideFile) << error.Message();
    EXPECT_NE(error.Message().find("after one of its track that does not"), std::string::npos)
        << error.Message();
}
