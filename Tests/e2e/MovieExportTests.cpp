// Movie export over the socket: the client's side of an export, played by the test. Frames and audio are
// published as shared blocks, the export requests name them, and the movie the server writes is checked with
// ffprobe and ffmpeg's decode of it.
#include "MovieFixtures.h"
#include "ServerHarness.h"

#include "tarncore/Guid.h"

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace KestrelE2E
{
namespace
{
using KestrelClient::WireClient;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
using tarncore::serialization::ValuePtr;
namespace wire = tarnmarshal::wire;

using MovieExport = ServerProcessTest;

constexpr int64_t kTicksPerSecond = 254016000000LL;
constexpr uint32_t kARGBFourCC = 0x41524742; // 'ARGB'
constexpr uint32_t kARGBProperties = 0x00041488;
constexpr uint32_t kPMARGB = 0x08; // the image-conversion library's 8-bit ARGB

constexpr uint32_t FourCC(const char (&t)[5])
{
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) |
           (uint32_t(uint8_t(t[2])) << 8) | uint32_t(uint8_t(t[3]));
}

std::string NewGuid()
{
    return tarncore::utility::Guid::CreateUnique().AsUTF8String();
}

void PutLE32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

void PutLE64(std::vector<uint8_t>& b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Publishes `bytes` under `guid` the way a client does: written under a temporary name, then named at once.
bool Publish(const std::string& guid, const std::vector<uint8_t>& bytes)
{
    const std::string temporary = "/dev/shm/tether-tmp-test-" + NewGuid();
    const std::string final = "/dev/shm/tether-" + guid;
    int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(fd);
    bool named = written && ::link(temporary.c_str(), final.c_str()) == 0;
    ::unlink(temporary.c_str());
    return named;
}

// A video frame block: the 64-byte header, then the pixels.
std::vector<uint8_t> FrameBlock(uint32_t fourcc, uint32_t properties, int32_t width, int32_t height,
                                int32_t rowBytes, const std::vector<uint8_t>& pixels)
{
    std::vector<uint8_t> block(64 + pixels.size(), 0);
    std::memcpy(block.data(), "FWVF", 4);
    PutLE32(block, 4, 64);
    PutLE32(block, 8, fourcc);
    PutLE32(block, 12, properties);
    PutLE32(block, 16, uint32_t(width));
    PutLE32(block, 20, uint32_t(height));
    PutLE32(block, 24, uint32_t(rowBytes));
    PutLE32(block, 28, 1);
    PutLE32(block, 32, 1);
    PutLE64(block, 40, pixels.size());
    std::memcpy(block.data() + 64, pixels.data(), pixels.size());
    return block;
}

// An ARGB picture that moves with the frame number: smooth enough for any codec to keep it well.
std::vector<uint8_t> TestPicture(int width, int height, int frame)
{
    std::vector<uint8_t> argb(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            uint8_t* p = &argb[(size_t(y) * size_t(width) + size_t(x)) * 4];
            p[0] = 255;
            p[1] = uint8_t((x * 255) / width);
            p[2] = uint8_t((y * 255) / height);
            p[3] = uint8_t((frame * 20 + (x + y) / 4) & 0xFF);
        }
    return argb;
}

std::vector<uint8_t> ToRGB(const std::vector<uint8_t>& argb)
{
    std::vector<uint8_t> rgb;
    rgb.reserve(argb.size() / 4 * 3);
    for (size_t i = 0; i < argb.size(); i += 4)
        rgb.insert(rgb.end(), {argb[i + 1], argb[i + 2], argb[i + 3]});
    return rgb;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0.0 ? 200.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> FfmpegFrame(const ImportTest::TempDir& dir, const std::string& movie, int index)
{
    const std::string out = dir.File("decoded.rgb");
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(movie) +
                        " -map 0:v:0 -vf 'select=eq(n\\," + std::to_string(index) +
                        ")' -frames:v 1 -pix_fmt rgb24 -f rawvideo " + ImportTest::Quoted(out) +
                        " </dev/null") != 0)
        return {};
    return ReadAll(out);
}

std::string Probe(const std::string& options, const std::string& path)
{
    std::string text =
        ImportTest::CommandOutput("ffprobe -v error " + options + " -of csv=p=0 " + ImportTest::Quoted(path));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

int64_t AnyInteger(const boost::any& value)
{
    if (value.type() == typeid(uint64_t))
        return int64_t(boost::any_cast<uint64_t>(value));
    return boost::any_cast<int64_t>(value);
}

// The export settings record with the keys a client sends.
class Settings
{
public:
    Settings()
    {
        mObject["inStartExportData.mExportMarkers"] = MakeValue(Array());
        mObject["inStartExportData.mExportCaptions"] = MakeValue(Array());
    }
    Settings& Set(const std::string& key, ValuePtr value)
    {
        mObject["inStartExportData." + key] = std::move(value);
        return *this;
    }
    Settings& Int(const std::string& key, int64_t v) { return Set(key, MakeValue(v)); }
    Settings& Bool(const std::string& key, bool v) { return Set(key, MakeValue(v)); }
    Settings& Text(const std::string& key, const std::string& v) { return Set(key, MakeValue(v)); }
    ValuePtr Value() const { return MakeValue(mObject); }

private:
    Object mObject;
};

// A video export at 25 frames a second of `frames` frames, 8-bit ARGB frames in, `codec` out.
Settings VideoSettings(const std::string& path, uint32_t codec, int width, int height, int frames)
{
    Settings s;
    s.Text("mFilePath", path)
        .Bool("mExportVideo", true)
        .Int("mExportStartTime", 0)
        .Int("mExportEndTime", kTicksPerSecond / 25 * frames)
        .Int("mTicksPerSecond", kTicksPerSecond)
        .Int("mVideoCodecFourCC", codec)
        .Int("mVideoCodecQuality", 75)
        .Int("mVideoBitDepth", 2)
        .Int("mFramewellWidth", width)
        .Int("mFramewellHeight", height)
        .Int("mFramewellRate", kTicksPerSecond / 25)
        .Int("mQTVideoTimescale", 2500)
        .Int("mQTVideoSampleSize", 100)
        .Int("mQTPixelFormat", 0)
        .Int("mPMPixelFormat", kPMARGB)
        .Int("mPixelAspectNum", 1)
        .Int("mPixelAspectDen", 1)
        .Bool("mDoKeyframes", true)
        .Int("mKeyframeEveryNFrames", 12);
    return s;
}

class ExportClient
{
public:
    explicit ExportClient(ServerUnderTest& server) : mServer(server), mClient(server.Connect()) {}
    bool Connected() const { return mClient != nullptr; }

    wire::Message Call(const std::string& method, const Array& params,
                       std::chrono::milliseconds timeout = 30s)
    {
        uint64_t id = mClient->SendRequest(method, params);
        auto read = mClient->ReadResponse(id, timeout);
        EXPECT_EQ(read.status, WireClient::ReadStatus::Message)
            << method << ": " << read.problem << "; log:\n"
            << mServer.Log();
        return read.message;
    }

    // The "value" of a successful reply.
    boost::any Value(const wire::Message& reply)
    {
        EXPECT_TRUE(reply.errorIsNil) << DescribeValue(reply.error);
        if (!reply.errorIsNil || reply.result.type() != typeid(Object))
            return boost::any();
        const auto& object = boost::any_cast<const Object&>(reply.result);
        auto found = object.find("value");
        return found == object.end() ? boost::any() : *found->second;
    }

    int64_t Start(const std::string& instance, const Settings& settings)
    {
        boost::any v = Value(Call("StartExport", {MakeValue(instance), settings.Value()}));
        return v.empty() ? -1000 : AnyInteger(v);
    }

    // The frame reply's result code and frame number.
    std::pair<int64_t, int64_t> Frame(const std::string& instance, const std::string& frame, uint32_t number,
                                      uint32_t count = 1)
    {
        boost::any v = Value(
            Call("CompressAndWriteFrame", {MakeValue(instance), MakeValue(frame), MakeValue(uint64_t(number)),
                                           MakeValue(uint64_t(count)), MakeValue(false)}));
        if (v.type() != typeid(Object))
            return {-1000, -1};
        const auto& record = boost::any_cast<const Object&>(v);
        return {AnyInteger(*record.at("inFrameReceivedData.mExporterResultCode")),
                AnyInteger(*record.at("inFrameReceivedData.mFrameNumber"))};
    }

    // The audio reply's result, start and count.
    std::array<int64_t, 3> Audio(const std::string& instance, const std::string& block, uint64_t start,
                                 uint64_t count)
    {
        boost::any v = Value(Call("CompressAndWriteAudio", {MakeValue(instance), MakeValue(block),
                                                            MakeValue(start), MakeValue(count)}));
        if (v.type() != typeid(Object))
            return {-1000, -1, -1};
        const auto& record = boost::any_cast<const Object&>(v);
        return {AnyInteger(*record.at("inAudioDataReceived.mExporterResultCode")),
                AnyInteger(*record.at("inAudioDataReceived.mStartingAudioSample")),
                AnyInteger(*record.at("inAudioDataReceived.mNumAudioSamples"))};
    }

    // Sends an audio request without waiting: its answer may come only after later frame requests.
    uint64_t SendAudio(const std::string& instance, const std::string& block, uint64_t start, uint64_t count)
    {
        return mClient->SendRequest("CompressAndWriteAudio", {MakeValue(instance), MakeValue(block),
                                                              MakeValue(start), MakeValue(count)});
    }

    // The audio answer of an earlier SendAudio; result -2000 when none came within the time.
    std::array<int64_t, 3> AudioReply(uint64_t msgid, std::chrono::milliseconds timeout)
    {
        auto read = mClient->ReadResponse(msgid, timeout);
        if (read.status != WireClient::ReadStatus::Message)
            return {-2000, -1, -1};
        boost::any v = Value(read.message);
        if (v.type() != typeid(Object))
            return {-1000, -1, -1};
        const auto& record = boost::any_cast<const Object&>(v);
        return {AnyInteger(*record.at("inAudioDataReceived.mExporterResultCode")),
                AnyInteger(*record.at("inAudioDataReceived.mStartingAudioSample")),
                AnyInteger(*record.at("inAudioDataReceived.mNumAudioSamples"))};
    }

    int64_t Progress(const std::string& instance)
    {
        boost::any v = Value(Call("ExportServerProgressPulse", {MakeValue(instance)}));
        return v.empty() ? -1000 : AnyInteger(v);
    }

    int64_t Complete(const std::string& instance, int32_t clientCode)
    {
        boost::any v = Value(Call("ExportCompleted", {MakeValue(instance), MakeValue(int64_t(clientCode))}));
        if (v.type() != typeid(Object))
            return -1000;
        return AnyInteger(*boost::any_cast<const Object&>(v).at("inExportCompletedData.mServerResultCode"));
    }

    // Progress asked until it reaches `target` (at most 10 s); the last answer.
    int64_t ProgressReaching(const std::string& instance, int64_t target)
    {
        int64_t value = Progress(instance);
        for (auto until = std::chrono::steady_clock::now() + 10s;
             value != target && std::chrono::steady_clock::now() < until; value = Progress(instance))
            std::this_thread::sleep_for(20ms);
        return value;
    }

    void Cancel(const std::string& instance)
    {
        mClient->SendNotification("ExportServerShouldCancel", {MakeValue(instance)});
    }

private:
    ServerUnderTest& mServer;
    std::unique_ptr<WireClient> mClient;
};

// A planar float block: `channels` planes of `count` samples, a different tone in each channel, starting at
// sample `start` of the export.
std::vector<float> ToneBlock(int channels, uint64_t start, uint64_t count, int rate)
{
    std::vector<float> planes(size_t(channels) * count);
    for (int c = 0; c < channels; ++c)
        for (uint64_t i = 0; i < count; ++i)
            planes[size_t(c) * count + i] =
                0.5f * float(std::sin(2.0 * M_PI * 220.0 * (c + 1) * double(start + i) / double(rate)));
    return planes;
}

std::vector<uint8_t> Bytes(const std::vector<float>& samples)
{
    std::vector<uint8_t> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// What a 16-bit track holds for the float sample: scaled and truncated towards zero.
int16_t Sixteen(float s)
{
    return s >= 1.0f ? int16_t(32767) : int16_t(s * 32768.0f);
}

// ffmpeg's decode of the movie's first sound track as interleaved 16-bit samples.
std::vector<int16_t> DecodedAudio(const ImportTest::TempDir& dir, const std::string& movie)
{
    const std::string out = dir.File("decoded.s16");
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(movie) +
                        " -map 0:a:0 -f s16le " + ImportTest::Quoted(out) + " </dev/null") != 0)
        return {};
    std::vector<uint8_t> bytes = ReadAll(out);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

Settings& WithStereoAudio(Settings& s, int rate, int samplesPerBuffer, int64_t endTime)
{
    s.Bool("mExportAudio", true)
        .Int("mExportEndTime", endTime)
        .Int("mAudioFrameRate", rate)
        .Int("mAudioNumChannels", 2)
        .Int("mAudioSampleType", 3)
        .Text("mAudioTrackLayoutCustom", "Stereo;f;")
        .Int("mSamplesPerOutputBuffer", samplesPerBuffer);
    return s;
}

struct VideoCodecCase
{
    const char* name;
    uint32_t codec;
    const char* ffprobeCodec;
    double minimumPsnr;
};
} // namespace

TEST_F(MovieExport, AStartWithoutAPathFailsWith3AndEveryLaterRequestReportsIt)
{
    ServerUnderTest server(NamedServer("export without path"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    const std::string instance = NewGuid();
    Settings settings = VideoSettings("", FourCC("apcn"), 64, 48, 1);
    EXPECT_EQ(client.Start(instance, settings), 3);
    // The block is not even looked at: nobody published it, yet the answer comes at once.
    auto frame = client.Frame(instance, NewGuid(), 4);
    EXPECT_EQ(frame.first, 3);
    EXPECT_EQ(frame.second, 4);
    auto audio = client.Audio(instance, NewGuid(), 100, 200);
    EXPECT_EQ(audio, (std::array<int64_t, 3>{3, 0, 0}));
    EXPECT_EQ(client.Complete(instance, 7), 3);
}

TEST_F(MovieExport, VideoExportsWriteEveryFrameWithATimecodeTrackThatOtherToolsRead)
{
    const VideoCodecCase cases[] = {
        {"ProRes 422", FourCC("apcn"), "prores", 35.0},
        {"Photo JPEG", FourCC("jpeg"), "mjpeg", 30.0},
    };
    ServerUnderTest server(NamedServer("video export"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const int width = 160, height = 120, frames = 6;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File(std::string(c.ffprobeCodec) + ".mov");
        const std::string instance = NewGuid();
        ASSERT_EQ(client.Start(instance, VideoSettings(path, c.codec, width, height, frames)), 0)
            << server.Log();
        EXPECT_EQ(client.Progress(instance), 0);
        for (int i = 0; i < frames; ++i)
        {
            const std::string frame = NewGuid();
            ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                                  TestPicture(width, height, i))));
            auto reply = client.Frame(instance, frame, uint32_t(i));
            EXPECT_EQ(reply.first, 0);
            EXPECT_EQ(reply.second, i);
        }
        // Frames are answered before they are written, so the count catches up shortly after the last reply.
        EXPECT_EQ(client.ProgressReaching(instance, frames), frames);
        EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();

        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=codec_name,width,height,nb_frames", path),
                  std::string(c.ffprobeCodec) + "," + std::to_string(width) + "," + std::to_string(height) +
                      "," + std::to_string(frames));
        EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=r_frame_rate", path), "25/1");
        EXPECT_EQ(Probe("-show_entries format=duration", path), "0.240000");
        // One timecode track, starting at frame 0.
        EXPECT_EQ(Probe("-select_streams d -show_entries stream=codec_tag_string", path), "tmcd");
        EXPECT_EQ(Probe("-select_streams d -show_entries stream_tags=timecode", path), "00:00:00:00");
        EXPECT_EQ(Probe("-select_streams d -show_entries stream=nb_frames", path), "1");
        for (int i : {0, frames - 1})
            EXPECT_GT(Psnr(FfmpegFrame(folder, path, i), ToRGB(TestPicture(width, height, i))), c.minimumPsnr)
                << "frame " << i;
    }
}

