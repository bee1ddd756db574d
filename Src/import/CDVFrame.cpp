/*
 * Finds, decodes and patches the five-byte packs inside a DV frame's DIF sequences. PackAddress
 * turns an area, sequence and slot into a bounds-checked pointer, and ReadPack and WritePack build
 * on it for the rest of the class. Because a frame repeats its packs, the display mode, timecode
 * and recording time and date are decided by vote over the copies, whereas pulldown takes the
 * first matching pack. The vote tables are members that each such call clears and refills, so one
 * view must not serve two of these calls at the same time. The int-returning getters answer 0 for
 * success and -1 for failure.
 */
#include "import/CDVFrame.h"

#include <cstring>

namespace
{
// A sequence of 12000 bytes is 150 blocks of this size.
constexpr uint32_t kBlockBytes = 80;
constexpr uint32_t kHeaderSequencesDSF = 12;
constexpr uint32_t kHeaderSequences = 10;

constexpr uint8_t kPackTimecode = 0x13;
constexpr uint8_t kPackSourceControl = 0x61;
constexpr uint8_t kPackRecordDate = 0x62;
constexpr uint8_t kPackRecordTime = 0x63;
constexpr uint8_t kPackPulldown = 0x64;

uint8_t Byte(uint32_t data, int index)
{
    return uint8_t(data >> (8 * index));
}

// The mask strips flag bits that share the byte with the tens digit: 0xD9 with mask 0x03 gives 9 +
// 10 * 1 = 19.
int Bcd(uint8_t value, uint8_t tensMask)
{
    return (value & 0x0F) + 10 * ((value >> 4) & tensMask);
}

// Display modes by (BCSYS, DISP); -1 counts for nothing.
int ModeOf(int bcsys, int disp)
{
    // SetDisplayMode writes pairs that this table maps back to the same mode, so the two must
    // change together. DISP 1 is mode 1 under BCSYS 0 but mode 3 under BCSYS 1. Callers mask disp
    // to three bits, which keeps it inside the row.
    static const int kModes[2][8] = {{0, 1, 2, -1, -1, -1, -1, -1}, {0, 3, 3, 1, 1, 1, 4, 2}};
    if (bcsys > 1)
        return -1;
    return kModes[bcsys][disp];
}

// Integer test that `count` is more than `percent` of `total`.
bool MoreThanPercent(int count, int total, int percent)
{
    // Strict, unlike AtLeastPercent: 72 of 120 isn't more than 60 percent, but 73 is.
    return count * 100 > total * percent;
}
bool AtLeastPercent(int count, int total, int percent)
{
    return count * 100 >= total * percent;
}

// Record time and date votes: three values and a count. A ballot joins the vote for the same values, or takes
// the first free one (a full table drops it).
template <class Vote, size_t N> void CastVote(Vote (&votes)[N], int a, int b, int c)
{
    for (Vote& vote : votes)
    {
        // Binds by position, so a vote type needs exactly four members with the count last.
        auto& [x, y, z, count] = vote;
        // Entries fill from the front without gaps, so reaching a free one proves that the values
        // have no vote yet.
        if (count == 0)
        {
            vote = {a, b, c, 1};
            return;
        }
        if (x == a && y == b && z == c)
        {
            ++count;
            return;
        }
    }
}

// The vote with the most ballots, when it has at least two and at least a fifth of them; else null.
template <class Vote, size_t N> const Vote* WinningVote(const Vote (&votes)[N], int total)
{
    // The strict comparison lets the earliest entry win a tie. The total includes ballots that a
    // full table dropped, so the fifth is measured against all the ballots cast: 6 of 30 passes, 5
    // of 30 doesn't.
    const Vote* winner = nullptr;
    for (const Vote& vote : votes)
        if (vote.count > 0 && (!winner || vote.count > winner->count))
            winner = &vote;
    if (!winner || winner->count < 2 || !AtLeastPercent(winner->count, total, 20))
        return nullptr;
    return winner;
}
} // namespace

