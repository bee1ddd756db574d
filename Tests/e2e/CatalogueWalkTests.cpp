// Every promise of the export catalogues, kept: each video codec the server lists exports at its smallest
// advertised size, at an odd size, at HD and in every depth it lists; each audio format at its lowest, a
// middle and its highest listed rate. The table is the catalogue itself, so a codec that appears on this
// machine is walked without a new test. A size or rate the encoder cannot take must be refused by
// StartExport, before the file is touched, never accepted and then failed frame by frame.
#include "ExportClient.h"

#include <cmath>
#include <map>
#include <regex>
#include <set>

namespace KestrelE2E
{
namespace
{
using tarncore::serialization::Array;
using tarncore::serialization::Object;
using CatalogueWalk = ServerProcessTest;

// Used both for sending and for checking: ExportFrames sends this many pictures and
// ExpectWrittenVideo demands as many decoded ones.
constexpr int kFrames = 3;

// Reads a numeric field whether it came as unsigned, double or signed, and cuts a double toward
// zero. A missing key or a value of another kind throws, which fails the test.
int64_t Number(const Object& record, const std::string& key)
{
    const boost::any& value = *record.at(key);
    if (value.type() == typeid(uint64_t))
        return int64_t(boost::any_cast<uint64_t>(value));
    if (value.type() == typeid(double))
        return int64_t(boost::any_cast<double>(value));
    return boost::any_cast<int64_t>(value);
}

// The array counterpart of Number. It takes the two integer kinds and throws on anything else, a
// double included.
std::vector<int64_t> Numbers(const Object& record, const std::string& key)
{
    std::vector<int64_t> out;
    for (const auto& item : boost::any_cast<const Array&>(*record.at(key)))
        out.push_back(item->type() == typeid(uint64_t) ? int64_t(boost::any_cast<uint64_t>(*item))
                                                       : boost::any_cast<int64_t>(*item));
    return out;
}

// Turns a packed code back into text, highest byte first: 0x61766331 gives "avc1". The loop shifts
// by 24, 16, 8 and 0.
std::string Code(uint32_t code)
{
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[size_t(i)] = char((code >> (24 - 8 * i)) & 0xff);
    return text;
}

// What ffprobe must find in a written export: every frame decodable at the client's size, in pictures of
// the depth asked for (alpha for 32-bit, more than 8 bits a component for the deep depths, 5-bit RGB for
// 16-bit).
void ExpectWrittenVideo(const std::string& path, int width, int height, int64_t depth)
{
    // With -count_frames ffprobe decodes the stream to count it, so a frame that is stored but
    // cannot be decoded is missed in the count.
    const std::string probe = Probe("-select_streams v:0 -count_frames -show_entries stream=width,height,"
                                    "nb_read_frames,pix_fmt",
                                    path);
    int w = 0, h = 0, n = 0;
    char format[64] = {};
    // ffprobe prints fields in its own order, not the order asked for, so the pixel format stands
    // before the frame count here. The width 63 leaves room for the terminator in the 64-byte
    // buffer.
    ASSERT_EQ(std::sscanf(probe.c_str(), "%d,%d,%63[^,],%d", &w, &h, format, &n), 4) << probe;
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    EXPECT_EQ(n, kFrames);
    const std::string pixels = format;
    // The depths are codes, not numbers of bits. 3 and 5 must have alpha, 4 and 5 must be deeper
    // than 8 bits, and 1 must be 5-bit RGB; other values get only the size and frame checks. Depth
    // 5 has to pass two tests, as yuva444p10le does through "yuva" and "p10".
    if (depth == 3 || depth == 5)
    {
        EXPECT_TRUE(std::regex_search(pixels, std::regex("rgba|argb|bgra|abgr|yuva|gbrap|ya")))
            << pixels << " has no alpha";
    }
    if (depth == 4 || depth == 5)
    {
        EXPECT_TRUE(std::regex_search(pixels, std::regex("p10|p12|p16|48|64|10le|12le|16le|16be")))
            << pixels << " is not deeper than 8 bits";
    }
    if (depth == 1)
    {
        // Matches names such as rgb555be and rgb555le, so either byte order will do.
        EXPECT_TRUE(pixels.find("555") != std::string::npos) << pixels << " is not 16-bit RGB";
    }
}

// What the server answered at each step of one export. After a refused start the frame list stays
// empty and the completion stays -1, which cannot be mistaken for the success value 0.
struct Outcome
{
    int64_t start = -1;
    std::vector<int64_t> frames;
    int64_t completion = -1;
};

// Runs one whole export: start, kFrames pictures, completion. It hands back the answers without
// judging them, because the caller alone knows whether a refusal is allowed at this size.
Outcome ExportFrames(ExportClient& client, const std::string& path, uint32_t codec, int width, int height,
                     int depth)
{
    Outcome outcome;
    const std::string instance = NewGuid();
    Settings settings = VideoSettings(path, codec, width, height, kFrames);
    settings.Int("mVideoBitDepth", depth);
    outcome.start = client.Start(instance, settings);
    // A refused export has nothing to receive frames or a completion, so neither is sent.
    if (outcome.start != 0)
        return outcome;
    for (int i = 0; i < kFrames; ++i)
    {
        const std::string frame = NewGuid();
        // The picture is published under its name before the request that mentions it. A row takes
        // four bytes a pixel, 7680 for a width of 1920, and the frame index goes into the picture.
        EXPECT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                              TestPicture(width, height, i))));
        outcome.frames.push_back(client.Frame(instance, frame, uint32_t(i)).first);
    }
    // Sent even when a frame was refused, so the caller sees the frame answers and the completion
    // together.
    outcome.completion = client.Complete(instance, 0);
    return outcome;
}
} // namespace

