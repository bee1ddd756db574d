// AVI and Windows Media (ASF) files over libavformat. AVI samples come from the file's index, each
// checked against its chunk header and read in place. ASF splits media objects across its data packets,
// so each demuxed object is looked for in the file: whole ones are read in place, split ones are copied
// to the import's data file.
#include "Core/CodecTable.h"
#include "Importers/AVFormatInput.h"
#include "Importers/ImportedTracks.h"

#include "QuickTime/MovieFile/ByteSource.h"
#include "QuickTime/MovieToolbox.h"

// Two entry points turn a demuxed file into a movie model through the same stages: open a demuxer
// and a raw byte source, choose streams, build one TrackPlan per usable stream, and let
// FinishMovie assemble the plans. The AVI path gathers sample positions first and then times them.
// The ASF path reads packets once, records their timestamps beside the plans, and works out
// durations afterwards, when the movie's origin is known. Streams that cannot be described are
// noted on the ImportedMovie and skipped, so one odd stream does not fail the import.
extern "C"
{
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

namespace QTLayer::importers
{
namespace
{
using QTFile::FourCC;
using QTFile::MakeFourCC;
using Extensions = std::vector<std::pair<FourCC, std::vector<uint8_t>>>;

// Codecs with a QuickTime code of their own; the rest keep their container's code.
struct CodecCode
{
    AVCodecID id;
    FourCC code;
};
// DV has no row because its code depends on the frame's contents; VideoDescriptionOf works it out
// from the first frame instead.
const CodecCode kVideoCodes[] = {
    {AV_CODEC_ID_MJPEG, MakeFourCC("jpeg")}, {AV_CODEC_ID_MPEG4, MakeFourCC("mp4v")},
    {AV_CODEC_ID_H264, MakeFourCC("avc1")},  {AV_CODEC_ID_HEVC, MakeFourCC("hvc1")},
    {AV_CODEC_ID_PNG, MakeFourCC("png ")},   {AV_CODEC_ID_CINEPAK, MakeFourCC("cvid")},
};
// A row here spares a codec the 'ms' code that SoundDescriptionOf would otherwise build from the
// container's tag. Having a row does not make a codec uncompressed: mu-law and A-law are listed
// but fail IsPCM.
const CodecCode kSoundCodes[] = {
    {AV_CODEC_ID_PCM_S16LE, MakeFourCC("sowt")}, {AV_CODEC_ID_PCM_S16BE, MakeFourCC("twos")},
    {AV_CODEC_ID_PCM_U8, MakeFourCC("raw ")},    {AV_CODEC_ID_MP3, MakeFourCC(".mp3")},
    {AV_CODEC_ID_AC3, MakeFourCC("ac-3")},       {AV_CODEC_ID_AAC, MakeFourCC("aac ")},
    {AV_CODEC_ID_PCM_MULAW, MakeFourCC("ulaw")}, {AV_CODEC_ID_PCM_ALAW, MakeFourCC("alaw")},
    {AV_CODEC_ID_MP2, MakeFourCC(".mp2")},
};

// Formats whose samples are counted in frames of a fixed byte size. Another format added here must
// also fit the sample width chosen in SoundDescriptionOf, which is 8 bits for PCM_U8 and 16 for
// the rest.
bool IsPCM(AVCodecID id)
{
    return id == AV_CODEC_ID_PCM_S16LE || id == AV_CODEC_ID_PCM_S16BE || id == AV_CODEC_ID_PCM_U8;
}

// Appends the low 16 bits, low byte first: 0x0055 becomes 55 00. Higher bits of the argument are
// dropped.
void PutLE16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
// Low byte first, so 40 becomes 28 00 00 00.
void PutLE32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(uint8_t(v >> shift));
}

// The container's codec tag (stored little-endian, first character first) as a four-character code.
FourCC TagCode(uint32_t tag)
{
    // Reverses the byte order: the tag 'H264' arrives as 0x34363248 and leaves as 0x48323634. A
    // zero tag stays zero, which VideoDescriptionOf reads as no code.
    return (tag & 0xFF) << 24 | ((tag >> 8) & 0xFF) << 16 | ((tag >> 16) & 0xFF) << 8 | (tag >> 24);
}

// The long name is optional in a descriptor, so the short name stands in for it; a codec without a
// descriptor gives an empty string.
std::string CodecLongName(AVCodecID id)
{
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(id);
    return descriptor ? (descriptor->long_name ? descriptor->long_name : descriptor->name) : "";
}

// The video description of a stream: a QuickTime code where one exists, else the container's FourCC.
// The codec's setup bytes travel as the 'strf' extension (a bitmap header followed by them).
bool VideoDescriptionOf(const AVCodecParameters& codec, const std::vector<uint8_t>& firstFrame,
                        QTFile::SampleDescription& out)
{
    // Zero means no code yet. The sources are tried in order: the table, then the DV frame, then
    // the container's tag.
    FourCC code = 0;
    for (const CodecCode& known : kVideoCodes)
        if (known.id == codec.codec_id)
            code = known.code;
    if (codec.codec_id == AV_CODEC_ID_DVVIDEO)
    {
        // The kind of DV is read from the frame's own bytes, and 'dvc ' is the fallback when they
        // are not recognised.
        DVFrameKind kind;
        code = IdentifyDVFrame(firstFrame.data(), firstFrame.size(), kind) ? kind.codec : MakeFourCC("dvc ");
    }
    if (code == 0)
        code = TagCode(codec.codec_tag);
    // The description holds 16-bit dimensions, so larger ones are refused here; the casts below
    // and those in the importers would otherwise wrap. On false, `out` is untouched.
    if (code == 0 || codec.width <= 0 || codec.height <= 0 || codec.width > 0xFFFF || codec.height > 0xFFFF)
        return false;
    Extensions extensions;
    if (codec.extradata_size > 0)
    {
        // Rebuilds the 40-byte bitmap header that stands before the setup bytes in an AVI:
        // 4+4+4+2+2+4 bytes of fields and 20 zero bytes. The size field stays 40 and does not
        // count the setup bytes. It is made only when there are setup bytes to carry.
        std::vector<uint8_t> header;
        PutLE32(header, 40);
        PutLE32(header, uint32_t(codec.width));
        PutLE32(header, uint32_t(codec.height));
        PutLE16(header, 1);
        // A container that gives no depth is described as 24 bits.
        PutLE16(header, codec.bits_per_coded_sample > 0 ? uint32_t(codec.bits_per_coded_sample) : 24);
        PutLE32(header, codec.codec_tag);
        header.insert(header.end(), 20, 0);
        header.insert(header.end(), codec.extradata, codec.extradata + codec.extradata_size);
        extensions.push_back({MakeFourCC("strf"), header});
    }
    // The codec table's name is preferred, so a codec listed there reads the same whichever
    // container it came from.
    const CodecTableEntry* entry = FindCodecEntry(MediaKind::Video, code);
    std::string name = entry ? entry->typeName : CodecLongName(codec.codec_id);
    out = MakeVideoDescription(code, uint16_t(codec.width), uint16_t(codec.height), name, 24, extensions);
    return true;
}

} // namespace

// Builds the sound description and reports the bytes in one frame across all channels. That count
// is 0 for compressed sound, so a caller may divide by it only for PCM. It stands outside the
// unnamed namespace and so has external linkage. On false neither output has been written.
bool SoundDescriptionOf(const AVCodecParameters& codec, QTFile::SampleDescription& out,
                        uint32_t& bytesPerFrame)
{
    int channels = codec.ch_layout.nb_channels;
    if (channels <= 0 || codec.sample_rate <= 0)
        return false;
    ImportSoundFormat format;
    for (const CodecCode& known : kSoundCodes)
        if (known.id == codec.codec_id)
            format.format = known.code;
    // Remembered because a borrowed 'ms' code also forces the 'wave' extension further down.
    bool ownCode = format.format != 0;
    if (!ownCode)
    {
        // Only a 16-bit wave format tag fits in the low half of an 'ms' code; 0x0161 gives
        // 0x6D730161. A missing or wider tag leaves the sound without a code.
        if (codec.codec_tag == 0 || codec.codec_tag > 0xFFFF)
            return false;
        format.format = MakeFourCC("ms\0\0") | codec.codec_tag;
    }
    format.channels = uint32_t(channels);
    format.sampleRate = codec.sample_rate;
    format.compressed = !IsPCM(codec.codec_id);
    // Compressed sound also gets 16 here, but its bytesPerFrame is 0 whatever this says.
    format.bitsPerChannel = codec.codec_id == AV_CODEC_ID_PCM_U8 ? 8 : 16;
    // Stereo 16-bit sound gives 2 * 16 / 8 = 4 bytes a frame, mono 8-bit gives 1.
    bytesPerFrame = format.compressed ? 0 : format.channels * format.bitsPerChannel / 8;
    if (format.compressed)
    {
        // Zero stands for a packet size or length the container does not give, as with packets
        // that vary in size.
        format.bytesPerPacket = codec.block_align > 0 ? uint32_t(codec.block_align) : 0;
        format.framesPerPacket = codec.frame_size > 0 ? uint32_t(codec.frame_size) : 0;
        // An 'ms' code needs the original wave header to be understood, and setup bytes need
        // somewhere to travel. A codec with its own code and no setup bytes, such as plain MP3,
        // goes without the extension.
        if (!ownCode || codec.extradata_size > 0)
        {
            // An 18-byte wave format header in its usual field order: tag, channels, sample rate,
            // bytes a second, block size, bits a sample and the length of the setup bytes, which
            // follow it.
            std::vector<uint8_t> waveFormat;
            PutLE16(waveFormat, codec.codec_tag);
            PutLE16(waveFormat, uint32_t(channels));
            PutLE32(waveFormat, uint32_t(codec.sample_rate));
            // The header counts bytes while libavcodec counts bits: 128000 bits a second is
            // written as 16000.
            PutLE32(waveFormat, uint32_t(std::max<int64_t>(codec.bit_rate / 8, 0)));
            PutLE16(waveFormat, uint32_t(std::max(codec.block_align, 0)));
            PutLE16(waveFormat, uint32_t(std::max(codec.bits_per_coded_sample, 0)));
            PutLE16(waveFormat, uint32_t(codec.extradata_size));
            waveFormat.insert(waveFormat.end(), codec.extradata, codec.extradata + codec.extradata_size);
            // The 'wave' contents run in a fixed order: 'frma' repeating the format code, an atom
            // named by that same code holding the wave header, then the terminator.
            std::vector<uint8_t> wave;
            std::vector<uint8_t> original;
            PutU32(original, format.format);
            AppendAtom(wave, MakeFourCC("frma"), original);
            AppendAtom(wave, format.format, waveFormat);
            wave.insert(wave.end(), 8, 0); // the terminator atom
            format.extensions.push_back({MakeFourCC("wave"), wave});
        }
    }
    out = MakeSoundDescription(format);
    return true;
}

namespace
{
// Resizes the buffer before reading, so after a failure it has the asked size but no meaningful
// contents. A zero size succeeds without touching the file.
bool ReadBytes(const QTFile::ByteSource& file, uint64_t offset, size_t size, std::vector<uint8_t>& out)
{
    out.resize(size);
    return size == 0 || file.Read(offset, out.data(), size);
}

// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not run
// into a sign bit.
uint32_t ReadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// An AVI stream's time scale: the stream header's rate, in thousandths so that 29.97 frames a second is
// 30000000 units with frames of 1001000.
void AVITimeScale(AVRational timeBase, uint32_t& scale, uint32_t& frameDuration)
{
    // Both parts are raised to at least 1, so a broken time base cannot give a scale of zero.
    uint64_t den = uint64_t(std::max(timeBase.den, 1)), num = uint64_t(std::max(timeBase.num, 1));
    // The thousandfold scale is used only while it fits a signed 32-bit value. A time base of 1/25
    // becomes 25000 units with frames of 1000; a denominator above 2147483 is kept as it is, and
    // so is its numerator.
    if (den * 1000 <= uint64_t(std::numeric_limits<int32_t>::max()))
    {
        den *= 1000;
        num *= 1000;
    }
    scale = uint32_t(den);
    frameDuration = uint32_t(num);
}

// One stored sample, found either through the index or by the scan. The lists keep file reading
// order, which is decode order.
struct IndexedSample
{
    // Position of the sample's data itself, past any chunk header.
    uint64_t offset;
    uint32_t size;
    int64_t timestamp; // stream time base
    bool key;
};

// The stream's index entries, each checked against its chunk header ("##xx" and a little-endian size).
// False when the index is missing or an entry does not name its chunk.
bool IndexedSamples(AVStream* stream, const QTFile::ByteSource& file, std::vector<IndexedSample>& out,
                    std::string& problem)
{
    // All or nothing for the stream: a false return can leave earlier entries in `out`, which the
    // caller must throw away.
    int count = avformat::IndexEntriesCount(stream);
    if (count <= 0)
    {
        problem = "has no index";
        return false;
    }
    for (int i = 0; i < count; ++i)
    {
        const AVIndexEntry* entry = avformat::IndexEntry(stream, i);
        // `problem` is worded to follow a stream's name, since ImportAVIFile puts "stream N" in
        // front of it.
        if (!entry || entry->pos < 0)
        {
            problem = "has an index entry without a position";
            return false;
        }
        if (entry->size == 0)
            continue; // a dropped frame: the previous one lasts longer
        uint8_t header[8];
        // The chunk name opens with the stream number as two decimal digits, so stream 12 must
        // show '1' and '2'. Size and number must both agree, which catches an index whose
        // positions are counted from another base.
        if (!file.Read(uint64_t(entry->pos), header, sizeof header) ||
            ReadLE32(header + 4) != uint32_t(entry->size) || header[0] - '0' != stream->index / 10 ||
            header[1] - '0' != stream->index % 10)
        {
            problem = "has an index entry at " + std::to_string(entry->pos) + " that does not name its chunk";
            return false;
        }
        // The index points at the chunk header, so the data starts 8 bytes on.
        out.push_back({uint64_t(entry->pos) + 8, uint32_t(entry->size), entry->timestamp,
                       (entry->flags & AVINDEX_KEYFRAME) != 0});
    }
    return true;
}

// Durations from the timestamps that follow, in `unit` media units per time-base tick; the last sample
// lasts `lastDuration`.
bool DurationsFromTimestamps(const std::vector<IndexedSample>& samples, uint64_t unit, uint32_t lastDuration,
                             std::vector<uint32_t>& out)
{
    bool ordered = true;
    // Results are appended, so `out` must come in empty to match `samples` one to one. With a unit
    // of 1000, timestamps 0, 1, 3 give 1000, 2000 and then lastDuration; the gap left by a dropped
    // frame at 2 goes to the sample before it.
    for (size_t i = 0; i < samples.size(); ++i)
    {
        if (i + 1 == samples.size())
        {
            out.push_back(lastDuration);
            break;
        }
        int64_t step = samples[i + 1].timestamp - samples[i].timestamp;
        // A step that stands still, runs backwards or overflows 32 bits becomes a single tick, and
        // the false return lets the caller note it. Every sample still gets a duration.
        if (step <= 0 || uint64_t(step) * unit > std::numeric_limits<uint32_t>::max())
        {
            ordered = false;
            step = 1;
        }
        out.push_back(uint32_t(uint64_t(step) * unit));
    }
    return ordered;
}

// Whether the file carries an index libavformat reads: a whole 'idx1' chunk in the first RIFF, or an
// OpenDML super index ('indx') among the stream headers.
bool AVIHasIndex(const QTFile::ByteSource& file)
{
    uint8_t riff[12];
    if (!file.Read(0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0)
        return false;
    // The RIFF size leaves out its own 8-byte header. Taking the smaller of the two ends keeps the
    // walk inside a file that was cut short.
    uint64_t end = std::min<uint64_t>(file.Size(), 8 + uint64_t(ReadLE32(riff + 4)));
    // Chunks start after the 12 bytes of "RIFF", size and form type. Each round needs room for a
    // whole 8-byte chunk header.
    for (uint64_t at = 12; at + 8 <= end;)
    {
        uint8_t chunk[12];
        if (!file.Read(at, chunk, 8))
            return false;
        uint64_t size = ReadLE32(chunk + 4);
        // An 'idx1' chunk that runs past the end of the file is incomplete and counts as no index.
        if (std::memcmp(chunk, "idx1", 4) == 0)
            return at + 8 + size <= file.Size();
        // The header list is small, so lists over 1 MiB, as the picture data usually is, are
        // stepped over without being loaded. At least 4 bytes are needed for the list type
        // compared below.
        if (std::memcmp(chunk, "LIST", 4) == 0 && size >= 4 && size <= (1u << 20) &&
            at + 8 + size <= file.Size())
        {
            std::vector<uint8_t> list;
            if (ReadBytes(file, at + 8, size_t(size), list) && std::memcmp(list.data(), "hdrl", 4) == 0)
            {
                static const char kSuperIndex[] = "indx";
                // A plain byte search finds the name at any depth of nested lists. The end is
                // kSuperIndex + 4 so that the string's closing zero is not part of the match.
                if (std::search(list.begin(), list.end(), kSuperIndex, kSuperIndex + 4) != list.end())
                    return true;
            }
        }
        // Chunks are padded to an even length: one of 5 bytes moves the walk on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return false;
}

// Without a usable index: every packet of the chosen streams, found where the demuxer read it.
void ScannedSamples(const std::string& path, const QTFile::ByteSource& file,
                    std::map<int, std::vector<IndexedSample>>& out, ImportedMovie& movie)
{
    // A demuxer of its own starts at the beginning and leaves the caller's position alone. If it
    // cannot be opened the lists stay empty, and ImportAVIFile then notes each stream as having no
    // samples.
    std::string error;
    AVFormatPtr input = OpenAVInput(path, "avi", false, error);
    AVPacketPtr packet(av_packet_alloc());
    if (!input || !packet)
        return;
    std::vector<uint8_t> bytes;
    bool noted = false;
    while (avformat::ReadFrame(input.get(), packet.get()) >= 0)
    {
        // Only streams that already have a key in `out` are collected, so the caller must create
        // an entry for each one beforehand.
        auto stream = out.find(packet->stream_index);
        if (stream != out.end() && packet->size > 0 && packet->pos >= 0)
        {
            bool found = false;
            // The packet's position may name the data or the 8-byte chunk header before it. Both
            // are tried, and one is taken only if the file's bytes there equal the packet's.
            for (uint64_t offset : {uint64_t(packet->pos), uint64_t(packet->pos) + 8})
                if (!found && ReadBytes(file, offset, size_t(packet->size), bytes) &&
                    std::equal(bytes.begin(), bytes.end(), packet->data))
                {
                    // Samples are listed in decode order, so the decode time comes first. A packet
                    // with no time at all counts as 0; several of those make
                    // DurationsFromTimestamps report times that do not increase.
                    int64_t time = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
                    stream->second.push_back({offset, uint32_t(packet->size),
                                              time == AV_NOPTS_VALUE ? 0 : time,
                                              (packet->flags & AV_PKT_FLAG_KEY) != 0});
                    found = true;
                }
            // Only the first such packet is noted, so a badly broken file does not fill the notes.
            if (!found && !noted)
            {
                NoteInexact(movie, path + ": a packet at " + std::to_string(packet->pos) +
                                       " is not one piece of the file; such packets are left out");
                noted = true;
            }
        }
        // Releases the packet's data before the next read refills the same packet.
        av_packet_unref(packet.get());
    }
}

// Codecs whose pictures may be stored out of their display order (B-frames).
bool MayReorder(AVCodecID id)
{
    // For any other codec DisplayPlaces returns at once and decode order is taken as display
    // order, which saves reading every sample.
    return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC || id == AV_CODEC_ID_MPEG4 ||
           id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_VC1;
}

// H.264 and HEVC pictures carry their display order (the picture order count, which starts again at each
// instantaneous refresh): the parser reads it from the slice headers without decoding. Empty when some
// picture does not say or two say the same.
std::vector<uint32_t> PlacesFromPictureOrder(const AVCodecParameters& codec, const QTFile::ByteSource& file,
                                             const std::vector<IndexedSample>& samples)
{
    // The parser does the reading, but it needs a codec context holding the stream's setup bytes,
    // where an AVI may keep the parameter sets.
    AVCodecParserContext* parser = av_parser_init(codec.codec_id);
    const AVCodec* decoder = avcodec_find_decoder(codec.codec_id);
    AVCodecContext* context = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    std::vector<uint32_t> places;
    if (parser && context && avcodec_parameters_to_context(context, &codec) >= 0)
    {
        // Each buffer holds one whole picture, so the parser need not wait for the start of the
        // next one before it answers.
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        std::vector<int64_t> order(samples.size());
        std::vector<uint8_t> bytes;
        bool known = true;
        for (size_t i = 0; i < samples.size() && known; ++i)
        {
            if (!ReadBytes(file, samples[i].offset, samples[i].size, bytes))
            {
                known = false;
                break;
            }
            // libavcodec may read a little past the data, so zeroed padding is added; the size
            // passed to the parser is still the sample's own.
            bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            uint8_t* out = nullptr;
            int outSize = 0;
            // Reset before each picture, so that one whose headers give no count is noticed
            // instead of inheriting the count of the picture before it.
            parser->output_picture_number = INT32_MIN;
            av_parser_parse2(parser, context, &out, &outSize, bytes.data(), int(samples[i].size),
                             AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (outSize <= 0 || parser->output_picture_number == INT32_MIN)
                known = false;
            order[i] = parser->output_picture_number;
        }
        // Runs of pictures between refreshes (a key picture whose count does not go on from the run before),
        // each shown in the order of its counts.
        std::vector<uint32_t> placeOf(samples.size());
        // With counts 0 4 2 8 6 and then a key picture with 0, followed by 2, the first run is
        // five pictures long because 0 is not above 8. Their places are 0 2 1 4 3, and the second
        // run takes 5 and 6. A key picture whose count goes on rising stays in its run.
        for (size_t start = 0; known && start < samples.size();)
        {
            size_t end = start + 1;
            int64_t highest = order[start];
            while (end < samples.size() && !(samples[end].key && order[end] <= highest))
                highest = std::max(highest, order[end++]);
            std::vector<size_t> run(end - start);
            for (size_t k = 0; k < run.size(); ++k)
                run[k] = start + k;
            std::stable_sort(run.begin(), run.end(), [&](size_t a, size_t b) { return order[a] < order[b]; });
            for (size_t k = 0; k < run.size(); ++k)
            {
                // After sorting, equal counts lie side by side, so comparing neighbours is enough
                // to find a tie.
                if (k > 0 && order[run[k]] == order[run[k - 1]])
                    known = false;
                // Runs do not overlap on screen, so a place is the run's start plus the rank
                // inside the run.
                placeOf[run[k]] = uint32_t(start + k);
            }
            start = end;
        }
        if (known)
            places = std::move(placeOf);
    }
    // Failures above only clear `known` or leave the loop, so every path reaches this cleanup.
    avcodec_free_context(&context);
    if (parser)
        av_parser_close(parser);
    return places;
}

// AVI stores frames in decode order only. The place of each sample in display order is what the decoder
// reorders it to: every packet goes through the decoder with its number as its time, and the pictures come
// out in display order carrying those numbers. Empty when nothing is reordered or the decoder cannot tell
// (a picture it drops), so the samples keep their decode order.
std::vector<uint32_t> DisplayPlaces(const AVCodecParameters& codec, const QTFile::ByteSource& file,
                                    const std::vector<IndexedSample>& samples)
{
    if (!MayReorder(codec.codec_id) || samples.size() < 2 ||
        samples.size() > std::numeric_limits<int32_t>::max())
        return {};
    // H.264 and HEVC say in their parameter sets whether pictures are reordered at all, and in each picture
    // where it is shown.
    if (codec.codec_id == AV_CODEC_ID_H264 || codec.codec_id == AV_CODEC_ID_HEVC)
    {
        // No reorder delay means the pictures are already stored as they are shown, and the
        // samples need not be read.
        if (codec.video_delay == 0)
            return {};
        std::vector<uint32_t> places = PlacesFromPictureOrder(codec, file, samples);
        bool reordered = false;
        // Places that merely count 0, 1, 2 are returned as an empty list, which callers take as
        // decode order. If the counts could not be read, control goes on to the slower decoder
        // pass below.
        for (size_t n = 0; n < places.size() && !reordered; ++n)
            reordered = places[n] != n;
        if (!places.empty())
            return reordered ? places : std::vector<uint32_t>();
    }
    // Reached by the codecs without a picture order count parser here, and by H.264 or HEVC
    // streams whose counts were missing or ambiguous.
    const AVCodec* decoder = avcodec_find_decoder(codec.codec_id);
    AVCodecContext* context = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (!context)
        return {};
    std::vector<uint32_t> places;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (packet && frame && avcodec_parameters_to_context(context, &codec) >= 0)
    {
        // Only the order matters: the pictures need not be right.
        context->thread_count = 1;
        context->skip_loop_filter = AVDISCARD_ALL;
        context->skip_idct = AVDISCARD_ALL;
        context->flags2 |= AV_CODEC_FLAG2_FAST;
        if (avcodec_open2(context, decoder, nullptr) >= 0)
        {
            std::vector<int64_t> order;
            std::vector<uint8_t> bytes;
            bool failed = false;
            // Takes every picture that is ready. Each carries in its pts the number of the sample
            // it came from, so `order` lists sample numbers in display order.
            auto drain = [&]()
            {
                while (avcodec_receive_frame(context, frame) >= 0)
                {
                    order.push_back(frame->pts);
                    av_frame_unref(frame);
                }
            };
            for (size_t i = 0; i < samples.size() && !failed; ++i)
            {
                // The packet gets a buffer of its own with libavcodec's padding. It is released
                // straight after sending, whether or not the decoder took it.
                if (!ReadBytes(file, samples[i].offset, samples[i].size, bytes) ||
                    av_new_packet(packet, int(bytes.size())) < 0)
                {
                    failed = true;
                    break;
                }
                std::memcpy(packet->data, bytes.data(), bytes.size());
                // The sample's number serves as its time, which the decoder hands back on the
                // picture.
                packet->pts = packet->dts = int64_t(i);
                if (samples[i].key)
                    packet->flags |= AV_PKT_FLAG_KEY;
                // Only a refusal for want of room ends the loop. Other errors are left to the
                // count below, which fails when a picture is missing.
                int sent = avcodec_send_packet(context, packet);
                av_packet_unref(packet);
                if (sent == AVERROR(EAGAIN))
                {
                    failed = true; // the decoder never refuses input once its output is drained
                    break;
                }
                drain();
            }
            // A null packet tells the decoder that the stream has ended, so it gives up the
            // pictures it still holds back for reordering.
            if (!failed && avcodec_send_packet(context, nullptr) >= 0)
                drain();
            // Each sample must come out exactly once, or the order is not known.
            std::vector<uint32_t> placeOf(samples.size(), std::numeric_limits<uint32_t>::max());
            bool complete = !failed && order.size() == samples.size();
            // Inverts the list: output 0 2 1 gives placeOf 0 2 1, and output 1 2 0 gives 2 0 1.
            // The largest 32-bit value marks a slot not yet filled, so a second picture for the
            // same sample is caught, as is a number out of range.
            for (size_t k = 0; complete && k < order.size(); ++k)
            {
                const int64_t n = order[k];
                if (n < 0 || n >= int64_t(samples.size()) ||
                    placeOf[size_t(n)] != std::numeric_limits<uint32_t>::max())
                    complete = false;
                else
                    placeOf[size_t(n)] = uint32_t(k);
            }
            bool reordered = false;
            for (size_t n = 0; complete && n < placeOf.size(); ++n)
                reordered = reordered || placeOf[n] != n;
            if (complete && reordered)
                places = std::move(placeOf);
        }
    }
    // Runs on success and failure alike; the libavcodec free functions accept pointers that were
    // never filled.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return places;
}

// The stream belongs to the demuxer's context, so a choice is valid only while that input stays
// open.
struct StreamChoice
{
    AVStream* stream;
    bool video;
};

// The video and sound streams the movie takes, in the file's order; the others are noted.
std::vector<StreamChoice> ChooseStreams(AVFormatContext& input, ImportedMovie& out, const std::string& path)
{
    // Cover art is stored as a video stream but marked as an attached picture, so it takes the
    // last branch and is left out with the rest.
    std::vector<StreamChoice> chosen;
    for (unsigned i = 0; i < input.nb_streams; ++i)
    {
        AVStream* stream = input.streams[i];
        AVMediaType type = stream->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            chosen.push_back({stream, true});
        else if (type == AVMEDIA_TYPE_AUDIO)
            chosen.push_back({stream, false});
        else
            NoteInexact(out, path + ": stream " + std::to_string(i) +
                                 " is neither video nor sound and is left out");
    }
    return chosen;
}

// Common end of both importers. Plans without samples are dropped first, so a file whose streams
// all came out empty is reported as invalidMovie rather than as an empty movie.
OSErr FinishMovie(std::vector<TrackPlan>& plans, uint32_t movieScale,
                  const std::shared_ptr<ImportDataFile>& dataFile, ImportedMovie& out,
                  const std::string& path)
{
    plans.erase(
        std::remove_if(plans.begin(), plans.end(), [](const TrackPlan& p) { return p.samples.empty(); }),
        plans.end());
    if (plans.empty() || movieScale == 0)
    {
        NoteInexact(out, path + " holds no video or sound that can be imported");
        return invalidMovie;
    }
    // AssembleMovie gets a plain pointer to the data file; the shared owner stored next keeps that
    // file alive with the movie. For an AVI it is null and the path is empty.
    AssembleMovie(plans, movieScale, dataFile.get(), out.model);
    out.dataOwner = dataFile;
    out.dataFile = dataFile ? dataFile->Path() : std::string();
    return noErr;
}
} // namespace

OSErr ImportAVIFile(const std::string& path, ImportedMovie& out)
{
    std::string error;
    AVFormatPtr input = OpenAVInput(path, "avi", true, error);
    QTFile::MovieFileError openError;
    std::unique_ptr<QTFile::ByteSource> file = QTFile::OpenFileByteSource(path, openError);
    if (!input || !file)
    {
        // The demuxer's error is reported if it failed to open, otherwise the byte source's.
        NoteInexact(out, "AVI file not imported: " + (input ? openError.Message() : error));
        return invalidMovie;
    }
    std::vector<StreamChoice> choices = ChooseStreams(*input, out, path);
    std::map<int, std::vector<IndexedSample>> samplesOf;
    // The raw file is asked first; if it has no index, the demuxer's entries are not looked at.
    // The first problem also stops the check of the remaining streams.
    std::string problem = AVIHasIndex(*file) ? "" : "has no index";
    for (const StreamChoice& choice : choices)
        if (problem.empty() &&
            !IndexedSamples(choice.stream, *file, samplesOf[choice.stream->index], problem))
            problem = "stream " + std::to_string(choice.stream->index) + " " + problem;
    if (!problem.empty())
    {
        // One bad stream sends all of them through the scan. The lists are cleared first because
        // some may be filled or half filled, and would then hold samples twice.
        NoteInexact(out, path + " " + problem + "; its samples are found by reading the file through");
        samplesOf.clear();
        // Indexing the map creates an empty list per chosen stream, which is how ScannedSamples
        // knows what to collect.
        for (const StreamChoice& choice : choices)
            samplesOf[choice.stream->index];
        ScannedSamples(path, *file, samplesOf, out);
    }
    std::vector<TrackPlan> plans;
    uint32_t movieScale = 0;
    for (const StreamChoice& choice : choices)
    {
        const AVCodecParameters& codec = *choice.stream->codecpar;
        std::string streamName = path + ": stream " + std::to_string(choice.stream->index);
        const std::vector<IndexedSample>& indexed = samplesOf[choice.stream->index];
        if (indexed.empty())
        {
            NoteInexact(out, streamName + " has no samples and is left out");
            continue;
        }
        TrackPlan plan;
        plan.mediaType = choice.video ? MakeFourCC("vide") : MakeFourCC("soun");
        if (choice.video)
        {
            // The start of the first sample is enough here: VideoDescriptionOf uses it only to
            // tell one kind of DV from another.
            std::vector<uint8_t> first;
            ReadBytes(*file, indexed.front().offset, std::min<uint32_t>(indexed.front().size, 1024), first);
            if (!VideoDescriptionOf(codec, first, plan.description))
            {
                NoteInexact(out, streamName + ": its video codec has no code and is left out");
                continue;
            }
            uint32_t frameDuration = 0;
            AVITimeScale(choice.stream->time_base, plan.timeScale, frameDuration);
            std::vector<uint32_t> durations;
            // One index tick is one frame, so frameDuration serves both as the unit and as the
            // length of the last sample.
            if (!DurationsFromTimestamps(indexed, frameDuration, frameDuration, durations))
                NoteInexact(out, streamName +
                                     ": its index times do not increase; frames are given one frame each");
            // Display times from the decoder's order: a sample shows in the slot of its display place.
            const std::vector<uint32_t> places = DisplayPlaces(codec, *file, indexed);
            // Running sum of the durations: entry i is the decode time of sample i, and the extra
            // last entry is the end of the track.
            std::vector<int64_t> decodeTimes(indexed.size() + 1, 0);
            for (size_t i = 0; i < indexed.size(); ++i)
                decodeTimes[i + 1] = decodeTimes[i] + durations[i];
            for (size_t i = 0; i < indexed.size(); ++i)
            {
                int64_t offset = 0;
                // With frames of 1000 and places 0 2 1, the offsets are 0, 2000 - 1000 = 1000 and
                // 1000 - 2000 = -1000. Negative offsets are kept as they are.
                if (!places.empty())
                    offset = decodeTimes[places[i]] - decodeTimes[i];
                // The sample stores a signed 32-bit offset; one that does not fit falls back to
                // showing the sample at its decode time.
                if (offset < std::numeric_limits<int32_t>::min() ||
                    offset > std::numeric_limits<int32_t>::max())
                    offset = 0;
                plan.samples.push_back({indexed[i].offset, indexed[i].size, durations[i], int32_t(offset),
                                        indexed[i].key, SampleHome::Original});
            }
            // A stream whose first sample has timestamp 2 starts two frames late: 2000 units at 25
            // frames a second. Negative timestamps count as 0.
            plan.startDelay = uint64_t(std::max<int64_t>(indexed.front().timestamp, 0)) * frameDuration;
            plan.width = uint16_t(codec.width);
            plan.height = uint16_t(codec.height);
            // The first stream kept, picture or sound, sets the movie's time scale.
            if (movieScale == 0)
                movieScale = plan.timeScale;
        }
        else
        {
            if (!SoundDescriptionOf(codec, plan.description, plan.bytesPerFrame))
            {
                NoteInexact(out, streamName + ": its sound format has no code and is left out");
                continue;
            }
            plan.timeScale = uint32_t(codec.sample_rate);
            plan.pcm = IsPCM(codec.codec_id);
            AVRational tb = choice.stream->time_base;
            // Turns stream ticks into sample frames, with negative times held at 0: 500 ticks of
            // 1/1000 at 44100 Hz are 22050.
            auto toMedia = [&](int64_t ts) {
                return uint64_t(std::max<int64_t>(av_rescale_q(ts, tb, AVRational{1, codec.sample_rate}), 0));
            };
            plan.startDelay = toMedia(indexed.front().timestamp);
            for (size_t i = 0; i < indexed.size(); ++i)
            {
                const IndexedSample& s = indexed[i];
                if (plan.pcm)
                {
                    // A 4410-byte chunk of 16-bit stereo holds 1102 frames, so 4408 bytes are
                    // used. The divisor is at least 1 here, because SoundDescriptionOf requires a
                    // channel and PCM has 8 or 16 bits.
                    uint32_t frames = s.size / plan.bytesPerFrame;
                    if (frames * plan.bytesPerFrame != s.size)
                        NoteInexact(out,
                                    streamName + ": a chunk at " + std::to_string(s.offset) +
                                        " does not hold whole sample frames; its last bytes are left out");
                    // A chunk shorter than one frame gives no sample.
                    if (frames > 0)
                        plan.samples.push_back(
                            {s.offset, frames * plan.bytesPerFrame, frames, 0, true, SampleHome::Original});
                    continue;
                }
                // libavcodec works out the packet's length from the codec's parameters where it
                // can. Otherwise the gap to the next timestamp is used, then the length of the
                // packet before, and 1 if there is none. The last packet has no next timestamp and
                // so repeats its predecessor.
                int frames = av_get_audio_frame_duration2(choice.stream->codecpar, int(s.size));
                if (frames <= 0)
                {
                    uint64_t next = i + 1 < indexed.size() ? toMedia(indexed[i + 1].timestamp) : 0;
                    uint64_t here = toMedia(s.timestamp);
                    frames = next > here ? int(next - here)
                                         : (plan.samples.empty() ? 1 : int(plan.samples.back().duration));
                }
                plan.samples.push_back({s.offset, s.size, uint32_t(frames), 0, true, SampleHome::Original});
            }
            if (movieScale == 0)
                movieScale = plan.timeScale;
        }
        plans.push_back(std::move(plan));
    }
    // No data file is passed, since each AVI sample is read from the original file.
    return FinishMovie(plans, movieScale, nullptr, out, path);
}

// Runs in three passes: describe the streams, read all packets while placing their data, then turn
// the millisecond timestamps into durations and track starts. The last pass cannot be merged into
// the second, because a duration needs the next packet's time and a start needs the first picture
// of every video track.
OSErr ImportWindowsMediaFile(const std::string& path, ImportedMovie& out)
{
    std::string error;
    AVFormatPtr input = OpenAVInput(path, "asf", true, error);
    QTFile::MovieFileError openError;
    std::unique_ptr<QTFile::ByteSource> file = QTFile::OpenFileByteSource(path, openError);
    if (!input || !file)
    {
        NoteInexact(out, "Windows Media file not imported: " + (input ? openError.Message() : error));
        return invalidMovie;
    }
    std::vector<StreamChoice> choices = ChooseStreams(*input, out, path);
    // Maps a stream's index to its position in `plans`. The two differ once a stream has been left
    // out.
    std::map<int, size_t> planOfStream;
    std::vector<TrackPlan> plans;
    std::vector<std::vector<int64_t>> times; // per plan: each sample's timestamp, in milliseconds
    uint32_t movieScale = 0;
    std::vector<AVRational> rates;
    std::vector<int64_t> ends; // per plan: where the file says its stream ends, in milliseconds
    for (const StreamChoice& choice : choices)
    {
        const AVCodecParameters& codec = *choice.stream->codecpar;
        TrackPlan plan;
        AVRational rate{0, 1};
        if (choice.video)
        {
            // The average rate is preferred, with libavformat's guess at the base rate as the
            // second choice. Video timing below is a grid of this rate, so a stream with neither
            // cannot be used.
            rate = choice.stream->avg_frame_rate.num > 0 ? choice.stream->avg_frame_rate
                                                         : choice.stream->r_frame_rate;
            if (rate.num <= 0 || rate.den <= 0 || !VideoDescriptionOf(codec, {}, plan.description))
            {
                NoteInexact(out, path + ": video stream " + std::to_string(choice.stream->index) +
                                     " has no frame rate or codec code and is left out");
                continue;
            }
            plan.mediaType = MakeFourCC("vide");
            // A hundred units a frame, so 29.97 frames a second is a scale of 2997.
            plan.timeScale = uint32_t(std::llround(100.0 * av_q2d(rate)));
            plan.width = uint16_t(codec.width);
            plan.height = uint16_t(codec.height);
            if (movieScale == 0)
                movieScale = plan.timeScale;
        }
        else
        {
            if (!SoundDescriptionOf(codec, plan.description, plan.bytesPerFrame))
            {
                NoteInexact(out, path + ": sound stream " + std::to_string(choice.stream->index) +
                                     " has no format code and is left out");
                continue;
            }
            plan.mediaType = MakeFourCC("soun");
            plan.timeScale = uint32_t(codec.sample_rate);
            plan.pcm = IsPCM(codec.codec_id);
        }
        // Recorded before the push, so the size is the new plan's position. `plans`, `times`,
        // `rates` and `ends` must grow together, as one position is used for all four; that is why
        // sound pushes its placeholder rate too.
        planOfStream[choice.stream->index] = plans.size();
        plans.push_back(std::move(plan));
        times.emplace_back();
        rates.push_back(rate);
        ends.push_back(
            choice.stream->duration != AV_NOPTS_VALUE && choice.stream->duration > 0
                ? av_rescale_q(choice.stream->duration, choice.stream->time_base, AVRational{1, 1000})
                : AV_NOPTS_VALUE);
    }
    // Only a file without usable video gets here, and then the first sound track's sample rate
    // becomes the movie scale.
    if (movieScale == 0 && !plans.empty())
        movieScale = plans.front().timeScale;

    // Stays null unless some object has to be copied.
    std::shared_ptr<ImportDataFile> dataFile;
    AVPacketPtr packet(av_packet_alloc());
    if (!packet)
        return memFullErr;
    size_t copied = 0;
    int result = 0;
    while ((result = avformat::ReadFrame(input.get(), packet.get())) >= 0)
    {
        auto found = planOfStream.find(packet->stream_index);
        if (found == planOfStream.end() || packet->size <= 0)
        {
            av_packet_unref(packet.get());
            continue;
        }
        TrackPlan& plan = plans[found->second];
        AVStream* stream = input->streams[packet->stream_index];
        int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        PlannedSample sample;
        sample.sync = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        // A whole media object lies in its data packet, a little past the packet's start.
        const uint64_t from = packet->pos >= 0 ? uint64_t(packet->pos) : file->Size();
        // A packet without a position passes the end of the file as its starting point, where no
        // bytes remain to be matched. A failure here ends the whole import, unlike a stream that
        // cannot be described.
        if (!PlaceSample(*file, from, 1u << 16, packet->data, size_t(packet->size), dataFile, sample, error))
        {
            NoteInexact(out, path + ": " + error);
            return ioErr;
        }
        if (sample.home == SampleHome::DataFile)
            ++copied;
        // PCM length follows from the byte count: 4096 bytes at 4 bytes a frame last 1024. Video
        // and compressed sound are timed after the loop, once the following timestamps are known.
        if (plan.pcm)
            sample.duration = sample.size / std::max<uint32_t>(plan.bytesPerFrame, 1);
        // Pushed together with the sample, so times[p][i] always belongs to sample i. A missing
        // time keeps its marker and does not pass through the rescaling.
        times[found->second].push_back(time == AV_NOPTS_VALUE
                                           ? AV_NOPTS_VALUE
                                           : av_rescale_q(time, stream->time_base, AVRational{1, 1000}));
        plan.samples.push_back(sample);
        av_packet_unref(packet.get());
    }
    // Any end other than the end of the file is noted, and what was read up to there is still
    // imported.
    if (result != AVERROR_EOF)
        NoteInexact(out, path + ": reading stopped early: " + AVErrorText(result));
    if (copied > 0)
        NoteInexact(out, path + ": " + std::to_string(copied) +
                             " media objects are split across data packets and are read from a copy");

    // Times: video frames on the grid of the nominal rate, sound from its packet lengths. The movie starts
    // with its first picture, as ffmpeg counts the frames (its ASF muxer starts the video one sound packet
    // in, the encoder's priming); a track that starts later is led by an empty edit, and sound from before
    // the first picture is left before the track's edit.
    int64_t origin = std::numeric_limits<int64_t>::max();
    // The largest value means no origin was found. Only each video track's first timestamp is
    // looked at, and the earliest wins.
    for (size_t p = 0; p < plans.size(); ++p)
        if (plans[p].mediaType == MakeFourCC("vide") && !times[p].empty() &&
            times[p].front() != AV_NOPTS_VALUE)
            origin = std::min(origin, times[p].front());
    // Without a timed picture, the earliest first timestamp of any track becomes the origin.
    if (origin == std::numeric_limits<int64_t>::max())
        for (const auto& t : times)
            if (!t.empty() && t.front() != AV_NOPTS_VALUE)
                origin = std::min(origin, t.front());
    for (size_t p = 0; p < plans.size(); ++p)
    {
        TrackPlan& plan = plans[p];
        const std::vector<int64_t>& t = times[p];
        if (plan.samples.empty())
            continue;
        bool exact = true;
        // A track whose first packet has no time is taken to start at the origin, so its lead is
        // 0.
        int64_t first = t.front() == AV_NOPTS_VALUE ? origin : t.front();
        if (first != AV_NOPTS_VALUE && origin != std::numeric_limits<int64_t>::max())
        {
            // Sound at 200 ms with the origin at 0 gets a delay of 8820 units at 44100 Hz. Sound
            // at 0 with the first picture at 46 ms gives -2029, so the edit starts 2029 units into
            // the media. Only one of the two fields is set.
            const int64_t lead = std::llround(double(first - origin) * plan.timeScale / 1000.0);
            if (lead > 0)
                plan.startDelay = uint64_t(lead);
            else
                plan.mediaStart = uint64_t(-lead);
        }
        if (plan.mediaType == MakeFourCC("vide"))
        {
            double framesPerMs = av_q2d(rates[p]) / 1000.0;
            for (size_t i = 0; i < plan.samples.size(); ++i)
            {
                int64_t step = 1;
                if (i + 1 < plan.samples.size() && t[i] != AV_NOPTS_VALUE && t[i + 1] != AV_NOPTS_VALUE)
                {
                    // Positions are rounded, not gaps, so errors do not add up. At 25 frames a
                    // second, times 0, 40, 120 fall on frames 0, 1, 3 and give steps of 1 and 2.
                    step = std::llround(double(t[i + 1] - first) * framesPerMs) -
                           std::llround(double(t[i] - first) * framesPerMs);
                    // Two pictures in the same slot of the grid, or times running backwards, still
                    // need a length, so the picture gets one frame and the track is marked
                    // approximate.
                    if (step < 1)
                    {
                        exact = false;
                        step = 1;
                    }
                }
                // Matches the time scale of a hundred units a frame set when the plan was made.
                // The last picture, or one beside a missing time, lasts one frame.
                plan.samples[i].duration = uint32_t(step * 100);
            }
        }
        else if (!plan.pcm)
        {
            for (size_t i = 0; i < plan.samples.size(); ++i)
            {
                // A length that is already known is kept.
                if (plan.samples[i].duration != 0)
                    continue;
                // Packet lengths from the millisecond timestamps, counted from the movie's start and rounded
                // so that the sum never drifts from them; the last packet lasts as long as the one before it.
                exact = false;
                int64_t next = i + 1 < t.size() ? t[i + 1] : AV_NOPTS_VALUE;
                const int64_t zero = origin != std::numeric_limits<int64_t>::max() ? origin : first;
                // Rounds absolute positions: at 44100 Hz, times 0, 46, 93 land on 0, 2029, 4101,
                // so the packets last 2029 and 2072 units and their sum stays 4101.
                auto units = [&](int64_t ms)
                { return std::llround(double(ms - zero) * plan.timeScale / 1000.0); };
                int64_t step = (next != AV_NOPTS_VALUE && t[i] != AV_NOPTS_VALUE)
                                   ? units(next) - units(t[i])
                                   : (i > 0 ? plan.samples[i - 1].duration : 1);
                // The last packet runs to the file's play duration when that lies within two packets: the
                // decoder gives its sound later than its time stamp, and would otherwise be cut short.
                if (i + 1 == plan.samples.size() && i > 0 && ends[p] != AV_NOPTS_VALUE &&
                    t[i] != AV_NOPTS_VALUE)
                {
                    const int64_t toEnd = units(ends[p]) - units(t[i]);
                    // With a step of 2048, an end 3000 units away is accepted, while 1500 or 5000
                    // leaves the step alone.
                    if (toEnd > step && toEnd <= 2 * step)
                        step = toEnd;
                }
                // No packet gets a length of zero, even when two timestamps are equal or run
                // backwards.
                plan.samples[i].duration = uint32_t(std::max<int64_t>(step, 1));
            }
        }
        // Compressed sound is noted whenever a length came from timestamps, video only when a step
        // had to be forced to one frame.
        if (!exact)
            NoteInexact(out, path + ": " + (plan.mediaType == MakeFourCC("vide") ? "video" : "sound") +
                                 " sample times come from millisecond timestamps and are approximate");
    }
    return FinishMovie(plans, movieScale, dataFile, out, path);
}

} // namespace QTLayer::importers
