// Sound descriptions read from their bytes, and their 'sdes' properties.
#include "Sound/SoundDescriptionFormat.h"

#include "MovieFile/ElementaryStreams.h"

#include "QuickTime/MacMemory.h"
#include "QuickTime/SoundDescriptions.h"

#include <cstring>

namespace QTLayer
{
namespace
{
// Turns the big-endian bytes of a sound description into a SoundFormat and answers property
// queries from it. FormatOfHandle skips the head and hands the rest to ReadSoundFormat, which
// reads the fixed fields for the description's version, gathers the atoms behind them into an
// Extensions, then settles the channel count, the PCM form and the decoder configuration. That
// order matters, because packet sizes are computed from the settled channel count.
// ChannelLayoutInMemory and StreamDescriptionOf convert the result for callers. Nothing is cached,
// so each property call parses the description again.
constexpr size_t kHeadSize = 16;

uint16_t Big16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}
uint32_t Big32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// Builds the 64 bits as an integer, so the machine's byte order does not matter, then copies them
// over as a double. Bytes 40 E5 88 80 00 00 00 00 give 44100.
double BigDouble(const uint8_t* p)
{
    uint64_t bits = (uint64_t(Big32(p)) << 32) | Big32(p + 4);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Atom payloads as ReadExtensions finds them, without their 8-byte headers except for alacAtom.
// ReadSoundFormat treats an empty vector as an absent atom, and a repeated atom replaces the
// earlier one.
struct Extensions
{
    bool littleEndian = false;
    std::vector<uint8_t> esds;
    std::vector<uint8_t> alacAtom;
    std::vector<uint8_t> chan;
    std::vector<uint8_t> dac3; // AC-3 configuration
    std::vector<uint8_t> dec3; // E-AC-3 configuration
    std::vector<uint8_t> dOps; // Opus configuration
    std::vector<uint8_t> dfLa; // FLAC configuration
};

// The FLAC decoder's setup (the 34-byte stream information block) from an MPEG-4 file's 'dfLa' payload:
// version and flags, then metadata blocks, the stream information first; empty when it is not there.
std::vector<uint8_t> FlacStreamInfoOf(const std::vector<uint8_t>& dfLa)
{
    // A metadata block starts with one byte of last-block flag and type, then a 24-bit length.
    // Byte 4 without its top bit must be 0, the stream information type, and bytes 5 to 7 must say
    // 34, so the shortest payload accepted is 42 bytes.
    constexpr size_t kStreamInfoSize = 34;
    if (dfLa.size() < 4 + 4 + kStreamInfoSize || (dfLa[4] & 0x7F) != 0 ||
        ((size_t(dfLa[5]) << 16) | (size_t(dfLa[6]) << 8) | dfLa[7]) != kStreamInfoSize)
        return {};
    return std::vector<uint8_t>(dfLa.begin() + 8, dfLa.begin() + 8 + ptrdiff_t(kStreamInfoSize));
}

// The Opus decoder's setup header ("OpusHead", little-endian) from an MPEG-4 file's 'dOps' payload (the
// same fields, big-endian, without the magic); empty when it is too short. Its pre-skip is 0: the track's
// edit skips the encoder's priming as for any other sound, and a decoder that skipped it too would play
// the track that much early.
std::vector<uint8_t> OpusHeadOf(const std::vector<uint8_t>& dOps)
{
    // The mapping family at offset 10 has to be readable before the full length can be worked out.
    if (dOps.size() < 11)
        return {};
    const uint8_t family = dOps[10];
    const size_t channels = dOps[1];
    // Family 0 ends there; other families add a stream count, a coupled count and one mapping byte
    // per channel, so 6 channels need 13 + 6 = 19 bytes.
    const size_t size = family == 0 ? 11 : 13 + channels;
    if (dOps.size() < size)
        return {};
    std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, dOps[1]};
    head.insert(head.end(), {0, 0});                               // pre-skip
    // Reversing the bytes makes the number little-endian: 00 00 BB 80 becomes 80 BB 00 00, still
    // 48000.
    head.insert(head.end(), {dOps[7], dOps[6], dOps[5], dOps[4]}); // input sample rate
    head.insert(head.end(), {dOps[9], dOps[8]});                   // output gain
    head.insert(head.end(), dOps.begin() + 10, dOps.begin() + ptrdiff_t(size));
    return head;
}

// Bits of a configuration record, most significant first; 0 past the end.
class BitReader
{
public:
    // Keeps a reference, so the vector must outlive the reader.
    explicit BitReader(const std::vector<uint8_t>& bytes) : mBytes(bytes) {}
    // The position advances even beyond the end, which lets Past() report a short record after the
    // reads are done. On the bytes 12 10 (hexadecimal), Read(5) gives 2, Read(4) gives 4 and
    // another Read(4) gives 2.
    uint32_t Read(int count)
    {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++mAt)
        {
            const size_t byte = mAt / 8;
            const uint32_t bit = byte < mBytes.size() ? (mBytes[byte] >> (7 - mAt % 8)) & 1u : 0u;
            value = (value << 1) | bit;
        }
        return value;
    }
    bool Past() const { return mAt > mBytes.size() * 8; }

private:
    const std::vector<uint8_t>& mBytes;
    size_t mAt = 0;
};

