// Sound descriptions made from stream formats: the stored bytes of each version, and the stream, layout and
// cookie read back through the 'sdes' properties.
#include "QuickTime/MacMemory.h"
#include "QuickTime/SoundDescriptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Makes sound descriptions from stream formats and compares them twice: as raw bytes in the handle
// and as values read back through property calls. Format and Layout prepare the inputs, Made owns
// the handle that comes out, and Big16, Big32 and HasAtom pick apart its big-endian contents. A
// test has to fill made.handle with a successful create before it uses the readers of Made,
// because they dereference the handle. The last test takes the opposite path and checks that
// refused input yields no description and leaves an existing one unchanged.
constexpr OSType C(const char (&text)[5])
{
    return FOUR_CHAR_CODE(text);
}

uint32_t Big32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t Big16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// Callers give packet sizes only for compressed formats. For linear PCM the last two arguments are
// overwritten, because one packet is one frame and its size follows from channels and bits.
AudioStreamBasicDescription Format(OSType id, double rate, UInt32 channels, UInt32 bits = 0, UInt32 flags = 0,
                                   UInt32 framesPerPacket = 0, UInt32 bytesPerPacket = 0)
{
    AudioStreamBasicDescription d;
    d.mFormatID = id;
    d.mSampleRate = rate;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = bits;
    d.mFormatFlags = flags;
    d.mFramesPerPacket = framesPerPacket;
    d.mBytesPerPacket = bytesPerPacket;
    if (id == kAudioFormatLinearPCM)
    {
        d.mFramesPerPacket = 1;
        // Bits become bytes here: 2 channels of 24 bits give 2 * 24 / 8 = 6 bytes for both the
        // frame and the packet.
        d.mBytesPerFrame = d.mBytesPerPacket = channels * bits / 8;
    }
    return d;
}

// Builds an AudioChannelLayout as a byte vector, since its length depends on the number of labels:
// a 12-byte head plus 20 bytes for each, so six labels take 132 bytes. Only the label of each
// description is filled in and its other 16 bytes stay zero.
std::vector<uint8_t> Layout(UInt32 tag, const std::vector<UInt32>& labels)
{
    std::vector<uint8_t> bytes(12 + 20 * labels.size(), 0);
    // Tag, channel bitmap and description count, copied in host byte order because the API takes
    // this as a struct in memory, not as file data. Tag 0 means that the descriptions themselves
    // state the channels.
    UInt32 head[3] = {tag, 0, UInt32(labels.size())};
    std::memcpy(bytes.data(), head, 12);
    for (size_t i = 0; i < labels.size(); ++i)
        std::memcpy(bytes.data() + 12 + 20 * i, &labels[i], 4);
    return bytes;
}

// Owns one description handle and disposes it when the scope ends, also when an ASSERT leaves the
// test early. Keep one Made per handle, as a copy would dispose the same handle again.
struct Made
{
    SoundDescriptionHandle handle = nullptr;
    ~Made() { DisposeHandle(reinterpret_cast<Handle>(handle)); }
    // Returns a copy, so a snapshot taken before a property change can still be compared with the
    // description afterwards.
    std::vector<uint8_t> Bytes() const
    {
        auto* p = reinterpret_cast<const uint8_t*>(*handle);
        return std::vector<uint8_t>(p, p + GetHandleSize(reinterpret_cast<Handle>(handle)));
    }
    // The fields after the head, as stored.
    std::vector<uint8_t> Fields() const
    {
        std::vector<uint8_t> b = Bytes();
        // The common head is 16 bytes: size (4), format (4), reserved (6) and data reference index
        // (2). Index 0 of the result is therefore the first byte of the version.
        return std::vector<uint8_t>(b.begin() + 16, b.end());
    }
    AudioStreamBasicDescription Stream() const
    {
        AudioStreamBasicDescription d;
        EXPECT_EQ(QTSoundDescriptionGetProperty(handle, kQTPropertyClass_SoundDescription,
                                                kQTSoundDescriptionPropertyID_AudioStreamBasicDescription,
                                                sizeof d, &d, nullptr),
                  noErr);
        return d;
    }
    // Reads a property of unknown length into a 4096-byte buffer and trims it to the length
    // reported. Pass the expected error to check a refusal instead of a value.
    std::vector<uint8_t> Property(QTPropertyID id, OSStatus expected = noErr) const
    {
        std::vector<uint8_t> value(4096);
        // Starts at zero so that a call that fails without reporting a length gives an empty
        // vector.
        ByteCount used = 0;
        EXPECT_EQ(QTSoundDescriptionGetProperty(handle, kQTPropertyClass_SoundDescription, id, value.size(),
                                                value.data(), &used),
                  expected);
        value.resize(used);
        return value;
    }
};

