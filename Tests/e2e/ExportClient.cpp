// The client's side of a movie export for the socket tests.
#include "ExportClient.h"
#include "support/Commands.h"
#include "support/Psnr.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace KestrelE2E
{
using namespace std::chrono_literals;
using KestrelClient::WireClient;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
using tarncore::serialization::ValuePtr;
namespace wire = tarnmarshal::wire;

namespace
{
// Stores the lowest byte first whatever the host's byte order: 64 becomes 40 00 00 00 in hex. The
// caller must leave four bytes free from `at`, as nothing here checks the bounds.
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
} // namespace

std::string NewGuid()
{
    return tarncore::utility::Guid::CreateUnique().AsUTF8String();
}

bool Publish(const std::string& guid, const std::vector<uint8_t>& bytes)
{
    // The temporary name has a guid of its own, so parallel publishers do not collide. It sits in
    // the same directory because a hard link cannot cross file systems.
    const std::string temporary = "/dev/shm/tether-tmp-test-" + NewGuid();
    const std::string final = "/dev/shm/tether-" + guid;
    int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    // A short write counts as a failure, so a partly filled block never gets its final name.
    bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(fd);
    // The link makes the finished block appear in one step. Unlike a rename it fails when the name
    // is already taken, so publishing the same guid twice returns false and leaves the first block
    // as it was.
    bool named = written && ::link(temporary.c_str(), final.c_str()) == 0;
    ::unlink(temporary.c_str());
    return named;
}

std::vector<uint8_t> FrameBlock(uint32_t fourcc, uint32_t properties, int32_t width, int32_t height,
                                int32_t rowBytes, const std::vector<uint8_t>& pixels)
{
    // The zero fill matters: bytes 36 to 39 and 48 to 63 of the header are not written below and
    // stay zero.
    std::vector<uint8_t> block(64 + pixels.size(), 0);
    std::memcpy(block.data(), "FWVF", 4);
    PutLE32(block, 4, 64);
    PutLE32(block, 8, fourcc);
    PutLE32(block, 12, properties);
    // The casts keep the bit pattern of signed values, so a negative rowBytes such as -4 is stored
    // as 0xFFFFFFFC.
    PutLE32(block, 16, uint32_t(width));
    PutLE32(block, 20, uint32_t(height));
    PutLE32(block, 24, uint32_t(rowBytes));
    PutLE32(block, 28, 1);
    PutLE32(block, 32, 1);
    PutLE64(block, 40, pixels.size());
    std::memcpy(block.data() + 64, pixels.data(), pixels.size());
    return block;
}

std::vector<uint8_t> TestPicture(int width, int height, int frame)
{
    std::vector<uint8_t> argb(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            // Rows are packed without padding. In a picture 4 pixels wide, the pixel at x 2, y 1
            // starts at byte (1 * 4 + 2) * 4 = 24.
            uint8_t* p = &argb[(size_t(y) * size_t(width) + size_t(x)) * 4];
            p[0] = 255;
            p[1] = uint8_t((x * 255) / width);
            p[2] = uint8_t((y * 255) / height);
            // Each frame raises this channel by 20, wrapping at 256: the top left pixel is 240 in
            // frame 12 and 4 in frame 13. Pictures repeat after 64 frames (64 * 20 = 5 * 256), so
            // frames that far apart cannot be told from each other.
            p[3] = uint8_t((frame * 20 + (x + y) / 4) & 0xFF);
        }
    return argb;
}

std::vector<uint8_t> ToRGB(const std::vector<uint8_t>& argb)
{
    std::vector<uint8_t> rgb;
    rgb.reserve(argb.size() / 4 * 3);
    // Skips the alpha byte of each pixel. The input length must be a multiple of 4, or the last
    // step reads past the end.
    for (size_t i = 0; i < argb.size(); i += 4)
        rgb.insert(rgb.end(), {argb[i + 1], argb[i + 2], argb[i + 3]});
    return rgb;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    return kestreltest::Psnr(a, b);
}

std::vector<uint8_t> ReadAll(const std::string& path)
{
    return kestreltest::ReadBytes(path);
}

std::vector<uint8_t> FfmpegFrame(const ImportTest::TempDir& dir, const std::string& movie, int index)
{
    const std::string out = dir.File("decoded.rgb");
    // The backslash keeps the comma inside eq() from ending the filter, and the quotes keep the
    // shell from touching it. Frames count from 0. With stdin at /dev/null ffmpeg cannot wait for
    // or swallow terminal input, and -y lets each call replace the previous decoded.rgb.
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

namespace
{
uint32_t BigEndian32(const uint8_t* at)
{
    // The bytes are widened before shifting, so a high first byte cannot overflow a signed int. 00
    // 00 09 C4 gives 2500.
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

// The bytes of ffprobe's hex dump (its -show_data form): the groups after each line's offset.
std::vector<uint8_t> DumpedBytes(const std::string& dump)
{
    std::vector<uint8_t> bytes;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t colon = line.find(": ");
        // Lines without an offset, such as blank ones, hold no data.
        if (colon == std::string::npos)
            continue;
        // 16 bytes as eight groups of four digits, then two spaces and the characters.
        const std::string groups = line.substr(colon + 2, 40);
        // Two neighbouring hex digits make one byte, and the extra step inside passes the second
        // digit: "09c4 0000" gives 09, C4, 00, 00. Writing the bound as i + 1 also keeps an empty
        // string from wrapping below zero.
        for (size_t i = 0; i + 1 < groups.size(); ++i)
            if (std::isxdigit(uint8_t(groups[i])) && std::isxdigit(uint8_t(groups[i + 1])))
            {
                bytes.push_back(uint8_t(std::stoul(groups.substr(i, 2), nullptr, 16)));
                ++i;
            }
    }
    return bytes;
}
} // namespace

std::string TimecodeAsProbed(const std::string& path)
{
    std::istringstream streams(Probe("-show_entries stream=index,codec_tag_string", path));
    std::string line, index;
    // A line reads like "2,tmcd", of which the "2" is kept. The length test requires something
    // before the comma, and if several tracks match, the last one wins.
    while (std::getline(streams, line))
        if (line.size() > 5 && line.compare(line.size() - 5, 5, ",tmcd") == 0)
            index = line.substr(0, line.size() - 5);
    if (index.empty())
        return "no timecode track";
    // This does not go through Probe because the dump is wanted in ffprobe's default layout, not
    // as csv.
    const std::vector<uint8_t> definition = DumpedBytes(ImportTest::CommandOutput(
        "ffprobe -v error -show_data -select_streams " + index +
        " -show_entries stream=extradata -of default=nw=1:nk=1 " + ImportTest::Quoted(path)));
    // Byte 16 is the last one read from the definition below, so 17 bytes are the least that will
    // do.
    if (definition.size() < 17)
        return "no timecode definition";
    const std::string start = Probe("-select_streams " + index + " -show_entries stream_tags=timecode", path);
    long long pts = -1, duration = -1, size = -1, pos = -1;
    const std::string packet =
        Probe("-select_streams " + index + " -show_entries packet=pts,duration,size,pos", path);
    const std::vector<uint8_t> file = ReadAll(path);
    // sscanf runs first, so a field printed as N/A ends the test before the others count. The
    // sample must be exactly 4 bytes, as it is read as one 32-bit number, and pos is checked for
    // being negative before the cast that would make it huge.
    if (std::sscanf(packet.c_str(), "%lld,%lld,%lld,%lld", &pts, &duration, &size, &pos) != 4 || size != 4 ||
        pos < 0 || size_t(pos) + 4 > file.size())
        return "timecode sample '" + packet + "'";
    // For a track at 25 frames a second that starts at one hour, the parts could join to
    // "2500/100,25,01:00:00:00,90000", the last being 25 * 3600 frames.
    return std::to_string(BigEndian32(definition.data() + 8)) + "/" +
           std::to_string(BigEndian32(definition.data() + 12)) + "," + std::to_string(definition[16]) + "," +
           start + "," + std::to_string(BigEndian32(file.data() + pos));
}

Settings VideoSettings(const std::string& path, uint32_t codec, int width, int height, int frames)
{
    Settings s;
    // The rate of 25 is stated in several places that have to agree: the end time, mFramewellRate
    // and 2500 / 100. One frame is 254016000000 / 25 = 10160640000 ticks with no remainder, so ten
    // frames end at exactly 101606400000.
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

Settings& WithStereoAudio(Settings& s, int rate, int samplesPerBuffer, int64_t endTime)
{
    // Changes the caller's record in place. The end time given here replaces the one VideoSettings
    // worked out from its frame count.
    s.Bool("mExportAudio", true)
        .Int("mExportEndTime", endTime)
        .Int("mAudioFrameRate", rate)
        .Int("mAudioNumChannels", 2)
        .Int("mAudioSampleType", 3)
        .Text("mAudioTrackLayoutCustom", "Stereo;f;")
        .Int("mSamplesPerOutputBuffer", samplesPerBuffer);
    return s;
}

std::vector<float> ToneBlock(int channels, uint64_t start, uint64_t count, int rate)
{
    std::vector<float> planes(size_t(channels) * count);
    // Sample i of channel c lies at c * count + i, so with 1000 samples the second channel begins
    // at 1000. The phase is taken from start + i, which lets consecutive blocks join without a
    // jump. Channels sound at 220 Hz, 440 Hz and so on, at half of full scale.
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

std::vector<int16_t> DecodedAudio(const ImportTest::TempDir& dir, const std::string& movie)
{
    const std::string out = dir.File("decoded.s16");
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + ImportTest::Quoted(movie) +
                        " -map 0:a:0 -f s16le " + ImportTest::Quoted(out) + " </dev/null") != 0)
        return {};
    std::vector<uint8_t> bytes = ReadAll(out);
    // The division rounds down, so an odd byte at the end would be dropped and not read past.
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

int16_t Sixteen(float s)
{
    // 1.0 would scale to 32768, one more than 16 bits can hold, so it is clamped to 32767. 0.5
    // gives 16384 and -1.0 gives -32768, the bottom of the range.
    return s >= 1.0f ? int16_t(32767) : int16_t(s * 32768.0f);
}

Settings::Settings()
{
    // Both lists are there from the start, so a test that sets neither still sends them as empty
    // arrays.
    mObject["inStartExportData.mExportMarkers"] = MakeValue(Array());
    mObject["inStartExportData.mExportCaptions"] = MakeValue(Array());
}

Settings& Settings::Set(const std::string& key, ValuePtr value)
{
    // Callers give the bare field name and the prefix is added here alone. Setting a key again
    // replaces its value, which lets a test or WithStereoAudio override an earlier default.
    mObject["inStartExportData." + key] = std::move(value);
    return *this;
}

Settings& Settings::Int(const std::string& key, int64_t v)
{
    return Set(key, MakeValue(v));
}

Settings& Settings::Bool(const std::string& key, bool v)
{
    return Set(key, MakeValue(v));
}

Settings& Settings::Text(const std::string& key, const std::string& v)
{
    return Set(key, MakeValue(v));
}

ValuePtr Settings::Value() const
{
    return MakeValue(mObject);
}

// A failed connection leaves mClient null. Connected() has to be checked before any request, since
// the request methods use the pointer directly. The server is held by reference and must outlive
// this object.
ExportClient::ExportClient(ServerUnderTest& server) : mServer(server), mClient(server.Connect()) {}

wire::Message ExportClient::Call(const std::string& method, const Array& params,
                                 std::chrono::milliseconds timeout)
{
    uint64_t id = mClient->SendRequest(method, params);
    auto read = mClient->ReadResponse(id, timeout);
    // EXPECT is used because ASSERT cannot return from a function that has a result. After a
    // failure the message is still returned, and the caller carries on with it.
    EXPECT_EQ(read.status, WireClient::ReadStatus::Message) << method << ": " << read.problem << "; log:\n"
                                                            << mServer.Log();
    return read.message;
}

boost::any ExportClient::Value(const wire::Message& reply)
{
    EXPECT_TRUE(reply.errorIsNil) << DescribeValue(reply.error);
    // An error reply, a result that is not an object and a missing "value" all give an empty any,
    // which callers turn into their own failure codes.
    if (!reply.errorIsNil || reply.result.type() != typeid(Object))
        return boost::any();
    const auto& object = boost::any_cast<const Object&>(reply.result);
    auto found = object.find("value");
    return found == object.end() ? boost::any() : *found->second;
}

int64_t ExportClient::Start(const std::string& instance, const Settings& settings)
{
    boost::any v = Value(Call("StartExport", {MakeValue(instance), settings.Value()}));
    // -1000 marks a reply without a value, to keep it apart from a code the server answered.
    return v.empty() ? -1000 : AnyInteger(v);
}

namespace
{
// Once its request is answered, a block the server did not take (it refused the request without looking)
// is the publisher's to remove, as a client does: the tests leave nothing in /dev/shm.
void WithdrawUntaken(const std::string& block)
{
    ::unlink(("/dev/shm/tether-" + block).c_str());
}
} // namespace

std::pair<int64_t, int64_t> ExportClient::Frame(const std::string& instance, const std::string& frame,
                                                uint32_t number, uint32_t count)
{
    boost::any v = Value(
        Call("CompressAndWriteFrame", {MakeValue(instance), MakeValue(frame), MakeValue(uint64_t(number)),
                                       MakeValue(uint64_t(count)), MakeValue(false)}));
    // This has to wait for the reply: removing the name earlier could take the block away before
    // the server opens it.
    WithdrawUntaken(frame);
    // An empty any reports the type void, so this one test also covers a failed call.
    if (v.type() != typeid(Object))
        return {-1000, -1};
    const auto& record = boost::any_cast<const Object&>(v);
    return {AnyInteger(*record.at("inFrameReceivedData.mExporterResultCode")),
            AnyInteger(*record.at("inFrameReceivedData.mFrameNumber"))};
}

namespace
{
// Shared by Audio and AudioReply, so a waited and a delayed answer read the same. at() throws when
// a field is missing, which fails the test.
std::array<int64_t, 3> AudioRecord(const boost::any& v)
{
    if (v.type() != typeid(Object))
        return {-1000, -1, -1};
    const auto& record = boost::any_cast<const Object&>(v);
    return {AnyInteger(*record.at("inAudioDataReceived.mExporterResultCode")),
            AnyInteger(*record.at("inAudioDataReceived.mStartingAudioSample")),
            AnyInteger(*record.at("inAudioDataReceived.mNumAudioSamples"))};
}
} // namespace

std::array<int64_t, 3> ExportClient::Audio(const std::string& instance, const std::string& block,
                                           uint64_t start, uint64_t count)
{
    const auto record = AudioRecord(Value(Call("CompressAndWriteAudio", {MakeValue(instance), MakeValue(block),
                                                                         MakeValue(start), MakeValue(count)})));
    WithdrawUntaken(block);
    return record;
}

uint64_t ExportClient::SendAudio(const std::string& instance, const std::string& block, uint64_t start,
                                 uint64_t count)
{
    // The returned id is what AudioReply needs to collect the answer. Neither of the two unlinks
    // the block.
    return mClient->SendRequest("CompressAndWriteAudio",
                                {MakeValue(instance), MakeValue(block), MakeValue(start), MakeValue(count)});
}

std::array<int64_t, 3> ExportClient::AudioReply(uint64_t msgid, std::chrono::milliseconds timeout)
{
    // Reads directly and not through Call, so running out of time is a result the test can expect
    // and not a failure in itself. -2000 means no answer came, -1000 that one came without an
    // audio record.
    auto read = mClient->ReadResponse(msgid, timeout);
    if (read.status != WireClient::ReadStatus::Message)
        return {-2000, -1, -1};
    return AudioRecord(Value(read.message));
}

int64_t ExportClient::Progress(const std::string& instance)
{
    boost::any v = Value(Call("ExportServerProgressPulse", {MakeValue(instance)}));
    return v.empty() ? -1000 : AnyInteger(v);
}

int64_t ExportClient::Complete(const std::string& instance, int32_t clientCode)
{
    boost::any v = Value(Call("ExportCompleted", {MakeValue(instance), MakeValue(int64_t(clientCode))}));
    // Here the value is a record holding the code, whereas Start and Progress get a plain integer.
    if (v.type() != typeid(Object))
        return -1000;
    return AnyInteger(*boost::any_cast<const Object&>(v).at("inExportCompletedData.mServerResultCode"));
}

int64_t ExportClient::ProgressReaching(const std::string& instance, int64_t target)
{
    int64_t value = Progress(instance);
    // Asks at least once, then again after each 20 ms pause. The 10 s limit decides whether
    // another round starts and does not cut short a call under way. On a timeout the last value is
    // returned, so the caller still has to compare it with the target.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         value != target && std::chrono::steady_clock::now() < until; value = Progress(instance))
        std::this_thread::sleep_for(20ms);
    return value;
}

void ExportClient::Cancel(const std::string& instance)
{
    // A notification gets no reply, so returning from here says only that it was sent. Use
    // ProgressReaching or a later request to see its effect.
    Notify("ExportServerShouldCancel", {MakeValue(instance)});
}

void ExportClient::Notify(const std::string& method, const Array& params)
{
    mClient->SendNotification(method, params);
}
} // namespace KestrelE2E
