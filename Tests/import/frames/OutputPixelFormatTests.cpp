#include "import/FrameRendering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace QTSpecific;
namespace tmt = tarnmediatypes;

namespace
{
constexpr OSType Code(const char (&t)[5])
{
    return (OSType(uint8_t(t[0])) << 24) | (OSType(uint8_t(t[1])) << 16) | (OSType(uint8_t(t[2])) << 8) |
           OSType(uint8_t(t[3]));
}
} // namespace

TEST(OutputPixelFormats, StoredLayoutsFollowTheCodecTheHeightAndTheRate)
{
    struct Case
    {
        const char* codec;
        int32_t height, scale, sampleSize;
        tmt::PixelFormat want;
    };
    const Case cases[] = {
        {"dvc ", 480, 30000, 1001, tmt::kPixelFormat_NTSCDV25},
        {"dvcp", 576, 25, 1, tmt::kPixelFormat_PALDV25},
        {"dvpp", 576, 25, 1, tmt::kPixelFormat_PALDV25},
        {"dv5n", 480, 30000, 1001, tmt::kPixelFormat_NTSCDV50},
        {"dv5p", 576, 25, 1, tmt::kPixelFormat_PALDV50},
        {"dvh1", 1080, 2500, 100, tmt::kPixelFormat_PAL_DV100_1080i},
        {"dvh1", 1080, 30000, 1001, tmt::kPixelFormat_NTSC_DV100_1080i},
        {"dvh1", 1080, 25, 0, tmt::kPixelFormat_NTSC_DV100_1080i}, // no sample size: not at PAL rate
        {"dvh1", 720, 50, 2, tmt::kPixelFormat_PAL_DV100_720p},
        {"dvh1", 720, 60000, 1001, tmt::kPixelFormat_NTSC_DV100_720p},
        {"dvh1", 486, 25, 1, tmt::kPixelFormat_BGRA_4444_8u},
        {"dvh2", 1080, 30000, 1001, tmt::kPixelFormat_PAL_DV100_1080i},
        {"dvh5", 1080, 25, 1, tmt::kPixelFormat_PAL_DV100_1080i},
        {"dvh3", 1080, 25, 1, tmt::kPixelFormat_NTSC_DV100_1080i},
        {"dvh6", 1080, 25, 1, tmt::kPixelFormat_NTSC_DV100_1080i},
        {"dvhp", 720, 25, 1, tmt::kPixelFormat_NTSC_DV100_720p},
        {"dvhq", 720, 30, 1, tmt::kPixelFormat_PAL_DV100_720p},
        {"2vuy", 576, 25, 1, tmt::kPixelFormat_UYVY_422_8u},
        {"UYVY", 577, 25, 1, tmt::kPixelFormat_UYVY_422_8u_709},
        {"v210", 486, 30000, 1001, tmt::kPixelFormat_V210_422_10u},
        {"v210", 1080, 25, 1, tmt::kPixelFormat_V210_422_10u_709},
        {"avc1", 1080, 25, 1, tmt::kPixelFormat_BGRA_4444_8u},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.height));
        EXPECT_EQ(NativePixelFormatForCodec(Code(*reinterpret_cast<const char(*)[5]>(c.codec)), c.height,
                                            c.scale, c.sampleSize),
                  c.want);
    }
}

TEST(OutputPixelFormats, PassThroughCodesAreTheCodecReversedEndingInAt)
{
    struct Case
    {
        const char* codec;
        uint32_t want;
        bool compressed, proRes;
    };
    const Case cases[] = {
        {"apcn", 0x6E637040u, true, true}, // 'ncp@'
        {"ap4h", 0x68347040u, true, true}, // 'h4p@'
        {"AVdn", 0x6E645640u, true, false},
        {"rle ", 0x20656C40u, true, false},
        {"CFHD", 0x44484640u, true, false},
        {"ap4x", 0x78347040u, false, true}, // a ProRes codec that is never passed through
        {"avc1", 0x31637640u, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.codec);
        const OSType codec = Code(*reinterpret_cast<const char(*)[5]>(c.codec));
        const tmt::PixelFormat format = PassThroughPixelFormatForCodec(codec);
        EXPECT_EQ(format.fourcc, c.want);
        EXPECT_EQ(format.properties, tmt::kPixelFormatProperties_Encoded);
        EXPECT_TRUE(tmt::IsPassThroughPixelFormat(format));
        EXPECT_EQ(IsCompressedPassThroughCodec(codec), c.compressed);
        EXPECT_EQ(IsProResCodec(codec), c.proRes);
    }
}

