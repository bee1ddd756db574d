// Movie export features over the socket: native DV samples and the 24p cadence, AAC sound, chapters,
// captions and field order, flush checkpoints, passed-through ProRes samples, and the written movie opened
// again by the server. Every movie is checked with ffprobe/ffmpeg or read back through the server.
#include "ExportClient.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <thread>

namespace KestrelE2E
{
namespace
{
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
using tarncore::serialization::ValuePtr;

using MovieExportFeatures = ServerProcessTest;

constexpr uint32_t kDVFourCC = 0x64766320; // 'dvc '
constexpr uint32_t kDVProperties = 0x000C4000;
constexpr size_t kDVFrameSize = 120000;
constexpr size_t kDVSequenceSize = 12000;
constexpr size_t kDVSequences = 10;
constexpr int64_t kTicks2997 = 8475667200LL;
constexpr int64_t kTicks23976 = 10594584000LL;
constexpr int64_t kTicks25 = kTicksPerSecond / 25;
constexpr uint32_t kProResPassThrough = 0x6E637040; // 'apcn' offered as 'ncp@'
constexpr uint32_t kEncodedProperties = 0x000FC000;

std::string Quoted(const std::string& s)
{
    return ImportTest::Quoted(s);
}

// The stored samples of the movie's first stream of `kind` ('v', 'a', 's'), read from the file at the
// offsets ffprobe gives for its packets.
std::vector<std::vector<uint8_t>> StoredSamples(const std::string& path, const std::string& kind)
{
    const std::string listing =
        ImportTest::CommandOutput("ffprobe -v error -select_streams " + kind +
                                  ":0 -show_entries packet=pos,size -of csv=p=0 " + Quoted(path));
    const std::vector<uint8_t> file = ReadAll(path);
    std::vector<std::vector<uint8_t>> samples;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line))
    {
        long long pos = -1, size = -1; // ffprobe writes the size before the position
        if (std::sscanf(line.c_str(), "%lld,%lld", &size, &pos) != 2 || pos < 0 || size < 0 ||
            size_t(pos + size) > file.size())
        {
            ADD_FAILURE() << "packet line '" << line << "' of " << path;
            return {};
        }
        samples.emplace_back(file.begin() + pos, file.begin() + pos + size);
    }
    return samples;
}

// Real DV25 frames of a 525-line test picture, made by ffmpeg as a raw DV stream (`path`) and cut into
// frames. Every other frame is a negative, so that a field taken from the wrong frame shows.
std::vector<std::vector<uint8_t>> MakeDVFrames(const std::string& path, int count)
{
    const std::string negateOddFrames =
        "\"geq=lum='if(mod(N\\,2)\\,255-lum(X\\,Y)\\,lum(X\\,Y))':cb='cb(X,Y)':cr='cr(X,Y)'\"";
    if (ImportTest::Run(
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=720x480:rate=30000/1001 "
            "-frames:v " +
            std::to_string(count) + " -vf " + negateOddFrames + " -pix_fmt yuv411p -f dv " + Quoted(path) +
            " </dev/null") != 0)
        return {};
    const std::vector<uint8_t> stream = ReadAll(path);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + kDVFrameSize <= stream.size(); at += kDVFrameSize)
        frames.emplace_back(stream.begin() + ptrdiff_t(at), stream.begin() + ptrdiff_t(at + kDVFrameSize));
    return frames;
}

// Where VAUX pack `pack` of DIF sequence `sequence` starts in a frame.
size_t VauxPack(size_t sequence, size_t pack)
{
    return sequence * kDVSequenceSize + 240 + 80 * (pack / 15) + 3 + 5 * (pack % 15);
}

// The packs an export may rewrite in a native DV frame: the source control pack (display mode) and the
// pulldown pack, at their fixed places in odd and even sequences.
bool IsRewrittenPack(size_t offset)
{
    const size_t sequence = offset / kDVSequenceSize;
    const bool odd = sequence % 2 == 1;
    for (size_t pack : {odd ? size_t(1) : size_t(40), odd ? size_t(4) : size_t(43)})
    {
        const size_t at = VauxPack(sequence, pack);
        if (offset >= at && offset < at + 5)
            return true;
    }
    return false;
}

// The first offset at which two DV frames differ outside the rewritten packs; -1 when none.
long FirstDifferenceOutsidePacks(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && !IsRewrittenPack(i))
            return long(i);
    return -1;
}

std::string Hex(const uint8_t* bytes, size_t count)
{
    std::string text;
    char two[4];
    for (size_t i = 0; i < count; ++i)
    {
        std::snprintf(two, sizeof two, "%s%02X", i ? " " : "", bytes[i]);
        text += two;
    }
    return text;
}

// What the 2:3 cadence pack of the written frame with cadence index `index` holds (advanced pulldown).
std::string CadencePack(int index)
{
    static const uint8_t kCadence[5] = {2, 2, 1, 1, 2};
    const int r = index % 5;
    uint8_t pack[5] = {0x64, uint8_t(0x80 | 0x40 | (index % 2 ? 0x08 : 0x04) | kCadence[r]), 0x24, uint8_t(r),
                       0};
    pack[4] = uint8_t(((pack[1] + pack[2] + pack[3]) & 0xFF) ^ 0x55);
    return Hex(pack, 5);
}

std::string PackAt(const std::vector<uint8_t>& frame, size_t sequence, size_t pack)
{
    return Hex(frame.data() + VauxPack(sequence, pack), 5);
}

// The source control pack of each sequence as "type:DISP" (61:0 normal, 61:2 wide).
std::string DisplayFields(const std::vector<uint8_t>& frame)
{
    std::string text;
    for (size_t s = 0; s < kDVSequences; ++s)
    {
        const uint8_t* pack = frame.data() + VauxPack(s, s % 2 == 1 ? 1 : 40);
        char field[16];
        std::snprintf(field, sizeof field, "%s%02X:%d", s ? " " : "", pack[0], pack[2] & 0x07);
        text += field;
    }
    return text;
}

