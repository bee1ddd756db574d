// Every frame of a 1080p ProRes 422 HQ movie and a 1080p H.264 movie (both made here by the ffmpeg command
// line) fetched through a running server as '2vuy' and as 'v210', the way a client fetches them: requests
// over the socket with several in flight, each published frame block mapped, read and removed. Timed
// against ffmpeg decoding and converting the same frames to the same layout with the same thread count.
// Then the server's resident memory with one and with twenty open movies.
// Usage: server_frame_bench [frames, default 120] [requests in flight, default 4] [server program]
#include "kestrel-client/LinkManagerStub.h"
#include "kestrel-client/ServerProcess.h"
#include "kestrel-client/WireClient.h"
#include "tarncore/Guid.h"
#include "tarnmediatypes/PixelFormat.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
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
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

bool Run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

int64_t AnyInteger(const boost::any& value)
{
    if (const auto* u = boost::any_cast<uint64_t>(&value))
        return int64_t(*u);
    if (const auto* s = boost::any_cast<int64_t>(&value))
        return *s;
    return -1000;
}

// The server, with a link manager of our own, and one connection to it.
class Server
{
public:
    explicit Server(const std::string& program, const std::filesystem::path& folder)
    {
        KestrelClient::ProcessOptions process;
        process.program = program;
        process.arguments = {"server-frame-bench " + std::to_string(getpid())};
        process.stderrPath = (folder / "server.log").string();
        process.stdoutToStderr = true;
        std::filesystem::create_directories(folder / "config");
        process.environment["XDG_CONFIG_HOME"] = (folder / "config").string();
        process.environment[KestrelClient::kManagerAddressVariable] = mManager.GetAddress();
        mProcess = std::make_unique<KestrelClient::ServerProcess>(process);
        const auto deadline = Clock::now() + 10s;
        std::optional<KestrelClient::ListeningEndpoint> endpoint;
        while (!(endpoint = KestrelClient::FindListeningLine(mProcess->ReadCapturedStderr())) &&
               !mProcess->HasExited() && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (!endpoint)
            throw std::runtime_error("the server did not start listening; it " + mProcess->DescribeExit());
        mClient = std::make_unique<WireClient>(endpoint->address, endpoint->port);
    }

    WireClient& Client() { return *mClient; }
    int Pid() const { return mProcess->GetPid(); }

    // The reply's "value", or nullptr (with a message printed) for anything else.
    boost::shared_ptr<boost::any> Value(uint64_t msgid, const char* what)
    {
        auto read = mClient->ReadResponse(msgid, 60s);
        if (read.status != WireClient::ReadStatus::Message)
        {
            std::printf("%s: no reply (%s)\n", what, read.problem.c_str());
            return nullptr;
        }
        if (!read.message.errorIsNil)
        {
            std::printf("%s: error %s\n", what, DescribeValue(read.message.error).c_str());
            return nullptr;
        }
        const auto* object = boost::any_cast<Object>(&read.message.result);
        if (!object || !object->count("value"))
        {
            std::printf("%s: answered %s\n", what, DescribeValue(read.message.result).c_str());
            return nullptr;
        }
        return object->at("value");
    }

    // Closes a movie; the server answers a plain OK.
    void Close(const std::string& movie)
    {
        auto read = mClient->ReadResponse(mClient->SendRequest("CloseMovie", {MakeValue(movie)}), 60s);
        if (read.status != WireClient::ReadStatus::Message || !read.message.errorIsNil)
            std::printf("CloseMovie: failed (%s)\n", read.problem.c_str());
    }

    // Opens a movie; its identifier and its frame duration in movie time.
    bool Open(const std::string& path, std::string& outMovie, int64_t& outSampleSize)
    {
        auto value = Value(mClient->SendRequest("OpenMovieFromFile", {MakeValue(path), MakeValue(false),
                                                                      MakeValue(false), MakeValue(false)}),
                           "OpenMovieFromFile");
        const auto* movie = value ? boost::any_cast<Object>(value.get()) : nullptr;
        if (!movie || !movie->count("MovieIdentifier") || !movie->count("MovieProperties"))
            return false;
        outMovie = boost::any_cast<std::string>(*movie->at("MovieIdentifier"));
        const auto& properties = boost::any_cast<const Object&>(*movie->at("MovieProperties"));
        const auto& video = boost::any_cast<const Object&>(*properties.at("Video"));
        outSampleSize = AnyInteger(*video.at("SampleSize"));
        return outSampleSize > 0;
    }

    uint64_t SendFrameRequest(const std::string& movie, const std::string& frameId, int64_t time,
                              const tarnmediatypes::PixelFormat& format)
    {
        Object pixelFormat;
        pixelFormat["fourcc"] = MakeValue(int64_t(format.fourcc));
        pixelFormat["properties"] = MakeValue(int64_t(format.properties));
        return mClient->SendRequest("GetMovieVideo", {MakeValue(movie), MakeValue(frameId), MakeValue(time),
                                                      MakeValue(pixelFormat), MakeValue(int64_t(1920)),
                                                      MakeValue(int64_t(1080))});
    }

private:
    KestrelClient::LinkManagerStub mManager;
    std::unique_ptr<KestrelClient::ServerProcess> mProcess;
    std::unique_ptr<WireClient> mClient;
};

// Maps the block published under `guid`, copies its frame data out as a client would, and removes it.
// The number of data bytes, or 0 when there is no frame block.
size_t TakeBlock(const std::string& guid, std::vector<uint8_t>& into)
{
    const std::string file = "/dev/shm/tether-" + guid;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ::unlink(file.c_str());
    struct stat info;
    size_t size = 0;
    if (::fstat(fd, &info) == 0 && info.st_size >= 64)
    {
        void* map = ::mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (map != MAP_FAILED)
        {
            const auto* bytes = static_cast<const uint8_t*>(map);
            uint64_t dataSize = 0;
            std::memcpy(&dataSize, bytes + 40, sizeof dataSize); // little-endian on this platform
            if (std::memcmp(bytes, "FWVF", 4) == 0 && dataSize <= uint64_t(info.st_size) - 64)
            {
                size = size_t(dataSize);
                into.resize(size);
                std::memcpy(into.data(), bytes + 64, size);
            }
            ::munmap(map, size_t(info.st_size));
        }
    }
    ::close(fd);
    return size;
}

struct Result
{
    bool ok = false;
    double seconds = 0;
    int frames = 0;
};

Result ServerPath(Server& server, const std::string& path, const tarnmediatypes::PixelFormat& format,
                  int frames, int inFlight)
{
    Result result;
    std::string movie;
    int64_t sampleSize = 0;
    if (!server.Open(path, movie, sampleSize))
        return result;
    std::vector<uint8_t> buffer;
    struct Pending
    {
        uint64_t msgid;
        std::string frameId;
    };
    std::deque<Pending> pending;
    const auto start = Clock::now();
    int sent = 0;
    while (sent < frames || !pending.empty())
    {
        while (sent < frames && int(pending.size()) < inFlight)
        {
            std::string frameId = tarncore::utility::Guid::CreateUnique().AsUTF8String();
            pending.push_back({server.SendFrameRequest(movie, frameId, sent * sampleSize, format), frameId});
            ++sent;
        }
        Pending next = pending.front();
        pending.pop_front();
        auto value = server.Value(next.msgid, "GetMovieVideo");
        if (!value || AnyInteger(*value) != 0)
        {
            if (value)
                std::printf("GetMovieVideo answered %lld\n", static_cast<long long>(AnyInteger(*value)));
            return result;
        }
        if (TakeBlock(next.frameId, buffer) == 0)
        {
            std::printf("no frame block for frame %d\n", result.frames);
            return result;
        }
        ++result.frames;
    }
    result.seconds = Seconds(start);
    server.Close(movie);
    result.ok = true;
    return result;
}

Result FFmpegPath(const std::string& path, const std::string& output, int threads)
{
    Result result;
    const auto start = Clock::now();
    result.ok = Run("ffmpeg -nostdin -loglevel error -threads " + std::to_string(threads) + " -i '" + path +
                    "' " + output + " -f null -");
    result.seconds = Seconds(start);
    return result;
}

// The process's resident set in kB (VmRSS), or -1.
long ResidentKilobytes(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}
} // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 120;
    const int inFlight = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const std::string program = KestrelClient::FindServerProgram(argc > 3 ? argv[3] : kBuiltServer, argv[0]);
    // The server decodes with one thread per core, at most 16; ffmpeg gets the same.
    const int threads = int(std::max(1u, std::min(16u, std::thread::hardware_concurrency())));
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("server-frame-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    int failures = 0;
    try
    {
        Server server(program, dir);
        const bool x264 = Run("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' libx264 '");
        const std::string source =
            "-f lavfi -i testsrc2=size=1920x1080:rate=24 -frames:v " + std::to_string(frames) + " ";
        struct Movie
        {
            const char* name;
            const char* file;
            std::string args;
        };
        const Movie movies[] = {
            {"ProRes 422 HQ 1080p", "prores.mov", source + "-c:v prores_ks -profile:v 3"},
            {x264 ? "H.264 1080p" : "MPEG-4 1080p", "h264.mov",
             source +
                 (x264 ? "-c:v libx264 -preset fast -pix_fmt yuv420p -bf 3" : "-c:v mpeg4 -bf 2 -q:v 3")},
        };
        struct Target
        {
            const char* name;
            tarnmediatypes::PixelFormat format;
            const char* ffmpeg;
        };
        const Target targets[] = {
            {"2vuy", tarnmediatypes::kPixelFormat_UYVY_422_8u_709, "-pix_fmt uyvy422"},
            {"v210", tarnmediatypes::kPixelFormat_V210_422_10u_709, "-c:v v210"},
        };
        std::printf("threads: %d, requests in flight: %d, server pid %d\n", threads, inFlight, server.Pid());
        std::string proresPath;
        for (const Movie& m : movies)
        {
            const std::string path = (dir / m.file).string();
            if (!Run("ffmpeg -nostdin -loglevel error -y " + m.args + " '" + path + "'"))
            {
                std::printf("%s: ffmpeg could not make the movie\n", m.name);
                ++failures;
                continue;
            }
            if (proresPath.empty())
                proresPath = path;
            for (const Target& t : targets)
            {
                FFmpegPath(path, t.ffmpeg, threads); // warm the file cache
                const Result ours = ServerPath(server, path, t.format, frames, inFlight);
                const Result theirs = FFmpegPath(path, t.ffmpeg, threads);
                if (!ours.ok || !theirs.ok)
                {
                    std::printf("%s -> %s: failed (server %s, ffmpeg %s)\n", m.name, t.name,
                                ours.ok ? "ok" : "failed", theirs.ok ? "ok" : "failed");
                    ++failures;
                    continue;
                }
                std::printf("%-20s -> %s: %d frames, server %.3f s (%.1f fps), ffmpeg %.3f s (%.1f fps), "
                            "ratio %.2f\n",
                            m.name, t.name, ours.frames, ours.seconds, ours.frames / ours.seconds,
                            theirs.seconds, frames / theirs.seconds, ours.seconds / theirs.seconds);
            }
        }

        // Memory an open movie holds: the ProRes movie opened again and again, each with a frame drawn.
        if (!proresPath.empty())
        {
            std::vector<std::string> open;
            std::vector<uint8_t> buffer;
            long one = -1, twenty = -1;
            const long before = ResidentKilobytes(server.Pid());
            for (int n = 1; n <= 20; ++n)
            {
                std::string movie;
                int64_t sampleSize = 0;
                if (!server.Open(proresPath, movie, sampleSize))
                    break;
                open.push_back(movie);
                const std::string frameId = tarncore::utility::Guid::CreateUnique().AsUTF8String();
                server.Value(
                    server.SendFrameRequest(movie, frameId, 0, tarnmediatypes::kPixelFormat_UYVY_422_8u_709),
                    "GetMovieVideo");
                TakeBlock(frameId, buffer);
                if (n == 1)
                    one = ResidentKilobytes(server.Pid());
                if (n == 20)
                    twenty = ResidentKilobytes(server.Pid());
            }
            if (one > 0 && twenty > 0)
                std::printf("server resident memory: %ld kB with no movie open, %ld kB with 1 open movie, "
                            "%ld kB with 20: %.1f MB per open movie\n",
                            before, one, twenty, double(twenty - one) / 19.0 / 1024.0);
            else
            {
                std::printf("memory per open movie: could not open 20 movies\n");
                ++failures;
            }
            for (const auto& movie : open)
                server.Close(movie);
        }
    }
    catch (const std::exception& e)
    {
        std::printf("%s\n", e.what());
        ++failures;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return failures ? 1 : 0;
}
