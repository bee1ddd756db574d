// Movies in the forms real files take, opened over the socket: one row per movie made by the ffmpeg command
// line (containers, codecs, GOP structures, frame rates with the time bases real muxers write, channel
// counts, fragmented and cut-short files). For each: the properties against ffprobe, which of ffmpeg's own
// decoded frames every frame slot serves, and the audio sample for sample against ffmpeg's decode.
#include "MovieFixtures.h"
#include "MovieSession.h"
#include "ServerHarness.h"

#include "tarncore/Guid.h"
#include "tarnmediatypes/PixelFormat.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>

namespace KestrelE2E
{
namespace
{
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
namespace wire = tarnmarshal::wire;
namespace tmt = tarnmediatypes;
using ImportTest::CommandOutput;
using ImportTest::Quoted;

using MovieCorpus = ServerProcessTest;

// What is done to the file after ffmpeg wrote it.
enum class Mangle
{
    None,
    AviTimeBase333667, // the video stream header says 333667/10000000, as capture tools write it
    AviTimeBase33367,  // 33367/1000000
    CutMediaShort,     // the media data ends early; the movie atom (written first) is intact
    // An MPEG stream's second sequence header is made a reserved code: its group starts without one.
    SecondSequenceHeaderLost,
    TurnQuarter,       // the video track's matrix turns it a quarter clockwise, as phones record upright
};

struct CorpusRow
{
    const char* name; // the file name; its extension picks the container
    const char* make; // ffmpeg's inputs and output options
    Mangle mangle;
    bool native;      // the stored sample is handed out as it is
    double tolerance; // audio: how far a sample may be from ffmpeg's decode (0: to the bit)
    size_t slack;     // audio: frames the length may differ by
    // Not served right yet: what is wrong. Such a row runs only with KESTREL_CORPUS_PENDING set.
    const char* pending = nullptr;
    bool passThrough = false; // the stored sample is offered as a pass-through format as well
    // The container times its sound against its pictures (Windows Media, MPEG program streams): the movie
    // starts with its first picture, and its sound is ffmpeg's decode placed at the time ffprobe gives the
    // first decoded sound frame after the first picture (earlier sound, an encoder's priming, is cut).
    bool soundByTime = false;
    // Where the movie does not show one picture per slot (frames dropped, video that starts late or ends
    // early): ffmpeg's frame each slot of the movie's duration serves, -1 for none (a black picture).
    const char* slots = nullptr;
};

// Pictures: testsrc2 changes in every frame. Sounds: a tone of its own per channel.
#define PICTURE(size, rate) "-f lavfi -i testsrc2=size=" size ":rate=" rate " "
#define TONES1 "-f lavfi -i aevalsrc='0.5*sin(440*2*PI*t)':s=48000:d=1 "
#define TONES2 "-f lavfi -i aevalsrc='0.5*sin(440*2*PI*t)|0.5*sin(550*2*PI*t)':s=48000:d=1 "
#define TONES6                                                                                               \
    "-f lavfi -i "                                                                                           \
    "aevalsrc='0.4*sin(440*2*PI*t)|0.4*sin(550*2*PI*t)|0.4*sin(660*2*PI*t)|0.4*sin(70*2*PI*t)|0.4*sin(880*"  \
    "2*"                                                                                                     \
    "PI*t)|0.4*sin(990*2*PI*t)':s=48000:d=1:c=5.1 "
#define TONES8                                                                                               \
    "-f lavfi -i "                                                                                           \
    "aevalsrc='0.3*sin(440*2*PI*t)|0.3*sin(550*2*PI*t)|0.3*sin(660*2*PI*t)|0.3*sin(70*2*PI*t)|0.3*sin(880*"  \
    "2*"                                                                                                     \
    "PI*t)|0.3*sin(990*2*PI*t)|0.3*sin(1100*2*PI*t)|0.3*sin(1210*2*PI*t)':s=48000:d=1:c=7.1 "
#define X264 "-c:v libx264 -crf 16 -pix_fmt yuv420p "

const std::vector<CorpusRow>& Rows()
{
    static const std::vector<CorpusRow> rows = {
        // What was right before: QuickTime movies.
        {"h264-pyramid.mov",
         PICTURE("96x64", "24000/1001") TONES2 "-t 1 " X264
                                               "-bf 3 -b_strategy 2 -x264-params b-pyramid=normal -c:a aac",
         Mangle::None, false, 1e-5, 1024},
        {"hevc-hvc1.mov",
         PICTURE("96x64", "25") "-t 1 -c:v libx265 -x265-params log-level=none:bframes=3 -tag:v hvc1",
         Mangle::None, false, 0, 0},
        {"prores4444.mov", PICTURE("96x64", "30") "-t 0.5 -c:v prores_ks -profile:v 4 -pix_fmt yuva444p10le",
         Mangle::None, false, 0, 0},
        {"pcm8.mov", PICTURE("96x64", "25") TONES8 "-t 1 -c:v mjpeg -q:v 2 -c:a pcm_s24le", Mangle::None,
         false, 0, 0},
        {"alac.mov", PICTURE("96x64", "50") TONES2 "-t 0.6 -c:v mjpeg -q:v 2 -c:a alac", Mangle::None, false,
         0, 0},
        {"dv.mov",
         PICTURE("720x480", "30000/1001") TONES2 "-frames:v 10 -c:v dvvideo -pix_fmt yuv411p -c:a pcm_s16le",
         Mangle::None, true, 0, 0},
        {"prores-2997.mov", PICTURE("96x64", "30000/1001") "-frames:v 10 -c:v prores_ks -profile:v 2",
         Mangle::None, false, 0, 0, nullptr, true},
        {"v210-5994.mov", PICTURE("96x64", "60000/1001") "-frames:v 12 -c:v v210", Mangle::None, true, 0, 0},
        // MPEG-4 files: P-only, B-frames, open GOP, in-band parameter sets, 5.1 and 7.1 and mono.
        {"h264-ponly.mp4", PICTURE("96x64", "30") TONES1 "-t 1 " X264 "-bf 0 -c:a aac", Mangle::None, false,
         1e-5, 1024},
        {"h264-aac51.mp4", PICTURE("96x64", "30000/1001") TONES6 "-t 1 " X264 "-bf 2 -c:a aac -b:a 256k",
         Mangle::None, false, 1e-5, 1024},
        {"h264-ac3-51.mp4", PICTURE("96x64", "25") TONES6 "-t 1 " X264 "-bf 2 -c:a ac3", Mangle::None, false,
         1e-5, 1536},
        {"eac3-51.mp4", PICTURE("96x64", "25") TONES6 "-t 1 " X264 "-c:a eac3", Mangle::None, false, 1e-5,
         1536},
        {"aac71.m4a", TONES8 "-c:a aac -b:a 384k", Mangle::None, false, 1e-5, 1024},
        {"aac-mono.m4a", TONES1 "-c:a aac", Mangle::None, false, 1e-5, 1024},
        {"h264-opengop.mp4",
         PICTURE("96x64", "60000/1001") "-t 1 " X264 "-bf 2 -g 12 -x264-params open-gop=1", Mangle::None,
         false, 0, 0},
        {"h264-avc3.mp4", PICTURE("96x64", "25") "-t 1 " X264 "-bf 2 -tag:v avc3", Mangle::None, false, 0, 0},
        {"hevc-hev1.mp4",
         PICTURE("96x64", "25") "-t 1 -c:v libx265 -x265-params log-level=none:bframes=2 -tag:v hev1",
         Mangle::None, false, 0, 0},
        {"h264-fragmented.mp4",
         PICTURE("96x64", "25") "-t 1 " X264 "-bf 2 -g 10 -movflags frag_keyframe+empty_moov", Mangle::None,
         false, 0, 0},
        {"h264-fragmented.mov",
         PICTURE("96x64", "30000/1001") "-t 1 " X264
                                        "-bf 2 -g 10 -movflags frag_keyframe+empty_moov+default_base_moof",
         Mangle::None, false, 0, 0},
        {"aac-fragmented.m4a", TONES6 "-c:a aac -movflags frag_keyframe+empty_moov -frag_duration 200000",
         Mangle::None, false, 1e-5, 1024},
        {"pcm-fragmented.mov",
         TONES2 "-c:a pcm_s24le -movflags frag_keyframe+empty_moov -frag_duration 200000", Mangle::None,
         false, 0, 0},
        {"h264-cut-short.mp4", PICTURE("96x64", "25") "-t 2 " X264 "-bf 2 -movflags faststart",
         Mangle::CutMediaShort, false, 0, 0},
        {"par-6-5.mp4", PICTURE("96x64", "25") "-t 0.4 " X264 "-vf setsar=6/5", Mangle::None, false, 0, 0},
        {"par-16-15.mp4", PICTURE("96x64", "25") "-t 0.4 " X264 "-vf setsar=16/15", Mangle::None, false, 0,
         0},
        // Millisecond time scales, as remuxes from Matroska and WebM write them.
        {"ms-2997.mov", PICTURE("96x64", "30000/1001") "-t 1 " X264 "-bf 2 -video_track_timescale 1000",
         Mangle::None, false, 0, 0},
        {"ms-2997-long.mp4", PICTURE("96x64", "30000/1001") "-t 10 " X264 "-bf 2 -video_track_timescale 1000",
         Mangle::None, false, 0, 0},
        {"ms-23976.mp4", PICTURE("96x64", "24000/1001") "-t 1 " X264 "-bf 2 -video_track_timescale 1000",
         Mangle::None, false, 0, 0},
        {"ms-5994.mov", PICTURE("96x64", "60000/1001") "-t 1 -c:v mjpeg -q:v 2 -video_track_timescale 1000",
         Mangle::None, false, 0, 0},
        {"ts90k-2997.mp4", PICTURE("96x64", "30000/1001") "-t 1 " X264 "-bf 2 -video_track_timescale 90000",
         Mangle::None, false, 0, 0},
        {"ts600-2997.mov", PICTURE("96x64", "30000/1001") "-t 1 " X264 "-bf 2 -video_track_timescale 600",
         Mangle::None, false, 0, 0},
        {"ts600-23976.mov",
         PICTURE("96x64", "24000/1001") "-t 1 -c:v mjpeg -q:v 2 -video_track_timescale 600", Mangle::None,
         false, 0, 0},
        {"ts600-5994.mov", PICTURE("96x64", "60000/1001") "-t 1 -c:v mjpeg -q:v 2 -video_track_timescale 600",
         Mangle::None, false, 0, 0},
        {"opus51.mp4", TONES6 "-c:a libopus -b:a 256k", Mangle::None, false, 1e-5, 960},
        {"ac3.mov", PICTURE("96x64", "25") TONES6 "-t 1 -c:v mjpeg -c:a ac3", Mangle::None, false, 1e-5,
         1536},
        // AVI: intra-only, B-frames, pyramids, 29.97 in the time bases capture tools write.
        {"mjpeg.avi", PICTURE("96x64", "25") TONES2 "-t 1 -c:v mjpeg -q:v 2 -c:a pcm_s16le", Mangle::None,
         false, 0, 0},
        {"mjpeg-mp2.avi", PICTURE("96x64", "25") TONES2 "-t 1 -c:v mjpeg -q:v 2 -c:a mp2", Mangle::None,
         false, 1e-5, 1152},
        {"h264-ponly.avi", PICTURE("96x64", "24000/1001") "-t 1 " X264 "-bf 0", Mangle::None, false, 0, 0},
        {"h264-bframes.avi", PICTURE("96x64", "25") "-t 1 " X264 "-bf 2", Mangle::None, false, 0, 0},
        {"h264-pyramid.avi", PICTURE("96x64", "25") "-t 1 " X264 "-bf 3 -x264-params b-pyramid=normal",
         Mangle::None, false, 0, 0},
        {"h264-short-gops.avi", PICTURE("96x64", "25") "-t 1 " X264 "-bf 2 -g 8 -sc_threshold 0",
         Mangle::None, false, 0, 0},
        {"h264-opengop.avi",
         PICTURE("96x64", "30000/1001") "-t 1 " X264
                                        "-bf 3 -g 9 -sc_threshold 0 -x264-params open-gop=1:b-pyramid=normal",
         Mangle::None, false, 0, 0},
        {"mpeg4-bframes.avi", PICTURE("96x64", "25") "-t 1 -c:v mpeg4 -q:v 2 -bf 2", Mangle::None, false, 0,
         0},
        {"ntsc-333667.avi", PICTURE("96x64", "30000/1001") "-t 1 -c:v mjpeg -q:v 2",
         Mangle::AviTimeBase333667, false, 0, 0},
        {"ntsc-33367.avi", PICTURE("96x64", "30000/1001") "-t 1 -c:v mjpeg -q:v 2", Mangle::AviTimeBase33367,
         false, 0, 0},
        // Pictures in the depths, samplings, ranges and odd sizes cameras and tools write; alpha; a display
        // matrix; pixel aspect in 'pasp'; 50 and 60 fps; groups of pictures of one and two.
        {"h264-high10.mov", PICTURE("96x64", "25") "-t 1 -c:v libx264 -crf 16 -pix_fmt yuv420p10le",
         Mangle::None, false, 0, 0},
        {"h264-422.mp4", PICTURE("96x64", "25") "-t 1 -c:v libx264 -crf 16 -pix_fmt yuv422p", Mangle::None,
         false, 0, 0},
        {"h264-444.mov", PICTURE("96x64", "25") "-t 1 -c:v libx264 -crf 16 -pix_fmt yuv444p", Mangle::None,
         false, 0, 0},
        {"h264-fullrange.mp4", PICTURE("96x64", "25") "-t 1 -c:v libx264 -crf 16 -pix_fmt yuvj420p",
         Mangle::None, false, 0, 0},
        {"hevc-main10.mp4",
         PICTURE("96x64",
                 "25") "-t 1 -c:v libx265 -x265-params log-level=none -pix_fmt yuv420p10le -tag:v hvc1",
         Mangle::None, false, 0, 0},
        {"mjpeg-odd.mov", PICTURE("320x240", "25") "-t 0.4 -vf crop=317:239:0:0 -c:v mjpeg -q:v 2",
         Mangle::None, false, 0, 0},
        {"mjpeg-odd.avi", PICTURE("320x240", "25") "-t 0.4 -vf crop=317:239:0:0 -c:v mjpeg -q:v 2",
         Mangle::None, false, 0, 0},
        {"png-odd.mov", PICTURE("320x240", "25") "-t 0.4 -vf crop=317:239:0:0 -c:v png", Mangle::None, false,
         0, 0},
        {"prores-odd.mov", PICTURE("320x240", "25") "-t 0.4 -vf crop=317:239:0:0 -c:v prores_ks",
         Mangle::None, false, 0, 0},
        {"h264-444-odd.mp4",
         PICTURE("320x240", "25") "-t 0.4 -vf crop=317:239:0:0 -c:v libx264 -pix_fmt yuv444p", Mangle::None,
         false, 0, 0},
        {"qtrle-odd.mov", PICTURE("320x240", "25") "-t 0.4 -vf crop=317:239:0:0 -c:v qtrle", Mangle::None,
         false, 0, 0},
        {"png-alpha.mov", PICTURE("96x64", "25") "-t 0.4 -c:v png -pix_fmt rgba", Mangle::None, false, 0, 0},
        {"qtrle-alpha.mov", PICTURE("96x64", "25") "-t 0.4 -c:v qtrle -pix_fmt argb", Mangle::None, false, 0,
         0},
        {"mjpeg422.mov", PICTURE("96x64", "25") "-t 0.4 -c:v mjpeg -q:v 2 -pix_fmt yuvj422p", Mangle::None,
         false, 0, 0},
        {"prores-pasp.mov", PICTURE("96x64", "30000/1001") "-frames:v 3 -vf setsar=4/3 -c:v prores_ks",
         Mangle::None, false, 0, 0},
        {"h264-60.mp4", PICTURE("96x64", "60") "-t 1 " X264 "-bf 2", Mangle::None, false, 0, 0},
        {"h264-50.mov", PICTURE("96x64", "50") "-t 1 " X264 "-bf 2", Mangle::None, false, 0, 0},
        {"h264-gop1.mp4", PICTURE("96x64", "25") "-t 1 " X264 "-g 1", Mangle::None, false, 0, 0},
        {"h264-gop2.mp4", PICTURE("96x64", "25") "-t 1 " X264 "-g 2 -bf 1", Mangle::None, false, 0, 0},
        // Sound alone in every PCM form; MP3 in QuickTime and in MPEG-4 ('mp4a' naming MPEG-1 sound);
        // timecode.
        {"pcm24.mov", TONES2 "-c:a pcm_s24le", Mangle::None, false, 0, 0},
        {"pcm32.mov", TONES2 "-c:a pcm_s32le", Mangle::None, false, 0, 0},
        {"f32.mov", TONES2 "-c:a pcm_f32le", Mangle::None, false, 0, 0},
        {"f64.mov", TONES2 "-c:a pcm_f64le", Mangle::None, false, 0, 0},
        {"u8.mov", TONES2 "-c:a pcm_u8", Mangle::None, false, 0, 0},
        {"s16be.mov", TONES2 "-c:a pcm_s16be", Mangle::None, false, 0, 0},
        {"mono96k.mov", "-f lavfi -i aevalsrc='0.5*sin(440*2*PI*t)':s=96000:d=1 -c:a pcm_s24le", Mangle::None,
         false, 0, 0},
        {"mp3.mov", PICTURE("96x64", "25") TONES2 "-t 1 -c:v mjpeg -q:v 2 -c:a libmp3lame", Mangle::None,
         false, 1e-5, 1152},
        {"mp3.mp4", PICTURE("96x64", "25") TONES2 "-t 1 " X264 "-c:a libmp3lame", Mangle::None, false, 1e-5,
         1152},
        {"mp3-mono.mp4", TONES1 "-c:a libmp3lame", Mangle::None, false, 1e-5, 1152},
        {"aac-44k.m4a", "-f lavfi -i aevalsrc='0.5*sin(440*2*PI*t)|0.5*sin(550*2*PI*t)':s=44100:d=1 -c:a aac",
         Mangle::None, false, 1e-5, 1024},
        {"alac.m4a", TONES2 "-c:a alac", Mangle::None, false, 0, 0},
        {"tc.mov", PICTURE("96x64", "25") "-t 1 -c:v mjpeg -q:v 2 -timecode 01:02:03:04", Mangle::None, false,
         0, 0},
        {"tc-drop.mov", PICTURE("96x64", "30000/1001") "-t 1 -c:v mjpeg -q:v 2 -timecode 10:00:00\\;02",
         Mangle::None, false, 0, 0},
        {"tc.mp4", PICTURE("96x64", "25") "-t 1 " X264 "-timecode 23:59:59:24", Mangle::None, false, 0, 0},
        {"h264-aac.mov", PICTURE("96x64", "25") TONES2 "-t 1 " X264 "-c:a aac", Mangle::None, false, 1e-5,
         1024},
        // Pictures not one per slot: one picture alone (a still), frames dropped (variable rate), video
        // that starts late (an empty edit), video that ends before the sound and after it.
        {"one-picture.mp4", PICTURE("96x64", "25") "-frames:v 1 " X264, Mangle::None, false, 0, 0, nullptr,
         false, false, "0"},
        {"one-picture.mov", PICTURE("96x64", "25") "-frames:v 1 -c:v mjpeg -q:v 2", Mangle::None, false, 0, 0,
         nullptr, false, false, "0"},
        {"vfr.mp4", PICTURE("96x64", "25") "-t 1 " X264 "-vf select='not(between(n\\,3\\,6))' -vsync vfr",
         Mangle::None, false, 0, 0, nullptr, false, false,
         "0 1 2 2 2 2 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20"},
        {"vfr.mov", PICTURE("96x64", "25") "-t 1 -c:v mjpeg -vf select='not(between(n\\,3\\,6))' -vsync vfr",
         Mangle::None, false, 0, 0, nullptr, false, false,
         "0 1 2 2 2 2 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20"},
        {"late.mov",
         TONES2 "-itsoffset 0.2 " PICTURE("96x64", "25") "-t 1 -vsync passthrough -map 0:a -map 1:v " X264
                                                         "-c:a pcm_s16le",
         Mangle::None, false, 0, 0, nullptr, false, false,
         "-1 -1 -1 -1 -1 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19"},
        {"late.mp4",
         TONES2 "-itsoffset 0.2 " PICTURE("96x64", "25") "-t 1 -vsync passthrough -map 0:a -map 1:v " X264
                                                         "-bf 2 -c:a aac",
         Mangle::None, false, 1e-5, 1024, nullptr, false, false,
         "-1 -1 -1 -1 -1 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19"},
        {"late-video-only.mp4",
         "-itsoffset 0.2 " PICTURE("96x64", "25") "-t 1 -vsync passthrough " X264 "-bf 2", Mangle::None,
         false, 0, 0, nullptr, false, false,
         "-1 -1 -1 -1 -1 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19"},
        {"audio-longer.mov",
         "-f lavfi -i testsrc2=size=96x64:rate=25:d=0.5 " TONES2 "-c:v mjpeg -c:a pcm_s16le", Mangle::None,
         false, 0, 0, nullptr, false, false,
         "0 1 2 3 4 5 6 7 8 9 10 11 12 12 12 12 12 12 12 12 12 12 12 12 12"},
        {"video-longer.mp4",
         PICTURE("96x64", "25") "-f lavfi -i aevalsrc='0.5*sin(440*2*PI*t)':s=48000:d=0.4 -t 1 " X264
                                "-c:a aac",
         Mangle::None, false, 1e-5, 1024},
        {"turned.mov", PICTURE("96x64", "25") "-t 0.4 " X264, Mangle::TurnQuarter, false, 0, 0},
        {"turned.mp4", PICTURE("96x64", "25") "-t 0.4 " X264 "-bf 2", Mangle::TurnQuarter, false, 0, 0},
        // AVI with compressed sound, which ffmpeg writes longer than the video (the last frame is held); its
        // Motion-JPEG leaves the second frame's slot empty. The phone and video extensions of MPEG-4.
        {"mjpeg-mp3.avi", PICTURE("96x64", "25") TONES2 "-t 1 -c:v mjpeg -q:v 2 -c:a libmp3lame",
         Mangle::None, false, 1e-5, 1152, nullptr, false, false,
         "0 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24"},
        {"h264-mp3.avi", PICTURE("96x64", "25") TONES2 "-t 1 " X264 "-bf 2 -c:a libmp3lame", Mangle::None,
         false, 1e-5, 1152, nullptr, false, false,
         "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 24"},
        {"mpeg4-ac3.avi", PICTURE("96x64", "25") TONES2 "-t 1 -c:v mpeg4 -q:v 2 -c:a ac3", Mangle::None,
         false, 1e-5, 1536, nullptr, false, false,
         "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 24"},
        {"phone.3gp", PICTURE("96x64", "25") TONES1 "-t 1 " X264 "-c:a aac", Mangle::None, false, 1e-5, 1024},
        {"h264.m4v", PICTURE("96x64", "25") "-t 1 " X264 "-bf 2", Mangle::None, false, 0, 0},
        // Editors' intermediates, still images' depths, the uncompressed layouts, interlaced and tagged
        // pictures; the web's codecs in MPEG-4 (VP9, AV1, Opus); MPEG-2 in QuickTime; the old sound codecs.
        {"dnxhr.mov", PICTURE("256x144", "25") "-t 0.2 -c:v dnxhd -profile:v dnxhr_sq -pix_fmt yuv422p",
         Mangle::None, false, 0, 0},
        {"png-gray.mov", PICTURE("96x64", "25") "-t 0.2 -c:v png -pix_fmt gray", Mangle::None, false, 0, 0},
        {"png-gray16.mov", PICTURE("96x64", "25") "-t 0.2 -c:v png -pix_fmt gray16be", Mangle::None, false, 0,
         0},
        {"png-rgb48.mov", PICTURE("96x64", "25") "-t 0.2 -c:v png -pix_fmt rgb48be", Mangle::None, false, 0,
         0},
        {"raw-rgb24.mov", PICTURE("96x64", "25") "-t 0.2 -c:v rawvideo -pix_fmt rgb24", Mangle::None, false,
         0, 0},
        {"raw-argb.mov", PICTURE("96x64", "25") "-t 0.2 -c:v rawvideo -pix_fmt argb", Mangle::None, false, 0,
         0},
        {"raw-yuyv.mov", PICTURE("96x64", "25") "-t 0.2 -c:v rawvideo -pix_fmt yuyv422", Mangle::None, false,
         0, 0},
        {"raw-2vuy.mov", PICTURE("96x64", "25") "-t 0.2 -c:v rawvideo -pix_fmt uyvy422", Mangle::None, true,
         0, 0},
        {"raw-rgb555.mov", PICTURE("96x64", "25") "-t 0.2 -c:v rawvideo -pix_fmt rgb555be", Mangle::None,
         false, 0, 0},
        {"h264-tff.mov", PICTURE("96x64", "25") "-t 0.4 " X264 "-flags +ildct+ilme -x264-params tff=1",
         Mangle::None, false, 0, 0},
        {"prores-tff.mov", PICTURE("96x64", "25") "-t 0.2 -c:v prores_ks -flags +ildct -field_order tt",
         Mangle::None, false, 0, 0},
        {"h264-bt709.mov",
         PICTURE("96x64", "25") "-t 0.4 " X264 "-colorspace bt709 -color_primaries bt709 -color_trc bt709",
         Mangle::None, false, 0, 0},
        {"hevc-422-10.mov",
         PICTURE("96x64",
                 "25") "-t 0.4 -c:v libx265 -x265-params log-level=none -pix_fmt yuv422p10le -tag:v hvc1",
         Mangle::None, false, 0, 0},
        {"mpeg2-mov.mov", PICTURE("96x64", "25") "-t 0.4 -c:v mpeg2video -q:v 2 -bf 2", Mangle::None, false,
         0, 0},
        {"mpeg4-mp4.mp4", PICTURE("96x64", "25") "-t 0.4 -c:v mpeg4 -q:v 2 -bf 2", Mangle::None, false, 0, 0},
        {"vp9.mp4", PICTURE("96x64", "25") "-t 0.4 -c:v libvpx-vp9 -b:v 1M", Mangle::None, false, 0, 0},
        {"av1.mp4", PICTURE("96x64", "25") "-t 0.2 -c:v libaom-av1 -cpu-used 8 -b:v 500k", Mangle::None,
         false, 0, 0},
        {"opus.mp4", TONES2 "-c:a libopus", Mangle::None, false, 1e-5, 960},
        {"flac.mp4", TONES2 "-c:a flac -strict -2", Mangle::None, false, 0, 0},
        {"flac24-51.mp4", TONES6 "-c:a flac -sample_fmt s32 -strict -2", Mangle::None, false, 0, 0},
        {"vorbis-mono.mp4", TONES1 "-c:a libvorbis -strict -2", Mangle::None, false, 1e-5, 1024},
        {"vorbis.mp4", TONES2 "-c:a vorbis -strict -2", Mangle::None, false, 1e-5, 1024},
        {"u8-22k.mov", "-f lavfi -i aevalsrc='0.5*sin(440*2*PI*t)':s=22050:d=1 -c:a pcm_u8", Mangle::None,
         false, 0, 0},
        {"s8-11k.mov", "-f lavfi -i aevalsrc='0.5*sin(440*2*PI*t)':s=11025:d=1 -c:a pcm_s8", Mangle::None,
         false, 0, 0},
        {"aac-44k-2997.mov",
         PICTURE("96x64",
                 "30000/1001") "-f lavfi -i aevalsrc='0.5*sin(440*2*PI*t)|0.5*sin(550*2*PI*t)':s=44100:d=1 "
                               "-t 1 " X264 "-c:a aac",
         Mangle::None, false, 1e-5, 1024},
        {"alaw.mov", TONES1 "-c:a pcm_alaw", Mangle::None, false, 0, 0},
        {"s24be.mov", TONES2 "-c:a pcm_s24be", Mangle::None, false, 0, 0},
        {"f32be.mov", TONES2 "-c:a pcm_f32be", Mangle::None, false, 0, 0},
        {"mp2.mov", PICTURE("96x64", "25") TONES2 "-t 1 -c:v mjpeg -q:v 2 -c:a mp2", Mangle::None, false,
         1e-5, 1152},
        {"ulaw.mov", TONES2 "-c:a pcm_mulaw", Mangle::None, false, 0, 0},
        {"ima4.mov", TONES2 "-c:a adpcm_ima_qt", Mangle::None, false, 0, 64},
        // Raw DV, Windows Media, MPEG program streams.
        {"pal.dv", PICTURE("720x576", "25") TONES2 "-t 0.32 -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le",
         Mangle::None, true, 0, 0},
        {"wmv-2997.asf", PICTURE("96x64", "30000/1001") "-t 1 -c:v wmv2 -q:v 2", Mangle::None, false, 0, 0},
        {"wmv-video.asf", PICTURE("96x64", "25") "-t 1 -c:v wmv2 -q:v 2", Mangle::None, false, 0, 0},
        {"mpeg1-ponly.mpg", PICTURE("96x64", "25") "-t 1 -c:v mpeg1video -q:v 2 -bf 0", Mangle::None, false,
         0, 0},
        {"mpeg2-bframes-video.mpg", PICTURE("96x64", "25") "-t 1 -c:v mpeg2video -q:v 2 -bf 2", Mangle::None,
         false, 0, 0},
        {"wmv.asf", PICTURE("96x64", "25") TONES2 "-t 1 -c:v wmv2 -q:v 2 -c:a wmav2", Mangle::None, false,
         1e-5, 2048, nullptr, false, true},
        {"wmv-mono-2997.wmv", PICTURE("96x64", "30000/1001") TONES1 "-t 1 -c:v wmv2 -q:v 2 -c:a wmav2",
         Mangle::None, false, 1e-5, 2048, nullptr, false, true},
        {"mpeg2.mpg", PICTURE("96x64", "25") TONES2 "-t 1 -c:v mpeg2video -q:v 2 -bf 2 -c:a mp2",
         Mangle::None, false, 1e-5, 1152, nullptr, false, true},
        {"mpeg1-mp2-mono.mpg", PICTURE("96x64", "30000/1001") TONES1 "-t 1 -c:v mpeg1video -q:v 2 -c:a mp2",
         Mangle::None, false, 1e-5, 1152, nullptr, false, true},
        {"mpeg2-ac3.mpg", PICTURE("96x64", "25") TONES2 "-t 1 -c:v mpeg2video -q:v 2 -bf 2 -c:a ac3",
         Mangle::None, false, 1e-5, 1536, nullptr, false, true},
        {"dvd-ac3-51.vob", PICTURE("96x64", "25") TONES6 "-t 1 -c:v mpeg2video -q:v 2 -bf 2 -c:a ac3 -f vob",
         Mangle::None, false, 1e-5, 1536, nullptr, false, true},
    };
    return rows;
}

uint32_t BE32(const std::vector<uint8_t>& b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
void PutLE32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Rewrites the video stream header's scale and rate (and the main header's frame period to match).
bool SetAviTimeBase(const std::string& path, uint32_t scale, uint32_t rate)
{
    std::vector<uint8_t> bytes = kestreltest::ReadBytes(path);
    const std::string text(bytes.begin(), bytes.end());
    const size_t strh = text.find("strh");
    const size_t avih = text.find("avih");
    if (strh == std::string::npos || avih == std::string::npos || text.compare(strh + 8, 4, "vids") != 0)
        return false;
    // 'strh', size, 'vids', handler, flags, priority and language, initial frames, then scale and rate.
    PutLE32(bytes, strh + 8 + 4 + 4 + 4 + 4 + 4, scale);
    PutLE32(bytes, strh + 8 + 4 + 4 + 4 + 4 + 4 + 4, rate);
    PutLE32(bytes, avih + 8, uint32_t(std::llround(1e6 * scale / rate)));
    WriteWhole(path, bytes);
    return true;
}

// Sets the first track's matrix to a quarter turn clockwise about its height (its header is found by name).
bool TurnQuarter(const std::string& path)
{
    std::vector<uint8_t> bytes = kestreltest::ReadBytes(path);
    const std::string text(bytes.begin(), bytes.end());
    const size_t tkhd = text.find("tkhd");
    if (tkhd == std::string::npos || bytes[tkhd + 4] != 0)
        return false;
    // version and flags, two times, track, reserved, duration, reserved, layer, group, volume, reserved.
    const size_t matrix = tkhd + 4 + 4 + 4 * 5 + 8 + 8;
    const uint32_t height = BE32(bytes, matrix + 40) >> 16;
    const uint32_t values[9] = {0, 0x10000, 0, 0xFFFF0000, 0, 0, height << 16, 0, 0x40000000};
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k < 4; ++k)
            bytes[matrix + size_t(i) * 4 + size_t(k)] = uint8_t(values[i] >> (24 - 8 * k));
    WriteWhole(path, bytes);
    return true;
}

// Cuts the file inside its media data: a third of the 'mdat' payload is kept.
bool CutMediaShort(const std::string& path)
{
    std::vector<uint8_t> bytes = kestreltest::ReadBytes(path);
    size_t at = 0;
    while (at + 8 <= bytes.size())
    {
        uint32_t size = BE32(bytes, at);
        if (std::memcmp(&bytes[at + 4], "mdat", 4) == 0)
        {
            bytes.resize(at + 8 + (size - 8) / 3);
            WriteWhole(path, bytes);
            return true;
        }
        if (size < 8)
            return false;
        at += size;
    }
    return false;
}

bool LoseSecondSequenceHeader(const std::string& path)
{
    std::vector<uint8_t> bytes = kestreltest::ReadBytes(path);
    int seen = 0;
    for (size_t i = 0; i + 4 <= bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB3 && ++seen == 2)
        {
            bytes[i + 3] = 0xB0;
            WriteWhole(path, bytes);
            return true;
        }
    return false;
}

bool ApplyMangle(const std::string& path, Mangle mangle)
{
    switch (mangle)
    {
    case Mangle::AviTimeBase333667:
        return SetAviTimeBase(path, 333667, 10000000);
    case Mangle::AviTimeBase33367:
        return SetAviTimeBase(path, 33367, 1000000);
    case Mangle::CutMediaShort:
        return CutMediaShort(path);
    case Mangle::SecondSequenceHeaderLost:
        return LoseSecondSequenceHeader(path);
    case Mangle::TurnQuarter:
        return TurnQuarter(path);
    default:
        return true;
    }
}

std::string MakeRow(const ImportTest::TempDir& dir, const CorpusRow& row)
{
    const std::string path = dir.File(row.name);
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y " + std::string(row.make) + " " +
                        Quoted(path) + " </dev/null") != 0)
        return "";
    return ApplyMangle(path, row.mangle) ? path : "";
}

