// The standard audio compression component encoding for real: formats and properties after set-up, a sine
// pulled through an input procedure and encoded, and the packets decoded again with libavcodec and compared
// with the sine.
#include "QuickTime/CoreFoundation.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/SoundDescriptions.h"

// Sets up a compression component with an input and an output format, pulls synthetic audio
// through it and checks what comes out. A test builds samples as floats, turns them into bytes of
// the input format, and lets a callback hand those bytes to the component in limited chunks. The
// packets collected from the repeated fill calls then go to libavcodec with the component's own
// cookie, and the decoded floats are compared with the source at a known lag. Formats have to be
// set before settings, cookie or packet size are read, because those follow from the chosen codec.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// The parameter is a reference to exactly five chars, so only a four-character literal with its
// terminator compiles. Short codes need their trailing space, as in "aac ".
constexpr OSType C(const char (&text)[5])
{
    return FOUR_CHAR_CODE(text);
}

constexpr double kPi = 3.14159265358979323846;

// Describes interleaved PCM, where a packet is one frame: 2 channels of 16 bits give 2 * 16 / 8 =
// 4 bytes for both. Nothing is checked here, so the failure test can also build widths such as 0
// or 12 bits.
AudioStreamBasicDescription PCM(double rate, UInt32 channels, UInt32 bits, UInt32 flags)
{
    AudioStreamBasicDescription d;
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = flags;
    d.mBitsPerChannel = bits;
    d.mChannelsPerFrame = channels;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = d.mBytesPerPacket = channels * bits / 8;
    return d;
}
// Neither constant carries the big-endian flag, so samples are little-endian unless a case adds
// it.
constexpr UInt32 kSigned = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
constexpr UInt32 kFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;

// A 1 kHz sine (channel k at amplitude 0.5 / (k + 1)) as floats, interleaved.
std::vector<float> Sine(double rate, UInt32 channels, size_t frames)
{
    std::vector<float> out(frames * channels);
    // The phase is computed from the frame index instead of being accumulated, so no rounding
    // error builds up over a long signal. Halving the second channel's amplitude to 0.25 makes the
    // two channels distinguishable after decoding.
    for (size_t f = 0; f < frames; ++f)
        for (UInt32 k = 0; k < channels; ++k)
            out[f * channels + k] = float(0.5 / (k + 1) * std::sin(2 * kPi * 1000.0 * double(f) / rate));
    return out;
}

// The floats in an input format's bytes.
std::vector<uint8_t> Encode(const std::vector<float>& samples, const AudioStreamBasicDescription& d)
{
    unsigned bytes = d.mBitsPerChannel / 8;
    std::vector<uint8_t> out;
    for (float s : samples)
    {
        // Holds the sample's bit pattern in its low bytes; the loop below writes just the low
        // `bytes` of it, which for a negative value is its two's complement form at that width.
        uint64_t raw;
        if (d.mFormatFlags & kAudioFormatFlagIsFloat)
        {
            // Copies the float's bits unchanged, so a float format has to be 32 bits wide here.
            uint32_t bits;
            std::memcpy(&bits, &s, 4);
            raw = bits;
        }
        else
        {
            // Full scale is 2^(bits - 1), so 0.5 becomes 16384 at 16 bits. Flooring leaves an
            // error of less than one step, which is what the lossless test's tolerances are built
            // on. There is no clamping: samples must stay below 1.0, as the generated signals do.
            double scaled = std::floor(double(s) * double(int64_t(1) << (d.mBitsPerChannel - 1)));
            int64_t v = int64_t(scaled);
            // Unsigned samples are centred on half the range: at 8 bits, 0.5 scales to 64 and is
            // stored as 64 + 128 = 192, and silence is 128.
            if (!(d.mFormatFlags & kAudioFormatFlagIsSignedInteger))
                v += int64_t(1) << (d.mBitsPerChannel - 1);
            raw = uint64_t(v);
        }
        bool big = d.mFormatFlags & kAudioFormatFlagIsBigEndian;
        // The shift picks the byte to write next. For 16 bits, little-endian shifts by 0 and then
        // 8, big-endian by 8 and then 0.
        for (unsigned i = 0; i < bytes; ++i)
            out.push_back(uint8_t(raw >> (8 * (big ? bytes - 1 - i : i))));
    }
    return out;
}

// Hands out the bytes in chunks of at most `chunk` frames, then no more.
struct Feeder
{
    // The tests fill this struct by position with bytes, frame size and chunk, so the order of the
    // first three fields matters. The callback hands out pointers into this vector, so it must not
    // be resized while the component may still read from it.
    std::vector<uint8_t> bytes;
    UInt32 bytesPerFrame = 0;
    UInt32 chunk = 1000;
    // Byte offset of the next frame to hand out. It reaches bytes.size() once all input has been
    // taken.
    size_t at = 0;
    int calls = 0;
    // When not zero, the callback returns this status instead of data.
    OSStatus failWith = 0;

