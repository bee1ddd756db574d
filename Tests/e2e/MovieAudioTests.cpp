// A movie's audio over the socket: blocks of 32-bit float planes that equal ffmpeg's own decode of the
// same file, the audio properties the open reports, restarting, quiet movies and movies without sound.
#include "MovieFixtures.h"
#include "MovieSession.h"
#include "ServerHarness.h"

#include "tarncore/Guid.h"

#include <cmath>
#include <cstring>
#include <fstream>

namespace KestrelE2E
{
namespace
{
using KestrelClient::WireClient;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
namespace wire = tarnmarshal::wire;

using MovieAudio = ServerProcessTest;
using Planes = std::vector<std::vector<float>>;

// Adds a check for commands that answer with nothing to the session the tests use for opening
// movies and fetching audio.
class Session : public MovieSession
{
public:
    using MovieSession::MovieSession;

    // True when there is no error and the result is an empty boost::any. A command that answered
    // with a value would therefore count as failed.
    bool SimpleOK(const std::string& method, const std::string& movie)
    {
        wire::Message reply = Ask(method, {MakeValue(movie)});
        return reply.errorIsNil && reply.result.empty();
    }
};

// The reference points into the caller's properties, which have to outlive it. at() throws when
// the movie has no "Audio" part, so a test of a silent movie asks count() instead.
const Object& AudioOf(const Object& properties)
{
    return boost::any_cast<const Object&>(*properties.at("Audio"));
}
// any_cast converts nothing, so this serves integer entries. The sample rate is a double and is
// read directly where it is needed.
int64_t AudioInt(const Object& properties, const char* key)
{
    return boost::any_cast<int64_t>(*AudioOf(properties).at(key));
}
// Entry i is the stored channel that feeds output i. With {1, 2, 0, 5, 3, 4}, output 0 is fed from
// stored channel 1. The list is empty for the plain two-channel movies.
std::vector<int64_t> AudioLayout(const Object& properties)
{
    std::vector<int64_t> out;
    for (const auto& entry : boost::any_cast<const Array&>(*AudioOf(properties).at("ChannelLayout")))
        out.push_back(boost::any_cast<int64_t>(*entry));
    return out;
}

// A block's planes.
Planes SplitBlock(const std::vector<uint8_t>& bytes, int64_t frames, int channels)
{
    // A block holds whole planes one after another, not interleaved samples: with 4096 frames the
    // second channel starts at byte 16384. The bytes have to number frames * channels * 4, which
    // the callers check before they come here.
    Planes planes(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
    for (int c = 0; c < channels; ++c)
        std::memcpy(planes[size_t(c)].data(), bytes.data() + size_t(c) * size_t(frames) * 4,
                    size_t(frames) * 4);
    return planes;
}

// True for an empty block as well, so callers also check the size. It looks at bytes, so a
// negative zero float would not count as silence.
bool AllZero(const std::vector<uint8_t>& bytes)
{
    for (uint8_t b : bytes)
        if (b)
            return false;
    return true;
}

// A file that cannot be opened gives an empty vector. The tests then fail to find the box they
// look for and stop at that assertion.
std::vector<char> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's contents. The stream closes when the function returns, so the bytes are
// written out before the server is asked to open the path.
void WriteBytes(const std::string& path, const std::vector<char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// ffmpeg's own decode of one audio stream of the file, as float planes in its channel order.
Planes FfmpegDecode(const ImportTest::TempDir& folder, const std::string& path, int stream, int channels,
                    const std::string& options = "")
{
    // The name depends on the stream number alone, so a later decode in the same folder overwrites
    // it. That is harmless because the samples are copied into the planes before returning.
    std::string raw = folder.File("decoded-" + std::to_string(stream) + ".f32");
    // The extra options come after the input and so apply to the output, which is how "-ar 48000"
    // resamples the decoded stream. Reading from /dev/null keeps ffmpeg off the terminal.
    std::string command = "ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(path) +
                          " -map 0:a:" + std::to_string(stream) + " " + options +
                          " -c:a pcm_f32le -f f32le " + ImportTest::Quoted(raw) + " </dev/null";
    // Sized before ffmpeg runs, so a failed decode still returns one empty plane per channel and
    // callers can look at element 0.
    Planes planes(static_cast<size_t>(channels));
    if (ImportTest::Run(command) != 0)
        return planes;
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Integer division drops an incomplete frame at the end.
    size_t frames = bytes.size() / (4 * size_t(channels));
    for (auto& p : planes)
        p.resize(frames);
    // ffmpeg writes the channels interleaved, the server sends planes. Channel 1 of frame 3 in a
    // stereo file lies at byte (3 * 2 + 1) * 4 = 28.
    for (size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            std::memcpy(&planes[size_t(c)][f], bytes.data() + (f * size_t(channels) + size_t(c)) * 4, 4);
    return planes;
}

// The planes keep what was collected even when the fetch stops early. endedWithSilence tells a
// proper end from a malformed block or a used-up request limit.
struct Fetched
{
    Planes planes;
    bool endedWithSilence = false;
    // The frame count the server gave for the closing silent block, kept because it follows from
    // the channel count and is checked by some tests.
    int64_t silentValue = 0;
};

// Blocks until the audio has delivered at least `expectFrames` frames and a silent block follows.
Fetched FetchAll(Session& session, const std::string& movie, int channels, size_t expectFrames, size_t slack)
{
    Fetched out;
    out.planes.assign(size_t(channels), {});
    // The limit ends the loop if silence never comes. The result then leaves endedWithSilence
    // false and the caller's check reports it.
    for (int request = 0; request < 10000; ++request)
    {
        std::vector<uint8_t> bytes;
        int64_t frames = session.GetAudio(movie, bytes);
        size_t have = out.planes[0].size();
        // Silence counts as the end only once enough frames have arrived. Earlier silence belongs
        // to the movie, such as the gap before delayed sound, and is collected like other audio.
        // The slack lets a decode that is slightly shorter than ffmpeg's still end here.
        if (have + slack >= expectFrames && bytes.size() == 32768 && AllZero(bytes))
        {
            out.endedWithSilence = true;
            out.silentValue = frames;
            return out;
        }
        // A block that is not the end has to hold at least one frame and exactly frames * channels
        // * 4 bytes. SplitBlock copies by these numbers and would read past the end of a shorter
        // block.
        if (frames <= 0 || bytes.size() != size_t(frames) * size_t(channels) * 4)
        {
            ADD_FAILURE() << "request " << request << " answered " << frames << " with " << bytes.size()
                          << " bytes";
            return out;
        }
        // Blocks are planar one by one, so each channel's piece is appended to its own plane to
        // give continuous channels.
        Planes block = SplitBlock(bytes, frames, channels);
        for (int c = 0; c < channels; ++c)
            out.planes[size_t(c)].insert(out.planes[size_t(c)].end(), block[size_t(c)].begin(),
                                         block[size_t(c)].end());
    }
    return out;
}

// One codec to encode with, what the open has to report for it, and how closely the samples must
// match ffmpeg's decode.
struct AudioCase
{
    const char* name;
    const char* arguments; // inputs and codec options
    int channels;
    double rate;
    // The PCM rows expect "lpcm" whatever their byte order or width, while the companded and
    // compressed ones keep a code of their own. "aac " needs its trailing space to fill four
    // characters.
    uint32_t formatId;
    // In the PCM rows the number follows the stored sample: 1 for unsigned and 2 for signed 8-bit,
    // 3, 4 and 5 for 16-, 24- and 32-bit integers, 6 and 7 for 32- and 64-bit floats. The
    // companded and compressed rows expect 3.
    int64_t sampleType;
    double tolerance; // 0: to the last bit
    size_t slack;     // frames the length may differ by
};

// Two channels with tones of their own, so that a swap shows.
const char* const kStereo =
    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1.3 -f lavfi -i "
    "sine=frequency=550:sample_rate=48000:duration=1.3 -filter_complex amerge=inputs=2 ";
// A single tone copied to both channels. Three seconds at 44100 give 132300 frames, enough for the
// three full blocks of 32768 that the restart test reads.
const char* const kStereo44 = "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=3 -ac 2 ";

// Integer, float, companded and lossless rows must match to the last bit. Decoders that compute in
// floating point get 1e-5, and their length may differ by about one packet, for example 1152
// samples for MP3. The table is static, so the returned reference stays valid.
const std::vector<AudioCase>& Cases()
{
    static const std::vector<AudioCase> cases = {
        {"twos16.mov", "-c:a pcm_s16be", 2, 48000, FourCC("lpcm"), 3, 0, 0},
        {"sowt16.mov", "-c:a pcm_s16le", 2, 48000, FourCC("lpcm"), 3, 0, 0},
        {"in24be.mov", "-c:a pcm_s24be", 2, 48000, FourCC("lpcm"), 4, 0, 0},
        {"in24le.mov", "-c:a pcm_s24le", 2, 48000, FourCC("lpcm"), 4, 0, 0},
        {"in32be.mov", "-c:a pcm_s32be", 2, 48000, FourCC("lpcm"), 5, 0, 0},
        {"fl32be.mov", "-c:a pcm_f32be", 2, 48000, FourCC("lpcm"), 6, 0, 0},
        {"fl32le.mov", "-c:a pcm_f32le", 2, 48000, FourCC("lpcm"), 6, 0, 0},
        {"fl64be.mov", "-c:a pcm_f64be", 2, 48000, FourCC("lpcm"), 7, 0, 0},
        {"raw8.mov", "-c:a pcm_u8", 2, 48000, FourCC("lpcm"), 1, 0, 0},
        {"twos8.mov", "-c:a pcm_s8", 2, 48000, FourCC("lpcm"), 2, 0, 0},
        {"lpcm96k.mov", "-ar 96000 -c:a pcm_s24le", 2, 96000, FourCC("lpcm"), 4, 0, 0},
        {"ulaw.mov", "-c:a pcm_mulaw", 2, 48000, FourCC("ulaw"), 3, 0, 0},
        {"alaw.mov", "-c:a pcm_alaw", 2, 48000, FourCC("alaw"), 3, 0, 0},
        {"ima4.mov", "-c:a adpcm_ima_qt", 2, 48000, FourCC("ima4"), 3, 0, 64},
        {"alac.mov", "-c:a alac", 2, 48000, FourCC("alac"), 3, 0, 0},
        {"aac.mov", "-c:a aac -b:a 128k", 2, 48000, FourCC("aac "), 3, 1e-5, 1024},
        {"mp3.mov", "-c:a libmp3lame -b:a 128k", 2, 48000, FourCC(".mp3"), 3, 1e-5, 1152},
        {"ac3.mov", "-c:a ac3", 2, 48000, FourCC("ac-3"), 3, 1e-5, 1536},
        {"vorbis.mp4", "-c:a libvorbis -strict -2", 2, 48000, FourCC("vorb"), 3, 1e-5, 1024},
    };
    return cases;
}

// Returns an empty path when ffmpeg fails, and callers assert on it before using the file. An
// existing file of the same name is overwritten.
std::string MakeMovie(const ImportTest::TempDir& folder, const std::string& name, const std::string& inputs,
                      const std::string& codec)
{
    std::string path = folder.File(name);
    std::string command = "ffmpeg -hide_banner -loglevel error -y " + inputs + " " + codec + " " +
                          ImportTest::Quoted(path) + " </dev/null";
    return ImportTest::Run(command) == 0 ? path : std::string();
}

// The server's output is held against a separate decode of the same file, so no reference samples
// need to be stored. The movies share one session and are closed in turn.
TEST_F(MovieAudio, BlocksEqualFfmpegsOwnDecodeOverTheWholeFile)
{
    ImportTest::TempDir folder;
    Session session("audio truth");
    ASSERT_TRUE(session.Connected());
    for (const AudioCase& c : Cases())
    {
        SCOPED_TRACE(c.name);
        // The 96 kHz row starts from one tone copied to both channels and lets its own "-ar 96000"
        // set the rate. The others use two different tones, so swapped channels would fail there.
        std::string inputs = c.rate == 48000 ? kStereo : "-f lavfi -i sine=frequency=440:duration=1 -ac 2";
        std::string path = MakeMovie(folder, c.name, inputs, c.arguments);
        ASSERT_FALSE(path.empty());
        std::string movie;
        Object properties;
        ASSERT_EQ(session.OpenMovie(path, movie, properties), 0);
        ASSERT_EQ(properties.count("Audio"), 1u);
        EXPECT_EQ(AudioInt(properties, "TrackCount"), 1);
        EXPECT_EQ(AudioInt(properties, "ChannelCount"), c.channels);
        // Cast directly because the rate is held as a double, which AudioInt would throw on.
        EXPECT_EQ(boost::any_cast<double>(*AudioOf(properties).at("SampleRate")), c.rate);
        EXPECT_EQ(AudioInt(properties, "SDKSampleType"), c.sampleType);
        // The property arrives as a 64-bit integer, while a four-character code fills 32 bits.
        EXPECT_EQ(uint32_t(AudioInt(properties, "QTFormatID")), c.formatId);
        EXPECT_TRUE(AudioLayout(properties).empty());

        Planes want = FfmpegDecode(folder, path, 0, c.channels);
        // Fatal, because a failed decode gives empty planes and comparing against nothing would
        // prove nothing.
        ASSERT_FALSE(want[0].empty());
        // Audio-only movies: the duration in the track's media units, its samples here.
        if (c.slack == 0)
        {
            EXPECT_EQ(AudioInt(properties, "Duration"), int64_t(want[0].size()));
        }
        Fetched got = FetchAll(session, movie, c.channels, want[0].size(), c.slack);
        EXPECT_TRUE(got.endedWithSilence);
        // The silent block is always 32768 bytes here, so the frame count depends on the channels:
        // 32768 / (4 * 2) = 4096 for stereo.
        EXPECT_EQ(got.silentValue, 32768 / (4 * c.channels));
        for (int ch = 0; ch < c.channels; ++ch)
            ExpectSamePlane(got.planes[size_t(ch)], want[size_t(ch)], c.tolerance, c.slack,
                            "channel " + std::to_string(ch));
        // After the end every request keeps publishing silence.
        std::vector<uint8_t> bytes;
        EXPECT_EQ(session.GetAudio(movie, bytes), 32768 / (4 * c.channels));
        EXPECT_EQ(bytes.size(), 32768u);
        EXPECT_TRUE(AllZero(bytes));
        EXPECT_TRUE(session.SimpleOK("CloseMovie", movie));
    }
}

// Goertzel power of one frequency over a stretch of samples.
double Power(const std::vector<float>& x, size_t from, size_t n, double frequency, double rate)
{
    // The recurrence keeps the last two states in s1 and s2, and the closing formula gives the
    // squared magnitude at that frequency without a full transform. The loop also stops at the end
    // of x, so a short plane gives less power instead of an overrun.
    double k = 2 * std::cos(2 * M_PI * frequency / rate), s1 = 0, s2 = 0;
    for (size_t i = from; i < from + n && i < x.size(); ++i)
    {
        double s = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Checks the channel order twice: sample by sample against ffmpeg, and by which tone is loudest in
// each output. The second check does not depend on the order in which ffmpeg itself writes
// channels.
TEST_F(MovieAudio, FivePointOneChannelsComeOutLeftRightCentreLfeSurrounds)
{
    ImportTest::TempDir folder;
    // One tone per channel, in the order the client wants them: L R C LFE Ls Rs.
    const double tones[6] = {440, 660, 880, 70, 1100, 1320};
    std::string inputs;
    std::string graph;
    for (int i = 0; i < 6; ++i)
    {
        // The cast to int makes the text "440" rather than "440.000000".
        inputs +=
            "-f lavfi -i sine=frequency=" + std::to_string(int(tones[i])) + ":sample_rate=48000:duration=1 ";
        graph += "[" + std::to_string(i) + "]";
    }
    // "3.0-LFE" takes channel 0 of input 3 and makes it the LFE, so the 70 Hz tone lands there.
    // The inputs are numbered in the order the loop added them.
    graph += "join=inputs=6:channel_layout=5.1:map=0.0-FL|1.0-FR|2.0-FC|3.0-LFE|4.0-BL|5.0-BR[out]";
    std::string path =
        MakeMovie(folder, "aac51.mov", inputs + "-filter_complex \"" + graph + "\" -map \"[out]\"",
                  "-c:a aac -b:a 384k");
    ASSERT_FALSE(path.empty());
    Planes want = FfmpegDecode(folder, path, 0, 6);
    ASSERT_FALSE(want[0].empty());
    // As ffmpeg stores it (a bitmap of the six), and as the stream itself orders them: C L R Ls Rs LFE, the
    // layout of AAC 5.1 movies from other makers. Either way the client gets L R C LFE Ls Rs.
    std::vector<char> bytes = ReadBytes(path);
    // The raw bytes are searched for the box type instead of walking the box tree, and the first
    // match is used. The position is that of the type, not of the size before it.
    size_t chan = std::string(bytes.begin(), bytes.end()).find("chan");
    ASSERT_NE(chan, std::string::npos);
    // A layout tag of 0x007C0006 followed by a bitmap of zero, both big-endian. They start 8 bytes
    // after the type's first letter, past the type itself and the version and flags. The size does
    // not change, so the file's other offsets stay right.
    const char streamOrder[8] = {0, 0x7C, 0, 6, 0, 0, 0, 0};
    std::memcpy(&bytes[chan + 8], streamOrder, 8);
    std::string streamOrdered = folder.File("aac51-stream-order.mov");
    WriteBytes(streamOrdered, bytes);
    // The reported layout differs between the two files while the packets are the same, so both
    // are compared with the one decode. In C L R Ls Rs LFE the left channel is number 1, hence the
    // leading 1 of the second list.
    const std::pair<std::string, std::vector<int64_t>> movies[] = {{path, {0, 1, 2, 3, 4, 5}},
                                                                   {streamOrdered, {1, 2, 0, 5, 3, 4}}};

    Session session("audio 5.1");
    ASSERT_TRUE(session.Connected());
    for (const auto& [file, layout] : movies)
    {
        SCOPED_TRACE(file);
        std::string movie;
        Object properties;
        ASSERT_EQ(session.OpenMovie(file, movie, properties), 0);
        EXPECT_EQ(AudioInt(properties, "ChannelCount"), 6);
        EXPECT_EQ(AudioLayout(properties), layout);
        Fetched got = FetchAll(session, movie, 6, want[0].size(), 1024);
        ASSERT_TRUE(got.endedWithSilence);
        // Six channels take 24 bytes a frame, which does not divide 32768. The division rounds
        // down to 1365 frames, leaving 8 bytes over.
        EXPECT_EQ(got.silentValue, 32768 / 24);
        for (int ch = 0; ch < 6; ++ch)
        {
            SCOPED_TRACE("channel " + std::to_string(ch));
            ExpectSamePlane(got.planes[size_t(ch)], want[size_t(ch)], 1e-5, 1024, "against ffmpeg");
            // The channel's own tone dominates every other channel's.
            double own = Power(got.planes[size_t(ch)], 8000, 24000, tones[ch], 48000);
            // The half second from sample 8000 stays clear of both ends, where an encoder's start
            // and stop would smear the tone. It holds whole cycles of each tone, 35 of 70 Hz and
            // 220 of 440 Hz, so the tones barely leak into each other's measurement.
            for (int other = 0; other < 6; ++other)
            {
                if (other == ch)
                    continue;
                // A factor of 100 in power is 20 dB, far above what lossy coding leaves of a
                // neighbouring tone, yet a swapped channel misses it by a wide margin.
                EXPECT_GT(own, 100 * Power(got.planes[size_t(ch)], 8000, 24000, tones[other], 48000))
                    << "tone of channel " << other;
            }
        }
    }
}

// One PCM file is given four different layout descriptions while its samples stay untouched.
// Whatever changes in the output therefore comes from the layout alone.
TEST_F(MovieAudio, TheTracksChannelLayoutDecidesWhichStoredChannelFeedsEachOutput)
{
    ImportTest::TempDir folder;
    std::string inputs;
    std::string graph;
    for (int i = 0; i < 6; ++i)
    {
        // The tones run from 300 to 1050 Hz in steps of 150, one per channel, so a wrong mapping
        // cannot match by chance.
        inputs += "-f lavfi -i sine=frequency=" + std::to_string(300 + 150 * i) +
                  ":sample_rate=48000:duration=0.5 ";
        graph += "[" + std::to_string(i) + "]";
    }
    graph += "join=inputs=6:channel_layout=5.1:map=0.0-FL|1.0-FR|2.0-FC|3.0-LFE|4.0-BL|5.0-BR[out]";
    std::string original = MakeMovie(
        folder, "pcm51.mov", inputs + "-filter_complex \"" + graph + "\" -map \"[out]\"", "-c:a pcm_s16le");
    ASSERT_FALSE(original.empty());
    // The channels as they are stored, whatever the layout claims.
    Planes stored = FfmpegDecode(folder, original, 0, 6);
    ASSERT_FALSE(stored[0].empty());
    std::vector<char> bytes = ReadBytes(original);
    size_t chan = std::string(bytes.begin(), bytes.end()).find("chan");
    ASSERT_NE(chan, std::string::npos);

    // The tag and bitmap to write, and the map the open must report for them.
    struct LayoutCase
    {
        const char* name;
        uint32_t tag;
        uint32_t bitmap;
        std::vector<int64_t> map;
    };
    // The maps follow from the stored orders. MPEG 5.1 B stores L R Ls Rs C LFE, so centre is read
    // from 4, LFE from 5 and the surrounds from 2 and 3, giving {0, 1, 4, 5, 2, 3}. In the bitmap
    // case the six low bits, 0x3F, name the channels already in output order.
    const LayoutCase cases[] = {
        {"bitmap", 0x10000, 0x3F, {0, 1, 2, 3, 4, 5}},
        {"MPEG 5.1 B", 0x7A0006, 0, {0, 1, 4, 5, 2, 3}},
        {"MPEG 5.1 C", 0x7B0006, 0, {0, 2, 1, 5, 3, 4}},
        {"MPEG 5.1 D", 0x7C0006, 0, {1, 2, 0, 5, 3, 4}},
    };
    Session session("audio layouts");
    ASSERT_TRUE(session.Connected());
    for (const LayoutCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // 'chan', version and flags, then the layout tag and the bitmap, big-endian.
        for (int k = 0; k < 4; ++k)
        {
            // The top byte goes first: 0x7A0006 becomes 00 7A 00 06. Both fields are rewritten in
            // full for each case, so the same buffer can be reused without restoring it.
            bytes[chan + 8 + size_t(k)] = char(c.tag >> (24 - 8 * k));
            bytes[chan + 12 + size_t(k)] = char(c.bitmap >> (24 - 8 * k));
        }
        // The tag differs from case to case, so each gets a file of its own and none replaces a
        // movie the session still has open.
        std::string path = folder.File(std::string("layout-") + std::to_string(c.tag) + ".mov");
        WriteBytes(path, bytes);
        std::string movie;
        Object properties;
        ASSERT_EQ(session.OpenMovie(path, movie, properties), 0);
        EXPECT_EQ(AudioLayout(properties), c.map);
        Fetched got = FetchAll(session, movie, 6, stored[0].size(), 0);
        EXPECT_TRUE(got.endedWithSilence);
        // Output ch is compared with the stored channel the map names: for MPEG 5.1 B, output 2
        // with stored channel 4. PCM allows an exact match.
        for (int ch = 0; ch < 6; ++ch)
            ExpectSamePlane(got.planes[size_t(ch)], stored[size_t(c.map[size_t(ch)])], 0, 0,
                            "output channel " + std::to_string(ch));
    }
}

// The channels of the second track follow those of the first. The cases cover equal rates, a
// second track that has to be resampled and a first track with several channels.
TEST_F(MovieAudio, FurtherSoundTracksAddTheirChannels)
{
    ImportTest::TempDir folder;
    Session session("audio tracks");
    ASSERT_TRUE(session.Connected());
    struct TrackCase
    {
        const char* name;
        const char* arguments;
        int firstChannels;
        int secondChannels;
        double tolerance;
        size_t slack;
        const char* secondOptions; // how ffmpeg brings the second track to the first one's rate
    };
    // The tracks are kept apart by their tones, 300 and 500 Hz. The mixed-rate case allows a small
    // difference because server and ffmpeg each resample 44100 to 48000. In the last case "-ac:a:0
    // 6" spreads the first mono tone over six channels.
    const TrackCase cases[] = {
        {"two-mono.mov",
         "-f lavfi -i sine=frequency=300:sample_rate=48000:duration=1 -f lavfi -i "
         "sine=frequency=500:sample_rate=48000:duration=1 -map 0 -map 1 -c:a pcm_s16le ",
         1, 1, 0, 0, ""},
        {"mono-48k-and-44k.mov",
         "-f lavfi -i sine=frequency=300:sample_rate=48000:duration=1 -f lavfi -i "
         "sine=frequency=500:sample_rate=44100:duration=1 -map 0 -map 1 -c:a pcm_s16le ",
         1, 1, 1e-6, 64, "-ar 48000"},
        {"aac51-and-mono.mov",
         "-f lavfi -i sine=frequency=300:sample_rate=48000:duration=1 -f lavfi -i "
         "sine=frequency=500:sample_rate=48000:duration=1 -map 0 -map 1 -ac:a:0 6 -c:a aac ",
         6, 1, 1e-5, 1024, ""},
    };
    for (const TrackCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // ffmpeg enables only the first track of a kind unless told otherwise.
        std::string path =
            MakeMovie(folder, c.name, c.arguments, "-disposition:a:0 default -disposition:a:1 default");
        ASSERT_FALSE(path.empty());
        std::string movie;
        Object properties;
        ASSERT_EQ(session.OpenMovie(path, movie, properties), 0);
        int channels = c.firstChannels + c.secondChannels;
        EXPECT_EQ(AudioInt(properties, "TrackCount"), 2);
        ASSERT_EQ(AudioInt(properties, "ChannelCount"), channels);
        // The tracks are decoded apart and joined again by channel number below, since one ffmpeg
        // output stream does not hold both.
        Planes first = FfmpegDecode(folder, path, 0, c.firstChannels);
        Planes second = FfmpegDecode(folder, path, 1, c.secondChannels, c.secondOptions);
        Fetched got = FetchAll(session, movie, channels, first[0].size(), c.slack);
        EXPECT_TRUE(got.endedWithSilence);
        for (int ch = 0; ch < channels; ++ch)
        {
            // With six channels in the first track and one in the second, output 6 is compared
            // with channel 0 of the second.
            const std::vector<float>& want =
                ch < c.firstChannels ? first[size_t(ch)] : second[size_t(ch - c.firstChannels)];
            ExpectSamePlane(got.planes[size_t(ch)], want, c.tolerance, c.slack,
                            "channel " + std::to_string(ch));
        }
    }
}

// Covers sound that starts after the picture: the gap has to be delivered as samples, so that
// audio stays in step with the video.
TEST_F(MovieAudio, AnEmptyEditPlaysAsSilenceBeforeTheMedia)
{
    ImportTest::TempDir folder;
    // ffmpeg writes the half second before the delayed sound as an empty edit.
    std::string path =
        MakeMovie(folder, "delayed.mov",
                  "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -itsoffset 0.5 -f lavfi -i "
                  "sine=frequency=440:sample_rate=48000:duration=1",
                  "-c:v mjpeg -c:a pcm_s16le");
    ASSERT_FALSE(path.empty());
    Session session("audio edits");
    ASSERT_TRUE(session.Connected());
    std::string movie;
    Object properties;
    ASSERT_EQ(session.OpenMovie(path, movie, properties), 0);
    ASSERT_EQ(AudioInt(properties, "ChannelCount"), 1);
    Planes media = FfmpegDecode(folder, path, 0, 1);
    // ffmpeg's decode of the stream has to hold the one second of media alone, without the gap.
    // The offsets below rest on that.
    ASSERT_EQ(media[0].size(), 48000u);
    // Half a second at 48000 is 24000 frames, then 48000 of sound. Passing the sum keeps FetchAll
    // from taking the leading silence for the end.
    Fetched got = FetchAll(session, movie, 1, 24000 + 48000, 0);
    EXPECT_TRUE(got.endedWithSilence);
    ASSERT_EQ(got.planes[0].size(), size_t(24000 + 48000));
    std::vector<float> lead(got.planes[0].begin(), got.planes[0].begin() + 24000);
    EXPECT_EQ(lead, std::vector<float>(24000, 0.0f));
    // From frame 24000 on the samples must equal the media exactly, so a gap even one frame off
    // would fail.
    ExpectSamePlane(std::vector<float>(got.planes[0].begin() + 24000, got.planes[0].end()), media[0], 0, 0,
                    "after the empty edit");
}

// When the sample description and the media's time scale disagree, the open has to report the
// scale, and the samples have to stay as they were.
TEST_F(MovieAudio, ADescriptionGivingHalfTheMediaRateReportsTheMediaRate)
{
    ImportTest::TempDir folder;
    std::string original = MakeMovie(folder, "aac.mov", kStereo, "-c:a aac");
    ASSERT_FALSE(original.empty());
    // Decoded before the rate is changed, so the expected samples come from the unaltered file.
    Planes want = FfmpegDecode(folder, original, 0, 2);
    // As a stream whose description gives only its core rate: 24000 Hz in a media of scale 48000.
    std::vector<char> bytes = ReadBytes(original);
    size_t entry = std::string(bytes.begin(), bytes.end()).find("mp4a");
    ASSERT_NE(entry, std::string::npos);
    // the 16.16 sample rate after format, reserved, data reference, version, revision, vendor, channels,
    // sample size, compression id and packet size
    const char rate[4] = {0x5D, char(0xC0), 0, 0};
    // Counted from the format code, the fields before the rate take 4 + 6 + 2 + 2 + 2 + 4 + 2 + 2
    // + 2 + 2 = 28 bytes. In 16.16 form the upper half holds the whole number, and 0x5DC0 is
    // 24000.
    std::memcpy(&bytes[entry + 28], rate, 4);
    std::string path = folder.File("half-rate.mov");
    WriteBytes(path, bytes);

    Session session("audio half rate");
    ASSERT_TRUE(session.Connected());
    std::string movie;
    Object properties;
    ASSERT_EQ(session.OpenMovie(path, movie, properties), 0);
    EXPECT_EQ(boost::any_cast<double>(*AudioOf(properties).at("SampleRate")), 48000.0);
    Fetched got = FetchAll(session, movie, 2, want[0].size(), 1024);
    EXPECT_TRUE(got.endedWithSilence);
    for (int ch = 0; ch < 2; ++ch)
        ExpectSamePlane(got.planes[size_t(ch)], want[size_t(ch)], 1e-5, 1024,
                        "channel " + std::to_string(ch));
}

// Some sample tables give 1 as the size of a PCM sample where a frame is larger. The reader has to
// take the frame size from the format or it would read far too few bytes.
TEST_F(MovieAudio, TablesThatGiveEachFrameASizeOfOneReadWholeFrames)
{
    ImportTest::TempDir folder;
    Session session("audio size one");
    ASSERT_TRUE(session.Connected());
    // Three different stereo frame sizes: 4 bytes for 16-bit, 6 for 24-bit and 2 for mu-law.
    for (const char* codec : {"pcm_s16le", "pcm_s24be", "pcm_mulaw"})
    {
        SCOPED_TRACE(codec);
        std::string original =
            MakeMovie(folder, std::string(codec) + ".mov", kStereo, std::string("-c:a ") + codec);
        ASSERT_FALSE(original.empty());
        Planes want = FfmpegDecode(folder, original, 0, 2);
        std::vector<char> bytes = ReadBytes(original);
        size_t stsz = std::string(bytes.begin(), bytes.end()).find("stsz");
        ASSERT_NE(stsz, std::string::npos);
        // 'stsz', version and flags, then the size every sample has
        const char one[4] = {0, 0, 0, 1};
        // The common size follows 4 bytes of type and 4 of version and flags. The media data and
        // the sample count are left alone, so the original decode still applies.
        std::memcpy(&bytes[stsz + 8], one, 4);
        std::string path = folder.File(std::string("one-") + codec + ".mov");
        WriteBytes(path, bytes);
        std::string movie;
        Object properties;
        ASSERT_EQ(session.OpenMovie(path, movie, properties), 0);
        Fetched got = FetchAll(session, movie, 2, want[0].size(), 0);
        EXPECT_TRUE(got.endedWithSilence);
        for (int ch = 0; ch < 2; ++ch)
            ExpectSamePlane(got.planes[size_t(ch)], want[size_t(ch)], 0, 0, "channel " + std::to_string(ch));
    }
}

// Follows the read position through one movie. Delivered blocks move it on, a restart sets it
// back, and neither a failed publication nor a quiet spell may move it.
TEST_F(MovieAudio, RestartQuietAndLostBlocks)
{
    ImportTest::TempDir folder;
    std::string path = MakeMovie(folder, "restart.mov", kStereo44, "-c:a pcm_s16le");
    ASSERT_FALSE(path.empty());
    Session session("audio restart");
    ASSERT_TRUE(session.Connected());
    std::string movie;
    Object properties;
    ASSERT_EQ(session.OpenMovie(path, movie, properties), 0);
    Planes want = FfmpegDecode(folder, path, 0, 2);
    // The last check reads up to frame 3 * 32768 = 98304, and memcmp would run past a shorter
    // decode.
    ASSERT_GE(want[0].size(), size_t(3 * 32768));
    // at is the first frame the block should hold. The assertions inside leave the lambda alone
    // and not the test, so a bad block is reported and the following steps still run.
    auto expectBlock = [&](const std::vector<uint8_t>& bytes, int64_t frames, size_t at)
    {
        ASSERT_EQ(frames, 32768);
        ASSERT_EQ(bytes.size(), size_t(32768 * 2 * 4));
        Planes block = SplitBlock(bytes, frames, 2);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ(std::memcmp(block[size_t(ch)].data(), want[size_t(ch)].data() + at, 32768 * 4), 0)
                << "block at " << at << " channel " << ch;
    };

    std::vector<uint8_t> bytes;
    int64_t frames = session.GetAudio(movie, bytes);
    expectBlock(bytes, frames, 0);
    frames = session.GetAudio(movie, bytes);
    expectBlock(bytes, frames, 32768);

    // Restarting makes the next block the first again.
    EXPECT_TRUE(session.SimpleOK("RestartMovieAudio", movie));
    frames = session.GetAudio(movie, bytes);
    expectBlock(bytes, frames, 0);

    // A block that cannot be published (its name is taken) answers 0 and loses nothing.
    std::string taken = tarncore::utility::Guid::CreateUnique().AsUTF8String();
    {
        // Creates the shared memory file the server would use for this identifier. The braces
        // close it before the request goes out, so the name is surely taken by then.
        std::ofstream squatter("/dev/shm/tether-" + taken, std::ios::binary);
        squatter << "taken";
    }
    // Asked directly, because this request has to carry the occupied identifier. Failing to
    // publish is still a normal reply without an error.
    wire::Message reply = session.Ask("GetMovieAudio", {MakeValue(movie), MakeValue(taken)});
    ASSERT_TRUE(reply.errorIsNil);
    EXPECT_EQ(boost::any_cast<int64_t>(*boost::any_cast<const Object&>(reply.result).at("value")), 0);
    std::filesystem::remove("/dev/shm/tether-" + taken);
    // The block after the restart was number 0, so the refused one was number 1. Getting frame
    // 32768 now shows that it was kept for the next request.
    frames = session.GetAudio(movie, bytes);
    expectBlock(bytes, frames, 32768);

    // A quiet movie has no audio to give: silence; unquieted it goes on where it was.
    EXPECT_TRUE(session.SimpleOK("QuietMovie", movie));
    frames = session.GetAudio(movie, bytes);
    // The silent block is 32768 bytes, or 4096 stereo frames, and so much shorter than a full
    // block of 32768 frames.
    EXPECT_EQ(frames, 4096);
    EXPECT_EQ(bytes.size(), 32768u);
    EXPECT_TRUE(AllZero(bytes));
    EXPECT_TRUE(session.SimpleOK("UnquietMovie", movie));
    frames = session.GetAudio(movie, bytes);
    // The third block follows straight after the second, so the silent one did not use up any of
    // the movie's audio.
    expectBlock(bytes, frames, 2 * 32768);
}

// Three kinds of trouble run through one session: no sound track, an impossible channel count and
// damaged packets. A normal open at the end shows that the server survived them.
TEST_F(MovieAudio, MoviesWithoutUsableSound)
{
    ImportTest::TempDir folder;
    Session session("audio none");
    ASSERT_TRUE(session.Connected());

    // No sound at all: value 0 and still a silent block.
    std::string silent =
        MakeMovie(folder, "video.mov", "-f lavfi -i testsrc=size=160x120:rate=25 -t 0.4", "-c:v mjpeg");
    ASSERT_FALSE(silent.empty());
    std::string movie;
    Object properties;
    ASSERT_EQ(session.OpenMovie(silent, movie, properties), 0);
    EXPECT_EQ(properties.count("Audio"), 0u);
    std::vector<uint8_t> bytes;
    // The value is 0 here, unlike the end of real audio, which reports the frames of silence. The
    // size is the same, so a client that reads the block still finds data.
    EXPECT_EQ(session.GetAudio(movie, bytes), 0);
    EXPECT_EQ(bytes.size(), 32768u);
    EXPECT_TRUE(AllZero(bytes));

    // A description claiming 65535 channels is refused at the open.
    std::string absurd = MakeMovie(folder, "absurd.mov", kStereo44, "-c:a pcm_s16be");
    ASSERT_FALSE(absurd.empty());
    std::vector<char> file;
    {
        std::ifstream in(absurd, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_t entry = std::string(file.begin(), file.end()).find("twos");
    ASSERT_NE(entry, std::string::npos);
    // size, format, reserved, data reference index, version, revision, vendor, then the channel count
    file[entry + 20] = char(0xFF);
    // Counting from the format code, the channel count is at 4 + 6 + 2 + 2 + 2 + 4 = 20. Its two
    // bytes are big-endian, and with both at 0xFF they read 65535.
    file[entry + 21] = char(0xFF);
    {
        // The braces close the stream, so the changed count is on disk before the server opens the
        // file.
        std::ofstream out(absurd, std::ios::binary | std::ios::trunc);
        out.write(file.data(), std::streamsize(file.size()));
    }
    // The refusal comes as a result code of 2, not as an error reply. movie and properties are not
    // used again until the next open succeeds.
    EXPECT_EQ(session.OpenMovie(absurd, movie, properties), 2);

    // Compressed audio whose packets are noise decodes to what can be decoded, and the server lives on.
    std::string noisy = MakeMovie(folder, "noisy.mov", kStereo44, "-c:a aac");
    ASSERT_FALSE(noisy.empty());
    std::vector<char> noise = ReadBytes(noisy);
    size_t mdat = std::string(noise.begin(), noise.end()).find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    // A fixed start value makes the noise the same on each run, so a failure can be repeated.
    uint32_t state = 12345;
    // Begins right after the type, leaving the box's size and name intact, and stops at the end of
    // the file or 40000 bytes past the type's first letter, whichever comes first.
    for (size_t i = mdat + 4; i < noise.size() && i < mdat + 40000; ++i)
    {
        // A linear congruential step that relies on unsigned arithmetic wrapping at 32 bits. The
        // top byte is used because the low bits of such a generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        noise[i] = char(state >> 24);
    }
    WriteBytes(noisy, noise);
    ASSERT_EQ(session.OpenMovie(noisy, movie, properties), 0);
    for (int request = 0; request < 8; ++request)
    {
        int64_t frames = session.GetAudio(movie, bytes);
        // What the samples are is left open, since noise has no right decode. Each answer must
        // still hold at least one frame and have a size that fits its frame count.
        EXPECT_GT(frames, 0);
        EXPECT_EQ(bytes.size(), size_t(frames) * 2 * 4);
    }

    // The server goes on answering.
    std::string again;
    EXPECT_EQ(session.OpenMovie(silent, again, properties), 0);
}
} // namespace
} // namespace KestrelE2E
