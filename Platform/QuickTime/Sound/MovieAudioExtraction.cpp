// Movie audio extraction: each sound track decoded by libavcodec along its edits, converted and
// resampled by libswresample to 32-bit float planes at the output rate.
#include "QuickTime/MovieAudioExtraction.h"
#include "Core/CodecTable.h"
#include "MovieFile/ElementaryStreams.h"
#include "Movies/MovieRecords.h"
#include "QuickTime/MovieFile/ByteSource.h"
#include "Sound/SoundDescriptionFormat.h"

// Turns a movie's enabled, audible sound tracks into float planes that a caller pulls buffer by
// buffer. A session holds one decoder per usable track. Each decoder lays its track's edits out as
// stretches of output frames, reads and decodes packets for the current stretch, and resamples
// them into a per-channel FIFO from which the caller's planes are filled. The session alone
// advances the frame position: a decoder asked for the frame it has just reached carries on, while
// any other position restarts its track from frame zero. Tracks are not mixed; their channels lie
// side by side in track order.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_set>

using namespace QTLayer;

namespace
{
// A sample description starts with a four-byte size, a four-byte format, six reserved bytes and a
// two-byte data reference index. The sound fields parsed below begin after these 16 bytes.
constexpr size_t kSampleDescriptionHeadSize = 16;
// Uncompressed media are handed to the decoder this many frames at a time.
constexpr uint32_t kFramesPerRawPacket = 4096;

struct CodecContextDeleter
{
    // The libav free functions take the pointer's address so that they can null it. Here that is
    // only the by-value parameter; the unique_ptr clears its own pointer.
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrDeleter
{
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FrameDeleter
{
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter
{
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Maps the sample width, number kind and byte order to a raw PCM decoder. A mix without one gives
// AV_CODEC_ID_NONE, for which no decoder is found, so Init refuses the track. 16-bit integers
// without the big-endian flag give PCM_S16LE.
AVCodecID PCMCodec(const SoundFormat& f)
{
    bool big = (f.pcmFlags & kAudioFormatFlagIsBigEndian) != 0;
    if (f.pcmFlags & kAudioFormatFlagIsFloat)
    {
        if (f.bitsPerChannel == 32)
            return big ? AV_CODEC_ID_PCM_F32BE : AV_CODEC_ID_PCM_F32LE;
        if (f.bitsPerChannel == 64)
            return big ? AV_CODEC_ID_PCM_F64BE : AV_CODEC_ID_PCM_F64LE;
        return AV_CODEC_ID_NONE;
    }
    // Signedness is consulted at 8 bits only, where both forms are mapped; 16, 24 and 32 bits go
    // to the signed decoders.
    bool isSigned = (f.pcmFlags & kAudioFormatFlagIsSignedInteger) != 0;
    switch (f.bitsPerChannel)
    {
    case 8:
        return isSigned ? AV_CODEC_ID_PCM_S8 : AV_CODEC_ID_PCM_U8;
    case 16:
        return big ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_S16LE;
    case 24:
        return big ? AV_CODEC_ID_PCM_S24BE : AV_CODEC_ID_PCM_S24LE;
    case 32:
        return big ? AV_CODEC_ID_PCM_S32BE : AV_CODEC_ID_PCM_S32LE;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// Null means no decoder is known, and Init then refuses the track. Linear PCM goes past the codec
// table because its decoder depends on width and flags, not on the format code alone.
const AVCodec* DecoderOf(const SoundFormat& f)
{
    if (f.linearPCM)
        return avcodec_find_decoder(PCMCodec(f));
    OSType code = f.format;
    // The sample entry names that the codec table knows under another code.
    // MPEG-4 files carry MP3 and Vorbis in 'mp4a' entries too; the stream's object type tells them from AAC.
    if (code == FOUR_CHAR_CODE("mp4a"))
        code = MpegSoundFormatOf(f.objectType);
    else if (code == 0x6D730055) // 'ms\0U': MPEG layer 3 in its registered form
        code = FOUR_CHAR_CODE(".mp3");
    const CodecTableEntry* entry = FindCodecEntry(MediaKind::Sound, code);
    return entry ? FindDecoder(*entry) : nullptr;
}

// What a Windows wave format ('ms' and the format tag) tells its decoder: the packet size, the bit rate
// (which the codec's band layout depends on) and the setup bytes after the structure.
struct WaveFormat
{
    // While this is false the other fields stay zero or empty, and StartStretch ignores them.
    bool found = false;
    int blockAlign = 0;
    int64_t bitRate = 0;
    int bitsPerSample = 0;
    std::vector<uint8_t> setup;
};

uint32_t BigEndian32(const uint8_t* p)
{
    // The bytes are widened to 32 bits unsigned before the shift; a byte promoted to int and
    // shifted by 24 could run into the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t LittleEndian16(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
}

// The wave format rides in the description's 'wave' atom, in a child atom named after the format.
WaveFormat WaveFormatOf(const QTFile::SampleDescription& d)
{
    WaveFormat out;
    // The upper half of the format must be 'ms'; the lower half is the format tag. The 20 bytes
    // asked for behind the head are the version 0 sound fields, so reading the version below stays
    // in range.
    if ((d.format >> 16) != 0x6D73 || d.raw.size() < kSampleDescriptionHeadSize + 20)
        return out;
    const uint8_t* fields = d.raw.data() + kSampleDescriptionHeadSize;
    const size_t size = d.raw.size() - kSampleDescriptionHeadSize;
    const uint32_t version = (uint32_t(fields[0]) << 8) | fields[1];
    // Child atoms follow the fixed sound fields, whose length depends on the version: 20 bytes for
    // version 0, 36 for 1 and 56 for 2. The last two can exceed the data at hand, hence the check
    // of `at` against `size` before the first walk.
    size_t at = version == 1 ? 36 : version == 2 ? 56 : 20;
    // Searches the sibling atoms in [from, end) and gives the payload without its 8-byte header: a
    // 48-byte atom at 36 yields payload 44 and length 40. A size below 8 would keep the loop from
    // moving on and one past the end would leave the buffer, so both count as not found.
    auto walk = [](const uint8_t* p, size_t from, size_t end, OSType wanted, size_t& payload, size_t& length)
    {
        while (from + 8 <= end)
        {
            const uint32_t atomSize = BigEndian32(p + from);
            if (atomSize < 8 || atomSize > end - from)
                return false;
            if (BigEndian32(p + from + 4) == wanted)
            {
                payload = from + 8;
                length = atomSize - 8;
                return true;
            }
            from += atomSize;
        }
        return false;
    };
    size_t wave = 0, waveLength = 0, format = 0, formatLength = 0;
    // Two nested searches: the 'wave' atom among the description's children, then, inside its
    // payload only, the child whose type equals the description's own format. 16 bytes is the
    // least that reaches the bits-per-sample field at offset 14.
    if (at > size || !walk(fields, at, size, FOUR_CHAR_CODE("wave"), wave, waveLength) ||
        !walk(fields, wave, wave + waveLength, d.format, format, formatLength) || formatLength < 16)
        return out;
    const uint8_t* w = fields + format;
    out.found = true;
    // The structure is little-endian, unlike the atoms around it. This field counts bytes per
    // second, so 16000 becomes 128000 bits; it is widened to 64 bits before the multiplication so
    // that large values cannot overflow.
    out.bitRate =
        int64_t(uint32_t(w[8]) | (uint32_t(w[9]) << 8) | (uint32_t(w[10]) << 16) | (uint32_t(w[11]) << 24)) *
        8;
    out.blockAlign = int(LittleEndian16(w + 12));
    out.bitsPerSample = int(LittleEndian16(w + 14));
    if (formatLength >= 18)
    {
        // The declared setup length is cut to what the atom holds behind the 18-byte structure.
        // With a 28-byte payload and a declared length of 47, ten bytes are kept.
        const size_t extra = std::min<size_t>(LittleEndian16(w + 16), formatLength - 18);
        out.setup.assign(w + 18, w + 18 + extra);
    }
    return out;
}

// Forms whose bytes are a plain stream of fixed-size packets, read chunk by chunk.
bool IsConstantPacketStream(const SoundFormat& f)
{
    // 'ima4' belongs here for its block size and its placing, but StartStretch and ReadPacket
    // single it out: it is read sample by sample and decoded from the first packet, as compressed
    // media are.
    return f.linearPCM || f.format == FOUR_CHAR_CODE("ulaw") || f.format == FOUR_CHAR_CODE("alaw") ||
           f.format == FOUR_CHAR_CODE("ima4");
}

// The channel labels of a stored layout, in the order the track's channels are stored; empty when the
// layout says nothing this layer can follow.
std::vector<UInt32> LayoutLabels(const std::vector<uint8_t>& chan, uint32_t channels)
{
    std::vector<uint8_t> memory = ChannelLayoutInMemory(chan);
    if (memory.empty())
        return {};
    const auto* layout = reinterpret_cast<const AudioChannelLayout*>(memory.data());
    std::vector<UInt32> labels;
    switch (layout->mChannelLayoutTag)
    {
    case kAudioChannelLayoutTag_UseChannelDescriptions:
        // The descriptions are a variable-length tail behind the fixed head, so each is copied out
        // by its offset instead of through the structure's declared array.
        for (UInt32 i = 0; i < layout->mNumberChannelDescriptions; ++i)
        {
            AudioChannelDescription d;
            std::memcpy(&d, memory.data() + kAudioChannelLayoutHeadSize + i * sizeof d, sizeof d);
            labels.push_back(d.mChannelLabel);
        }
        break;
    case kAudioChannelLayoutTag_UseChannelBitmap:
        // Bit n of the bitmap stands for label n + 1, so 0x0F gives left, right, centre and LFE,
        // in that order.
        for (UInt32 bit = 0; bit < 6; ++bit)
            if (layout->mChannelBitmap & (1u << bit))
                labels.push_back(bit + 1);
        // DecoderIndexOf knows only labels 1 to 6. A higher bit refuses the whole layout, so that
        // no channel is dropped unnoticed.
        if (layout->mChannelBitmap & ~0x3Fu)
            return {};
        break;
    case kAudioChannelLayoutTag_MPEG_5_1_A:
        // The numbers are channel labels: 1 left, 2 right, 3 centre, 4 LFE, 5 left surround, 6
        // right surround. The four tags hold the same six channels in different stored orders; the
        // last, for instance, starts with the centre and ends with the LFE.
        labels = {1, 2, 3, 4, 5, 6};
        break;
    case kAudioChannelLayoutTag_MPEG_5_1_B:
        labels = {1, 2, 5, 6, 3, 4};
        break;
    case kAudioChannelLayoutTag_MPEG_5_1_C:
        labels = {1, 3, 2, 5, 6, 4};
        break;
    case kAudioChannelLayoutTag_MPEG_5_1_D:
        labels = {3, 1, 2, 5, 6, 4};
        break;
    default:
        return {};
    }
    // A layout that names more or fewer channels than the track has cannot be matched one to one,
    // so it counts as none.
    if (labels.size() != channels)
        return {};
    return labels;
}

// Where a label's channel is in the decoder's output, or -1.
int DecoderIndexOf(const AVChannelLayout& layout, UInt32 label)
{
    // Layouts name the same surround pair either back or side, so both are tried and the first one
    // present wins. A layout with side speakers only misses the back lookup and answers with the
    // side channel's index.
    std::vector<AVChannel> candidates;
    switch (label)
    {
    case kAudioChannelLabel_Left:
        candidates = {AV_CHAN_FRONT_LEFT};
        break;
    case kAudioChannelLabel_Right:
        candidates = {AV_CHAN_FRONT_RIGHT};
        break;
    case kAudioChannelLabel_Center:
        candidates = {AV_CHAN_FRONT_CENTER};
        break;
    case kAudioChannelLabel_LFEScreen:
        candidates = {AV_CHAN_LOW_FREQUENCY};
        break;
    case kAudioChannelLabel_LeftSurround:
        candidates = {AV_CHAN_BACK_LEFT, AV_CHAN_SIDE_LEFT};
        break;
    case kAudioChannelLabel_RightSurround:
        candidates = {AV_CHAN_BACK_RIGHT, AV_CHAN_SIDE_RIGHT};
        break;
    default:
        return -1;
    }
    for (AVChannel c : candidates)
    {
        int index = av_channel_layout_index_from_channel(&layout, c);
        if (index >= 0)
            return index;
    }
    return -1;
}

// One stretch of a track's timeline in output frames: media from mediaStart (media units), or silence.
struct Stretch
{
    // The range is half-open: the frame at `end` no longer belongs to this stretch.
    int64_t start = 0;
    int64_t end = 0;
    // Minus one marks an empty edit, which plays as silence without opening a decoder.
    int64_t mediaStart = -1;
};

// Plays one track as a forward-only stream of output frames. Init must succeed before Render,
// which drives all the private steps. The class keeps a pointer to the track's record and reads
// its sample index throughout, so the record must outlive the decoder.
class TrackDecoder
{
public:
    bool Init(TrackRecord& track, double outRate);
    uint32_t Channels() const { return mFormat.channels; }
    double Rate() const { return mFormat.sampleRate; }
    // Stretches are appended in timeline order, so the last one's end is the track's length in
    // output frames.
    int64_t EndFrame() const { return mStretches.empty() ? 0 : mStretches.back().end; }
    void SetOutputRate(double rate);
    // Writes `count` frames from output frame `position` on into planes[0 .. Channels()), at `offset`.
    void Render(int64_t position, uint32_t count, float* const* planes, uint32_t offset);

private:
    void BuildStretches();
    bool StartStretch(size_t index);
    bool DecodeMore();
    bool ReadPacket(std::vector<uint8_t>& bytes);
    // The file holding a sample: the data reference of the sample's own description, opened on first use.
    // An imported track may keep some chunks in the original file and others in a side file.
    const QTFile::ByteSource* SourceOf(const QTFile::SampleInfo& info);
    bool ReadFrom(const QTFile::SampleInfo& info, uint64_t offset, std::vector<uint8_t>& bytes);
    void TakeFrame(AVFrame* frame);
    // Resamples into the FIFO in the wanted channel order; the frames it gained.
    int Convert(const uint8_t** input, int inputFrames);

    TrackRecord* mTrack = nullptr;
    SoundFormat mFormat;
    // Points into libavcodec's own static codec list, so it is not freed here.
    const AVCodec* mCodec = nullptr;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> mContext;
    std::unique_ptr<SwrContext, SwrDeleter> mResampler;
    std::vector<std::shared_ptr<const QTFile::ByteSource>> mSources; // by data reference index - 1
    WaveFormat mWave;
    double mOutRate = 0;
    std::vector<Stretch> mStretches;
    // Playing state.
    int64_t mProduced = 0; // next output frame of the timeline this decoder produces
    size_t mStretch = 0;
    // Sample numbers count from 1; zero is the "no sample" answer that StartStretch checks for.
    uint32_t mNextSample = 1;
    uint64_t mNextOffsetInSample = 0; // frames of a constant-packet sample already read
    int64_t mSkipMedia = 0;           // media units still to drop at the start of a stretch
    int64_t mPacketTime = 0;          // media time of the packet read last
    int64_t mFirstPacketTime = -1;    // media time of the stretch's first packet
    bool mPlaced = false;             // the stretch's first decoded frame has been placed
    bool mMediaDone = false;
    bool mFlushed = false;
    int mInputRate = 0;
    int mDecoderChannels = 0;
    std::vector<int> mOrder; // output channel k comes from decoder channel mOrder[k]
    // One plane per track channel, not per decoder channel. All planes keep the same length, and
    // the first mFifoRead frames of each have already been used.
    std::vector<std::vector<float>> mFifo;
    size_t mFifoRead = 0;
};

// Makes the checks that can refuse a track up front: a readable format, a known decoder and a data
// file that opens. The codec context is not made here but at the start of each stretch with media.
// After a false result the object is only partly set up, and the caller drops it.
bool TrackDecoder::Init(TrackRecord& track, double outRate)
{
    mTrack = &track;
    const auto& table = track.media.model->sampleTable;
    const auto& descriptions = table.descriptions;
    // The samples' own description says which file holds them: an imported track's samples may all live
    // in a side file under its second description.
    const size_t described = table.sampleToChunk.empty() ? 1 : table.sampleToChunk.front().descriptionIndex;
    // Description numbers count from 1, so the lower bound also keeps the subtraction below from
    // wrapping.
    if (described < 1 || described > descriptions.size())
        return false;
    const QTFile::SampleDescription& d = descriptions[described - 1];
    if (d.raw.size() <= kSampleDescriptionHeadSize ||
        !ReadSoundFormat(d.format, d.raw.data() + kSampleDescriptionHeadSize,
                         d.raw.size() - kSampleDescriptionHeadSize, mFormat))
        return false;
    mCodec = DecoderOf(mFormat);
    if (!mCodec)
        return false;
    mWave = WaveFormatOf(d);
    size_t ref = d.dataRefIndex;
    if (ref < 1 || ref > track.media.dataFiles.size())
        return false;
    mSources.clear();
    mSources.resize(track.media.dataFiles.size());
    // The source slots start out empty and are filled on demand. Asking for the first
    // description's file now makes a missing file refuse the track here instead of failing in the
    // middle of playing.
    QTFile::SampleInfo first;
    first.descriptionIndex = uint32_t(described);
    if (!SourceOf(first))
        return false;
    mOutRate = outRate;
    BuildStretches();
    // Sessions never ask for a negative position, so -1 forces the first Render to take the
    // restart path, which sets up the first stretch.
    mProduced = -1;
    return true;
}

// Stretches are counted in output frames, so a new rate means rebuilding them. The existing
// resampler is tied to the old rate; losing the position makes the next Render restart, and
// StartStretch drops that resampler before more media is converted.
void TrackDecoder::SetOutputRate(double rate)
{
    mOutRate = rate;
    BuildStretches();
    mProduced = -1;
}

// Lays the edit list out on the output timeline. Edit lengths are in movie units and edit starts
// in media units, hence two scales. At movie scale 600 and 44100 output frames per second, a first
// edit of 1200 units covers frames 0 to 88200.
void TrackDecoder::BuildStretches()
{
    mStretches.clear();
    const MovieRecord& movie = *mTrack->movie;
    // Both scales are divisors below; a stored zero is replaced by 600 for the movie and by the
    // sample rate for the media.
    double movieScale = movie.model.header.timeScale ? double(movie.model.header.timeScale) : 600.0;
    double mediaScale = mTrack->media.model->header.timeScale ? double(mTrack->media.model->header.timeScale)
                                                              : mFormat.sampleRate;
    int64_t mediaDuration = int64_t(mTrack->media.index.TotalDuration());
    auto toOut = [&](double movieTime) { return int64_t(std::llround(movieTime * mOutRate / movieScale)); };
    auto mediaFrames = [&](int64_t mediaTime)
    { return int64_t(std::llround(double(mediaTime) * mOutRate / mediaScale)); };
    if (!mTrack->model->hasEditList)
    {
        // Without an edit list the whole media plays once from its start.
        mStretches.push_back({0, mediaFrames(mediaDuration), 0});
        return;
    }
    // The running time is summed in movie units and converted afresh at each border. Rounding
    // errors therefore do not add up, and before the adjustment below one edit's end is exactly
    // the next one's start.
    double at = 0;
    // One movie tick in output frames, rounded up: at 44100 frames and scale 600 a tick is 73.5
    // frames, so the tolerance is 74.
    int64_t tolerance = int64_t(std::ceil(mOutRate / movieScale));
    for (const QTFile::EditEntry& edit : mTrack->model->edits)
    {
        Stretch s;
        s.start = toOut(at);
        at += double(edit.trackDuration);
        s.end = toOut(at);
        s.mediaStart = edit.mediaTime < 0 ? -1 : edit.mediaTime;
        // An edit that runs to the media's end within the movie scale's precision plays all of it.
        if (s.mediaStart >= 0)
        {
            // Example at scale 600 and rate 44100: media of 44150 frames needs an edit of 601
            // units, which rounds to 44174 frames. The difference of 24 is within the tolerance of
            // 74, so the stretch ends at 44150, where the media does.
            int64_t toMediaEnd = s.start + mediaFrames(mediaDuration - s.mediaStart);
            if (std::llabs(toMediaEnd - s.end) <= tolerance)
                s.end = toMediaEnd;
        }
        // An edit that rounds to no frame is left out; it would open a decoder for no sound.
        if (s.end > s.start)
            mStretches.push_back(s);
    }
}

// Resets the playing state and, for a stretch with media, opens a fresh decoder, so that nothing
// the codec or resampler still holds carries over from the stretch before. A silent stretch or an
// index past the last one only clears the FIFO and the flags, which is all Render needs there.
bool TrackDecoder::StartStretch(size_t index)
{
    mStretch = index;
    mFifo.assign(mFormat.channels, {});
    mFifoRead = 0;
    mMediaDone = false;
    mFlushed = false;
    if (index >= mStretches.size() || mStretches[index].mediaStart < 0)
        return true;
    mContext.reset(avcodec_alloc_context3(mCodec));
    if (!mContext)
        return false;
    AVCodecContext* c = mContext.get();
    av_channel_layout_uninit(&c->ch_layout);
    // Stored channels carry no positions of their own: they are in the order the track's layout gives.
    // Codecs that know their channels' positions say so in their frames.
    c->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    c->ch_layout.nb_channels = int(mFormat.channels);
    c->sample_rate = int(std::lround(mFormat.sampleRate));
    // An ima4 packet is 34 bytes per channel, a two-byte head and 32 bytes of 4-bit samples, so
    // stereo gives blocks of 68.
    if (mFormat.format == FOUR_CHAR_CODE("ima4"))
        c->block_align = int(34 * mFormat.channels);
    else if (IsConstantPacketStream(mFormat) && mFormat.bytesPerPacket)
        c->block_align = int(mFormat.bytesPerPacket);
    if (mFormat.linearPCM)
        c->bits_per_coded_sample = int(mFormat.bitsPerChannel);
    // These values come after the general ones and so override them. The setup bytes are used only
    // where the description brought no decoder configuration of its own; once stored in mFormat
    // they also serve later stretches.
    if (mWave.found)
    {
        c->block_align = mWave.blockAlign;
        c->bit_rate = mWave.bitRate;
        if (mWave.bitsPerSample > 0)
            c->bits_per_coded_sample = mWave.bitsPerSample;
        if (mFormat.decoderConfig.empty())
            mFormat.decoderConfig = mWave.setup;
    }
    if (!mFormat.decoderConfig.empty())
    {
        // libavcodec wants this buffer from its own allocator, with zeroed padding behind the data
        // because its bit readers may read beyond the end. The context takes it over and frees it.
        c->extradata =
            static_cast<uint8_t*>(av_mallocz(mFormat.decoderConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!c->extradata)
            return false;
        std::memcpy(c->extradata, mFormat.decoderConfig.data(), mFormat.decoderConfig.size());
        c->extradata_size = int(mFormat.decoderConfig.size());
    }
    if (avcodec_open2(c, mCodec, nullptr) < 0)
    {
        // Without a context DecodeMore declares the media finished at once, and Render fills the
        // stretch with silence.
        mContext.reset();
        return false;
    }
    // The resampler is made anew from the first decoded frame, whose rate, sample format and
    // channels may differ from what the description says.
    mResampler.reset();
    mInputRate = 0;
    int64_t mediaStart = mStretches[index].mediaStart;
    mNextSample = 1;
    mNextOffsetInSample = 0;
    mSkipMedia = mediaStart;
    mFirstPacketTime = -1;
    // Constant-packet streams count as placed already; only the others are positioned by the time
    // stamp of their first decoded frame.
    mPlaced = IsConstantPacketStream(mFormat);
    // Packet times are given in media units. Stating that unit lets TakeFrame compare a frame's
    // time directly with mFirstPacketTime.
    c->pkt_timebase =
        AVRational{1, int(mTrack->media.model->header.timeScale ? mTrack->media.model->header.timeScale
                                                                : uint32_t(c->sample_rate))};
    // Uncompressed media start right at their sample; compressed ones decode from the first packet so
    // that the encoder's priming is decoded and dropped.
    if (IsConstantPacketStream(mFormat) && mFormat.format != FOUR_CHAR_CODE("ima4"))
    {
        uint32_t number = mTrack->media.index.SampleNumberAtTime(uint64_t(mediaStart));
        QTFile::SampleInfo info;
        // Jumps to the sample holding the stretch's start and leaves only the rest to drop: for a
        // start of 1000 in a sample that begins at 960, 40 units remain. If the lookup fails,
        // sample 1 and the full skip set above stay in force.
        if (number && mTrack->media.index.Sample(number, info))
        {
            mNextSample = number;
            mSkipMedia = mediaStart - int64_t(info.decodeTime);
        }
    }
    return true;
}

// Null means that the description number or its data reference is out of range, or that no source
// could be had. mSources keeps the sources alive, so the plain pointers stay usable, and
// ReadPacket compares them to see whether samples share a file.
const QTFile::ByteSource* TrackDecoder::SourceOf(const QTFile::SampleInfo& info)
{
    const auto& descriptions = mTrack->media.model->sampleTable.descriptions;
    if (info.descriptionIndex < 1 || info.descriptionIndex > descriptions.size())
        return nullptr;
    const size_t ref = descriptions[info.descriptionIndex - 1].dataRefIndex;
    if (ref < 1 || ref > mSources.size())
        return nullptr;
    // Only a source that was obtained is kept; a slot that is still null is tried again on the
    // next call.
    if (!mSources[ref - 1])
        mSources[ref - 1] = QTLayer::MediaDataSource(mTrack->media, ref - 1);
    return mSources[ref - 1].get();
}

bool TrackDecoder::ReadFrom(const QTFile::SampleInfo& info, uint64_t offset, std::vector<uint8_t>& bytes)
{
    // The vector's size is the number of bytes wanted. An empty sample succeeds without a source,
    // so DecodeMore passes over it instead of taking it for the end of the media.
    if (bytes.empty())
        return true;
    const QTFile::ByteSource* source = SourceOf(info);
    return source && source->Read(offset, bytes.data(), bytes.size());
}

// Gives the decoder's next input and moves mNextSample past it. Compressed samples are one packet
// each, while plain streams are gathered into longer runs, since a packet per frame would be very
// slow. False means no more samples or a failed read; either way DecodeMore drains the decoder and
// ends the stretch's media.
bool TrackDecoder::ReadPacket(std::vector<uint8_t>& bytes)
{
    const QTFile::SampleTableIndex& index = mTrack->media.index;
    QTFile::SampleInfo info;
    if (!index.Sample(mNextSample, info))
        return false;
    if (!IsConstantPacketStream(mFormat) || mFormat.format == FOUR_CHAR_CODE("ima4"))
    {
        bytes.resize(info.size);
        // Only this branch records a time. Plain streams need none, as StartStretch found their
        // start by sample number.
        mPacketTime = int64_t(info.decodeTime);
        ++mNextSample;
        return ReadFrom(info, info.fileOffset, bytes);
    }
    // Uncompressed samples are frames: read runs of those that lie one after another in the file.
    const uint32_t bytesPerFrame = mFormat.bytesPerPacket;
    const std::vector<uint64_t>& chunks = mTrack->media.model->sampleTable.chunkOffsets;
    // Where a sample's bytes are. Tables that give every frame a size of 1 mean one whole frame of
    // bytesPerFrame bytes, laid out one after another from the chunk's start.
    auto place = [&](const QTFile::SampleInfo& s, uint64_t& offset, uint64_t& size)
    {
        // With a table size of 1, the distance from the chunk's start counts frames, not bytes.
        // For a chunk at 1000 and 4-byte frames, a sample listed at 1003 is the fourth frame and
        // really lies at 1000 + 3 * 4 = 1012.
        if (s.size == 1 && bytesPerFrame > 1 && s.chunkNumber >= 1 && s.chunkNumber <= chunks.size() &&
            s.fileOffset >= chunks[s.chunkNumber - 1])
        {
            uint64_t chunk = chunks[s.chunkNumber - 1];
            offset = chunk + (s.fileOffset - chunk) * bytesPerFrame;
            size = bytesPerFrame;
            return;
        }
        offset = s.fileOffset;
        size = s.size;
    };
    uint64_t offset = 0;
    uint64_t size = 0;
    place(info, offset, size);
    uint32_t frames = 0;
    // Both ends of the run start at the first sample, so equal ends after the loop mean that
    // nothing was taken.
    uint64_t runStart = offset;
    uint64_t runEnd = offset;
    const QTFile::SampleInfo runFirst = info;
    const QTFile::ByteSource* runSource = SourceOf(runFirst);
    // With one size for every sample, the rest of a chunk lies right behind its sample: a chunk at a time.
    const bool oneSize = mTrack->media.model->sampleTable.constantSampleSize != 0;
    while (frames < kFramesPerRawPacket && index.Sample(mNextSample, info))
    {
        place(info, offset, size);
        // The run breaks at a sample that is not whole frames, at a jump in the file or at a
        // change of file, because it is fetched with a single read. The sample that breaks it is
        // left for the next call.
        if (bytesPerFrame == 0 || size % bytesPerFrame != 0 ||
            (frames && (offset != runEnd || SourceOf(info) != runSource)))
            break;
        const uint32_t framesEach = uint32_t(size / bytesPerFrame);
        uint32_t samples = 1;
        if (oneSize && framesEach > 0)
        {
            // As many as the frames still wanted need, the last one taken whole.
            const uint32_t wanted = (kFramesPerRawPacket - frames + framesEach - 1) / framesEach;
            // With 4096 frames wanted and 1000 in each sample, (4096 + 999) / 1000 gives 5
            // samples. The count stops at the chunk's last sample, since the next chunk may lie
            // elsewhere, and is at least one so that the loop moves on.
            samples = std::max(1u, std::min(index.LastSampleOfChunk(mNextSample) - mNextSample + 1, wanted));
        }
        runEnd = offset + size * samples;
        frames += framesEach * samples;
        mNextSample += samples;
    }
    if (runEnd == runStart)
    {
        // A sample that is not whole frames: hand it over as it is and move on.
        ++mNextSample;
        bytes.resize(size_t(size));
        return ReadFrom(info, offset, bytes);
    }
    bytes.resize(size_t(runEnd - runStart));
    // The whole run shares one file with its first sample, so that sample's description finds the
    // source. `info` may by now hold the sample that ended the run.
    return ReadFrom(runFirst, runStart, bytes);
}

// Carries one decoded frame into the FIFO: it sets up the resampler if there is none, places the
// stretch's first sound, drops media before the stretch's start and converts the rest. Later
// frames with another channel count are left out, because the resampler was built for one layout.
void TrackDecoder::TakeFrame(AVFrame* frame)
{
    int channels = frame->ch_layout.nb_channels;
    if (channels < 1 || frame->sample_rate <= 0 || (mResampler && channels != mDecoderChannels))
        return;
    if (!mResampler)
    {
        mDecoderChannels = channels;
        mInputRate = frame->sample_rate;
        SwrContext* swr = nullptr;
        AVChannelLayout layout{};
        av_channel_layout_copy(&layout, &frame->ch_layout);
        // Only a native-order layout names a speaker for each channel. This is noted before a
        // default layout is filled in, so that the track's labels are not matched against assumed
        // positions.
        const bool positioned = layout.order == AV_CHANNEL_ORDER_NATIVE;
        if (layout.order != AV_CHANNEL_ORDER_NATIVE)
        {
            av_channel_layout_uninit(&layout);
            av_channel_layout_default(&layout, channels);
        }
        // Input and output use the same layout, so swresample changes only the rate and the sample
        // format and mixes nothing. Convert puts the channels in order.
        if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLTP, int(std::lround(mOutRate)), &layout,
                                AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0)
        {
            // mResampler stays empty here, so the next frame tries the setup again.
            swr_free(&swr);
            av_channel_layout_uninit(&layout);
            return;
        }
        mResampler.reset(swr);
        // The track's layout says in which order its channels are wanted; the decoder may have its own.
        // A decoder that makes more channels than the description has gives its first ones; fewer, and
        // the rest are silent.
        mOrder.assign(mFormat.channels, -1);
        // The starting order takes decoder channels as they come, and -1 marks a silent one: a
        // mono decoder for a two-channel track gives {0, -1}.
        for (int k = 0; k < channels && k < int(mFormat.channels); ++k)
            mOrder[size_t(k)] = k;
        std::vector<UInt32> labels = LayoutLabels(mFormat.layout, mFormat.channels);
        if (!labels.empty() && positioned && labels.size() == size_t(channels))
        {
            std::vector<int> order(labels.size());
            std::vector<bool> used(labels.size(), false);
            bool complete = true;
            // Stored labels {3, 1, 2, 5, 6, 4} against a decoder giving left, right, centre, LFE
            // and the two surrounds yield the order {2, 0, 1, 4, 5, 3}.
            for (size_t k = 0; k < labels.size() && complete; ++k)
            {
                int from = DecoderIndexOf(layout, labels[k]);
                // Each decoder channel may serve one label only. A missing or repeated one voids
                // the whole mapping, and the starting order stays.
                complete = from >= 0 && !used[size_t(from)];
                if (complete)
                {
                    order[k] = from;
                    used[size_t(from)] = true;
                }
            }
            if (complete)
                mOrder = order;
        }
        av_channel_layout_uninit(&layout);
    }
    if (!mPlaced)
    {
        // A decoder that gives nothing for its first packets (Windows Media Audio holds two back) stamps
        // its first frame with the time of the packet it came out of: its sound starts there, not at the
        // stretch's first packet, and what lies before it is silent.
        mPlaced = true;
        if (frame->pts != AV_NOPTS_VALUE && mFirstPacketTime >= 0 && frame->pts > mFirstPacketTime)
        {
            // The late start counts against the media to be dropped. With 6000 units to skip and a
            // first frame 4096 late, 1904 remain; with none to skip the result is -4096, and that
            // much silence goes in front.
            mSkipMedia -= frame->pts - mFirstPacketTime;
            if (mSkipMedia < 0)
            {
                const double mediaScale = mTrack->media.model->header.timeScale
                                              ? double(mTrack->media.model->header.timeScale)
                                              : double(mInputRate);
                // The FIFO already runs at the output rate, so the silence is sized in output
                // frames: 4096 units at scale 44100 and output rate 48000 make 4458 zeros.
                const size_t silent = size_t(std::llround(double(-mSkipMedia) * mOutRate / mediaScale));
                for (auto& channel : mFifo)
                    channel.insert(channel.end(), silent, 0.0f);
                mSkipMedia = 0;
            }
        }
    }
    const uint8_t** input = const_cast<const uint8_t**>(frame->extended_data);
    int inputFrames = frame->nb_samples;
    std::vector<const uint8_t*> shifted;
    if (mSkipMedia > 0 && frame)
    {
        // The stretch starts inside this frame: drop what comes before it.
        double mediaScale = mTrack->media.model->header.timeScale
                                ? double(mTrack->media.model->header.timeScale)
                                : double(mInputRate);
        // Dropping happens before resampling and so counts frames at the decoder's rate. Ten units
        // at scale 600 are 735 frames at 44100; a decoded frame of 1024 keeps its last 289.
        int64_t skip = int64_t(std::llround(double(mSkipMedia) * double(mInputRate) / mediaScale));
        int64_t drop = std::min<int64_t>(skip, inputFrames);
        mSkipMedia -= int64_t(std::llround(double(drop) * mediaScale / double(mInputRate)));
        // Converting back to media units can leave a rounding remainder. Once the skip has ended
        // inside this frame it is cleared, or the next frame would lose sound too.
        if (drop >= skip)
            mSkipMedia = 0;
        if (drop == inputFrames)
            return;
        int planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
        int bytes = av_get_bytes_per_sample(AVSampleFormat(frame->format));
        shifted.resize(planar ? size_t(channels) : 1);
        // Planar data has one pointer per channel, each moved by the dropped samples. Interleaved
        // data has a single pointer that passes all channels: 735 frames of 16-bit stereo are 735
        // * 2 * 2 = 2940 bytes. The frame's own pointers are left alone.
        for (size_t p = 0; p < shifted.size(); ++p)
            shifted[p] = input[p] + drop * bytes * (planar ? 1 : channels);
        input = shifted.data();
        inputFrames -= int(drop);
    }
    Convert(input, inputFrames);
}

// Null input with no frames makes swresample give out what it still holds, which is how DecodeMore
// gets the last frames of a stretch. Needs mResampler and mOrder, which TakeFrame sets together.
int TrackDecoder::Convert(const uint8_t** input, int inputFrames)
{
    // This is an upper limit that includes frames still held inside the resampler, so the buffers
    // are large enough; the real count is `got`.
    int capacity = swr_get_out_samples(mResampler.get(), inputFrames);
    if (capacity <= 0)
        return 0;
    const size_t decoded = size_t(mDecoderChannels);
    // The resampler writes the decoder's channels, which may differ in number and order from the
    // track's, so they go to temporary planes first.
    std::vector<std::vector<float>> out(decoded, std::vector<float>(static_cast<size_t>(capacity)));
    std::vector<uint8_t*> planes(decoded);
    for (size_t k = 0; k < decoded; ++k)
        planes[k] = reinterpret_cast<uint8_t*>(out[k].data());
    int got = swr_convert(mResampler.get(), planes.data(), capacity, input, inputFrames);
    if (got <= 0)
        return 0;
    for (size_t k = 0; k < mFifo.size(); ++k)
    {
        // A channel without a source gets as many zeros as the others get samples. Render measures
        // only the first plane and relies on all having the same length.
        if (mOrder[k] < 0)
            mFifo[k].insert(mFifo[k].end(), size_t(got), 0.0f);
        else
            mFifo[k].insert(mFifo[k].end(), out[size_t(mOrder[k])].begin(),
                            out[size_t(mOrder[k])].begin() + got);
    }
    return got;
}

// Runs the decoder until the FIFO has grown or the media is over. Frames are asked for first, and
// a packet is fed only when the decoder wants input. A packet may yield no frame or several, and
// TakeFrame may drop a whole frame, so progress is judged by the FIFO's length alone.
bool TrackDecoder::DecodeMore()
{
    if (!mContext)
    {
        mMediaDone = true;
        return false;
    }
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!frame || !packet)
        return false;
    size_t before = mFifo.empty() ? 0 : mFifo[0].size();
    while ((mFifo.empty() ? 0 : mFifo[0].size()) == before)
    {
        int r = avcodec_receive_frame(mContext.get(), frame.get());
        if (r == 0)
        {
            TakeFrame(frame.get());
            av_frame_unref(frame.get());
            continue;
        }
        if (r == AVERROR_EOF)
        {
            // What the resampler still holds comes out once at the end.
            if (mResampler && !mFlushed)
            {
                mFlushed = true;
                // If frames came out, the loop ends because the FIFO has grown. The next call
                // meets the end of the stream again, finds mFlushed set and closes the media.
                if (Convert(nullptr, 0) > 0)
                    continue;
            }
            mMediaDone = true;
            return false;
        }
        if (r != AVERROR(EAGAIN))
        {
            mMediaDone = true;
            return false;
        }
        std::vector<uint8_t> bytes;
        if (!ReadPacket(bytes))
        {
            // A null packet puts the decoder into draining: it gives out the frames it holds back
            // and then reports the end of the stream.
            avcodec_send_packet(mContext.get(), nullptr);
            continue;
        }
        if (bytes.empty())
            continue;
        // av_new_packet adds the zeroed padding that decoders need behind the data, which the
        // plain vector lacks; hence the copy.
        if (av_new_packet(packet.get(), int(bytes.size())) < 0)
        {
            mMediaDone = true;
            return false;
        }
        std::memcpy(packet->data, bytes.data(), bytes.size());
        if (!mPlaced)
        {
            // Times are attached only until the first decoded frame has been placed. After that,
            // frames simply follow one another.
            packet->pts = mPacketTime;
            if (mFirstPacketTime < 0)
                mFirstPacketTime = mPacketTime;
        }
        int sent = avcodec_send_packet(mContext.get(), packet.get());
        // avcodec_send_packet does not take over the caller's reference, so it is released here
        // and the packet can be used for the next read.
        av_packet_unref(packet.get());
        // A damaged packet is skipped; the decoder goes on with the next.
        (void)sent;
    }
    return true;
}

// Fills `count` frames of every track channel with sound or silence. Consecutive calls carry on
// from the decoder's state, but any jump, even a short one forward, replays the track from frame
// 0, so its cost grows with the target position.
void TrackDecoder::Render(int64_t position, uint32_t count, float* const* planes, uint32_t offset)
{
    if (mProduced != position)
    {
        // Start over and play up to the position: exact whatever the codec.
        mProduced = 0;
        StartStretch(0);
        if (!mStretches.empty() && mStretches[0].start > 0)
            mStretch = 0;
    }
    uint32_t done = 0;
    std::vector<float> discard;
    while (done < count || mProduced < position)
    {
        // One loop serves both phases. For position 48000 and count 512 after a restart, 48000
        // frames are decoded and thrown away while `done` stays 0, and then 512 are delivered.
        bool discarding = mProduced < position;
        uint32_t want =
            discarding ? uint32_t(std::min<int64_t>(position - mProduced, 1 << 20)) : count - done;
        // Where the timeline stands: before a stretch, inside it, or past the last one.
        while (mStretch < mStretches.size() && mProduced >= mStretches[mStretch].end)
            StartStretch(mStretch + 1);
        uint32_t take = want;
        // Stays true before a stretch, in an empty edit, past the last stretch, and where the
        // media runs out before its stretch ends. Only frames waiting in the FIFO clear it.
        bool silent = true;
        if (mStretch < mStretches.size())
        {
            const Stretch& s = mStretches[mStretch];
            // Each pass is cut at the stretch's borders, so it is either all silence or all sound
            // from one stretch.
            if (mProduced < s.start)
                take = uint32_t(std::min<int64_t>(take, s.start - mProduced));
            else
            {
                take = uint32_t(std::min<int64_t>(take, s.end - mProduced));
                if (s.mediaStart >= 0)
                {
                    while (!mMediaDone && mFifo[0].size() - mFifoRead == 0)
                        DecodeMore();
                    size_t have = mFifo[0].size() - mFifoRead;
                    if (have)
                    {
                        take = uint32_t(std::min<size_t>(take, have));
                        silent = false;
                    }
                }
            }
        }
        // The caller must pass one plane per track channel, each with room for offset + count
        // frames. Discarded frames still move the FIFO on below.
        if (!discarding)
            for (uint32_t k = 0; k < mFormat.channels; ++k)
            {
                float* to = planes[k] + offset + done;
                if (silent)
                    std::fill(to, to + take, 0.0f);
                else
                    std::memcpy(to, mFifo[k].data() + mFifoRead, take * sizeof(float));
            }
        if (!silent)
        {
            mFifoRead += take;
            // Used frames are removed only once more than 65536 have gathered. Erasing from a
            // vector's front moves all that follows, which would be costly on each pass.
            if (mFifoRead > (1u << 16))
            {
                for (auto& plane : mFifo)
                    plane.erase(plane.begin(), plane.begin() + ptrdiff_t(mFifoRead));
                mFifoRead = 0;
            }
        }
        // Counts discarded and delivered frames alike, so on return it equals position + count,
        // and a call for the following frames carries on without a restart.
        mProduced += take;
        if (!discarding)
            done += take;
    }
}
} // namespace

// One extraction session; the handle that callers hold is a pointer to it. It owns its decoders
// but only refers to the movie and its tracks, which must exist for as long as the session is
// used.
struct MovieAudioExtractionRecord
{
    MovieRecord* movie = nullptr;
    // In the movie's track order, which is also the order of their channels in the output.
    std::vector<std::unique_ptr<TrackDecoder>> tracks;
    AudioStreamBasicDescription output;
    // The bytes as the caller last set them; empty until then, which the property calls report as
    // not found.
    std::vector<uint8_t> layout;
    bool discrete = false;
    // Counted in output frames and shared by all tracks. FillBuffer moves it on, and setting the
    // current time or a new rate changes it.
    int64_t position = 0;
    int64_t endFrame = 0;
};

namespace
{
std::unordered_set<const MovieAudioExtractionRecord*> gLiveSessions;

// The handle is looked up by its pointer value and not read, so a null, unknown or ended session
// gives null without its memory being touched.
MovieAudioExtractionRecord* LiveSession(MovieAudioExtractionRef session)
{
    return session && gLiveSessions.count(session) ? session : nullptr;
}

AudioStreamBasicDescription FloatPlanes(double rate, UInt32 channels)
{
    AudioStreamBasicDescription d;
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    // In a non-interleaved format the sizes describe a single channel's plane, so a frame is 4
    // bytes whatever the number of channels.
    d.mBytesPerPacket = 4;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 4;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = 32;
    return d;
}

// The longest track sets the session's end, and shorter ones give silence beyond their own. Track
// ends are in output frames, so this must run again after each change of rate.
void RecomputeEnd(MovieAudioExtractionRecord& s)
{
    s.endFrame = 0;
    for (auto& t : s.tracks)
        s.endFrame = std::max(s.endFrame, t->EndFrame());
}
} // namespace

// The requested state is not stored: GetMovieActive answers true for every live movie. Only the
// movie error is reset.
void SetMovieActive(Movie theMovie, Boolean)
{
    if (LiveMovie(theMovie))
        SetMoviesError(noErr);
}

Boolean GetMovieActive(Movie theMovie)
{
    if (!LiveMovie(theMovie))
        return false;
    SetMoviesError(noErr);
    return true;
}

// Tracks that cannot be decoded are passed over, and the call fails only if none remains. The
// first usable track sets the output rate and the others are resampled to it. Channel counts add
// up, so a stereo and a mono track give three planes.
OSStatus MovieAudioExtractionBegin(Movie m, UInt32, MovieAudioExtractionRef* outSession)
{
    if (!outSession)
        return paramErr;
    *outSession = nullptr;
    MovieRecord* movie = LiveMovie(m);
    if (!movie)
        return invalidMovie;
    auto session = std::make_unique<MovieAudioExtractionRecord>();
    session->movie = movie;
    double rate = 0;
    UInt32 channels = 0;
    for (auto& track : movie->tracks)
    {
        if (track->media.model->MediaType() != SoundMediaType || !track->model->header.Enabled() ||
            track->model->header.volume == 0)
            continue;
        auto decoder = std::make_unique<TrackDecoder>();
        // The first track's rate is the output's; the media's scale wins where it is exactly twice the
        // description's rate (a stream whose description gives its core rate only).
        double trackRate = 0;
        {
            const auto& descriptions = track->media.model->sampleTable.descriptions;
            SoundFormat f;
            if (descriptions.empty() || descriptions[0].raw.size() <= kSampleDescriptionHeadSize ||
                !ReadSoundFormat(descriptions[0].format,
                                 descriptions[0].raw.data() + kSampleDescriptionHeadSize,
                                 descriptions[0].raw.size() - kSampleDescriptionHeadSize, f))
                continue;
            trackRate = f.sampleRate;
            uint32_t mediaScale = track->media.model->header.timeScale;
            // A description rate of 22050 with a media scale of 44100 gives 2, so 44100 is used.
            // The test for at least 1 keeps the whole-number divisor from being zero.
            if (trackRate >= 1 && mediaScale / uint32_t(trackRate) == 2)
                trackRate = mediaScale;
        }
        // Until a track has been accepted `rate` is 0 and each candidate is tried at its own rate,
        // so a refused first track does not fix the output's.
        if (!decoder->Init(*track, rate ? rate : trackRate))
            continue;
        if (rate == 0)
            rate = trackRate;
        channels += decoder->Channels();
        session->tracks.push_back(std::move(decoder));
    }
    if (session->tracks.empty() || rate <= 0)
        return noCodecErr;
    session->output = FloatPlanes(rate, channels);
    RecomputeEnd(*session);
    *outSession = session.get();
    // From here on the session belongs to the global set and lives until MovieAudioExtractionEnd
    // deletes it.
    gLiveSessions.insert(session.release());
    return noErr;
}

OSStatus MovieAudioExtractionEnd(MovieAudioExtractionRef session)
{
    MovieAudioExtractionRecord* s = LiveSession(session);
    if (!s)
        return paramErr;
    // Taken out of the set before it is deleted, so the set never holds a pointer to freed memory
    // and a second End with this handle gets paramErr.
    gLiveSessions.erase(s);
    delete s;
    return noErr;
}

// Holds the list of known properties and their sizes. GetProperty calls it first and relies on its
// refusals, so a property added here needs its own branch there too.
OSStatus MovieAudioExtractionGetPropertyInfo(MovieAudioExtractionRef session, QTPropertyClass inPropClass,
                                             QTPropertyID inPropID, QTPropertyValueType* outPropType,
                                             ByteCount* outPropValueSize, UInt32* outPropertyFlags)
{
    MovieAudioExtractionRecord* s = LiveSession(session);
    if (!s)
        return paramErr;
    ByteCount size = 0;
    if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Audio &&
        inPropID == kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription)
        size = sizeof(AudioStreamBasicDescription);
    else if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Audio &&
             inPropID == kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout)
    {
        if (s->layout.empty())
            return codecExtensionNotFoundErr;
        size = ByteCount(s->layout.size());
    }
    else if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Movie &&
             inPropID == kQTMovieAudioExtractionMoviePropertyID_AllChannelsDiscrete)
        size = sizeof(Boolean);
    else if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Movie &&
             inPropID == kQTMovieAudioExtractionMoviePropertyID_CurrentTime)
        size = sizeof(TimeRecord);
    else
        return kQTPropertyNotSupportedErr;
    if (outPropType)
        *outPropType = inPropID;
    if (outPropValueSize)
        *outPropValueSize = size;
    if (outPropertyFlags)
        *outPropertyFlags = 3; // readable and writable
    return noErr;
}

OSStatus MovieAudioExtractionGetProperty(MovieAudioExtractionRef session, QTPropertyClass inPropClass,
                                         QTPropertyID inPropID, ByteCount inPropValueSize,
                                         QTPropertyValuePtr outPropValueAddress,
                                         ByteCount* outPropValueSizeUsed)
{
    MovieAudioExtractionRecord* s = LiveSession(session);
    if (!s || !outPropValueAddress)
        return paramErr;
    ByteCount size = 0;
    OSStatus err =
        MovieAudioExtractionGetPropertyInfo(session, inPropClass, inPropID, nullptr, &size, nullptr);
    if (err != noErr)
        return err;
    // A larger buffer is accepted, and the size really used is reported at the end.
    if (inPropValueSize < size)
        return kQTPropertyBadValueSizeErr;
    if (inPropID == kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription &&
        inPropClass == kQTPropertyClass_MovieAudioExtraction_Audio)
        std::memcpy(outPropValueAddress, &s->output, size);
    else if (inPropID == kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout)
        std::memcpy(outPropValueAddress, s->layout.data(), size);
    else if (inPropID == kQTMovieAudioExtractionMoviePropertyID_AllChannelsDiscrete)
        *static_cast<Boolean*>(outPropValueAddress) = s->discrete;
    else
    {
        // Only the current time is left here, since the call above has refused everything unknown.
        // The scale is the rounded output rate, so the value is the frame position itself: 1.5
        // seconds at 48000 reads as 72000 over 48000.
        TimeRecord record;
        record.scale = TimeScale(std::lround(s->output.mSampleRate));
        record.value = s->position;
        std::memcpy(outPropValueAddress, &record, sizeof record);
    }
    if (outPropValueSizeUsed)
        *outPropValueSizeUsed = size;
    return noErr;
}

OSStatus MovieAudioExtractionSetProperty(MovieAudioExtractionRef session, QTPropertyClass inPropClass,
                                         QTPropertyID inPropID, ByteCount inPropValueSize,
                                         ConstQTPropertyValuePtr inPropValueAddress)
{
    MovieAudioExtractionRecord* s = LiveSession(session);
    if (!s || !inPropValueAddress)
        return paramErr;
    if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Audio &&
        inPropID == kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription)
    {
        if (inPropValueSize < sizeof(AudioStreamBasicDescription))
            return kQTPropertyBadValueSizeErr;
        AudioStreamBasicDescription d;
        std::memcpy(&d, inPropValueAddress, sizeof d);
        // Only 32-bit float planes are made.
        if (d.mFormatID != kAudioFormatLinearPCM || !(d.mFormatFlags & kAudioFormatFlagIsFloat) ||
            !(d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) || d.mBitsPerChannel != 32 ||
            d.mChannelsPerFrame == 0 || d.mChannelsPerFrame > kMaximumSoundChannels * 4 ||
            !(d.mSampleRate >= 1 && d.mSampleRate <= 1e6))
            return paramErr;
        // Compared before the output description is overwritten; afterwards the old rate is gone.
        bool rateChanged = d.mSampleRate != s->output.mSampleRate;
        // Only the rate and the channel count are taken over. The packing flags and byte sizes are
        // filled in afresh, so the stored description always matches the planes made.
        s->output = FloatPlanes(d.mSampleRate, d.mChannelsPerFrame);
        if (rateChanged)
        {
            for (auto& t : s->tracks)
                t->SetOutputRate(d.mSampleRate);
            RecomputeEnd(*s);
            // The position counted frames at the old rate, so it goes back to the start. A caller
            // that wants another start time must set it after changing the rate.
            s->position = 0;
        }
        return noErr;
    }
    if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Audio &&
        inPropID == kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout)
    {
        if (inPropValueSize < kAudioChannelLayoutHeadSize)
            return kQTPropertyBadValueSizeErr;
        // The output keeps every track's channels in the order its own layout gives them.
        const auto* bytes = static_cast<const uint8_t*>(inPropValueAddress);
        // The bytes are copied, so the caller's memory is not needed afterwards.
        s->layout.assign(bytes, bytes + inPropValueSize);
        return noErr;
    }
    if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Movie &&
        inPropID == kQTMovieAudioExtractionMoviePropertyID_AllChannelsDiscrete)
    {
        if (inPropValueSize < sizeof(Boolean))
            return kQTPropertyBadValueSizeErr;
        s->discrete = *static_cast<const Boolean*>(inPropValueAddress) != 0;
        return noErr;
    }
    if (inPropClass == kQTPropertyClass_MovieAudioExtraction_Movie &&
        inPropID == kQTMovieAudioExtractionMoviePropertyID_CurrentTime)
    {
        if (inPropValueSize < sizeof(TimeRecord))
            return kQTPropertyBadValueSizeErr;
        TimeRecord record;
        std::memcpy(&record, inPropValueAddress, sizeof record);
        // A scale of zero would divide by zero below, and a negative value would lie before the
        // first frame.
        if (record.scale <= 0 || record.value < 0)
            return paramErr;
        // 300 units at scale 600 and an output rate of 44100 give frame 22050. A time beyond the
        // end is accepted; FillBuffer then delivers no frames and reports completion.
        double frames = double(record.value) * s->output.mSampleRate / double(record.scale);
        s->position = int64_t(std::llround(frames));
        return noErr;
    }
    return kQTPropertyNotSupportedErr;
}

