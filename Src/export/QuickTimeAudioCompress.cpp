// One sound track's audio compressor over the standard audio compression component.
#include "export/QuickTimeAudioCompress.h"

#include "QuickTime/CoreFoundation.h"
#include "QuickTime/MacMemory.h"

#include <algorithm>
#include <cstring>

namespace KestrelServer::Export
{
namespace
{
// Turns one track's queued uncompressed audio into compressed packets in a QuickTime media. Init
// opens and configures the component and builds the sound description, and must succeed before
// anything can be compressed. QueueAudio then stores blocks, and Compress runs FillBuffer in
// passes. During a pass the component calls back into InputDataProc, which moves data from the
// input queue to the in-flight queue and lends it out. The packets that come back are added to the
// media under the shared sound description. Finish drains what is left, then closes the component
// and disposes the description.
constexpr OSType kQDesign2 = FOUR_CHAR_CODE("QDM2");
constexpr uint32_t kMostPacketsPerPass = 64;
// Compression waits for this many queued blocks, so a pass has input to work with.
constexpr size_t kBlocksBeforeCompressing = 3;

int32_t FailureOf(long err)
{
    // -34 is the Mac OS disk-full error and -36 its I/O error. Both results of this function are
    // negative as int32_t, which is what stops the loop in Compress.
    return err == -34 || err == -36 ? kAudioCompressDiskError : kAudioCompressFailed;
}

// The size must be that of the object behind value, even when that object is itself a pointer or a
// handle, as with the settings array and the sound description.
ComponentResult SetProperty(ComponentInstance ci, ComponentPropertyID id, ByteCount size, const void* value)
{
    return QTSetComponentProperty(ci, kQTPropertyClass_SCAudio, id, size, value);
}

ComponentResult GetProperty(ComponentInstance ci, ComponentPropertyID id, ByteCount size, void* value)
{
    // The final null means the number of bytes actually written is not reported, so callers pass
    // the exact size of the type they expect.
    return QTGetComponentProperty(ci, kQTPropertyClass_SCAudio, id, size, value, nullptr);
}

bool KeyIs(CFDictionaryRef dict, const char* key, const char* text)
{
    // A missing key, or a value that is not a string, counts as no match. The comparison has no
    // options set, so it is exact and case-sensitive.
    auto value = static_cast<CFStringRef>(CFDictionaryGetValue(dict, __CFStringMakeConstantString(key)));
    return value && CFGetTypeID(value) == CFStringGetTypeID() &&
           CFStringCompare(value, __CFStringMakeConstantString(text), 0) == kCFCompareEqualTo;
}

// A copy of the parameter with its "current value" set to a 32-bit number.
CFMutableDictionaryRef WithCurrentValue(CFDictionaryRef parameter, int32_t value)
{
    // Works on a copy so that the dictionary still held by the component's settings array stays
    // unchanged. The caller owns the copy and releases it.
    CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, parameter);
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    CFDictionarySetValue(copy, __CFStringMakeConstantString(kSCAudioCurrentValueKey), number);
    CFRelease(number);
    return copy;
}

// The settings array with the bit rate chosen by menu index; null when the component has no settings.
CFArrayRef SettingsWithBitRate(CFArrayRef settings, int32_t index)
{
    // The caller owns the returned array. Entries other than the codec converter's dictionary are
    // carried over in their order, while the converter's changed copy is appended last.
    CFMutableArrayRef result = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFMutableDictionaryRef converter = nullptr;
    for (CFIndex i = 0; i < CFArrayGetCount(settings); ++i)
    {
        auto dict = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(settings, i));
        if (CFGetTypeID(dict) == CFDictionaryGetTypeID() &&
            KeyIs(dict, kSCAudioConverterKey, kSCAudioCodecConverterName))
        {
            // If several entries match, the last one wins, and the copy of the earlier one is
            // released here.
            if (converter)
                CFRelease(converter);
            converter = CFDictionaryCreateMutableCopy(nullptr, 0, dict);
        }
        else
            CFArrayAppendValue(result, dict);
    }
    if (!converter)
        return result;
    auto parameters = static_cast<CFArrayRef>(
        CFDictionaryGetValue(converter, __CFStringMakeConstantString(kSCAudioParametersKey)));
    if (parameters && CFGetTypeID(parameters) == CFArrayGetTypeID())
    {
        // The parameter list is rebuilt rather than edited, because the converter copy is shallow
        // and still shares the original array.
        CFMutableArrayRef newParameters = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (CFIndex p = 0; p < CFArrayGetCount(parameters); ++p)
        {
            auto parameter = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(parameters, p));
            CFMutableDictionaryRef changed = nullptr;
            if (CFGetTypeID(parameter) == CFDictionaryGetTypeID())
            {
                // Two parameters are overridden: the target format becomes 3 and the bit rate
                // becomes the menu index. The rest pass through untouched.
                if (KeyIs(parameter, kSCAudioParameterKeyKey, kSCAudioTargetFormatParameter))
                    changed = WithCurrentValue(parameter, 3);
                else if (KeyIs(parameter, kSCAudioParameterKeyKey, kSCAudioBitRateParameter))
                    changed = WithCurrentValue(parameter, index);
            }
            // The array retains what is appended, so the changed copy can be released right after,
            // while an unchanged parameter still belongs to the old array.
            CFArrayAppendValue(newParameters, changed ? static_cast<const void*>(changed) : parameter);
            if (changed)
                CFRelease(changed);
        }
        CFDictionarySetValue(converter, __CFStringMakeConstantString(kSCAudioParametersKey), newParameters);
        CFRelease(newParameters);
    }
    // A converter without parameters is kept as it was rather than dropped.
    CFArrayAppendValue(result, converter);
    CFRelease(converter);
    return result;
}
} // namespace