// What ffprobe says of the first video and the first audio stream.
struct Probed
{
    int width = 0, height = 0;
    int64_t rateNum = 0, rateDen = 1; // r_frame_rate
    int sarNum = 0, sarDen = 0;
    int channels = 0;
    int sampleRate = 0;
    std::string timecode; // of the first stream that has one
};

Probed Probe(const std::string& path)
{
    Probed p;
    std::istringstream video(CommandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                           "stream=width,height,r_frame_rate,sample_aspect_ratio "
                                           "-of default=nw=1 " +
                                           Quoted(path)));
    std::string line;
    while (std::getline(video, line))
    {
        std::sscanf(line.c_str(), "width=%d", &p.width);
        std::sscanf(line.c_str(), "height=%d", &p.height);
        long long n = 0, d = 0;
        if (std::sscanf(line.c_str(), "r_frame_rate=%lld/%lld", &n, &d) == 2)
            p.rateNum = n, p.rateDen = d;
        std::sscanf(line.c_str(), "sample_aspect_ratio=%d:%d", &p.sarNum, &p.sarDen);
    }
    // A picture turned a quarter is shown (and decoded by ffmpeg) at the turned size.
    const int rotation = std::atoi(CommandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                                 "stream_side_data=rotation -of csv=p=0 " +
                                                 Quoted(path))
                                       .c_str());
    if (rotation == 90 || rotation == -90 || rotation == 270 || rotation == -270)
        std::swap(p.width, p.height);
    std::istringstream timecodes(CommandOutput(
        "ffprobe -v error -show_entries stream_tags=timecode -of default=nw=1 " + Quoted(path)));
    while (p.timecode.empty() && std::getline(timecodes, line))
        if (line.rfind("TAG:timecode=", 0) == 0)
            p.timecode = line.substr(13);
    std::istringstream audio(CommandOutput(
        "ffprobe -v error -select_streams a:0 -show_entries stream=channels,sample_rate -of default=nw=1 " +
        Quoted(path)));
    while (std::getline(audio, line))
    {
        std::sscanf(line.c_str(), "channels=%d", &p.channels);
        std::sscanf(line.c_str(), "sample_rate=%d", &p.sampleRate);
    }
    return p;
}

