// Pixel conversions: the packed layouts against words worked out by hand, exact round trips, row order by
// stride, guards against short strides and row overruns, flips, rotation and the 16- to 15-bit scaling.
#include "Pixmill/Pixmill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{
// The parameter is a reference to a five-char array, so only a literal of four characters plus its
// terminator compiles. The first character lands in the highest byte: "v210" gives 0x76323130.
// Going through uint8_t first keeps a negative char from sign-extending over the other bytes.
constexpr uint32_t FCC(const char (&t)[5])
{
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) |
           (uint32_t(uint8_t(t[2])) << 8) | uint32_t(uint8_t(t[3]));
}
// Assembles the word byte by byte, so the result depends neither on the host's byte order nor on
// the alignment of p. Only the top byte needs the uint32_t cast, because a promoted int shifted by
// 24 could reach the sign bit.
uint32_t LE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
// Puts a in bits 0 to 9, b in bits 10 to 19 and c in bits 20 to 29, leaving the top two bits zero.
// Nothing is masked, so an argument above 1023 would spill into its neighbour. Word(512, 64, 520)
// is 0x20810200, which LE32 reads from the bytes 00 02 81 20.
uint32_t Word(uint32_t a, uint32_t b, uint32_t c)
{
    return a | (b << 10) | (c << 20);
}
// The inverse of LE32: the lowest byte goes first whatever the host order, so a v210 row can be
// built by hand.
void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// A 10-bit 4:2:2 planar picture of one row.
struct Planar10
{
    std::vector<uint16_t> y, cb, cr;
    // The picture borrows the vectors' storage, so this object must outlive it and the vectors
    // must not grow while it is in use. The width is not checked against them: the caller supplies
    // one luma per pixel and one Cb and one Cr for each started pair.
    PM_Picture Picture(int width)
    {
        PM_Picture p;
        p.layout = PM_PictureLayout::YUV422P10;
        p.width = width;
        p.height = 1;
        p.planes[0] = reinterpret_cast<const uint8_t*>(y.data());
        p.planes[1] = reinterpret_cast<const uint8_t*>(cb.data());
        p.planes[2] = reinterpret_cast<const uint8_t*>(cr.data());
        // Strides count bytes and each sample takes two.
        p.strides[0] = ptrdiff_t(y.size() * 2);
        // Cr takes its stride from the Cb vector, so both chroma vectors must have the same
        // length.
        p.strides[1] = p.strides[2] = ptrdiff_t(cb.size() * 2);
        return p;
    }
};

TEST(V210Packing, SixPixelsBecomeFourWordsInTheDocumentedOrderAndTheRowIsZeroPadded)
{
    Planar10 in{{64, 100, 200, 300, 400, 940}, {512, 600, 700}, {520, 450, 350}};
    // The 0xEE fill proves that the packer itself writes the padding: six pixels use 16 bytes, and
    // the other 112 of the 128-byte row can only read as zero if they were overwritten.
    std::vector<uint8_t> out(128, 0xEE);
    ASSERT_EQ(PM_ConvertPicture(in.Picture(6), out.data(), 128, kPMPixelFormat_V210_601, 6, 1,
                                kPM_ScaleHighQuality, 1),
              kPM_NoError);
    EXPECT_EQ(LE32(&out[0]), Word(512, 64, 520));   // Cb0 Y0 Cr0
    EXPECT_EQ(LE32(&out[4]), Word(100, 600, 200));  // Y1 Cb1 Y2
    EXPECT_EQ(LE32(&out[8]), Word(450, 300, 700));  // Cr1 Y3 Cb2
    EXPECT_EQ(LE32(&out[12]), Word(400, 350, 940)); // Y4 Cr2 Y5
    for (size_t i = 16; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0) << "padding byte " << i;
}

TEST(V210Packing, ReservedCodesAreClippedToTheLegalRange)
{
    // The inputs alternate between the ends of the 10-bit range, 0 and 1023, which must come out
    // as 4 and 1019. Cr runs opposite to Cb, so the first word, with Cb0 = 0, Y0 = 0 and Cr0 =
    // 1023, becomes 4, 4, 1019.
    Planar10 in{{0, 1023, 0, 1023, 0, 1023}, {0, 1023, 0}, {1023, 0, 1023}};
    std::vector<uint8_t> out(128);
    ASSERT_EQ(PM_ConvertPicture(in.Picture(6), out.data(), 128, kPMPixelFormat_V210_709, 6, 1,
                                kPM_ScaleHighQuality, 1),
              kPM_NoError);
    EXPECT_EQ(LE32(&out[0]), Word(4, 4, 1019));
    EXPECT_EQ(LE32(&out[12]), Word(4, 1019, 1019));
}

