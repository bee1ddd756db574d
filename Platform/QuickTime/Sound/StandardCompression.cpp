// Standard Compression over the codec table: the image settings component ('scdi'/'imag'), whose settings
// travel as atom containers, and the audio compression component ('scdi'/'audi'), which offers the audio
// formats this machine can encode. Also the component properties of both and of the compressors, and the
// sound format names.
#include "Sound/AudioCompression.h"
#include "Core/CoreFoundationObjects.h"
#include "Core/ImageCodecs.h"

#include "QuickTime/MacMemory.h"
#include "QuickTime/QuickTimeComponents.h"
#include "QuickTime/Sound.h"

// Keeps compression settings on component instances and moves them between callers' structures,
// atom containers and property calls. The property functions pass what IsAudioCompressionProperty
// claims to the audio compression code; for the rest, ShapeOf decides whether a property exists,
// how large it is and whether it can be set. The image functions work on the instance's spatial,
// temporal, data rate and codec settings, which atom containers carry as packed big-endian fields.
// Codec settings are accepted only after DecodeCodecSettings passes them for the compressor of the
// spatial codec type, so that type has to be known first.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>

namespace
{
using namespace QTLayer;

// Packed sizes of the stored atoms, not of the structures in memory: spatial is 4 + 4 + 2 + 4 = 14
// bytes, temporal three and data rate four 32-bit values. SCGetSettingsAsAtomContainer must write
// exactly these sizes, or FindLeaf refuses them on the way back.
constexpr long kSpatialSize = 14;
constexpr long kTemporalSize = 12;
constexpr long kDataRateSize = 16;

uint32_t ReadU32(const char* p)
{
    // Read as unsigned bytes, because a plain char may be signed and a byte of 0x80 or more would
    // then extend its sign over the higher bits.
    auto* b = reinterpret_cast<const uint8_t*>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}
uint16_t ReadU16(const char* p)
{
    auto* b = reinterpret_cast<const uint8_t*>(p);
    return uint16_t((b[0] << 8) | b[1]);
}
void PutU32(std::vector<char>& out, uint32_t v)
{
    // The shift is signed so that the loop can end at -8. The value 0x01020304 is written as 01 02
    // 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(char(v >> shift));
}
void PutU16(std::vector<char>& out, uint16_t v)
{
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

// The data of the first child atom of a type: found and of the wanted size (any size when wanted < 0).
enum class AtomLookup
{
    // Kept apart from Bad so that callers can let an optional atom be missing yet refuse one that
    // is present but unreadable or of the wrong size.
    Absent,
    Found,
    Bad,
};
// Looks at the first child of the type only, and copies its bytes so they no longer depend on the
// container. The vector is left as it was unless the result is Found.
AtomLookup FindLeaf(QTAtomContainer container, OSType type, long wanted, std::vector<char>& data)
{
    QTAtom atom = QTFindChildByIndex(container, kParentAtomIsContainer, QTAtomType(type), 1, nullptr);
    if (!atom)
        return AtomLookup::Absent;
    long size = 0;
    Ptr bytes = nullptr;
    if (QTGetAtomDataPtr(container, atom, &size, &bytes) != noErr || (wanted >= 0 && size != wanted))
        return AtomLookup::Bad;
    data.assign(bytes, bytes + size);
    return AtomLookup::Found;
}

Component CompressorFor(CodecType type)
{
    // Zero for the manufacturer matches any maker. Zero flags under the cmpIsMissing mask ask for
    // a component whose missing flag is clear. The search starts from the beginning, so the first
    // match is taken, and the result is null when there is none.
    ComponentDescription looking{compressorComponentType, type, 0, 0, cmpIsMissing};
    return FindNextComponent(nullptr, &looking);
}

// The audio formats of a standard audio compression component, with their names and whether their
// encoders have options of their own.
std::vector<AudioFormatSpec> AudioFormatsOf(const ComponentRecord& component)
{
    // A component with a list of its own gets exactly that. Otherwise the list is built from the
    // codec table on each call, except that a component without a manufacturer code offers
    // nothing.
    if (component.spec.audioFormats)
        return *component.spec.audioFormats;
    std::vector<AudioFormatSpec> formats;
    if (component.spec.description.componentManufacturer == 0)
        return formats;
    // Linear PCM is one format whatever its layout; the other PCM codes are its variants.
    for (const CodecTableEntry& entry : CodecTable())
    {
        if (entry.kind != MediaKind::Sound || (entry.rawFormat && entry.code != FOUR_CHAR_CODE("lpcm")))
            continue;
        // Only formats with an encoder present are offered, so the list can differ between
        // machines.
        const AVCodec* encoder = FindEncoder(entry);
        if (!encoder)
            continue;
        // A setting changes the output exactly where the encoder codes at a bit rate: the lossy formats
        // whose samples are not of a fixed size (IMA 4:1 and the companding codes are, and Apple Lossless
        // and PCM have nothing to set).
        const AVCodecDescriptor* descriptor = avcodec_descriptor_get(encoder->id);
        const bool hasOptions = descriptor && (descriptor->props & AV_CODEC_PROP_LOSSY) &&
                                av_get_bits_per_sample(encoder->id) == 0;
        AudioFormatSpec format{entry.code, std::string(entry.typeName), hasOptions, {}};
        // The table ends with a 0. Each fixed rate becomes a range whose two ends are equal, for
        // example 44100 to 44100. An encoder without a table leaves the list empty, apart from IMA
        // 4:1.
        if (encoder->supported_samplerates)
            for (const int* rate = encoder->supported_samplerates; *rate != 0; ++rate)
                format.sampleRates.emplace_back(double(*rate), double(*rate));
        else if (encoder->id == AV_CODEC_ID_ADPCM_IMA_QT)
            // IMA 4:1 is stored in a version 1 sound description, whose rate field holds 16.16 bits.
            format.sampleRates.emplace_back(1.0, 65535.0);
        // Encoders may list their rates from high to low; callers get them ascending.
        std::sort(format.sampleRates.begin(), format.sampleRates.end());
        formats.push_back(std::move(format));
    }
    return formats;
}

// Gate for the image settings calls below, which answer badComponentInstance when it returns null.
ComponentInstanceRecord* ImageSettingsInstance(ComponentInstance ci)
{
    return LiveInstanceOf(ci, StandardCompressionType, StandardCompressionSubType);
}

// What QTGetComponentPropertyInfo reports. The setter also relies on it: the size must match
// exactly and the flags must allow setting.
struct PropertyShape
{
    OSType type;
    ByteCount size;
    UInt32 flags;
};

// The shape of a property the instance has, or false.
bool ShapeOf(ComponentInstanceRecord& instance, ComponentPropertyClass propClass, ComponentPropertyID id,
             PropertyShape& shape)
{
    constexpr UInt32 kGet = kComponentPropertyFlagCanGetNow;
    constexpr UInt32 kGetSet = kComponentPropertyFlagCanGetNow | kComponentPropertyFlagCanSetNow;
    const ComponentDescription& d = instance.component->spec.description;
    if (d.componentType == compressorComponentType && propClass == kQTPropertyClass_ImageCompressor &&
        id == kICMCompressorPropertyID_CompressionSizeBound)
    {
        // Offered only by codecs with a true bound.
        if (FrameSizeBound(*instance.component, 16, 16) <= 0)
            return false;
        shape = {FOUR_CHAR_CODE("bool"), sizeof(Boolean), kGetSet};
        return true;
    }
    // The remaining properties belong to the audio compression component alone; a compressor or
    // image settings instance ends here.
    if (d.componentType != StandardCompressionType || d.componentSubType != StandardCompressionSubTypeAudio ||
        propClass != kQTPropertyClass_SCAudio)
        return false;
    switch (id)
    {
    case kQTSCAudioPropertyID_AvailableCompressionFormatList:
        // Four bytes per format code, so five formats report 20.
        shape = {FOUR_CHAR_CODE("ui32"), ByteCount(AudioFormatsOf(*instance.component).size() * 4), kGet};
        return true;
    case kQTSCAudioPropertyID_AvailableCompressionFormatNamesList:
        shape = {FOUR_CHAR_CODE("cfar"), sizeof(CFArrayRef), kGet};
        return true;
    case kQTSCAudioPropertyID_BasicDescription:
        shape = {FOUR_CHAR_CODE("asbd"), sizeof(AudioStreamBasicDescription), kGetSet};
        return true;
    case kQTSCAudioPropertyID_HasCodecSpecificSettings:
        shape = {FOUR_CHAR_CODE("ui32"), sizeof(UInt32), kGet};
        return true;
    case kQTSCAudioPropertyID_ApplicableSampleRateList:
    {
        // Depends on the output format now set on the instance. Three rates at 16 bytes each
        // report 48; a format that is not offered, or has no rate list, reports 0.
        size_t count = 0;
        for (const AudioFormatSpec& format : AudioFormatsOf(*instance.component))
            if (format.format == instance.outputFormat.mFormatID)
                count = format.sampleRates.size();
        shape = {FOUR_CHAR_CODE("avrg"), ByteCount(count * sizeof(AudioValueRange)), kGet};
        return true;
    }
    default:
        return false;
    }
}
} // namespace

ComponentResult QTGetComponentPropertyInfo(ComponentInstance inComponent, ComponentPropertyClass inPropClass,
                                           ComponentPropertyID inPropID, OSType* outPropType,
                                           ByteCount* outPropValueSize, UInt32* outPropertyFlags)
{
    ComponentInstanceRecord* instance = LiveInstance(inComponent);
    if (!instance)
        return badComponentInstance;
    // Asked before ShapeOf, so properties claimed there never reach the shapes in this file. The
    // getter and setter keep the same order, which makes all three agree on who answers.
    if (IsAudioCompressionProperty(*instance, inPropClass, inPropID))
        return AudioCompressionPropertyInfo(*instance, inPropID, outPropType, outPropValueSize, outPropertyFlags);
    PropertyShape shape;
    if (!ShapeOf(*instance, inPropClass, inPropID, shape))
        return kQTPropertyNotSupportedErr;
    if (outPropType)
        *outPropType = shape.type;
    if (outPropValueSize)
        *outPropValueSize = shape.size;
    if (outPropertyFlags)
        *outPropertyFlags = shape.flags;
    return noErr;
}

ComponentResult QTGetComponentProperty(ComponentInstance inComponent, ComponentPropertyClass inPropClass,
                                       ComponentPropertyID inPropID, ByteCount inPropValueSize,
                                       ComponentValuePtr outPropValueAddress, ByteCount* outPropValueSizeUsed)
{
    // Cleared before any check, so an early error does not leave the caller a stale count.
    if (outPropValueSizeUsed)
        *outPropValueSizeUsed = 0;
    ComponentInstanceRecord* instance = LiveInstance(inComponent);
    if (!instance)
        return badComponentInstance;
    if (IsAudioCompressionProperty(*instance, inPropClass, inPropID))
        return AudioCompressionGetProperty(*instance, inPropID, inPropValueSize, outPropValueAddress,
                                           outPropValueSizeUsed);
    PropertyShape shape;
    if (!ShapeOf(*instance, inPropClass, inPropID, shape))
        return kQTPropertyNotSupportedErr;
    if (!outPropValueAddress)
        return paramErr;
    std::vector<char> value;
    if (inPropID == kICMCompressorPropertyID_CompressionSizeBound)
        value.assign(1, char(instance->sizeBoundEnabled ? 1 : 0));
    else if (inPropID == kQTSCAudioPropertyID_AvailableCompressionFormatList)
    {
        // A buffer too small for the whole list gets the formats that fit.
        for (const AudioFormatSpec& format : AudioFormatsOf(*instance->component))
        {
            // Whole codes only: a 10-byte buffer gets two codes, 8 bytes, and the call still
            // succeeds.
            if (value.size() + 4 > inPropValueSize)
                break;
            UInt32 code = format.format;
            value.insert(value.end(), reinterpret_cast<char*>(&code), reinterpret_cast<char*>(&code) + 4);
        }
    }
    else if (inPropID == kQTSCAudioPropertyID_AvailableCompressionFormatNamesList)
    {
        // Tested before the array is made; failing afterwards would drop the only pointer to it.
        if (inPropValueSize < sizeof(CFArrayRef))
            return kQTPropertyBadValueSizeErr;
        std::vector<std::string> names;
        for (const AudioFormatSpec& format : AudioFormatsOf(*instance->component))
        {
            // The first format without a name ends the list, so the names collected match the
            // leading format codes by position.
            if (!format.name)
                break;
            names.push_back(*format.name);
        }
        CFArrayRef array = QTLayer::NewStringArray(names);
        value.assign(reinterpret_cast<char*>(&array), reinterpret_cast<char*>(&array) + sizeof(array));
    }
    else if (inPropID == kQTSCAudioPropertyID_BasicDescription)
    {
        const AudioStreamBasicDescription d = AudioCompressionOutputFormat(*instance);
        value.assign(reinterpret_cast<const char*>(&d), reinterpret_cast<const char*>(&d) + sizeof(d));
    }
    else if (inPropID == kQTSCAudioPropertyID_HasCodecSpecificSettings)
    {
        // Stays 0 while no output format has been chosen or when the chosen one is not in the
        // list.
        UInt32 has = 0;
        for (const AudioFormatSpec& format : AudioFormatsOf(*instance->component))
            if (format.format == instance->outputFormat.mFormatID && instance->outputFormat.mFormatID != 0)
                has = format.hasOptions ? 1 : 0;
        value.assign(reinterpret_cast<char*>(&has), reinterpret_cast<char*>(&has) + sizeof(has));
    }
    else if (inPropID == kQTSCAudioPropertyID_ApplicableSampleRateList)
    {
        for (const AudioFormatSpec& format : AudioFormatsOf(*instance->component))
            if (format.format == instance->outputFormat.mFormatID && instance->outputFormat.mFormatID != 0)
                for (const auto& [low, high] : format.sampleRates)
                {
                    AudioValueRange range{low, high};
                    value.insert(value.end(), reinterpret_cast<const char*>(&range),
                                 reinterpret_cast<const char*>(&range) + sizeof(range));
                }
    }
    // The format list has already been cut to fit; every other value is delivered whole or not at
    // all. Nothing has been written to the caller's buffer up to this point.
    if (inPropID != kQTSCAudioPropertyID_AvailableCompressionFormatList && value.size() > inPropValueSize)
        return kQTPropertyBadValueSizeErr;
    std::memcpy(outPropValueAddress, value.data(), value.size());
    if (outPropValueSizeUsed)
        *outPropValueSizeUsed = value.size();
    return noErr;
}

ComponentResult QTSetComponentProperty(ComponentInstance inComponent, ComponentPropertyClass inPropClass,
                                       ComponentPropertyID inPropID, ByteCount inPropValueSize,
                                       ConstComponentValuePtr inPropValueAddress)
{
    ComponentInstanceRecord* instance = LiveInstance(inComponent);
    if (!instance)
        return badComponentInstance;
    if (IsAudioCompressionProperty(*instance, inPropClass, inPropID))
        return AudioCompressionSetProperty(*instance, inPropID, inPropValueSize, inPropValueAddress);
    PropertyShape shape;
    if (!ShapeOf(*instance, inPropClass, inPropID, shape))
        return kQTPropertyNotSupportedErr;
    // Tested before the value is looked at, so setting a read-only property reports that even with
    // a null address or wrong size.
    if (!(shape.flags & kComponentPropertyFlagCanSetNow))
        return kQTPropertyReadOnlyErr;
    if (!inPropValueAddress || inPropValueSize != shape.size)
        return kQTPropertyBadValueSizeErr;
    if (inPropID == kICMCompressorPropertyID_CompressionSizeBound)
    {
        instance->sizeBoundEnabled = *static_cast<const Boolean*>(inPropValueAddress) != 0;
        return noErr;
    }
    // The size bound is handled above, and the one other settable shape is the basic description,
    // so the value must be that. It is copied out because the caller's address need not be
    // aligned.
    AudioStreamBasicDescription description;
    std::memcpy(&description, inPropValueAddress, sizeof(description));
    bool known = false;
    for (const AudioFormatSpec& format : AudioFormatsOf(*instance->component))
        known = known || format.format == description.mFormatID;
    // Written as a negated comparison so that a rate that is not a number fails too. A rate or
    // channel count of 0 is accepted; 65 channels are not.
    if (!known || !(description.mSampleRate >= 0.0) || description.mChannelsPerFrame > 64)
        return paramErr;
    // Stored before the notification, which receives nothing but the instance and so can learn the
    // new format only from there.
    instance->outputFormat = description;
    AudioCompressionOutputFormatChanged(*instance);
    return noErr;
}

ComponentResult SCSetSettingsFromAtomContainer(ComponentInstance ci, QTAtomContainer settings)
{
    ComponentInstanceRecord* instance = ImageSettingsInstance(ci);
    if (!instance)
        return badComponentInstance;
    if (QTLockContainer(settings) != noErr)
        return invalidAtomContainerErr;
    std::vector<char> spatial, temporal, dataRate, codecSettings;
    // The spatial atom is required, and a wrong size counts as not found. The other three may be
    // absent but not malformed. Everything is read and checked before the instance changes, so a
    // failed call leaves its old settings in place.
    if (FindLeaf(settings, scSpatialSettingsType, kSpatialSize, spatial) != AtomLookup::Found)
        return scTypeNotFoundErr;
    AtomLookup temporalFound = FindLeaf(settings, scTemporalSettingsType, kTemporalSize, temporal);
    AtomLookup dataRateFound = FindLeaf(settings, scDataRateSettingsType, kDataRateSize, dataRate);
    AtomLookup codecFound = FindLeaf(settings, scCodecSettingsType, -1, codecSettings);
    if (temporalFound == AtomLookup::Bad || dataRateFound == AtomLookup::Bad || codecFound == AtomLookup::Bad)
        return invalidAtomErr;

    SCSpatialSettings newSpatial;
    // The codec type is at offset 0, the depth at 8 and the quality at 10. Bytes 4 to 7, the
    // component's slot, are passed over, and the compressor found on this machine is used instead.
    newSpatial.codecType = ReadU32(spatial.data());
    newSpatial.depth = short(ReadU16(spatial.data() + 8));
    newSpatial.spatialQuality = ReadU32(spatial.data() + 10);
    Component compressor = CompressorFor(newSpatial.codecType);
    if (!compressor)
        return noCodecErr;
    newSpatial.codec = compressor;
    // The compressor's own settings must be settings of that codec, whole and acceptable to its encoder.
    if (codecFound == AtomLookup::Found &&
        !DecodeCodecSettings(*compressor, codecSettings.data(), codecSettings.size()))
        return codecBadDataErr;

    // No check follows from here on. Settings whose atoms were absent go back to their defaults
    // rather than keeping earlier values.
    instance->spatial = newSpatial;
    instance->temporal = SCTemporalSettings();
    // Going through int32_t keeps the sign where long has 64 bits: FFFFFFFF becomes -1, not
    // 4294967295.
    if (temporalFound == AtomLookup::Found)
        instance->temporal = {ReadU32(temporal.data()), Fixed(ReadU32(temporal.data() + 4)),
                              long(int32_t(ReadU32(temporal.data() + 8)))};
    instance->dataRate = SCDataRateSettings();
    if (dataRateFound == AtomLookup::Found)
        instance->dataRate = {long(int32_t(ReadU32(dataRate.data()))),
                              long(int32_t(ReadU32(dataRate.data() + 4))), ReadU32(dataRate.data() + 8),
                              ReadU32(dataRate.data() + 12)};
    instance->codecSettings.reset();
    if (codecFound == AtomLookup::Found)
        instance->codecSettings = codecSettings;
    return noErr;
}

ComponentResult SCGetSettingsAsAtomContainer(ComponentInstance ci, QTAtomContainer* settings)
{
    // Cleared first, so the caller sees null after any failure.
    if (settings)
        *settings = nullptr;
    ComponentInstanceRecord* instance = ImageSettingsInstance(ci);
    if (!instance)
        return badComponentInstance;
    if (!settings)
        return paramErr;
    std::vector<char> spatial, temporal, dataRate;
    // The order and widths here must mirror the offsets SCSetSettingsFromAtomContainer reads,
    // since the atoms carry no field names.
    PutU32(spatial, instance->spatial.codecType);
    PutU32(spatial, 0); // the component itself never travels
    PutU16(spatial, uint16_t(instance->spatial.depth));
    PutU32(spatial, instance->spatial.spatialQuality);
    PutU32(temporal, instance->temporal.temporalQuality);
    PutU32(temporal, uint32_t(instance->temporal.frameRate));
    PutU32(temporal, uint32_t(instance->temporal.keyFrameRate));
    PutU32(dataRate, uint32_t(instance->dataRate.dataRate));
    PutU32(dataRate, uint32_t(instance->dataRate.frameDuration));
    PutU32(dataRate, instance->dataRate.minSpatialQuality);
    PutU32(dataRate, instance->dataRate.minTemporalQuality);

    QTAtomContainer container = nullptr;
    OSErr err = QTNewAtomContainer(&container);
    std::vector<std::pair<OSType, const std::vector<char>*>> atoms = {{scSpatialSettingsType, &spatial},
                                                                      {scTemporalSettingsType, &temporal},
                                                                      {scDataRateSettingsType, &dataRate}};
    // The codec atom is left out when there are no codec settings, and reading the container back
    // then clears them.
    if (instance->codecSettings)
        atoms.emplace_back(scCodecSettingsType, &*instance->codecSettings);
    // After the first error the remaining atoms are skipped and that error is kept for the return
    // value. Each atom gets ID 1, the only one of its type.
    for (const auto& [type, data] : atoms)
        if (err == noErr)
            err = QTInsertChild(container, kParentAtomIsContainer, QTAtomType(type), 1, 0, long(data->size()),
                                data->data(), nullptr);
    if (err != noErr)
    {
        // A half-filled container is not handed out; it is disposed of here and the caller's
        // pointer stays null.
        if (container)
            QTDisposeAtomContainer(container);
        return err;
    }
    *settings = container;
    return noErr;
}

ComponentResult SCGetInfo(ComponentInstance ci, OSType infoType, void* info)
{
    ComponentInstanceRecord* instance = ImageSettingsInstance(ci);
    if (!instance)
        return badComponentInstance;
    if (!info)
        return paramErr;
    // The type decides what info must point to: the matching settings structure, or for codec
    // settings a Handle that the caller has already made.
    switch (infoType)
    {
    case scSpatialSettingsType:
        *static_cast<SCSpatialSettings*>(info) = instance->spatial;
        return noErr;
    case scTemporalSettingsType:
        *static_cast<SCTemporalSettings*>(info) = instance->temporal;
        return noErr;
    case scDataRateSettingsType:
        *static_cast<SCDataRateSettings*>(info) = instance->dataRate;
        return noErr;
    case scCodecSettingsType:
    {
        Handle target = *static_cast<Handle*>(info);
        // Called only for the error it leaves behind, which shows whether the handle can be used.
        GetHandleSize(target);
        if (MemError() != noErr)
            return nilHandleErr;
        // Without codec settings the handle is still resized to 0 before scTypeNotFoundErr is
        // returned, so old bytes do not remain in it.
        const std::vector<char> none;
        const std::vector<char>& bytes = instance->codecSettings ? *instance->codecSettings : none;
        SetHandleSize(target, Size(bytes.size()));
        if (MemError() != noErr)
            return MemError();
        if (!bytes.empty())
            std::memcpy(*target, bytes.data(), bytes.size());
        return instance->codecSettings ? OSErr(noErr) : OSErr(scTypeNotFoundErr);
    }
    default:
        return scTypeNotFoundErr;
    }
}

ComponentResult SCSetInfo(ComponentInstance ci, OSType infoType, void* info)
{
    ComponentInstanceRecord* instance = ImageSettingsInstance(ci);
    if (!instance)
        return badComponentInstance;
    if (!info)
        return paramErr;
    switch (infoType)
    {
    case scSpatialSettingsType:
    {
        // Works on a copy, so an unknown codec type leaves the instance unchanged. The caller's
        // codec field is ignored and replaced by the compressor found for the type.
        SCSpatialSettings spatial = *static_cast<SCSpatialSettings*>(info);
        Component compressor = CompressorFor(spatial.codecType);
        if (!compressor)
            return noCodecErr;
        spatial.codec = compressor;
        instance->spatial = spatial;
        return noErr;
    }
    case scTemporalSettingsType:
        instance->temporal = *static_cast<SCTemporalSettings*>(info);
        return noErr;
    case scDataRateSettingsType:
        instance->dataRate = *static_cast<SCDataRateSettings*>(info);
        return noErr;
    case scCodecSettingsType:
    {
        Handle source = *static_cast<Handle*>(info);
        Size size = GetHandleSize(source);
        if (MemError() != noErr)
            return nilHandleErr;
        // The bytes are judged against the codec type now in the spatial settings, so those have
        // to be set before the codec settings are.
        Component compressor = CompressorFor(instance->spatial.codecType);
        if (!compressor)
            return noCodecErr;
        if (!DecodeCodecSettings(*compressor, *source, size_t(size)))
            return codecBadDataErr;
        // The instance keeps its own copy, so the caller may change or dispose of the handle
        // afterwards.
        instance->codecSettings = std::vector<char>(*source, *source + size);
        return noErr;
    }
    default:
        return scTypeNotFoundErr;
    }
}

OSErr GetCompressionName(OSType compressionType, StringPtr compressionName)
{
    if (!compressionName)
        return paramErr;
    // The name is a Pascal string, a length byte followed by the characters. It is made empty
    // first, so a failure leaves a valid empty name. The buffer should have room for 256 bytes.
    compressionName[0] = 0;
    const CodecTableEntry* entry = FindCodecEntry(MediaKind::Sound, compressionType);
    // Being able to either encode or decode the format is enough; a table entry with neither, or
    // without a name, is refused.
    if (!entry || !entry->typeName || (!FindEncoder(*entry) && !FindDecoder(*entry)))
        return siInvalidCompression;
    // A length byte holds at most 255, so longer names are cut. A three-letter name is stored as 3
    // and its letters, with no terminating zero.
    size_t length = std::min<size_t>(std::strlen(entry->typeName), 255);
    compressionName[0] = static_cast<unsigned char>(length);
    std::memcpy(compressionName + 1, entry->typeName, length);
    return noErr;
}
