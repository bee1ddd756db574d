// Sound descriptions made from a stream format, a channel layout and a codec's configuration bytes, in the
// handle form GetMediaSampleDescription hands out: the 16-byte head in host order, the rest as stored.
#include "Sound/SoundDescriptionFormat.h"

#include "QuickTime/MacMemory.h"
#include "QuickTime/SoundDescriptions.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
using namespace QTLayer;

// Size of the SampleDescription head. MakeDescription reserves this many bytes and copies the
// struct over them, and Disassemble skips the same number before parsing, so the constant has to
// match the struct.
constexpr size_t kHeadSize = 16;

// Appends integers most significant byte first, whatever the host order, to a growing byte vector.
// The functions below use it for everything that follows the head.
class Writer
{
public:
    void U8(uint8_t v) { mBytes.push_back(v); }
    void U16(uint16_t v)
    {
        U8(uint8_t(v >> 8));
        U8(uint8_t(v));
    }
    void U32(uint32_t v)
    {
        U16(uint16_t(v >> 16));
        U16(uint16_t(v));
    }
    // Stores the IEEE 754 bit pattern, high word first. For example 44100.0 becomes 40 E5 88 80 00
    // 00 00 00.
    void Double(double d)
    {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        U32(uint32_t(bits >> 32));
        U32(uint32_t(bits));
    }
    // The source range must not lie inside mBytes, because the insert may reallocate that buffer.
    void Bytes(const uint8_t* p, size_t n) { mBytes.insert(mBytes.end(), p, p + n); }
    void Bytes(const std::vector<uint8_t>& b) { Bytes(b.data(), b.size()); }
    // An atom of a type around what `body` writes.
    template <typename Body> void Atom(OSType type, Body body)
    {
        // Keeps the atom's start as an index, not a pointer, since the body can make the vector
        // reallocate. The size is written as zero first and patched once the body has run, so a
        // nested atom is complete before the outer one is measured. It counts its own 8 header
        // bytes: a body of one U32 gives 12.
        size_t at = mBytes.size();
        U32(0);
        U32(type);
        body(*this);
        uint32_t size = uint32_t(mBytes.size() - at);
        for (int i = 0; i < 4; ++i)
            mBytes[at + size_t(i)] = uint8_t(size >> (24 - 8 * i));
    }
    // Hands out the buffer itself, so a caller may move the bytes out once it has finished
    // writing.
    std::vector<uint8_t>& Data() { return mBytes; }

private:
    std::vector<uint8_t> mBytes;
};

// An MPEG-4 descriptor: tag, length in the four-byte form, payload.
void Descriptor(Writer& w, uint8_t tag, const std::vector<uint8_t>& payload)
{
    w.U8(tag);
    // The length is split into four groups of 7 bits, highest first, with the top bit set on all
    // but the last. A length of 300 is written 80 80 82 2C. Small lengths are padded to the same
    // width, so a descriptor always costs 5 bytes plus its payload, and the length has room for 28
    // bits.
    size_t n = payload.size();
    w.U8(uint8_t(0x80 | ((n >> 21) & 0x7F)));
    w.U8(uint8_t(0x80 | ((n >> 14) & 0x7F)));
    w.U8(uint8_t(0x80 | ((n >> 7) & 0x7F)));
    w.U8(uint8_t(n & 0x7F));
    w.Bytes(payload);
}

// Builds the descriptors from the inside out, because each one needs the finished length of what
// it encloses. The decoder configuration (tag 5) goes into the decoder description (tag 4), which
// sits beside the SL config (tag 6) in the ES descriptor (tag 3). A 2-byte configuration gives
// payloads of 20 and 34 bytes and a result of 43.
std::vector<uint8_t> EsdsPayload(const std::vector<uint8_t>& decoderSpecificInfo)
{
    Writer dsi;
    Descriptor(dsi, 5, decoderSpecificInfo);
    Writer config;
    config.U8(0x40); // MPEG-4 audio
    config.U8(0x15); // audio stream, upstream 0, reserved 1
    config.U8(0);    // buffer size (3 bytes)
    config.U16(0);
    config.U32(0); // maximum bit rate: unknown
    config.U32(0); // average bit rate: unknown
    config.Bytes(dsi.Data());
    Writer es;
    es.U16(0); // ES id
    es.U8(0);  // no dependence, URL or OCR stream
    Descriptor(es, 4, config.Data());
    Descriptor(es, 6, {0x02}); // SL config: predefined for MP4
    Writer esds;
    esds.U32(0); // version and flags
    Descriptor(esds, 3, es.Data());
    return esds.Data();
}

