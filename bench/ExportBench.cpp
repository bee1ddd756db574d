// The same raw 1080p ARGB frames (made here once by the ffmpeg command line) exported to a QuickTime movie
// through the server and encoded by the ffmpeg command line with the same settings. Both sides are whole
// processes: each server run publishes every frame as a client does (a frame block per frame, before the
// clock starts, as ffmpeg's frames are in their file before its clock starts), then starts a server, starts
// an export, hands every frame over, completes the export and leaves; each ffmpeg run reads the raw
// frames and encodes them with the codec, pixel layout, quality and key-frame settings the server uses for
// the same export settings (ffmpeg's own default threads). Runs are interleaved, server then ffmpeg,
// several pairs; the table gives the median times and peak memory and their ratios.
// Usage: export_bench [frames, default 50] [pairs, default 5] [server program]
#include "BenchSupport.h"

#include "tarncore/Guid.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>

namespace
{
#ifdef KESTREL_SERVER_BIN
const char* const kBuiltServer = KESTREL_SERVER_BIN;
#else
const char* const kBuiltServer = "";
#endif
using namespace Bench;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int64_t kTicksPerSecond = 254016000000LL;
constexpr int kQuality = 75;       // percent, as kestrel-client asks
constexpr int kKeyFrameEvery = 25; // one a second at 25 frames a second
constexpr uint32_t kARGB = 0x41524742;
constexpr uint32_t kARGBProperties = 0x00041488;
constexpr int64_t kPMARGB = 0x08;

void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Publishes a frame block under `guid` the way a client does: written under a temporary name, then named.
bool PublishFrame(const std::string& guid, const uint8_t* pixels, size_t bytes)
{
    const std::string temporary = "/dev/shm/tether-tmp-bench-" + guid;
    const std::string final = "/dev/shm/tether-" + guid;
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const size_t size = 64 + bytes;
    bool ok = ::ftruncate(fd, off_t(size)) == 0;
    void* map = ok ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED)
    {
        ::unlink(temporary.c_str());
        return false;
    }
    auto* block = static_cast<uint8_t*>(map);
    std::memcpy(block, "FWVF", 4);
    PutLE32(block + 4, 64);
    PutLE32(block + 8, kARGB);
    PutLE32(block + 12, kARGBProperties);
    PutLE32(block + 16, kWidth);
    PutLE32(block + 20, kHeight);
    PutLE32(block + 24, kWidth * 4);
    PutLE32(block + 28, 1);
    PutLE32(block + 32, 1);
    const uint64_t dataSize = bytes;
    std::memcpy(block + 40, &dataSize, 8);
    std::memcpy(block + 64, pixels, bytes);
    ::munmap(map, size);
    ok = ::rename(temporary.c_str(), final.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

struct Case
{
    const char* name;
    uint32_t codec;
    std::string ffmpeg; // ffmpeg's encoder options for what the server makes of the same settings
};

// The raw frames, mapped.
struct RawFrames
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    int count = 0;
};

Sample ServerExport(const std::string& program, const std::filesystem::path& folder, const RawFrames& raw,
                    const Case& c, const std::string& out)
{
    Sample sample;
    std::filesystem::remove(out);
    const size_t frameBytes = size_t(kWidth) * kHeight * 4;
    // Every frame is published before the clock starts, as ffmpeg's raw frames are on disk (and in the page
    // cache) before its clock starts: the client's drawing and publishing is not the server's work.
    std::vector<std::string> frameIds;
    auto unlinkLeft = [&](size_t from)
    {
        for (size_t i = from; i < frameIds.size(); ++i)
            ::unlink(("/dev/shm/tether-" + frameIds[i]).c_str());
    };
    for (int n = 0; n < raw.count; ++n)
    {
        frameIds.push_back(tarncore::utility::Guid::CreateUnique().AsUTF8String());
        if (!PublishFrame(frameIds.back(), raw.data + size_t(n) * frameBytes, frameBytes))
        {
            std::printf("frame %d could not be published\n", n);
            frameIds.pop_back();
            unlinkLeft(0);
            return sample;
        }
    }
    const auto start = Clock::now();
    Server server(program, folder);
    Object settings;
    auto set = [&](const char* key, tarncore::serialization::ValuePtr v)
    { settings["inStartExportData." + std::string(key)] = v; };
    set("mExportMarkers", MakeValue(tarncore::serialization::Array()));
    set("mExportCaptions", MakeValue(tarncore::serialization::Array()));
    set("mFilePath", MakeValue(out));
    set("mExportVideo", MakeValue(true));
    set("mExportAudio", MakeValue(false));
    set("mExportStartTime", MakeValue(int64_t(0)));
    set("mExportEndTime", MakeValue(kTicksPerSecond / 25 * raw.count));
    set("mTicksPerSecond", MakeValue(kTicksPerSecond));
    set("mVideoCodecFourCC", MakeValue(int64_t(c.codec)));
    set("mVideoCodecQuality", MakeValue(int64_t(kQuality)));
    set("mVideoBitDepth", MakeValue(int64_t(2)));
    set("mFramewellWidth", MakeValue(int64_t(kWidth)));
    set("mFramewellHeight", MakeValue(int64_t(kHeight)));
    set("mFramewellRate", MakeValue(kTicksPerSecond / 25));
    set("mQTVideoTimescale", MakeValue(int64_t(2500)));
    set("mQTVideoSampleSize", MakeValue(int64_t(100)));
    set("mQTPixelFormat", MakeValue(int64_t(0)));
    set("mPMPixelFormat", MakeValue(kPMARGB));
    set("mPixelAspectNum", MakeValue(int64_t(1)));
    set("mPixelAspectDen", MakeValue(int64_t(1)));
    set("mDoKeyframes", MakeValue(true));
    set("mKeyframeEveryNFrames", MakeValue(int64_t(kKeyFrameEvery)));
    const bool trace = std::getenv("BENCH_TRACE") != nullptr;
    if (trace)
        std::printf("started %.3f\n", Seconds(start));
    const std::string exportId = tarncore::utility::Guid::CreateUnique().AsUTF8String();
    auto started =
        server.Value(server.Client().SendRequest("StartExport", {MakeValue(exportId), MakeValue(settings)}),
                     "StartExport");
    if (!started || AnyInteger(*started) != 0)
    {
        if (started)
            std::printf("StartExport answered %lld\n", static_cast<long long>(AnyInteger(*started)));
        unlinkLeft(0);
        return sample;
    }
    if (trace)
        std::printf("export started %.3f\n", Seconds(start));
    size_t handed = 0;
    for (; handed < frameIds.size(); ++handed)
    {
        auto received =
            server.Value(server.Client().SendRequest("CompressAndWriteFrame",
                                                     {MakeValue(exportId), MakeValue(frameIds[handed]),
                                                      MakeValue(uint64_t(handed)), MakeValue(uint64_t(1)),
                                                      MakeValue(false)}),
                         "CompressAndWriteFrame");
        const auto* record = received ? boost::any_cast<Object>(received.get()) : nullptr;
        if (!record || AnyInteger(*record->at("inFrameReceivedData.mExporterResultCode")) != 0)
        {
            std::printf("frame %zu was not taken\n", handed);
            break;
        }
    }
    if (handed < frameIds.size())
    {
        unlinkLeft(handed);
        return sample;
    }
    if (trace)
        std::printf("frames handed over %.3f\n", Seconds(start));
    auto completed = server.Value(
        server.Client().SendRequest("ExportCompleted", {MakeValue(exportId), MakeValue(int64_t(0))}),
        "ExportCompleted");
    const auto* record = completed ? boost::any_cast<Object>(completed.get()) : nullptr;
    if (!record || AnyInteger(*record->at("inExportCompletedData.mServerResultCode")) != 0)
    {
        std::printf("the export did not complete\n");
        return sample;
    }
    if (trace)
        std::printf("completed %.3f\n", Seconds(start));
    sample.peakKilobytes = PeakKilobytes(server.Pid());
    sample.ok = server.Leave();
    sample.seconds = Seconds(start);
    if (trace)
        std::printf("left %.3f\n", sample.seconds);
    return sample;
}
} // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string program = KestrelClient::FindServerProgram(argc > 3 ? argv[3] : kBuiltServer, argv[0]);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("export-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string rawPath = (dir / "frames.argb").string();
    const std::string quiet = " </dev/null";
    if (!Run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
             std::to_string(frames) + " -pix_fmt argb -f rawvideo '" + rawPath + "'" + quiet))
    {
        std::printf("ffmpeg could not make the frames\n");
        return 1;
    }
    RawFrames raw;
    raw.count = frames;
    raw.size = size_t(std::filesystem::file_size(rawPath));
    const int fd = ::open(rawPath.c_str(), O_RDONLY | O_CLOEXEC);
    void* map = fd >= 0 ? ::mmap(nullptr, raw.size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0) : MAP_FAILED;
    if (fd >= 0)
        ::close(fd);
    if (map == MAP_FAILED)
        return 1;
    raw.data = static_cast<const uint8_t*>(map);

    // What the server makes of quality 75: libavcodec's quality scale 9 (JPEG), x264's crf 13 (H.264); the
    // encoders' layouts; no B-frames (these settings do not ask to reorder frames); a key frame every 25.
    const std::string gop = " -g " + std::to_string(kKeyFrameEvery);
    const Case cases[] = {
        {"JPEG", 0x6A706567, "-c:v mjpeg -q:v 9 -pix_fmt yuvj420p"},
        {"ProRes 422", 0x6170636E, "-c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le"},
        {"ProRes 4444", 0x61703468, "-c:v prores_ks -profile:v 4 -pix_fmt yuv444p10le"},
        {"H.264", 0x61766331, "-c:v libx264 -crf 13 -bf 0 -pix_fmt yuv420p" + gop},
    };
    std::printf(
        "server: %s; %d frames of 1920x1080 ARGB, %d pairs a row; ffmpeg with its default threads\n\n",
        program.c_str(), frames, pairs);
    Table table(pairs);
    for (const Case& c : cases)
    {
        Row row;
        row.work = std::string("export ") + c.name;
        row.goal = 1.1;
        row.compareMemory = true;
        const std::string ours = (dir / "server.mov").string();
        const std::string theirs = (dir / "ffmpeg.mov").string();
        row.server = [&, c, ours] { return ServerExport(program, dir, raw, c, ours); };
        row.ffmpeg = [=]
        {
            return RunCommand(
                "ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt argb -s 1920x1080 -r 25 "
                "-i '" +
                rawPath + "' " + c.ffmpeg + " -f mov '" + theirs + "'" + quiet);
        };
        table.Measure(row);
        if (std::getenv("BENCH_KEEP") && std::filesystem::exists(ours))
            std::filesystem::copy_file(ours, std::string(std::getenv("BENCH_KEEP")) + "-" + c.name + ".mov",
                                       std::filesystem::copy_options::overwrite_existing);
        if (!std::filesystem::exists(ours))
            continue;
        // What the server wrote, beside what ffmpeg wrote: the same codec and layout.
        const std::string probe =
            "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile,"
            "pix_fmt,has_b_frames -of csv=p=0 ";
        std::printf("|   server wrote: `%s` |\n",
                    [&]
                    {
                        std::string line;
                        if (FILE* p = ::popen((probe + "'" + ours + "'").c_str(), "r"))
                        {
                            char buffer[256];
                            while (std::fgets(buffer, sizeof buffer, p))
                                line += buffer;
                            ::pclose(p);
                        }
                        while (!line.empty() && line.back() == '\n')
                            line.pop_back();
                        return line;
                    }()
                        .c_str());
    }
    ::munmap(map, raw.size);
    std::printf("\n%d rows outside their goal, %d failed\n", table.Outside(), table.Failures());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return table.Failures() ? 1 : 0;
}
