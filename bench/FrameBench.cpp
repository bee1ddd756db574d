// Decode and convert every frame of a 1080p ProRes 422 HQ movie and a 1080p H.264 movie (both made here by
// the ffmpeg command line) into '2vuy' and 'v210' frames the way the server makes them (publishable frames
// in shared blocks), and time ffmpeg doing the same decode and conversion with the same thread count.
// Prints both times and their ratio. Usage: frame_bench [seconds of movie, default 4]
#include "Framewell/Framewell.h"
#include "Pixmill/Pixmill.h"
#include "QuickTime/ImageDecompression.h"
#include "QuickTime/MovieFile/MovieFileReader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The command goes through the shell, so pipes and redirections work and callers must quote paths
// themselves. Only exit status 0 counts as success; a command that cannot be started gives false
// too.
bool Run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// Both paths fill this in. `ok` turns true only when a path has finished, so the times of a failed
// run are partial. FFmpegPath leaves `frames` and the three parts at zero, since it sees only a
// whole process.
struct Result
{
    bool ok = false;
    double seconds = 0;
    size_t frames = 0;
    double decode = 0, create = 0, convert = 0; // parts of `seconds`
};

// Reading the movie and building the sample index happen before the clock starts; creating the
// session and handling every frame are timed. Any error returns early with `ok` still false.
Result OurPath(const std::string& path, const tarnmediatypes::PixelFormat& format, int threads)
{
    Result result;
    QTFile::MovieModel model;
    if (!QTFile::ReadMovieFile(path, model).Ok())
        return result;
    const QTFile::TrackModel* track = nullptr;
    // The four characters make the media type 'vide'. There is no break, so with several video
    // tracks the last one wins. `track` points into `model.tracks`, so `model` must stay alive and
    // unchanged while it is used.
    for (const auto& t : model.tracks)
        if (t.media.MediaType() == (uint32_t('v') << 24 | uint32_t('i') << 16 | uint32_t('d') << 8 | 'e'))
            track = &t;
    QTFile::SampleTableIndex index;
    if (!track ||
        !QTFile::SampleTableIndex::Build(track->media, std::filesystem::file_size(path), index).Ok())
        return result;
    std::vector<int64_t> times;
    // Samples are numbered from 1, so the loop includes SampleCount() itself.
    for (uint32_t n = 1; n <= index.SampleCount(); ++n)
    {
        QTFile::SampleInfo info;
        index.Sample(n, info);
        times.push_back(int64_t(info.decodeTime) + info.compositionOffset);
    }
    // Samples are listed in decode order, which differs from display order once there are
    // B-frames. For example, decode times 0, 100, 200 with offsets 100, 200, 0 give 100, 300, 200;
    // sorted, the frames are asked for as playback would, at 100, 200, 300.
    std::sort(times.begin(), times.end());

    const auto start = Clock::now();
    std::unique_ptr<QTLayer::VideoDecompressionSession> session;
    QTLayer::DecompressionOptions options;
    options.threads = threads;
    if (QTLayer::VideoDecompressionSession::Create(track->media, index, {path}, options, session) != noErr)
        return result;
    // The size comes from the first sample description and is used for every frame of the movie.
    const int width = track->media.sampleTable.descriptions[0].video.width;
    const int height = track->media.sampleTable.descriptions[0].video.height;
    const PM_PixelFormat pm = FW::BEPixelFormatToPMPixelFormat(format);
    for (int64_t t : times)
    {
        auto step = Clock::now();
        QTLayer::DecodedVideoFrame decoded;
        if (session->DecodeFrameAtTime(t, decoded) != noErr)
            return result;
        result.decode += Seconds(step);
        step = Clock::now();
        FW::VideoFrameRef frame;
        if (FW::CreateVideoFrame(frame, format, width, height, tarnmediatypes::kPixelAspectRatio_Square,
                                 false, false) != FW::kResultOK)
            return result;
        result.create += Seconds(step);
        // Getting the two interfaces counts as conversion time. Releasing the frame and the
        // decoded picture at the end of each pass falls outside all three parts, as does creating
        // the session, so the parts add up to less than `seconds`.
        step = Clock::now();
        Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
        Plinth::InterfaceRef<FrameRowBytesInterface, FrameRowBytesInterface> rows(frame);
        if (PM_ConvertPicture(decoded.picture, buffer->GetBuffer(), rows->GetRowBytes(), pm, width, height,
                              kPM_ScaleHighQuality, 4) != kPM_NoError)
            return result;
        result.convert += Seconds(step);
        ++result.frames;
    }
    result.seconds = Seconds(start);
    result.ok = true;
    return result;
}