    static ComponentResult Proc(ComponentInstance, UInt32* ioPackets, AudioBufferList* data,
                                AudioStreamPacketDescription**, void* refCon)
    {
        // The component passes the pointer given to SCAudioFillBuffer back as refCon, which is how
        // a static function reaches its Feeder.
        auto& self = *static_cast<Feeder*>(refCon);
        ++self.calls;
        if (self.failWith)
        {
            *ioPackets = 0;
            // Returns before the position moves, so input refused here is still there for a later
            // call.
            return self.failWith;
        }
        size_t left = (self.bytes.size() - self.at) / self.bytesPerFrame;
        // Takes the smallest of what is asked for, what is left and the chunk limit. The input is
        // PCM with one frame per packet, so the packet count is also a frame count. With a request
        // for 1024, 500 frames left and a chunk of 700, it gives 500.
        UInt32 frames = UInt32(std::min<size_t>({*ioPackets, left, self.chunk}));
        *ioPackets = frames;
        // When the input is exhausted, the result is zero frames, a null pointer and noErr, which
        // tells the component that the stream has ended rather than failed.
        data->mBuffers[0].mData = frames ? self.bytes.data() + self.at : nullptr;
        data->mBuffers[0].mDataByteSize = frames * self.bytesPerFrame;
        self.at += size_t(frames) * self.bytesPerFrame;
        return noErr;
    }
};

// Collects a whole encoded stream. The two vectors grow together, so packets[i] and frames[i]
// describe the same packet.
struct Packets
{
    std::vector<std::vector<uint8_t>> packets;
    std::vector<UInt32> frames; // from the descriptions; 0 = the format's frames per packet
    int calls = 0;
};

// SCAudioFillBuffer until it gives nothing, `perCall` packets at a time.
ComponentResult EncodeAll(ComponentInstance ci, Feeder& feeder, Packets& out, UInt32 perCall,
                          UInt32 maxPacket)
{
    // The bound keeps a component that never reports the end from hanging the test; running out of
    // rounds returns -1 after the loop.
    for (int guard = 0; guard < 100000; ++guard)
    {
        // Room for perCall packets of the largest size, so a call is not held back by lack of
        // space.
        std::vector<uint8_t> buffer(size_t(maxPacket) * perCall);
        std::vector<AudioStreamPacketDescription> descriptions(perCall);
        AudioBufferList list;
        list.mNumberBuffers = 1;
        list.mBuffers[0].mData = buffer.data();
        // This field works both ways: it states the buffer's capacity before the call and the
        // bytes written after it, so it has to be set again for each call.
        list.mBuffers[0].mDataByteSize = UInt32(buffer.size());
        UInt32 packets = perCall;
        ComponentResult err =
            SCAudioFillBuffer(ci, &Feeder::Proc, &feeder, &packets, &list, descriptions.data());
        ++out.calls;
        // Packets from earlier calls stay in `out`; nothing from the failing call is added.
        if (err != noErr)
            return err;
        // Success with zero packets is the end of the stream. Fewer packets than asked for is not,
        // so the loop goes on after a short call.
        if (packets == 0)
            return noErr;
        size_t total = 0;
        for (UInt32 i = 0; i < packets; ++i)
        {
            const AudioStreamPacketDescription& d = descriptions[i];
            // Each packet has to start where the previous one ended, with the first at 0. The sum
            // of the sizes must then equal the byte count the component reports for the buffer.
            EXPECT_EQ(size_t(d.mStartOffset), total) << "packets follow one another";
            total += d.mDataByteSize;
            out.packets.emplace_back(buffer.begin() + d.mStartOffset,
                                     buffer.begin() + d.mStartOffset + d.mDataByteSize);
            out.frames.push_back(d.mVariableFramesInPacket);
        }
        EXPECT_EQ(list.mBuffers[0].mDataByteSize, total);
    }
    return -1;
}