// The channel count an MPEG-4 AudioSpecificConfig states; 0 when it leaves it to a program config.
uint32_t ChannelsOfAudioSpecificConfig(const std::vector<uint8_t>& config)
{
    BitReader bits(config);
    // Type 31 is an escape: six more bits follow and count up from 32.
    uint32_t objectType = bits.Read(5);
    if (objectType == 31)
        objectType = 32 + bits.Read(6);
    // Index 15 means the sample rate itself follows in 24 bits, which must be consumed for the
    // channel bits to line up.
    if (bits.Read(4) == 15)
        bits.Read(24);
    const uint32_t configuration = bits.Read(4);
    static const uint32_t kChannels[] = {0, 1, 2, 3, 4, 5, 6, 8};
    // Configuration 7 means 8 channels. Values from 8 up are outside the table and return 0, which
    // leaves the description's own count standing.
    if (bits.Past() || configuration >= sizeof kChannels / sizeof kChannels[0])
        return 0;
    return kChannels[configuration];
}

// Full-bandwidth channels of each AC-3 coding mode.
constexpr uint32_t kAc3ModeChannels[] = {2, 1, 2, 3, 3, 4, 4, 5};

// Fourteen bits are read, so the three-byte minimum rules out an overrun. For the bytes 10 3D
// (hexadecimal), the mode after the ten skipped bits is 7, five channels, and the low-frequency
// bit adds one, giving 6.
uint32_t ChannelsOfDac3(const std::vector<uint8_t>& dac3)
{
    if (dac3.size() < 3)
        return 0;
    BitReader bits(dac3);
    bits.Read(2 + 5 + 3); // sample rate code, stream id, service mode
    const uint32_t mode = bits.Read(3);
    return kAc3ModeChannels[mode] + bits.Read(1);
}

// The channels of the first independent substream and those its dependent substreams add.
uint32_t ChannelsOfDec3(const std::vector<uint8_t>& dec3)
{
    // Five bytes cover the 39 bits read when there are no dependent substreams. The location mask
    // raises that to 48, which the Past() check at the end catches.
    if (dec3.size() < 5)
        return 0;
    BitReader bits(dec3);
    bits.Read(13 + 3);            // data rate, independent substreams less one
    bits.Read(2 + 5 + 1 + 1 + 3); // sample rate code, stream id, reserved, service flag, service mode
    const uint32_t mode = bits.Read(3);
    uint32_t channels = kAc3ModeChannels[mode] + bits.Read(1);
    bits.Read(3);
    // The mask is present only when dependent substreams are counted. Mode 7 with its
    // low-frequency channel is 6; a mask of 0x80 matches i = 1 and adds a pair, making 8.
    if (bits.Read(4) > 0)
    {
        // Pairs, apart from the centre surround, top surround, vertical centre and second LFE.
        static const uint32_t kLocationChannels[9] = {2, 2, 1, 1, 2, 2, 2, 1, 1};
        const uint32_t locations = bits.Read(9);
        for (int i = 0; i < 9; ++i)
            if (locations & (1u << (8 - i)))
                channels += kLocationChannels[i];
    }
    return bits.Past() ? 0 : channels;
}