// Every frame ffmpeg decodes from the first video stream, in presentation order, as 8-bit luma.
std::vector<std::vector<uint8_t>> FfmpegLumaFrames(const ImportTest::TempDir& dir, const std::string& path,
                                                   int width, int height)
{
    const std::string out = dir.File("frames.gray");
    std::vector<std::vector<uint8_t>> frames;
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + Quoted(path) +
                        " -map 0:v:0 -vsync passthrough -pix_fmt uyvy422 -f rawvideo " + Quoted(out) +
                        " </dev/null") != 0)
        return frames;
    const std::vector<uint8_t> bytes = kestreltest::ReadBytes(out);
    // An odd width's last pair holds one picture's pixel and padding.
    const size_t rowBytes = (size_t(width) + 1) / 2 * 4, frameBytes = rowBytes * size_t(height);
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes)
    {
        std::vector<uint8_t> luma;
        luma.reserve(size_t(width) * size_t(height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                luma.push_back(bytes[at + size_t(y) * rowBytes + size_t(x) * 2 + 1]);
        frames.push_back(std::move(luma));
    }
    return frames;
}

// ffmpeg's decode of the first audio stream, as float planes in its channel order.
std::vector<std::vector<float>> FfmpegAudio(const ImportTest::TempDir& dir, const std::string& path,
                                            int channels)
{
    const std::string out = dir.File("audio.f32");
    std::vector<std::vector<float>> planes(static_cast<size_t>(channels));
    if (ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -i " + Quoted(path) +
                        " -map 0:a:0 -c:a pcm_f32le -f f32le " + Quoted(out) + " </dev/null") != 0)
        return planes;
    const std::vector<uint8_t> bytes = kestreltest::ReadBytes(out);
    const size_t frames = bytes.size() / (4 * size_t(channels));
    for (auto& plane : planes)
        plane.resize(frames);
    for (size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            std::memcpy(&planes[size_t(c)][f], &bytes[(f * size_t(channels) + size_t(c)) * 4], 4);
    return planes;
}

class Session : public MovieSession
{
public:
    using MovieSession::MovieSession;

    // The frame at `time` as UYVY rows, reduced to its luma; empty when none was published.
    int64_t Luma(const std::string& movie, int64_t time, int width, int height, std::vector<uint8_t>& outLuma)
    {
        outLuma.clear();
        const std::string block = tarncore::utility::Guid::CreateUnique().AsUTF8String();
        Object format{{"fourcc", MakeValue(int64_t(tmt::kPixelFormat_UYVY_422_8u.fourcc))},
                      {"properties", MakeValue(int64_t(tmt::kPixelFormat_UYVY_422_8u.properties))}};
        wire::Message reply =
            Ask("GetMovieVideo", {MakeValue(movie), MakeValue(block), MakeValue(time), MakeValue(format),
                                  MakeValue(int64_t(width)), MakeValue(int64_t(height))});
        if (!reply.errorIsNil)
            return -1000;
        const int64_t value = AnyInteger(*boost::any_cast<const Object&>(reply.result).at("value"));
        const std::string file = "/dev/shm/tether-" + block;
        std::vector<uint8_t> bytes = kestreltest::ReadBytes(file);
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        if (bytes.size() < 64)
            return value;
        const uint32_t rowBytes = uint32_t(bytes[24]) | (uint32_t(bytes[25]) << 8) |
                                  (uint32_t(bytes[26]) << 16) | (uint32_t(bytes[27]) << 24);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                const size_t at = 64 + size_t(y) * rowBytes + size_t(x) * 2 + 1;
                outLuma.push_back(at < bytes.size() ? bytes[at] : 0);
            }
        return value;
    }

    // Every block of audio up to the first silent one after `expect` frames.
    std::vector<std::vector<float>> Audio(const std::string& movie, int channels, size_t expect, size_t slack)
    {
        std::vector<std::vector<float>> planes(static_cast<size_t>(channels));
        for (int request = 0; request < 2000; ++request)
        {
            const std::string block = tarncore::utility::Guid::CreateUnique().AsUTF8String();
            wire::Message reply = Ask("GetMovieAudio", {MakeValue(movie), MakeValue(block)});
            if (!reply.errorIsNil)
                break;
            const int64_t frames = AnyInteger(*boost::any_cast<const Object&>(reply.result).at("value"));
            const std::string file = "/dev/shm/tether-" + block;
            std::vector<uint8_t> bytes = kestreltest::ReadBytes(file);
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
            const bool silent = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
            if (planes[0].size() + slack >= expect && silent)
                break;
            if (frames <= 0 || bytes.size() < size_t(frames) * size_t(channels) * 4)
                break;
            for (int c = 0; c < channels; ++c)
            {
                const float* from = reinterpret_cast<const float*>(bytes.data()) + size_t(c) * size_t(frames);
                planes[size_t(c)].insert(planes[size_t(c)].end(), from, from + frames);
            }
        }
        return planes;
    }
};