// Rows long enough for the packer's wide steps and its chunks, with codes across the whole 16-bit range
// (reserved, above 10 bits, and with the top bit set): every whole group holds its six pixels clipped.
TEST(V210Packing, EveryGroupOfAWideRowHoldsItsPixelsClipped)
{
    // 48, 54 and 1926 are whole numbers of six-pixel groups (8, 9 and 321), while 290 is 48 groups
    // with two pixels left over.
    for (const int width : {48, 54, 290, 1926})
    {
        Planar10 in;
        // Seeding from the width gives the same samples on every run, so a failure can be
        // repeated.
        uint32_t seed = uint32_t(width);
        auto next = [&seed]
        {
            // A linear congruential step modulo 2^32. The next line takes the upper half because
            // the low bits of such a generator repeat after short periods.
            seed = seed * 1664525u + 1013904223u;
            const uint32_t v = seed >> 16;
            // Values divisible by 4, about a quarter of them, pass through whole and reach codes
            // far above 10 bits. The others are folded into 0 to 1099, which straddles both
            // clipping limits. For example 40000 stays 40000, but 40001 becomes 401.
            return uint16_t((v & 3) == 0 ? v : v % 1100);
        };
        for (int i = 0; i < width; ++i)
            in.y.push_back(next());
        for (int i = 0; i < (width + 1) / 2; ++i)
        {
            in.cb.push_back(next());
            in.cr.push_back(next());
        }
        const uint32_t rowBytes = PM_MinimumRowBytes(kPMPixelFormat_V210_709, uint32_t(width));
        std::vector<uint8_t> out(rowBytes, 0xEE);
        ASSERT_EQ(PM_ConvertPicture(in.Picture(width), out.data(), rowBytes, kPMPixelFormat_V210_709, width,
                                    1, kPM_ScaleHighQuality, 1),
                  kPM_NoError);
        // The comparison is unsigned, so a sample with its top bit set, such as 40000, must clip
        // to 1019. A packer that treated samples as signed would give 4 instead and fail here.
        auto c = [](uint16_t v) { return std::min<uint32_t>(std::max<uint32_t>(v, 4), 1019); };
        // Integer division leaves out a partial last group: at width 290 the loop checks 288
        // pixels and says nothing about the last two.
        for (int g = 0; g < width / 6; ++g)
        {
            // A group consumes six lumas and three samples of each chroma, and produces four
            // words, hence the steps of 6, 3, 3 and 16 bytes.
            const uint16_t* y = &in.y[size_t(g) * 6];
            const uint16_t* cb = &in.cb[size_t(g) * 3];
            const uint16_t* cr = &in.cr[size_t(g) * 3];
            const uint8_t* p = &out[size_t(g) * 16];
            ASSERT_EQ(LE32(p), Word(c(cb[0]), c(y[0]), c(cr[0]))) << width << " group " << g;
            ASSERT_EQ(LE32(p + 4), Word(c(y[1]), c(cb[1]), c(y[2]))) << width << " group " << g;
            ASSERT_EQ(LE32(p + 8), Word(c(cr[1]), c(y[3]), c(cb[2]))) << width << " group " << g;
            ASSERT_EQ(LE32(p + 12), Word(c(y[4]), c(cr[2]), c(y[5]))) << width << " group " << g;
        }
    }
}

TEST(V210Packing, UnpackedComponentsReachEightBitUYVY)
{
    // Components that are multiples of 4 map to 8 bits without rounding.
    std::vector<uint8_t> v210(128, 0);
    // The words are filled in the same component order as the packing test checks. A stored 4 *
    // 100 is 400, and dropping two bits gives exactly 100, so the expected bytes do not depend on
    // how the converter rounds.
    PutLE32(&v210[0], Word(4 * 100, 4 * 16, 4 * 110));
    PutLE32(&v210[4], Word(4 * 50, 4 * 120, 4 * 60));
    PutLE32(&v210[8], Word(4 * 130, 4 * 70, 4 * 140));
    PutLE32(&v210[12], Word(4 * 80, 4 * 150, 4 * 235));
    std::vector<uint8_t> uyvy(12);
    ASSERT_EQ(PM_Convert(v210.data(), 128, kPMPixelFormat_V210_601, uyvy.data(), 12,
                         kPMPixelFormat_UYVY_8u_601, 6, 1, 1),
              kPM_NoError);
    const std::vector<uint8_t> expected = {100, 16, 110, 50, 120, 60, 130, 70, 140, 80, 150, 235};
    EXPECT_EQ(uyvy, expected);
}

TEST(V210Packing, RowBytesAre128PerStarted48Pixels)
{
    // The width is rounded up to a multiple of 48 and each block of 48 takes 128 bytes. 49 pixels
    // start a second block and need 256 bytes, and 1280 pixels start 27 blocks and need 3456.
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 128},    {6, 128},     {48, 128},   {49, 256},
                                                   {720, 1920}, {1280, 3456}, {1920, 5120}};
    for (auto [width, bytes] : cases)
    {
        EXPECT_EQ(PM_MinimumRowBytes(kPMPixelFormat_V210_601, width), bytes) << width;
        // The four-character code must be sized exactly like the named constant.
        EXPECT_EQ(PM_MinimumRowBytes(FCC("v210"), width), bytes) << width;
    }
}