// Walks the atoms in [p, p + size); a 'wave' atom's children are walked as well.
void ReadExtensions(const uint8_t* p, size_t size, Extensions& out, int depth)
{
    size_t at = 0;
    // Each atom is checked against the bytes left before the position moves, so this unsigned
    // subtraction cannot wrap.
    while (size - at >= 8)
    {
        uint32_t atomSize = Big32(p + at);
        OSType type = Big32(p + at + 4);
        // An atom of size 0 would otherwise repeat forever. The walk ends here but keeps what it
        // has gathered.
        if (atomSize < 8 || atomSize > size - at)
            break;
        const uint8_t* payload = p + at + 8;
        size_t payloadSize = atomSize - 8;
        switch (type)
        {
        case FOUR_CHAR_CODE("wave"):
            // Only one level is opened, which bounds the recursion however deeply the bytes nest.
            if (depth == 0)
                ReadExtensions(payload, payloadSize, out, 1);
            break;
        case FOUR_CHAR_CODE("enda"):
            if (payloadSize >= 2)
                out.littleEndian = Big16(payload) != 0;
            else if (payloadSize == 1)
                out.littleEndian = payload[0] != 0;
            break;
        case FOUR_CHAR_CODE("esds"):
            out.esds.assign(payload, payload + payloadSize);
            break;
        case FOUR_CHAR_CODE("alac"):
            // Kept with its size and type because it becomes decoderConfig as it stands. A shorter
            // atom is ignored and does not displace one already found.
            if (payloadSize >= 28)
                out.alacAtom.assign(p + at, p + at + atomSize);
            break;
        case FOUR_CHAR_CODE("chan"):
            out.chan.assign(payload, payload + payloadSize);
            break;
        case FOUR_CHAR_CODE("dac3"):
            out.dac3.assign(payload, payload + payloadSize);
            break;
        case FOUR_CHAR_CODE("dec3"):
            out.dec3.assign(payload, payload + payloadSize);
            break;
        case FOUR_CHAR_CODE("dOps"):
            out.dOps.assign(payload, payload + payloadSize);
            break;
        case FOUR_CHAR_CODE("dfLa"):
            out.dfLa.assign(payload, payload + payloadSize);
            break;
        default:
            break;
        }
        at += atomSize;
    }
}

struct PCMForm
{
    OSType format;
    UInt32 flags; // before the byte order is applied
    UInt32 bits;  // 0: from the description's sample size
    // An 'enda' atom can turn this default to little-endian, but cannot make a little-endian form
    // big-endian.
    bool bigEndianByDefault;
};

constexpr UInt32 kSignedPacked = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
constexpr UInt32 kFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;

// 'raw ' carries neither the signed nor the float flag, so its bytes are unsigned. 'lpcm' has no
// row because its flags and depth come from the version 2 fields.
const PCMForm kPCMForms[] = {
    {FOUR_CHAR_CODE("raw "), kAudioFormatFlagIsPacked, 8, false},
    {FOUR_CHAR_CODE("twos"), kSignedPacked, 0, true},
    {FOUR_CHAR_CODE("NONE"), kSignedPacked, 0, true},
    {FOUR_CHAR_CODE("sowt"), kSignedPacked, 0, false},
    {FOUR_CHAR_CODE("in24"), kSignedPacked, 24, true},
    {FOUR_CHAR_CODE("in32"), kSignedPacked, 32, true},
    {FOUR_CHAR_CODE("fl32"), kFloatPacked, 32, true},
    {FOUR_CHAR_CODE("fl64"), kFloatPacked, 64, true},
};

const PCMForm* FindPCMForm(OSType format)
{
    for (const PCMForm& form : kPCMForms)
        if (form.format == format)
            return &form;
    return nullptr;
}