// Null data leaves the sequence count at 0, so the loops over sequences do nothing. A given size
// is rounded down to whole sequences: 130000 bytes give 10. With size 0 the caller must provide
// the full frame that the header implies, 120000 or 144000 bytes.
CDVFrame::CDVFrame(uint8_t* data, uint32_t size) : mData(data), mSize(size)
{
    std::memset(mTimecodeVotes, 0, sizeof mTimecodeVotes);
    std::memset(mTimeVotes, 0, sizeof mTimeVotes);
    std::memset(mDateVotes, 0, sizeof mDateVotes);
    if (!mData)
        return;
    if (mSize != 0)
        mSequences = int(mSize / kSequenceBytes);
    else
    {
        // Must run while mSize is still 0, the value that lets Is625Line read the header of a
        // frame of undeclared size.
        uint32_t sequences = Is625Line() ? kHeaderSequencesDSF : kHeaderSequences;
        mSequences = int(sequences);
        mSize = sequences * kSequenceBytes;
    }
}

bool CDVFrame::Is625Line() const
{
    return mData && (mSize == 0 || mSize > 3) && (mData[3] & 0x80) != 0;
}

uint8_t* CDVFrame::PackAddress(Area area, int sequence, int n) const
{
    if (!mData || sequence < 0 || sequence >= mSequences)
        return nullptr;
    uint32_t offset = kSequenceBytes * uint32_t(sequence);
    if (area == kVAUX)
    {
        if (n < 0 || n >= kVauxPacks)
            return nullptr;
        // VAUX packs start at block 3, 15 to a block, after 3 leading bytes. Pack 40 lies in the
        // third of these blocks: 240 + 160 + 3 + 5 * 10 = 453 bytes into the sequence.
        offset += 3 * kBlockBytes + kBlockBytes * uint32_t(n / 15) + 3 + 5 * uint32_t(n % 15);
    }
    else
    {
        if (n < 0 || n >= kSubcodeSlots)
            return nullptr;
        // Subcode slots lie in blocks 1 and 2, six to a block and 8 bytes apart, the first pack 6
        // bytes in. Slot 7 is at 160 + 6 + 8 = 174.
        offset += (n < 6 ? kBlockBytes : 2 * kBlockBytes) + 6 + 8 * uint32_t(n % 6);
    }
    if (offset + 5 > mSize)
        return nullptr;
    return mData + offset;
}

bool CDVFrame::ReadPack(Area area, int sequence, int n, uint8_t& outType, uint32_t& outData) const
{
    const uint8_t* pack = PackAddress(area, sequence, n);
    if (!pack)
        return false;
    outType = pack[0];
    // Assembled by shifts, so the value is the same on any host byte order.
    outData = uint32_t(pack[1]) | uint32_t(pack[2]) << 8 | uint32_t(pack[3]) << 16 | uint32_t(pack[4]) << 24;
    return true;
}

// Writes straight into the caller's buffer.
bool CDVFrame::WritePack(Area area, int sequence, int n, uint8_t type, uint32_t data)
{
    uint8_t* pack = PackAddress(area, sequence, n);
    if (!pack)
        return false;
    pack[0] = type;
    for (int i = 0; i < 4; ++i)
        pack[1 + i] = Byte(data, i);
    return true;
}

// Each sequence casts at most one vote, from its fixed source-control slot; a slot holding another
// pack type casts none. On a tie the lowest mode number wins. outMode is untouched on failure.
int CDVFrame::GetDisplayMode(int& outMode) const
{
    int votes[5] = {};
    for (int s = 0; s < mSequences; ++s)
    {
        uint8_t type = 0;
        uint32_t data = 0;
        if (!ReadPack(kVAUX, s, SourceControlPack(s), type, data) || type != kPackSourceControl)
            continue;
        int mode = ModeOf(Byte(data, 2) & 0x03, Byte(data, 1) & 0x07);
        if (mode >= 0)
            ++votes[mode];
    }
    int best = -1;
    for (int mode = 0; mode < 5; ++mode)
        if (votes[mode] > 0 && (best < 0 || votes[mode] > votes[best]))
            best = mode;
    if (best < 0)
        return -1;
    outMode = best;
    return 0;
}

// Fails just for a mode outside 0 to 4. A result of 0 doesn't tell whether a source-control pack
// was there to patch.
int CDVFrame::SetDisplayMode(int mode)
{
    if (mode < 0 || mode > 4)
        return -1;
    const int dsf = Is625Line() ? 1 : 0;
    // A BCSYS of -1 means the mode exists in both systems and takes the frame's own. Mode 2 is
    // written as DISP 2 in a 525-line frame and as DISP 7 in a 625-line one.
    static const int kDisp[5] = {0, 1, 2, 1, 6};
    static const int kBcsys[5] = {-1, 0, -1, 1, 1};
    int disp = (mode == 2 && dsf) ? 7 : kDisp[mode];
    int bcsys = kBcsys[mode] < 0 ? dsf : kBcsys[mode];
    for (int s = 0; s < mSequences; ++s)
    {
        uint8_t type = 0;
        uint32_t data = 0;
        if (!ReadPack(kVAUX, s, SourceControlPack(s), type, data) || type != kPackSourceControl)
            continue;
        // Replaces the DISP bits of PC2 and the BCSYS bits of PC3 and keeps all the others, which
        // carry unrelated settings.
        data = (data & ~(uint32_t(0x07) << 8)) | uint32_t(disp) << 8;
        data = (data & ~(uint32_t(0x03) << 16)) | uint32_t(bcsys) << 16;
        WritePack(kVAUX, s, SourceControlPack(s), kPackSourceControl, data);
    }
    return 0;
}