// Delivers the next frames of all tracks and moves the session on. The request is cut to the
// smallest buffer and to what is left before the end, so the caller must read the frame count
// back. Needs at least one mono buffer for each output channel.
OSStatus MovieAudioExtractionFillBuffer(MovieAudioExtractionRef session, UInt32* ioNumberFrames,
                                        AudioBufferList* ioData, UInt32* outFlags)
{
    MovieAudioExtractionRecord* s = LiveSession(session);
    if (!s || !ioNumberFrames || !ioData)
        return paramErr;
    if (outFlags)
        *outFlags = 0;
    UInt32 channels = s->output.mChannelsPerFrame;
    if (ioData->mNumberBuffers < channels)
        return paramErr;
    UInt32 frames = *ioNumberFrames;
    std::vector<float*> planes(channels);
    for (UInt32 k = 0; k < channels; ++k)
    {
        AudioBuffer& b = ioData->mBuffers[k];
        if (!b.mData || b.mNumberChannels != 1)
            return paramErr;
        // On entry mDataByteSize is the room in the buffer, so 4096 bytes hold 1024 frames. On
        // return it is the number of bytes filled, so a caller reusing the list after a short fill
        // must set the full size again.
        frames = std::min<UInt32>(frames, b.mDataByteSize / 4);
        planes[k] = static_cast<float*>(b.mData);
    }
    // A position set beyond the end would make the difference negative; it counts as nothing left.
    int64_t left = std::max<int64_t>(0, s->endFrame - s->position);
    frames = UInt32(std::min<int64_t>(frames, left));
    if (frames)
    {
        UInt32 channel = 0;
        for (auto& t : s->tracks)
        {
            // Tracks beyond the output's channel count are not rendered. Should a later call reach
            // them again, their decoders restart and catch up with the position.
            if (channel >= channels)
                break;
            UInt32 n = t->Channels();
            // Render writes all channels of a track, so one that fits only in part goes through
            // scratch planes. With three output channels and two stereo tracks, the second track
            // delivers just its first channel.
            if (channel + n <= channels)
                t->Render(s->position, frames, planes.data() + channel, 0);
            else
            {
                // Only the first channels of this track fit the output.
                std::vector<std::vector<float>> scratch(n, std::vector<float>(frames));
                std::vector<float*> to(n);
                for (UInt32 k = 0; k < n; ++k)
                    to[k] = scratch[k].data();
                t->Render(s->position, frames, to.data(), 0);
                for (UInt32 k = 0; channel + k < channels; ++k)
                    std::memcpy(planes[channel + k], to[k], frames * sizeof(float));
            }
            channel += n;
        }
        // Output channels that no track supplies are cleared, so old buffer content is not taken
        // for sound.
        for (; channel < channels; ++channel)
            std::fill(planes[channel], planes[channel] + frames, 0.0f);
    }
    for (UInt32 k = 0; k < channels; ++k)
        ioData->mBuffers[k].mDataByteSize = frames * 4;
    s->position += frames;
    *ioNumberFrames = frames;
    // Tested after the position has moved, so the flag comes with the last frames and not only
    // with an empty call after them.
    if (outFlags && s->position >= s->endFrame)
        *outFlags = kQTMovieAudioExtractionComplete;
    return noErr;
}