TEST(DeepRGB, B64AIsBigEndianARGBAndAR16IsHostOrder)
{
    // The source words are numbers in host order, so the expected bytes 1 to 8 hold on a host of
    // either byte order. The trip out names the layout by its four-character code and the trip
    // back by its constant, which shows that both mean the same layout.
    const uint16_t ar16[4] = {0x0102, 0x0304, 0x0506, 0x0708};
    uint8_t b64a[8] = {};
    ASSERT_EQ(PM_Convert(ar16, 8, kPMPixelFormat_ARGB_16u, b64a, 8, FCC("b64a"), 1, 1, 1), kPM_NoError);
    const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, std::memcmp(b64a, expected, 8));
    uint16_t back[4] = {};
    ASSERT_EQ(PM_Convert(b64a, 8, kPMPixelFormat_ARGB_16u_BE, back, 8, kPMPixelFormat_ARGB_16u, 1, 1, 1),
              kPM_NoError);
    EXPECT_EQ(0, std::memcmp(back, ar16, 8));
}

TEST(DeepRGB, SixteenBitComponentsReachTheFifteenBitRangeRounded)
{
    // The 15-bit range ends at 32768, not 32767, so the scale is 32768 / 65535 with rounding. An
    // input of 1 gives just over 0.5 and rounds up to 1, while 2 gives just over 1 and stays at 1.
    // 65534 gives just under 32767.5 and must not round up to 32768.
    const std::pair<uint16_t, uint16_t> cases[] = {{0, 0},         {1, 1},         {2, 1},
                                                   {32768, 16384}, {65534, 32767}, {65535, 32768}};
    for (auto [v16, v15] : cases)
    {
        const uint16_t in[4] = {v16, v16, v16, v16};
        uint16_t out[4] = {};
        ASSERT_EQ(PM_Convert(in, 8, kPMPixelFormat_ARGB_16u, out, 8, kPMPixelFormat_ARGB_15u, 1, 1, 1),
                  kPM_NoError);
        for (uint16_t c : out)
            EXPECT_EQ(c, v15) << v16;
    }
}

TEST(DeepRGB, EveryFifteenBitValueSurvivesTheTripThroughSixteenBits)
{
    // 32769 pixels cover 0 to 32768 inclusive, as one row with the value repeated in all four
    // components. The exact return works because neighbouring 15-bit values lie about two steps
    // apart in 16 bits, so rounding cannot merge them.
    std::vector<uint16_t> ar15(4 * 32769), ar16(ar15.size()), back(ar15.size());
    for (uint32_t v = 0; v <= 32768; ++v)
        for (int c = 0; c < 4; ++c)
            ar15[4 * v + c] = uint16_t(v);
    ASSERT_EQ(PM_Convert(ar15.data(), 8 * 32769, kPMPixelFormat_ARGB_15u, ar16.data(), 8 * 32769,
                         kPMPixelFormat_ARGB_16u, 32769, 1, 1),
              kPM_NoError);
    // Full scale must map to full scale; plain doubling would overflow 16 bits here.
    EXPECT_EQ(ar16[4 * 32768], 65535);
    ASSERT_EQ(PM_Convert(ar16.data(), 8 * 32769, kPMPixelFormat_ARGB_16u, back.data(), 8 * 32769,
                         kPMPixelFormat_ARGB_15u, 32769, 1, 1),
              kPM_NoError);
    EXPECT_EQ(back, ar15);
}

TEST(DeepRGB, PremultipliedFifteenBitScalesColourByAlpha)
{
    // The bytes are B, G, R, A, while the result is checked as A, R, G, B, so the order reverses
    // as well as the scale. Alpha 128 becomes about 16448, and red 50 becomes about 3225 after
    // multiplying by alpha.
    const uint8_t bgra[4] = {200, 100, 50, 128};
    uint16_t pr15[4] = {};
    ASSERT_EQ(PM_Convert(bgra, 4, kPMPixelFormat_BGRA_8u, pr15, 8, kPMPixelFormat_PRGB_15u, 1, 1, 1),
              kPM_NoError);
    const double a = 128 / 255.0;
    EXPECT_NEAR(pr15[0], a * 32768, 1.0);
    EXPECT_NEAR(pr15[1], 50 / 255.0 * a * 32768, 1.0);
    EXPECT_NEAR(pr15[2], 100 / 255.0 * a * 32768, 1.0);
    EXPECT_NEAR(pr15[3], 200 / 255.0 * a * 32768, 1.0);
    uint8_t back[4] = {};
    ASSERT_EQ(PM_Convert(pr15, 8, kPMPixelFormat_PRGB_15u, back, 4, kPMPixelFormat_BGRA_8u, 1, 1, 1),
              kPM_NoError);
    // The return trip divides by alpha again and must be exact. At this alpha one 15-bit step is
    // worth only about 0.016 of an 8-bit step, so the rounding on the way out disappears.
    EXPECT_EQ(0, std::memcmp(back, bgra, 4));
}