// ffmpeg's decode of every frame of the first video stream, luma only, one 720x480 picture per frame.
std::vector<std::vector<uint8_t>> DecodedLuma(const ImportTest::TempDir& folder, const std::string& path)
{
    const std::string out = folder.File("luma.raw");
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + Quoted(path) +
                        " -map 0:v:0 -pix_fmt gray -f rawvideo " + Quoted(out) + " </dev/null") != 0)
        return {};
    const std::vector<uint8_t> bytes = ReadAll(out);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + 720 * 480 <= bytes.size(); at += 720 * 480)
        frames.emplace_back(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + 720 * 480));
    return frames;
}

// The rows of one field of a 720-pixel-wide luma picture: 0 the even rows, 1 the odd ones.
std::vector<uint8_t> FieldRows(const std::vector<uint8_t>& picture, size_t field)
{
    std::vector<uint8_t> rows;
    for (size_t y = field; (y + 1) * 720 <= picture.size(); y += 2)
        rows.insert(rows.end(), picture.begin() + ptrdiff_t(y * 720),
                    picture.begin() + ptrdiff_t((y + 1) * 720));
    return rows;
}

// The first offset outside the video DIF blocks (and the rewritten packs) at which two DV frames differ.
long FirstDifferenceOutsideVideo(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i - i % 80] >> 5) != 4 && a[i] != b[i] && !IsRewrittenPack(i))
            return long(i);
    return -1;
}

std::string Repeat(const std::string& item, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += (i ? " " : "") + item;
    return text;
}

Object OpenProperties(ExportClient& client, const std::string& path)
{
    boost::any value = client.Value(client.Call(
        "OpenMovieFromFile", {MakeValue(path), MakeValue(false), MakeValue(false), MakeValue(false)}, 20s));
    if (value.type() != typeid(Object))
        return {};
    const auto& result = boost::any_cast<const Object&>(value);
    EXPECT_EQ(result.count("MovieIdentifier"), 1u) << DescribeValue(value);
    auto found = result.find("MovieProperties");
    return found == result.end() ? Object() : boost::any_cast<const Object&>(*found->second);
}

std::string Text(const Object& part, const char* key)
{
    auto found = part.find(key);
    return found == part.end() ? std::string("<absent>")
                               : boost::any_cast<const std::string&>(*found->second);
}

bool Flag(const Object& part, const char* key)
{
    auto found = part.find(key);
    return found != part.end() && found->second->type() == typeid(bool) &&
           boost::any_cast<bool>(*found->second);
}

std::string Base64(const std::vector<uint8_t>& bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3)
    {
        uint32_t group = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= bytes[i + 2];
        text += kDigits[(group >> 18) & 63];
        text += kDigits[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return text;
}

ValuePtr Marker(int64_t time, const std::string& chapter)
{
    Object marker;
    marker["ExportMarkerData.mTime"] = MakeValue(time);
    marker["ExportMarkerData.mChapterStr"] = MakeValue(chapter);
    marker["ExportMarkerData.mNameStr"] = MakeValue(chapter);
    return MakeValue(marker);
}

ValuePtr Caption(int64_t time, const std::vector<uint8_t>& data)
{
    Object caption;
    caption["ExportCaptionData.mTime"] = MakeValue(time);
    caption["ExportCaptionData.mData"] = MakeValue(Base64(data));
    return MakeValue(caption);
}

// Sends `frames` test pictures (ARGB) as frames 0 to frames - 1; every reply must be 0.
void SendPictures(ExportClient& client, const std::string& instance, int width, int height, int frames)
{
    for (int i = 0; i < frames; ++i)
    {
        const std::string frame = NewGuid();
        ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                              TestPicture(width, height, i))));
        auto reply = client.Frame(instance, frame, uint32_t(i));
        ASSERT_EQ(reply.first, 0) << "frame " << i;
    }
}

// ffprobe's way of writing seconds.
std::string Fixed6(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

double Number(const std::string& text)
{
    return text.empty() ? -1.0 : std::atof(text.c_str());
}

struct NativeDVCase
{
    const char* name;
    bool compile24p;
    bool split; // the cadence's extra frame is a field merge of its neighbours
    int frames;
    int64_t ticksPerFrame;
    int32_t aspectNum, aspectDen;
    int display;              // DISP the written frames carry: 0 normal, 2 wide
    const char* probedAspect; // ffprobe's sample aspect ratio
};
} // namespace

