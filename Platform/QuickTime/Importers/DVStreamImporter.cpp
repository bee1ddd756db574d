// Raw DV streams: a sequence of fixed-size DIF frames. The frames are the video samples, read in place;
// the audio, which is spread through the frames' audio DIF blocks, is decoded by libavformat's DV
// demuxer into 16-bit PCM in the import's data file.
#include "Importers/AVFormatInput.h"
#include "Core/CodecTable.h"
#include "Importers/ImportedTracks.h"

#include "QuickTime/MovieToolbox.h"

#include <map>

namespace QTLayer::importers
{
namespace
{
using QTFile::MakeFourCC;

// Positions inside a frame are counted in these blocks: the source type byte below is at 80 * 5 +
// 48 + 3 = 451.
constexpr size_t kDIFBlockBytes = 80;
// Byte 3 of the source pack (the fifth pack of the third VAUX block) holds the video's stream type.
constexpr size_t kVideoSourceTypeByte = kDIFBlockBytes * 5 + 48 + 3;

// One row of the lookup table: the two header values that select a kind, and the frame size,
// timing and picture size that follow from them.
struct KnownKind
{
    uint8_t dsf; // 0: 525 lines (60 fields), 1: 625 lines (50 fields)
    uint8_t stype;
    DVFrameKind kind;
};

// The DIF frame kinds by the header's system bit and the source pack's stream type.
const KnownKind kKinds[] = {
    {0, 0x00, {MakeFourCC("dvc "), 120000, 30000, 1001, 720, 480}},
    {1, 0x00, {MakeFourCC("dvcp"), 144000, 25, 1, 720, 576}},
    {0, 0x04, {MakeFourCC("dv5n"), 240000, 30000, 1001, 720, 480}},
    {1, 0x04, {MakeFourCC("dv5p"), 288000, 25, 1, 720, 576}},
    {0, 0x14, {MakeFourCC("dvh6"), 480000, 30000, 1001, 1280, 1080}},
    {1, 0x14, {MakeFourCC("dvh5"), 576000, 25, 1, 1440, 1080}},
    {0, 0x18, {MakeFourCC("dvhp"), 240000, 60000, 1001, 960, 720}},
    {1, 0x18, {MakeFourCC("dvhq"), 288000, 50, 1, 960, 720}},
};
// Kept out of the table because its system bit and stream type equal those of the 'dvcp' row; only
// the APT bits tell the two apart.
const DVFrameKind kDVCPROPAL = {MakeFourCC("dvpp"), 144000, 25, 1, 720, 576};

std::string CodecName(QTFile::FourCC codec)
{
    const CodecTableEntry* entry = FindCodecEntry(MediaKind::Video, codec);
    return entry ? entry->typeName : "DV";
}
} // namespace

// Recognises a frame from its first 452 bytes alone and does not compare `size` with the kind's
// frame size; the caller does that. `out` is written only when the result is true.
bool IdentifyDVFrame(const uint8_t* frame, size_t size, DVFrameKind& out)
{
    if (!frame || size <= kVideoSourceTypeByte)
        return false;
    // The header block of DIF sequence 0: section type 0, sequence 0, then the APT and system bits.
    if (frame[0] != 0x1F || frame[1] != 0x07 || frame[2] != 0x00 || (frame[3] & 0x7F) != 0x3F)
        return false;
    // The header check leaves two values for this byte: 0x3F gives 0 and 0xBF gives 1, so dsf can
    // index the first two table rows.
    uint8_t dsf = frame[3] >> 7;
    uint8_t sourceType = frame[kVideoSourceTypeByte];
    uint8_t stype = sourceType & 0x1F;
    uint8_t apt = frame[4] & 0x07;
    // This test has to precede the table search, which would otherwise match the 'dvcp' row and
    // never look at the APT bits.
    if (dsf == 1 && stype == 0 && apt != 0)
    {
        out = kDVCPROPAL;
        return true;
    }
    // An empty source pack byte of 0xFF masks to stream type 0x1F, which no row has, so it passes
    // through the loop to the fallback below.
    for (const KnownKind& known : kKinds)
        if (known.dsf == dsf && known.stype == stype)
        {
            out = known.kind;
            return true;
        }
    // Some writers leave the source pack empty: the system bit alone then says 525 or 625.
    if (sourceType == 0xFF)
    {
        // Relies on the table's order: row 0 must stay the plain 525-line kind and row 1 the plain
        // 625-line kind.
        out = kKinds[dsf].kind;
        return true;
    }
    return false;
}

// Makes one pass over the packets. Video packets only add a reference to their place in the
// original file, while sound packets are appended to a data file made when the first one arrives.
// The tracks are assembled after the loop, when the kind and all samples are known. A stream
// without one usable video frame is refused, even if it had sound.
OSErr ImportDVStream(const std::string& path, ImportedMovie& out)
{
    std::string error;
    AVFormatPtr input = OpenAVInput(path, "dv", false, error);
    if (!input)
    {
        NoteInexact(out, "DV stream not imported: " + error);
        return invalidMovie;
    }
    AVPacketPtr packet(av_packet_alloc());
    if (!packet)
        return memFullErr;

    TrackPlan video;
    DVFrameKind kind;
    bool haveKind = false, notedOtherKind = false, notedBadFrame = false;
    std::vector<TrackPlan> sound;
    // Maps the demuxer's stream index to a position in `sound`, so tracks are numbered in the
    // order their first packets arrive.
    std::map<int, size_t> soundOfStream;
    std::shared_ptr<ImportDataFile> dataFile;
    int result = 0;
    while ((result = avformat::ReadFrame(input.get(), packet.get())) >= 0)
    {
        const AVStream* stream = input->streams[packet->stream_index];
        const AVCodecParameters* codec = stream->codecpar;
        if (codec->codec_type == AVMEDIA_TYPE_VIDEO)
        {
            DVFrameKind frameKind;
            bool known = IdentifyDVFrame(packet->data, size_t(packet->size), frameKind);
            // The first recognised frame fixes size, duration and dimensions for the whole track.
            if (!haveKind && known)
            {
                kind = frameKind;
                haveKind = true;
            }
            // `kind` is read only when the frame is known, and by then it has been set. A frame
            // also needs a file position, since the movie refers to its bytes in place. One of
            // another size is dropped even if its own kind is known.
            if (!known || packet->pos < 0 || uint32_t(packet->size) != kind.frameSize)
            {
                if (!notedBadFrame)
                    NoteInexact(out, "DV stream " + path + ": a frame at " + std::to_string(packet->pos) +
                                         " is not a whole DIF frame; such frames are left out");
                notedBadFrame = true;
            }
            else
            {
                // Reached only by frames of the first one's size, such as a 144000-byte 'dvpp'
                // frame after a 'dvcp' one.
                if (frameKind.codec != kind.codec && !notedOtherKind)
                {
                    NoteInexact(out,
                                "DV stream " + path + ": the frame at " + std::to_string(packet->pos) +
                                    " is of another DV kind than the first; all are described as the first");
                    notedOtherKind = true;
                }
                video.samples.push_back({uint64_t(packet->pos), kind.frameSize, kind.frameDuration, 0, true,
                                         SampleHome::Original});
            }
        }
        else if (codec->codec_type == AVMEDIA_TYPE_AUDIO && codec->codec_id == AV_CODEC_ID_PCM_S16LE &&
                 codec->ch_layout.nb_channels > 0 && codec->sample_rate > 0 && packet->size > 0)
        {
            // The candidate index is the current length of `sound`, so it is right only because a
            // new entry is followed at once by its push_back.
            auto [at, added] = soundOfStream.try_emplace(packet->stream_index, sound.size());
            if (added)
            {
                TrackPlan plan;
                plan.mediaType = MakeFourCC("soun");
                plan.timeScale = uint32_t(codec->sample_rate);
                plan.pcm = true;
                // Two bytes for each channel's 16-bit sample: stereo takes 4 bytes per frame.
                plan.bytesPerFrame = uint32_t(codec->ch_layout.nb_channels) * 2;
                ImportSoundFormat format;
                format.format = MakeFourCC("sowt");
                format.channels = uint32_t(codec->ch_layout.nb_channels);
                format.bitsPerChannel = 16;
                format.sampleRate = codec->sample_rate;
                plan.description = MakeSoundDescription(format);
                sound.push_back(std::move(plan));
            }
            // Taken after the push_back, which may move the vector's elements, and not kept beyond
            // this packet.
            TrackPlan& plan = sound[at->second];
            if (!dataFile)
            {
                dataFile = ImportDataFile::Create(error);
                if (!dataFile)
                {
                    NoteInexact(out, "DV stream " + path + ": its sound is left out: " + error);
                    return ioErr;
                }
            }
            // Rounds down to whole sample frames, and only those are written: a stereo packet of
            // 7682 bytes gives 1920 frames and 7680 bytes.
            uint32_t frames = uint32_t(packet->size) / plan.bytesPerFrame;
            uint64_t offset = 0;
            if (!dataFile->Append(packet->data, size_t(frames) * plan.bytesPerFrame, offset))
            {
                NoteInexact(out, "DV stream " + path + ": its decoded sound could not be written to " +
                                     dataFile->Path());
                return ioErr;
            }
            // The whole packet becomes one planned sample whose duration is its frame count;
            // BuildTrack turns it into one chunk.
            if (frames > 0)
                plan.samples.push_back(
                    {offset, frames * plan.bytesPerFrame, frames, 0, true, SampleHome::DataFile});
        }
        // Drops the packet's data before the next read reuses the same packet. On the early
        // returns the owning pointer frees it.
        av_packet_unref(packet.get());
    }
    // A read error is noted but does not fail the import; the frames collected so far still make a
    // movie.
    if (result != AVERROR_EOF)
        NoteInexact(out, "DV stream " + path + ": reading stopped early: " + AVErrorText(result));
    if (!haveKind || video.samples.empty())
    {
        NoteInexact(out, "DV stream " + path + " holds no DIF frame of a known kind");
        return invalidMovie;
    }
    int64_t fileSize = avformat::IOSize(input->pb);
    // Measured from the end of the last accepted frame: ten 120000-byte frames from offset 0 cover
    // 1200000 bytes, so a file of 1200500 bytes reports 500 left over.
    uint64_t covered = video.samples.back().offset + kind.frameSize;
    if (fileSize > 0 && uint64_t(fileSize) > covered)
        NoteInexact(out, "DV stream " + path + ": " + std::to_string(uint64_t(fileSize) - covered) +
                             " bytes after the last whole DIF frame are not part of the movie");

    video.mediaType = MakeFourCC("vide");
    video.timeScale = kind.timeScale;
    video.width = kind.width;
    video.height = kind.height;
    video.description = MakeVideoDescription(kind.codec, kind.width, kind.height, CodecName(kind.codec), 24);
    std::vector<TrackPlan> plans;
    plans.push_back(std::move(video));
    for (TrackPlan& plan : sound)
        plans.push_back(std::move(plan));
    // The movie takes the video's time scale, so frame durations carry over without rounding and
    // only the sound durations are rescaled.
    AssembleMovie(plans, kind.timeScale, dataFile.get(), out.model);
    // The data file is deleted with its last owner, so the movie must hold a share of it beyond
    // this function.
    out.dataOwner = dataFile;
    out.dataFile = dataFile ? dataFile->Path() : std::string();
    return noErr;
}

} // namespace QTLayer::importers