TEST(DeepRGB, Scale16uTo15uReadsBigEndianWhenAskedAndWritesHostOrder)
{
    // Read as big-endian words these are 65535, 32768, 2 and 0. The call converts the buffer in
    // place, so the same eight bytes hold the host-order results afterwards.
    uint8_t b64a[8] = {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x02, 0x00, 0x00};
    ASSERT_EQ(PM_Scale16uBufferTo15uSIMD(b64a, 8, 1, 1, 1), kPM_NoError);
    uint16_t words[4];
    // Copying avoids reading 16-bit words through a byte array that may not be aligned for them.
    std::memcpy(words, b64a, 8);
    EXPECT_EQ(words[0], 32768);
    EXPECT_EQ(words[1], 16384);
    EXPECT_EQ(words[2], 1);
    EXPECT_EQ(words[3], 0);
    // The same values as host words: with the last argument 0 the function must not swap bytes
    // before scaling.
    uint16_t host[4] = {65535, 32768, 2, 0};
    ASSERT_EQ(PM_Scale16uBufferTo15uSIMD(host, 8, 1, 1, 0), kPM_NoError);
    EXPECT_EQ(host[0], 32768);
    EXPECT_EQ(host[1], 16384);
}

// Random pictures in a layout, within the legal range where the layout has one.
std::vector<uint8_t> RandomRows(PM_PixelFormat format, int width, int height, uint32_t seed)
{
    std::mt19937 random(seed);
    const uint32_t rowBytes = PM_MinimumRowBytes(format, uint32_t(width));
    std::vector<uint8_t> bytes(size_t(rowBytes) * size_t(height));
    for (auto& b : bytes)
        b = uint8_t(16 + random() % 220);
    return bytes;
}

struct RoundTrip
{
    const char* name;
    PM_PixelFormat from;
    PM_PixelFormat via;
};

TEST(Conversions, RoundTripsThroughWiderLayoutsGiveBackTheSameBytes)
{
    // Each middle layout must hold every 8-bit value distinctly for the return to be exact. In
    // UYVY via v210, for instance, 100 is stored as 400 and comes back as 100.
    const RoundTrip cases[] = {
        {"BGRA via ARGB", kPMPixelFormat_BGRA_8u, kPMPixelFormat_ARGB_8u},
        {"BGRA via AR16", kPMPixelFormat_BGRA_8u, kPMPixelFormat_ARGB_16u},
        {"BGRA via b64a", kPMPixelFormat_BGRA_8u, kPMPixelFormat_ARGB_16u_BE},
        {"BGRA via AR15", kPMPixelFormat_BGRA_8u, kPMPixelFormat_ARGB_15u},
        {"ARGB via AR15", kPMPixelFormat_ARGB_8u, kPMPixelFormat_ARGB_15u},
        {"UYVY via YUYV", kPMPixelFormat_UYVY_8u_601, kPMPixelFormat_YUYV_8u_601},
        {"UYVY via v210", kPMPixelFormat_UYVY_8u_601, kPMPixelFormat_V210_601},
        {"YUYV via v210", kPMPixelFormat_YUYV_8u_709, kPMPixelFormat_V210_709},
    };
    const int width = 96, height = 8;
    for (const auto& c : cases)
    {
        const std::vector<uint8_t> in = RandomRows(c.from, width, height, 7);
        const uint32_t inRow = PM_MinimumRowBytes(c.from, width), viaRow = PM_MinimumRowBytes(c.via, width);
        std::vector<uint8_t> via(size_t(viaRow) * height), back(in.size());
        ASSERT_EQ(PM_Convert(in.data(), inRow, c.from, via.data(), viaRow, c.via, width, height, 2),
                  kPM_NoError)
            << c.name;
        ASSERT_EQ(PM_Convert(via.data(), viaRow, c.via, back.data(), inRow, c.from, width, height, 2),
                  kPM_NoError)
            << c.name;
        // Whole buffers are compared, which works because the starting layouts here are 8-bit ones
        // that fill their rows at this width.
        EXPECT_EQ(back, in) << c.name;
    }
}