double Distance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size())
        return 1e300;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum;
}

// Which of `frames` the picture is: the nearest one.
int Nearest(const std::vector<uint8_t>& picture, const std::vector<std::vector<uint8_t>>& frames)
{
    int best = -1;
    double bestDistance = 1e300;
    for (size_t i = 0; i < frames.size(); ++i)
    {
        const double d = Distance(picture, frames[i]);
        if (d < bestDistance)
            bestDistance = d, best = int(i);
    }
    return best;
}

// A picture with nothing in it: video black all over (testsrc2 has no such frame).
bool IsBlack(const std::vector<uint8_t>& luma)
{
    return !luma.empty() && std::all_of(luma.begin(), luma.end(), [](uint8_t y) { return y <= 17; });
}

std::string SlotList(const std::vector<int>& served)
{
    std::string text;
    for (size_t i = 0; i < served.size(); ++i)
        text += (i ? " " : "") + std::to_string(served[i]);
    return text;
}

// One row: a failed assertion ends the row, not the table.
void CheckRow(const ImportTest::TempDir& dir, Session& session, const CorpusRow& row)
{
    {
        const std::string path = MakeRow(dir, row);
        ASSERT_FALSE(path.empty()) << "ffmpeg could not make the movie";
        const Probed probed = Probe(path);
        Object properties;
        const std::string movie = session.Open(path, properties);
        ASSERT_FALSE(movie.empty()) << DescribeValue(MakeValue(properties));

        const Object& video = Part(properties, "Video");
        EXPECT_EQ(video.empty(), probed.width == 0);
        if (!video.empty())
        {
            EXPECT_EQ(Int(video, "Width"), probed.width);
            EXPECT_EQ(Int(video, "Height"), probed.height);
            const int64_t scale = Int(video, "Scale");
            // A movie of one picture is a still: no rate, no duration, its picture at time 0.
            const bool still = row.slots && std::string(row.slots) == "0";
            const int64_t sampleSize = still ? 1 : Int(video, "SampleSize");
            if (still)
            {
                EXPECT_EQ(Int(video, "SampleSize"), 0);
                EXPECT_EQ(scale, 0);
            }
            ASSERT_GT(sampleSize, 0);
            // The frame rate ffprobe names (333667/10000000 is 30000/1001 written short).
            const double rate = double(scale) / double(sampleSize);
            const double probedRate = double(probed.rateNum) / double(probed.rateDen);
            if (!still)
            {
                EXPECT_LT(std::fabs(rate - probedRate) / probedRate, 1e-5)
                    << scale << "/" << sampleSize << " against " << probed.rateNum << "/" << probed.rateDen;
            }
            EXPECT_NE(Int(video, "PixelDepth"), 6144);
            if (probed.sarNum > 0 && probed.sarNum != probed.sarDen)
            {
                const auto& par = boost::any_cast<const Object&>(*video.at("PAR"));
                EXPECT_EQ(AnyInteger(*par.at("numerator")) * probed.sarDen,
                          AnyInteger(*par.at("denominator")) * probed.sarNum);
            }
            EXPECT_EQ(boost::any_cast<bool>(*video.at("CanBeReadAsNativePixelFormat")), row.native);
            if (row.passThrough)
            {
                bool offered = false;
                for (const auto& entry : boost::any_cast<const Array&>(*video.at("SupportedPixelFormats")))
                    offered =
                        offered || AnyInteger(*boost::any_cast<const Object&>(*entry).at("properties")) ==
                                       int64_t(tmt::kPixelFormatProperties_Encoded);
                EXPECT_TRUE(offered) << "the pass-through format is offered";
            }

            // A movie handed out as stored samples is drawn when it is opened for plain decoding.
            Object plainProperties;
            const std::string drawn = row.native ? session.Open(path, plainProperties, true) : movie;
            ASSERT_FALSE(drawn.empty());
            const auto frames = FfmpegLumaFrames(dir, path, probed.width, probed.height);
            ASSERT_FALSE(frames.empty());
            const int64_t duration = Int(video, "Duration");
            int slots = int(frames.size());
            if (row.mangle == Mangle::CutMediaShort)
            {
                // ffmpeg decodes a picture whose sample is cut off, and pictures that come after missing
                // ones; the movie ends with the last frame shown in order from whole samples.
                slots = int(duration / sampleSize);
                EXPECT_GT(slots, 0);
                EXPECT_LT(slots, int(frames.size()));
                EXPECT_EQ(duration, int64_t(slots) * sampleSize);
            }
            else if (still)
                EXPECT_EQ(duration, 0);
            else if (row.slots)
                slots = int(duration / sampleSize);
            else
                EXPECT_EQ(duration, int64_t(frames.size()) * sampleSize) << "the movie lasts as many frames";
            std::vector<int> served, wanted;
            for (int n = 0; n < slots; ++n)
            {
                std::vector<uint8_t> luma;
                const int64_t code = session.Luma(drawn, n * sampleSize, probed.width, probed.height, luma);
                served.push_back(code != 0 ? -1000 - int(code) : IsBlack(luma) ? -1 : Nearest(luma, frames));
                wanted.push_back(n);
            }
            EXPECT_EQ(SlotList(served), row.slots ? row.slots : SlotList(wanted))
                << "the frame each slot serves";
        }

        const Object& timecode = Part(properties, "Timecode");
        EXPECT_EQ(timecode.empty(), probed.timecode.empty());
        if (!timecode.empty())
        {
            EXPECT_EQ(boost::any_cast<const std::string&>(*timecode.at("AlternateTime")), probed.timecode);
        }

        const Object& audio = Part(properties, "Audio");
        EXPECT_EQ(audio.empty(), probed.channels == 0);
        if (!audio.empty())
        {
            ASSERT_EQ(Int(audio, "ChannelCount"), probed.channels);
            EXPECT_EQ(boost::any_cast<double>(*audio.at("SampleRate")), double(probed.sampleRate));
            auto want = FfmpegAudio(dir, path, probed.channels);
            ASSERT_FALSE(want[0].empty());
            if (row.soundByTime)
            {
                PlaceSoundByTime(want, path, probed.sampleRate);
                ASSERT_FALSE(want[0].empty());
            }
            const auto got = session.Audio(movie, probed.channels, want[0].size(), row.slack);
            for (int c = 0; c < probed.channels; ++c)
                ExpectSamePlane(got[size_t(c)], want[size_t(c)], row.tolerance, row.slack,
                                "channel " + std::to_string(c));
        }
        session.Ask("CloseMovie", {MakeValue(movie)});
    }
}