// Types 5 and 6 share a width; Init tells them apart by flagging 6 as float and 5 as signed
// integer. The 0 for unknown types is what makes Init refuse them.
uint32_t SampleTypeToBits(int32_t sampleType)
{
    switch (sampleType)
    {
    case 1:
        return 8;
    case 3:
        return 16;
    case 4:
        return 24;
    case 5:
    case 6:
        return 32;
    default:
        return 0;
    }
}

int32_t BitRateToMenuIndex(int32_t bitRate, int32_t channels)
{
    if (channels <= 0)
        return 14; // no channel count to divide by: the menu's default
    // Scales the rate to a stereo pair so that one table serves different channel counts: 256 for
    // 2 channels gives 256, 64 for 1 channel gives 128, and 384 for 6 channels gives 128.
    int32_t v = bitRate * 2 / channels;
    static const int32_t kRates[] = {128, 144, 160, 192, 224, 256, 288, 320};
    // A rate missing from the table keeps 14, the same index as 128. For example, 320 for 6
    // channels scales to 106, which matches nothing.
    int32_t index = 14;
    for (int32_t i = 0; i < 8; ++i)
        if (kRates[i] == v)
            index = 14 + i;
    // The mono menu sits three entries lower: 64 in mono scales to 128, finds index 14 and returns
    // 11. The shift also applies to an unmatched mono rate. In stereo, 256 is the sixth entry and
    // returns 19.
    return channels == 1 ? index - 3 : index;
}

QuickTimeAudioCompress::QuickTimeAudioCompress(uint32_t samplesPerBuffer)
    : mSamplesPerBuffer(samplesPerBuffer)
{
}

// Finish sets both handles to null after releasing them, so these checks keep them from being
// released twice. They also clean up after an Init that failed halfway.
QuickTimeAudioCompress::~QuickTimeAudioCompress()
{
    if (mComponent)
        CloseComponent(mComponent);
    if (mSoundDescription)
        DisposeHandle(reinterpret_cast<Handle>(mSoundDescription));
    mInputQueue.clear();
    mInFlightQueue.clear();
}