TEST(Conversions, EightBitARGBAndBGRAGoStraightToEachOtherAsTheyWouldThroughSixteenBits)
{
    const PM_PixelFormat pairs[][2] = {
        {kPMPixelFormat_BGRA_8u, kPMPixelFormat_ARGB_8u},
        {kPMPixelFormat_ARGB_8u, kPMPixelFormat_BGRA_8u},
        {kPMPixelFormat_ARGB_8u, kPMPixelFormat_BGRA_8u_BottomUp},
    };
    // An odd width leaves pixels over after any even-sized step, so the tail of each row is
    // compared as well as its body.
    const int width = 97, height = 40;
    for (const auto& pair : pairs)
    {
        const std::vector<uint8_t> in = RandomRows(pair[0], width, height, 11);
        const uint32_t row = PM_MinimumRowBytes(pair[0], width),
                       wide = PM_MinimumRowBytes(kPMPixelFormat_ARGB_16u, width);
        // Three results: straight is the direct conversion, via holds the 16-bit words, and
        // through is what comes back from them. The bottom-up pair runs with positive strides on
        // both routes, so the two must also treat the origin bit alike.
        std::vector<uint8_t> straight(in.size()), via(size_t(wide) * height), through(in.size());
        ASSERT_EQ(PM_Convert(in.data(), row, pair[0], straight.data(), row, pair[1], width, height, 4),
                  kPM_NoError);
        ASSERT_EQ(
            PM_Convert(in.data(), row, pair[0], via.data(), wide, kPMPixelFormat_ARGB_16u, width, height, 1),
            kPM_NoError);
        ASSERT_EQ(PM_Convert(via.data(), wide, kPMPixelFormat_ARGB_16u, through.data(), row, pair[1], width,
                             height, 1),
                  kPM_NoError);
        EXPECT_EQ(straight, through) << pair[0] << " to " << pair[1];
    }
}

TEST(DeepRGB, BigEndianWordsBecomeHostOrderSixteenAndFifteenBitWordsInOneStep)
{
    const int width = 61, height = 24;
    const std::vector<uint8_t> b64a = RandomRows(kPMPixelFormat_ARGB_16u_BE, width, height, 5);
    const uint32_t row = PM_MinimumRowBytes(kPMPixelFormat_ARGB_16u_BE, width);
    for (const PM_PixelFormat to : {kPMPixelFormat_ARGB_16u, kPMPixelFormat_ARGB_15u})
    {
        std::vector<uint8_t> out(b64a.size());
        ASSERT_EQ(
            PM_Convert(b64a.data(), row, kPMPixelFormat_ARGB_16u_BE, out.data(), row, to, width, height, 4),
            kPM_NoError);
        // Adding to i instead of subtracting from size() avoids unsigned wrap-around on an empty
        // buffer.
        for (size_t i = 0; i + 2 <= b64a.size(); i += 2)
        {
            const uint32_t v = (uint32_t(b64a[i]) << 8) | b64a[i + 1];
            // Adding 32767, half of the divisor, rounds to nearest. The largest sum, 65535 * 32768
            // + 32767, is 2147483647 and fits in 32 bits. The bytes 0x80 0x02 are 32770, which
            // gives 16385.
            const uint16_t want =
                to == kPMPixelFormat_ARGB_16u ? uint16_t(v) : uint16_t((v * 32768u + 32767u) / 65535u);
            uint16_t got;
            std::memcpy(&got, &out[i], 2);
            ASSERT_EQ(got, want) << "word " << i / 2 << " to " << to;
        }
    }
}

TEST(Conversions, YCbCrToRGBUsesTheMatrixTheFormatNames)
{
    // BT.601 red: Y 81, Cb 90, Cr 240.
    const uint8_t uyvy[4] = {90, 81, 240, 81};
    uint8_t bgra601[8] = {}, bgra709[8] = {};
    ASSERT_EQ(PM_Convert(uyvy, 4, kPMPixelFormat_UYVY_8u_601, bgra601, 8, kPMPixelFormat_BGRA_8u, 2, 1, 1),
              kPM_NoError);
    ASSERT_EQ(PM_Convert(uyvy, 4, kPMPixelFormat_UYVY_8u_709, bgra709, 8, kPMPixelFormat_BGRA_8u, 2, 1, 1),
              kPM_NoError);
    // The BGRA bytes are blue, green, red and alpha. The limits leave room for integer rounding
    // near 0 and 255, while alpha, which the source lacks, must be filled in as exactly 255.
    EXPECT_LE(bgra601[0], 4);
    EXPECT_LE(bgra601[1], 4);
    EXPECT_GE(bgra601[2], 250);
    EXPECT_EQ(bgra601[3], 255);
    // Read as BT.709 the same samples are a different colour.
    EXPECT_GT(std::abs(int(bgra709[1]) - int(bgra601[1])) + std::abs(int(bgra709[0]) - int(bgra601[0])), 20);
}

TEST(Conversions, ANegativeDestinationStrideWritesTheRowsInReverse)
{
    const int width = 3, height = 4;
    std::vector<uint8_t> in = RandomRows(kPMPixelFormat_BGRA_8u, width, height, 3);
    std::vector<uint8_t> out(in.size());
    const ptrdiff_t row = width * 4;
    // The destination pointer starts at the last row and each step moves back, so source row 0
    // lands at byte 36 and row 3 at byte 0. The result is reversed once only, which shows that the
    // bottom-up format does not add a flip of its own.
    ASSERT_EQ(PM_Convert(in.data(), row, kPMPixelFormat_BGRA_8u, out.data() + (height - 1) * row, -row,
                         kPMPixelFormat_BGRA_8u_BottomUp, width, height, 1),
              kPM_NoError);
    for (int y = 0; y < height; ++y)
        EXPECT_EQ(0, std::memcmp(&out[size_t((height - 1 - y) * row)], &in[size_t(y * row)], size_t(row)))
            << y;
}

