// Frames and sound fetched through the server the way a client fetches them, against the ffmpeg command line
// doing the same work. Both sides are whole processes: each server run starts a server, opens the movie,
// asks for every frame in one layout (several requests in flight, each published block taken: mapped, its
// header checked, removed), closes it and leaves; each ffmpeg run decodes the same frames and converts them
// to the same layout (ffmpeg's own default threads), writing them out as raw frames to /dev/null. Neither
// consumer reads the pixels; with BENCH_CLIENT_COPIES=1 the client copies every byte out as well, which is
// the client's own work and not the server's. Runs are interleaved, server then
// ffmpeg, several pairs; the table gives the medians and their ratio against the goal.
// Movies (made here by the ffmpeg command line): ProRes 422 HQ and H.264 at 1920x1080 and 720x486, DV, and
// ten minutes of 16-bit stereo PCM.
// Usage: server_frame_bench [frames, default 120] [pairs, default 5] [requests in flight, default 4]
//                           [server program]
#include "BenchSupport.h"

#include "Loomcraft/PixelFormats.h"
#include "tarncore/Guid.h"
#include "tarnmediatypes/PixelFormat.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>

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
namespace tmt = tarnmediatypes;

// Takes the block published under `guid` as a client does: maps it, removes its name, and checks a video
// frame block's header (`frame`) or an audio block's size. Its bytes are copied out only when
// BENCH_CLIENT_COPIES is set. The size of the data; -1 when there is no such block.
long TakeBlock(const std::string& guid, bool frame, std::vector<uint8_t>& into)
{
    static const bool copies = std::getenv("BENCH_CLIENT_COPIES") != nullptr;
    const std::string file = "/dev/shm/tether-" + guid;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ::unlink(file.c_str());
    struct stat info;
    long data = -1;
    const size_t skip = frame ? 64 : 0;
    if (::fstat(fd, &info) == 0 && size_t(info.st_size) >= skip)
    {
        const size_t size = size_t(info.st_size);
        void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED | (copies ? MAP_POPULATE : 0), fd, 0)
                         : nullptr;
        if (size == 0 || map != MAP_FAILED)
        {
            const auto* bytes = static_cast<const uint8_t*>(map);
            uint64_t declared = 0;
            if (frame)
                for (int i = 0; i < 8; ++i)
                    declared |= uint64_t(bytes[40 + i]) << (8 * i);
            const bool whole = frame ? std::memcmp(bytes, "FWVF", 4) == 0 && declared == size - skip
                                     : size % sizeof(float) == 0;
            if (whole)
            {
                data = long(size - skip);
                if (copies && size > skip)
                {
                    into.resize(size - skip);
                    std::memcpy(into.data(), bytes + skip, size - skip);
                }
            }
            if (map)
                ::munmap(map, size);
        }
    }
    ::close(fd);
    return data;
}

struct OpenedMovie
{
    std::string id;
    int64_t sampleSize = 0;
    int64_t width = 0, height = 0;
};

bool Open(Server& server, const std::string& path, OpenedMovie& out)
{
    auto value =
        server.Value(server.Client().SendRequest("OpenMovieFromFile", {MakeValue(path), MakeValue(false),
                                                                       MakeValue(false), MakeValue(false)}),
                     "OpenMovieFromFile");
    const auto* movie = value ? boost::any_cast<Object>(value.get()) : nullptr;
    if (!movie || !movie->count("MovieIdentifier") || !movie->count("MovieProperties"))
        return false;
    out.id = boost::any_cast<std::string>(*movie->at("MovieIdentifier"));
    const auto& properties = boost::any_cast<const Object&>(*movie->at("MovieProperties"));
    if (properties.count("Video"))
    {
        const auto& video = boost::any_cast<const Object&>(*properties.at("Video"));
        out.sampleSize = AnyInteger(*video.at("SampleSize"));
        out.width = AnyInteger(*video.at("Width"));
        out.height = AnyInteger(*video.at("Height"));
    }
    return true;
}