// The packets decoded by libavcodec, as interleaved floats.
std::vector<float> Decode(const char* decoderName, const std::vector<uint8_t>& extradata, int rate,
                          int channels, const std::vector<std::vector<uint8_t>>& packets, int blockAlign = 0)
{
    const AVCodec* codec = avcodec_find_decoder_by_name(decoderName);
    EXPECT_NE(codec, nullptr) << decoderName;
    if (!codec)
        return {};
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = rate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    // Fixed-size block codecs need their block size from outside the packets; the ima4 test passes
    // 34, and the other callers leave it at 0.
    ctx->block_align = blockAlign;
    if (!extradata.empty())
    {
        // The extradata must come from libav's allocator because avcodec_free_context frees it.
        // libavcodec also requires zeroed padding after the data, which av_mallocz provides.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, extradata.data(), extradata.size());
        ctx->extradata_size = int(extradata.size());
    }
    std::vector<float> out;
    if (avcodec_open2(ctx, codec, nullptr) < 0)
    {
        ADD_FAILURE() << "decoder does not open";
        avcodec_free_context(&ctx);
        return out;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes out all frames the decoder has ready. One packet may yield no frame or several, so the
    // loop runs until receive returns something other than 0, such as a request for more input or
    // the end of the stream.
    auto drain = [&]
    {
        while (avcodec_receive_frame(ctx, frame) == 0)
        {
            for (int f = 0; f < frame->nb_samples; ++f)
                for (int k = 0; k < channels; ++k)
                {
                    // Planar formats keep one plane per channel, packed ones interleave everything
                    // in plane 0. Frame 3 of channel 1 in stereo is index 3 of plane 1 when
                    // planar, and index 3 * 2 + 1 = 7 of plane 0 when packed.
                    bool planar = av_sample_fmt_is_planar(AVSampleFormat(frame->format));
                    const uint8_t* plane = frame->extended_data[planar ? k : 0];
                    int index = planar ? f : f * channels + k;
                    float v = 0;
                    // Mapping to the packed equivalent lets three cases handle both the planar and
                    // the packed variant of each sample type.
                    switch (av_get_packed_sample_fmt(AVSampleFormat(frame->format)))
                    {
                    case AV_SAMPLE_FMT_FLT:
                        v = reinterpret_cast<const float*>(plane)[index];
                        break;
                    case AV_SAMPLE_FMT_S16:
                        v = float(reinterpret_cast<const int16_t*>(plane)[index]) / 32768.0f;
                        break;
                    case AV_SAMPLE_FMT_S32:
                        // Divides in double because a 32-bit integer has more significant bits
                        // than a float; rounding then happens once, in the final conversion.
                        v = float(double(reinterpret_cast<const int32_t*>(plane)[index]) / 2147483648.0);
                        break;
                    default:
                        ADD_FAILURE() << "unexpected decoded format";
                    }
                    // Pushed even after an unexpected format, so the output keeps its interleaving
                    // while the failure is recorded.
                    out.push_back(v);
                }
            av_frame_unref(frame);
        }
    };
    for (const std::vector<uint8_t>& p : packets)
    {
        // av_new_packet allocates the payload with the padding libavcodec needs, so the bytes are
        // copied in rather than pointed to.
        av_new_packet(packet, int(p.size()));
        std::memcpy(packet->data, p.data(), p.size());
        EXPECT_EQ(avcodec_send_packet(ctx, packet), 0);
        av_packet_unref(packet);
        drain();
    }
    // A null packet switches the decoder to draining. Without it, frames still held inside the
    // decoder would be missing from the end of the output.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return out;
}

// Signal-to-noise ratio (dB) of one channel of `decoded`, `lag` frames late, against `reference`.
double SNRAtLag(const std::vector<float>& reference, const std::vector<float>& decoded, int channels,
                int channel, int lag, size_t frames)
{
    double signal = 0, noise = 0;
    for (size_t f = 0; f < frames; ++f)
    {
        // Index of the delayed sample in the interleaved output: frame 0 of channel 1 with a lag
        // of 1024 in stereo is (0 + 1024) * 2 + 1 = 2049.
        size_t d = (f + size_t(lag)) * size_t(channels) + size_t(channel);
        // Too little decoded audio gives a value far below any threshold, so a truncated stream
        // fails the minimum-quality checks instead of being read past its end.
        if (d >= decoded.size())
            return -1000;
        double r = reference[f * size_t(channels) + size_t(channel)];
        signal += r * r;
        noise += (decoded[d] - r) * (decoded[d] - r);
    }
    // The floor on the noise avoids a division by zero when the decoded samples match exactly.
    return 10 * std::log10(signal / std::max(noise, 1e-20));
}

// Reads a fixed-size property into a zeroed value, so a failed read is recorded and yields zero or
// null. The callers release the CF arrays obtained this way.
template <typename T> T Get(ComponentInstance ci, ComponentPropertyID id)
{
    T value{};
    EXPECT_EQ(QTGetComponentProperty(ci, kQTPropertyClass_SCAudio, id, sizeof value, &value, nullptr), noErr)
        << std::string(reinterpret_cast<const char*>(&id), 4);
    return value;
}

// Asks for the size first, then reads that many bytes. A codec without a cookie reports size 0;
// the read is then skipped, `used` stays 0 and the comparison still holds.
std::vector<uint8_t> Cookie(ComponentInstance ci)
{
    ByteCount size = 0;
    EXPECT_EQ(QTGetComponentPropertyInfo(ci, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_MagicCookie,
                                         nullptr, &size, nullptr),
              noErr);
    std::vector<uint8_t> cookie(size);
    ByteCount used = 0;
    if (size)
    {
        EXPECT_EQ(QTGetComponentProperty(ci, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_MagicCookie, size,
                                         cookie.data(), &used),
                  noErr);
    }
    EXPECT_EQ(used, size);
    return cookie;
}

// Each test gets its own component instance, opened before its body and closed after it. Cases
// looped over inside one test share that instance, so setting the formats again has to replace all
// that belonged to the previous codec.
class SCAudio : public ::testing::Test
{
protected:
    void SetUp() override
    {
        av_log_set_level(AV_LOG_ERROR);
        ASSERT_EQ(OpenADefaultComponent(StandardCompressionType, StandardCompressionSubTypeAudio, &ci),
                  noErr);
    }
    void TearDown() override { CloseComponent(ci); }

    // Input and output formats set; the output format as the component completes it.
    AudioStreamBasicDescription SetUpFormats(const AudioStreamBasicDescription& input, OSType codec)
    {
        EXPECT_EQ(QTSetComponentProperty(ci, kQTPropertyClass_SCAudio,
                                         kQTSCAudioPropertyID_InputBasicDescription, sizeof input, &input),
                  noErr);
        // Names just the rate, codec and channel count. The packet layout is for the component to
        // work out, so the format is read back instead of returning this one.
        AudioStreamBasicDescription output;
        output.mSampleRate = input.mSampleRate;
        output.mFormatID = codec;
        output.mChannelsPerFrame = input.mChannelsPerFrame;
        EXPECT_EQ(QTSetComponentProperty(ci, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_BasicDescription,
                                         sizeof output, &output),
                  noErr);
        return Get<AudioStreamBasicDescription>(ci, kQTSCAudioPropertyID_BasicDescription);
    }

    ComponentInstance ci = nullptr;
};

// The CodecConverter dictionary's parameter of a key, or null.
CFDictionaryRef Parameter(CFArrayRef settings, const char* key)
{
    for (CFIndex i = 0; i < CFArrayGetCount(settings); ++i)
    {
        auto dict = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(settings, i));
        auto converter = static_cast<CFStringRef>(CFDictionaryGetValue(dict, CFSTR("converter")));
        // Skips entries for other converters, so only the codec's own parameters are searched.
        if (CFStringCompare(converter, CFSTR("CodecConverter"), 0) != kCFCompareEqualTo)
            continue;
        auto parameters = static_cast<CFArrayRef>(CFDictionaryGetValue(dict, CFSTR("parameters")));
        for (CFIndex p = 0; p < CFArrayGetCount(parameters); ++p)
        {
            auto parameter = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(parameters, p));
            auto name = static_cast<CFStringRef>(CFDictionaryGetValue(parameter, CFSTR("key")));
            // CFSTR accepts literals only, so a key held in a variable goes through the function
            // behind that macro. The result is borrowed from `settings` and must be used before
            // that array is released.
            if (CFStringCompare(name, __CFStringMakeConstantString(key), 0) == kCFCompareEqualTo)
                return parameter;
        }
    }
    return nullptr;
}