struct TrimRow
{
    const char* name;
    const char* make;
    int64_t trimIn, duration, scale; // the request, in its own scale
    int frames;                      // video frames the trimmed movie shows (0: sound or nothing)
    double seconds;                  // how long its sound lasts (0: no sound)
    // The source's sound as ffmpeg decodes it placed against its pictures by time (program streams).
    bool soundByTime = false;
    // How far a sample may be from the source's (0: to the bit). ffmpeg's MPEG audio decoder rounds to 16
    // bits with an error it carries on from frame to frame, and its AC-3 decoder dithers with a noise that
    // runs on from the stream's first frame: sound decoded from within a stream differs by about one 16-bit
    // step.
    double tolerance = 0;
    Mangle mangle = Mangle::None;
    // The source frames the trimmed movie shows, where they are not those from the in-point's frame on
    // (video that starts late, frames dropped).
    const char* shown = nullptr;
};

// Long groups of pictures cut where the in-point lies within the reorder delay before a sync sample (one
// every 12 frames), sound alone, a still picture.
const std::vector<TrimRow>& TrimRows()
{
    static const std::vector<TrimRow> rows = {
        {"trim-h264.mov", PICTURE("96x64", "25") "-t 1.2 " X264 "-bf 2 -g 12 -sc_threshold 0", 10, 8, 25, 8,
         0},
        {"trim-h264-pyramid.mp4",
         PICTURE("96x64", "25") "-t 1.2 " X264 "-bf 3 -g 12 -sc_threshold 0 -x264-params b-pyramid=normal",
         11, 9, 25, 9, 0},
        {"trim-hevc.mov",
         PICTURE("96x64", "25") "-t 1.2 -c:v libx265 -x265-params "
                                "log-level=none:bframes=3:keyint=12:min-keyint=12:scenecut=0 -tag:v hvc1",
         10, 8, 25, 8, 0},
        {"trim-mpeg4.mov", PICTURE("96x64", "30000/1001") "-frames:v 30 -c:v mpeg4 -q:v 2 -bf 2 -g 12", 10010,
         8008, 30000, 8, 0},
        {"trim-ms-2997.mov",
         PICTURE("96x64", "30000/1001") "-frames:v 30 " X264
                                        "-bf 2 -g 12 -sc_threshold 0 -video_track_timescale 1000",
         2002, 8008, 30000, 8, 0},
        // MPEG-1 system and MPEG-2 program streams (open groups of pictures), from the start and within a
        // group.
        {"trim-mpeg1.mpg", PICTURE("96x64", "25") TONES2 "-t 1.2 -c:v mpeg1video -q:v 2 -bf 2 -g 12 -c:a mp2",
         0, 8, 25, 8, 0.32, true},
        {"trim-mpeg1-mid.mpg",
         PICTURE("96x64", "25") TONES2 "-t 1.2 -c:v mpeg1video -q:v 2 -bf 2 -g 12 -c:a mp2", 5, 8, 25, 8,
         0.32, true, 4e-5},
        {"trim-mpeg2.vob",
         PICTURE("96x64", "25") TONES2 "-t 1.2 -c:v mpeg2video -q:v 2 -bf 2 -g 12 -c:a ac3 -f vob", 0, 9, 25,
         9, 0.36, true},
        {"trim-mpeg2-mid.vob",
         PICTURE("96x64", "25") TONES2 "-t 1.2 -c:v mpeg2video -q:v 2 -bf 2 -g 12 -c:a ac3 -f vob", 10, 8, 25,
         8, 0.32, true, 4e-5},
        // A group whose sequence header is lost is no place to start decoding at: the trim starts a group
        // before it.
        {"trim-mpeg2-header-lost.vob",
         PICTURE("96x64", "25") TONES2 "-t 1.2 -c:v mpeg2video -q:v 2 -bf 2 -g 12 -c:a ac3 -f vob", 13, 8, 25,
         8, 0.32, true, 4e-5, Mangle::SecondSequenceHeaderLost},
        {"trim-sound.m4a", TONES2 "-c:a pcm_s16le -f mov", 250, 500, 1000, 0, 0.5},
        {"trim-late.mov",
         TONES2 "-itsoffset 0.2 " PICTURE("96x64", "25") "-t 1 -vsync passthrough -map 0:a -map 1:v " X264
                                                         "-bf 2 -g 12 -c:a pcm_s16le",
         10, 8, 25, 8, 0.32, false, 0, Mangle::None, "5 6 7 8 9 10 11 12"},
        {"trim-aac.mp4", PICTURE("96x64", "25") TONES2 "-t 1 " X264 "-bf 2 -g 12 -c:a aac", 10, 8, 25, 8,
         0.32, false, 2e-5},
        {"trim-mp3.mp4", PICTURE("96x64", "25") TONES2 "-t 1 " X264 "-bf 2 -g 12 -c:a libmp3lame", 10, 8, 25,
         8, 0.32, false, 1e-5},
        {"trim-pcm24.mov", PICTURE("96x64", "25") TONES2 "-t 1 -c:v mjpeg -c:a pcm_s24le", 10, 8, 25, 8,
         0.32},
        {"trim-60.mp4", PICTURE("96x64", "60") "-t 1 " X264 "-bf 2 -g 30", 17, 20, 60, 20, 0},
        {"trim-vfr.mp4",
         PICTURE("96x64", "25") "-t 1 " X264 "-vf select='not(between(n\\,3\\,6))' -vsync vfr", 2, 8, 25, 8,
         0, false, 0, Mangle::None, "2 3 4 5"},
        {"trim-sound24.mov", TONES2 "-c:a pcm_s24le", 250, 500, 1000, 0, 0.5},
        {"trim-aac.m4a", TONES2 "-c:a aac", 250, 500, 1000, 0, 0.5, false, 2e-5},
        {"trim-still.mov", PICTURE("96x64", "25") "-frames:v 1 -c:v png", 0, 1, 25, 1, 0},
    };
    return rows;
}

