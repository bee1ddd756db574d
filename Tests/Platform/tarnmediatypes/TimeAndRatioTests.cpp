/*
 * Checks the time arithmetic, in which a frame rate is held as the number of ticks one frame lasts
 * and a time is a 64-bit tick count. With 254016000000 ticks to the second, the listed video rates
 * and the audio sample rates used here come out as whole ticks. The frame and time conversions
 * build on that duration, and the tables cover their rounding, negative times, saturation and zero
 * rates. Pixel aspect ratios are tested separately as pairs of terms.
 */
#include "tarnmediatypes/FrameRate.h"
#include "tarnmediatypes/PixelAspectRatio.h"
#include "tarnmediatypes/TickTime.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace tarnmediatypes;

TEST(FrameRate, ConstantsAreExactTickCounts)
{
    const struct
    {
        FrameRate rate;
        // Ticks per frame are kTicksPerSecond * den / num: for 24000/1001 that is 10584000 * 1001
        // = 10594584000.
        int64_t ticks;
        int64_t num;
        int64_t den;
        double fps;
    } cases[] = {
        {kFrameRate_23976, 10594584000, 24000, 1001, 23.976023976023978},
        {kFrameRate_24, 10584000000, 24, 1, 24.0},
        {kFrameRate_VideoPAL, 10160640000, 25, 1, 25.0},
        {kFrameRate_VideoNTSC, 8475667200, 30000, 1001, 29.97002997002997},
        {kFrameRate_30, 8467200000, 30, 1, 30.0},
        {kFrameRate_VideoPAL_HD, 5080320000, 50, 1, 50.0},
        {kFrameRate_VideoNTSC_HD, 4237833600, 60000, 1001, 59.94005994005994},
        {kFrameRate_60, 4233600000, 60, 1, 60.0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.rate.GetTicksPerFrame(), c.ticks) << c.fps;
        // Compares whole rates, so building from the ratio has to reach the very same tick count
        // as the constant.
        EXPECT_EQ(FrameRate::FromRatio(c.num, c.den), c.rate) << c.fps;
        EXPECT_DOUBLE_EQ(c.rate.AsDouble(), c.fps);
        // Exact: a whole second of frames is a whole number of ticks per frame.
        EXPECT_EQ(kTicksPerSecond * c.den % c.num, 0) << c.fps;
    }
}

TEST(FrameRate, ZeroRateAndDegenerateRatiosConvertToNothing)
{
    // The zero rate is stored as a frame of INT64_MAX ticks, the longest possible, and not as 0
    // ticks. Tick counts of zero or less are also accepted by the constructor, and AsDouble turns
    // them into 0.0 instead of dividing by them.
    EXPECT_EQ(kFrameRate_Zero.GetTicksPerFrame(), INT64_MAX);
    EXPECT_EQ(kFrameRate_Zero.AsDouble(), 0.0);
    EXPECT_EQ(FrameRate().AsDouble(), 0.0);
    EXPECT_EQ(FrameRate(0).AsDouble(), 0.0);
    EXPECT_EQ(FrameRate(-5).AsDouble(), 0.0);
    EXPECT_EQ(FrameRate::FromRatio(0, 1), kFrameRate_Zero);
    // A zero denominator yields the zero rate, just as a zero numerator does.
    EXPECT_EQ(FrameRate::FromRatio(25, 0), kFrameRate_Zero);
    // A rate the tick count does not divide is rounded to the nearest tick.
    EXPECT_EQ(FrameRate::FromRatio(7, 1).GetTicksPerFrame(), 36288000000);
    // The numerator works out to 169344000000 frames a second, and 254016000000 / 169344000000 is
    // 1.5 ticks.
    EXPECT_EQ(FrameRate::FromRatio(254016000000 * 2 / 3, 1).GetTicksPerFrame(), 2); // 1.5 rounds up
}

TEST(TickTime, FramesContainingATime)
{
    const int64_t pal = kFrameRate_VideoPAL.GetTicksPerFrame();
    const struct
    {
        int64_t ticks;
        FrameRate rate;
        // Frame numbers round down, not towards zero: one tick before time 0 lies in frame -1,
        // whose start is -pal. Truncating division would put it in frame 0 and make that frame
        // twice as long.
        int64_t frame64;
        // The 32-bit result saturates at INT32_MAX or INT32_MIN where the 64-bit one still holds
        // the exact frame, as the rows with one tick per frame show.
        int32_t frame32;
        // The start of the frame that holds the time. kFrameRate_Zero gives 0, because any time
        // falls in its one huge first frame, whereas FrameRate(0) has no grid to align to and
        // returns the time unchanged.
        int64_t aligned;
    } cases[] = {
        {0, kFrameRate_VideoPAL, 0, 0, 0},
        {pal - 1, kFrameRate_VideoPAL, 0, 0, 0},
        {pal, kFrameRate_VideoPAL, 1, 1, pal},
        {kTicksPerSecond, kFrameRate_VideoPAL, 25, 25, kTicksPerSecond},
        {kTicksPerSecond * 1001 / 30, kFrameRate_VideoNTSC, 1000, 1000, kTicksPerSecond * 1001 / 30},
        {-1, kFrameRate_VideoPAL, -1, -1, -pal},
        {-pal, kFrameRate_VideoPAL, -1, -1, -pal},
        {kTime_Max, FrameRate(1), INT64_MAX, INT32_MAX, kTime_Max},
        {INT64_MIN, FrameRate(1), INT64_MIN, INT32_MIN, INT64_MIN},
        {kTicksPerSecond, kFrameRate_Zero, 0, 0, 0},
        {kTicksPerSecond, FrameRate(0), 0, 0, kTicksPerSecond},
        {5292000 * int64_t(48000), FrameRate(5292000), 48000, 48000,
         5292000 * int64_t(48000)}, // audio samples
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(TickTime::ToFrame64(c.ticks, c.rate), c.frame64) << c.ticks;
        EXPECT_EQ(TickTime::ToFrame32(c.ticks, c.rate), c.frame32) << c.ticks;
        EXPECT_EQ(TickTime::AlignToFrame(c.ticks, c.rate), c.aligned) << c.ticks;
    }
}