// Reads the parameter's index into its list of available values, not a rate in bits per second.
// The parameter must not be null; -1 stays if the number cannot be read.
int32_t CurrentValue(CFDictionaryRef parameter)
{
    int32_t value = -1;
    EXPECT_TRUE(
        CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(parameter, CFSTR("current value"))),
                         kCFNumberSInt32Type, &value));
    return value;
}

// A settings array whose bit rate parameter is `index`.
CFArrayRef SettingsWithBitRate(ComponentInstance ci, int32_t index)
{
    // The codec has to be set already and to offer settings, since the first entry is used without
    // a check.
    CFArrayRef settings = Get<CFArrayRef>(ci, kQTSCAudioPropertyID_CodecSpecificSettingsArray);
    CFMutableArrayRef changed = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    auto dict = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(settings, 0));
    // The copy is shallow: its parameters are still the objects of the original array. That is why
    // a new parameters array with copied dictionaries is built instead of changing them in place.
    CFMutableDictionaryRef converter = CFDictionaryCreateMutableCopy(nullptr, 0, dict);
    auto parameters = static_cast<CFArrayRef>(CFDictionaryGetValue(dict, CFSTR("parameters")));
    CFMutableArrayRef newParameters = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (CFIndex p = 0; p < CFArrayGetCount(parameters); ++p)
    {
        auto parameter = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(parameters, p));
        CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, parameter);
        if (CFStringCompare(static_cast<CFStringRef>(CFDictionaryGetValue(parameter, CFSTR("key"))),
                            CFSTR("Bit Rate"), 0) == kCFCompareEqualTo)
        {
            // The index is stored without a range check, which lets a test hand the component a
            // value outside the menu.
            CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &index);
            CFDictionarySetValue(copy, CFSTR("current value"), number);
            CFRelease(number);
        }
        CFArrayAppendValue(newParameters, copy);
        // The array retains what is appended, so the local reference is dropped here; the other
        // releases below follow the same rule. The returned array belongs to the caller.
        CFRelease(copy);
    }
    CFDictionarySetValue(converter, CFSTR("parameters"), newParameters);
    CFRelease(newParameters);
    CFArrayAppendValue(changed, converter);
    CFRelease(converter);
    CFRelease(settings);
    return changed;
}
} // namespace

TEST_F(SCAudio, OutputFormatIsCompletedFromTheEncoder)
{
    struct Case
    {
        OSType codec;
        UInt32 channels;
        UInt32 framesPerPacket;
        UInt32 bytesPerPacket; // 0: packets vary
        bool needsDescriptions;
    };
    // An ima4 packet holds 64 samples per channel in 34 bytes: a 2-byte header and 64 * 4 / 8 = 32
    // bytes of samples, so stereo takes 68. AAC and Apple Lossless packets vary in size, hence 0
    // bytes and the need for descriptions.
    const Case cases[] = {
        {C("aac "), 2, 1024, 0, true}, {C("aac "), 1, 1024, 0, true}, {C("alac"), 2, 4096, 0, true},
        {C("ima4"), 2, 64, 68, false}, {C("ima4"), 1, 64, 34, false},
    };
    for (const Case& c : cases)
    {
        AudioStreamBasicDescription out = SetUpFormats(PCM(44100, c.channels, 16, kSigned), c.codec);
        EXPECT_EQ(out.mFormatID, c.codec);
        EXPECT_EQ(out.mSampleRate, 44100.0);
        EXPECT_EQ(out.mChannelsPerFrame, c.channels);
        EXPECT_EQ(out.mFramesPerPacket, c.framesPerPacket);
        EXPECT_EQ(out.mBytesPerPacket, c.bytesPerPacket);
        EXPECT_EQ(Get<Boolean>(ci, kQTSCAudioPropertyID_FormatNeedsPacketDescriptions),
                  c.needsDescriptions ? 1 : 0);
        UInt32 maxPacket = Get<UInt32>(ci, kQTSCAudioPropertyID_MaximumOutputPacketSize);
        // With fixed packets the maximum is exactly the packet size. Otherwise only a lower bound
        // is checked: 768 bytes per channel, the 6144 bits that AAC allows a channel in one frame.
        if (c.bytesPerPacket)
            EXPECT_EQ(maxPacket, c.bytesPerPacket);
        else
            EXPECT_GE(maxPacket, 768u * c.channels);
    }
}