// The description in a handle, as GetMediaSampleDescription makes it.
bool FormatOfHandle(SoundDescriptionHandle desc, SoundFormat& out)
{
    if (!desc || !*desc)
        return false;
    Size size = GetHandleSize(reinterpret_cast<Handle>(desc));
    if (size < Size(kHeadSize))
        return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(*desc);
    return ReadSoundFormat(OSType((*desc)->dataFormat), bytes + kHeadSize, size_t(size) - kHeadSize, out);
}
} // namespace

bool ReadSoundFormat(OSType format, const uint8_t* fields, size_t size, SoundFormat& out)
{
    // Filled as the reading goes on, so after a false return the result may be partial. Versions
    // other than 1 and 2 are read with the 20-byte layout.
    out = SoundFormat();
    out.format = format;
    if (size < 20)
        return false;
    out.version = Big16(fields);
    uint16_t sampleSize = Big16(fields + 10);
    size_t fixedSize = 20;
    uint32_t channels = Big16(fields + 8);
    // The rate is 16.16 fixed point: 0xAC440000 / 65536 = 44100. Version 2 replaces it with a
    // double, which can also hold rates above 65535 such as 96000.
    out.sampleRate = double(Big32(fields + 16)) / 65536.0;
    uint32_t v2Flags = 0;
    uint32_t v2Bits = 0;
    if (out.version == 1)
    {
        fixedSize = 36;
        if (size < fixedSize)
            return false;
        out.framesPerPacket = Big32(fields + 20);
        // Offset 28 counts a packet's bytes over all channels, offset 24 those of one channel.
        // Stereo IMA 4:1 has 34 there and 68 here.
        out.bytesPerPacket = Big32(fields + 28);
    }
    else if (out.version == 2)
    {
        fixedSize = 56;
        if (size < fixedSize)
            return false;
        out.sampleRate = BigDouble(fields + 24);
        channels = Big32(fields + 32);
        v2Bits = Big32(fields + 40);
        v2Flags = Big32(fields + 44);
        out.bytesPerPacket = Big32(fields + 48);
        out.framesPerPacket = Big32(fields + 52);
        // The stated size includes the head, so 72 gives 72 - 16 = 56. A larger size that fits
        // moves the start of the atoms; one that is too small or runs past the data leaves 56.
        uint32_t structSize = Big32(fields + 20);
        if (structSize >= kHeadSize + fixedSize && structSize - kHeadSize <= size)
            fixedSize = structSize - kHeadSize;
    }
    Extensions extensions;
    ReadExtensions(fields + fixedSize, size - fixedSize, extensions, 0);
    // MPEG-4 files write a template 2 in the sample entry; the stream's own configuration has the count.
    uint32_t configured = 0;
    if (format == FOUR_CHAR_CODE("mp4a") && !extensions.esds.empty())
    {
        // Vorbis's setup is its own headers, not an AudioSpecificConfig.
        const std::vector<uint8_t> config = DecoderSpecificInfo(extensions.esds);
        configured = IsVorbisObjectType(ObjectTypeIndication(extensions.esds))
                         ? ChannelsOfVorbisHeaders(config)
                         : ChannelsOfAudioSpecificConfig(config);
    }
    else if (format == FOUR_CHAR_CODE("ac-3") && !extensions.dac3.empty())
        configured = ChannelsOfDac3(extensions.dac3);
    else if (format == FOUR_CHAR_CODE("ec-3") && !extensions.dec3.empty())
        configured = ChannelsOfDec3(extensions.dec3);
    if (configured != 0)
        channels = configured;
    // Checked after the override, so a count from either source is bounded before the sizes below
    // multiply by it.
    if (channels == 0 || channels > kMaximumSoundChannels)
        return false;
    out.channels = channels;
    out.layout = extensions.chan;
    if (format == FOUR_CHAR_CODE("lpcm"))
    {
        // Only version 2 fills these values; an 'lpcm' entry of another version has 0 bits and
        // fails the depth check below.
        out.linearPCM = true;
        out.pcmFlags = v2Flags;
        out.bitsPerChannel = v2Bits;
    }
    else if (const PCMForm* form = FindPCMForm(format))
    {
        out.linearPCM = true;
        out.bitsPerChannel = form->bits ? form->bits : sampleSize;
        out.pcmFlags = form->flags;
        // 8-bit 'twos' and 'sowt' are signed bytes; order matters only above 8 bits.
        bool bigEndian = form->bigEndianByDefault && !extensions.littleEndian;
        if (bigEndian && out.bitsPerChannel > 8)
            out.pcmFlags |= kAudioFormatFlagIsBigEndian;
    }
    if (format == FOUR_CHAR_CODE("ulaw") || format == FOUR_CHAR_CODE("alaw"))
    {
        // One byte per sample whatever the description's sample size says.
        out.framesPerPacket = 1;
        out.bytesPerPacket = channels;
    }
    if (out.linearPCM)
    {
        // Only whole bytes pass, so the division below is exact: 6 channels of 24 bits make 6 * 3
        // = 18 bytes.
        if (out.bitsPerChannel == 0 || out.bitsPerChannel > 64 || out.bitsPerChannel % 8 != 0)
            return false;
        out.framesPerPacket = 1;
        out.bytesPerPacket = channels * (out.bitsPerChannel / 8);
    }
    // The first kind present wins, whatever the format code. A malformed 'dOps' or 'dfLa' still
    // lets the call succeed, with an empty configuration.
    if (!extensions.esds.empty())
    {
        out.decoderConfig = DecoderSpecificInfo(extensions.esds);
        out.objectType = ObjectTypeIndication(extensions.esds);
    }
    else if (!extensions.alacAtom.empty())
        out.decoderConfig = extensions.alacAtom;
    else if (!extensions.dOps.empty())
        out.decoderConfig = OpusHeadOf(extensions.dOps);
    else if (!extensions.dfLa.empty())
        out.decoderConfig = FlacStreamInfoOf(extensions.dfLa);
    return true;
}