// The steps depend on each other: the input and output formats come first, then the packet figures
// read back from the component, then the channel layout, and then the sound description built from
// the resulting format. A failure returns at once and leaves whatever was opened to Finish or the
// destructor.
int32_t QuickTimeAudioCompress::Init(OSType codec, const LC::BinaryData& settings, uint32_t trackNumber,
                                     uint32_t channels, int32_t sampleType, uint32_t sampleRate,
                                     uint32_t bitRate, bool discrete)
{
    mCodec = codec;
    mCodecSettings = settings;
    mChannels = channels;
    mSampleType = sampleType;
    mSampleRate = sampleRate;
    mBitRate = bitRate;
    const uint32_t bits = SampleTypeToBits(sampleType);
    // Sample types without a width cannot be read back by the component.
    if (bits == 0 || channels == 0)
        return kAudioCompressFailed;

    if (OpenADefaultComponent(StandardCompressionType, StandardCompressionSubTypeAudio, &mComponent) !=
            noErr ||
        !mComponent)
        return kAudioCompressFailed;

    // The input is what the pending-audio writer converts to: float for type 6, unsigned bytes for type 1.
    AudioStreamBasicDescription input;
    input.mSampleRate = double(sampleRate);
    input.mFormatID = kAudioFormatLinearPCM;
    input.mFormatFlags = sampleType == 6   ? kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked
                         : sampleType == 1 ? UInt32(kAudioFormatFlagIsPacked)
                                           : kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    input.mBitsPerChannel = bits;
    // Interleaved packed samples, so 16-bit stereo takes 16 / 8 * 2 = 4 bytes per frame and 24-bit
    // six-channel audio takes 18.
    input.mBytesPerFrame = input.mBytesPerPacket = bits / 8 * channels;
    // With one frame per packet, the packet counts that InputDataProc receives and returns are
    // also frame counts.
    input.mFramesPerPacket = 1;
    input.mChannelsPerFrame = channels;
    mInputBytesPerFrame = input.mBytesPerFrame;
    if (SetProperty(mComponent, kQTSCAudioPropertyID_InputBasicDescription, sizeof input, &input) != noErr)
        return kAudioCompressFailed;

    // Rate, codec and channel count are what is asked for here; the packet figures are read back
    // below once the component has accepted them.
    AudioStreamBasicDescription output;
    output.mSampleRate = double(sampleRate);
    output.mFormatID = codec;
    output.mChannelsPerFrame = channels;
    if (SetProperty(mComponent, kQTSCAudioPropertyID_BasicDescription, sizeof output, &output) != noErr)
        return kAudioCompressFailed;

    Boolean wanted = 0;
    if (GetProperty(mComponent, kQTSCAudioPropertyID_FormatNeedsPacketDescriptions, sizeof wanted, &wanted) !=
        noErr)
        return kAudioCompressFailed;
    // Decides how FillBuffer stores its output: packet by packet with descriptions, or as one run
    // of equal packets.
    mPacketDescriptionsWanted = wanted != 0;

    if (GetProperty(mComponent, kQTSCAudioPropertyID_BasicDescription, sizeof output, &output) != noErr)
        return kAudioCompressFailed;
    // Zero here means the frame count varies by packet; PacketsPerPass then falls back to a fixed
    // count.
    mOutputFramesPerPacket = output.mFramesPerPacket;
    // Zero bytes per packet means the packet size varies, so the upper bound is asked for instead.
    // FillBuffer sizes its output buffer from it.
    mMaxOutputPacketSize = output.mBytesPerPacket;
    if (mMaxOutputPacketSize == 0 && GetProperty(mComponent, kQTSCAudioPropertyID_MaximumOutputPacketSize,
                                                 sizeof mMaxOutputPacketSize, &mMaxOutputPacketSize) != noErr)
        return kAudioCompressFailed;
    // An encoder that cannot tell its priming has none.
    AudioConverterPrimeInfo prime;
    mLeadingFrames = GetProperty(mComponent, kQTSCAudioPropertyID_PrimeInfo, sizeof prime, &prime) == noErr
                         ? prime.leadingFrames
                         : 0;

    // 32 bytes: the head and room for one description.
    struct
    {
        UInt32 tag = 0;
        UInt32 bitmap = 0;
        UInt32 count = 0;
        AudioChannelDescription description;
    } layout;
    static_assert(sizeof layout == 32, "a layout with one description is 32 bytes");
    if (channels == 1)
    {
        layout.tag = kAudioChannelLayoutTag_Mono;
        if (discrete)
        {
            layout.count = 1;
            // Discrete labels carry the channel number in their low bits, so track 2 is labelled
            // as discrete channel 2.
            layout.description.mChannelLabel = kAudioChannelLabel_Discrete_0 | trackNumber;
        }
    }
    else if (channels == 2)
        layout.tag = kAudioChannelLayoutTag_Stereo;
    else if (channels == 6)
    {
        // Labelled as the pending-audio writer orders them: legacy 5.1 is L R Ls Rs C LFE, L C R Ls Rs LFE
        // has a tag of its own, and broadcast and standard 5.1 are both L R C LFE Ls Rs.
        if (mSixChannelLayoutCode == 3)
            layout.tag = kAudioChannelLayoutTag_MPEG_5_1_B;
        else if (mSixChannelLayoutCode == 2)
            layout.tag = kAudioChannelLayoutTag_MPEG_5_1_C;
        else
            layout.tag = kAudioChannelLayoutTag_MPEG_5_1_A;
    }
    if (SetProperty(mComponent, kQTSCAudioPropertyID_ChannelLayout, sizeof layout, &layout) != noErr)
        return kAudioCompressFailed;

    // The format is read again after the layout has been set, so the sound description is built
    // from the component's current state.
    if (GetProperty(mComponent, kQTSCAudioPropertyID_BasicDescription, sizeof output, &output) != noErr ||
        QTSoundDescriptionCreate(&output, reinterpret_cast<const AudioChannelLayout*>(&layout), sizeof layout,
                                 nullptr, 0, kQTSoundDescriptionKind_Movie_LowestPossibleVersion,
                                 &mSoundDescription) != noErr)
        return kAudioCompressFailed;

    ByteCount cookieSize = 0;
    if (QTGetComponentPropertyInfo(mComponent, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_MagicCookie,
                                   nullptr, &cookieSize, nullptr) != noErr)
        return kAudioCompressFailed;
    // A size of 0 means the codec has no magic cookie. Otherwise the cookie is copied into the
    // sound description, since a decoder needs it to read the packets.
    if (cookieSize != 0)
    {
        std::vector<uint8_t> cookie(cookieSize);
        if (GetProperty(mComponent, kQTSCAudioPropertyID_MagicCookie, cookieSize, cookie.data()) != noErr ||
            QTSoundDescriptionSetProperty(mSoundDescription, kQTPropertyClass_SoundDescription,
                                          kQTSoundDescriptionPropertyID_MagicCookie, cookieSize,
                                          cookie.data()) != noErr)
            return kAudioCompressFailed;
    }

    // A bit rate of 0 leaves the component's own setting alone. A codec that offers no settings
    // array is accepted as well; failing to write a changed array is an error.
    if (bitRate != 0)
    {
        int32_t index = BitRateToMenuIndex(int32_t(bitRate), int32_t(channels));
        CFArrayRef settingsArray = nullptr;
        if (GetProperty(mComponent, kQTSCAudioPropertyID_CodecSpecificSettingsArray, sizeof settingsArray,
                        &settingsArray) == noErr &&
            settingsArray)
        {
            CFArrayRef changed = SettingsWithBitRate(settingsArray, index);
            // The array obtained from the component belongs to this code, and the changed one
            // holds its own references, so the original can go before the new one is set.
            CFRelease(settingsArray);
            ComponentResult err = SetProperty(mComponent, kQTSCAudioPropertyID_CodecSpecificSettingsArray,
                                              sizeof changed, &changed);
            CFRelease(changed);
            if (err != noErr)
                return kAudioCompressFailed;
        }
    }

    // The handle itself travels, so the property is pointer-sized.
    if (SetProperty(mComponent, kQTSCAudioPropertyID_OutputSoundDescriptionHandle, sizeof mSoundDescription,
                    &mSoundDescription) != noErr)
        return kAudioCompressFailed;
    return 0;
}