TEST(TickTime, ConversionsToAndFromOtherUnits)
{
    EXPECT_EQ(kTicksPerSecond, 254016000000);
    EXPECT_EQ(kTime_Max, INT64_MAX);
    EXPECT_EQ(TickTime::FromFrame(25, kFrameRate_VideoPAL), kTicksPerSecond);
    // The product would overflow 64 bits, so the result stops at INT64_MAX; FromSeconds does the
    // same for 1e30 below.
    EXPECT_EQ(TickTime::FromFrame(INT64_MAX, kFrameRate_VideoPAL), INT64_MAX);
    EXPECT_DOUBLE_EQ(TickTime::ToSeconds(kTicksPerSecond / 2), 0.5);
    EXPECT_EQ(TickTime::FromSeconds(1.5), kTicksPerSecond * 3 / 2);
    EXPECT_EQ(TickTime::FromSeconds(1e30), INT64_MAX);
    const struct
    {
        int64_t value;
        // Units per second, as in media files: 1001 units at 30000 are one NTSC frame, 8475667200
        // ticks, and one unit at 44100 is 5760000 ticks. The sign of the value carries through,
        // and a scale of 0 gives 0 rather than a division by zero.
        int32_t scale;
        int64_t ticks;
    } cases[] = {
        {600, 600, kTicksPerSecond}, {1001, 30000, 8475667200},   {1, 48000, 5292000},
        {1, 44100, 5760000},         {-25, 25, -kTicksPerSecond}, {7, 0, 0},
        {1, 7, 36288000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TickTime::FromTimeScale(c.value, c.scale), c.ticks) << c.value << "/" << c.scale;
}

TEST(PixelAspectRatio, TermsAreKeptAndReducedOnRequest)
{
    const struct
    {
        PixelAspectRatio ratio;
        uint32_t num;
        uint32_t den;
        // Terms after division by their common factor: 648:720 shares 72 and becomes 9:10. Pairs
        // with a zero term come back unchanged, and so does 0x80000000:2, even though both of its
        // terms are even.
        uint32_t reducedNum;
        uint32_t reducedDen;
        // A zero denominator gives 0.0, so 5:0 never turns into infinity.
        double value;
    } cases[] = {
        {kPixelAspectRatio_DVNTSC, 648, 720, 9, 10, 0.9},
        {kPixelAspectRatio_DVNTSCWide, 6, 5, 6, 5, 1.2},
        {kPixelAspectRatio_DVPAL, 768, 720, 16, 15, 768.0 / 720.0},
        {kPixelAspectRatio_DVPALWide, 64, 45, 64, 45, 64.0 / 45.0},
        {kPixelAspectRatio_Square, 1, 1, 1, 1, 1.0},
        {kPixelAspectRatio_Unknown, 0, 0, 0, 0, 0.0},
        {PixelAspectRatio(32, 24), 32, 24, 4, 3, 32.0 / 24.0},
        {PixelAspectRatio(1920, 1440), 1920, 1440, 4, 3, 1920.0 / 1440.0},
        {PixelAspectRatio(0, 2), 0, 2, 0, 2, 0.0},
        {PixelAspectRatio(5, 0), 5, 0, 5, 0, 0.0},
        {PixelAspectRatio(0x80000000u, 2), 0x80000000u, 2, 0x80000000u, 2, 1073741824.0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.ratio.GetNumerator(), c.num);
        EXPECT_EQ(c.ratio.GetDenominator(), c.den);
        // Equality compares terms, so this demands the exact reduced pair and not merely an equal
        // value.
        EXPECT_EQ(c.ratio.Reduced(), PixelAspectRatio(c.reducedNum, c.reducedDen)) << c.num << ":" << c.den;
        EXPECT_DOUBLE_EQ(c.ratio.AsDouble(), c.value) << c.num << ":" << c.den;
    }
    EXPECT_NE(PixelAspectRatio(648, 720), PixelAspectRatio(9, 10)); // equality is on the terms
    EXPECT_EQ(PixelAspectRatio(), kPixelAspectRatio_Unknown);
}