// Overwrites the pulldown slot of each sequence, whatever pack it held before. Frame 7 with
// advanced set gives r = 2, PC1 = 0xC9, PC2 = 0x24, PC3 = 2 and PC4 = 0xEF ^ 0x55 = 0xBA.
void CDVFrame::WritePulldownPack(int frameIndex, bool advanced)
{
    static const uint8_t kCadence[5] = {2, 2, 1, 1, 2};
    // The remainder of a negative number is negative in C++; adding 5 brings it into 0 to 4, so -1
    // gives 4.
    const int r = ((frameIndex % 5) + 5) % 5;
    const uint8_t pc1 =
        uint8_t(0x80 | (advanced ? 0x40 : 0) | ((frameIndex & 1) ? 0x08 : 0x04) | kCadence[r]);
    const uint8_t pc2 = 0x24;
    const uint8_t pc3 = uint8_t(r);
    const uint8_t pc4 = uint8_t(((pc1 + pc2 + pc3) & 0xFF) ^ 0x55);
    const uint32_t data = uint32_t(pc1) | uint32_t(pc2) << 8 | uint32_t(pc3) << 16 | uint32_t(pc4) << 24;
    for (int s = 0; s < mSequences; ++s)
        WritePack(kVAUX, s, PulldownPack(s), kPackPulldown, data);
}

// Searches every VAUX slot, not just the ones WritePulldownPack uses, and stops at the first
// match. The top four bits of PC1 tell advanced (0xC) from plain (0x8); the low four vary from
// frame to frame and are ignored.
bool CDVFrame::GetPulldown(bool& outAdvanced) const
{
    for (int s = 0; s < mSequences; ++s)
        for (int n = 0; n < kVauxPacks; ++n)
        {
            uint8_t type = 0;
            uint32_t data = 0;
            if (!ReadPack(kVAUX, s, n, type, data) || type != kPackPulldown || Byte(data, 1) != 0x24)
                continue;
            const uint8_t high = Byte(data, 0) >> 4;
            if (high == 0xC || high == 0x8)
            {
                outAdvanced = high == 0xC;
                return true;
            }
        }
    return false;
}

// Uses the same tests and order as GetPulldown, so both answer from the same pack. A 0 can be a
// real index or mean that no pack was found; GetPulldown tells which.
int32_t CDVFrame::GetPulldownStartIndex() const
{
    for (int s = 0; s < mSequences; ++s)
        for (int n = 0; n < kVauxPacks; ++n)
        {
            uint8_t type = 0;
            uint32_t data = 0;
            if (!ReadPack(kVAUX, s, n, type, data) || type != kPackPulldown || Byte(data, 1) != 0x24)
                continue;
            const uint8_t high = Byte(data, 0) >> 4;
            if (high == 0xC || high == 0x8)
                return Byte(data, 2);
        }
    return 0;
}