std::vector<uint8_t> ChannelLayoutInMemory(const std::vector<uint8_t>& chan)
{
    // version and flags, tag, bitmap, count, then 20 bytes per description
    if (chan.size() < 16)
        return {};
    // From here offsets skip the version and flags. A count of 0 still yields a layout head, so an
    // empty result is kept for malformed or absent payloads.
    const uint8_t* p = chan.data() + 4;
    uint32_t count = Big32(p + 8);
    if (count > kMaximumSoundChannels || chan.size() < 16 + size_t(count) * 20)
        return {};
    std::vector<uint8_t> out(kAudioChannelLayoutHeadSize + size_t(count) * sizeof(AudioChannelDescription));
    auto* layout = reinterpret_cast<AudioChannelLayout*>(out.data());
    layout->mChannelLayoutTag = Big32(p);
    layout->mChannelBitmap = Big32(p + 4);
    layout->mNumberChannelDescriptions = count;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint8_t* d = p + 12 + size_t(i) * 20;
        AudioChannelDescription description;
        description.mChannelLabel = Big32(d);
        description.mChannelFlags = Big32(d + 4);
        for (int k = 0; k < 3; ++k)
        {
            // The coordinates are big-endian floats: their bits are put in order as an integer and
            // copied, not converted as a number.
            uint32_t bits = Big32(d + 8 + 4 * k);
            std::memcpy(&description.mCoordinates[k], &bits, sizeof(float));
        }
        std::memcpy(out.data() + kAudioChannelLayoutHeadSize + size_t(i) * sizeof(AudioChannelDescription),
                    &description, sizeof description);
    }
    return out;
}

