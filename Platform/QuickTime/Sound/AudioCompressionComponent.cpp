// The standard audio compression component's encoder: linear PCM pulled through the caller's input
// procedure, converted to the encoder's sample format with libswresample and encoded with libavcodec into
// the output format's packets. Settings are the input and output formats, the channel layout and a bit
// rate chosen from a menu; the encoder is opened when first needed and again after any setting changes.
#include "Sound/AudioCompression.h"
#include "Core/CodecTable.h"
#include "Core/Registry.h"

#include "QuickTime/CoreFoundation.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/SoundDescriptions.h"

// Control runs from SCAudioFillBuffer, which hands out queued packets and, when none are queued,
// pulls input, converts it and encodes it. Samples go from the input procedure through TakeInput
// into a FIFO, from there in encoder-sized frames through EncodeFromFifo, and Collect moves the
// results into a queue. The property functions share one state per component instance with that
// loop. Prepare builds the encoder side of this state from the settings, and Reset tears it down,
// so code that needs the open encoder has to go through Prepare first.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace QTLayer
{
namespace
{
// Total bit rates in kbit/s for two channels, by menu index. A stereo stream at index i runs at
// kPairRates[i], n channels at kPairRates[i] * n / 2, and a mono stream at kPairRates[i + 3] / 2.
constexpr int kPairRates[] = {12,  16,  20,  24,  28,  32,  40,  48,  56,  64,  72,  80, 96,
                              112, 128, 144, 160, 192, 224, 256, 288, 320, 384, 448, 512};
constexpr int kPairRateCount = int(sizeof(kPairRates) / sizeof(kPairRates[0]));
// Skipping three entries makes the mono menu start where the stereo one does: kPairRates[3] / 2 is
// 12 kbit/s, the same as kPairRates[0] for two channels.
constexpr int kMonoMenuOffset = 3;

// The order matters: targetFormat is an index into this list, and the settings array carries that
// index, not the text. kTargetFormatCount has to match the number of names, because it bounds both
// the copy in NewSettingsArray and the check in AudioCompressionSetProperty.
const char* const kTargetFormatNames[] = {"Constant Bit Rate", "Average Bit Rate",
                                          "Constrained Variable Bit Rate", "Variable Bit Rate"};
constexpr int kTargetFormatCount = 4;

// Formats whose encoder takes a bit rate.
bool HasBitRateMenu(OSType format)
{
    return format == FOUR_CHAR_CODE("aac ") || format == FOUR_CHAR_CODE("ac-3") ||
           format == FOUR_CHAR_CODE(".mp3");
}

// Mono has 22 entries instead of 25, since MenuBitRate reads three places further on for it; a
// larger mono index would run past the end of kPairRates.
int MenuSize(uint32_t channels)
{
    return channels == 1 ? kPairRateCount - kMonoMenuOffset : kPairRateCount;
}

// Bits per second of a menu index, or 0 outside the menu.
int64_t MenuBitRate(int index, uint32_t channels)
{
    // A bit-rate index may be stored while the channel count is still unknown, so the range is
    // checked again here before the table is read.
    if (index < 0 || index >= MenuSize(channels) || channels == 0)
        return 0;
    // Mono index 0 gives 24 * 1000 / 2 = 12000 and mono index 21 gives 512 * 1000 / 2 = 256000.
    if (channels == 1)
        return int64_t(kPairRates[index + kMonoMenuOffset]) * 1000 / 2;
    // Index 14 (128) gives 128000 for two channels and 128 * 1000 * 6 / 2 = 384000 for six. The
    // multiplication comes before the division, so an odd channel count loses nothing.
    return int64_t(kPairRates[index]) * 1000 * channels / 2;
}

// A linear search for the smallest distance. The comparison is strict, so a tie keeps the lower
// index: for stereo, 104000 lies 8000 from both 96000 and 112000 and yields index 12. A rate below
// the menu gives 0, one above it the last index.
int NearestMenuIndex(int64_t bitRate, uint32_t channels)
{
    int best = 0;
    for (int i = 0; i < MenuSize(channels); ++i)
        if (std::llabs(MenuBitRate(i, channels) - bitRate) <
            std::llabs(MenuBitRate(best, channels) - bitRate))
            best = i;
    return best;
}

// The fixed head of an AudioChannelLayout.
struct LayoutHead
{
    // The fields are copied to and from raw bytes with memcpy, so their order and widths are part
    // of the format and must not change.
    UInt32 mChannelLayoutTag;
    UInt32 mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
};
static_assert(sizeof(LayoutHead) == kAudioChannelLayoutHeadSize, "the layout head is 12 bytes");

// An encoder packet waiting to be handed out. It owns a copy of the data, so it outlives the
// AVPacket that Collect reuses.
struct EncodedPacket
{
    std::vector<uint8_t> bytes;
    int64_t frames = 0;
};

// The labels of a layout's channels, in order; empty when the layout does not say.
std::vector<UInt32> LabelsOf(const std::vector<uint8_t>& layoutBytes)
{
    // An unset layout is an empty vector and ends here, which ChannelOrder treats as input already
    // in the encoder's order.
    if (layoutBytes.size() < kAudioChannelLayoutHeadSize)
        return {};
    LayoutHead head;
    std::memcpy(&head, layoutBytes.data(), sizeof head);
    constexpr UInt32 L = kAudioChannelLabel_Left, R = kAudioChannelLabel_Right, C = kAudioChannelLabel_Center,
                     LFE = kAudioChannelLabel_LFEScreen, Ls = kAudioChannelLabel_LeftSurround,
                     Rs = kAudioChannelLabel_RightSurround;
    // The four tags hold the same six channels and differ in their order alone. Any tag without a
    // case here, mono and stereo among them, gives no labels, and the input order is then kept.
    switch (head.mChannelLayoutTag)
    {
    case kAudioChannelLayoutTag_MPEG_5_1_A:
        return {L, R, C, LFE, Ls, Rs};
    case kAudioChannelLayoutTag_MPEG_5_1_B:
        return {L, R, Ls, Rs, C, LFE};
    case kAudioChannelLayoutTag_MPEG_5_1_C:
        return {L, C, R, Ls, Rs, LFE};
    case kAudioChannelLayoutTag_MPEG_5_1_D:
        return {C, L, R, Ls, Rs, LFE};
    case kAudioChannelLayoutTag_UseChannelDescriptions:
        break;
    default:
        return {};
    }
    std::vector<UInt32> labels;
    // The count is trusted to match the bytes: AudioCompressionSetProperty stores a layout only
    // after checking that its size covers the descriptions the head announces. Another writer of
    // the layout field would have to keep that rule.
    for (UInt32 i = 0; i < head.mNumberChannelDescriptions; ++i)
    {
        AudioChannelDescription d;
        std::memcpy(&d, layoutBytes.data() + kAudioChannelLayoutHeadSize + size_t(i) * sizeof d, sizeof d);
        labels.push_back(d.mChannelLabel);
    }
    return labels;
}
} // namespace

// Settings and encoder state of one component instance. The settings survive CloseEncoder; the
// encoder part is rebuilt from them by Prepare. The output format, packet size and frame size keep
// old values after a close, so they are meaningful only after Prepare has succeeded.
struct AudioCompressionState
{
    // An mFormatID of 0 is read as no input format set. Any other value has passed
    // ValidInputFormat.
    AudioStreamBasicDescription input;
    std::vector<uint8_t> layout; // as set, an AudioChannelLayout in this machine's order
    int bitRateIndex = -1;       // -1: the codec's default
    int targetFormat = 0;
    // The caller's handle, kept as it is and not disposed of here. Prepare writes the encoder's
    // configuration into it, so it has to stay valid until it is replaced or set to null.
    SoundDescriptionHandle outputDescription = nullptr;

    // The encoder, while open.
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    // Holds converted samples in the encoder's format, rate and channel order, and evens out the
    // difference between what the input procedure delivers and what one encoder call takes.
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    AudioStreamBasicDescription output; // what the open encoder produces
    uint32_t maxPacketSize = 0;
    int frameSize = 0;                // samples per encoder call
    bool fixedFrameSize = false;      // every call but the last takes exactly frameSize
    bool padLastFrame = false;        // the encoder refuses a short last frame
    std::vector<int> inputChannelFor; // encoder channel k takes input channel inputChannelFor[k]
    // The three end flags are set in this order: the procedure ran dry, the encoder was told so,
    // the encoder gave its last packet. CloseEncoder is the one place that clears them, so an
    // instance that has reached the end yields no more packets until a setting changes.
    bool inputEnded = false;
    bool flushSent = false;
    bool drained = false;
    // Packets in encoding order, oldest first. They can outlast a call to SCAudioFillBuffer when
    // the caller's buffer is full or enough packets were delivered.
    std::deque<EncodedPacket> pending;

    ~AudioCompressionState() { CloseEncoder(); }

    // Puts the encoder part back to unopened; calling it with nothing open is harmless, because
    // the FFmpeg functions used accept a null pointer behind their argument. Packets and samples
    // not yet delivered are lost.
    void CloseEncoder()
    {
        avcodec_free_context(&codec);
        swr_free(&resampler);
        if (fifo)
            av_audio_fifo_free(fifo);
        // av_audio_fifo_free takes the pointer by value and cannot clear it as the other free
        // functions do. Left set, it would be freed a second time on the next close.
        fifo = nullptr;
        av_frame_free(&frame);
        av_packet_free(&packet);
        inputEnded = flushSent = drained = false;
        pending.clear();
        inputChannelFor.clear();
    }
};

namespace
{
// Creates the state on first use, so callers get a reference without a null check, and a mere
// query of a property is enough to create it.
AudioCompressionState& StateOf(ComponentInstanceRecord& instance)
{
    if (!instance.audioCompression)
        instance.audioCompression = std::make_shared<AudioCompressionState>();
    return *instance.audioCompression;
}

bool ValidInputFormat(const AudioStreamBasicDescription& d)
{
    // The test is written as a negated comparison so that NaN fails too; infinity is caught by
    // isfinite. The channel limit of 64 keeps the later size products small.
    if (d.mFormatID != kAudioFormatLinearPCM || !(d.mSampleRate > 0.0) || !std::isfinite(d.mSampleRate) ||
        d.mChannelsPerFrame == 0 || d.mChannelsPerFrame > 64 ||
        (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved))
        return false;
    bool isFloat = d.mFormatFlags & kAudioFormatFlagIsFloat;
    bool widthOk = isFloat ? (d.mBitsPerChannel == 32 || d.mBitsPerChannel == 64)
                           : (d.mBitsPerChannel == 8 || d.mBitsPerChannel == 16 || d.mBitsPerChannel == 24 ||
                              d.mBitsPerChannel == 32);
    // Requires tightly packed samples, which SampleAt and TakeInput rely on for their offsets.
    // 16-bit stereo must have 4 bytes per frame; 24-bit stereo must have 6, so 24-bit samples in
    // 32-bit containers are refused. It also keeps mBytesPerFrame above zero, and
    // SCAudioFillBuffer divides by it.
    return widthOk && d.mFramesPerPacket == 1 &&
           d.mBytesPerFrame == d.mChannelsPerFrame * d.mBitsPerChannel / 8 &&
           d.mBytesPerPacket == d.mBytesPerFrame;
}

// One input sample as a float in [-1, 1).
float SampleAt(const uint8_t* p, const AudioStreamBasicDescription& d)
{
    unsigned bytes = d.mBitsPerChannel / 8;
    bool bigEndian = d.mFormatFlags & kAudioFormatFlagIsBigEndian;
    uint64_t raw = 0;
    // Assembles the bytes most significant first whatever the machine's own order: the first step
    // takes the first byte of a big-endian sample or the last byte of a little-endian one and
    // shifts it to the top.
    for (unsigned i = 0; i < bytes; ++i)
        raw |= uint64_t(p[bigEndian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    // Float samples are passed on as they are, without clamping, so values beyond full scale reach
    // the resampler.
    if (d.mFormatFlags & kAudioFormatFlagIsFloat)
    {
        if (bytes == 4)
        {
            uint32_t bits = uint32_t(raw);
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
        double v;
        std::memcpy(&v, &raw, sizeof v);
        return float(v);
    }
    unsigned bits = d.mBitsPerChannel;
    int64_t value;
    // Shifting up to bit 63 and back down spreads the sign bit: 16-bit 0xC000 becomes -16384, and
    // the division by 32768 makes it -0.5. Unsigned samples are centred by subtracting half the
    // range instead, so 8-bit 0x80 becomes 0 and 0xFF becomes 127 / 128.
    if (d.mFormatFlags & kAudioFormatFlagIsSignedInteger)
        value = int64_t(raw << (64 - bits)) >> (64 - bits);
    else
        value = int64_t(raw) - (int64_t(1) << (bits - 1));
    return float(double(value) / double(int64_t(1) << (bits - 1)));
}

// The sample format the encoder will get: the one closest to the input's precision that it takes.
AVSampleFormat ChooseSampleFormat(const AVCodec& encoder, const AudioStreamBasicDescription& input)
{
    if (!encoder.sample_fmts)
        return AV_SAMPLE_FMT_S16;
    // For input wider than 16 bits the first listed format of at least 4 bytes wins, integer or
    // float, in the encoder's own order. If there is none, or the input is narrower, the encoder's
    // first format is taken.
    bool wide = input.mBitsPerChannel > 16;
    for (const AVSampleFormat* f = encoder.sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (wide && av_get_bytes_per_sample(*f) >= 4)
            return *f;
    return encoder.sample_fmts[0];
}

// Takes the first layout the encoder lists for this channel count, except that 5.1 with back
// surrounds displaces an earlier match. With no list or no match, FFmpeg's default layout for the
// count is used and avcodec_open2 decides whether it will do. Whatever the output held before is
// released first.
void ChooseChannelLayout(const AVCodec& encoder, int channels, AVChannelLayout& out)
{
    av_channel_layout_uninit(&out);
    if (encoder.ch_layouts)
    {
        // 5.1 with surrounds at the back is what the layouts' Ls and Rs mean; take it when offered.
        const AVChannelLayout back = AV_CHANNEL_LAYOUT_5POINT1_BACK;
        const AVChannelLayout* first = nullptr;
        // The list has no length; it ends with an entry of zero channels.
        for (const AVChannelLayout* l = encoder.ch_layouts; l->nb_channels != 0; ++l)
            if (l->nb_channels == channels)
            {
                if (!first || av_channel_layout_compare(l, &back) == 0)
                    first = l;
            }
        if (first)
        {
            av_channel_layout_copy(&out, first);
            return;
        }
    }
    av_channel_layout_default(&out, channels);
}

// For each channel of the encoder's layout, the input channel that carries it.
std::vector<int> ChannelOrder(const std::vector<uint8_t>& layoutBytes, const AVChannelLayout& encoderLayout)
{
    int n = encoderLayout.nb_channels;
    std::vector<int> order(static_cast<size_t>(n));
    // The identity order is the fallback for each case in which the labels cannot be matched, so
    // the result always has one valid input index per encoder channel.
    for (int k = 0; k < n; ++k)
        order[size_t(k)] = k;
    std::vector<UInt32> labels = LabelsOf(layoutBytes);
    if (int(labels.size()) != n)
        return order;
    // Back and side surrounds share one label, as an encoder layout may use either pair. Positions
    // without a case return 0, which the search below treats as not nameable.
    auto labelOf = [](AVChannel channel) -> UInt32
    {
        switch (channel)
        {
        case AV_CHAN_FRONT_LEFT:
            return kAudioChannelLabel_Left;
        case AV_CHAN_FRONT_RIGHT:
            return kAudioChannelLabel_Right;
        case AV_CHAN_FRONT_CENTER:
            return kAudioChannelLabel_Center;
        case AV_CHAN_LOW_FREQUENCY:
            return kAudioChannelLabel_LFEScreen;
        case AV_CHAN_BACK_LEFT:
        case AV_CHAN_SIDE_LEFT:
            return kAudioChannelLabel_LeftSurround;
        case AV_CHAN_BACK_RIGHT:
        case AV_CHAN_SIDE_RIGHT:
            return kAudioChannelLabel_RightSurround;
        default:
            return 0;
        }
    };
    // With MPEG_5_1_C input (L C R Ls Rs LFE) and an encoder order of L R C LFE Ls Rs, the result
    // is {0, 2, 1, 5, 3, 4}: the encoder's second channel, R, is input channel 2. If a label
    // occurs twice, the last channel carrying it is taken.
    std::vector<int> mapped(size_t(n), -1);
    for (int k = 0; k < n; ++k)
    {
        UInt32 wanted = labelOf(av_channel_layout_channel_from_index(&encoderLayout, unsigned(k)));
        for (int i = 0; i < n && wanted != 0; ++i)
            if (labels[size_t(i)] == wanted)
                mapped[size_t(k)] = i;
        // One unmatched channel drops the whole mapping. A half-mapped order would leave a -1,
        // which TakeInput would use as an offset.
        if (mapped[size_t(k)] < 0)
            return order; // the labels do not name the encoder's channels
    }
    return mapped;
}

// The output format as set, completed from the input where it leaves the rate or channels open.
AudioStreamBasicDescription RequestedOutput(const ComponentInstanceRecord& instance,
                                            const AudioCompressionState& s)
{
    AudioStreamBasicDescription out = instance.outputFormat;
    if (out.mSampleRate == 0)
        out.mSampleRate = s.input.mSampleRate;
    if (out.mChannelsPerFrame == 0)
        out.mChannelsPerFrame = s.input.mChannelsPerFrame;
    return out;
}

// Opens the encoder for the current settings unless it is open.
ComponentResult Prepare(ComponentInstanceRecord& instance)
{
    AudioCompressionState& s = StateOf(instance);
    // A set codec pointer is the sign that the encoder is open. Changed settings are therefore
    // ignored until Reset has closed it.
    if (s.codec)
        return noErr;
    AudioStreamBasicDescription requested = RequestedOutput(instance, s);
    if (requested.mFormatID == 0 || !(requested.mSampleRate > 0.0) || requested.mChannelsPerFrame == 0)
        return kQTPropertyAskLaterErr; // the formats are not set yet
    const CodecTableEntry* entry = FindCodecEntry(MediaKind::Sound, requested.mFormatID);
    const AVCodec* encoder = entry ? FindEncoder(*entry) : nullptr;
    if (!encoder)
        return paramErr;
    if (s.input.mFormatID != 0 && s.input.mChannelsPerFrame != requested.mChannelsPerFrame)
        return paramErr; // channels are not mixed here

    AVCodecContext* ctx = avcodec_alloc_context3(encoder);
    if (!ctx)
        return memFullErr;
    ctx->sample_rate = int(std::lround(requested.mSampleRate));
    ctx->sample_fmt = ChooseSampleFormat(*encoder, s.input);
    ChooseChannelLayout(*encoder, int(requested.mChannelsPerFrame), ctx->ch_layout);
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER; // the configuration goes into the sound description
    // With a time base of one sample, packet durations count samples, and Collect can use them
    // directly as frame counts.
    ctx->time_base = AVRational{1, ctx->sample_rate};
    // Tells the encoder how many bits of a wide sample carry signal: 24-bit input in a 32-bit
    // format gives 24, and 64-bit float input is capped at 32.
    if (s.input.mBitsPerChannel > 16 && av_get_bytes_per_sample(ctx->sample_fmt) >= 4)
        ctx->bits_per_raw_sample = int(std::min<UInt32>(s.input.mBitsPerChannel, 32));
    // An index of -1 leaves the bit rate as the codec's defaults set it; NewSettingsArray later
    // reads that value back to show the nearest menu entry.
    if (HasBitRateMenu(requested.mFormatID) && s.bitRateIndex >= 0)
        ctx->bit_rate = MenuBitRate(s.bitRateIndex, requested.mChannelsPerFrame);
    if (avcodec_open2(ctx, encoder, nullptr) < 0)
    {
        avcodec_free_context(&ctx);
        return paramErr;
    }
    // From here on the state owns the context, so a later failure must go through CloseEncoder and
    // not free the local pointer.
    s.codec = ctx;
    s.frameSize = ctx->frame_size;
    // A frame size of 0 also means that the encoder takes any count. Such encoders are fed in
    // chunks of 1024 samples, so the rest of the code can work with one non-zero frameSize.
    bool variableFrames = (encoder->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || ctx->frame_size == 0;
    s.fixedFrameSize = !variableFrames;
    if (variableFrames)
        s.frameSize = 1024;
    // Matters for the very last frame: without the small-last-frame capability a short frame would
    // be refused, so EncodeFromFifo fills it up with silence.
    s.padLastFrame = s.fixedFrameSize && !(encoder->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
    // Has to follow avcodec_open2, since it maps onto the layout the open encoder really uses.
    s.inputChannelFor = ChannelOrder(s.layout, ctx->ch_layout);

    AudioStreamBasicDescription& out = s.output;
    out = AudioStreamBasicDescription();
    out.mSampleRate = double(ctx->sample_rate);
    out.mFormatID = requested.mFormatID;
    out.mChannelsPerFrame = UInt32(ctx->ch_layout.nb_channels);
    if (variableFrames)
    {
        // Uncompressed or sample-wise codecs: a packet is a frame.
        out.mFramesPerPacket = 1;
        out.mBytesPerPacket = UInt32(ctx->block_align > 0 ? ctx->block_align : 0);
        out.mBytesPerFrame = out.mBytesPerPacket;
        if (requested.mFormatID == kAudioFormatLinearPCM)
        {
            out.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
            out.mBitsPerChannel = UInt32(av_get_bytes_per_sample(ctx->sample_fmt) * 8);
        }
    }
    else
    {
        out.mFramesPerPacket = UInt32(ctx->frame_size);
        out.mBytesPerPacket = UInt32(ctx->block_align > 0 ? ctx->block_align : 0);
    }
    // Estimates the largest packet as the uncompressed size of one frame plus 1024 bytes. For 1024
    // samples, 2 channels and 4-byte samples that is 8192 + 1024 = 9216. It is used when the
    // encoder reports no constant block size.
    int64_t bound =
        int64_t(s.frameSize) * ctx->ch_layout.nb_channels * av_get_bytes_per_sample(ctx->sample_fmt) + 1024;
    s.maxPacketSize = UInt32(out.mBytesPerPacket ? out.mBytesPerPacket : bound);

    s.frame = av_frame_alloc();
    s.packet = av_packet_alloc();
    // Two frames are a starting size, not a limit: av_audio_fifo_write enlarges the FIFO when more
    // is written.
    s.fifo = av_audio_fifo_alloc(ctx->sample_fmt, ctx->ch_layout.nb_channels, s.frameSize * 2);
    if (s.input.mFormatID != 0)
    {
        // The input's channels are already put in the encoder's order (inputChannelFor): the conversion
        // changes only the sample format and rate, never the channels. Read as another layout (the default
        // one of that count) it would mix channels, and drop those the encoder's layout has no place for
        // (the sides of 7.1 in the 7.1 of front centres that Apple Lossless codes).
        AVChannelLayout inLayout{};
        if (av_channel_layout_copy(&inLayout, &ctx->ch_layout) < 0)
            av_channel_layout_default(&inLayout, ctx->ch_layout.nb_channels);
        if (swr_alloc_set_opts2(&s.resampler, &ctx->ch_layout, ctx->sample_fmt, ctx->sample_rate, &inLayout,
                                AV_SAMPLE_FMT_FLT, int(std::lround(s.input.mSampleRate)), 0, nullptr) < 0 ||
            swr_init(s.resampler) < 0)
            s.resampler = nullptr;
        av_channel_layout_uninit(&inLayout);
    }
    // The three allocations are checked together. CloseEncoder also clears the codec pointer, so
    // the next Prepare starts again and does not mistake a half-built encoder for an open one.
    if (!s.frame || !s.packet || !s.fifo)
    {
        s.CloseEncoder();
        return memFullErr;
    }
    // A description handed over before the encoder existed gets the configuration now.
    if (s.outputDescription && ctx->extradata_size > 0)
        QTSoundDescriptionSetProperty(s.outputDescription, kQTPropertyClass_SoundDescription,
                                      kQTSoundDescriptionPropertyID_MagicCookie,
                                      ByteCount(ctx->extradata_size), ctx->extradata);
    return noErr;
}

// Settings changed: the next use opens the encoder afresh.
void Reset(ComponentInstanceRecord& instance)
{
    StateOf(instance).CloseEncoder();
}

// Moves every packet the encoder has ready into the pending list.
ComponentResult Collect(AudioCompressionState& s)
{
    for (;;)
    {
        int got = avcodec_receive_packet(s.codec, s.packet);
        if (got == AVERROR(EAGAIN))
            return noErr;
        // End of stream appears only after Drain has sent the null frame.
        if (got == AVERROR_EOF)
        {
            s.drained = true;
            return noErr;
        }
        if (got < 0)
            return paramErr;
        EncodedPacket p;
        p.bytes.assign(s.packet->data, s.packet->data + s.packet->size);
        // An encoder that gives no duration is taken to have filled a whole packet. A shorter
        // duration, as a last packet may have, is kept and reaches the caller through the packet
        // description.
        p.frames = s.packet->duration > 0 ? s.packet->duration : s.output.mFramesPerPacket;
        s.pending.push_back(std::move(p));
        av_packet_unref(s.packet);
    }
}

// Sends one frame of `count` samples from the FIFO to the encoder.
ComponentResult EncodeFromFifo(AudioCompressionState& s, int count)
{
    // Drops this side's reference to the previous samples. The encoder may still hold its own
    // reference to them, so each call gets a new buffer.
    av_frame_unref(s.frame);
    // For an encoder that refuses a short frame, 500 remaining samples at a frame size of 1536 are
    // sent as 1536, the last 1036 silent.
    s.frame->nb_samples = s.padLastFrame ? s.frameSize : count;
    s.frame->format = s.codec->sample_fmt;
    s.frame->sample_rate = s.codec->sample_rate;
    if (av_channel_layout_copy(&s.frame->ch_layout, &s.codec->ch_layout) < 0 ||
        av_frame_get_buffer(s.frame, 0) < 0)
        return memFullErr;
    // Has to come before the FIFO read, which overwrites the first part and leaves the silence
    // after it. In the other order the samples would be erased.
    av_samples_set_silence(s.frame->extended_data, 0, s.frame->nb_samples, s.codec->ch_layout.nb_channels,
                           s.codec->sample_fmt);
    if (av_audio_fifo_read(s.fifo, reinterpret_cast<void**>(s.frame->extended_data), count) != count)
        return paramErr;
    if (avcodec_send_frame(s.codec, s.frame) < 0)
        return paramErr;
    return Collect(s);
}

// Converts `frames` input frames into the FIFO.
ComponentResult TakeInput(AudioCompressionState& s, const uint8_t* bytes, UInt32 frames)
{
    if (!s.resampler)
        return paramErr;
    // The input's count can stand for the encoder's here, because Prepare refuses to open when the
    // two differ. It also bounds the index into inputChannelFor.
    const int channels = int(s.input.mChannelsPerFrame);
    const size_t sampleBytes = s.input.mBitsPerChannel / 8;
    std::vector<float> interleaved(size_t(frames) * size_t(channels));
    for (UInt32 f = 0; f < frames; ++f)
    {
        const uint8_t* frame = bytes + size_t(f) * s.input.mBytesPerFrame;
        for (int k = 0; k < channels; ++k)
            interleaved[size_t(f) * size_t(channels) + size_t(k)] =
                SampleAt(frame + size_t(s.inputChannelFor[size_t(k)]) * sampleBytes, s.input);
    }
    // An upper bound that includes samples the resampler kept from earlier calls, so the
    // conversion cannot be cut short by the buffer.
    int capacity = swr_get_out_samples(s.resampler, int(frames));
    if (capacity < 0)
        return paramErr;
    uint8_t** converted = nullptr;
    // At least one sample is requested, as the allocation fails for a count of zero.
    if (av_samples_alloc_array_and_samples(&converted, nullptr, channels, std::max(capacity, 1),
                                           s.codec->sample_fmt, 0) < 0)
        return memFullErr;
    // One plane is enough, since the floats are interleaved; the output may be planar, hence the
    // array of pointers for it.
    const uint8_t* in[] = {reinterpret_cast<const uint8_t*>(interleaved.data())};
    int made = swr_convert(s.resampler, converted, capacity, in, int(frames));
    ComponentResult result = noErr;
    if (made < 0 ||
        (made > 0 && av_audio_fifo_write(s.fifo, reinterpret_cast<void**>(converted), made) != made))
        result = paramErr;
    // Two allocations are freed: the sample block, which the first pointer addresses, and then the
    // array of pointers.
    av_freep(&converted[0]);
    av_freep(&converted);
    return result;
}

// At the end of the input: what the resampler still holds, the last short frame, then the encoder's tail.
ComponentResult Drain(AudioCompressionState& s)
{
    if (!s.flushSent)
    {
        int capacity = swr_get_out_samples(s.resampler, 0);
        if (capacity > 0)
        {
            uint8_t** converted = nullptr;
            if (av_samples_alloc_array_and_samples(&converted, nullptr, s.codec->ch_layout.nb_channels,
                                                   capacity, s.codec->sample_fmt, 0) < 0)
                return memFullErr;
            // Null input with a count of zero makes the resampler release the samples it held back
            // for its filter.
            int made = swr_convert(s.resampler, converted, capacity, nullptr, 0);
            if (made > 0)
                av_audio_fifo_write(s.fifo, reinterpret_cast<void**>(converted), made);
            av_freep(&converted[0]);
            av_freep(&converted);
        }
        // An encoder that delays its output without holding packets back (AC-3) keeps the input's last
        // `initial_padding` frames inside its window: silence after them brings them out.
        if (s.codec->initial_padding > 0 && !(s.codec->codec->capabilities & AV_CODEC_CAP_DELAY))
        {
            uint8_t** silence = nullptr;
            // With an initial padding of 256, for example, 256 silent frames follow the input and
            // push its last 256 frames through the window.
            const int count = s.codec->initial_padding;
            if (av_samples_alloc_array_and_samples(&silence, nullptr, s.codec->ch_layout.nb_channels, count,
                                                   s.codec->sample_fmt, 0) < 0)
                return memFullErr;
            av_samples_set_silence(silence, 0, count, s.codec->ch_layout.nb_channels, s.codec->sample_fmt);
            const int written = av_audio_fifo_write(s.fifo, reinterpret_cast<void**>(silence), count);
            av_freep(&silence[0]);
            av_freep(&silence);
            if (written != count)
                return memFullErr;
        }
        // The FIFO is emptied completely, the last frame taking what is left: 2500 samples at a
        // frame size of 1024 go out as 1024, 1024 and 452.
        while (av_audio_fifo_size(s.fifo) > 0)
            if (ComponentResult err = EncodeFromFifo(s, std::min(av_audio_fifo_size(s.fifo), s.frameSize)))
                return err;
        // Set before the call so that the null frame is not sent twice. It puts the encoder into
        // draining mode, after which it accepts no more frames.
        s.flushSent = true;
        if (avcodec_send_frame(s.codec, nullptr) < 0)
            return paramErr;
    }
    return Collect(s);
}
} // namespace

// Decides whether a property belongs to this encoder, by component type, subtype, property class
// and id. An id added here needs a case in the info, get and set functions too; without one they
// answer kQTPropertyNotSupportedErr.
bool IsAudioCompressionProperty(const ComponentInstanceRecord& instance, ComponentPropertyClass propClass,
                                ComponentPropertyID id)
{
    const ComponentDescription& d = instance.component->spec.description;
    if (d.componentType != StandardCompressionType || d.componentSubType != StandardCompressionSubTypeAudio ||
        propClass != kQTPropertyClass_SCAudio)
        return false;
    switch (id)
    {
    case kQTSCAudioPropertyID_InputBasicDescription:
    case kQTSCAudioPropertyID_ChannelLayout:
    case kQTSCAudioPropertyID_MagicCookie:
    case kQTSCAudioPropertyID_CodecSpecificSettingsArray:
    case kQTSCAudioPropertyID_FormatNeedsPacketDescriptions:
    case kQTSCAudioPropertyID_MaximumOutputPacketSize:
    case kQTSCAudioPropertyID_OutputSoundDescriptionHandle:
    case kQTSCAudioPropertyID_PrimeInfo:
        return true;
    default:
        return false;
    }
}

namespace
{
// The layout as set, or one built for the current channel count: the mono or stereo tag, and for
// other counts a head with no descriptions, which names no positions. The built layout is not
// stored, so it follows later changes of the channel count.
std::vector<uint8_t> LayoutOrDefault(ComponentInstanceRecord& instance)
{
    AudioCompressionState& s = StateOf(instance);
    if (!s.layout.empty())
        return s.layout;
    std::vector<uint8_t> bytes(kAudioChannelLayoutHeadSize, 0);
    UInt32 channels = RequestedOutput(instance, s).mChannelsPerFrame;
    UInt32 tag = channels == 1   ? UInt32(kAudioChannelLayoutTag_Mono)
                 : channels == 2 ? UInt32(kAudioChannelLayoutTag_Stereo)
                                 : UInt32(kAudioChannelLayoutTag_UseChannelDescriptions);
    std::memcpy(bytes.data(), &tag, sizeof tag);
    return bytes;
}

// These are constant strings as CFSTR makes them, so callers do not release the result.
CFStringRef Key(const char* text)
{
    return __CFStringMakeConstantString(text);
}

CFNumberRef NewInt(int32_t value)
{
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
}

// One menu parameter: key and name, the menu's texts and the chosen index.
CFDictionaryRef NewParameter(const char* key, const std::vector<std::string>& values, int32_t current)
{
    CFMutableDictionaryRef parameter = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                 &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(parameter, Key(kSCAudioParameterKeyKey), Key(key));
    CFDictionarySetValue(parameter, Key(kSCAudioParameterNameKey), Key(key));
    CFMutableArrayRef menu = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const std::string& text : values)
    {
        CFStringRef item = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
        CFArrayAppendValue(menu, item);
        CFRelease(item);
    }
    CFDictionarySetValue(parameter, Key(kSCAudioAvailableValuesKey), menu);
    CFRelease(menu);
    CFNumberRef number = NewInt(current);
    CFDictionarySetValue(parameter, Key(kSCAudioCurrentValueKey), number);
    CFRelease(number);
    return parameter;
}

// Builds an array with one converter dictionary holding two parameters, target format and bit
// rate, and passes ownership to the caller. Formats without a bit-rate menu, or with no channel
// count yet, get an empty array and not an error.
CFArrayRef NewSettingsArray(ComponentInstanceRecord& instance)
{
    AudioCompressionState& s = StateOf(instance);
    CFMutableArrayRef settings = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    AudioStreamBasicDescription requested = RequestedOutput(instance, s);
    if (!HasBitRateMenu(requested.mFormatID) || requested.mChannelsPerFrame == 0)
        return settings;
    int index = s.bitRateIndex;
    // While no rate has been chosen, the entry nearest to the open encoder's own rate is shown, or
    // the first if it is not open. The stored index stays -1. A caller that writes the array back
    // unchanged does turn the shown entry into an explicit choice, as it differs from -1.
    if (index < 0)
        index = s.codec ? NearestMenuIndex(s.codec->bit_rate, requested.mChannelsPerFrame) : 0;
    std::vector<std::string> rates;
    // The texts depend on the channel count: index 14 reads "128 kbps" for stereo and "384 kbps"
    // for six channels. ReadSettingsArray takes the index alone, so the texts are for display.
    for (int i = 0; i < MenuSize(requested.mChannelsPerFrame); ++i)
        rates.push_back(std::to_string(MenuBitRate(i, requested.mChannelsPerFrame) / 1000) + " kbps");
    std::vector<std::string> targets(kTargetFormatNames, kTargetFormatNames + kTargetFormatCount);
    CFMutableArrayRef parameters = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFDictionaryRef target = NewParameter(kSCAudioTargetFormatParameter, targets, s.targetFormat);
    CFDictionaryRef bitRate = NewParameter(kSCAudioBitRateParameter, rates, index);
    CFArrayAppendValue(parameters, target);
    CFArrayAppendValue(parameters, bitRate);
    CFRelease(target);
    CFRelease(bitRate);
    CFMutableDictionaryRef converter = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                 &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(converter, Key(kSCAudioConverterKey), Key(kSCAudioCodecConverterName));
    CFDictionarySetValue(converter, Key(kSCAudioParametersKey), parameters);
    CFRelease(parameters);
    CFArrayAppendValue(settings, converter);
    CFRelease(converter);
    return settings;
}

// Null counts as the wrong type, so one test covers both a missing value and a foreign one.
bool IsA(CFTypeRef value, CFTypeID type)
{
    return value && CFGetTypeID(value) == type;
}

// Reads the bit-rate index and target format out of a settings array; false when it is malformed.
bool ReadSettingsArray(CFArrayRef settings, int& bitRateIndex, int& targetFormat)
{
    if (!IsA(settings, CFArrayGetTypeID()))
        return false;
    for (CFIndex i = 0; i < CFArrayGetCount(settings); ++i)
    {
        auto dict = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(settings, i));
        if (!IsA(dict, CFDictionaryGetTypeID()))
            return false;
        auto name = static_cast<CFStringRef>(CFDictionaryGetValue(dict, Key(kSCAudioConverterKey)));
        // Dictionaries for other converters are skipped, not refused, so an array with additional
        // entries still works.
        if (!IsA(name, CFStringGetTypeID()) ||
            CFStringCompare(name, Key(kSCAudioCodecConverterName), 0) != kCFCompareEqualTo)
            continue;
        auto parameters = static_cast<CFArrayRef>(CFDictionaryGetValue(dict, Key(kSCAudioParametersKey)));
        if (!parameters)
            continue;
        if (!IsA(parameters, CFArrayGetTypeID()))
            return false;
        for (CFIndex p = 0; p < CFArrayGetCount(parameters); ++p)
        {
            auto parameter = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(parameters, p));
            if (!IsA(parameter, CFDictionaryGetTypeID()))
                return false;
            auto key =
                static_cast<CFStringRef>(CFDictionaryGetValue(parameter, Key(kSCAudioParameterKeyKey)));
            auto value =
                static_cast<CFNumberRef>(CFDictionaryGetValue(parameter, Key(kSCAudioCurrentValueKey)));
            // A parameter without a key or a current value is passed over; a current value of the
            // wrong type makes the whole array malformed.
            if (!IsA(key, CFStringGetTypeID()) || !value)
                continue;
            int32_t number = 0;
            // CFNumberGetValue also reports false when the number does not fit the type, so
            // 3000000000 is refused and not wrapped to a negative index.
            if (!IsA(value, CFNumberGetTypeID()) || !CFNumberGetValue(value, kCFNumberSInt32Type, &number))
                return false;
            if (CFStringCompare(key, Key(kSCAudioBitRateParameter), 0) == kCFCompareEqualTo)
                bitRateIndex = number;
            else if (CFStringCompare(key, Key(kSCAudioTargetFormatParameter), 0) == kCFCompareEqualTo)
                targetFormat = number;
        }
    }
    return true;
}
} // namespace

ComponentResult AudioCompressionPropertyInfo(ComponentInstanceRecord& instance, ComponentPropertyID id,
                                             OSType* outType, ByteCount* outSize, UInt32* outFlags)
{
    constexpr UInt32 kGet = kComponentPropertyFlagCanGetNow;
    constexpr UInt32 kGetSet = kComponentPropertyFlagCanGetNow | kComponentPropertyFlagCanSetNow;
    OSType type = 0;
    ByteCount size = 0;
    UInt32 flags = kGet;
    switch (id)
    {
    case kQTSCAudioPropertyID_InputBasicDescription:
        type = FOUR_CHAR_CODE("asbd"), size = sizeof(AudioStreamBasicDescription), flags = kGetSet;
        break;
    case kQTSCAudioPropertyID_ChannelLayout:
        type = FOUR_CHAR_CODE("clay"), size = ByteCount(LayoutOrDefault(instance).size()), flags = kGetSet;
        break;
    case kQTSCAudioPropertyID_MagicCookie:
    {
        // The cookie's size is known only once the encoder is open, so asking for it opens the
        // encoder and can fail with its errors, such as kQTPropertyAskLaterErr while the formats
        // are incomplete.
        if (ComponentResult err = Prepare(instance))
            return err;
        type = FOUR_CHAR_CODE("kuki"), size = ByteCount(std::max(StateOf(instance).codec->extradata_size, 0));
        break;
    }
    case kQTSCAudioPropertyID_CodecSpecificSettingsArray:
        type = FOUR_CHAR_CODE("cfar"), size = sizeof(CFArrayRef), flags = kGetSet;
        break;
    case kQTSCAudioPropertyID_FormatNeedsPacketDescriptions:
        type = FOUR_CHAR_CODE("bool"), size = sizeof(Boolean);
        break;
    case kQTSCAudioPropertyID_MaximumOutputPacketSize:
        type = FOUR_CHAR_CODE("ui32"), size = sizeof(UInt32);
        break;
    case kQTSCAudioPropertyID_OutputSoundDescriptionHandle:
        type = FOUR_CHAR_CODE("sdsc"), size = sizeof(SoundDescriptionHandle), flags = kGetSet;
        break;
    case kQTSCAudioPropertyID_PrimeInfo:
        type = FOUR_CHAR_CODE("prim"), size = sizeof(AudioConverterPrimeInfo);
        break;
    default:
        return kQTPropertyNotSupportedErr;
    }
    // Each result is optional; a null pointer means that the caller does not want it.
    if (outType)
        *outType = type;
    if (outSize)
        *outSize = size;
    if (outFlags)
        *outFlags = flags;
    return noErr;
}

// Each case fills a local byte vector, and the common end checks it against the caller's size and
// copies it out. Nothing is written to the caller's buffer when an error is returned.
ComponentResult AudioCompressionGetProperty(ComponentInstanceRecord& instance, ComponentPropertyID id,
                                            ByteCount size, void* value, ByteCount* outSizeUsed)
{
    if (!value)
        return paramErr;
    AudioCompressionState& s = StateOf(instance);
    std::vector<uint8_t> bytes;
    auto put = [&bytes](const void* p, size_t n)
    { bytes.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n); };
    switch (id)
    {
    case kQTSCAudioPropertyID_InputBasicDescription:
        put(&s.input, sizeof s.input);
        break;
    case kQTSCAudioPropertyID_ChannelLayout:
        bytes = LayoutOrDefault(instance);
        break;
    case kQTSCAudioPropertyID_MagicCookie:
        if (ComponentResult err = Prepare(instance))
            return err;
        put(s.codec->extradata, size_t(std::max(s.codec->extradata_size, 0)));
        break;
    case kQTSCAudioPropertyID_CodecSpecificSettingsArray:
    {
        // Checked before the array is created, so a buffer that is too small does not cost the
        // building of an object nobody would receive.
        if (size < sizeof(CFArrayRef))
            return kQTPropertyBadValueSizeErr;
        // The result is ignored on purpose: if the encoder cannot be opened, the array is still
        // built and shows the first menu entry in place of the codec's default rate.
        Prepare(instance); // the codec's own default bit rate, when it can be opened
        // Ownership of the array goes to the caller together with the pointer copied out below.
        CFArrayRef array = NewSettingsArray(instance);
        put(&array, sizeof array);
        break;
    }
    case kQTSCAudioPropertyID_FormatNeedsPacketDescriptions:
    {
        if (ComponentResult err = Prepare(instance))
            return err;
        // A constant packet size lets the caller work out where packets begin. Zero means that
        // sizes vary and descriptions are needed to find them.
        Boolean needs = s.output.mBytesPerPacket == 0 ? 1 : 0;
        put(&needs, sizeof needs);
        break;
    }
    case kQTSCAudioPropertyID_MaximumOutputPacketSize:
    {
        if (ComponentResult err = Prepare(instance))
            return err;
        put(&s.maxPacketSize, sizeof s.maxPacketSize);
        break;
    }
    case kQTSCAudioPropertyID_OutputSoundDescriptionHandle:
        // The caller gets the very handle it set earlier, or null, not a copy of the description.
        put(&s.outputDescription, sizeof s.outputDescription);
        break;
    case kQTSCAudioPropertyID_PrimeInfo:
    {
        if (ComponentResult err = Prepare(instance))
            return err;
        // The encoder's delay comes out before the first input frame; the end is cut to the input by the
        // last packet's duration.
        AudioConverterPrimeInfo prime;
        prime.leadingFrames = UInt32(std::max(s.codec->initial_padding, 0));
        put(&prime, sizeof prime);
        break;
    }
    default:
        return kQTPropertyNotSupportedErr;
    }
    if (bytes.size() > size)
    {
        if (id == kQTSCAudioPropertyID_CodecSpecificSettingsArray)
            CFRelease(*reinterpret_cast<CFArrayRef*>(bytes.data()));
        return kQTPropertyBadValueSizeErr;
    }
    if (!bytes.empty())
        std::memcpy(value, bytes.data(), bytes.size());
    if (outSizeUsed)
        *outSizeUsed = ByteCount(bytes.size());
    return noErr;
}

// New values are validated before anything is stored, so a refused call leaves the settings and
// the open encoder as they were. Changes that affect encoding end in Reset, which discards queued
// packets and buffered samples, so they belong before the first fill or between streams.
ComponentResult AudioCompressionSetProperty(ComponentInstanceRecord& instance, ComponentPropertyID id,
                                            ByteCount size, const void* value)
{
    if (!value && size != 0)
        return paramErr;
    AudioCompressionState& s = StateOf(instance);
    switch (id)
    {
    case kQTSCAudioPropertyID_InputBasicDescription:
    {
        if (size != sizeof(AudioStreamBasicDescription))
            return kQTPropertyBadValueSizeErr;
        AudioStreamBasicDescription input;
        std::memcpy(&input, value, sizeof input);
        if (!ValidInputFormat(input))
            return paramErr;
        s.input = input;
        Reset(instance);
        return noErr;
    }
    case kQTSCAudioPropertyID_ChannelLayout:
    {
        if (size < kAudioChannelLayoutHeadSize)
            return kQTPropertyBadValueSizeErr;
        LayoutHead head;
        std::memcpy(&head, value, sizeof head);
        // The count is limited before it is used in the size calculation, so the product stays
        // small. The channel count is not compared with the formats here; a layout that does not
        // match makes ChannelOrder keep the input order.
        if (head.mNumberChannelDescriptions > 64 ||
            size < kAudioChannelLayoutHeadSize +
                       head.mNumberChannelDescriptions * sizeof(AudioChannelDescription))
            return kQTPropertyBadValueSizeErr;
        const auto* p = static_cast<const uint8_t*>(value);
        // Copies just the head and the announced descriptions; extra bytes the caller passed after
        // them are dropped.
        s.layout.assign(p, p + kAudioChannelLayoutHeadSize +
                               head.mNumberChannelDescriptions * sizeof(AudioChannelDescription));
        Reset(instance);
        return noErr;
    }
    case kQTSCAudioPropertyID_CodecSpecificSettingsArray:
    {
        if (size != sizeof(CFArrayRef))
            return kQTPropertyBadValueSizeErr;
        CFArrayRef array;
        std::memcpy(&array, value, sizeof array);
        // Working copies start from the present settings, so an array that names one parameter
        // leaves the other alone and a malformed one changes nothing.
        int index = s.bitRateIndex;
        int target = s.targetFormat;
        if (!ReadSettingsArray(array, index, target))
            return paramErr;
        UInt32 channels = RequestedOutput(instance, s).mChannelsPerFrame;
        // An unchanged index is accepted even when it is -1, so the target format can be set while
        // the rate stays at the default. The upper limit can be tested only once a channel count
        // is known: index 22 is valid for stereo and refused for mono.
        if (index != s.bitRateIndex && (index < 0 || (channels != 0 && index >= MenuSize(channels))))
            return paramErr;
        if (target < 0 || target >= kTargetFormatCount)
            return paramErr;
        // Writing back identical settings keeps the encoder open, with its queued packets and
        // buffered samples.
        if (index != s.bitRateIndex || target != s.targetFormat)
        {
            s.bitRateIndex = index;
            s.targetFormat = target;
            Reset(instance);
        }
        return noErr;
    }
    case kQTSCAudioPropertyID_OutputSoundDescriptionHandle:
    {
        if (size != sizeof(SoundDescriptionHandle))
            return kQTPropertyBadValueSizeErr;
        SoundDescriptionHandle desc;
        std::memcpy(&desc, value, sizeof desc);
        if (desc)
        {
            // The size itself is not needed: the call is made for the error it leaves in MemError
            // when the handle is not a valid one.
            GetHandleSize(reinterpret_cast<Handle>(desc));
            if (MemError() != noErr)
                return paramErr;
        }
        s.outputDescription = desc;
        // With the encoder open, the configuration is written at once. Otherwise Prepare does it
        // on opening, so the handle may be set before or after the formats. Null just detaches the
        // previous handle.
        if (desc && s.codec && s.codec->extradata_size > 0)
            return QTSoundDescriptionSetProperty(desc, kQTPropertyClass_SoundDescription,
                                                 kQTSoundDescriptionPropertyID_MagicCookie,
                                                 ByteCount(s.codec->extradata_size), s.codec->extradata);
        return noErr;
    }
    case kQTSCAudioPropertyID_MagicCookie:
    case kQTSCAudioPropertyID_FormatNeedsPacketDescriptions:
    case kQTSCAudioPropertyID_MaximumOutputPacketSize:
    case kQTSCAudioPropertyID_PrimeInfo:
        return kQTPropertyReadOnlyErr;
    default:
        return kQTPropertyNotSupportedErr;
    }
}

// The output format as the open encoder produces it, or as set when it cannot be opened yet.
AudioStreamBasicDescription AudioCompressionOutputFormat(ComponentInstanceRecord& instance)
{
    if (Prepare(instance) == noErr)
        return StateOf(instance).output;
    return instance.outputFormat;
}

// To be called after the instance's output format has been changed: an encoder that is already
// open would otherwise go on with the old one, as Prepare does not compare settings.
void AudioCompressionOutputFormatChanged(ComponentInstanceRecord& instance)
{
    Reset(instance);
}
} // namespace QTLayer

using namespace QTLayer;

ComponentResult SCAudioFillBuffer(ComponentInstance ci, SCAudioInputDataProc inInputDataProc,
                                  void* inInputDataProcRefCon, UInt32* ioOutputDataPacketSize,
                                  AudioBufferList* outOutputData,
                                  AudioStreamPacketDescription* outPacketDescription)
{
    ComponentInstanceRecord* instance =
        LiveInstanceOf(ci, StandardCompressionType, StandardCompressionSubTypeAudio);
    if (!instance)
        return badComponentInstance;
    if (!inInputDataProc || !ioOutputDataPacketSize || !outOutputData || outOutputData->mNumberBuffers < 1 ||
        !outOutputData->mBuffers[0].mData)
        return paramErr;
    // The request is saved and both counts are cleared first, so the early error returns below
    // report no output.
    UInt32 wanted = *ioOutputDataPacketSize;
    *ioOutputDataPacketSize = 0;
    AudioBuffer& out = outOutputData->mBuffers[0];
    const UInt32 capacity = out.mDataByteSize;
    out.mDataByteSize = 0;
    AudioCompressionState& s = StateOf(*instance);
    if (s.input.mFormatID == 0)
        return paramErr; // no input format
    if (ComponentResult err = Prepare(*instance))
        return err;
    // The encoder can be open without a resampler when setting up the conversion failed; no input
    // could be taken then.
    if (!s.resampler)
        return paramErr;
    out.mNumberChannels = s.output.mChannelsPerFrame;

    auto* bytes = static_cast<uint8_t*>(out.mData);
    UInt32 produced = 0;
    UInt32 used = 0;
    // Each pass does one thing, in order of preference: deliver a queued packet, stop at the end,
    // drain, encode a full frame from the FIFO, or ask for input. Queued packets come first, so
    // the procedure is called only when nothing already buffered can make progress.
    while (produced < wanted)
    {
        if (!s.pending.empty())
        {
            EncodedPacket& p = s.pending.front();
            // The subtraction cannot wrap, as used never exceeds capacity. A packet that does not
            // fit stays at the front of the queue and opens the next call's output.
            if (p.bytes.size() > capacity - used)
            {
                if (produced == 0)
                    return kQTPropertyBadValueSizeErr; // not even one packet fits
                break;
            }
            std::memcpy(bytes + used, p.bytes.data(), p.bytes.size());
            if (outPacketDescription)
            {
                AudioStreamPacketDescription& d = outPacketDescription[produced];
                d.mStartOffset = used;
                d.mDataByteSize = UInt32(p.bytes.size());
                // 0 stands for the format's usual frame count, so a packet of 1024 frames in a
                // 1024-frame format reports 0 and one of 452 frames reports 452.
                d.mVariableFramesInPacket = p.frames == int64_t(s.output.mFramesPerPacket)
                                                ? 0
                                                : UInt32(std::max<int64_t>(p.frames, 0));
            }
            used += UInt32(p.bytes.size());
            ++produced;
            s.pending.pop_front();
            continue;
        }
        // Once the stream has ended, further calls return noErr with zero packets, which tells the
        // caller that it has everything.
        if (s.drained)
            break;
        if (s.inputEnded)
        {
            if (ComponentResult err = Drain(s))
                return err;
            // Guards against an endless loop: each pass through here must bring either a packet or
            // the end.
            if (s.pending.empty() && !s.drained)
                return paramErr; // the encoder neither gave packets nor ended
            continue;
        }
        if (av_audio_fifo_size(s.fifo) >= s.frameSize)
        {
            if (ComponentResult err = EncodeFromFifo(s, s.frameSize))
                return err;
            continue;
        }
        // More input: as many frames as one encoder call still lacks, scaled to the input rate.
        double ratio = s.input.mSampleRate / s.output.mSampleRate;
        // For a frame size of 1024, an empty FIFO, 44100 Hz input and 48000 Hz output this asks
        // for ceil(1024 * 0.91875) = 941 frames. At least one is requested, since zero frames
        // would make no progress. If the resampler holds samples back, the loop simply asks again.
        UInt32 request = UInt32(std::max(1.0, std::ceil((s.frameSize - av_audio_fifo_size(s.fifo)) * ratio)));
        UInt32 packets = request;
        // The data pointer starts as null and the procedure is expected to point it at its own
        // memory. That memory is read within this pass and not kept.
        AudioBufferList in;
        in.mNumberBuffers = 1;
        in.mBuffers[0].mNumberChannels = s.input.mChannelsPerFrame;
        in.mBuffers[0].mDataByteSize = 0;
        in.mBuffers[0].mData = nullptr;
        AudioStreamPacketDescription* ignored = nullptr;
        // Packets delivered before the failure are still reported along with the procedure's
        // error. Samples and packets already buffered stay in the state, so a later call can carry
        // on from there.
        if (ComponentResult err = inInputDataProc(ci, &packets, &in, &ignored, inInputDataProcRefCon))
        {
            *ioOutputDataPacketSize = produced;
            out.mDataByteSize = used;
            return err;
        }
        // Linear PCM: a packet is a frame. No frames is the end of the input.
        UInt32 frames = std::min(packets, in.mBuffers[0].mDataByteSize / s.input.mBytesPerFrame);
        // The count was limited to whole frames present in the buffer, so a procedure that claims
        // 941 packets but sets 2000 bytes of 16-bit stereo yields 500 frames. The end is final:
        // inputEnded stays set, and the procedure is not called again until the encoder is
        // reopened.
        if (frames == 0 || !in.mBuffers[0].mData)
        {
            s.inputEnded = true;
            continue;
        }
        if (ComponentResult err = TakeInput(s, static_cast<const uint8_t*>(in.mBuffers[0].mData), frames))
            return err;
    }
    *ioOutputDataPacketSize = produced;
    out.mDataByteSize = used;
    return noErr;
}
