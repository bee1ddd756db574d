#pragma once
// Movies for the import tests: made at test time by the ffmpeg command line, measured by ffprobe, or
// assembled byte by byte for what ffmpeg cannot make.
#include "support/Commands.h"
#include "support/MovieBuilder.h"
#include "support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ImportTest
{
using kestreltest::Atom;
using kestreltest::AtomWriter;
using kestreltest::BuildMovie;
using kestreltest::DataRefSpec;
using kestreltest::EditSpec;
using kestreltest::MovieSpec;
using kestreltest::SampleBytes;
using kestreltest::TextItem;
using kestreltest::TimecodeDescription;
using kestreltest::TrackSpec;
using kestreltest::UserDataSpec;
using kestreltest::WriteFile;

// A temporary folder, removed with everything in it.
class TempDir : public kestreltest::TempDir
{
public:
    TempDir() : kestreltest::TempDir("kestrel-import") {}
};

using kestreltest::CommandOutput;
using kestreltest::Quoted;

// Runs `command` through the shell: its exit status, or -1 when it did not exit normally.
inline int Run(const std::string& command)
{
    return kestreltest::RunCommand(command);
}

struct FfmpegMovie
{
    const char* name;       // file name, extension included
    const char* arguments;  // between the input options and the output file
    const char* videoCodec; // the sample description's codec type
    bool hasAudio;
    bool hasTimecode;
};

// Every kind the importer must open: ProRes 422, DV NTSC, H.264, MPEG-4, MJPEG, with and without audio,
// one with a timecode track.
inline const std::vector<FfmpegMovie>& FfmpegMovies()
{
    static const std::vector<FfmpegMovie> movies = {
        {"prores.mov", "-f lavfi -i testsrc=size=320x240:rate=25 -t 0.4 -c:v prores_ks -profile:v 2", "apcn",
         false, false},
        {"dv.mov",
         "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -f lavfi -i sine=frequency=1000:sample_rate=48000 "
         "-t 0.3 "
         "-c:v dvvideo -pix_fmt yuv411p -c:a pcm_s16le",
         "dvc ", true, false},
        {"h264.mov",
         "-f lavfi -i testsrc=size=352x288:rate=30 -f lavfi -i sine=frequency=500:sample_rate=44100 -t 0.5 "
         "-c:v libx264 -pix_fmt yuv420p -c:a aac",
         "avc1", true, false},
        {"mpeg4.mp4", "-f lavfi -i testsrc=size=160x120:rate=30 -t 0.5 -c:v mpeg4", "mp4v", false, false},
        {"mjpeg.mov",
         "-f lavfi -i testsrc=size=176x144:rate=24 -t 0.5 -c:v mjpeg -pix_fmt yuvj420p -timecode 01:00:00:00",
         "jpeg", false, true},
    };
    return movies;
}

// Makes the movie in `folder`; its path, or empty when ffmpeg failed.
inline std::string MakeFfmpegMovie(const std::string& folder, const FfmpegMovie& movie)
{
    std::string path = folder + "/" + movie.name;
    std::string command = "ffmpeg -hide_banner -loglevel error -y " + std::string(movie.arguments) + " " +
                          Quoted(path) + " </dev/null";
    return Run(command) == 0 ? path : std::string();
}

struct ProbedSize
{
    int width = -1;
    int height = -1;
};

// The first video stream's width and height as ffprobe reports them.
inline ProbedSize FfprobeVideoSize(const std::string& path)
{
    std::string text =
        CommandOutput("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of "
                      "csv=p=0 " +
                      Quoted(path));
    ProbedSize size;
    if (std::sscanf(text.c_str(), "%d,%d", &size.width, &size.height) != 2)
        return ProbedSize();
    return size;
}

// The number of samples of the first video stream, as its header says.
inline long FfprobeVideoFrames(const std::string& path)
{
    std::string text =
        CommandOutput("ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of "
                      "csv=p=0 " +
                      Quoted(path));
    return std::strtol(text.c_str(), nullptr, 10);
}

inline TrackSpec VideoTrack(uint32_t id, uint32_t mediaScale, bool enabled = true)
{
    TrackSpec t;
    t.handler = "vide";
    t.trackId = id;
    t.mediaTimeScale = mediaScale;
    t.enabled = enabled;
    return t;
}

inline TrackSpec OtherTrack(const char* handler, uint32_t id, int16_t volume = 0, bool enabled = true)
{
    TrackSpec t;
    t.handler = handler;
    t.trackId = id;
    t.volume = volume;
    t.enabled = enabled;
    t.codec = std::string(handler) == "soun" ? "twos" : handler;
    return t;
}

inline std::string WriteMovie(const TempDir& folder, const std::string& name, const MovieSpec& spec)
{
    std::string path = folder.File(name);
    return WriteFile(path, BuildMovie(spec)) ? path : std::string();
}
} // namespace ImportTest
