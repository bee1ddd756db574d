#include "quicktime/CodecCatalogue.h"

#include "Plinth/Plinth.h"
#include "QuickTime/CoreFoundation.h"
#include "QuickTime/ImageCompression.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/QuickTimeComponents.h"
#include "QuickTime/Sound.h"
#include "protocol/ValueTreeIO.h"
#include "quicktime/QTGammaRules.h"
#include "quicktime/QuicktimeUtilities.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace KestrelServer
{
namespace
{
constexpr OSType C(const char (&text)[5])
{
    return FOUR_CHAR_CODE(text);
}

constexpr double kTicksPerSecond = 254016000000.0;

// Codecs the client reaches by other paths (native DV and uncompressed YUV), never offered for export.
constexpr OSType kExcludedVideoCodecs[] = {C("2vuy"), C("v210"), C("dvc "), C("dvcp"), C("dvpp"),
                                           C("dv5n"), C("dv5p"), C("dvh2"), C("dvh3"), C("dvh5"),
                                           C("dvh6"), C("dvhp"), C("dvhq")};
constexpr OSType kExcludedAudioFormats[] = {C("lpcm"), C("QDM2"), C("MAC3"), C("MAC6"),
                                            C("ulaw"), C("alaw"), C("samr")};

constexpr int32_t kProgressiveFieldType = 4;
constexpr int32_t kMinimumCodecSize = 4;
constexpr int32_t kMonoLayout = 0x640001;
constexpr int32_t kStereoLayout = 0x650002;

// Video depth codes.
constexpr int32_t kDepth8 = 0, kDepth16 = 1, kDepth24 = 2, kDepth32 = 3, kDepthDeep24 = 4, kDepthDeep32 = 5;
// Codec pixel-format codes.
constexpr uint32_t kPixelFormat2vuy = 1, kPixelFormatYuvs = 2, kPixelFormatV210 = 5;

struct SampleRateRange
{
    OSType format;
    double minimum;
    double maximum;
};
constexpr SampleRateRange kSampleRates[] = {
    {C("Qclp"), 8000, 8000},   {C("ilbc"), 8000, 8000},   {C("aac "), 8000, 48000},
    {C("aacp"), 32000, 48000}, {C("aach"), 32000, 48000}, {C("aacl"), 48000, 48000},
};
constexpr SampleRateRange kOtherSampleRates = {0, 8000, 96000};

template <class T, size_t N> bool Contains(const T (&items)[N], T value)
{
    return std::find(std::begin(items), std::end(items), value) != std::end(items);
}

std::vector<CodecData>& VideoCache()
{
    static std::vector<CodecData> cache;
    return cache;
}
std::vector<AudioCodecData>& AudioCache()
{
    static std::vector<AudioCodecData> cache;
    return cache;
}

std::vector<int32_t> DepthsOf(OSType codec, long formatFlags, const std::list<QTGammaRule>& rules)
{
    std::vector<int32_t> depths;
    if (formatFlags & codecInfoDepth8)
        depths.push_back(kDepth8);
    if (formatFlags & codecInfoDepth16)
        depths.push_back(kDepth16);
    if (formatFlags & codecInfoDepth32)
    {
        depths.push_back(kDepth24);
        depths.push_back(kDepth32);
    }
    else if (formatFlags & codecInfoDepth24)
        depths.push_back(kDepth24);
    for (const QTGammaRule& rule : rules)
    {
        if (rule.mCodec != codec || rule.mDirection != 1 ||
            (rule.mDeepDecodeFourCC == 0 && rule.mDecodeFourCC != C("b64a")))
            continue;
        if (formatFlags & codecInfoDepth32)
        {
            depths.push_back(kDepthDeep24);
            depths.push_back(kDepthDeep32);
        }
        else if (formatFlags & codecInfoDepth24)
            depths.push_back(kDepthDeep24);
    }
    return depths;
}

// The record of one name-list entry, or false when the codec is not offered or its compressor cannot be
// opened (then its information is unknown, and a codec nobody can open is no use for export anyway).
bool CodecRecordOf(const CodecNameSpec& entry, CodecData& record)
{
    record = CodecData();
    record.subType = entry.cType;
    record.fixedFieldType = kProgressiveFieldType;
    if (Contains(kExcludedVideoCodecs, entry.cType))
        return false;
    ComponentInstance compressor = OpenDefaultComponent(compressorComponentType, entry.cType);
    if (!compressor)
        return false;
    record.hasSetup =
        CallComponentCanDo(compressor, kImageCodecRequestSettingsSelect) == 1 && entry.cType != C("mp4v");
    CodecInfo info;
    OSErr err = OSErr(ImageCodecGetCodecInfo(compressor, &info));
    CloseComponent(compressor);
    if (err != noErr)
        return false;
    record.vendor = uint32_t(info.vendor);
    record.canSetDataRate = (info.compressFlags & codecInfoDoesRateConstrain) != 0;
    record.canDelta = (info.compressFlags & codecInfoDoesTemporal) != 0;
    record.doesReorder = (info.compressFlags & codecInfoDoesReorder) != 0;
    record.canDoQuality = entry.cType != C("raw ");
    record.supports8BitGrayscale = (info.formatFlags & codecInfoDepth40) != 0;
    record.minWidth = std::max<int32_t>(info.minimumWidth, kMinimumCodecSize);
    record.minHeight = std::max<int32_t>(info.minimumHeight, kMinimumCodecSize);
    if (entry.cType == C("SVQ3"))
        record.minWidth = record.minHeight = 32;
    record.defaultQuality = -1;
    record.defaultKeyFrameRate = -1;
    {
        std::list<QTGammaRule> rules = GetQTGammaRules().Rules();
        record.videoDepthsArray = DepthsOf(entry.cType, info.formatFlags, rules);
    }
    size_t length = std::min<size_t>(entry.typeName[0], sizeof(entry.typeName) - 1);
    record.name = Plinth::MakeString(std::string(reinterpret_cast<const char*>(entry.typeName + 1), length));
    return true;
}

// The compressor's preferred YUV source format under its encode rule, from its 'cpix' list.
void SetCodecPixelFormat(CodecData& record)
{
    ComponentDescription looking{compressorComponentType, record.subType, 0, 0, cmpIsMissing};
    Component component = FindNextComponent(nullptr, &looking);
    if (!component)
        return;
    ComponentDescription description{};
    GetComponentInfo(component, &description, nullptr, nullptr, nullptr);
    QTGammaRule rule = GetCodecGammaRule(record.subType, 1);
    Handle formats = nullptr;
    if (GetComponentPublicResource(component, kCodecPixelFormatListResourceType, 1, &formats) != noErr ||
        !formats)
        return;
    size_t count = size_t(GetHandleSize(formats)) / 4;
    for (size_t i = 0; i < count; ++i)
    {
        OSType format;
        std::memcpy(&format, *formats + i * 4, 4);
        uint32_t code = 0;
        if (format == C("2vuy") && rule.mDecodeFourCC == C("2vuy"))
            code = kPixelFormat2vuy;
        else if (format == C("yuvs") && rule.mDecodeFourCC == C("yuvs"))
            code = kPixelFormatYuvs;
        else if (format == C("v210") && rule.mDeepDecodeFourCC == C("v210"))
            code = kPixelFormatV210;
        if (code != 0)
        {
            record.codecPixelFormat = code;
            record.codecSupportsYUVPixelFormat = true;
            break;
        }
    }
    DisposeHandle(formats);
}

SampleRateRange SampleRatesOf(OSType format)
{
    for (const SampleRateRange& range : kSampleRates)
        if (range.format == format)
            return range;
    return kOtherSampleRates;
}
} // namespace

Fixed FixedFrameRateFromTicks(int64_t ticksPerFrame)
{
    if (ticksPerFrame <= 0 || ticksPerFrame == std::numeric_limits<int64_t>::max())
        return 0;
    double rate = kTicksPerSecond / double(ticksPerFrame);
    // The rate passes through a 32-bit float, as QuickTime's own conversion does, and then into 16.16.
    double fixed = double(float(rate)) * 65536.0;
    if (fixed >= double(std::numeric_limits<Fixed>::max()))
        return std::numeric_limits<Fixed>::max();
    return Fixed(fixed);
}

void BuildExportVideoCodecList(std::vector<CodecData>& list)
{
    CodecNameSpecListPtr names = nullptr;
    if (GetCodecNameList(&names, 1) == noErr && names)
    {
        for (short i = 0; i < names->count; ++i)
        {
            CodecData record;
            if (CodecRecordOf(names->list[i], record))
                list.push_back(record);
        }
        DisposeCodecNameList(names);
    }
    for (CodecData& record : list)
        SetCodecPixelFormat(record);
}

void GetQuicktimeExportVideoCodecsBody(tarnmarshal::Responder responder)
{
    std::vector<CodecData>& cache = VideoCache();
    if (IsQuicktimePresent() && cache.empty())
        BuildExportVideoCodecList(cache);
    SendReplyValue(responder, cache);
}

bool OpenAudioCompressorForFormat(OSType format, ComponentInstance& outInstance)
{
    outInstance = nullptr;
    ComponentInstance instance = nullptr;
    if (OpenADefaultComponent(StandardCompressionType, StandardCompressionSubTypeAudio, &instance) != noErr ||
        !instance)
        return false;
    AudioStreamBasicDescription description;
    description.mSampleRate = 32000.0;
    description.mFormatID = format;
    description.mChannelsPerFrame = 1;
    QTSetComponentProperty(instance, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_BasicDescription,
                           sizeof(description), &description);
    QTGetComponentProperty(instance, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_BasicDescription,
                           sizeof(description), &description, nullptr);
    outInstance = instance;
    return true;
}

bool HasAudioCodecSetup(OSType format)
{
    ComponentInstance instance = nullptr;
    if (!OpenAudioCompressorForFormat(format, instance))
        return false;
    UInt32 hasOptions = 0;
    bool answered = QTGetComponentProperty(instance, kQTPropertyClass_SCAudio,
                                           kQTSCAudioPropertyID_HasCodecSpecificSettings, sizeof(hasOptions),
                                           &hasOptions, nullptr) == noErr;
    CloseComponent(instance);
    return answered && hasOptions != 0;
}

// The rates the format's encoder really takes narrow the listed range: its lowest and highest.
void NarrowToApplicableRates(OSType format, SampleRateRange& rates)
{
    ComponentInstance instance = nullptr;
    if (!OpenAudioCompressorForFormat(format, instance))
        return;
    ByteCount size = 0;
    std::vector<AudioValueRange> ranges;
    if (QTGetComponentPropertyInfo(instance, kQTPropertyClass_SCAudio,
                                   kQTSCAudioPropertyID_ApplicableSampleRateList, nullptr, &size,
                                   nullptr) == noErr &&
        size >= sizeof(AudioValueRange))
    {
        ranges.resize(size / sizeof(AudioValueRange));
        ByteCount used = 0;
        if (QTGetComponentProperty(instance, kQTPropertyClass_SCAudio,
                                   kQTSCAudioPropertyID_ApplicableSampleRateList,
                                   ranges.size() * sizeof(AudioValueRange), ranges.data(), &used) != noErr)
            ranges.clear();
        ranges.resize(std::min<size_t>(ranges.size(), used / sizeof(AudioValueRange)));
    }
    CloseComponent(instance);
    if (ranges.empty())
        return;
    // The lowest and highest of the encoder's rates inside the listed range.
    double narrowedLow = 0, narrowedHigh = 0;
    for (const AudioValueRange& range : ranges)
    {
        const double from = std::max(range.mMinimum, rates.minimum);
        const double to = std::min(range.mMaximum, rates.maximum);
        if (from > to)
            continue;
        narrowedLow = narrowedLow == 0 ? from : std::min(narrowedLow, from);
        narrowedHigh = std::max(narrowedHigh, to);
    }
    if (narrowedHigh > 0)
    {
        rates.minimum = narrowedLow;
        rates.maximum = narrowedHigh;
    }
}

void BuildExportAudioCodecList(std::vector<AudioCodecData>& list)
{
    ComponentInstance compressor = nullptr;
    if (OpenADefaultComponent(StandardCompressionType, StandardCompressionSubTypeAudio, &compressor) !=
            noErr ||
        !compressor)
        return;
    ByteCount size = 0;
    std::vector<UInt32> formats;
    if (QTGetComponentPropertyInfo(compressor, kQTPropertyClass_SCAudio,
                                   kQTSCAudioPropertyID_AvailableCompressionFormatList, nullptr, &size,
                                   nullptr) == noErr)
    {
        formats.resize(size / sizeof(UInt32));
        ByteCount used = 0;
        if (formats.empty() ||
            QTGetComponentProperty(compressor, kQTPropertyClass_SCAudio,
                                   kQTSCAudioPropertyID_AvailableCompressionFormatList,
                                   formats.size() * sizeof(UInt32), formats.data(), &used) != noErr)
            formats.clear();
        formats.resize(std::min<size_t>(formats.size(), used / sizeof(UInt32)));
    }
    CFArrayRef names = nullptr;
    if (QTGetComponentProperty(compressor, kQTPropertyClass_SCAudio,
                               kQTSCAudioPropertyID_AvailableCompressionFormatNamesList, sizeof(names),
                               &names, nullptr) != noErr)
        names = nullptr;

    // A format without a name in the array is not listed: the names array bounds the walk.
    size_t count = std::min<size_t>(formats.size(), size_t(std::max<CFIndex>(CFArrayGetCount(names), 0)));
    for (size_t i = 0; i < count; ++i)
    {
        OSType format = formats[i];
        if (Contains(kExcludedAudioFormats, format))
            continue;
        char text[255] = {};
        auto name = static_cast<CFStringRef>(CFArrayGetValueAtIndex(names, CFIndex(i)));
        if (!name || !CFStringGetCString(name, text, sizeof(text), kCFStringEncodingUTF8))
            text[0] = '\0'; // a name that cannot be converted is empty
        AudioCodecData record;
        record.codecID = format;
        record.codecName = Plinth::MakeString(text);
        record.hasSetup = HasAudioCodecSetup(format);
        record.audioChannelsArray = {kMonoLayout};
        if (format != C("Qclp") && format != C("ilbc"))
            record.audioChannelsArray.push_back(kStereoLayout);
        SampleRateRange rates = SampleRatesOf(format);
        NarrowToApplicableRates(format, rates);
        record.supportedSampleRateMin = rates.minimum;
        record.supportedSampleRateMax = rates.maximum;
        list.push_back(record);
    }
    if (names)
        CFRelease(names);
    CloseComponent(compressor);
}

void GetQuicktimeExportAudioCodecsBody(tarnmarshal::Responder responder)
{
    std::vector<AudioCodecData>& cache = AudioCache();
    if (IsQuicktimePresent() && cache.empty())
        BuildExportAudioCodecList(cache);
    SendReplyValue(responder, cache);
}

void GetQuicktimeCodecNameBody(int32_t codec, tarnmarshal::Responder responder)
{
    unsigned char buffer[257] = {};
    tarncore::utility::UTF16String name;
    if (GetCompressionName(OSType(codec), buffer) == noErr && buffer[0] > 0)
        name = Plinth::MakeString(std::string(reinterpret_cast<const char*>(buffer + 1), buffer[0]));
    SendReplyValue(responder, name);
}

void GetQuicktimeCodecChunkingInfoBody(QTCodecChunkingInfoRequest request, tarnmarshal::Responder responder)
{
    QTCodecChunkingInfoResponse answer;
    const OSType codec = OSType(request.mInCodecFourCC);
    ComponentInstance decompressor = nullptr;
    if (OpenADefaultComponent(decompressorComponentType, codec, &decompressor) != noErr || !decompressor)
    {
        SendReplyValue(responder, answer);
        return;
    }
    Fixed rate = FixedFrameRateFromTicks(request.mInFrameRateTicks);
    auto description =
        reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(Size(sizeof(ImageDescription))));
    if (description)
    {
        ImageDescription& d = **description;
        d.idSize = kImageDescriptionStoredSize;
        d.cType = codec;
        d.vendor = int32_t(C("appl"));
        d.spatialQuality = 0x3FF;
        d.width = int16_t(request.mInWidth);
        d.height = int16_t(request.mInHeight);
        d.frameCount = 1;
        d.depth = 24;
        d.clutID = -1;
        long chunkSize = 0, alignment = 0;
        if (ImageCodecGetPreferredChunkSizeAndAlignment(decompressor, description, rate, 0, &chunkSize,
                                                        &alignment) == noErr)
            answer.mOutMaximumChunkSize = int32_t(chunkSize);
        DisposeHandle(reinterpret_cast<Handle>(description));
    }
    CloseComponent(decompressor);

    ComponentInstance compressor = nullptr;
    if (OpenADefaultComponent(compressorComponentType, codec, &compressor) != noErr || !compressor)
    {
        SendReplyValue(responder, answer);
        return;
    }
    Boolean on = 1;
    if (QTSetComponentProperty(compressor, kQTPropertyClass_ImageCompressor,
                               kICMCompressorPropertyID_CompressionSizeBound, sizeof(on), &on) == noErr)
    {
        Rect frame;
        SetRect(&frame, 0, 0, short(request.mInWidth), short(request.mInHeight));
        long size = 0;
        if (ImageCodecGetMaxCompressionSize(compressor, nullptr, &frame, 0, 0, &size) == noErr)
            answer.mOutMaximumFrameSize = int32_t(size);
        Boolean off = 0;
        QTSetComponentProperty(compressor, kQTPropertyClass_ImageCompressor,
                               kICMCompressorPropertyID_CompressionSizeBound, sizeof(off), &off);
    }
    CloseComponent(compressor);
    SendReplyValue(responder, answer);
}

void ResetCodecCatalogueForTesting()
{
    VideoCache().clear();
    AudioCache().clear();
}
} // namespace KestrelServer