int32_t QuickTimeAudioCompress::Start()
{
    return 0;
}

void QuickTimeAudioCompress::GetSoundDescription(SoundDescriptionHandle& out) const
{
    // Lends the handle without giving it away: Finish or the destructor disposes it, and it is
    // null before Init has created it and after Finish.
    out = mSoundDescription;
}

// Copies the bytes, so the caller may reuse its buffer at once. Nothing is compressed until
// Compress or Finish runs. byteCount should equal frameCount times the input frame size, for
// example 4096 bytes for 1024 frames of 16-bit stereo, because InputDataProc counts frames from
// the bytes while InputFrames sums frameCount.
int32_t QuickTimeAudioCompress::QueueAudio(const void* buffer, uint32_t byteCount, uint32_t frameCount)
{
    InputBlock block;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (bytes)
        block.bytes.assign(bytes, bytes + byteCount);
    block.frames = frameCount;
    mInputFrames += frameCount;
    mInputQueue.push_back(std::move(block));
    return 0;
}

// Fits whole packets into one buffer's worth of samples. With 4096 samples per buffer, packets of
// 1024 frames give 4 per pass, packets of 8192 frames give 1, and packets of 1 frame are capped at
// 64. The zero check also guards the division.
uint32_t QuickTimeAudioCompress::PacketsPerPass() const
{
    if (mCodec == kQDesign2 || mOutputFramesPerPacket == 0)
        return 5;
    if (mOutputFramesPerPacket > mSamplesPerBuffer)
        return 1;
    return std::min(mSamplesPerBuffer / mOutputFramesPerPacket, kMostPacketsPerPass);
}