TEST_F(SCAudio, PrimingIsTheEncodersOwnDelay)
{
    // The leading frames are what a decoder puts out before the first input sample. The AAC value
    // of 1024 is the lag used when the decoded sine is compared.
    const std::pair<OSType, UInt32> cases[] = {{C("aac "), 1024}, {C("alac"), 0}, {C("ima4"), 0}};
    for (const auto& [codec, leading] : cases)
    {
        SCOPED_TRACE(leading);
        SetUpFormats(PCM(44100, 2, 16, kSigned), codec);
        AudioConverterPrimeInfo prime = Get<AudioConverterPrimeInfo>(ci, kQTSCAudioPropertyID_PrimeInfo);
        EXPECT_EQ(prime.leadingFrames, leading);
    }
}

TEST_F(SCAudio, CookieIsTheEncodersConfiguration)
{
    SetUpFormats(PCM(48000, 2, 16, kSigned), C("aac "));
    std::vector<uint8_t> aac = Cookie(ci);
    ASSERT_GE(aac.size(), 2u);
    // The configuration starts with 5 bits of object type, 4 of rate index and 4 of channel count.
    // Bytes 0x11 0x90 give 0x11 >> 3 = 2, then (1 << 1) | 1 = 3, then (0x90 >> 3) & 15 = 2, so the
    // rate index spans both bytes.
    EXPECT_EQ(aac[0] >> 3, 2) << "AAC LC";
    EXPECT_EQ(((aac[0] & 7) << 1) | (aac[1] >> 7), 3) << "48000 Hz";
    EXPECT_EQ((aac[1] >> 3) & 15, 2) << "two channels";

    SetUpFormats(PCM(44100, 1, 16, kSigned), C("alac"));
    std::vector<uint8_t> alac = Cookie(ci);
    ASSERT_EQ(alac.size(), 36u);
    // The cookie is a complete atom: a 4-byte size comes first, so the type is found at offset 4.
    EXPECT_EQ(std::string(alac.begin() + 4, alac.begin() + 8), "alac");

    SetUpFormats(PCM(44100, 1, 16, kSigned), C("ima4"));
    EXPECT_TRUE(Cookie(ci).empty());
}

TEST_F(SCAudio, SettingsArrayOffersTheBitRateMenuAndPicksFromIt)
{
    SetUpFormats(PCM(44100, 2, 16, kSigned), C("aac "));
    CFArrayRef settings = Get<CFArrayRef>(ci, kQTSCAudioPropertyID_CodecSpecificSettingsArray);
    ASSERT_NE(settings, nullptr);
    CFDictionaryRef bitRate = Parameter(settings, "Bit Rate");
    CFDictionaryRef target = Parameter(settings, "Target Format");
    ASSERT_NE(bitRate, nullptr);
    ASSERT_NE(target, nullptr);
    auto menu = static_cast<CFArrayRef>(CFDictionaryGetValue(bitRate, CFSTR("available values")));
    ASSERT_EQ(CFArrayGetCount(menu), 25);
    char text[32];
    ASSERT_TRUE(CFStringGetCString(static_cast<CFStringRef>(CFArrayGetValueAtIndex(menu, 14)), text,
                                   sizeof text, kCFStringEncodingUTF8));
    EXPECT_EQ(std::string(text), "128 kbps");
    ASSERT_TRUE(CFStringGetCString(static_cast<CFStringRef>(CFArrayGetValueAtIndex(menu, 21)), text,
                                   sizeof text, kCFStringEncodingUTF8));
    EXPECT_EQ(std::string(text), "320 kbps");
    CFRelease(settings);

    // Index 21 is 320 kbps for stereo; the setting is kept and reported back.
    CFArrayRef changed = SettingsWithBitRate(ci, 21);
    // The property's value is the array reference itself, so the size is that of a pointer and the
    // address of the variable is passed.
    ASSERT_EQ(QTSetComponentProperty(ci, kQTPropertyClass_SCAudio,
                                     kQTSCAudioPropertyID_CodecSpecificSettingsArray, sizeof changed,
                                     &changed),
              noErr);
    CFRelease(changed);
    settings = Get<CFArrayRef>(ci, kQTSCAudioPropertyID_CodecSpecificSettingsArray);
    EXPECT_EQ(CurrentValue(Parameter(settings, "Bit Rate")), 21);
    CFRelease(settings);

    // Outside the menu: refused, nothing changes.
    CFArrayRef bad = SettingsWithBitRate(ci, 99);
    EXPECT_EQ(QTSetComponentProperty(ci, kQTPropertyClass_SCAudio,
                                     kQTSCAudioPropertyID_CodecSpecificSettingsArray, sizeof bad, &bad),
              paramErr);
    CFRelease(bad);
    settings = Get<CFArrayRef>(ci, kQTSCAudioPropertyID_CodecSpecificSettingsArray);
    EXPECT_EQ(CurrentValue(Parameter(settings, "Bit Rate")), 21);
    CFRelease(settings);

    // Codecs without a bit rate have no parameters.
    SetUpFormats(PCM(44100, 2, 16, kSigned), C("alac"));
    settings = Get<CFArrayRef>(ci, kQTSCAudioPropertyID_CodecSpecificSettingsArray);
    EXPECT_EQ(CFArrayGetCount(settings), 0);
    // An empty array has to be accepted too, so settings read from a codec without parameters can
    // be written back as they are.
    EXPECT_EQ(QTSetComponentProperty(ci, kQTPropertyClass_SCAudio,
                                     kQTSCAudioPropertyID_CodecSpecificSettingsArray, sizeof settings,
                                     &settings),
              noErr);
    CFRelease(settings);
}

