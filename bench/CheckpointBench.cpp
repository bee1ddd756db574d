// A long export with flush checkpoints, through a running server over its socket as a client drives one:
// H.264 frames and 48 kHz stereo 16-bit sound published block by block, each frame request timed from its
// sending to its answer. The same export runs twice, with checkpoints every few seconds and without any, so
// that the two differ only by the checkpoints: for each, the file size over the media size, the space that
// is neither media nor the movie header, and the frame latency: median, 99th percentile, worst, and worst
// of the frames that follow each interval boundary (where the checkpoints fall).
// Usage: checkpoint_bench [seconds of movie, default 3600] [flush interval in seconds, default 2]
//                         [width, default 160] [height, default 120] [server program]
#include "BenchSupport.h"
#include "kestrel-client/LinkManagerStub.h"
#include "kestrel-client/ServerProcess.h"
#include "kestrel-client/WireClient.h"
#include "tarncore/Guid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
#ifdef KESTREL_SERVER_BIN
const char* const kBuiltServer = KESTREL_SERVER_BIN;
#else
const char* const kBuiltServer = "";
#endif
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using KestrelClient::WireClient;
using tarncore::serialization::Array;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;

constexpr int64_t kTicksPerSecond = 254016000000LL;
constexpr int kRate = 48000;
constexpr int kFramesPerSecond = 25;
constexpr int kSamplesPerFrame = kRate / kFramesPerSecond;

uint32_t FourCC(const char (&t)[5])
{
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) |
           (uint32_t(uint8_t(t[2])) << 8) | uint32_t(uint8_t(t[3]));
}

std::string NewGuid()
{
    return tarncore::utility::Guid::CreateUnique().AsUTF8String();
}

// Publishes a block as a client does: written under a temporary name, then named in one step.
bool Publish(const std::string& guid, const void* bytes, size_t size)
{
    const std::string temporary = "/dev/shm/tether-tmp-bench-" + NewGuid();
    const std::string final = "/dev/shm/tether-" + guid;
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    const bool written = ::write(fd, bytes, size) == ssize_t(size);
    ::close(fd);
    const bool named = written && ::link(temporary.c_str(), final.c_str()) == 0;
    ::unlink(temporary.c_str());
    return named;
}

void PutLE32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// An ARGB frame block whose picture moves with the frame number.
std::vector<uint8_t> FrameBlock(int width, int height, int frame)
{
    const size_t pixels = size_t(width) * size_t(height) * 4;
    std::vector<uint8_t> block(64 + pixels, 0);
    std::memcpy(block.data(), "FWVF", 4);
    PutLE32(block, 4, 64);
    PutLE32(block, 8, 0x41524742); // 'ARGB'
    PutLE32(block, 12, 0x00041488);
    PutLE32(block, 16, uint32_t(width));
    PutLE32(block, 20, uint32_t(height));
    PutLE32(block, 24, uint32_t(width * 4));
    PutLE32(block, 28, 1);
    PutLE32(block, 32, 1);
    for (int i = 0; i < 8; ++i)
        block[40 + size_t(i)] = uint8_t(uint64_t(pixels) >> (8 * i));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            uint8_t* p = block.data() + 64 + (size_t(y) * size_t(width) + size_t(x)) * 4;
            p[0] = 255;
            p[1] = uint8_t(x * 2 + frame);
            p[2] = uint8_t(y * 2 + frame / 2);
            p[3] = uint8_t((x + y + frame) / 2);
        }
    return block;
}

// Planar float stereo: a tone per channel, continuous across blocks.
std::vector<float> AudioBlock(uint64_t start)
{
    std::vector<float> planes(2 * size_t(kSamplesPerFrame));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kSamplesPerFrame; ++i)
            planes[size_t(c) * kSamplesPerFrame + size_t(i)] =
                0.5f * float(std::sin(2.0 * M_PI * 220.0 * (c + 1) * double(start + uint64_t(i)) / kRate));
    return planes;
}

using Bench::Server;

// The reply's message, or nothing when none came.
std::optional<tarnmarshal::wire::Message> Reply(Server& server, uint64_t msgid)
{
    auto read = server.Client().ReadResponse(msgid, 60s);
    if (read.status != WireClient::ReadStatus::Message)
        return std::nullopt;
    return read.message;
}

int64_t Integer(const boost::any& value)
{
    if (const auto* u = boost::any_cast<uint64_t>(&value))
        return int64_t(*u);
    if (const auto* s = boost::any_cast<int64_t>(&value))
        return *s;
    return -1000;
}

// A field of the record in a reply's "value" (or the value itself when `field` is empty); -1000 when absent.
int64_t ReplyField(const std::optional<tarnmarshal::wire::Message>& reply, const std::string& field)
{
    if (!reply || !reply->errorIsNil)
        return -1000;
    const auto* object = boost::any_cast<Object>(&reply->result);
    if (!object || !object->count("value"))
        return -1000;
    const boost::any& value = *object->at("value");
    if (field.empty())
        return Integer(value);
    const auto* record = boost::any_cast<Object>(&value);
    return record && record->count(field) ? Integer(*record->at(field)) : -1000;
}