// Whether an atom of the type appears anywhere in the bytes (at an atom boundary or inside 'wave').
bool HasAtom(const std::vector<uint8_t>& fields, size_t start, OSType type)
{
    size_t at = start;
    // An atom header is 8 bytes, size then type, so the walk stops when fewer remain.
    while (at + 8 <= fields.size())
    {
        uint32_t size = Big32(&fields[at]);
        OSType t = Big32(&fields[at + 4]);
        if (t == type)
            return true;
        if (t == C("wave") &&
            HasAtom(std::vector<uint8_t>(fields.begin() + at + 8, fields.begin() + at + size), 0, type))
            return true;
        // The size includes the header, so a smaller one is malformed. A size of 0 would also
        // leave the position unchanged and loop forever.
        if (size < 8)
            break;
        at += size;
    }
    return false;
}
} // namespace

TEST(SoundDescriptionCreate, EachFormatGetsTheVersionThatStatesIt)
{
    struct Case
    {
        const char* name;
        AudioStreamBasicDescription format;
        OSType stored;
        uint16_t version;
        size_t fixedSize; // of the fields after the head, before any extension
    };
    // The fixed part is 20 bytes in version 0, 36 in version 1 and 56 in version 2. The two AAC
    // rows differ only in rate: 44100 fits the 16.16 rate field of the older versions, while 96000
    // exceeds its limit of 65535.
    const Case cases[] = {
        {"16-bit PCM", Format(kAudioFormatLinearPCM, 48000, 2, 16, 12), C("lpcm"), 2, 56},
        {"float PCM", Format(kAudioFormatLinearPCM, 96000, 6, 32, 9), C("lpcm"), 2, 56},
        {"AAC", Format(C("aac "), 44100, 2, 0, 0, 1024, 0), C("mp4a"), 1, 36},
        {"AAC at 96 kHz", Format(C("aac "), 96000, 2, 0, 0, 1024, 0), C("mp4a"), 2, 56},
        {"IMA", Format(C("ima4"), 22050, 1, 0, 0, 64, 34), C("ima4"), 1, 36},
        {"mu-law", Format(C("ulaw"), 8000, 1, 0, 0, 1, 1), C("ulaw"), 0, 20},
    };
    for (const Case& c : cases)
    {
        // Declared inside the loop so that each case starts with a null handle and releases its
        // description before the next.
        Made made;
        ASSERT_EQ(QTSoundDescriptionCreate(&c.format, nullptr, 0, nullptr, 0,
                                           kQTSoundDescriptionKind_Movie_LowestPossibleVersion, &made.handle),
                  noErr)
            << c.name;
        EXPECT_EQ(OSType((*made.handle)->dataFormat), c.stored) << c.name;
        // The stored size covers the head and any extensions, so it must equal the size of the
        // whole handle.
        EXPECT_EQ((*made.handle)->descSize, int32_t(made.Bytes().size())) << c.name;
        EXPECT_EQ((*made.handle)->dataRefIndex, 1) << c.name;
        std::vector<uint8_t> fields = made.Fields();
        // Extensions may follow the fixed part, hence "at least". This must be an ASSERT, because
        // the next check indexes into the fields.
        ASSERT_GE(fields.size(), c.fixedSize) << c.name;
        EXPECT_EQ(Big16(&fields[0]), c.version) << c.name;
        AudioStreamBasicDescription back = made.Stream();
        // The id must come back as it was given, not as stored: 'aac ' is written as 'mp4a' and
        // has to be read as 'aac ' again.
        EXPECT_EQ(back.mFormatID, c.format.mFormatID) << c.name;
        EXPECT_EQ(back.mSampleRate, c.format.mSampleRate) << c.name;
        EXPECT_EQ(back.mChannelsPerFrame, c.format.mChannelsPerFrame) << c.name;
        if (c.format.mFormatID == kAudioFormatLinearPCM)
        {
            EXPECT_EQ(back.mFormatFlags, c.format.mFormatFlags) << c.name;
            EXPECT_EQ(back.mBitsPerChannel, c.format.mBitsPerChannel) << c.name;
            EXPECT_EQ(back.mBytesPerFrame, c.format.mBytesPerFrame) << c.name;
        }
        else if (c.version > 0)
        {
            // Version 0 has no fields for packet sizes, so the mu-law row skips these two checks.
            EXPECT_EQ(back.mFramesPerPacket, c.format.mFramesPerPacket) << c.name;
            EXPECT_EQ(back.mBytesPerPacket, c.format.mBytesPerPacket) << c.name;
        }
    }
}