TEST_F(CatalogueWalk, EveryListedVideoCodecExportsAtEveryAdvertisedSizeAndDepth)
{
    // One server process carries the whole walk, so every export also runs after all the earlier
    // ones in the same process.
    ServerUnderTest server(NamedServer("video catalogue walk"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    const auto list = boost::any_cast<Array>(
        client.Value(client.Call("GetQuicktimeExportVideoCodecs", {})));
    // A walk over an empty or nearly empty list would check nothing and still pass.
    ASSERT_GT(list.size(), 10u);
    ImportTest::TempDir folder;
    int exported = 0;
    for (const auto& item : list)
    {
        const auto& record = boost::any_cast<const Object&>(*item);
        const uint32_t codec = uint32_t(Number(record, "inCodecData.subType"));
        const int minWidth = int(Number(record, "inCodecData.minWidth"));
        const int minHeight = int(Number(record, "inCodecData.minHeight"));
        const int maxWidth = int(Number(record, "inCodecData.maxWidth"));
        const int maxHeight = int(Number(record, "inCodecData.maxHeight"));
        std::vector<int64_t> depths = Numbers(record, "inCodecData.videoDepthsArray");
        SCOPED_TRACE("codec '" + Code(codec) + "'");
        EXPECT_FALSE(depths.empty());
        // A set, so a depth that the catalogue lists twice is exported once.
        std::set<int64_t> distinct(depths.begin(), depths.end());

        struct Size
        {
            int width, height;
            bool mayBeRefused; // sizes between the listed limits that the codec may still refuse (alignment)
        };
        // The middle size sets the lowest bit to make both sides odd: a minimum of 16x16 gives 64
        // | 1 = 65 by 48 | 1 = 49. The listed minimum and HD may not be refused, since the
        // catalogue itself promises them.
        std::vector<Size> sizes = {{minWidth, minHeight, false},
                                   {std::max(minWidth, 64) | 1, std::max(minHeight, 48) | 1, true},
                                   {1920, 1080, false}};
        for (const Size& size : sizes)
        {
            // A maximum of 0 means that no limit is listed. A size above a real limit was never
            // promised and is passed over.
            if ((maxWidth > 0 && size.width > maxWidth) || (maxHeight > 0 && size.height > maxHeight))
                continue;
            for (int64_t depth : distinct)
            {
                SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " depth " +
                             std::to_string(depth));
                const std::string path = folder.File(Code(codec) + "-" + std::to_string(size.width) + "-" +
                                                     std::to_string(depth) + ".mov");
                const Outcome outcome = ExportFrames(client, path, codec, size.width, size.height, int(depth));
                if (outcome.start != 0)
                {
                    // Refused at the start: only an alignment the limits cannot say, and with the file
                    // untouched.
                    EXPECT_TRUE(size.mayBeRefused) << "StartExport answered " << outcome.start << "\n"
                                                   << server.Log();
                    // One particular code is demanded, so a start that failed for another reason
                    // does not pass as an alignment refusal.
                    EXPECT_EQ(outcome.start, 19);
                    // access answers 0 when the file exists, so anything else means the path was
                    // left alone.
                    EXPECT_NE(access(path.c_str(), F_OK), 0) << "a refused export left a file";
                    continue;
                }
                // Comparing whole lists checks the count along with the answers: three frames
                // sent, three zeros back.
                EXPECT_EQ(outcome.frames, std::vector<int64_t>(kFrames, 0)) << server.Log();
                EXPECT_EQ(outcome.completion, 0) << server.Log();
                ExpectWrittenVideo(path, size.width, size.height, depth);
                ++exported;
            }
        }
    }
    // Refused and skipped sizes are not counted, so a server that turned most of the walk away
    // would fail here.
    EXPECT_GT(exported, 40);
}

TEST_F(CatalogueWalk, EveryListedAudioFormatExportsAtItsLowestMiddleAndHighestRate)
{
    ServerUnderTest server(NamedServer("audio catalogue walk"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    const auto list = boost::any_cast<Array>(
        client.Value(client.Call("GetQuicktimeExportAudioCodecs", {})));
    ASSERT_GE(list.size(), 3u);
    ImportTest::TempDir folder;
    // Must stay in ascending order, because the search below takes the first rate that lies
    // between the limits.
    const double standardRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000};
    for (const auto& item : list)
    {
        const auto& record = boost::any_cast<const Object&>(*item);
        const uint32_t format = uint32_t(Number(record, "inAudioCodecData.codecID"));
        // The limits must arrive as doubles; the cast throws on an integer.
        const double low = boost::any_cast<double>(*record.at("inAudioCodecData.supportedSampleRateMin"));
        const double high = boost::any_cast<double>(*record.at("inAudioCodecData.supportedSampleRateMax"));
        SCOPED_TRACE("format '" + Code(format) + "'");
        ASSERT_LE(low, high);
        std::vector<double> rates = {low, high};
        for (double rate : standardRates)
            if (rate > low && rate < high)
            {
                // Placed between the two ends. Limits of 8000 and 48000 give 8000, 11025, 48000.
                // Where no standard rate lies strictly between the limits, the list stays at its
                // two ends.
                rates.insert(rates.begin() + 1, rate);
                break;
            }
        for (double rate : rates)
        {
            SCOPED_TRACE("rate " + std::to_string(rate));
            const int r = int(rate);
            const std::string path = folder.File(Code(format) + "-" + std::to_string(r) + ".mov");
            const std::string instance = NewGuid();
            // Each block is a tenth of a second and five make the half second that is checked
            // below. The division drops a fraction: 11025 / 10 is 1102, so 5510 samples are sent,
            // slightly less than half a second.
            const int perBlock = r / 10, blocks = 5;
            Settings settings;
            settings.Text("mFilePath", path).Int("mTicksPerSecond", kTicksPerSecond);
            // The length in ticks is the same half second as the five blocks and has to change
            // together with them.
            WithStereoAudio(settings, r, perBlock, kTicksPerSecond / 10 * blocks);
            settings.Int("mAudioCodecFourCC", format);
            // Unlike a video size, a listed rate may never be refused, so a failed start ends the
            // test.
            ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
            for (int i = 0; i < blocks; ++i)
            {
                const std::string block = NewGuid();
                // The position in samples at which the block begins. It drives both the tone,
                // which runs on without a jump from block to block, and the position told to the
                // server.
                const uint64_t start = uint64_t(i) * uint64_t(perBlock);
                ASSERT_TRUE(Publish(block, Bytes(ToneBlock(2, start, uint64_t(perBlock), r))));
                EXPECT_EQ(client.Audio(instance, block, start, uint64_t(perBlock))[0], 0);
            }
            EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();
            const std::string probe = Probe("-select_streams a:0 -show_entries stream=sample_rate,duration", path);
            int probedRate = 0;
            double duration = 0;
            ASSERT_EQ(std::sscanf(probe.c_str(), "%d,%lf", &probedRate, &duration), 2) << probe;
            EXPECT_EQ(probedRate, r);
            // The tolerance takes in the samples lost to rounding above and an encoder that works
            // in blocks of fixed size.
            EXPECT_NEAR(duration, 0.5, 0.06);
            const std::vector<int16_t> decoded = DecodedAudio(folder, path);
            // Two channels for at least 0.4 s: at 48000 Hz more than 38400 of the 48000 values
            // sent.
            EXPECT_GT(decoded.size(), size_t(r) * 2 * 4 / 10) << "most of the half second decodes";
        }
    }
}
} // namespace KestrelE2E