Object Settings(const std::string& path, int frames, int width, int height)
{
    Object s;
    auto set = [&](const std::string& key, tarncore::serialization::ValuePtr v)
    { s["inStartExportData." + key] = std::move(v); };
    set("mExportMarkers", MakeValue(Array()));
    set("mExportCaptions", MakeValue(Array()));
    set("mFilePath", MakeValue(path));
    set("mExportVideo", MakeValue(true));
    set("mExportStartTime", MakeValue(int64_t(0)));
    set("mExportEndTime", MakeValue(kTicksPerSecond / kFramesPerSecond * frames));
    set("mTicksPerSecond", MakeValue(kTicksPerSecond));
    set("mVideoCodecFourCC", MakeValue(int64_t(FourCC("avc1"))));
    set("mVideoCodecQuality", MakeValue(int64_t(50)));
    set("mVideoBitDepth", MakeValue(int64_t(2)));
    set("mFramewellWidth", MakeValue(int64_t(width)));
    set("mFramewellHeight", MakeValue(int64_t(height)));
    set("mFramewellRate", MakeValue(kTicksPerSecond / kFramesPerSecond));
    set("mQTVideoTimescale", MakeValue(int64_t(2500)));
    set("mQTVideoSampleSize", MakeValue(int64_t(100)));
    set("mQTPixelFormat", MakeValue(int64_t(0)));
    set("mPMPixelFormat", MakeValue(int64_t(8)));
    set("mPixelAspectNum", MakeValue(int64_t(1)));
    set("mPixelAspectDen", MakeValue(int64_t(1)));
    set("mDoKeyframes", MakeValue(true));
    set("mKeyframeEveryNFrames", MakeValue(int64_t(50)));
    set("mExportAudio", MakeValue(true));
    set("mAudioFrameRate", MakeValue(int64_t(kRate)));
    set("mAudioNumChannels", MakeValue(int64_t(2)));
    set("mAudioSampleType", MakeValue(int64_t(3)));
    set("mAudioTrackLayoutCustom", MakeValue(std::string("Stereo;f;")));
    set("mSamplesPerOutputBuffer", MakeValue(int64_t(kSamplesPerFrame)));
    return s;
}

// Bytes inside the file's media data atoms and in its movie header.
struct FileBytes
{
    uint64_t file = 0;
    uint64_t media = 0;
    uint64_t header = 0;
};

FileBytes Measure(const std::string& path)
{
    FileBytes out;
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    out.file = uint64_t(in.tellg());
    uint64_t pos = 0;
    while (pos + 8 <= out.file)
    {
        uint8_t head[16] = {};
        in.seekg(std::streamoff(pos));
        in.read(reinterpret_cast<char*>(head), 16);
        uint64_t size =
            (uint64_t(head[0]) << 24) | (uint64_t(head[1]) << 16) | (uint64_t(head[2]) << 8) | head[3];
        uint64_t headSize = 8;
        if (size == 1)
        {
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = (size << 8) | head[i];
            headSize = 16;
        }
        else if (size == 0)
            size = out.file - pos;
        if (size < headSize)
            break;
        if (std::memcmp(head + 4, "mdat", 4) == 0)
            out.media += size - headSize;
        else if (std::memcmp(head + 4, "moov", 4) == 0)
            out.header += size;
        pos += size;
    }
    return out;
}

struct Run
{
    bool ok = false;
    double seconds = 0;
    double worstMs = 0;
    double p99Ms = 0;
    double medianMs = 0;
    // The worst latency of the frames sent once the interval has passed since the start or the last
    // checkpoint (where the server makes one, when there are checkpoints; the same frames without), and
    // how many such places there were.
    double worstAtBoundaryMs = 0;
    int boundaries = 0;
    FileBytes bytes;
};

