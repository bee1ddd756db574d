// Sample conversion of planar float blocks into the export's sample types, and the layout descriptions.
#include "AudioSession.h"
#include "export/AudioConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace KestrelServer::Export;
using audiotest::Describe;

namespace
{
using Bytes = std::vector<uint8_t>;

// The bytes one sample converts to, in a buffer that shows what was left unwritten.
Bytes ConvertOne(int32_t sampleType, float sample)
{
    const float plane[1] = {sample};
    Bytes out(8, 0xEE);
    ConvertPlanarFloatToPCM(1, sampleType, 1, {0}, {plane}, out.data());
    // Only the sample's own bytes are returned, so a case lists exactly that many; 0xEE appears in
    // a result when the converter wrote fewer bytes than BytesPerSample promises.
    const size_t written = BytesPerSample(sampleType);
    return Bytes(out.begin(), out.begin() + long(written));
}

// The little-endian and single-byte codes run from 1 to 6 and the big-endian ones from 8 to 11.
// Code 7 between them, 0, 12 and negative codes have no size and must give 0.
TEST(ExportSampleTypes, BytesPerSampleOfEveryCode)
{
    const std::pair<int32_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2},  {4, 3},  {5, 4},  {6, 4},
                                                  {7, 0}, {8, 2}, {9, 3}, {10, 4}, {11, 4}, {12, 0}, {-1, 0}};
    for (const auto& [code, bytes] : cases)
        EXPECT_EQ(BytesPerSample(code), bytes) << "sample type " << code;
}

struct ConversionCase
{
    int32_t type;
    float sample;
    // In memory order, so the same 16-bit value reads {0xFF, 0x7F} for type 3 and {0x7F, 0xFF} for
    // type 8.
    Bytes bytes;
};

// Integer forms scale by 2^(bits-1), truncate and clamp: 0.5 * 32768 is 16384, 0x4000, stored as
// 00 40. +1.0 would give 32768, which 16 bits cannot hold, so it becomes 0x7FFF, while -1.0 fits
// exactly as 0x8000. Unsigned 8-bit adds 128 to the signed value: -0.5 gives -64 + 128 = 0x40.
TEST(ExportSampleConversion, EveryTypeAtFullScaleHalfScaleAndBeyond)
{
    const float maxNeg = -1.0f;
    const ConversionCase cases[] = {
        // unsigned 8-bit
        {1, 1.0f, {0xFF}},
        {1, 0.5f, {0xC0}},
        {1, -0.5f, {0x40}},
        {1, maxNeg, {0x00}},
        {1, -3.0f, {0x00}},
        {1, 0.0f, {0x80}},
        // signed 8-bit
        {2, 1.0f, {0x7F}},
        {2, 0.5f, {0x40}},
        {2, -0.5f, {0xC0}},
        {2, -1.5f, {0x80}},
        // 16-bit little-endian: 32767, 16384, -16384, -32768
        {3, 1.0f, {0xFF, 0x7F}},
        {3, 0.5f, {0x00, 0x40}},
        {3, -0.5f, {0x00, 0xC0}},
        {3, maxNeg, {0x00, 0x80}},
        {3, -2.0f, {0x00, 0x80}},
        {3, 4.0f, {0xFF, 0x7F}},
        {3, 0.0001f, {0x03, 0x00}},  // 3.2768 truncated
        {3, -0.0001f, {0xFD, 0xFF}}, // -3.2768 truncated toward zero
        // 24-bit little-endian
        {4, 1.0f, {0xFF, 0xFF, 0x7F}},
        {4, 0.5f, {0x00, 0x00, 0x40}},
        {4, -0.5f, {0x00, 0x00, 0xC0}},
        {4, maxNeg, {0x00, 0x00, 0x80}},
        {4, -9.0f, {0x00, 0x00, 0x80}},
        // 32-bit little-endian
        {5, 1.0f, {0xFF, 0xFF, 0xFF, 0x7F}},
        {5, 0.5f, {0x00, 0x00, 0x00, 0x40}},
        {5, maxNeg, {0x00, 0x00, 0x00, 0x80}},
        {5, -1.25f, {0x00, 0x00, 0x00, 0x80}},
        // float little-endian passes the sample unchanged, even beyond full scale
        {6, 1.0f, {0x00, 0x00, 0x80, 0x3F}},
        {6, -2.0f, {0x00, 0x00, 0x00, 0xC0}},
        // big-endian forms
        {8, 1.0f, {0x7F, 0xFF}},
        {8, -0.5f, {0xC0, 0x00}},
        {8, maxNeg, {0x80, 0x00}},
        {9, 1.0f, {0x7F, 0xFF, 0xFF}},
        {9, 0.5f, {0x40, 0x00, 0x00}},
        {9, -1.0f, {0x80, 0x00, 0x00}},
        {10, 1.0f, {0x7F, 0xFF, 0xFF, 0xFF}},
        {10, -0.5f, {0xC0, 0x00, 0x00, 0x00}},
        {11, 1.0f, {0x3F, 0x80, 0x00, 0x00}},
        {11, -2.0f, {0xC0, 0x00, 0x00, 0x00}},
        // no signal at all becomes silence in the integer forms
        {3, std::numeric_limits<float>::quiet_NaN(), {0x00, 0x00}},
    };
    for (const ConversionCase& c : cases)
        EXPECT_EQ(ConvertOne(c.type, c.sample), c.bytes) << "type " << c.type << " sample " << c.sample;
}