TEST(Conversions, StridesShorterThanARowAreRefused)
{
    std::vector<uint8_t> a(4096), b(4096);
    struct Case
    {
        PM_PixelFormat from, to;
        ptrdiff_t fromRow, toRow;
    };
    // At four pixels BGRA and ARGB need 16 bytes a row, ARGB_15u needs 32 and v210 needs 128, so
    // each case has one stride a single byte short. In the last case the stride is negative and
    // its magnitude is what counts.
    const Case cases[] = {
        {kPMPixelFormat_BGRA_8u, kPMPixelFormat_ARGB_8u, 15, 16},
        {kPMPixelFormat_BGRA_8u, kPMPixelFormat_ARGB_8u, 16, 15},
        {kPMPixelFormat_UYVY_8u_601, kPMPixelFormat_V210_601, 8, 127},
        {kPMPixelFormat_ARGB_15u, kPMPixelFormat_BGRA_8u, 31, 16},
        {kPMPixelFormat_ARGB_15u, kPMPixelFormat_BGRA_8u, -31, 16},
    };
    for (const auto& c : cases)
    {
        // With a negative stride the second row lies before the pointer, so the source starts in
        // the middle of the buffer to keep both rows inside it.
        const uint8_t* src = c.fromRow < 0 ? a.data() + 2048 : a.data();
        EXPECT_EQ(PM_Convert(src, c.fromRow, c.from, b.data(), c.toRow, c.to, 4, 2, 1), kPM_ParamError);
    }
    EXPECT_EQ(PM_Convert(nullptr, 16, kPMPixelFormat_BGRA_8u, b.data(), 16, kPMPixelFormat_BGRA_8u, 4, 1, 1),
              kPM_ParamError);
    // An unknown format reports a different error from a bad pointer or stride, so callers can
    // tell the two apart.
    EXPECT_EQ(PM_Convert(a.data(), 16, 0x7F, b.data(), 16, kPMPixelFormat_BGRA_8u, 4, 1, 1),
              kPM_UnsupportedError);
}

TEST(Conversions, NothingIsWrittenPastTheRowsOfTheWidth)
{
    const PM_PixelFormat formats[] = {kPMPixelFormat_BGRA_8u,     kPMPixelFormat_ARGB_15u,
                                      kPMPixelFormat_PRGB_15u,    kPMPixelFormat_ARGB_16u,
                                      kPMPixelFormat_ARGB_16u_BE, kPMPixelFormat_UYVY_8u_601,
                                      kPMPixelFormat_YUYV_8u_709, kPMPixelFormat_V210_601};
    // 50 pixels are neither a whole number of v210 groups nor of its 48-pixel blocks, so the
    // packer has to finish a partial group.
    const int width = 50, height = 3;
    for (PM_PixelFormat from : formats)
        for (PM_PixelFormat to : formats)
        {
            const std::vector<uint8_t> in = RandomRows(from, width, height, 11);
            const uint32_t inRow = PM_MinimumRowBytes(from, width), outRow = PM_MinimumRowBytes(to, width);
            // The 40 extra bytes after each row are a guard zone. Padding that belongs to the
            // layout lies before outRow and may be written; a change beyond it is an overrun.
            const size_t stride = outRow + 40;
            std::vector<uint8_t> out(stride * height, 0xEE);
            ASSERT_EQ(PM_Convert(in.data(), inRow, from, out.data(), ptrdiff_t(stride), to, width, height, 2),
                      kPM_NoError)
                << std::hex << from << " -> " << to;
            for (int y = 0; y < height; ++y)
                for (size_t i = outRow; i < stride; ++i)
                    EXPECT_EQ(out[y * stride + i], 0xEE) << std::hex << from << " -> " << to << " row " << y
                                                         << " at " << std::dec << i - outRow;
        }
}

TEST(Conversions, EncodedSamplesAreCopiedWholeAndOnlyBetweenTheSameCode)
{
    std::vector<uint8_t> dv(120000), out(120000);
    // The factor 7 is odd, so the pattern runs through all 256 byte values before repeating, and
    // misplaced data would show.
    for (size_t i = 0; i < dv.size(); ++i)
        dv[i] = uint8_t(i * 7);
    // For encoded data the stride argument carries the size of the whole sample. It is not
    // multiplied by the 480 rows: 120000 bytes are copied in all, and a destination of 119999 is
    // refused.
    ASSERT_EQ(PM_Convert(dv.data(), ptrdiff_t(dv.size()), FCC("dvc "), out.data(), ptrdiff_t(out.size()),
                         FCC("dvc "), 720, 480, 4),
              kPM_NoError);
    EXPECT_EQ(out, dv);
    EXPECT_EQ(PM_Convert(dv.data(), 120000, FCC("dvc "), out.data(), 119999, FCC("dvc "), 720, 480, 4),
              kPM_ParamError);
    EXPECT_EQ(
        PM_Convert(dv.data(), 120000, FCC("dvc "), out.data(), 120000, kPMPixelFormat_BGRA_8u, 720, 480, 4),
        kPM_UnsupportedError);
}