TEST_F(SCAudio, AacOfASineDecodesBackToTheSine)
{
    const double rate = 44100;
    const size_t frames = 44100;
    AudioStreamBasicDescription input = PCM(rate, 2, 16, kSigned);
    AudioStreamBasicDescription out = SetUpFormats(input, C("aac "));
    std::vector<float> sine = Sine(rate, 2, frames);
    // Chunks of 700 frames are smaller than a 1024-frame packet, so the component has to join
    // input from several callbacks to fill one.
    Feeder feeder{Encode(sine, input), input.mBytesPerFrame, 700};
    Packets packets;
    ASSERT_EQ(
        EncodeAll(ci, feeder, packets, 4, Get<UInt32>(ci, kQTSCAudioPropertyID_MaximumOutputPacketSize)),
        noErr);
    EXPECT_EQ(feeder.at, feeder.bytes.size()) << "all input was taken";
    // 44100 frames and the encoder's 1024 frames of delay, in 1024-frame packets.
    ASSERT_GE(packets.packets.size(), 44u);
    EXPECT_LE(packets.packets.size(), 46u);
    UInt32 total = 0;
    // A description with 0 frames means the format's constant count, so 1024 is added for such a
    // packet.
    for (UInt32 f : packets.frames)
        total += f ? f : out.mFramesPerPacket;
    EXPECT_GE(total, frames);

    std::vector<float> decoded = Decode("aac", Cookie(ci), int(rate), 2, packets.packets);
    // The sine comes back after the encoder's 1024 frames of delay; half a period off it is far from it.
    EXPECT_GT(SNRAtLag(sine, decoded, 2, 0, 1024, frames - 2048), 20.0);
    EXPECT_GT(SNRAtLag(sine, decoded, 2, 1, 1024, frames - 2048), 20.0) << "the second channel";
    // One period is 44.1 frames, so 22 more frames shift the sine by about half a period and
    // nearly invert it. The difference is then twice the signal, its power four times, and the
    // ratio about -6 dB. This shows that the delay is right and not just the waveform.
    EXPECT_LT(SNRAtLag(sine, decoded, 2, 0, 1024 + 22, frames - 2048), 0.0);

    // Drained: further calls give nothing and do not ask for input.
    int calls = feeder.calls;
    std::vector<uint8_t> buffer(8192);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mData = buffer.data();
    list.mBuffers[0].mDataByteSize = UInt32(buffer.size());
    UInt32 count = 4;
    EXPECT_EQ(SCAudioFillBuffer(ci, &Feeder::Proc, &feeder, &count, &list, nullptr), noErr);
    EXPECT_EQ(count, 0u);
    // An unchanged call count shows that the component remembers the end of input rather than
    // asking the callback again.
    EXPECT_EQ(feeder.calls, calls);
}

TEST_F(SCAudio, BitRateMenuSetsTheEncodersRate)
{
    const double rate = 48000;
    const size_t frames = 48000 * 4;
    AudioStreamBasicDescription input = PCM(rate, 2, 16, kSigned);
    // White-ish noise needs every bit it is given, so the stream's size shows the rate.
    std::vector<float> noise(frames * 2);
    uint32_t seed = 1;
    for (float& s : noise)
    {
        // Unsigned arithmetic wraps, and the fixed seed gives the same noise on each run. Reading
        // the state as signed and dividing by 2^32 keeps samples from -0.5 up to, but not
        // including, 0.5.
        seed = seed * 1664525u + 1013904223u;
        s = float(int32_t(seed) / 4294967296.0);
    }
    for (int32_t index : {9, 14, 21}) // 64, 128, 320 kbps
    {
        // The formats come first because the settings array is read from the codec now in place.
        // Setting them again also has to start a new stream on an instance that the previous round
        // drained.
        SetUpFormats(input, C("aac "));
        CFArrayRef settings = SettingsWithBitRate(ci, index);
        ASSERT_EQ(QTSetComponentProperty(ci, kQTPropertyClass_SCAudio,
                                         kQTSCAudioPropertyID_CodecSpecificSettingsArray, sizeof settings,
                                         &settings),
                  noErr);
        CFRelease(settings);
        Feeder feeder{Encode(noise, input), input.mBytesPerFrame, 4096};
        Packets packets;
        ASSERT_EQ(
            EncodeAll(ci, feeder, packets, 16, Get<UInt32>(ci, kQTSCAudioPropertyID_MaximumOutputPacketSize)),
            noErr);
        size_t bytes = 0;
        for (const auto& p : packets.packets)
            bytes += p.size();
        // The signal lasts 192000 / 48000 = 4 seconds, so 64000 bytes come to 64000 * 8 / 4 / 1000
        // = 128 kbps.
        double kbps = double(bytes) * 8 / (double(frames) / rate) / 1000;
        const double expected[] = {64, 128, 320};
        double want = expected[index == 9 ? 0 : index == 14 ? 1 : 2];
        // The 20% margins do not overlap: 51.2 to 76.8, 102.4 to 153.6 and 256 to 384. A rate
        // taken from the wrong one of these entries would therefore fail.
        EXPECT_NEAR(kbps, want, want * 0.2) << index;
    }
}