TEST_F(MovieExportFeatures, NativeDVFramesAreStoredAsSentAnd24pCompileAddsTheCadenceFrame)
{
    const NativeDVCase cases[] = {
        {"29.97 wide", false, false, 6, kTicks2997, 6, 5, 2, "6:5"},
        {"24p compile", true, false, 4, kTicks23976, 648, 720, 0, "9:10"},
        {"24p compile, split frames", true, true, 4, kTicks23976, 648, 720, 0, "9:10"},
    };
    ImportTest::TempDir folder;
    const std::string stream = folder.File("source.dv");
    const std::vector<std::vector<uint8_t>> source = MakeDVFrames(stream, 6);
    ASSERT_EQ(source.size(), 6u);
    const std::vector<std::vector<uint8_t>> sourceLuma = DecodedLuma(folder, stream);
    ASSERT_EQ(sourceLuma.size(), 6u);
    ServerUnderTest server(NamedServer("native dv export"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    for (const NativeDVCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File(std::string(c.name) + ".mov");
        const std::string instance = NewGuid();
        Settings settings;
        settings.Text("mFilePath", path)
            .Bool("mExportVideo", true)
            .Int("mExportStartTime", 0)
            .Int("mExportEndTime", c.ticksPerFrame * c.frames)
            .Int("mTicksPerSecond", kTicksPerSecond)
            .Int("mVideoCodecFourCC", kDVFourCC)
            .Int("mVideoCodecQuality", 100)
            .Int("mVideoBitDepth", 2)
            .Int("mFramewellWidth", 720)
            .Int("mFramewellHeight", 480)
            .Int("mFramewellRate", c.ticksPerFrame)
            .Int("mQTVideoTimescale", 30000)
            .Int("mQTVideoSampleSize", 1001)
            .Int("mPMPixelFormat", kDVFourCC)
            .Bool("mUsingKnNativeFormat", true)
            .Bool("m24pCompile", c.compile24p)
            .Bool("mDo24pSplitFrameEncode", c.split)
            .Int("mPixelAspectNum", c.aspectNum)
            .Int("mPixelAspectDen", c.aspectDen);
        ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
        for (int i = 0; i < c.frames; ++i)
        {
            const std::string frame = NewGuid();
            ASSERT_TRUE(Publish(frame, FrameBlock(kDVFourCC, kDVProperties, 720, 480, 0, source[size_t(i)])));
            EXPECT_EQ(client.Frame(instance, frame, uint32_t(i)).first, 0) << "frame " << i;
        }
        EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();

        EXPECT_EQ(
            Probe("-select_streams v:0 -show_entries stream=codec_name,codec_tag_string,width,height", path),
            "dvvideo,dvc ,720,480");
        // 4 frames of 24p become 5 of 29.97: the third is written twice, or first merged with the second.
        constexpr int kMerged = -1;
        std::vector<int> expected;
        for (int i = 0; i < c.frames; ++i)
            expected.push_back(i);
        if (c.compile24p)
            expected.insert(expected.begin() + 2, c.split ? kMerged : 2);
        const auto luma = DecodedLuma(folder, path);
        ASSERT_EQ(luma.size(), expected.size());
        const auto samples = StoredSamples(path, "v");
        ASSERT_EQ(samples.size(), expected.size());
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=duration", path),
                  Fixed6(double(expected.size()) * 1001.0 / 30000.0));
        for (size_t n = 0; n < samples.size(); ++n)
        {
            SCOPED_TRACE("sample " + std::to_string(n));
            ASSERT_EQ(samples[n].size(), kDVFrameSize);
            const std::vector<uint8_t>& sent = source[size_t(expected[n] == kMerged ? 1 : expected[n])];
            if (expected[n] == kMerged)
            {
                // The lower field (odd rows, first in time) of the second frame, the upper of the third; the
                // rest of the frame is the second's.
                EXPECT_EQ(FirstDifferenceOutsideVideo(samples[n], sent), -1);
                EXPECT_GT(Psnr(FieldRows(luma[n], 1), FieldRows(sourceLuma[1], 1)), 30.0);
                EXPECT_GT(Psnr(FieldRows(luma[n], 0), FieldRows(sourceLuma[2], 0)), 30.0);
                EXPECT_LT(Psnr(FieldRows(luma[n], 0), FieldRows(sourceLuma[1], 0)), 15.0);
            }
            else
            {
                EXPECT_EQ(FirstDifferenceOutsidePacks(samples[n], sent), -1);
                EXPECT_GT(Psnr(luma[n], sourceLuma[size_t(expected[n])]), 40.0);
            }
            EXPECT_EQ(DisplayFields(samples[n]), Repeat("61:" + std::to_string(c.display), kDVSequences));
            for (size_t s = 0; s < kDVSequences; ++s)
            {
                const size_t pulldown = s % 2 == 1 ? 4 : 43;
                if (c.compile24p)
                    EXPECT_EQ(PackAt(samples[n], s, pulldown), CadencePack(int(n))) << "sequence " << s;
                else
                    EXPECT_EQ(PackAt(samples[n], s, pulldown), PackAt(sent, s, pulldown)) << "sequence " << s;
            }
        }
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=sample_aspect_ratio", path),
                  c.probedAspect);

        // The server reads back the aspect the frames now say and, for 24p, the cadence they carry.
        const Object video = Part(OpenProperties(client, path), "Video");
        EXPECT_EQ(Int(Part(video, "PAR"), "numerator"), c.aspectNum) << DescribeValue(boost::any(video));
        EXPECT_EQ(Int(Part(video, "PAR"), "denominator"), c.aspectDen);
        EXPECT_EQ(Flag(video, "HasPulldown"), c.compile24p);
        EXPECT_EQ(Flag(video, "IsAdvancedPulldown"), c.compile24p);
        EXPECT_EQ(Int(video, "PulldownStartIndex"), 0);
    }
}

TEST_F(MovieExportFeatures, AacSoundIsWrittenAtItsRateAndLengthAndDecodesToTheTonesSent)
{
    struct AacCase
    {
        const char* name;
        bool withVideo;
    };
    const AacCase cases[] = {{"sound only", false}, {"beside video", true}};
    ServerUnderTest server(NamedServer("aac export"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const int rate = 48000, perBlock = 1920, blocks = 25, width = 64, height = 48; // one second
    const uint64_t total = uint64_t(blocks) * perBlock;
    for (const AacCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File(std::string(c.withVideo ? "aac-video" : "aac") + ".mov");
        const std::string instance = NewGuid();
        Settings settings =
            c.withVideo ? VideoSettings(path, FourCC("apcn"), width, height, blocks) : Settings();
        settings.Text("mFilePath", path).Int("mTicksPerSecond", kTicksPerSecond);
        WithStereoAudio(settings, rate, perBlock, kTicksPerSecond);
        settings.Int("mAudioCodecFourCC", FourCC("aac ")).Int("mAudioBitrate", 128);
        ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
        std::vector<uint64_t> requests;
        for (int i = 0; i < blocks; ++i)
        {
            const std::string block = NewGuid();
            const uint64_t start = uint64_t(i) * perBlock;
            ASSERT_TRUE(Publish(block, Bytes(ToneBlock(2, start, perBlock, rate))));
            requests.push_back(client.SendAudio(instance, block, start, perBlock));
            if (c.withVideo)
            {
                const std::string frame = NewGuid();
                ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                                      TestPicture(width, height, i))));
                EXPECT_EQ(client.Frame(instance, frame, uint32_t(i)).first, 0);
            }
            else
            {
                EXPECT_EQ(client.AudioReply(requests.back(), 10s),
                          (std::array<int64_t, 3>{0, int64_t(start), perBlock}));
            }
        }
        EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();
        for (int i = 0; c.withVideo && i < blocks; ++i)
            EXPECT_EQ(client.AudioReply(requests[size_t(i)], 10s),
                      (std::array<int64_t, 3>{0, int64_t(i) * perBlock, perBlock}))
                << "block " << i;

        EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels", path),
                  "aac,48000,2");
        EXPECT_NEAR(Number(Probe("-select_streams a:0 -show_entries stream=duration", path)), 1.0,
                    1024.0 / rate);
        const int64_t bitRate =
            int64_t(Number(Probe("-select_streams a:0 -show_entries stream=bit_rate", path)));
        EXPECT_GT(bitRate, 64000);
        EXPECT_LT(bitRate, 192000);

        // The decode lines up with what was sent, and all of it is there: the encoder's priming is not
        // played, so the sound neither starts late nor loses its end to the cut at the video's length.
        const std::vector<int16_t> decoded = DecodedAudio(folder, path);
        EXPECT_NEAR(double(decoded.size() / 2), double(total), 1024.0);
        const std::vector<float> sent = ToneBlock(2, 0, total, rate);
        for (int channel = 0; channel < 2; ++channel)
        {
            double signal = 0.0, noise = 0.0;
            // The encoder ramps up over its first packet; the rest, up to the last sample sent, is compared.
            for (size_t n = 1024; n < std::min(decoded.size() / 2, size_t(total)); ++n)
            {
                const double want = sent[size_t(channel) * total + n];
                const double got = decoded[n * 2 + size_t(channel)] / 32768.0;
                signal += want * want;
                noise += (got - want) * (got - want);
            }
            ASSERT_GT(signal, 0.0);
            EXPECT_GT(10.0 * std::log10(signal / std::max(noise, 1e-12)), 20.0) << "channel " << channel;
        }
    }
}