int64_t TrimOverSocket(Session& session, const std::string& source, const std::string& destination,
                       const TrimRow& row)
{
    Object params{{"TrimIn", MakeValue(row.trimIn)}, {"Duration", MakeValue(row.duration)},
                  {"Scale", MakeValue(row.scale)},   {"SampleSize", MakeValue(int64_t(1))},
                  {"Source", MakeValue(source)},     {"Destination", MakeValue(destination)}};
    wire::Message reply = session.Ask("TrimMovie", {MakeValue(params)});
    EXPECT_TRUE(reply.errorIsNil) << DescribeValue(reply.error);
    return reply.errorIsNil ? AnyInteger(*boost::any_cast<const Object&>(reply.result).at("value")) : -1000;
}
} // namespace

TEST_F(MovieCorpus, ATrimmedMovieShowsExactlyTheSourceFramesFromItsInPoint)
{
    ImportTest::TempDir dir;
    Session session("corpus trim");
    ASSERT_TRUE(session.Connected());
    for (const TrimRow& row : TrimRows())
    {
        SCOPED_TRACE(row.name);
        const std::string source = dir.File(row.name);
        ASSERT_EQ(ImportTest::Run("ffmpeg -hide_banner -loglevel error -y " + std::string(row.make) + " " +
                                  Quoted(source) + " </dev/null"),
                  0);
        ASSERT_TRUE(ApplyMangle(source, row.mangle));
        const std::string trimmed = dir.File(std::string("trimmed-") + row.name + ".mov");
        ASSERT_EQ(TrimOverSocket(session, source, trimmed, row), 0);
        if (row.frames > 0)
        {
            const Probed probed = Probe(source);
            const auto sourceFrames = FfmpegLumaFrames(dir, source, probed.width, probed.height);
            const auto trimmedFrames = FfmpegLumaFrames(dir, trimmed, probed.width, probed.height);
            const int first = int(row.trimIn * probed.rateNum / (row.scale * probed.rateDen));
            std::vector<int> shown, wanted;
            for (const auto& frame : trimmedFrames)
                shown.push_back(Nearest(frame, sourceFrames));
            for (int k = 0; k < row.frames; ++k)
                wanted.push_back(first + k);
            EXPECT_EQ(SlotList(shown), row.shown ? row.shown : SlotList(wanted))
                << "the source frames ffmpeg decodes from the trimmed movie";
            // The server's own open of the trimmed movie shows the same frames.
            Object properties;
            const std::string movie = session.Open(trimmed, properties, true);
            ASSERT_FALSE(movie.empty());
            const int64_t sampleSize = Int(Part(properties, "Video"), "SampleSize");
            std::vector<int> served;
            for (int k = 0; k < row.frames; ++k)
            {
                std::vector<uint8_t> luma;
                const int64_t code = session.Luma(movie, k * sampleSize, probed.width, probed.height, luma);
                served.push_back(code == 0 ? Nearest(luma, sourceFrames) : -int(code));
            }
            // Where the source's frames are not evenly spaced, the server's slots hold each frame for as
            // long as it lasts; the frames themselves, in order, are ffmpeg's.
            if (row.shown)
                served.erase(std::unique(served.begin(), served.end()), served.end());
            EXPECT_EQ(SlotList(served), row.shown ? row.shown : SlotList(wanted))
                << "the source frames the server shows";
            session.Ask("CloseMovie", {MakeValue(movie)});
        }
        if (row.seconds > 0)
        {
            const std::string duration = CommandOutput(
                "ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 " +
                Quoted(trimmed));
            EXPECT_NEAR(std::atof(duration.c_str()), row.seconds, 0.001) << duration;
            // The kept sound is the source's from the in-point, sample for sample.
            auto whole = FfmpegAudio(dir, source, 2);
            if (row.soundByTime)
                PlaceSoundByTime(whole, source, 48000);
            const auto kept = FfmpegAudio(dir, trimmed, 2);
            const size_t from = size_t(row.trimIn * 48000 / row.scale);
            ASSERT_GT(whole[0].size(), from);
            for (int c = 0; c < 2; ++c)
                ExpectSamePlane(kept[size_t(c)],
                                std::vector<float>(whole[size_t(c)].begin() + ptrdiff_t(from),
                                                   whole[size_t(c)].begin() + ptrdiff_t(from) +
                                                       ptrdiff_t(kept[size_t(c)].size())),
                                row.tolerance, 0, "channel " + std::to_string(c));
        }
    }
}

TEST_F(MovieCorpus, EveryRowOpensWithFfprobesPropertiesEveryFrameInItsSlotAndFfmpegsAudio)
{
    ImportTest::TempDir dir;
    Session session("corpus");
    ASSERT_TRUE(session.Connected());
    const char* only = std::getenv("KESTREL_CORPUS_ROW"); // one row alone while looking into it
    const bool pending = std::getenv("KESTREL_CORPUS_PENDING") != nullptr;
    for (const CorpusRow& row : Rows())
    {
        if (only && std::string(only) != row.name)
            continue;
        if (row.pending && !pending && !only)
        {
            std::printf("pending row %s: %s\n", row.name, row.pending);
            continue;
        }
        SCOPED_TRACE(row.name);
        CheckRow(dir, session, row);
    }
}
} // namespace KestrelE2E