// `path` and `output` are pasted into the command as they are, so the caller passes the path
// already in quotes. The null output discards the result, so no file writing is timed, but
// starting the process is.
Result FFmpegPath(const std::string& path, const std::string& output, int threads)
{
    Result result;
    const auto start = Clock::now();
    result.ok = Run("ffmpeg -nostdin -loglevel error -threads " + std::to_string(threads) + " -i " + path +
                    " " + output + " -f null -");
    result.seconds = Seconds(start);
    return result;
}
} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number reads as 0 and so becomes half a second.
    const double duration = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 4.0;
    // hardware_concurrency() may return 0 when the count is unknown, which becomes 1 thread; 64
    // cores become 16.
    const int threads = int(std::max(1u, std::min(16u, std::thread::hardware_concurrency())));
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("frame-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    processcoordination::InitializeClient();
    // Set before the first frame is created, so it covers every CreateVideoFrame call in OurPath.
    FW::SetCreatePublishableVideoFrames(true);

    // The spaces around the name keep libx264rgb from matching. The pipeline's status is grep's,
    // so a missing ffmpeg also gives false and selects MPEG-4 below.
    const bool x264 = Run("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' libx264 '");
    const std::string source =
        "-f lavfi -i testsrc2=size=1920x1080:rate=25 -t " + std::to_string(duration) + " ";
    struct Movie
    {
        const char* name;
        std::string args;
    };
    // The second movie has B-frames with either encoder, so its decode and display orders differ.
    const Movie movies[] = {
        {"ProRes 422 HQ 1080p", source + "-c:v prores_ks -profile:v 3"},
        {x264 ? "H.264 1080p" : "MPEG-4 1080p",
         source + (x264 ? "-c:v libx264 -preset fast -pix_fmt yuv420p -bf 3" : "-c:v mpeg4 -bf 2 -q:v 3")},
    };
    struct Target
    {
        const char* name;
        tarnmediatypes::PixelFormat format;
        const char* ffmpeg;
    };
    // Each row pairs one of our formats with the ffmpeg options for the same layout. To ffmpeg
    // v210 is a codec rather than a pixel format, hence `-c:v`.
    const Target targets[] = {
        {"2vuy", tarnmediatypes::kPixelFormat_UYVY_422_8u_709, "-pix_fmt uyvy422"},
        {"v210", tarnmediatypes::kPixelFormat_V210_422_10u_709, "-c:v v210"},
    };
    std::printf("threads: %d\n", threads);
    int failures = 0;
    for (const Movie& m : movies)
    {
        // Gives ProRes.mov, H.264.mov or, without libx264, MPEG-.mov. The memory measurement below
        // opens the first two by name, so the names must stay in step.
        const std::string path =
            (dir / (std::string(m.name).substr(0, m.name[0] == 'P' ? 6 : 5) + ".mov")).string();
        if (!Run("ffmpeg -nostdin -loglevel error -y " + m.args + " '" + path + "'"))
        {
            std::printf("%s: ffmpeg could not make the movie\n", m.name);
            ++failures;
            continue;
        }
        for (const Target& t : targets)
        {
            FFmpegPath("'" + path + "'", t.ffmpeg, threads); // warm the file cache
            const Result ours = OurPath(path, t.format, threads);
            const Result theirs = FFmpegPath("'" + path + "'", t.ffmpeg, threads);
            if (!ours.ok || !theirs.ok)
            {
                std::printf("%s -> %s: failed (ours %s, ffmpeg %s)\n", m.name, t.name,
                            ours.ok ? "ok" : "failed", theirs.ok ? "ok" : "failed");
                ++failures;
                continue;
            }
            // A ratio above 1 means our path was slower: 2.0 s against 1.6 s prints 1.25.
            std::printf("%-20s -> %s: %zu frames, ours %.3f s (decode %.3f, frames %.3f, convert %.3f), "
                        "ffmpeg %.3f s, ratio %.2f\n",
                        m.name, t.name, ours.frames, ours.seconds, ours.decode, ours.create, ours.convert,
                        theirs.seconds, ours.seconds / theirs.seconds);
        }
    }
    // Memory an open movie holds: sessions on the ProRes movie, each with one frame decoded.
    {
        auto residentBytes = []
        {
            long pages = 0, resident = 0;
            if (FILE* f = std::fopen("/proc/self/statm", "r"))
            {
                // The second field of statm is the resident size in pages; a failed read counts as
                // 0.
                if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
                    resident = 0;
                std::fclose(f);
            }
            return double(resident) * double(sysconf(_SC_PAGESIZE));
        };
        for (const char* name : {"ProRes", "H.264"})
        {
            const std::string path = (dir / (std::string(name) + ".mov")).string();
            QTFile::MovieModel model;
            QTFile::SampleTableIndex index;
            // A movie that cannot be read or indexed is skipped without counting as a failure. The
            // movies are made from a single video source, so track 0 is the video track.
            if (QTFile::ReadMovieFile(path, model).Ok() &&
                QTFile::SampleTableIndex::Build(model.tracks[0].media, std::filesystem::file_size(path),
                                                index)
                    .Ok())
                for (bool sliceOnly : {false, true})
                {
                    const double before = residentBytes();
                    // Declared inside the loop, so the sessions of one threading mode are gone
                    // before the next baseline is taken, while `model` and `index` outlive them.
                    std::vector<std::unique_ptr<QTLayer::VideoDecompressionSession>> sessions(10);
                    QTLayer::DecompressionOptions options;
                    options.threads = threads;
                    options.sliceThreadsOnly = sliceOnly;
                    for (auto& s : sessions)
                    {
                        QTLayer::DecodedVideoFrame decoded;
                        // The `||` stops at a failed Create, so DecodeSample is never called on a
                        // session that was not made. `decoded` is released on each pass, leaving
                        // only what the sessions hold.
                        if (QTLayer::VideoDecompressionSession::Create(model.tracks[0].media, index, {path},
                                                                       options, s) != noErr ||
                            s->DecodeSample(1, decoded) != noErr)
                            ++failures;
                    }
                    // Must print while the sessions are still alive. The 10 is the number of
                    // sessions: growth of 500 MiB prints as 50.0.
                    std::printf("memory per open 1080p %s movie, one frame decoded (%s): %.1f MiB\n", name,
                                sliceOnly ? "slice threads only" : "default threads",
                                (residentBytes() - before) / 10 / 1048576.0);
                }
        }
    }
    // By here all sessions and frames have gone out of scope.
    processcoordination::UninitializeClient();
    std::error_code ignored;
    // With the error code, a failed clean-up neither throws nor changes the exit status.
    std::filesystem::remove_all(dir, ignored);
    return failures == 0 ? 0 : 1;
}