TEST(SoundDescriptionCreate, VersionTwoFieldsAreStoredBigEndian)
{
    AudioStreamBasicDescription pcm = Format(kAudioFormatLinearPCM, 48000, 2, 24, 12);
    Made made;
    ASSERT_EQ(QTSoundDescriptionCreate(&pcm, nullptr, 0, nullptr, 0, kQTSoundDescriptionKind_Movie_Version2,
                                       &made.handle),
              noErr);
    std::vector<uint8_t> f = made.Fields();
    // PCM without layout or cookie has no extensions, so the size is exact. With the 16-byte head
    // it makes the 72 stored in the expected bytes.
    ASSERT_EQ(f.size(), 56u);
    // The rate is a big-endian double: 48000 is 1.46484375 * 2^15, so the exponent 1023 + 15 =
    // 0x40E is followed by the fraction 0x77, giving 40 E7 70. The packet size is 2 * 24 / 8 = 6.
    const std::vector<uint8_t> expected = {
        0,    2,    0,    0,  0,    0,    0, 0,              // version, revision, vendor
        0,    3,    0,    16, 0xFF, 0xFE, 0, 0,  0, 1, 0, 0, // always 3, 16, -2, 0, 65536
        0,    0,    0,    72,                                // size of the fixed part
        0x40, 0xE7, 0x70, 0,  0,    0,    0, 0,              // 48000.0
        0,    0,    0,    2,  0x7F, 0,    0, 0,              // channels, always 0x7F000000
        0,    0,    0,    24, 0,    0,    0, 12,             // bits, flags
        0,    0,    0,    6,  0,    0,    0, 1};             // bytes and frames per packet
    EXPECT_EQ(f, expected);
}