TEST(Conversions, ScalingASolidPictureKeepsItsColour)
{
    const PM_PixelFormat formats[] = {kPMPixelFormat_BGRA_8u, kPMPixelFormat_UYVY_8u_601,
                                      kPMPixelFormat_V210_601, kPMPixelFormat_ARGB_15u};
    for (PM_PixelFormat format : formats)
    {
        // Solid grey in any layout: convert a BGRA grey into it.
        std::vector<uint8_t> grey(16 * 16 * 4, 128);
        const uint32_t row = PM_MinimumRowBytes(format, 16), bigRow = PM_MinimumRowBytes(format, 40);
        // Going from 16 x 16 to 40 x 30 scales by 2.5 and 1.875, so most output pixels fall
        // between source pixels. A solid picture stays solid only if the filter weights add up to
        // one, including at the edges.
        std::vector<uint8_t> small(row * 16), big(bigRow * 30), back(40 * 30 * 4);
        ASSERT_EQ(PM_Convert(grey.data(), 64, kPMPixelFormat_BGRA_8u, small.data(), row, format, 16, 16, 1),
                  kPM_NoError);
        ASSERT_EQ(
            PM_Scale(small.data(), row, 16, 16, big.data(), bigRow, 40, 30, format, kPM_ScaleHighQuality, 2),
            kPM_NoError);
        ASSERT_EQ(PM_Convert(big.data(), bigRow, format, back.data(), 160, kPMPixelFormat_BGRA_8u, 40, 30, 1),
                  kPM_NoError);
        // Every fourth byte is alpha, and its tolerance of 128 around 255 accepts both a kept 128
        // and a filled-in 255. Colour may drift by at most 2.
        for (size_t i = 0; i < back.size(); ++i)
            ASSERT_NEAR(back[i], i % 4 == 3 ? 255 : 128, i % 4 == 3 ? 128 : 2)
                << std::hex << format << " at " << i;
    }
}

TEST(Flips, HorizontalFlipOfUYVYSwapsPairsAndTheirLumas)
{
    uint8_t row[8] = {10, 11, 12, 13, 20, 21, 22, 23}; // U0 Y0 V0 Y1 U1 Y2 V1 Y3
    ASSERT_EQ(PM_FlipInPlace(row, 8, 4, 1, kPMPixelFormat_UYVY_8u_601, kPM_FlipHorizontal), kPM_NoError);
    // The two pairs change places and the lumas swap within each pair, so the lumas read 23, 21,
    // 13, 11. U and V keep their positions inside the pair; reversing the bytes outright would
    // exchange them.
    const uint8_t expected[8] = {20, 23, 22, 21, 10, 13, 12, 11};
    EXPECT_EQ(0, std::memcmp(row, expected, 8));
    // Three pixels leave half a pair, which has no mirrored place in this layout, so the flip is
    // refused.
    EXPECT_EQ(PM_FlipInPlace(row, 8, 3, 1, kPMPixelFormat_UYVY_8u_601, kPM_FlipHorizontal),
              kPM_UnsupportedError);
}

TEST(Flips, VerticalFlipReversesRowsAndTwoFlipsRestoreEveryLayout)
{
    const PM_PixelFormat formats[] = {kPMPixelFormat_BGRA_8u, kPMPixelFormat_ARGB_15u,
                                      kPMPixelFormat_UYVY_8u_601, kPMPixelFormat_V210_709};
    for (PM_PixelFormat format : formats)
    {
        // The width is a whole number of v210 groups and of UYVY pairs. The odd height leaves a
        // middle row that a vertical flip must keep in place.
        const int width = 54, height = 5;
        const uint32_t row = PM_MinimumRowBytes(format, width);
        std::vector<uint8_t> in = RandomRows(format, width, height, 5);
        if (format == kPMPixelFormat_V210_709) // pack real v210 so the padding is as the packer writes it
        {
            std::vector<uint8_t> uyvy = RandomRows(kPMPixelFormat_UYVY_8u_709, width, height, 5);
            ASSERT_EQ(PM_Convert(uyvy.data(), width * 2, kPMPixelFormat_UYVY_8u_709, in.data(), row, format,
                                 width, height, 1),
                      kPM_NoError);
        }
        std::vector<uint8_t> work = in;
        ASSERT_EQ(PM_FlipInPlace(work.data(), row, width, height, format, kPM_FlipVertical), kPM_NoError);
        EXPECT_EQ(0, std::memcmp(&work[0], &in[size_t(row) * (height - 1)], row));
        // The second vertical flip cancels the first, so only the horizontal flip remains. The
        // picture must therefore still differ from the input until the next call undoes that as
        // well.
        ASSERT_EQ(
            PM_FlipInPlace(work.data(), row, width, height, format, kPM_FlipVertical | kPM_FlipHorizontal),
            kPM_NoError);
        EXPECT_NE(work, in) << std::hex << format;
        ASSERT_EQ(PM_FlipInPlace(work.data(), row, width, height, format, kPM_FlipHorizontal), kPM_NoError);
        EXPECT_EQ(work, in) << std::hex << format;
    }
}