// The strict vote needs more than 10 ballots and more than 60 percent of them, the lenient one
// more than 2 and more than 20 percent. Outputs may be written even when the result is -1, so use
// them on 0 alone.
int CDVFrame::GetTimecode(bool lenient, bool& outColorFrame, bool& outDropFrame, int& outHours,
                          int& outMinutes, int& outSeconds, int& outFrames)
{
    std::memset(mTimecodeVotes, 0, sizeof mTimecodeVotes);
    int total = 0;
    for (int s = 0; s < mSequences; ++s)
        for (int n = 0; n < kSubcodeSlots; ++n)
        {
            uint8_t type = 0;
            uint32_t data = 0;
            if (!ReadPack(kSubcode, s, n, type, data) || type != kPackTimecode)
                continue;
            ++total;
            const uint8_t pc1 = Byte(data, 0);
            const int frames = Bcd(pc1, 0x03);
            const int seconds = Bcd(Byte(data, 1), 0x07);
            const int minutes = Bcd(Byte(data, 2), 0x07);
            const int hours = Bcd(Byte(data, 3), 0x03);
            outColorFrame = (pc1 & 0x80) != 0;
            for (TimecodeVote& vote : mTimecodeVotes)
            {
                if (vote.count == 0)
                {
                    // The drop-frame flag is kept from the first ballot for a value; later ballots
                    // are matched on the four time fields.
                    vote = {hours, minutes, seconds, frames, 1, uint8_t((pc1 >> 6) & 1)};
                    break;
                }
                if (vote.hours == hours && vote.minutes == minutes && vote.seconds == seconds &&
                    vote.frames == frames)
                {
                    ++vote.count;
                    break;
                }
            }
        }
    const TimecodeVote* winner = nullptr;
    for (const TimecodeVote& vote : mTimecodeVotes)
        if (vote.count > 0 && (!winner || vote.count > winner->count))
            winner = &vote;
    if (!winner || winner->count <= (lenient ? 2 : 10) ||
        !MoreThanPercent(winner->count, total, lenient ? 20 : 60))
        return -1;
    outDropFrame = winner->dropFrame != 0;
    outHours = winner->hours;
    outMinutes = winner->minutes;
    outSeconds = winner->seconds;
    outFrames = winner->frames;
    const bool inRange =
        winner->hours <= 23 && winner->minutes <= 59 && winner->seconds <= 59 && winner->frames <= 29;
    const bool zero =
        winner->hours == 0 && winner->minutes == 0 && winner->seconds == 0 && winner->frames == 0;
    // An all-zero timecode counts as none, even when it wins the vote.
    return inRange && !zero ? 0 : -1;
}

int CDVFrame::GetRecordTime(int& outHours, int& outMinutes, int& outSeconds)
{
    // Cleared per call; leftover counts would be added to this vote.
    std::memset(mTimeVotes, 0, sizeof mTimeVotes);
    int total = 0;
    for (int s = 0; s < mSequences; ++s)
        for (int n = 0; n < kSubcodeSlots; ++n)
        {
            uint8_t type = 0;
            uint32_t data = 0;
            if (!ReadPack(kSubcode, s, n, type, data) || type != kPackRecordTime)
                continue;
            ++total;
            const int seconds = Bcd(Byte(data, 1), 0x07);
            const int minutes = Bcd(Byte(data, 2), 0x07);
            const int hours = Bcd(Byte(data, 3), 0x03);
            CastVote(mTimeVotes, hours, minutes, seconds);
        }
    const TimeVote* winner = WinningVote(mTimeVotes, total);
    if (!winner)
        return -1;
    outHours = winner->hours;
    outMinutes = winner->minutes;
    outSeconds = winner->seconds;
    return 0;
}

int CDVFrame::GetRecordDate(int& outDay, int& outMonth, int& outYear)
{
    std::memset(mDateVotes, 0, sizeof mDateVotes);
    int total = 0;
    for (int s = 0; s < mSequences; ++s)
        for (int n = 0; n < kSubcodeSlots; ++n)
        {
            uint8_t type = 0;
            uint32_t data = 0;
            if (!ReadPack(kSubcode, s, n, type, data) || type != kPackRecordDate)
                continue;
            const uint8_t pc2 = Byte(data, 1), pc3 = Byte(data, 2), pc4 = Byte(data, 3);
            // Skipped before total is raised, so these packs don't weigh against the share a
            // winner needs.
            if (pc4 == 0xFF || pc3 == 0x1F || pc2 == 0x3F)
                continue;
            ++total;
            // The masks drop the bits above each tens digit: a day byte of 0xF1 reads as 31, and a
            // month byte of 0x12 as 2 + 10 = 12.
            const int day = Bcd(pc2, 0x03);
            const int month = (pc3 & 0x0F) + ((pc3 & 0x10) ? 10 : 0);
            // Two digits of year: all four bits of the tens digit; 70 and above are the 1900s.
            const int twoDigits = 10 * ((pc4 >> 4) & 0x0F) + (pc4 & 0x0F);
            const int year = twoDigits >= 70 ? 1900 + twoDigits : 2000 + twoDigits;
            CastVote(mDateVotes, day, month, year);
        }
    const DateVote* winner = WinningVote(mDateVotes, total);
    if (!winner)
        return -1;
    outDay = winner->day;
    outMonth = winner->month;
    outYear = winner->year;
    return 0;
}