// The AAC-LC configuration a stream of this rate and channel count has when the encoder gave none.
std::vector<uint8_t> DefaultAACConfig(double sampleRate, uint32_t channels)
{
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    // The position in the table is the index the AAC configuration stores, so the order of the
    // rates must not change. Only an exact match counts; any other rate leaves -1 and yields an
    // empty result.
    int rateIndex = -1;
    for (int i = 0; i < 13; ++i)
        if (double(kRates[i]) == sampleRate)
            rateIndex = i;
    // Configurations 1 to 6 equal the channel count and 7 means eight channels. Seven channels, or
    // more than eight, have no value here and yield an empty result.
    uint32_t channelConfig = channels <= 6 ? channels : channels == 8 ? 7 : 0;
    if (rateIndex < 0 || channelConfig == 0)
        return {};
    // Five bits of object type (2 for AAC-LC), four of rate index, four of channel configuration,
    // then three zero bits. At 44100 Hz in stereo the index is 4, so the sum is 0x1000 + 0x200 +
    // 0x10 and the bytes are 12 10.
    uint16_t bits = uint16_t((2u << 11) | (uint32_t(rateIndex) << 7) | (channelConfig << 3));
    return {uint8_t(bits >> 8), uint8_t(bits)};
}

struct StoredForm
{
    OSType dataFormat;
    // The minimum for the format alone; VersionFor can raise it to 2 because of the sample rate.
    int lowestVersion; // 0, 1 or 2
};

StoredForm StoredFormOf(const AudioStreamBasicDescription& asbd)
{
    switch (asbd.mFormatID)
    {
    case kAudioFormatLinearPCM:
        // Linear PCM needs version 2 because BuildFields writes the format flags and the bits per
        // channel only there.
        return {kAudioFormatLinearPCM, 2};
    case FOUR_CHAR_CODE("aac "):
        return {FOUR_CHAR_CODE("mp4a"), 1};
    case FOUR_CHAR_CODE("ulaw"):
    case FOUR_CHAR_CODE("alaw"):
        return {asbd.mFormatID, 0};
    default:
        return {asbd.mFormatID, 1};
    }
}

// The layout as a 'chan' payload (version, flags, then the layout big-endian); empty when it says nothing.
// False for a layout that is malformed or contradicts the channel count.
bool ChanPayload(const AudioChannelLayout* layout, ByteCount layoutSize, uint32_t channels,
                 std::vector<uint8_t>& out)
{
    // Cleared first, so a refused or absent layout leaves nothing behind. BuildFields writes no
    // 'chan' atom for an empty payload.
    out.clear();
    if (!layout)
        return layoutSize == 0;
    if (layoutSize < kAudioChannelLayoutHeadSize)
        return false;
    uint32_t count = layout->mNumberChannelDescriptions;
    // The count is capped before it is multiplied by the 20 bytes each description takes. A buffer
    // longer than needed is accepted and its tail ignored.
    if (count > kMaximumSoundChannels || layoutSize < kAudioChannelLayoutHeadSize + count * 20)
        return false;
    // Apart from the two special tags, the low 16 bits of a layout tag hold its channel count:
    // 0x00650002 fits only a two-channel stream. The bitmap tag has zero there, so it is exempt
    // from the comparison.
    uint32_t tag = layout->mChannelLayoutTag;
    if (tag == kAudioChannelLayoutTag_UseChannelDescriptions)
    {
        if (count == 0)
            return true; // nothing to keep
        if (count != channels)
            return false;
    }
    else if (tag != kAudioChannelLayoutTag_UseChannelBitmap && (tag & 0xFFFF) != channels)
        return false;
    Writer w;
    w.U32(0);
    w.U32(tag);
    w.U32(layout->mChannelBitmap);
    w.U32(count);
    for (uint32_t i = 0; i < count; ++i)
    {
        AudioChannelDescription d;
        // Copied out by byte offset, so the read does not depend on the alignment of the caller's
        // buffer.
        std::memcpy(&d,
                    reinterpret_cast<const uint8_t*>(layout) + kAudioChannelLayoutHeadSize + size_t(i) * 20,
                    sizeof d);
        w.U32(d.mChannelLabel);
        w.U32(d.mChannelFlags);
        for (float c : d.mCoordinates)
        {
            uint32_t bits;
            std::memcpy(&bits, &c, sizeof bits);
            w.U32(bits);
        }
    }
    out = std::move(w.Data());
    return true;
}