// Every one of `frames` frames of the movie in `format`, `inFlight` requests at a time.
Sample ServerFrames(const std::string& program, const std::filesystem::path& folder, const std::string& path,
                    const tmt::PixelFormat& format, int frames, int inFlight)
{
    Sample sample;
    const auto start = Clock::now();
    Server server(program, folder);
    OpenedMovie movie;
    if (!Open(server, path, movie) || movie.sampleSize <= 0)
        return sample;
    std::vector<uint8_t> buffer;
    struct Pending
    {
        uint64_t msgid;
        std::string frameId;
    };
    std::deque<Pending> pending;
    int sent = 0, received = 0;
    while (received < frames)
    {
        while (sent < frames && int(pending.size()) < inFlight)
        {
            Object pixelFormat;
            pixelFormat["fourcc"] = MakeValue(int64_t(format.fourcc));
            pixelFormat["properties"] = MakeValue(int64_t(format.properties));
            std::string frameId = tarncore::utility::Guid::CreateUnique().AsUTF8String();
            const uint64_t msgid = server.Client().SendRequest(
                "GetMovieVideo", {MakeValue(movie.id), MakeValue(frameId), MakeValue(sent * movie.sampleSize),
                                  MakeValue(pixelFormat), MakeValue(movie.width), MakeValue(movie.height)});
            pending.push_back({msgid, frameId});
            ++sent;
        }
        const Pending next = pending.front();
        pending.pop_front();
        auto value = server.Value(next.msgid, "GetMovieVideo");
        if (!value || AnyInteger(*value) != 0)
        {
            if (value)
                std::printf("GetMovieVideo answered %lld\n", static_cast<long long>(AnyInteger(*value)));
            return sample;
        }
        if (TakeBlock(next.frameId, true, buffer) < 0)
        {
            std::printf("no frame block for frame %d\n", received);
            return sample;
        }
        ++received;
    }
    if (!server.Ok(server.Client().SendRequest("CloseMovie", {MakeValue(movie.id)}), "CloseMovie"))
        return sample;
    sample.peakKilobytes = PeakKilobytes(server.Pid());
    sample.ok = server.Leave();
    sample.seconds = Seconds(start);
    return sample;
}

// The movie's sound, `length` frames of it, as float blocks, two requests in flight.
Sample ServerAudio(const std::string& program, const std::filesystem::path& folder, const std::string& path,
                   int64_t length)
{
    Sample sample;
    const auto start = Clock::now();
    Server server(program, folder);
    OpenedMovie movie;
    if (!Open(server, path, movie))
        return sample;
    std::vector<uint8_t> buffer;
    std::deque<std::pair<uint64_t, std::string>> pending;
    int64_t frames = 0;
    while (frames < length)
    {
        while (pending.size() < 2)
        {
            std::string blockId = tarncore::utility::Guid::CreateUnique().AsUTF8String();
            pending.emplace_back(
                server.Client().SendRequest("GetMovieAudio", {MakeValue(movie.id), MakeValue(blockId)}),
                blockId);
        }
        const auto next = pending.front();
        pending.pop_front();
        auto value = server.Value(next.first, "GetMovieAudio");
        if (!value || AnyInteger(*value) <= 0 || TakeBlock(next.second, false, buffer) <= 0)
            return sample;
        frames += AnyInteger(*value);
    }
    // The requests sent ahead of the end.
    for (const auto& request : pending)
    {
        server.Value(request.first, "GetMovieAudio");
        TakeBlock(request.second, false, buffer);
    }
    if (!server.Ok(server.Client().SendRequest("CloseMovie", {MakeValue(movie.id)}), "CloseMovie"))
        return sample;
    sample.peakKilobytes = PeakKilobytes(server.Pid());
    sample.ok = server.Leave();
    sample.seconds = Seconds(start);
    return sample;
}

struct Movie
{
    std::string name;
    std::string file;
    std::string arguments;
    bool tenBit;
};