Run Export(Server& server, const std::string& path, int frames, int width, int height, int flushInterval,
           int interval)
{
    Run run;
    WireClient& client = server.Client();
    client.SendNotification("SetQTFlushIterval", {MakeValue(int64_t(flushInterval))});
    const std::string instance = NewGuid();
    if (ReplyField(
            Reply(server, client.SendRequest(
                "StartExport", {MakeValue(instance), MakeValue(Settings(path, frames, width, height))})),
            "") != 0)
    {
        std::printf("StartExport failed\n");
        return run;
    }
    std::vector<double> latencies;
    latencies.reserve(size_t(frames));
    // The server's flush timer restarts when a checkpoint ends; the end of the slowest answer after a
    // boundary stands for that moment, so the boundaries follow the server's own.
    Clock::time_point lastBoundary = Clock::now();
    Clock::time_point slowestEnd = lastBoundary;
    double slowest = -1.0;
    int boundaryFramesLeft = 0;
    std::deque<uint64_t> audio;
    const auto begin = Clock::now();
    for (int i = 0; i < frames; ++i)
    {
        const uint64_t start = uint64_t(i) * kSamplesPerFrame;
        const std::vector<float> samples = AudioBlock(start);
        const std::string block = NewGuid();
        if (!Publish(block, samples.data(), samples.size() * sizeof(float)))
            return run;
        audio.push_back(client.SendRequest("CompressAndWriteAudio",
                                           {MakeValue(instance), MakeValue(block), MakeValue(start),
                                            MakeValue(uint64_t(kSamplesPerFrame))}));
        const std::vector<uint8_t> picture = FrameBlock(width, height, i);
        const std::string frame = NewGuid();
        if (!Publish(frame, picture.data(), picture.size()))
            return run;
        const auto sent = Clock::now();
        const uint64_t id = client.SendRequest("CompressAndWriteFrame",
                                               {MakeValue(instance), MakeValue(frame), MakeValue(uint64_t(i)),
                                                MakeValue(uint64_t(1)), MakeValue(false)});
        const int64_t result = ReplyField(Reply(server, id), "inFrameReceivedData.mExporterResultCode");
        const Clock::time_point answered = Clock::now();
        latencies.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
        // The checkpoint runs after the frame that finds the interval passed, so it delays the next request
        // or two.
        if (boundaryFramesLeft > 0)
        {
            run.worstAtBoundaryMs = std::max(run.worstAtBoundaryMs, latencies.back());
            if (latencies.back() > slowest)
            {
                slowest = latencies.back();
                slowestEnd = answered;
            }
            if (--boundaryFramesLeft == 0)
                lastBoundary = slowestEnd;
        }
        else if (std::chrono::duration<double>(answered - lastBoundary).count() >= double(interval))
        {
            boundaryFramesLeft = 3;
            slowest = -1.0;
            ++run.boundaries;
        }
        if (result != 0)
        {
            std::printf("frame %d answered %lld\n", i, static_cast<long long>(result));
            return run;
        }
        // Blocks are answered once the video has caught up with them: a few frames later at most.
        while (audio.size() > 3)
        {
            if (ReplyField(Reply(server, audio.front()), "inAudioDataReceived.mExporterResultCode") != 0)
            {
                std::printf("an audio block failed\n");
                return run;
            }
            audio.pop_front();
        }
    }
    const int64_t completed = ReplyField(
        Reply(server, client.SendRequest("ExportCompleted", {MakeValue(instance), MakeValue(int64_t(0))})),
        "inExportCompletedData.mServerResultCode");
    run.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (uint64_t id : audio)
        Reply(server, id);
    if (completed != 0)
    {
        std::printf("ExportCompleted answered %lld\n", static_cast<long long>(completed));
        return run;
    }
    std::sort(latencies.begin(), latencies.end());
    run.worstMs = latencies.back();
    run.p99Ms = latencies[latencies.size() * 99 / 100];
    run.medianMs = latencies[latencies.size() / 2];
    run.bytes = Measure(path);
    run.ok = true;
    return run;
}
} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3600;
    const int interval = argc > 2 ? std::atoi(argv[2]) : 2;
    const int width = argc > 3 ? std::atoi(argv[3]) : 160;
    const int height = argc > 4 ? std::atoi(argv[4]) : 120;
    const std::string program = argc > 5 ? argv[5] : kBuiltServer;
    if (seconds < 1 || interval < 1 || width < 16 || height < 16 || program.empty())
    {
        std::fprintf(stderr,
                     "usage: checkpoint_bench [seconds] [interval] [width] [height] [KestrelServer]\n");
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "kestrel-checkpoint-bench";
    std::filesystem::create_directories(folder);
    const int frames = seconds * kFramesPerSecond;
    std::printf("%d s of %dx%d H.264 and 48 kHz stereo 16-bit sound, checkpoints every %d s\n", seconds,
                width, height, interval);
    std::printf("%-16s %9s %11s %12s %10s %12s %9s %9s %9s %12s %11s\n", "run", "time (s)", "media (MB)",
                "header (KB)", "file/media", "other/media", "median ms", "p99 ms", "worst ms", "boundary ms",
                "boundaries");
    try
    {
        Server server(program, folder);
        for (int withCheckpoints : {1, 0})
        {
            const std::string path = (folder / (withCheckpoints ? "with.mov" : "without.mov")).string();
            std::filesystem::remove(path);
            const Run run =
                Export(server, path, frames, width, height, withCheckpoints ? interval : 0, interval);
            if (!run.ok)
                return 1;
            const double media = double(run.bytes.media);
            std::printf("%-16s %9.1f %11.1f %12.1f %10.4f %12.5f %9.2f %9.2f %9.2f %12.2f %11d\n",
                        withCheckpoints ? "checkpoints" : "no checkpoints", run.seconds, media / 1e6,
                        double(run.bytes.header) / 1e3, double(run.bytes.file) / media,
                        double(run.bytes.file - run.bytes.media - run.bytes.header) / media, run.medianMs,
                        run.p99Ms, run.worstMs, run.worstAtBoundaryMs, run.boundaries);
            std::fflush(stdout);
            std::filesystem::remove(path);
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "checkpoint_bench: %s\n", e.what());
        return 1;
    }
    std::filesystem::remove_all(folder);
    return 0;
}