// The description's bytes after the head, for one version.
OSStatus BuildFields(const AudioStreamBasicDescription& asbd, OSType dataFormat, int version,
                     const std::vector<uint8_t>& chan, const std::vector<uint8_t>& cookie, Writer& w)
{
    bool pcm = asbd.mFormatID == kAudioFormatLinearPCM;
    uint32_t channels = asbd.mChannelsPerFrame;
    w.U16(uint16_t(version));
    w.U16(0); // revision
    w.U32(0); // vendor
    // Version 2 keeps the real rate and channel count in wider fields further on; the five values
    // written first here are the same for every format.
    if (version == 2)
    {
        w.U16(3);
        w.U16(16);
        w.U16(0xFFFE);
        w.U16(0);
        w.U32(0x10000);
        // The 56 bytes are the fields from the version number through the frames per packet: 8 +
        // 16 + 8 + 24. With the head this gives 72, and it must change if a field is added or
        // removed. Extensions are not counted.
        w.U32(uint32_t(kHeadSize + 56)); // the fixed part, head included
        w.Double(asbd.mSampleRate);
        w.U32(channels);
        w.U32(0x7F000000);
        w.U32(pcm ? asbd.mBitsPerChannel : 0);
        w.U32(asbd.mFormatFlags);
        w.U32(asbd.mBytesPerPacket);
        w.U32(asbd.mFramesPerPacket);
    }
    else
    {
        // These versions store the rate as 16.16 fixed point and the channel count in 16 bits, so
        // larger values cannot be written. VersionFor already sends such rates to version 2.
        if (asbd.mSampleRate >= 65536.0 || channels > 0xFFFF)
            return kQTSoundDescriptionFormatUnsupportedErr;
        w.U16(uint16_t(channels));
        w.U16(16);                        // sample size of the decoded form
        w.U16(version == 1 ? 0xFFFE : 0); // compression id: variable
        w.U16(0);                         // packet size
        w.U32(uint32_t(std::lround(asbd.mSampleRate * 65536.0)));
        // Version 1 adds four packet fields that version 0 lacks. A stereo stream with 64 frames
        // in 68 bytes per packet writes 64, 34 and 68 before the last. Where the stream gives no
        // fixed packet size, both byte counts are zero.
        if (version == 1)
        {
            uint32_t framesPerPacket = asbd.mFramesPerPacket;
            uint32_t bytesPerFrame = asbd.mBytesPerPacket; // of one packet of every channel
            w.U32(framesPerPacket);
            w.U32(channels ? bytesPerFrame / channels : 0);
            w.U32(bytesPerFrame);
            w.U32(2);
        }
    }

    // Extensions.
    if (asbd.mFormatID == FOUR_CHAR_CODE("aac "))
    {
        // An empty cookie falls back to a configuration derived from the rate and channel count.
        // If that is empty too, the whole 'wave' atom is left out.
        std::vector<uint8_t> dsi = cookie.empty() ? DefaultAACConfig(asbd.mSampleRate, channels) : cookie;
        if (!dsi.empty())
            w.Atom(FOUR_CHAR_CODE("wave"),
                   [&](Writer& wave)
                   {
                       wave.Atom(FOUR_CHAR_CODE("frma"), [&](Writer& a) { a.U32(dataFormat); });
                       wave.Atom(FOUR_CHAR_CODE("mp4a"), [&](Writer& a) { a.U32(0); });
                       wave.Atom(FOUR_CHAR_CODE("esds"), [&](Writer& a) { a.Bytes(EsdsPayload(dsi)); });
                       wave.U32(8); // terminator atom
                       wave.U32(0);
                   });
    }
    else if (asbd.mFormatID == FOUR_CHAR_CODE("alac") && !cookie.empty())
    {
        // The cookie is the whole 'alac' atom, or only its configuration.
        if (cookie.size() >= 12 && (uint32_t(cookie[4]) << 24 | uint32_t(cookie[5]) << 16 |
                                    uint32_t(cookie[6]) << 8 | uint32_t(cookie[7])) == FOUR_CHAR_CODE("alac"))
            w.Bytes(cookie);
        else
            w.Atom(FOUR_CHAR_CODE("alac"),
                   [&](Writer& a)
                   {
                       // Four zero bytes precede a bare configuration, so 24 bytes of it make an
                       // atom of 36.
                       a.U32(0);
                       a.Bytes(cookie);
                   });
    }
    else if (!cookie.empty() && !pcm)
        w.Atom(FOUR_CHAR_CODE("wave"),
               [&](Writer& wave)
               {
                   wave.Atom(FOUR_CHAR_CODE("frma"), [&](Writer& a) { a.U32(dataFormat); });
                   // The cookie goes in without a header of its own, so it has to consist of
                   // complete atoms already. PCM never gets here, and its cookie is not written.
                   wave.Bytes(cookie);
                   wave.U32(8);
                   wave.U32(0);
               });
    // The layout sits beside 'wave', not inside it, and is written for any format and version.
    if (!chan.empty())
        w.Atom(FOUR_CHAR_CODE("chan"), [&](Writer& a) { a.Bytes(chan); });
    return noErr;
}