int32_t QuickTimeAudioCompress::Compress(Media media)
{
    uint32_t requested = PacketsPerPass();
    uint32_t packets = 0;
    uint32_t frames = 0;
    int32_t result = FillBuffer(media, requested, packets, frames);
    // Runs until a pass adds nothing or fails. While the export runs, that happens when too few
    // blocks are queued or the component needs more input; on finishing, when the encoder is
    // drained. Failure codes are negative, hence the test on result.
    while (packets != 0 && frames != 0 && result >= 0)
    {
        packets = 0;
        frames = 0;
        requested = PacketsPerPass();
        result = FillBuffer(media, requested, packets, frames);
    }
    return result;
}

int32_t QuickTimeAudioCompress::Finish(Media media)
{
    // Must be set before the last Compress: it lifts the minimum of queued blocks and lets
    // InputDataProc report the end of the stream, so the encoder gives out its remaining packets.
    mFinishing = true;
    int32_t result = Compress(media);
    // Closed even when the last pass failed, and before the sound description it was given in Init
    // is disposed. Later calls to FillBuffer then fail on the null component.
    if (mComponent)
        CloseComponent(mComponent);
    mComponent = nullptr;
    if (mSoundDescription)
        DisposeHandle(reinterpret_cast<Handle>(mSoundDescription));
    mSoundDescription = nullptr;
    return result;
}

int32_t QuickTimeAudioCompress::FillBuffer(Media media, uint32_t& ioPackets, uint32_t& outPackets,
                                           uint32_t& outFrames)
{
    outPackets = 0;
    outFrames = 0;
    if (!mComponent)
        return kAudioCompressFailed;
    // Input running dry in the pass is no end of the stream (the input procedure says "no input yet"), so a
    // pass may start with whatever is queued.
    if (!mFinishing && mInputQueue.size() < kBlocksBeforeCompressing)
        return 0;

    // Room for the worst case, with each packet at its maximum size: 4 packets of up to 1536 bytes
    // need 6144.
    std::vector<uint8_t> buffer(size_t(mMaxOutputPacketSize) * ioPackets);
    std::vector<AudioStreamPacketDescription> descriptions(mPacketDescriptionsWanted ? ioPackets : 0);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = mChannels;
    list.mBuffers[0].mDataByteSize = UInt32(buffer.size());
    list.mBuffers[0].mData = buffer.data();
    // Carries the capacity in and the number of packets produced out, which may be lower.
    UInt32 packets = ioPackets;
    ComponentResult err =
        SCAudioFillBuffer(mComponent, &QuickTimeAudioCompress::InputDataProc, this, &packets, &list,
                          mPacketDescriptionsWanted ? descriptions.data() : nullptr);
    // Input running dry mid-export: the packets made so far are added and the stream stays open.
    if (err == kAudioCompressNoInputYet)
        err = noErr;
    int32_t result = 0;
    if (err != noErr)
        result = FailureOf(err);
    else
    {
        outPackets = packets;
        AudioStreamBasicDescription output;
        if (GetProperty(mComponent, kQTSCAudioPropertyID_BasicDescription, sizeof output, &output) != noErr)
            result = kAudioCompressFailed;
        else if (packets != 0 && mPacketDescriptionsWanted)
        {
            for (UInt32 i = 0; i < packets && result == 0; ++i)
            {
                const AudioStreamPacketDescription& d = descriptions[i];
                // A zero in the description means the packet has the codec's constant frame count.
                uint32_t frames =
                    d.mVariableFramesInPacket ? d.mVariableFramesInPacket : mOutputFramesPerPacket;
                // Each packet becomes one media sample whose duration is its frame count, for
                // example one sample lasting 1024.
                OSErr added = AddMediaSample2(media, buffer.data() + d.mStartOffset, d.mDataByteSize, frames,
                                              0, mSoundDescription, 1, 0, nullptr);
                if (added != noErr)
                    result = FailureOf(added);
                else
                    outFrames += frames;
            }
        }
        else if (packets != 0)
        {
            // Equal packets go in as a single call with one media sample per frame, each of
            // duration 1: 5 packets of 64 frames add 320 samples.
            uint32_t frames = mOutputFramesPerPacket * packets;
            OSErr added = AddMediaSample2(media, buffer.data(), list.mBuffers[0].mDataByteSize, 1, 0,
                                          mSoundDescription, frames, 0, nullptr);
            if (added != noErr)
                result = FailureOf(added);
            else
                outFrames = frames;
        }
    }
    // The component has returned, so the blocks lent to it during this pass are released together.
    mInFlightQueue.clear();
    return result;
}