struct Layout
{
    const char* name;
    tmt::PixelFormat format;
    const char* ffmpeg; // ffmpeg's output options for the same layout
    bool deep;          // only from movies decoded to more than 8 bits
};
} // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 120;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int inFlight = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
    const std::string program = KestrelClient::FindServerProgram(argc > 4 ? argv[4] : kBuiltServer, argv[0]);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("server-frame-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string quiet = " </dev/null";
    const std::string count = " -frames:v " + std::to_string(frames) + " ";

    int failures = 0;
    const bool x264 = Run("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' libx264 '");
    std::vector<Movie> movies;
    for (const char* size : {"1920x1080", "720x486"})
    {
        const std::string source = "-f lavfi -i testsrc2=size=" + std::string(size) + ":rate=24" + count;
        const std::string label = std::string(size) == "1920x1080" ? "1080p" : "720x486";
        movies.push_back({"ProRes HQ " + label, "prores-" + label + ".mov",
                          source + "-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le", true});
        movies.push_back(
            {(x264 ? "H.264 " : "MPEG-4 ") + label, "h264-" + label + ".mov",
             source + (x264 ? "-c:v libx264 -preset fast -pix_fmt yuv420p -bf 3" : "-c:v mpeg4 -bf 2 -q:v 3"),
             false});
    }
    const Layout layouts[] = {
        {"UYVY", tmt::kPixelFormat_UYVY_422_8u_709, "-pix_fmt uyvy422 -f rawvideo", false},
        {"ARGB", tmt::kPixelFormat_ARGB_4444_8u, "-pix_fmt argb -f rawvideo", false},
        {"BGRA", tmt::kPixelFormat_BGRA_4444_8u, "-pix_fmt bgra -f rawvideo", false},
        {"v210", tmt::kPixelFormat_V210_422_10u_709, "-c:v v210 -f rawvideo", false},
        // ffmpeg's nearest layout: 16-bit RGBA words (the 15-bit range is one step more on our side).
        {"AR16", LC::kPixelFormat_ARGB_4444_16u, "-pix_fmt rgba64le -f rawvideo", true},
        {"AR15", tmt::kPixelFormat_ARGB_4444_15u, "-pix_fmt rgba64le -f rawvideo", true},
    };

    std::printf(
        "server: %s; %d frames a movie, %d pairs a row, %d requests in flight; ffmpeg with its default "
        "threads\n\n",
        program.c_str(), frames, pairs, inFlight);
    std::printf("client: takes each block and checks its header%s; ffmpeg writes to /dev/null\n\n",
                std::getenv("BENCH_CLIENT_COPIES") ? ", and copies every byte out (BENCH_CLIENT_COPIES)"
                                                   : ", without reading the pixels");
    Table table(pairs);
    auto ffmpegRun = [quiet](const std::string& path, const std::string& output)
    {
        return [=]
        {
            return RunCommand("ffmpeg -nostdin -loglevel error -y -i '" + path + "' " + output +
                              " /dev/null" + quiet);
        };
    };
    for (const Movie& m : movies)
    {
        const std::string path = (dir / m.file).string();
        if (!Run("ffmpeg -nostdin -loglevel error -y " + m.arguments + " '" + path + "'" + quiet))
        {
            std::printf("| %s | ffmpeg could not make the movie | | | | |\n", m.name.c_str());
            ++failures;
            continue;
        }
        for (const Layout& l : layouts)
        {
            if (l.deep && !m.tenBit)
                continue;
            Row row;
            row.work = m.name + " to " + l.name;
            row.server = [=] { return ServerFrames(program, dir, path, l.format, frames, inFlight); };
            row.ffmpeg = ffmpegRun(path, l.ffmpeg);
            table.Measure(row);
        }
        if (m.name.rfind("ProRes", 0) == 0)
        {
            // The stored samples passed through: ffmpeg copies them out.
            Row row;
            row.work = m.name + " samples passed through";
            // 'apch' offered as its characters last to first, the lowest one '@'.
            const tmt::PixelFormat wire{tmt::MakeFourCC('h', 'c', 'p', '@'),
                                        tmt::kPixelFormatProperties_Encoded};
            row.server = [=] { return ServerFrames(program, dir, path, wire, frames, inFlight); };
            row.ffmpeg = ffmpegRun(path, "-map 0:v -c:v copy -f rawvideo");
            table.Measure(row);
        }
    }

    // DV: the stored frames are the movie's native layout.
    {
        const std::string path = (dir / "dv.mov").string();
        if (Run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=720x480:rate=30000/1001" +
                count + "-c:v dvvideo -pix_fmt yuv411p '" + path + "'" + quiet))
        {
            Row row;
            row.work = "DV 720x480 samples passed through";
            row.server = [=]
            { return ServerFrames(program, dir, path, tmt::kPixelFormat_NTSCDV25, frames, inFlight); };
            row.ffmpeg = ffmpegRun(path, "-map 0:v -c:v copy -f rawvideo");
            table.Measure(row);
        }
        else
            ++failures;
    }

    // Ten minutes of stereo PCM as float blocks; ffmpeg writes the same samples as 32-bit floats.
    {
        const std::string path = (dir / "pcm.mov").string();
        if (Run("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -f "
                "lavfi "
                "-i sine=frequency=660:sample_rate=48000 -filter_complex amerge=inputs=2 -t 600 -c:a "
                "pcm_s16le "
                "'" +
                path + "'" + quiet))
        {
            Row row;
            row.work = "10 min stereo PCM as float blocks";
            row.server = [=] { return ServerAudio(program, dir, path, 600 * 48000); };
            row.ffmpeg = ffmpegRun(path, "-vn -f f32le");
            table.Measure(row);
        }
        else
            ++failures;
    }

    std::printf("\n%d rows outside their goal, %d failed\n", table.Outside(), table.Failures() + failures);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return failures + table.Failures() ? 1 : 0;
}
