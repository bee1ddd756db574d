// DV frames made by ffmpeg's DV encoder, read and patched pack by pack: sequence counts, display modes,
// pulldown packs, and the votes over time-code, recording-date and recording-time packs.
#include "MovieFixtures.h"

#include "import/CDVFrame.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace
{
using namespace ImportTest;

// The first frame of a raw DV stream that ffmpeg encodes from its test picture.
std::vector<uint8_t> EncodeDVFrame(const TempDir& folder, bool pal, const char* aspect = "4:3")
{
    const std::string path = folder.File(pal ? "pal.dv" : "ntsc.dv");
    const std::string command =
        std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=") +
        (pal ? "720x576:rate=25" : "720x480:rate=30000/1001") + " -frames:v 1 -c:v dvvideo -pix_fmt " +
        (pal ? "yuv420p" : "yuv411p") + " -aspect " + aspect + " -f dv " + Quoted(path) + " </dev/null";
    // A failed run gives an empty frame; callers check the size or emptiness before they wrap it
    // in a CDVFrame.
    if (Run(command) != 0)
        return {};
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// PC1 goes in the lowest byte, the order in which ReadPack and WritePack carry a pack's four data
// bytes: 0x44, 0x03, 0x02, 0x01 becomes 0x01020344.
uint32_t PackData(uint8_t pc1, uint8_t pc2, uint8_t pc3, uint8_t pc4)
{
    return uint32_t(pc1) | uint32_t(pc2) << 8 | uint32_t(pc3) << 16 | uint32_t(pc4) << 24;
}

// Every byte outside the listed 5-byte packs is the same in both frames.
void ExpectOnlyPacksChanged(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                            const std::vector<size_t>& packOffsets)
{
    ASSERT_EQ(before.size(), after.size());
    std::vector<bool> inPack(before.size(), false);
    // Masks whole packs, type byte included. Each offset must leave five bytes inside the frame,
    // as VauxOffset does for packs 0 to 44 of a sequence the frame has.
    for (size_t offset : packOffsets)
        for (size_t i = 0; i < 5; ++i)
            inPack[offset + i] = true;
    size_t differing = 0;
    for (size_t i = 0; i < before.size(); ++i)
        if (!inPack[i] && before[i] != after[i])
            ++differing;
    EXPECT_EQ(differing, 0u);
}

size_t VauxOffset(int sequence, int pack)
{
    // A sequence is 12000 bytes of 80-byte blocks. Three blocks (240 bytes) come before the VAUX
    // blocks, each of which has a 3-byte ID and then 15 packs of 5 bytes. Pack 40 of sequence 0 is
    // in the third block: 240 + 160 + 3 + 50 = 453.
    return size_t(12000 * sequence + 240 + 80 * (pack / 15) + 3 + 5 * (pack % 15));
}

TEST(DVFrame, SequenceCountComesFromTheSizeOrTheHeader)
{
    TempDir folder;
    std::vector<uint8_t> ntsc = EncodeDVFrame(folder, false);
    std::vector<uint8_t> pal = EncodeDVFrame(folder, true);
    ASSERT_EQ(ntsc.size(), 120000u);
    ASSERT_EQ(pal.size(), 144000u);
    EXPECT_EQ(CDVFrame(ntsc.data(), 120000).SequenceCount(), 10);
    EXPECT_EQ(CDVFrame(pal.data(), 144000).SequenceCount(), 12);
    // A size of 0 says nothing about the length, so the count has to come from the frame's own
    // header.
    EXPECT_EQ(CDVFrame(ntsc.data(), 0).SequenceCount(), 10);
    EXPECT_EQ(CDVFrame(pal.data(), 0).SequenceCount(), 12);
    EXPECT_FALSE(CDVFrame(ntsc.data(), 120000).Is625Line());
    EXPECT_TRUE(CDVFrame(pal.data(), 144000).Is625Line());
    // A sample shorter than one DIF sequence has no packs to read.
    CDVFrame shortFrame(pal.data(), 11999);
    // One byte short of 12000, so not even one whole sequence fits, although the PAL header is
    // there to read.
    EXPECT_EQ(shortFrame.SequenceCount(), 0);
    // The odd start value shows that a failed GetDisplayMode leaves its output alone.
    int mode = -7;
    EXPECT_EQ(shortFrame.GetDisplayMode(mode), -1);
    EXPECT_EQ(mode, -7);
    uint8_t type = 0;
    uint32_t data = 0;
    EXPECT_FALSE(shortFrame.ReadPack(CDVFrame::kVAUX, 0, 1, type, data));
    // Three VAUX blocks of 15 packs make 45, numbered 0 to 44, so pack 45 is the first one out of
    // range even in a full frame.
    EXPECT_FALSE(CDVFrame(pal.data(), 144000).ReadPack(CDVFrame::kVAUX, 0, 45, type, data));
}

TEST(DVFrame, ReadsTheEncodersSourceControlPackAsTheDisplayMode)
{
    TempDir folder;
    struct Case
    {
        bool pal;
        const char* aspect;
        int mode;
    };
    for (const Case& c :
         {Case{false, "4:3", 0}, Case{false, "16:9", 2}, Case{true, "4:3", 0}, Case{true, "16:9", 2}})
    {
        SCOPED_TRACE(std::string(c.pal ? "PAL " : "NTSC ") + c.aspect);
        std::vector<uint8_t> frame = EncodeDVFrame(folder, c.pal, c.aspect);
        ASSERT_FALSE(frame.empty());
        CDVFrame view(frame.data(), uint32_t(frame.size()));
        uint8_t type = 0;
        uint32_t data = 0;
        // The source control pack sits at pack 1 in odd sequences and pack 40 in even ones; one of
        // each is read here, and the tests below rely on both places.
        ASSERT_TRUE(view.ReadPack(CDVFrame::kVAUX, 1, 1, type, data));
        EXPECT_EQ(type, 0x61);
        ASSERT_TRUE(view.ReadPack(CDVFrame::kVAUX, 0, 40, type, data));
        EXPECT_EQ(type, 0x61);
        int mode = -1;
        EXPECT_EQ(view.GetDisplayMode(mode), 0);
        EXPECT_EQ(mode, c.mode);
    }
}

TEST(DVFrame, SetDisplayModeChangesOnlyTheSourceControlBits)
{
    TempDir folder;
    std::vector<uint8_t> before = EncodeDVFrame(folder, true);
    ASSERT_EQ(before.size(), 144000u);
    std::vector<uint8_t> after = before;
    CDVFrame view(after.data(), uint32_t(after.size()));
    // Mode 5 is refused before anything is written: the frame must still equal its copy byte for
    // byte.
    EXPECT_EQ(view.SetDisplayMode(5), -1);
    EXPECT_EQ(after, before);
    ASSERT_EQ(view.SetDisplayMode(2), 0);
    std::vector<size_t> offsets;
    for (int s = 0; s < 12; ++s)
    {
        const int pack = s % 2 ? 1 : 40;
        offsets.push_back(VauxOffset(s, pack));
        uint8_t type = 0;
        uint32_t data = 0, old = 0;
        ASSERT_TRUE(view.ReadPack(CDVFrame::kVAUX, s, pack, type, data));
        EXPECT_EQ(type, 0x61);
        EXPECT_EQ((data >> 8) & 0x07, 7u);  // DISP 7: 16:9 full format, 625 lines
        EXPECT_EQ((data >> 16) & 0x03, 1u); // BCSYS 1
        CDVFrame original(before.data(), uint32_t(before.size()));
        ASSERT_TRUE(original.ReadPack(CDVFrame::kVAUX, s, pack, type, old));
        // With the DISP bits of PC2 and the BCSYS bits of PC3 masked out, the rest of each pack
        // must be as the encoder wrote it.
        EXPECT_EQ(data & ~(0x07u << 8) & ~(0x03u << 16), old & ~(0x07u << 8) & ~(0x03u << 16));
    }
    ExpectOnlyPacksChanged(before, after, offsets);
    int mode = -1;
    EXPECT_EQ(view.GetDisplayMode(mode), 0);
    EXPECT_EQ(mode, 2);
}

TEST(DVFrame, DisplayModeIsTheModeWithMostVotes)
{
    TempDir folder;
    std::vector<uint8_t> frame = EncodeDVFrame(folder, false);
    ASSERT_EQ(frame.size(), 120000u);
    CDVFrame view(frame.data(), 120000);
    // DISP 2 in six sequences and DISP 0 in four, BCSYS 0.
    for (int s = 0; s < 10; ++s)
        ASSERT_TRUE(view.WritePack(CDVFrame::kVAUX, s, s % 2 ? 1 : 40, 0x61,
                                   PackData(0x3F, uint8_t(0xC8 | (s < 6 ? 2 : 0)), 0xFC, 0xFF)));
    // Sequences 0 to 5 carry 0xCA in PC2 and 6 to 9 carry 0xC8, so mode 2 wins by six votes to
    // four. The last sequence says 0, so a reader that simply kept the last value would fail.
    int mode = -1;
    EXPECT_EQ(view.GetDisplayMode(mode), 0);
    EXPECT_EQ(mode, 2);
}

TEST(DVFrame, PulldownPackIsWrittenInEverySequenceAndReadBack)
{
    TempDir folder;
    std::vector<uint8_t> before = EncodeDVFrame(folder, false);
    ASSERT_EQ(before.size(), 120000u);
    {
        std::vector<uint8_t> frame = before;
        CDVFrame view(frame.data(), 120000);
        bool advanced = true;
        EXPECT_FALSE(view.GetPulldown(advanced));
        EXPECT_EQ(view.GetPulldownStartIndex(), 0);
        view.WritePulldownPack(7, false);
        std::vector<size_t> offsets;
        for (int s = 0; s < 10; ++s)
        {
            // Three packs after the source control pack: 1 + 3 in odd sequences, 40 + 3 in even
            // ones.
            const int pack = s % 2 ? 4 : 43;
            offsets.push_back(VauxOffset(s, pack));
            // Raw bytes are compared here rather than ReadPack's result, so a layout error shared
            // by the reader and writer would still show.
            const uint8_t* bytes = frame.data() + VauxOffset(s, pack);
            EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5),
                      (std::vector<uint8_t>{0x64, 0x89, 0x24, 0x02, 0xFA}));
        }
        ExpectOnlyPacksChanged(before, frame, offsets);
        EXPECT_TRUE(view.GetPulldown(advanced));
        EXPECT_FALSE(advanced);
        // Start indexes read back modulo 5, the length of the pulldown cadence in frames: 7 gives
        // 2, and 13 below gives 3.
        EXPECT_EQ(view.GetPulldownStartIndex(), 2);
    }
    std::vector<uint8_t> frame = before;
    CDVFrame view(frame.data(), 120000);
    view.WritePulldownPack(13, true);
    bool advanced = false;
    EXPECT_TRUE(view.GetPulldown(advanced));
    EXPECT_TRUE(advanced);
    EXPECT_EQ(view.GetPulldownStartIndex(), 3);
}