// May be called several times in one pass. It hands over at most one queued block per call, and
// fewer frames than requested is a normal answer.
ComponentResult QuickTimeAudioCompress::InputDataProc(ComponentInstance, UInt32* ioPackets,
                                                      AudioBufferList* buffers,
                                                      AudioStreamPacketDescription**, void* userData)
{
    auto& self = *static_cast<QuickTimeAudioCompress*>(userData);
    // The request is saved first because the count is then zeroed, so the early returns below
    // report no frames.
    const UInt32 requested = *ioPackets;
    *ioPackets = 0;
    if (buffers->mBuffers[0].mData)
        return -1;
    // The frame size is checked too because it is a divisor further down.
    if (self.mInputQueue.empty() || self.mInputBytesPerFrame == 0)
    {
        buffers->mBuffers[0].mDataByteSize = 0;
        // No frames is the end of the stream to the component: only the finish may say so.
        return self.mFinishing || self.mInputBytesPerFrame == 0 ? 0 : kAudioCompressNoInputYet;
    }
    InputBlock& oldest = self.mInputQueue.front();
    // The lent memory must outlive this call, so it moves to a queue that FillBuffer clears after
    // the component has returned.
    self.mInFlightQueue.emplace_back();
    InputBlock& inFlight = self.mInFlightQueue.back();
    size_t wanted = size_t(requested) * self.mInputBytesPerFrame;
    // A block that fits is handed over whole by swapping, which leaves the queued one empty. A
    // larger one is split: with 4 bytes per frame and 512 frames requested, the first 2048 bytes
    // of a 4096-byte block are copied out and the rest stays at the front for the next call.
    if (oldest.bytes.size() <= wanted)
        inFlight.bytes.swap(oldest.bytes);
    else
    {
        inFlight.bytes.assign(oldest.bytes.begin(), oldest.bytes.begin() + std::ptrdiff_t(wanted));
        oldest.bytes.erase(oldest.bytes.begin(), oldest.bytes.begin() + std::ptrdiff_t(wanted));
    }
    inFlight.frames = uint32_t(inFlight.bytes.size() / self.mInputBytesPerFrame);
    // The minimum keeps the unsigned count from wrapping below zero when the caller's frame count
    // was smaller than its bytes imply.
    oldest.frames -= std::min(oldest.frames, inFlight.frames);
    if (oldest.bytes.empty())
        self.mInputQueue.pop_front();
    *ioPackets = inFlight.frames;
    buffers->mBuffers[0].mData = inFlight.bytes.data();
    buffers->mBuffers[0].mDataByteSize = UInt32(inFlight.bytes.size());
    return 0;
}
} // namespace KestrelServer::Export