TEST(OutputPixelFormats, RuleFormatsComeFromTheDeepDecodeAndTheDecodeFormat)
{
    struct Case
    {
        const char* deep; // "" for none
        const char* decode;
        bool is709, v210;
        std::vector<tmt::PixelFormat> want;
    };
    const Case cases[] = {
        {"v210", "2vuy", false, true, {tmt::kPixelFormat_V210_422_10u, tmt::kPixelFormat_UYVY_422_8u}},
        {"v210", "2vuy", true, true, {tmt::kPixelFormat_V210_422_10u_709, tmt::kPixelFormat_UYVY_422_8u_709}},
        {"v210", "yuvs", true, false, {tmt::kPixelFormat_ARGB_4444_15u, tmt::kPixelFormat_YUYV_422_8u_709}},
        {"b64a", "b64a", false, true, {tmt::kPixelFormat_ARGB_4444_15u, tmt::kPixelFormat_ARGB_4444_15u}},
        {"", "argb", true, true, {tmt::kPixelFormat_ARGB_4444_8u}},
        {"", "yuvs", false, true, {tmt::kPixelFormat_YUYV_422_8u}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.deep) + "/" + c.decode);
        KestrelServer::QTGammaRule rule{};
        rule.mDeepDecodeFourCC = *c.deep ? Code(*reinterpret_cast<const char(*)[5]>(c.deep)) : 0;
        rule.mDecodeFourCC = Code(*reinterpret_cast<const char(*)[5]>(c.decode));
        std::vector<tmt::PixelFormat> formats;
        AppendRuleOutputFormats(rule, c.is709, c.v210, formats);
        EXPECT_EQ(formats, c.want);
    }
}

TEST(OutputPixelFormats, DeepPixelsAreReadBigEndianGammaCorrectedThenBroughtToFifteenBits)
{
    // One pixel: alpha full, red 0x8000, green 0x4000, blue 0xFFFF, stored big-endian.
    const uint16_t values[4] = {0xFFFF, 0x8000, 0x4000, 0xFFFF};
    auto make = [&]
    {
        std::vector<uint8_t> bytes(8);
        for (int c = 0; c < 4; ++c)
        {
            bytes[size_t(2 * c)] = uint8_t(values[c] >> 8);
            bytes[size_t(2 * c + 1)] = uint8_t(values[c]);
        }
        return bytes;
    };
    auto word = [](const std::vector<uint8_t>& b, int c)
    {
        uint16_t v;
        std::memcpy(&v, &b[size_t(2 * c)], 2);
        return v;
    };
    auto to15 = [](uint32_t v) { return uint16_t((v * 32768u + 32767u) / 65535u); };

    std::vector<uint8_t> plain = make();
    GammaCorrect16uTo15u(plain.data(), 8, 1, 1, false, 0x28000, 0x1C000);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(word(plain, c), to15(values[c])) << "component " << c;

    std::vector<uint8_t> corrected = make();
    GammaCorrect16uTo15u(corrected.data(), 8, 1, 1, true, 0x28000, 0x1C000); // 2.5 to 1.75
    EXPECT_EQ(word(corrected, 0), 32768) << "alpha is never corrected";
    for (int c = 1; c < 4; ++c)
    {
        const double v = double(values[c]) / 65535.0;
        const uint32_t gamma = uint32_t(std::trunc(std::pow(v, 2.5 / 1.75) * 65535.0 + 0.5));
        EXPECT_EQ(word(corrected, c), to15(gamma)) << "component " << c;
    }
    EXPECT_LT(word(corrected, 1), word(plain, 1));

    // Words already in host order (a frame drawn straight into the client's block) give the same result.
    std::vector<uint8_t> host(8);
    for (int c = 0; c < 4; ++c)
        std::memcpy(&host[size_t(2 * c)], &values[c], 2);
    GammaCorrect16uTo15u(host.data(), 8, 1, 1, true, 0x28000, 0x1C000, false);
    EXPECT_EQ(host, corrected);
}