TEST(SoundDescriptionCreate, CookieAndLayoutReadBack)
{
    // AAC: the cookie goes into 'esds' inside 'wave'.
    AudioStreamBasicDescription aac = Format(C("aac "), 48000, 6, 0, 0, 1024, 0);
    const std::vector<uint8_t> dsi = {0x11, 0xB0};
    std::vector<uint8_t> layout = Layout(0, {1, 2, 3, 4, 5, 6});
    Made made;
    ASSERT_EQ(QTSoundDescriptionCreate(&aac, reinterpret_cast<AudioChannelLayout*>(layout.data()),
                                       layout.size(), dsi.data(), dsi.size(),
                                       kQTSoundDescriptionKind_Movie_LowestPossibleVersion, &made.handle),
              noErr);
    std::vector<uint8_t> fields = made.Fields();
    // AAC at 48 kHz gets version 1, whose fixed part ends at 36, so the atom walk must start
    // there. Another version would need another offset.
    EXPECT_TRUE(HasAtom(fields, 36, C("wave")));
    EXPECT_TRUE(HasAtom(fields, 36, C("esds")));
    EXPECT_TRUE(HasAtom(fields, 36, C("chan")));
    // The two bytes come back bare, without the 'esds' wrapping they are stored in.
    EXPECT_EQ(made.Property(kQTSoundDescriptionPropertyID_MagicCookie), dsi);
    EXPECT_EQ(made.Property(kQTSoundDescriptionPropertyID_AudioChannelLayout), layout);

    // Setting a new cookie rewrites the description and keeps its layout.
    const std::vector<uint8_t> other = {0x11, 0x90};
    ASSERT_EQ(QTSoundDescriptionSetProperty(made.handle, kQTPropertyClass_SoundDescription,
                                            kQTSoundDescriptionPropertyID_MagicCookie, other.size(),
                                            other.data()),
              noErr);
    EXPECT_EQ(made.Property(kQTSoundDescriptionPropertyID_MagicCookie), other);
    EXPECT_EQ(made.Property(kQTSoundDescriptionPropertyID_AudioChannelLayout), layout);
    // The rewrite has to keep the stored size in step with the handle.
    EXPECT_EQ((*made.handle)->descSize, int32_t(made.Bytes().size()));

    // Apple Lossless: the cookie is the 'alac' atom itself.
    std::vector<uint8_t> alacAtom = {0,  0,  0,  36, 'a', 'l', 'a', 'c', 0, 0, 0, 0, 0, 0, 16, 0, 0,    16,
                                     40, 10, 14, 2,  0,   255, 0,   0,   0, 0, 0, 0, 0, 0, 0,  0, 0xAC, 0x44};
    AudioStreamBasicDescription alac = Format(C("alac"), 44100, 2, 0, 0, 4096, 0);
    Made lossless;
    ASSERT_EQ(QTSoundDescriptionCreate(&alac, nullptr, 0, alacAtom.data(), alacAtom.size(),
                                       kQTSoundDescriptionKind_Movie_LowestPossibleVersion, &lossless.handle),
              noErr);
    // Here the whole atom is the cookie, so its 8-byte header must be returned as well, unlike
    // with AAC.
    EXPECT_EQ(lossless.Property(kQTSoundDescriptionPropertyID_MagicCookie), alacAtom);
    lossless.Property(kQTSoundDescriptionPropertyID_AudioChannelLayout, codecExtensionNotFoundErr);

    // Mono and stereo tags are kept as they are.
    std::vector<uint8_t> stereo = Layout(kAudioChannelLayoutTag_Stereo, {});
    AudioStreamBasicDescription pcm = Format(kAudioFormatLinearPCM, 44100, 2, 16, 12);
    Made tagged;
    ASSERT_EQ(QTSoundDescriptionCreate(&pcm, reinterpret_cast<AudioChannelLayout*>(stereo.data()), 32,
                                       nullptr, 0, kQTSoundDescriptionKind_Movie_LowestPossibleVersion,
                                       &tagged.handle),
              noErr);
    EXPECT_EQ(tagged.Property(kQTSoundDescriptionPropertyID_AudioChannelLayout), stereo);
}