TEST_F(MovieExportFeatures, ChaptersCaptionsAndFieldOrderReachTheWrittenMovie)
{
    ServerUnderTest server(NamedServer("export extras"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string path = folder.File("extras.mov");
    const std::string instance = NewGuid();
    const int width = 64, height = 48, frames = 25;
    Settings settings = VideoSettings(path, FourCC("apcn"), width, height, frames);
    settings.Int("mFieldType", 1);
    // Markers listed out of order, and one at the export's end, which adds nothing.
    settings.Set("mExportMarkers",
                 MakeValue(Array{Marker(kTicks25 * 15, "Middle"), Marker(kTicks25 * 5, "Opening"),
                                 Marker(kTicks25 * frames, "End")}));
    // Captions at frames 2, 3 and 6, the one at frame 3 malformed (three bytes): each caption lands on its
    // own frame, null pairs filling frames 0 and 1 and 3 to 5.
    const std::vector<std::vector<uint8_t>> captionBytes = {
        {0x94, 0x20, 0x15, 0x20}, {0xC1, 0xC2, 0x80}, {0x94, 0x2F, 0x15, 0x2F}};
    settings.Set("mExportCaptions", MakeValue(Array{Caption(kTicks25 * 2, captionBytes[0]),
                                                    Caption(kTicks25 * 3, captionBytes[1]),
                                                    Caption(kTicks25 * 6, captionBytes[2])}));
    ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
    SendPictures(client, instance, width, height, frames);
    EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();

    EXPECT_EQ(Probe("-show_chapters -show_entries chapter=start_time:chapter_tags=title", path),
              "0.200000,Opening\n0.600000,Middle");
    // No extra track makes the movie longer than its video.
    EXPECT_EQ(Probe("-show_entries format=duration", path), "1.000000");
    // Each chapter lasts until the next, the last one until the end of the export: the chapter track plays
    // from the first marker to the end (ffprobe ends the last chapter at the media's length instead).
    EXPECT_EQ(Probe("-select_streams d:0 -show_entries stream=codec_tag_string,start_time,duration", path),
              "text,0.200000,0.800000");

    EXPECT_EQ(Probe("-select_streams s:0 -show_entries stream=codec_name,codec_tag_string", path),
              "eia_608,c608");
    EXPECT_EQ(Probe("-select_streams s:0 -show_entries packet=pts,duration", path),
              "0,200\n200,100\n300,300\n600,100");
    const std::string data = folder.File("captions.bin");
    ASSERT_EQ(ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + Quoted(path) +
                              " -map 0:s:0 -c copy -f data " + Quoted(data) + " </dev/null"),
              0);
    std::vector<uint8_t> expected;
    const std::vector<uint8_t> nulls{0x80, 0x80, 0x80, 0x80};
    for (const auto& pair : {nulls, captionBytes[0], nulls, captionBytes[2]})
        expected.insert(expected.end(), {0xFC, pair[0], pair[1], 0xFD, pair[2], pair[3]});
    EXPECT_EQ(Hex(ReadAll(data).data(), ReadAll(data).size()), Hex(expected.data(), expected.size()));

    // The field order comes back from the movie's user data, for either order.
    EXPECT_EQ(Int(Part(OpenProperties(client, path), "Video"), "FieldType"), 1);
    const std::string lower = folder.File("lower-first.mov");
    const std::string second = NewGuid();
    ASSERT_EQ(
        client.Start(second, VideoSettings(lower, FourCC("apcn"), width, height, 1).Int("mFieldType", 2)), 0);
    SendPictures(client, second, width, height, 1);
    EXPECT_EQ(client.Complete(second, 0), 0) << server.Log();
    EXPECT_EQ(Int(Part(OpenProperties(client, lower), "Video"), "FieldType"), 2);

    // Without video the chapters count audio time, and land where their markers are.
    const std::string audioOnly = folder.File("audio-chapters.mov");
    const std::string third = NewGuid();
    const int rate = 48000, blocks = 4, perBlock = rate / 2;
    Settings sound;
    sound.Text("mFilePath", audioOnly).Int("mTicksPerSecond", kTicksPerSecond);
    WithStereoAudio(sound, rate, perBlock, kTicksPerSecond * 2);
    sound.Set("mExportMarkers",
              MakeValue(Array{Marker(kTicksPerSecond, "One"), Marker(kTicksPerSecond / 2, "Half")}));
    ASSERT_EQ(client.Start(third, sound), 0) << server.Log();
    for (int i = 0; i < blocks; ++i)
    {
        const std::string block = NewGuid();
        ASSERT_TRUE(Publish(block, Bytes(ToneBlock(2, uint64_t(i) * perBlock, perBlock, rate))));
        EXPECT_EQ(client.Audio(third, block, uint64_t(i) * perBlock, perBlock)[0], 0);
    }
    EXPECT_EQ(client.Complete(third, 0), 0) << server.Log();
    EXPECT_EQ(Probe("-show_chapters -show_entries chapter=start_time:chapter_tags=title", audioOnly),
              "0.500000,Half\n1.000000,One");
    EXPECT_EQ(Probe("-show_entries format=duration", audioOnly), "2.000000");
}

TEST_F(MovieExportFeatures, FlushCheckpointsLeaveAPlayableMovieWhileTheExportRuns)
{
    ServerUnderTest server(NamedServer("export checkpoints"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    client.Notify("SetQTFlushIterval", {MakeValue(int64_t(1))});
    ImportTest::TempDir folder;
    const std::string path = folder.File("checkpoints.mov");
    const std::string instance = NewGuid();
    const int width = 64, height = 48, frames = 10, rate = 48000, perFrame = rate / 25;
    Settings settings = VideoSettings(path, FourCC("apcn"), width, height, frames);
    WithStereoAudio(settings, rate, perFrame, kTicksPerSecond / 25 * frames);
    ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
    const auto begin = std::chrono::steady_clock::now();
    std::vector<uint64_t> requests;
    int checkedAt = -1;
    for (int i = 0; i < frames; ++i)
    {
        std::this_thread::sleep_until(begin + i * 250ms);
        const std::string block = NewGuid();
        ASSERT_TRUE(Publish(block, Bytes(ToneBlock(2, uint64_t(i) * perFrame, perFrame, rate))));
        requests.push_back(client.SendAudio(instance, block, uint64_t(i) * perFrame, perFrame));
        const std::string frame = NewGuid();
        ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                              TestPicture(width, height, i))));
        ASSERT_EQ(client.Frame(instance, frame, uint32_t(i)).first, 0) << "frame " << i;
        if (i == 7)
        {
            // The first frame a second after the start (frame 4 on time) saved the movie: it opens as it
            // stood then, its sound no longer than its video.
            ASSERT_EQ(client.ProgressReaching(instance, i + 1), i + 1);
            // Requests are served in turn on the main thread: once this one is answered, the checkpoint that
            // may have followed the frame is complete.
            client.Value(client.Call("IsQuicktimePresent", {}));
            const int saved = int(Number(Probe("-select_streams v:0 -show_entries stream=nb_frames", path)));
            EXPECT_GE(saved, 3);
            EXPECT_LE(saved, 8);
            EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=duration", path), Fixed6(saved * 0.04));
            const double sound = Number(Probe("-select_streams a:0 -show_entries stream=duration", path));
            EXPECT_LE(sound, saved * 0.04 + 1e-6);
            EXPECT_GE(sound, (saved - 1) * 0.04 - 1e-6);
            EXPECT_GT(
                Psnr(FfmpegFrame(folder, path, saved - 1), ToRGB(TestPicture(width, height, saved - 1))),
                35.0);
            checkedAt = saved;
        }
    }
    EXPECT_GE(checkedAt, 0);
    EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();
    for (int i = 0; i < frames; ++i)
        EXPECT_EQ(client.AudioReply(requests[size_t(i)], 10s),
                  (std::array<int64_t, 3>{0, int64_t(i) * perFrame, perFrame}))
            << "block " << i;

    // Saving and reopening the movie on the way lost and repeated nothing.
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=nb_frames", path), std::to_string(frames));
    EXPECT_EQ(Probe("-show_entries format=duration", path), "0.400000");
    EXPECT_EQ(Probe("-select_streams d -show_entries stream_tags=timecode", path), "00:00:00:00");
    for (int i : {0, frames - 1})
        EXPECT_GT(Psnr(FfmpegFrame(folder, path, i), ToRGB(TestPicture(width, height, i))), 35.0)
            << "frame " << i;
    const std::vector<int16_t> decoded = DecodedAudio(folder, path);
    ASSERT_EQ(decoded.size(), size_t(frames) * perFrame * 2);
    const std::vector<float> sent = ToneBlock(2, 0, uint64_t(frames) * perFrame, rate);
    size_t mismatches = 0;
    for (size_t n = 0; n < size_t(frames) * perFrame; ++n)
        for (size_t c = 0; c < 2; ++c)
            if (decoded[n * 2 + c] != Sixteen(sent[c * size_t(frames) * perFrame + n]))
                ++mismatches;
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(MovieExportFeatures, PassedThroughProResSamplesAreStoredByteForByte)
{
    struct PassThroughCase
    {
        const char* name;
        uint32_t codec;
        int profile;     // prores_ks's profile of that codec
        uint32_t fourcc; // the frame's pixel format: the codec reversed, its last character '@' or '_'
        const char* probed;
    };
    const PassThroughCase cases[] = {
        {"apcn", FourCC("apcn"), 2, kProResPassThrough, "prores,apcn,160,120"},
        {"apch", FourCC("apch"), 3, FourCC("hcp_"), "prores,apch,160,120"},
    };
    ImportTest::TempDir folder;
    ServerUnderTest server(NamedServer("prores pass-through"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    const int width = 160, height = 120, frames = 4;
    for (const PassThroughCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string source = folder.File(std::string("source-") + c.name + ".mov");
        ASSERT_EQ(ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                                  "testsrc=size=160x120:rate=25 -frames:v 4 -c:v prores_ks -profile:v " +
                                  std::to_string(c.profile) + " " + Quoted(source) + " </dev/null"),
                  0);
        const auto sent = StoredSamples(source, "v");
        ASSERT_EQ(sent.size(), size_t(frames));

        const std::string path = folder.File(std::string("passed-") + c.name + ".mov");
        const std::string instance = NewGuid();
        ASSERT_EQ(client.Start(instance, VideoSettings(path, c.codec, width, height, frames)), 0)
            << server.Log();
        for (int i = 0; i < frames; ++i)
        {
            const std::string frame = NewGuid();
            ASSERT_TRUE(
                Publish(frame, FrameBlock(c.fourcc, kEncodedProperties, width, height, 0, sent[size_t(i)])));
            EXPECT_EQ(client.Frame(instance, frame, uint32_t(i)).first, 0) << "frame " << i;
        }
        EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();

        EXPECT_EQ(
            Probe("-select_streams v:0 -show_entries stream=codec_name,codec_tag_string,width,height", path),
            c.probed);
        const auto stored = StoredSamples(path, "v");
        ASSERT_EQ(stored.size(), sent.size());
        for (size_t i = 0; i < stored.size(); ++i)
            EXPECT_TRUE(stored[i] == sent[i]) << "sample " << i << ": " << stored[i].size()
                                              << " bytes stored, " << sent[i].size() << " sent";
        EXPECT_EQ(Psnr(FfmpegFrame(folder, path, 2), FfmpegFrame(folder, source, 2)), 200.0);
    }
}

namespace
{
struct RoundTripCase
{
    const char* name;
    int64_t ticksPerFrame;
    int32_t timescale, sampleSize;
    int width, height, frames;
    const char* probedRate;
    int64_t timecodeScale, timecodeFrameDuration; // the timecode definition of that rate
};
} // namespace

TEST_F(MovieExportFeatures, TheWrittenMovieOpensInTheServerWithTheExportsRateSizeDurationAndTimecode)
{
    const RoundTripCase cases[] = {
        {"25 fps", kTicks25, 2500, 100, 160, 120, 10, "25/1", 25, 1},
        {"29.97 fps", kTicks2997, 30000, 1001, 96, 64, 12, "30000/1001", 2997, 100},
        // Whole rates in the time scales kestrel-client sends: the timecode counts at the rate itself.
        {"24 fps", kTicksPerSecond / 24, 2400, 100, 64, 48, 6, "24/1", 24, 1},
        {"30 fps", kTicksPerSecond / 30, 3000, 100, 64, 48, 6, "30/1", 30, 1},
        {"50 fps", kTicksPerSecond / 50, 5000, 100, 64, 48, 6, "50/1", 50, 1},
    };
    ServerUnderTest server(NamedServer("export round trip"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    for (const RoundTripCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File(std::to_string(c.timescale) + ".mov");
        const std::string instance = NewGuid();
        Settings settings = VideoSettings(path, FourCC("apcn"), c.width, c.height, c.frames);
        settings.Int("mExportEndTime", c.ticksPerFrame * c.frames)
            .Int("mFramewellRate", c.ticksPerFrame)
            .Int("mQTVideoTimescale", c.timescale)
            .Int("mQTVideoSampleSize", c.sampleSize);
        ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
        SendPictures(client, instance, c.width, c.height, c.frames);
        EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=r_frame_rate", path), c.probedRate);

        const Object properties = OpenProperties(client, path);
        const Object& video = Part(properties, "Video");
        EXPECT_EQ(Int(video, "Scale"), c.timescale) << DescribeValue(boost::any(properties));
        EXPECT_EQ(Int(video, "SampleSize"), c.sampleSize);
        EXPECT_EQ(Int(video, "Duration"), int64_t(c.frames) * c.sampleSize);
        EXPECT_EQ(Int(video, "Width"), c.width);
        EXPECT_EQ(Int(video, "Height"), c.height);
        EXPECT_EQ(Int(video, "FieldType"), 0);
        EXPECT_EQ(Int(video, "CodecFourCC"), int64_t(FourCC("apcn")));
        const Object& timecode = Part(properties, "Timecode");
        EXPECT_TRUE(Flag(timecode, "HasTimecode")) << DescribeValue(boost::any(properties));
        EXPECT_EQ(Text(timecode, "AlternateTime"), "00:00:00:00");
        EXPECT_EQ(Int(timecode, "AlternateScale"), c.timecodeScale);
        EXPECT_EQ(Int(timecode, "AlternateSampleSize"), c.timecodeFrameDuration);
    }
}

TEST_F(MovieExportFeatures, AnExportOfALaterRangeCountsFramesMarkersAndCaptionsFromItsStart)
{
    ServerUnderTest server(NamedServer("export of a later range"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string path = folder.File("later.mov");
    const std::string instance = NewGuid();
    const int width = 64, height = 48, frames = 10, first = 50; // two seconds in
    Settings settings = VideoSettings(path, FourCC("apcn"), width, height, frames);
    settings.Int("mExportStartTime", kTicks25 * first).Int("mExportEndTime", kTicks25 * (first + frames));
    // A marker before the range and one after it count for nothing.
    settings.Set("mExportMarkers", MakeValue(Array{Marker(kTicks25 * (first - 10), "Before"),
                                                   Marker(kTicks25 * (first + 2), "In"),
                                                   Marker(kTicks25 * (first + 6), "Later"),
                                                   Marker(kTicks25 * (first + frames + 5), "After")}));
    settings.Set("mExportCaptions",
                 MakeValue(Array{Caption(kTicks25 * (first - 1), {0x94, 0x2C, 0x80, 0x80}),
                                 Caption(kTicks25 * first, {0x94, 0x20, 0x80, 0x80}),
                                 Caption(kTicks25 * (first + 3), {0x94, 0x2F, 0x80, 0x80})}));
    ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
    EXPECT_EQ(client.Progress(instance), first);
    for (int i = 0; i < frames; ++i)
    {
        const std::string frame = NewGuid();
        ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                              TestPicture(width, height, i))));
        auto reply = client.Frame(instance, frame, uint32_t(first + i));
        EXPECT_EQ(reply, (std::pair<int64_t, int64_t>{0, first + i}));
    }
    EXPECT_EQ(client.ProgressReaching(instance, first + frames), first + frames);
    EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();

    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=nb_frames,duration", path), "0.400000,10");
    const std::string timecodes =
        Probe("-select_streams d -show_entries stream=codec_tag_string:stream_tags=timecode", path);
    EXPECT_NE(timecodes.find("tmcd,00:00:00:00"), std::string::npos) << timecodes;
    for (int i : {0, frames - 1})
        EXPECT_GT(Psnr(FfmpegFrame(folder, path, i), ToRGB(TestPicture(width, height, i))), 35.0)
            << "frame " << i;
    EXPECT_EQ(Probe("-show_chapters -show_entries chapter=start_time:chapter_tags=title", path),
              "0.080000,In\n0.240000,Later");
    // The caption before the range is dropped; those at the range's first and fourth frames keep their
    // frames.
    EXPECT_EQ(Probe("-select_streams s:0 -show_entries packet=pts,duration", path),
              "0,100\n100,200\n300,100");
}

namespace
{
constexpr size_t kCaptionStoredSize = 20; // 'cdat' and 'cdt2' atoms of 10 bytes

// The caption track's samples as the file stores them, one "<time>,<duration>,<the four caption bytes>" line
// each, times in the track's units (ffprobe gives each sample's place in the file; its packet is the
// converted caption data).
std::string CaptionSamples(const std::string& path)
{
    const std::string listing = Probe("-select_streams s:0 -show_entries packet=pts,duration,size,pos", path);
    const std::vector<uint8_t> file = ReadAll(path);
    std::string text;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line))
    {
        long long pts = -1, duration = -1, size = -1, pos = -1;
        if (std::sscanf(line.c_str(), "%lld,%lld,%lld,%lld", &pts, &duration, &size, &pos) != 4 || pos < 0 ||
            size_t(pos) + kCaptionStoredSize > file.size())
            return text + "bad packet '" + line + "'";
        const uint8_t* sample = file.data() + pos;
        if (std::memcmp(sample + 4, "cdat", 4) != 0 || std::memcmp(sample + 14, "cdt2", 4) != 0)
            return text + "bad sample at " + std::to_string(pos);
        const uint8_t bytes[4] = {sample[8], sample[9], sample[18], sample[19]};
        text += (text.empty() ? "" : "\n") + std::to_string(pts) + "," + std::to_string(duration) + "," +
                Hex(bytes, 4);
    }
    return text;
}

// Where every stream of the movie ends, at the latest, in seconds.
double LatestStreamEnd(const std::string& path)
{
    std::istringstream lines(Probe("-show_entries stream=start_time,duration", path));
    std::string line;
    double latest = 0.0;
    while (std::getline(lines, line))
    {
        double start = 0.0, duration = 0.0;
        if (std::sscanf(line.c_str(), "%lf,%lf", &start, &duration) == 2)
            latest = std::max(latest, start + duration);
    }
    return latest;
}

struct ExtrasCase
{
    const char* name;
    // The video's frames; 0 without video, the sound then lasting `frames` 25ths of a second, the unit of
    // the marker frames too.
    int64_t ticksPerFrame;
    int32_t timescale, sampleSize; // mQTVideoTimescale, mQTVideoSampleSize; 0 leaves them out
    int frames;
    std::vector<std::pair<int, const char*>> markers; // (frame, chapter name), in the order sent
    // (frame, data) in the order sent; a frame counts in the video's frames, without video in 29.97 frames.
    std::vector<std::pair<int, std::vector<uint8_t>>> captions;
    bool midFrame;        // each caption's time lies a third of a frame into its frame, not at its start
    const char* duration; // the movie's length, as ffprobe writes it
    const char* timecode; // TimecodeAsProbed
    const char* chapters; // ffprobe's chapter starts and titles
    // CaptionSamples; where the movie's time scale is coarser than the captions' (2400 without video), the
    // track's one edit ends within the last caption frame, and ffprobe shortens that sample to it.
    const char* captionSamples;
    // Native DV25 frames sent at 24p through the 2:3 cadence (m24pCompile): markers and captions count in
    // the 24p frames sent and land in the 29.97 frames written (5 for every 4 sent).
    bool compile24p = false;
};
} // namespace

// Extra tracks over the socket at the rates and time scales clients send: the timecode counts at the movie's
// frame rate, chapters start at their markers' frames in time order, captions fill their own frames, and no
// extra track makes the movie longer than its video or sound.
TEST_F(MovieExportFeatures, ExtraTracksKeepTheirTimesAndNeverLengthenTheMovie)
{
    const std::vector<uint8_t> a = {0x94, 0x20, 0x80, 0x80}, b = {0xC1, 0xC2, 0x80, 0x80},
                               c = {0x94, 0x2F, 0x15, 0x2F}, bad = {0x94, 0x2C, 0x80};
    const ExtrasCase cases[] = {
        {"24 fps at 2400, unsorted markers, one at the end, a first caption at frame 3 and a dropped one",
         kTicksPerSecond / 24,
         2400,
         100,
         24,
         {{12, "B"}, {6, "A"}, {24, "End"}},
         {{3, a}, {5, bad}, {7, b}},
         true,
         "1.000000",
         "24/1,24,00:00:00:00,0",
         "0.250000,A\n0.500000,B",
         "0,300,80 80 80 80\n300,100,94 20 80 80\n400,300,80 80 80 80\n700,100,C1 C2 80 80"},
        {"30 fps at 3000, captions on the last frame and at the export's end",
         kTicksPerSecond / 30,
         3000,
         100,
         30,
         {{0, "Start"}, {15, "Half"}},
         {{0, a}, {29, b}, {30, c}},
         false,
         "1.000000",
         "30/1,30,00:00:00:00,0",
         "0.000000,Start\n0.500000,Half",
         "0,100,94 20 80 80\n100,2800,80 80 80 80\n2900,100,C1 C2 80 80"},
        {"50 fps at 5000, unsorted captions, two markers in one frame",
         kTicksPerSecond / 50,
         5000,
         100,
         25,
         {{20, "Late"}, {10, "First"}, {10, "Second"}},
         {{9, b}, {2, a}},
         true,
         "0.500000",
         "50/1,50,00:00:00:00,0",
         "0.200000,Second\n0.400000,Late",
         "0,200,80 80 80 80\n200,100,94 20 80 80\n300,600,80 80 80 80\n900,100,C1 C2 80 80"},
        {"60 fps at 60",
         kTicksPerSecond / 60,
         60,
         1,
         30,
         {{15, "Half"}},
         {{1, a}},
         true,
         "0.500000",
         "60/1,60,00:00:00:00,0",
         "0.250000,Half",
         "0,1,80 80 80 80\n1,1,94 20 80 80"},
        {"25 fps at 2500",
         kTicks25,
         2500,
         100,
         25,
         {{5, "Five"}},
         {{5, a}},
         true,
         "1.000000",
         "25/1,25,00:00:00:00,0",
         "0.200000,Five",
         "0,500,80 80 80 80\n500,100,94 20 80 80"},
        {"23.976 fps",
         kTicks23976,
         24000,
         1001,
         24,
         {{12, "Half"}},
         {{2, a}},
         true,
         "1.001000",
         "24000/1001,24,00:00:00:00,0",
         "0.500500,Half",
         "0,2002,80 80 80 80\n2002,1001,94 20 80 80"},
        {"29.97 fps",
         kTicks2997,
         30000,
         1001,
         15,
         {{3, "Three"}},
         {{1, a}},
         true,
         "0.500500",
         "2997/100,30,00:00:00:00,0",
         "0.100100,Three",
         "0,1001,80 80 80 80\n1001,1001,94 20 80 80"},
        {"59.94 fps",
         kTicks2997 / 2,
         60000,
         1001,
         30,
         {{6, "Six"}},
         {{3, a}},
         true,
         "0.500500",
         "60000/1001,60,00:00:00:00,0",
         "0.100100,Six",
         "0,3003,80 80 80 80\n3003,1001,94 20 80 80"},
        {"24p compile at 30000/1001: 8 frames sent make 10",
         kTicks23976,
         30000,
         1001,
         8,
         {{4, "Four"}, {2, "Two"}},
         {{4, a}, {6, b}},
         true,
         "0.333667",
         "2997/100,30,00:00:00:00,0",
         "0.066733,Two\n0.166833,Four",
         "0,5005,80 80 80 80\n5005,1001,94 20 80 80\n6006,1001,80 80 80 80\n7007,1001,C1 C2 80 80",
         true},
        {"sound only, no video time scale (the sound's), unsorted markers and one at the end",
         0,
         0,
         0,
         50,
         {{38, "Late"}, {25, "One"}, {50, "End"}},
         {{2, a}, {4, b}},
         true,
         "2.000000",
         "2997/100,30,00:00:00:00,0",
         "1.000000,One\n1.520000,Late",
         "0,2002,80 80 80 80\n2002,1001,94 20 80 80\n3003,1001,80 80 80 80\n4004,1001,C1 C2 80 80"},
        {"sound only at 2400/100, a caption frame that would end after the sound",
         0,
         2400,
         100,
         25,
         {{10, "Ten"}},
         {{28, a}, {29, b}},
         true,
         "1.000000",
         "24/1,24,00:00:00:00,0",
         "0.400000,Ten",
         "0,28028,80 80 80 80\n28028,997,94 20 80 80"},
    };
    ServerUnderTest server(NamedServer("export extra tracks"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::vector<std::vector<uint8_t>> dvFrames = MakeDVFrames(folder.File("source.dv"), 2);
    ASSERT_EQ(dvFrames.size(), 2u);
    const int width = 64, height = 48, rate = 48000, perBlock = 1920; // a 25th of a second of sound
    for (const ExtrasCase& row : cases)
    {
        SCOPED_TRACE(row.name);
        const bool video = row.ticksPerFrame > 0;
        const int64_t unit = video ? row.ticksPerFrame : kTicks25; // of the marker frames
        const int64_t captionUnit = video ? row.ticksPerFrame : kTicks2997;
        const std::string path = folder.File("extras-" + std::to_string(&row - cases) + ".mov");
        const std::string instance = NewGuid();
        Settings settings =
            video ? VideoSettings(path, FourCC("apcn"), width, height, row.frames) : Settings();
        settings.Text("mFilePath", path).Int("mTicksPerSecond", kTicksPerSecond);
        if (row.compile24p)
            settings.Int("mVideoCodecFourCC", kDVFourCC)
                .Int("mFramewellWidth", 720)
                .Int("mFramewellHeight", 480)
                .Int("mPMPixelFormat", kDVFourCC)
                .Bool("mUsingKnNativeFormat", true)
                .Bool("m24pCompile", true);
        if (video)
            settings.Int("mFramewellRate", row.ticksPerFrame);
        else
            WithStereoAudio(settings, rate, perBlock, unit * row.frames);
        settings.Int("mExportEndTime", unit * row.frames);
        if (row.timescale > 0)
            settings.Int("mQTVideoTimescale", row.timescale).Int("mQTVideoSampleSize", row.sampleSize);
        Array markers, captions;
        for (const auto& marker : row.markers)
            markers.push_back(Marker(unit * marker.first, marker.second));
        for (const auto& caption : row.captions)
            captions.push_back(
                Caption(captionUnit * caption.first + (row.midFrame ? captionUnit / 3 : 0), caption.second));
        settings.Set("mExportMarkers", MakeValue(markers)).Set("mExportCaptions", MakeValue(captions));
        ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
        if (video && !row.compile24p)
            SendPictures(client, instance, width, height, row.frames);
        for (int i = 0; row.compile24p && i < row.frames; ++i)
        {
            const std::string frame = NewGuid();
            ASSERT_TRUE(
                Publish(frame, FrameBlock(kDVFourCC, kDVProperties, 720, 480, 0, dvFrames[size_t(i % 2)])));
            ASSERT_EQ(client.Frame(instance, frame, uint32_t(i)).first, 0) << "frame " << i;
        }
        for (int i = 0; !video && i < row.frames; ++i)
        {
            const std::string block = NewGuid();
            const uint64_t start = uint64_t(i) * perBlock;
            ASSERT_TRUE(Publish(block, Bytes(ToneBlock(2, start, perBlock, rate))));
            EXPECT_EQ(client.Audio(instance, block, start, perBlock),
                      (std::array<int64_t, 3>{0, int64_t(start), perBlock}));
        }
        EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();

        EXPECT_EQ(Probe("-show_entries format=duration", path), row.duration);
        EXPECT_LE(LatestStreamEnd(path), Number(row.duration) + 1e-6)
            << Probe("-show_entries stream=codec_tag_string,start_time,duration", path);
        EXPECT_EQ(TimecodeAsProbed(path), row.timecode);
        EXPECT_EQ(Probe("-show_chapters -show_entries chapter=start_time:chapter_tags=title", path),
                  row.chapters);
        EXPECT_EQ(CaptionSamples(path), row.captionSamples);
    }
}
} // namespace KestrelE2E