OSStatus MakeDescription(const AudioStreamBasicDescription& asbd, const std::vector<uint8_t>& chan,
                         const std::vector<uint8_t>& cookie, int version, std::vector<uint8_t>& out)
{
    StoredForm form = StoredFormOf(asbd);
    Writer fields;
    // The fields are built before the head because descSize covers both. A mono 'ulaw' description
    // in version 0 without extensions has 20 bytes of fields and a descSize of 36.
    OSStatus err = BuildFields(asbd, form.dataFormat, version, chan, cookie, fields);
    if (err != noErr)
        return err;
    out.assign(kHeadSize, 0);
    SampleDescription head;
    head.descSize = int32_t(kHeadSize + fields.Data().size());
    head.dataFormat = int32_t(form.dataFormat);
    head.dataRefIndex = 1;
    std::memcpy(out.data(), &head, sizeof head);
    out.insert(out.end(), fields.Data().begin(), fields.Data().end());
    return noErr;
}

bool ValidFormat(const AudioStreamBasicDescription& asbd)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (!(asbd.mSampleRate > 0.0) || !std::isfinite(asbd.mSampleRate) || asbd.mFormatID == 0 ||
        asbd.mChannelsPerFrame == 0 || asbd.mChannelsPerFrame > kMaximumSoundChannels)
        return false;
    // PCM samples must fill whole bytes: 24 bits pass, 20 do not. For other formats the bit depth
    // is not looked at.
    if (asbd.mFormatID == kAudioFormatLinearPCM)
        return asbd.mBitsPerChannel != 0 && asbd.mBitsPerChannel <= 64 && asbd.mBitsPerChannel % 8 == 0;
    return true;
}

// The version a kind asks for, or -1 when the format cannot be described so.
int VersionFor(OSType kind, const AudioStreamBasicDescription& asbd)
{
    StoredForm form = StoredFormOf(asbd);
    int lowest = form.lowestVersion;
    // Versions 0 and 1 are used only for whole rates below 65536, so 96000 or 22254.5 forces
    // version 2 while 44100 does not.
    if (lowest < 2 && (asbd.mSampleRate >= 65536.0 || asbd.mSampleRate != std::floor(asbd.mSampleRate)))
        lowest = 2;
    switch (kind)
    {
    case kQTSoundDescriptionKind_Movie_LowestPossibleVersion:
    case kQTSoundDescriptionKind_Movie_AnyVersion:
        return lowest;
    case kQTSoundDescriptionKind_Movie_Version0:
        // An explicit version may be higher than the minimum but not lower. 'ulaw' at 8000 Hz can
        // be asked for as 0, 1 or 2, while AAC at 44100 Hz gives -1 for version 0.
        return lowest == 0 ? 0 : -1;
    case kQTSoundDescriptionKind_Movie_Version1:
        return lowest <= 1 ? 1 : -1;
    case kQTSoundDescriptionKind_Movie_Version2:
        return 2;
    default:
        return -1;
    }
}

OSStatus StoreInHandle(SoundDescriptionHandle desc, const std::vector<uint8_t>& bytes)
{
    Handle h = reinterpret_cast<Handle>(desc);
    // Resizing can move the block, so *h is read only afterwards. The handle itself stays the
    // same, and the caller's reference remains good.
    SetHandleSize(h, Size(bytes.size()));
    if (MemError() != noErr)
        return MemError();
    std::memcpy(*h, bytes.data(), bytes.size());
    return noErr;
}