AudioStreamBasicDescription StreamDescriptionOf(const SoundFormat& format)
{
    AudioStreamBasicDescription d;
    d.mSampleRate = format.sampleRate;
    d.mChannelsPerFrame = format.channels;
    if (format.linearPCM)
    {
        d.mFormatID = kAudioFormatLinearPCM;
        d.mFormatFlags = format.pcmFlags;
        d.mBitsPerChannel = format.bitsPerChannel;
        d.mFramesPerPacket = 1;
        // A PCM packet is a single frame, so both byte counts agree: 16-bit stereo gives 2 * 2 =
        // 4.
        d.mBytesPerFrame = format.channels * (format.bitsPerChannel / 8);
        d.mBytesPerPacket = d.mBytesPerFrame;
        return d;
    }
    // MPEG-4 audio is known by its stream format, not by the sample entry's name.
    d.mFormatID = format.format;
    if (format.format == FOUR_CHAR_CODE("mp4a"))
        d.mFormatID = MpegSoundFormatOf(format.objectType);
    d.mFramesPerPacket = format.framesPerPacket;
    d.mBytesPerPacket = format.bytesPerPacket;
    return d;
}
} // namespace QTLayer

using namespace QTLayer;

OSStatus QTSoundDescriptionGetPropertyInfo(SoundDescriptionHandle desc, QTPropertyClass inPropClass,
                                           QTPropertyID inPropID, QTPropertyValueType* outPropType,
                                           ByteCount* outPropValueSize, UInt32* outPropertyFlags)
{
    if (inPropClass != kQTPropertyClass_SoundDescription)
        return kQTPropertyNotSupportedErr;
    // The description is parsed before the property is looked up, so an unreadable one gives
    // paramErr even for an unknown ID. The out parameters may be null and are written only on
    // success.
    SoundFormat format;
    if (!FormatOfHandle(desc, format))
        return paramErr;
    ByteCount size = 0;
    if (inPropID == kQTSoundDescriptionPropertyID_AudioStreamBasicDescription)
        size = sizeof(AudioStreamBasicDescription);
    else if (inPropID == kQTSoundDescriptionPropertyID_AudioChannelLayout)
    {
        std::vector<uint8_t> layout = ChannelLayoutInMemory(format.layout);
        if (layout.empty())
            return codecExtensionNotFoundErr;
        size = ByteCount(layout.size());
    }
    else if (inPropID == kQTSoundDescriptionPropertyID_MagicCookie)
        size = ByteCount(format.decoderConfig.size());
    else
        return kQTPropertyNotSupportedErr;
    if (outPropType)
        *outPropType = inPropID;
    if (outPropValueSize)
        *outPropValueSize = size;
    if (outPropertyFlags)
        *outPropertyFlags = 1; // readable
    return noErr;
}

OSStatus QTSoundDescriptionGetProperty(SoundDescriptionHandle desc, QTPropertyClass inPropClass,
                                       QTPropertyID inPropID, ByteCount inPropValueSize,
                                       QTPropertyValuePtr outPropValueAddress,
                                       ByteCount* outPropValueSizeUsed)
{
    if (inPropClass != kQTPropertyClass_SoundDescription)
        return kQTPropertyNotSupportedErr;
    if (!outPropValueAddress)
        return paramErr;
    SoundFormat format;
    if (!FormatOfHandle(desc, format))
        return paramErr;
    // The value is assembled here first, so the caller's buffer stays untouched on any error. A
    // larger buffer than needed is accepted, and the used size tells how much was filled.
    std::vector<uint8_t> bytes;
    if (inPropID == kQTSoundDescriptionPropertyID_AudioStreamBasicDescription)
    {
        AudioStreamBasicDescription d = StreamDescriptionOf(format);
        bytes.resize(sizeof d);
        std::memcpy(bytes.data(), &d, sizeof d);
    }
    else if (inPropID == kQTSoundDescriptionPropertyID_AudioChannelLayout)
    {
        bytes = ChannelLayoutInMemory(format.layout);
        if (bytes.empty())
            return codecExtensionNotFoundErr;
    }
    else if (inPropID == kQTSoundDescriptionPropertyID_MagicCookie)
        bytes = format.decoderConfig; // empty for formats without one
    else
        return kQTPropertyNotSupportedErr;
    if (inPropValueSize < bytes.size())
        return kQTPropertyBadValueSizeErr;
    std::memcpy(outPropValueAddress, bytes.data(), bytes.size());
    if (outPropValueSizeUsed)
        *outPropValueSizeUsed = ByteCount(bytes.size());
    return noErr;
}
