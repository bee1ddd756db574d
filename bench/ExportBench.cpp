// A 1080p movie (made here by the ffmpeg command line) exported again through the server by kestrel-client —
// every frame fetched from the server as ARGB and handed back to an export, the sound with it — against the
// ffmpeg command line transcoding the same movie to the same codecs with the same thread count.
// Usage: export_bench [seconds of movie, default 8] [kestrel-client program] [server program]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
#ifdef KESTREL_CLIENT_BIN
const char* const kBuiltClient = KESTREL_CLIENT_BIN;
#else
const char* const kBuiltClient = "";
#endif
#ifdef KESTREL_SERVER_BIN
const char* const kBuiltServer = KESTREL_SERVER_BIN;
#else
const char* const kBuiltServer = "";
#endif

double TimeOf(const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
    {
        std::fprintf(stderr, "export_bench: failed: %s\n", command.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
    const std::string client = argc > 2 ? argv[2] : kBuiltClient;
    const std::string server = argc > 3 ? argv[3] : kBuiltServer;
    if (seconds < 1 || client.empty() || server.empty())
    {
        std::fprintf(stderr, "usage: export_bench [seconds] [kestrel-client] [KestrelServer]\n");
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "kestrel-export-bench";
    std::filesystem::create_directories(folder);
    const std::string source = (folder / "source.mov").string();
    const std::string quiet = " >/dev/null 2>&1 </dev/null";
    TimeOf("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
           "sine=frequency=440:sample_rate="
           "48000 -t " +
           std::to_string(seconds) + " -c:v mpeg4 -q:v 3 -c:a pcm_s16le '" + source + "'" + quiet);

    struct Case
    {
        const char* code;
        const char* ffmpegVideo;
    };
    const Case cases[] = {{"apcn", "-c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le"},
                          {"jpeg", "-c:v mjpeg -q:v 3 -pix_fmt yuvj422p"}};
    std::printf("%-6s %12s %12s %8s\n", "codec", "server (s)", "ffmpeg (s)", "ratio");
    for (const Case& c : cases)
    {
        const std::string ours = (folder / (std::string("server-") + c.code + ".mov")).string();
        const std::string theirs = (folder / (std::string("ffmpeg-") + c.code + ".mov")).string();
        std::filesystem::remove(ours);
        const double server_s = TimeOf("'" + client + "' --server '" + server + "' export '" + source +
                                       "' --codec " + c.code + " --out '" + ours + "'" + quiet);
        const double ffmpeg_s = TimeOf("ffmpeg -v error -y -i '" + source + "' " + c.ffmpegVideo +
                                       " -c:a pcm_s16le '" + theirs + "'" + quiet);
        std::printf("%-6s %12.2f %12.2f %8.2f\n", c.code, server_s, ffmpeg_s, server_s / ffmpeg_s);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