TEST_F(SCAudio, AppleLosslessKeepsEveryInputFormatsSamples)
{
    struct Case
    {
        const char* name;
        AudioStreamBasicDescription input;
        double tolerance; // of one decoded sample against the sine
    };
    // Each tolerance is one step of the precision that should survive. The 32-bit and float inputs
    // are held to 24 bits, so their limit is 1 / 2^23, the same as for 24-bit input.
    const Case cases[] = {
        {"signed 16-bit", PCM(44100, 2, 16, kSigned), 1.0 / 32768},
        {"signed 16-bit big-endian", PCM(44100, 2, 16, kSigned | kAudioFormatFlagIsBigEndian), 1.0 / 32768},
        {"signed 24-bit", PCM(44100, 2, 24, kSigned), 1.0 / 8388608},
        {"signed 32-bit", PCM(44100, 2, 32, kSigned), 1.0 / 8388608},
        {"float", PCM(44100, 2, 32, kFloat), 1.0 / 8388608},
        {"unsigned 8-bit", PCM(44100, 2, 8, kAudioFormatFlagIsPacked), 1.0 / 128},
        {"signed 8-bit", PCM(44100, 2, 8, kSigned), 1.0 / 128},
    };
    for (const Case& c : cases)
    {
        SetUpFormats(c.input, C("alac"));
        const size_t frames = 10000;
        std::vector<float> sine = Sine(44100, 2, frames);
        Feeder feeder{Encode(sine, c.input), c.input.mBytesPerFrame, 3000};
        Packets packets;
        ASSERT_EQ(
            EncodeAll(ci, feeder, packets, 2, Get<UInt32>(ci, kQTSCAudioPropertyID_MaximumOutputPacketSize)),
            noErr)
            << c.name;
        std::vector<float> decoded = Decode("alac", Cookie(ci), 44100, 2, packets.packets);
        // 10000 frames fill two packets of 4096 and leave 1808 for a third. Equal sizes mean that
        // the last packet decodes to its real length; the loop below also relies on this when it
        // indexes both vectors.
        ASSERT_EQ(decoded.size(), sine.size()) << c.name << ": no delay, no padding";
        double worst = 0;
        for (size_t i = 0; i < sine.size(); ++i)
            worst = std::max(worst, std::fabs(double(decoded[i]) - double(sine[i])));
        // The extra 1% leaves room for float rounding on top of the quantisation step.
        EXPECT_LE(worst, c.tolerance * 1.01) << c.name;
    }
}

TEST_F(SCAudio, Ima4PacketsAreFixedAndDecode)
{
    AudioStreamBasicDescription input = PCM(22050, 1, 16, kSigned);
    SetUpFormats(input, C("ima4"));
    const size_t frames = 6400;
    std::vector<float> sine = Sine(22050, 1, frames);
    Feeder feeder{Encode(sine, input), input.mBytesPerFrame, 500};
    Packets packets;
    ASSERT_EQ(EncodeAll(ci, feeder, packets, 10, 34), noErr);
    // 6400 frames divide evenly into 100 packets of 64, so no partly filled packet is involved,
    // although the 500-frame chunks do not line up with packet boundaries.
    ASSERT_EQ(packets.packets.size(), 100u);
    for (const auto& p : packets.packets)
        EXPECT_EQ(p.size(), 34u);
    std::vector<float> decoded = Decode("adpcm_ima_qt", {}, 22050, 1, packets.packets, 34);
    EXPECT_GT(SNRAtLag(sine, decoded, 1, 0, 0, frames), 20.0);
}

