// Timecode text of tick times, the displays chosen for frame rates, aspect-term normalising and the MPEG
// sequence-header search.
#include "import/FrameRateRules.h"
#include "import/PixelAspectRules.h"
#include "tarncore/Strings.h"
#include "tarnmediatypes/Timecode.h"

#include <gtest/gtest.h>

namespace
{
using namespace tarnmediatypes;

TEST(TimecodeText, DisplaysFollowTheFrameRate)
{
    struct Case
    {
        FrameRate rate;
        bool drop;
        TimeDisplay display;
    };
    const Case cases[] = {
        {kFrameRate_23976, false, kTimeDisplay_24Timecode},
        {kFrameRate_24, true, kTimeDisplay_24Timecode},
        {kFrameRate_VideoPAL, true, kTimeDisplay_25Timecode},
        {kFrameRate_VideoNTSC, false, kTimeDisplay_30Timecode},
        {kFrameRate_VideoNTSC, true, kTimeDisplay_30DropTimecode},
        {kFrameRate_30, true, kTimeDisplay_30DropTimecode},
        {kFrameRate_VideoPAL_HD, false, kTimeDisplay_50Timecode},
        {kFrameRate_VideoNTSC_HD, true, kTimeDisplay_60DropTimecode},
        {kFrameRate_60, false, kTimeDisplay_60Timecode},
        {FrameRate::FromRatio(15, 1), false, kTimeDisplay_30Timecode},
        {kFrameRate_Zero, false, kTimeDisplay_30Timecode},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetTimeDisplayForFrameRate(c.rate, c.drop, false, kTimeDisplay_30Timecode, false),
                  c.display)
            << c.rate.GetTicksPerFrame();
    EXPECT_EQ(int(kTimeDisplay_30Timecode), 102);
}

TEST(TimecodeText, FramesAreCountedInTheDisplaysBase)
{
    struct Case
    {
        int64_t frame;
        FrameRate rate;
        TimeDisplay display;
        const char* text;
    };
    const Case cases[] = {
        {90000, kFrameRate_VideoPAL, kTimeDisplay_25Timecode, "01:00:00:00"},
        {107892, kFrameRate_VideoNTSC, kTimeDisplay_30DropTimecode, "01:00:00;00"},
        {108000, kFrameRate_VideoNTSC, kTimeDisplay_30Timecode, "01:00:00:00"},
        {1800, kFrameRate_VideoNTSC, kTimeDisplay_30DropTimecode, "00:01:00;02"},
        {17982, kFrameRate_VideoNTSC, kTimeDisplay_30DropTimecode, "00:10:00;00"},
        {1799, kFrameRate_VideoNTSC, kTimeDisplay_30DropTimecode, "00:00:59;29"},
        {215784, kFrameRate_VideoNTSC_HD, kTimeDisplay_60DropTimecode, "01:00:00;00"},
        {86400, kFrameRate_23976, kTimeDisplay_24Timecode, "01:00:00:00"},
        {0, kFrameRate_30, kTimeDisplay_30Timecode, "00:00:00:00"},
        {-1, kFrameRate_VideoPAL, kTimeDisplay_25Timecode, "-00:00:00:01"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarncore::utility::UTF16to8(
                      TimeToTimecode(TickTime::FromFrame(c.frame, c.rate), c.rate, c.display)),
                  c.text)
            << c.frame;
}

TEST(AspectTerms, KnownSpellingsAreReplacedOthersReduced)
{
    struct Case
    {
        uint32_t n, d, wantN, wantD;
    };
    const Case cases[] = {
        {10, 11, 648, 720},
        {59, 54, 768, 720},
        {40, 33, 6, 5},
        {118, 81, 64, 45},
        {4, 3, 4, 3},
        {32, 24, 4, 3},
        {0, 5, 0, 5},
        {5, 0, 5, 0},
        {0xFFFFFFFE, 0x7FFFFFFF, 2, 1},
        {0x80000000, 0x40000000, 2, 1},
        {65536, 3, 21845, 1},
        {1000003, 1000000, 0, 0},
    };
    for (const Case& c : cases)
    {
        uint32_t n = c.n, d = c.d;
        QTSpecific::NormalizeAspectTerms(n, d);
        if (c.n == 1000003)
        {
            // No exact form fits: the closest ratio whose terms both fit.
            EXPECT_LE(n, 32767u);
            EXPECT_LE(d, 32767u);
            EXPECT_NEAR(double(n) / d, 1.000003, 1e-5);
            continue;
        }
        EXPECT_EQ(n, c.wantN) << c.n << ":" << c.d;
        EXPECT_EQ(d, c.wantD) << c.n << ":" << c.d;
    }
}

TEST(MpegSequenceHeader, FrameRateCodeIsReadOnlyWhenTheHeaderIsWhole)
{
    const uint8_t whole[] = {0xAA, 0x00, 0x00, 0x01, 0xB3, 0x16, 0x00, 0xF0, 0x13, 0xFF};
    EXPECT_EQ(QTSpecific::FindMpegFrameRateCode(whole, sizeof whole), 3);
    // Seven bytes after the start code's first byte: the rate byte is missing.
    EXPECT_EQ(QTSpecific::FindMpegFrameRateCode(whole, 8), 0);
    EXPECT_EQ(QTSpecific::FindMpegFrameRateCode(whole, 9), 3);
    const uint8_t none[] = {0x00, 0x00, 0x01, 0xB5, 0x00, 0x00, 0x01, 0x00, 0x13};
    EXPECT_EQ(QTSpecific::FindMpegFrameRateCode(none, sizeof none), 0);
    EXPECT_EQ(QTSpecific::FindMpegFrameRateCode(none, 0), 0);
}

TEST(FrameRounding, DurationsRoundToTheNearestWholeFrame)
{
    EXPECT_EQ(QTSpecific::RoundToWholeFrames(1502, 100), 1500);
    EXPECT_EQ(QTSpecific::RoundToWholeFrames(1550, 100), 1600);
    EXPECT_EQ(QTSpecific::RoundToWholeFrames(1549, 100), 1500);
    EXPECT_EQ(QTSpecific::RoundToWholeFrames(0, 1001), 0);
}
} // namespace