// Stamps every subcode slot of every sequence: slots 0, 3, 6, 9 time code; 1, 4, 7, 10 date; the rest time.
void StampSubcode(CDVFrame& view, uint32_t timecode, uint32_t date, uint32_t time)
{
    // On the 12-sequence PAL frame this makes 144 packs, 48 of each kind with the same data, so
    // each vote is unanimous.
    for (int s = 0; s < view.SequenceCount(); ++s)
        for (int slot = 0; slot < 12; ++slot)
        {
            const int kind = slot % 3;
            view.WritePack(CDVFrame::kSubcode, s, slot,
                           kind == 0   ? 0x13
                           : kind == 1 ? 0x62
                                       : 0x63,
                           kind == 0   ? timecode
                           : kind == 1 ? date
                                       : time);
        }
}

TEST(DVFrame, SubcodeVotesGiveTimecodeRecordDateAndTime)
{
    TempDir folder;
    std::vector<uint8_t> frame = EncodeDVFrame(folder, true);
    ASSERT_EQ(frame.size(), 144000u);
    struct Case
    {
        const char* name;
        uint32_t timecode, date, time;
        int result;
        bool drop;
        int h, m, s, f;
        int dateResult, day, month, year;
    };
    // The digits are BCD. In the first case 0x44 is frame 04 plus the drop-frame bit 0x40,
    // followed by seconds, minutes and hours. Two-digit years 09 and 69 must become 2009 and 2069,
    // while 95 becomes 1995.
    const Case cases[] = {
        {"drop-frame time code, 2009", PackData(0x44, 0x03, 0x02, 0x01), PackData(0xFF, 0x14, 0x07, 0x09),
         PackData(0xFF, 0x10, 0x45, 0x13), 0, true, 1, 2, 3, 4, 0, 14, 7, 2009},
        {"a 1995 tape", PackData(0x28, 0x59, 0x59, 0x23), PackData(0xFF, 0x31, 0x12, 0x95),
         PackData(0xFF, 0x10, 0x45, 0x13), 0, false, 23, 59, 59, 28, 0, 31, 12, 1995},
        {"2069 is still this century", PackData(0x01, 0x00, 0x00, 0x00), PackData(0xFF, 0x01, 0x01, 0x69),
         PackData(0xFF, 0x10, 0x45, 0x13), 0, false, 0, 0, 0, 1, 0, 1, 1, 2069},
        {"all zero time code", PackData(0x00, 0x00, 0x00, 0x00), PackData(0xFF, 0x3F, 0x1F, 0xFF),
         PackData(0xFF, 0x10, 0x45, 0x13), -1, false, 0, 0, 0, 0, -1, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case also keeps `frame` as ffmpeg wrote it for the check after the
        // loop.
        std::vector<uint8_t> copy = frame;
        CDVFrame view(copy.data(), uint32_t(copy.size()));
        StampSubcode(view, c.timecode, c.date, c.time);
        bool colour = true, drop = !c.drop;
        int h = -1, m = -1, s = -1, f = -1;
        EXPECT_EQ(view.GetTimecode(false, colour, drop, h, m, s, f), c.result);
        if (c.result == 0)
        {
            EXPECT_EQ(drop, c.drop);
            EXPECT_EQ(std::vector<int>({h, m, s, f}), std::vector<int>({c.h, c.m, c.s, c.f}));
        }
        int day = 0, month = 0, year = 0;
        EXPECT_EQ(view.GetRecordDate(day, month, year), c.dateResult);
        if (c.dateResult == 0)
        {
            EXPECT_EQ(std::vector<int>({day, month, year}), std::vector<int>({c.day, c.month, c.year}));
        }
        // The time is expected in every case, even where time code and date both fail, so the
        // three votes must not depend on each other.
        int rh = 0, rm = 0, rs = 0;
        EXPECT_EQ(view.GetRecordTime(rh, rm, rs), 0);
        EXPECT_EQ(std::vector<int>({rh, rm, rs}), std::vector<int>({13, 45, 10}));
    }
    // The muxer's own frame starts at 00:00:00:00, which is no time code.
    CDVFrame plain(frame.data(), uint32_t(frame.size()));
    bool colour = false, drop = false;
    int h = 0, m = 0, s = 0, f = 0;
    EXPECT_EQ(plain.GetTimecode(false, colour, drop, h, m, s, f), -1);
}

TEST(DVFrame, TimecodeNeedsAClearMajority)
{
    TempDir folder;
    std::vector<uint8_t> frame = EncodeDVFrame(folder, false);
    ASSERT_EQ(frame.size(), 120000u);
    CDVFrame view(frame.data(), 120000);
    // 120 time-code packs: 60 of one value, 60 of another: no value has more than 60 percent.
    for (int s = 0; s < 10; ++s)
        for (int slot = 0; slot < 12; ++slot)
            view.WritePack(CDVFrame::kSubcode, s, slot, 0x13,
                           s < 5 ? PackData(0x01, 0x00, 0x00, 0x01) : PackData(0x02, 0x00, 0x00, 0x01));
    // 60 of 120 is just 50 percent, so the strict call fails. With the first argument true the tie
    // is accepted, and frame 1, the value in sequences 0 to 4, comes back.
    bool colour = false, drop = false;
    int h = 0, m = 0, sec = 0, f = 0;
    EXPECT_EQ(view.GetTimecode(false, colour, drop, h, m, sec, f), -1);
    EXPECT_EQ(view.GetTimecode(true, colour, drop, h, m, sec, f), 0);
    EXPECT_EQ(f, 1);
}
} // namespace