TEST_F(MovieExport, AFrameThatIsNeverPublishedIsAnswered6AndTheExportGoesOn)
{
    ServerUnderTest server(NamedServer("export time-out"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string path = folder.File("late.mov");
    const std::string instance = NewGuid();
    const int width = 64, height = 48;
    ASSERT_EQ(client.Start(instance, VideoSettings(path, FourCC("apcn"), width, height, 2)), 0)
        << server.Log();

    const std::string missing = NewGuid();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Frame(instance, missing, 0).first, 6);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 9500ms);
    // Published after its request gave up: it is not taken into the export any more.
    ASSERT_TRUE(Publish(missing, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                            TestPicture(width, height, 0))));

    const std::string frame = NewGuid();
    ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                          TestPicture(width, height, 1))));
    EXPECT_EQ(client.Frame(instance, frame, 1).first, 0);
    EXPECT_EQ(client.Complete(instance, 0), 0);
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=nb_frames", path), "1");
    EXPECT_EQ(::access(("/dev/shm/tether-" + missing).c_str(), F_OK), 0) << "the late block was taken";
    ::unlink(("/dev/shm/tether-" + missing).c_str());
}

TEST_F(MovieExport, CancelStopsTheWritingOfFramesButTheyAreStillAnswered)
{
    ServerUnderTest server(NamedServer("export cancel"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string path = folder.File("cancelled.mov");
    const std::string instance = NewGuid();
    const int width = 64, height = 48;
    ASSERT_EQ(client.Start(instance, VideoSettings(path, FourCC("apcn"), width, height, 4)), 0)
        << server.Log();
    for (int i = 0; i < 4; ++i)
    {
        if (i == 2)
        {
            ASSERT_EQ(client.ProgressReaching(instance, 2), 2);
            client.Cancel(instance);
        }
        const std::string frame = NewGuid();
        ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                              TestPicture(width, height, i))));
        EXPECT_EQ(client.Frame(instance, frame, uint32_t(i)).first, 0);
    }
    EXPECT_EQ(client.Complete(instance, 0), 0);
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=nb_frames", path), "2");
}
TEST_F(MovieExport, AudioWaitsForTheVideoAndIsWrittenBesideItSampleForSample)
{
    ServerUnderTest server(NamedServer("export with audio"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string path = folder.File("with-audio.mov");
    const std::string instance = NewGuid();
    const int width = 64, height = 48, frames = 10, rate = 48000, perFrame = rate / 25;
    Settings settings = VideoSettings(path, FourCC("apcn"), width, height, frames);
    WithStereoAudio(settings, rate, perFrame, kTicksPerSecond / 25 * frames);
    ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();

    std::vector<uint64_t> requests;
    for (int i = 0; i < frames; ++i)
    {
        const std::string block = NewGuid();
        const uint64_t start = uint64_t(i) * perFrame;
        ASSERT_TRUE(Publish(block, Bytes(ToneBlock(2, start, perFrame, rate))));
        requests.push_back(client.SendAudio(instance, block, start, perFrame));
        if (i == 0)
        {
            // No video written yet: the block waits, unanswered.
            EXPECT_EQ(client.AudioReply(requests[0], 300ms)[0], -2000);
        }
        const std::string frame = NewGuid();
        ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                              TestPicture(width, height, i))));
        EXPECT_EQ(client.Frame(instance, frame, uint32_t(i)).first, 0);
        if (i == 0)
        {
            // The first frame's writing lets it through.
            EXPECT_EQ(client.AudioReply(requests[0], 10s), (std::array<int64_t, 3>{0, 0, perFrame}));
        }
    }
    EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();
    for (int i = 1; i < frames; ++i)
        EXPECT_EQ(client.AudioReply(requests[size_t(i)], 10s),
                  (std::array<int64_t, 3>{0, int64_t(i) * perFrame, perFrame}))
            << "block " << i;

    EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=codec_name,channels,sample_rate", path),
              "pcm_s16le,48000,2");
    EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=duration", path), "0.400000");
    std::vector<int16_t> decoded = DecodedAudio(folder, path);
    ASSERT_EQ(decoded.size(), size_t(frames) * perFrame * 2);
    size_t mismatches = 0;
    for (int i = 0; i < frames; ++i)
    {
        std::vector<float> planes = ToneBlock(2, uint64_t(i) * perFrame, perFrame, rate);
        for (int n = 0; n < perFrame; ++n)
            for (int c = 0; c < 2; ++c)
                if (decoded[(size_t(i) * perFrame + size_t(n)) * 2 + size_t(c)] !=
                    Sixteen(planes[size_t(c) * perFrame + size_t(n)]))
                    ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(MovieExport, AnAudioOnlyExportAnswersEveryBlockAtOnceAndIsNotCut)
{
    ServerUnderTest server(NamedServer("audio-only export"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string path = folder.File("audio-only.mov");
    const std::string instance = NewGuid();
    const int rate = 44100, perBlock = 4410, blocks = 5;
    Settings settings;
    settings.Text("mFilePath", path).Int("mTicksPerSecond", kTicksPerSecond);
    WithStereoAudio(settings, rate, perBlock, kTicksPerSecond / 10 * blocks);
    ASSERT_EQ(client.Start(instance, settings), 0) << server.Log();
    for (int i = 0; i < blocks; ++i)
    {
        const std::string block = NewGuid();
        const uint64_t start = uint64_t(i) * perBlock;
        ASSERT_TRUE(Publish(block, Bytes(ToneBlock(2, start, perBlock, rate))));
        EXPECT_EQ(client.Audio(instance, block, start, perBlock),
                  (std::array<int64_t, 3>{0, int64_t(start), perBlock}));
    }
    // A block with fewer samples than it claims is refused, not read past its end.
    const std::string shortBlock = NewGuid();
    ASSERT_TRUE(Publish(shortBlock, Bytes(ToneBlock(2, 0, 100, rate))));
    EXPECT_EQ(client.Audio(instance, shortBlock, 0, perBlock)[0], 6);
    EXPECT_EQ(client.Complete(instance, 0), 0) << server.Log();

    EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=codec_name,channels,sample_rate", path),
              "pcm_s16le,44100,2");
    EXPECT_EQ(Probe("-select_streams a:0 -show_entries stream=duration", path), "0.500000");
    EXPECT_EQ(Probe("-show_entries stream=codec_type", path), "audio\ndata");
}
} // namespace KestrelE2E
