// MPEG-1 and MPEG-2 program streams: one muxed 'MPEG' track whose samples are the video frames in decode
// order, each the run of the file from the pack where the frame begins to where the next frame begins,
// so a decoder reads the system stream in place from a sync sample on; and a sound track for each MPEG
// audio or AC-3 stream, whose samples are its audio frames (read in place when one lies whole in a packet,
// else from the import's data file). The movie's time scale is the scale of the sequence header's rate.
#include "Importers/AVFormatInput.h"
#include "Importers/ImportedTracks.h"

#include "QuickTime/MovieFile/ByteSource.h"
#include "QuickTime/MovieToolbox.h"

extern "C"
{
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace QTLayer::importers
{
namespace
{
using QTFile::MakeFourCC;

constexpr int64_t kSystemClock = 90000;
// How far past its packet's start a sound frame that lies whole in the packet may begin: packs are 2048
// bytes as DVDs and ffmpeg write them; a frame not found this near is read from a copy.
constexpr uint32_t kFrameReach = 8192;

struct SequenceRate
{
    uint32_t scale;
    uint32_t frameDuration;
    AVRational exact; // frames a second as the code means it
};

// frame_rate_code 1 .. 8.
const SequenceRate kRates[] = {
    {23976, 1000, {24000, 1001}}, {24, 1, {24, 1}}, {25, 1, {25, 1}},
    {2997, 100, {30000, 1001}},   {30, 1, {30, 1}}, {50, 1, {50, 1}},
    {5994, 100, {60000, 1001}},   {60, 1, {60, 1}},
};

struct SequenceHeader
{
    bool found = false;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t rateCode = 0;
};

SequenceHeader FindSequenceHeader(const uint8_t* data, size_t size)
{
    SequenceHeader header;
    for (size_t i = 0; i + 8 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB3)
        {
            header.found = true;
            header.width = uint16_t((data[i + 4] << 4) | (data[i + 5] >> 4));
            header.height = uint16_t(((data[i + 5] & 0x0F) << 8) | data[i + 6]);
            header.rateCode = data[i + 7] & 0x0F;
            return header;
        }
    return header;
}

struct Frame
{
    int64_t pos;
    int64_t dts;
    int64_t pts;
    bool key;
    int64_t shown; // place in display order from the picture header; -1 when it has none
};

// A sound stream the movie takes: its track plan and its first time stamp (90 kHz).
struct SoundStream
{
    AVStream* stream;
    TrackPlan plan;
    int64_t firstTime = AV_NOPTS_VALUE;
    uint64_t searchFrom = 0; // where the next frame's bytes may begin
};

bool IsProgramStreamSound(AVCodecID id)
{
    return id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_AC3;
}

// The place in display order of the picture in `data`: the frames decoded before its group of pictures
// began, plus its temporal reference (its place within the group). -1 when the data holds no picture
// header. `inOutGroupStart` follows the groups; `decoded` is the number of pictures before this one.
int64_t DisplayPlace(const uint8_t* data, size_t size, int64_t decoded, int64_t& inOutGroupStart)
{
    for (size_t i = 0; i + 6 <= size; ++i)
    {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        if (data[i + 3] == 0xB8)
            inOutGroupStart = decoded;
        else if (data[i + 3] == 0x00)
            return inOutGroupStart + ((int64_t(data[i + 4]) << 2) | (data[i + 5] >> 6));
    }
    return -1;
}
} // namespace

OSErr ImportMPEGProgramStream(const std::string& path, ImportedMovie& out)
{
    std::string error;
    AVFormatPtr input = OpenAVInput(path, "mpeg", true, error);
    if (!input)
    {
        NoteInexact(out, "MPEG file not imported: " + error);
        return invalidMovie;
    }
    int videoIndex = -1;
    for (unsigned i = 0; i < input->nb_streams && videoIndex < 0; ++i)
    {
        AVCodecID id = input->streams[i]->codecpar->codec_id;
        if (id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO)
            videoIndex = int(i);
    }
    if (videoIndex < 0)
    {
        NoteInexact(out, path + " holds no MPEG-1 or MPEG-2 video stream");
        return invalidMovie;
    }
    AVStream* video = input->streams[videoIndex];
    QTFile::MovieFileError openError;
    std::unique_ptr<QTFile::ByteSource> file = QTFile::OpenFileByteSource(path, openError);
    if (!file)
    {
        NoteInexact(out, "MPEG file not imported: " + openError.Message());
        return invalidMovie;
    }
    std::map<int, SoundStream> sounds;
    for (unsigned i = 0; i < input->nb_streams; ++i)
    {
        AVStream* stream = input->streams[i];
        if (int(i) == videoIndex)
            continue;
        SoundStream sound{stream, {}};
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO ||
            !IsProgramStreamSound(stream->codecpar->codec_id) ||
            !SoundDescriptionOf(*stream->codecpar, sound.plan.description, sound.plan.bytesPerFrame))
        {
            NoteInexact(out, path + ": stream " + std::to_string(i) + " (" +
                                 avcodec_get_name(stream->codecpar->codec_id) +
                                 ") is left out: only MPEG audio and AC-3 sound are taken");
            continue;
        }
        sound.plan.mediaType = MakeFourCC("soun");
        sound.plan.timeScale = uint32_t(stream->codecpar->sample_rate);
        sounds.emplace(int(i), std::move(sound));
    }
    std::shared_ptr<ImportDataFile> dataFile;
    std::string copyError;
    size_t copied = 0;
    AVPacketPtr packet(av_packet_alloc());
    if (!packet)
        return memFullErr;
    std::vector<Frame> frames;
    SequenceHeader sequence;
    int64_t groupStart = 0;
    int result = 0;
    while ((result = avformat::ReadFrame(input.get(), packet.get())) >= 0)
    {
        if (packet->stream_index == videoIndex)
        {
            if (!sequence.found)
                sequence = FindSequenceHeader(packet->data, size_t(packet->size));
            int64_t dts = packet->dts == AV_NOPTS_VALUE
                              ? AV_NOPTS_VALUE
                              : av_rescale_q(packet->dts, video->time_base, AVRational{1, int(kSystemClock)});
            int64_t pts = packet->pts == AV_NOPTS_VALUE
                              ? AV_NOPTS_VALUE
                              : av_rescale_q(packet->pts, video->time_base, AVRational{1, int(kSystemClock)});
            const int64_t shown =
                DisplayPlace(packet->data, size_t(packet->size), int64_t(frames.size()), groupStart);
            frames.push_back({packet->pos, dts, pts, (packet->flags & AV_PKT_FLAG_KEY) != 0, shown});
        }
        else if (auto found = sounds.find(packet->stream_index); found != sounds.end() && packet->size > 0)
        {
            SoundStream& sound = found->second;
            const AVStream* stream = sound.stream;
            if (sound.plan.samples.empty() && packet->pts != AV_NOPTS_VALUE)
                sound.firstTime =
                    av_rescale_q(packet->pts, stream->time_base, AVRational{1, int(kSystemClock)});
            // A frame begins in the packet the demuxer names, and never before the frame ahead of it.
            if (packet->pos >= 0)
                sound.searchFrom = std::max(sound.searchFrom, uint64_t(packet->pos));
            PlannedSample sample;
            if (!PlaceSample(*file, sound.searchFrom, kFrameReach, packet->data, size_t(packet->size),
                             dataFile, sample, copyError))
            {
                NoteInexact(out, path + ": " + copyError);
                return ioErr;
            }
            if (sample.home == SampleHome::Original)
                sound.searchFrom = sample.offset + sample.size;
            else
                ++copied;
            int length = av_get_audio_frame_duration2(stream->codecpar, packet->size);
            if (length <= 0)
                length = stream->codecpar->frame_size;
            if (length <= 0 && packet->duration > 0)
                length = int(av_rescale_q(packet->duration, stream->time_base,
                                          AVRational{1, stream->codecpar->sample_rate}));
            sample.duration = uint32_t(std::max(length, 1));
            sound.plan.samples.push_back(sample);
        }
        av_packet_unref(packet.get());
    }
    if (result != AVERROR_EOF)
        NoteInexact(out, path + ": reading stopped early: " + AVErrorText(result));
    if (frames.empty())
    {
        NoteInexact(out, path + " holds no video frames");
        return invalidMovie;
    }
    SequenceRate rate{30, 1, {30, 1}};
    if (sequence.found && sequence.rateCode >= 1 && sequence.rateCode <= 8)
        rate = kRates[sequence.rateCode - 1];
    else
        NoteInexact(out, path + ": no sequence header gives the frame rate; 30 frames a second is assumed");
    uint16_t width = sequence.found ? sequence.width : uint16_t(video->codecpar->width);
    uint16_t height = sequence.found ? sequence.height : uint16_t(video->codecpar->height);

    int64_t fileSize = avformat::IOSize(input->pb);
    if (fileSize <= 0)
        return ioErr;
    // Where each frame's bytes begin: its pack, or with the frame before it when the demuxer knows no
    // position of its own. The first frame begins with the stream itself.
    std::vector<uint64_t> starts(frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
    {
        uint64_t previous = i == 0 ? 0 : starts[i - 1];
        starts[i] = (i > 0 && frames[i].pos > int64_t(previous)) ? uint64_t(frames[i].pos) : previous;
    }
    TrackPlan plan;
    plan.mediaType = MakeFourCC("MPEG");
    plan.timeScale = rate.scale;
    plan.width = width;
    plan.height = height;
    plan.description = MakeVideoDescription(MakeFourCC("m1s "), width, height, "MPEG", 24);
    double ticksPerFrame = double(kSystemClock) * rate.exact.den / rate.exact.num;
    bool steady = true, sized = true;
    uint64_t end = uint64_t(fileSize);
    std::vector<uint64_t> ends(frames.size());
    for (size_t i = frames.size(); i-- > 0;)
    {
        ends[i] = end;
        if (i > 0 && starts[i] != starts[i - 1])
            end = starts[i];
    }
    // The pictures' own display order, when every picture states it and they make one sequence: packets
    // without a time stamp of their own (a picture that begins inside another's packet) are then still
    // shown in their place.
    std::vector<bool> placed(frames.size(), false);
    bool ordered = true;
    for (const Frame& f : frames)
    {
        if (f.shown < 0 || f.shown >= int64_t(frames.size()) || placed[size_t(f.shown)])
        {
            ordered = false;
            break;
        }
        placed[size_t(f.shown)] = true;
    }
    for (size_t i = 0; i < frames.size(); ++i)
    {
        const Frame& f = frames[i];
        if (i + 1 < frames.size() && f.dts != AV_NOPTS_VALUE && frames[i + 1].dts != AV_NOPTS_VALUE &&
            std::fabs(double(frames[i + 1].dts - f.dts) - ticksPerFrame) > 1.0)
            steady = false;
        int32_t offset = 0;
        if (ordered)
            offset = int32_t((f.shown - int64_t(i)) * int64_t(rate.frameDuration));
        else if (f.pts != AV_NOPTS_VALUE && f.dts != AV_NOPTS_VALUE)
            offset = int32_t(std::llround(double(f.pts - f.dts) * rate.scale / double(kSystemClock)));
        uint64_t size = ends[i] - starts[i];
        if (size > std::numeric_limits<uint32_t>::max())
        {
            sized = false;
            size = std::numeric_limits<uint32_t>::max();
        }
        plan.samples.push_back(
            {starts[i], uint32_t(size), rate.frameDuration, offset, f.key, SampleHome::Original});
    }
    // The movie starts with the first picture shown, not the first decoded: display times are counted
    // from the earliest one (a B-frame's offset may then be negative).
    int64_t firstShown = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < plan.samples.size(); ++i)
        firstShown =
            std::min(firstShown, int64_t(i) * rate.frameDuration + plan.samples[i].compositionOffset);
    if (firstShown != 0 && firstShown != std::numeric_limits<int64_t>::max())
        for (PlannedSample& sample : plan.samples)
            sample.compositionOffset = int32_t(sample.compositionOffset - firstShown);
    if (!steady)
        NoteInexact(out, path + ": frames do not follow one another at the sequence header's rate; each is "
                                "given one frame's time");
    if (!sized)
        NoteInexact(out, path + ": more than 4 GB lie between two frames; the sample is cut short");
    // The movie starts with its first picture shown. Sound starts where its first time stamp lies from
    // there: MPEG audio and AC-3 encoders start their stream before the pictures by their priming (481 and
    // 256 sound frames), which is left before the sound track's edit, so the sound stays with its pictures.
    int64_t firstPicture = std::numeric_limits<int64_t>::max();
    for (const Frame& f : frames)
        if (f.pts != AV_NOPTS_VALUE)
            firstPicture = std::min(firstPicture, f.pts);
    std::vector<TrackPlan> plans;
    plans.push_back(std::move(plan));
    for (auto& [index, sound] : sounds)
    {
        if (sound.plan.samples.empty())
        {
            NoteInexact(out, path + ": stream " + std::to_string(index) + " has no sound frames");
            continue;
        }
        if (sound.firstTime != AV_NOPTS_VALUE && firstPicture != std::numeric_limits<int64_t>::max())
        {
            const int64_t lead = std::llround(double(sound.firstTime - firstPicture) * sound.plan.timeScale /
                                              double(kSystemClock));
            if (lead > 0)
                sound.plan.startDelay = uint64_t(lead);
            else
                sound.plan.mediaStart = uint64_t(-lead);
        }
        plans.push_back(std::move(sound.plan));
    }
    if (copied > 0)
        NoteInexact(out, path + ": " + std::to_string(copied) +
                             " sound frames are split across packets and are read from a copy");
    AssembleMovie(plans, rate.scale, dataFile.get(), out.model);
    out.dataOwner = dataFile;
    out.dataFile = dataFile ? dataFile->Path() : std::string();
    return noErr;
}

} // namespace QTLayer::importers