// What a description in a handle holds, taken apart into the pieces it is made from.
bool Disassemble(SoundDescriptionHandle desc, AudioStreamBasicDescription& asbd, std::vector<uint8_t>& chan,
                 std::vector<uint8_t>& cookie, int& version)
{
    if (!desc || !*desc)
        return false;
    // The size is checked before dataFormat is read through the handle. That field is in host
    // order; the bytes after the head go to ReadSoundFormat as stored.
    Size size = GetHandleSize(reinterpret_cast<Handle>(desc));
    if (MemError() != noErr || size < Size(kHeadSize))
        return false;
    SoundFormat format;
    const auto* bytes = reinterpret_cast<const uint8_t*>(*desc);
    if (!ReadSoundFormat(OSType((*desc)->dataFormat), bytes + kHeadSize, size_t(size) - kHeadSize, format))
        return false;
    asbd = StreamDescriptionOf(format);
    chan = format.layout;
    cookie = format.decoderConfig;
    version = format.version;
    return true;
}
} // namespace

OSStatus QTSoundDescriptionCreate(const AudioStreamBasicDescription* asbd, const AudioChannelLayout* layout,
                                  ByteCount layoutSize, const void* magicCookie, ByteCount magicCookieSize,
                                  OSType kind, SoundDescriptionHandle* outDesc)
{
    // Cleared before any check, so every error return leaves the caller with null.
    if (outDesc)
        *outDesc = nullptr;
    if (!asbd || !outDesc || !ValidFormat(*asbd) || (magicCookieSize != 0 && !magicCookie))
        return paramErr;
    std::vector<uint8_t> chan;
    if (!ChanPayload(layout, layoutSize, asbd->mChannelsPerFrame, chan))
        return paramErr;
    int version = VersionFor(kind, *asbd);
    // A known kind that this format cannot meet is reported as unsupported; an unknown kind is a
    // parameter error.
    if (version < 0)
        return kind == kQTSoundDescriptionKind_Movie_Version0 ||
                       kind == kQTSoundDescriptionKind_Movie_Version1
                   ? OSStatus(kQTSoundDescriptionFormatUnsupportedErr)
                   : OSStatus(paramErr);
    const auto* cookieBytes = static_cast<const uint8_t*>(magicCookie);
    std::vector<uint8_t> cookie(cookieBytes, cookieBytes + magicCookieSize);
    std::vector<uint8_t> bytes;
    OSStatus err = MakeDescription(*asbd, chan, cookie, version, bytes);
    if (err != noErr)
        return err;
    // Allocated last, once nothing but the allocation can fail, so no error path has a handle to
    // dispose of. On success the caller owns it.
    Handle h = NewHandle(Size(bytes.size()));
    if (!h)
        return memFullErr;
    std::memcpy(*h, bytes.data(), bytes.size());
    *outDesc = reinterpret_cast<SoundDescriptionHandle>(h);
    return noErr;
}

OSStatus QTSoundDescriptionSetProperty(SoundDescriptionHandle desc, QTPropertyClass inPropClass,
                                       QTPropertyID inPropID, ByteCount inPropValueSize,
                                       ConstQTPropertyValuePtr inPropValueAddress)
{
    if (inPropClass != kQTPropertyClass_SoundDescription)
        return kQTPropertyNotSupportedErr;
    if (inPropID != kQTSoundDescriptionPropertyID_MagicCookie &&
        inPropID != kQTSoundDescriptionPropertyID_AudioChannelLayout)
        return kQTPropertyNotSupportedErr;
    if (inPropValueSize != 0 && !inPropValueAddress)
        return paramErr;
    // The description is taken apart, one piece is replaced, and the whole is built again. Only
    // what these four pieces carry reaches the new bytes.
    AudioStreamBasicDescription asbd;
    std::vector<uint8_t> chan, cookie;
    int version = 0;
    if (!Disassemble(desc, asbd, chan, cookie, version))
        return paramErr;
    const auto* value = static_cast<const uint8_t*>(inPropValueAddress);
    // A zero size clears the cookie, after which AAC falls back to its default configuration. In
    // the same way a null layout of zero size removes the 'chan' atom.
    if (inPropID == kQTSoundDescriptionPropertyID_MagicCookie)
        cookie.assign(value, value + inPropValueSize);
    else if (!ChanPayload(static_cast<const AudioChannelLayout*>(inPropValueAddress), inPropValueSize,
                          asbd.mChannelsPerFrame, chan))
        return paramErr;
    // A classic uncompressed form is rewritten in the version that states its flags.
    version = std::max(version, VersionFor(kQTSoundDescriptionKind_Movie_LowestPossibleVersion, asbd));
    // The version is never lowered, only raised where the format needs it. The new bytes are built
    // apart from the handle, so an error before the final store leaves the description as it was.
    std::vector<uint8_t> bytes;
    OSStatus err = MakeDescription(asbd, chan, cookie, version, bytes);
    if (err != noErr)
        return err;
    return StoreInHandle(desc, bytes);
}