TEST(ExportSampleConversion, TypesWithoutAFormWriteNothing)
{
    for (int32_t type : {0, 7, 12, -3})
    {
        const float plane[2] = {0.5f, -0.5f};
        // Two frames of the widest form need 8 bytes, so 16 leave room for a stray write to land
        // inside the buffer and be seen.
        Bytes out(16, 0xEE);
        ConvertPlanarFloatToPCM(2, type, 1, {0}, {plane}, out.data());
        EXPECT_EQ(out, Bytes(16, 0xEE)) << "type " << type;
    }
}

TEST(ExportSampleConversion, InterleavesFrameByFrameInTheListedChannelOrder)
{
    // Three planes whose samples say plane and frame: plane p frame f = (10 p + f) / 32768.
    std::vector<std::vector<float>> planes(3, std::vector<float>(4));
    // Dividing by 32768 makes the 16-bit result exact: plane 2, frame 3 holds 23 / 32768 and
    // converts back to 23. Values stay below 256, so the high byte is always 0.
    for (int p = 0; p < 3; ++p)
        for (int f = 0; f < 4; ++f)
            planes[size_t(p)][size_t(f)] = float(10 * p + f) / 32768.0f;
    // These pointers borrow the vectors' storage, so the planes must not be resized or destroyed
    // before the last conversion below.
    const std::vector<const float*> pointers = {planes[0].data(), planes[1].data(), planes[2].data()};

    Bytes out(4 * 3 * 2, 0xEE);
    // The list gives the source plane for each output slot, so the first frame reads 20, 0, 10.
    // {2, 0, 1} is not its own inverse, so treating its entries as destination slots would give a
    // different order and fail.
    ConvertPlanarFloatToPCM(4, 3, 3, {2, 0, 1}, pointers, out.data());
    Bytes expected;
    for (int f = 0; f < 4; ++f)
        for (int p : {2, 0, 1})
        {
            expected.push_back(uint8_t(10 * p + f));
            expected.push_back(0);
        }
    EXPECT_EQ(out, expected);

    // A two-channel track fed from one plane twice, 24-bit.
    Bytes twice(2 * 2 * 3, 0xEE);
    // The channel count is that of the output and may differ from the number of planes passed.
    // Plane 1 starts with 10 / 32768, which in 24 bits is 10 * 256 = 0x000A00, stored as 00 0A 00
    // and written once for each channel.
    ConvertPlanarFloatToPCM(2, 4, 2, {1, 1}, pointers, twice.data());
    const Bytes expectedTwice = {0x00, 0x0A, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x0B, 0x00};
    EXPECT_EQ(twice, expectedTwice);
}

struct DescriptionCase
{
    const char* name;
    tarncore::utility::UTF16String description;
    tarncore::utility::UTF16String flag;
    uint32_t kind;
    uint32_t code;
    uint32_t channels;
};

// The flag matters for the 8-channel layout: "d" gives code 5 and "D" gives 0, so the match is
// case-sensitive. Stereo gives the same result with "x" and "d". A description that is not
// recognised reports 0 channels, unlike the plain 3-channel layout, which has code 0 but keeps its
// count.
TEST(ExportLayoutDescriptions, EachKnownLayoutGivesItsKindCodeAndChannels)
{
    using namespace tarnmediatypes;
    const DescriptionCase cases[] = {
        {"mono", Describe(CreateMonoChannelLayout()), u"x", 0, 0, 1},
        {"stereo", Describe(CreateStereoChannelLayout()), u"x", 2, 0, 2},
        {"stereo with d", Describe(CreateStereoChannelLayout()), u"d", 2, 0, 2},
        {"standard 5.1", Describe(Create51ChannelLayout()), u"x", 0, 6, 6},
        {"legacy 5.1", Describe(CreateLegacy51ChannelLayout()), u"x", 0, 3, 6},
        {"L C R Ls Rs LFE", Describe(Create_L_C_R_Ls_Rs_LFE_ChannelLayout()), u"x", 0, 2, 6},
        {"broadcast 5.1", Describe(CreateBroadcast51ChannelLayout()), u"d", 0, 1, 6},
        {"SMPTE DTV", Describe(CreateSmpteDtvChannelLayout()), u"x", 0, 4, 8},
        {"8 discrete", Describe(CreateMultichannelLayout(8)), u"d", 0, 5, 8},
        {"8 not discrete", Describe(CreateMultichannelLayout(8)), u"D", 0, 0, 8},
        {"32 discrete", Describe(CreateMultichannelLayout(32)), u"d", 0, 5, 32},
        {"3 channels", Describe(CreateMultichannelLayout(3)), u"", 0, 0, 3},
        {"unknown", u"Not a layout", u"d", 0, 0, 0},
        {"empty", u"", u"d", 0, 0, 0},
    };
    for (const DescriptionCase& c : cases)
    {
        // No row expects 99, so rows expecting 0 pass only if the function writes both outputs,
        // even for an unknown or empty description.
        uint32_t code = 99, channels = 99;
        EXPECT_EQ(LayoutFromDescription(c.description, c.flag, code, channels), c.kind) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(channels, c.channels) << c.name;
    }
}
} // namespace