TEST(SoundDescriptionCreate, RefusesWhatItCannotDescribe)
{
    AudioStreamBasicDescription pcm = Format(kAudioFormatLinearPCM, 44100, 2, 16, 12);
    AudioStreamBasicDescription aac = Format(C("aac "), 44100, 2, 0, 0, 1024, 0);
    AudioStreamBasicDescription noChannels = Format(C("aac "), 44100, 0);
    AudioStreamBasicDescription noRate = Format(kAudioFormatLinearPCM, 0, 2, 16, 12);
    AudioStreamBasicDescription oddBits = Format(kAudioFormatLinearPCM, 44100, 2, 12, 12);
    std::vector<uint8_t> sixLabels = Layout(0, {1, 2, 3, 4, 5, 6});
    std::vector<uint8_t> mono = Layout(kAudioChannelLayoutTag_Mono, {});
    auto* six = reinterpret_cast<AudioChannelLayout*>(sixLabels.data());
    auto* one = reinterpret_cast<AudioChannelLayout*>(mono.data());
    struct Case
    {
        const char* name;
        const AudioStreamBasicDescription* format;
        const AudioChannelLayout* layout;
        ByteCount layoutSize;
        OSType kind;
        OSStatus expected;
    };
    const OSType lowest = kQTSoundDescriptionKind_Movie_LowestPossibleVersion;
    // Two kinds of refusal are told apart: paramErr for arguments that are wrong in themselves,
    // and the unsupported-format error for a valid format that the requested version cannot state.
    // The PCM format used here is accepted further down with the lowest possible version.
    const Case cases[] = {
        {"no format", nullptr, nullptr, 0, lowest, paramErr},
        {"no channels", &noChannels, nullptr, 0, lowest, paramErr},
        {"no rate", &noRate, nullptr, 0, lowest, paramErr},
        {"12-bit samples", &oddBits, nullptr, 0, lowest, paramErr},
        {"six labels for two channels", &pcm, six, sixLabels.size(), lowest, paramErr},
        {"a mono tag for two channels", &pcm, one, 32, lowest, paramErr},
        {"a layout shorter than its labels", &aac, six, 40, lowest, paramErr},
        {"an unknown kind", &pcm, nullptr, 0, C("what"), paramErr},
        {"AAC in version 0", &aac, nullptr, 0, kQTSoundDescriptionKind_Movie_Version0,
         kQTSoundDescriptionFormatUnsupportedErr},
        {"flagged PCM in version 1", &pcm, nullptr, 0, kQTSoundDescriptionKind_Movie_Version1,
         kQTSoundDescriptionFormatUnsupportedErr},
    };
    for (const Case& c : cases)
    {
        // A non-null marker, never dereferenced, so that the null check below proves that a
        // refused create clears the output.
        SoundDescriptionHandle out = reinterpret_cast<SoundDescriptionHandle>(1);
        EXPECT_EQ(QTSoundDescriptionCreate(c.format, c.layout, c.layoutSize, nullptr, 0, c.kind, &out),
                  c.expected)
            << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
    }
    EXPECT_EQ(QTSoundDescriptionCreate(&pcm, nullptr, 0, nullptr, 0, lowest, nullptr), paramErr);

    Made made;
    ASSERT_EQ(QTSoundDescriptionCreate(&pcm, nullptr, 0, nullptr, 0, lowest, &made.handle), noErr);
    // Taken before the refused changes; comparing all bytes afterwards would also reveal a partly
    // applied change.
    std::vector<uint8_t> before = made.Bytes();
    EXPECT_EQ(QTSoundDescriptionSetProperty(made.handle, kQTPropertyClass_SoundDescription,
                                            kQTSoundDescriptionPropertyID_AudioChannelLayout,
                                            sixLabels.size(), sixLabels.data()),
              paramErr);
    // The property id is a valid one, so the error can only come from the unknown class.
    EXPECT_EQ(QTSoundDescriptionSetProperty(made.handle, C("what"), kQTSoundDescriptionPropertyID_MagicCookie,
                                            0, nullptr),
              kQTPropertyNotSupportedErr);
    EXPECT_EQ(made.Bytes(), before) << "a refused change leaves the description alone";
    EXPECT_EQ(QTSoundDescriptionSetProperty(nullptr, kQTPropertyClass_SoundDescription,
                                            kQTSoundDescriptionPropertyID_MagicCookie, 0, nullptr),
              paramErr);
}
