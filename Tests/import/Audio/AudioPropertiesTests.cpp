// The channel map that puts a 5.1 track's channels into the order left, right, centre, LFE, left
// surround, right surround, and the sample-type codes of stream descriptions.
#include "import/AudioProperties.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
using QTSpecific::BuildChannelMap;
using QTSpecific::SampleTypeOf;

// Checks two pure lookups on Core Audio structures. A LayoutCase is turned by Layout into the raw
// bytes of a channel layout, which BuildChannelMap reads to say which source buffer feeds each
// output channel. SampleTypeOf is given stream descriptions and must reduce format, flags and bit
// depth to one code.
struct LayoutCase
{
    const char* name;
    UInt32 tag;
    UInt32 bitmap;
    std::vector<UInt32> labels; // channel descriptions, with tag 0
    std::vector<int32_t> map;
};

// A layout in memory as the sound description's 'clay' property gives it.
std::vector<uint8_t> Layout(const LayoutCase& c)
{
    // The descriptions follow the fixed head directly, so a case without labels is only the head.
    std::vector<uint8_t> bytes(kAudioChannelLayoutHeadSize +
                               c.labels.size() * sizeof(AudioChannelDescription));
    auto* layout = reinterpret_cast<AudioChannelLayout*>(bytes.data());
    layout->mChannelLayoutTag = c.tag;
    layout->mChannelBitmap = c.bitmap;
    layout->mNumberChannelDescriptions = UInt32(c.labels.size());
    for (size_t i = 0; i < c.labels.size(); ++i)
    {
        AudioChannelDescription d;
        d.mChannelLabel = c.labels[i];
        std::memcpy(bytes.data() + kAudioChannelLayoutHeadSize + i * sizeof d, &d, sizeof d);
    }
    return bytes;
}

TEST(ChannelMap, EachAcceptedLayoutNamesTheBufferOfEveryOutputChannel)
{
    // The position in a map is the output channel and the value is the source buffer. For labels 3
    // 1 2 5 6 4, left (1) is in buffer 1, right (2) in 2, centre (3) in 0, LFE (4) in 5 and the
    // surrounds in 3 and 4. A channel whose label is absent gets -1, and the map is only as long
    // as the description list: 6 1 2 gives 1, 2, -1.
    const LayoutCase cases[] = {
        {"MPEG 5.1 A", 0x790006, 0, {}, {0, 1, 2, 3, 4, 5}},
        {"MPEG 5.1 B", 0x7A0006, 0, {}, {0, 1, 4, 5, 2, 3}},
        {"MPEG 5.1 C", 0x7B0006, 0, {}, {0, 2, 1, 5, 3, 4}},
        {"MPEG 5.1 D", 0x7C0006, 0, {}, {1, 2, 0, 5, 3, 4}},
        {"bitmap of the six", 0x10000, 0x3F, {}, {0, 1, 2, 3, 4, 5}},
        {"bitmap of others", 0x10000, 0x7, {}, {}},
        {"descriptions C L R Ls Rs LFE", 0, 0, {3, 1, 2, 5, 6, 4}, {1, 2, 0, 5, 3, 4}},
        {"descriptions with unknown labels", 0, 0, {1, 2, 33, 34, 35, 36}, {0, 1, -1, -1, -1, -1}},
        {"descriptions, fewer entries than labels", 0, 0, {6, 1, 2}, {1, 2, -1}},
        {"stereo", 0x650002, 0, {}, {}},
    };
    for (const LayoutCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = Layout(c);
        // The old entry must disappear even for a layout that is not accepted, where the result is
        // an empty map.
        std::vector<int32_t> map = {99};
        BuildChannelMap(*reinterpret_cast<const AudioChannelLayout*>(bytes.data()), map);
        EXPECT_EQ(map, c.map);
    }
}

TEST(SampleType, CodesFollowTheFormatItsFlagsAndBits)
{
    struct Case
    {
        UInt32 format;
        UInt32 flags;
        UInt32 bits;
        int32_t code;
    };
    const UInt32 sint = kAudioFormatFlagIsSignedInteger, flt = kAudioFormatFlagIsFloat;
    // For PCM the signed flag separates 8-bit codes 1 and 2, and the float flag separates 32-bit
    // codes 5 and 6. Widths without a code of their own, such as 20-bit integer or 16-bit float,
    // give 15. The aac format gives 3 with no bit depth, the same as signed 16-bit.
    const Case cases[] = {
        {FOUR_CHAR_CODE("aac "), 0, 0, 3},    {kAudioFormatLinearPCM, 0, 8, 1},
        {kAudioFormatLinearPCM, sint, 8, 2},  {kAudioFormatLinearPCM, sint, 16, 3},
        {kAudioFormatLinearPCM, sint, 24, 4}, {kAudioFormatLinearPCM, sint, 32, 5},
        {kAudioFormatLinearPCM, flt, 32, 6},  {kAudioFormatLinearPCM, flt, 64, 7},
        {kAudioFormatLinearPCM, flt, 16, 15}, {kAudioFormatLinearPCM, sint, 20, 15},
    };
    for (const Case& c : cases)
    {
        AudioStreamBasicDescription d;
        d.mFormatID = c.format;
        d.mFormatFlags = c.flags;
        d.mBitsPerChannel = c.bits;
        EXPECT_EQ(SampleTypeOf(d), c.code)
            << std::hex << c.format << " flags " << c.flags << std::dec << " bits " << c.bits;
    }
}
} // namespace