TEST(Motion, HalfATurnAboutTheCentreIsBothFlips)
{
    const PM_PixelFormat formats[] = {kPMPixelFormat_BGRA_8u, kPMPixelFormat_ARGB_15u,
                                      kPMPixelFormat_YUYV_8u_601};
    for (PM_PixelFormat format : formats)
    {
        const int width = 10, height = 7;
        const uint32_t row = PM_MinimumRowBytes(format, width);
        const std::vector<uint8_t> in = RandomRows(format, width, height, 9);
        std::vector<uint8_t> turned(in.size()), flipped = in;
        // The centre is given as fractions of the picture, so 0.5, 0.5 works for an even width and
        // an odd height alike. Each output pixel (x, y) comes from (9 - x, 6 - y), exactly on a
        // source pixel, which is why the comparison can demand equal bytes.
        ASSERT_EQ(PM_Motion(in.data(), row, width, height, turned.data(), row, width, height, format, 180.0,
                            0.5, 0.5, 1.0),
                  kPM_NoError);
        ASSERT_EQ(
            PM_FlipInPlace(flipped.data(), row, width, height, format, kPM_FlipVertical | kPM_FlipHorizontal),
            kPM_NoError);
        EXPECT_EQ(turned, flipped) << std::hex << format;
    }
}

TEST(Motion, AQuarterTurnMovesCornersCounterClockwise)
{
    // 2 x 2 BGRA: pixel values 1 (top left), 2 (top right), 3 (bottom left), 4 (bottom right).
    const uint32_t in[4] = {1, 2, 3, 4};
    uint32_t out[4] = {};
    ASSERT_EQ(PM_Motion(in, 8, 2, 2, out, 8, 2, 2, kPMPixelFormat_BGRA_8u, 90.0, 0.5, 0.5, 1.0), kPM_NoError);
    // Turned counter-clockwise: the top right corner comes to the top left.
    const uint32_t expected[4] = {2, 4, 1, 3};
    EXPECT_EQ(0, std::memcmp(out, expected, sizeof out));
    // A quarter turn would put the two pixels that share chroma on different rows, so the packed
    // 4:2:2 layout is refused here although the half turn accepts one.
    EXPECT_EQ(PM_Motion(in, 8, 2, 2, out, 8, 2, 2, kPMPixelFormat_UYVY_8u_601, 90.0, 0.5, 0.5, 1.0),
              kPM_UnsupportedError);
}

TEST(PixelFormatWords, OriginAndMatrixBitsSayWhatTheNamesSay)
{
    struct Case
    {
        PM_PixelFormat format;
        bool bottomLeft;
        bool ycbcr709;
    };
    const Case cases[] = {
        {kPMPixelFormat_BGRA_8u, false, false},
        {kPMPixelFormat_BGRA_8u_BottomUp, true, false},
        {kPMPixelFormat_ARGB_15u_BottomUp, true, false},
        {kPMPixelFormat_UYVY_8u_601, false, false},
        {kPMPixelFormat_UYVY_8u_709, false, true},
        {kPMPixelFormat_V210_709, false, true},
        {kPMPixelFormat_YUYV_8u_709, false, true},
        {FCC("2vuy"), false, false},
        {FCC("dvc "), false, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(PM_IsOriginBottomLeft(c.format), c.bottomLeft) << std::hex << c.format;
        // The test is true when bits 0x200 and 0x001 are set and 0x400 is clear. The character
        // codes must fail it as well: "dvc " masks to 0x200 and "2vuy" to 0x401, and neither
        // equals 0x201.
        EXPECT_EQ((c.format & 0x601) == 0x201, c.ycbcr709) << std::hex << c.format;
    }
    EXPECT_TRUE(PM_IsEncodedPixelFormat(FCC("dvc ")));
    EXPECT_TRUE(PM_IsEncodedPixelFormat(FCC("AVd@")));
    // Being written as a four-character code does not make a format encoded: v210 holds plain
    // pixels and is converted like the numeric formats.
    EXPECT_FALSE(PM_IsEncodedPixelFormat(FCC("v210")));
    EXPECT_EQ(PM_CanonicalPixelFormat(FCC("b64a")), kPMPixelFormat_ARGB_16u_BE);
}
} // namespace