TEST_F(SCAudio, FailuresAreReportedAndNothingIsLost)
{
    std::vector<uint8_t> buffer(100000);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mData = buffer.data();
    list.mBuffers[0].mDataByteSize = UInt32(buffer.size());
    // 40000 zero bytes at 4 per frame, which is 10000 frames of 16-bit stereo silence.
    Feeder feeder{std::vector<uint8_t>(40000), 4, 1000};
    UInt32 count = 4;
    // The instance is fresh and has no formats yet, so this check must come before SetUpFormats.
    EXPECT_EQ(SCAudioFillBuffer(ci, &Feeder::Proc, &feeder, &count, &list, nullptr), paramErr)
        << "no input format";
    EXPECT_EQ(SCAudioFillBuffer(nullptr, &Feeder::Proc, &feeder, &count, &list, nullptr),
              badComponentInstance);

    // Input formats the component cannot read.
    AudioStreamBasicDescription planar = PCM(44100, 2, 16, kSigned | kAudioFormatFlagIsNonInterleaved);
    AudioStreamBasicDescription noWidth = PCM(44100, 2, 0, kSigned);
    AudioStreamBasicDescription odd = PCM(44100, 2, 12, kSigned);
    // Separate channel buffers, a width of zero, and 12-bit samples that do not fill whole bytes
    // each have to be refused when set, not later during encoding.
    for (const AudioStreamBasicDescription& d : {planar, noWidth, odd})
        EXPECT_EQ(QTSetComponentProperty(ci, kQTPropertyClass_SCAudio,
                                         kQTSCAudioPropertyID_InputBasicDescription, sizeof d, &d),
                  paramErr);

    SetUpFormats(PCM(44100, 2, 16, kSigned), C("aac "));
    // The input procedure's failure comes back as it is.
    feeder.failWith = -36;
    // Count and buffer size are overwritten by each call, so both are restored before the next
    // one.
    count = 4;
    list.mBuffers[0].mDataByteSize = UInt32(buffer.size());
    EXPECT_EQ(SCAudioFillBuffer(ci, &Feeder::Proc, &feeder, &count, &list, nullptr), -36);
    EXPECT_EQ(count, 0u);
    // A buffer too small for one packet.
    feeder.failWith = 0;
    count = 4;
    list.mBuffers[0].mDataByteSize = 2;
    EXPECT_EQ(SCAudioFillBuffer(ci, &Feeder::Proc, &feeder, &count, &list, nullptr),
              kQTPropertyBadValueSizeErr);
    // ... and the packet waits for a call with room.
    count = 1;
    list.mBuffers[0].mDataByteSize = UInt32(buffer.size());
    EXPECT_EQ(SCAudioFillBuffer(ci, &Feeder::Proc, &feeder, &count, &list, nullptr), noErr);
    EXPECT_EQ(count, 1u);
    // More than 2 bytes confirms that the packet could not have fitted the buffer refused just
    // before.
    EXPECT_GT(list.mBuffers[0].mDataByteSize, 2u);
}

TEST_F(SCAudio, LayoutAndDescriptionHandleAreKept)
{
    SetUpFormats(PCM(48000, 1, 16, kSigned), C("aac "));
    // 32 bytes hold a 12-byte header (tag, bitmap, number of descriptions) and one 20-byte channel
    // description, whose label comes first at offset 12. The remaining fields stay zero.
    std::vector<uint8_t> layout(32, 0);
    UInt32 head[3] = {kAudioChannelLayoutTag_Mono, 0, 1};
    std::memcpy(layout.data(), head, 12);
    UInt32 label = 0x10002;
    std::memcpy(layout.data() + 12, &label, 4);
    ASSERT_EQ(QTSetComponentProperty(ci, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_ChannelLayout, 32,
                                     layout.data()),
              noErr);
    // Filled with a value unlike the layout's bytes, so bytes the component fails to write show up
    // in the comparison.
    std::vector<uint8_t> back(32, 0xEE);
    ByteCount used = 0;
    ASSERT_EQ(QTGetComponentProperty(ci, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_ChannelLayout,
                                     back.size(), back.data(), &used),
              noErr);
    EXPECT_EQ(used, 32u);
    EXPECT_EQ(back, layout);

    // The description handed over gets the encoder's configuration.
    AudioStreamBasicDescription out =
        Get<AudioStreamBasicDescription>(ci, kQTSCAudioPropertyID_BasicDescription);
    SoundDescriptionHandle desc = nullptr;
    ASSERT_EQ(QTSoundDescriptionCreate(&out, reinterpret_cast<AudioChannelLayout*>(layout.data()), 32,
                                       nullptr, 0, kQTSoundDescriptionKind_Movie_LowestPossibleVersion,
                                       &desc),
              noErr);
    ASSERT_EQ(QTSetComponentProperty(ci, kQTPropertyClass_SCAudio,
                                     kQTSCAudioPropertyID_OutputSoundDescriptionHandle, sizeof desc, &desc),
              noErr);
    // The same handle must come back, not a copy, because the cookie is next looked for in the
    // description the test created.
    EXPECT_EQ(Get<SoundDescriptionHandle>(ci, kQTSCAudioPropertyID_OutputSoundDescriptionHandle), desc);
    std::vector<uint8_t> cookie(64);
    ByteCount cookieSize = 0;
    ASSERT_EQ(QTSoundDescriptionGetProperty(desc, kQTPropertyClass_SoundDescription,
                                            kQTSoundDescriptionPropertyID_MagicCookie, cookie.size(),
                                            cookie.data(), &cookieSize),
              noErr);
    // The buffer was only an upper limit, so it is cut to the reported size before being compared
    // with the component's cookie.
    cookie.resize(cookieSize);
    EXPECT_EQ(cookie, Cookie(ci));
    // The test created the handle and disposes of it, and the fixture closes the component
    // afterwards. The component therefore must not dispose of the handle itself.
    DisposeHandle(reinterpret_cast<Handle>(desc));
}
