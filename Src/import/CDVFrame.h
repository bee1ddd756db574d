#pragma once
// A view over one DV frame's bytes that reads and writes the packs of its VAUX and subcode areas.
#include <cstdint>

class CDVFrame
{
public:
    // The bytes stay the caller's. `size` is the frame's true byte count; 0 takes the sequence count from
    // the header's DSF bit. A view never reaches past `size` bytes: sequences that do not fit whole are
    // not read, so a buffer shorter than one DIF sequence has none.
    CDVFrame(uint8_t* data, uint32_t size);
    virtual ~CDVFrame() = default;

    static constexpr uint32_t kSequenceBytes = 12000;
    static constexpr int kVauxPacks = 45;
    static constexpr int kSubcodeSlots = 12;

    enum Area
    {
        kVAUX,
        kSubcode,
    };

    int SequenceCount() const { return mSequences; }
    // The DSF bit of the header block: set for the 625-line system.
    bool Is625Line() const;

    // Pack n of sequence `sequence`: PC0 as the type, PC1..PC4 as one value with PC1 lowest. False (and the
    // outputs untouched) when the pack is outside the frame.
    bool ReadPack(Area area, int sequence, int n, uint8_t& outType, uint32_t& outData) const;
    bool WritePack(Area area, int sequence, int n, uint8_t type, uint32_t data);

    int GetDisplayMode(int& outMode) const;
    int SetDisplayMode(int mode);
    void WritePulldownPack(int frameIndex, bool advanced);
    bool GetPulldown(bool& outAdvanced) const;
    int32_t GetPulldownStartIndex() const;
    int GetTimecode(bool lenient, bool& outColorFrame, bool& outDropFrame, int& outHours, int& outMinutes,
                    int& outSeconds, int& outFrames);
    int GetRecordTime(int& outHours, int& outMinutes, int& outSeconds);
    int GetRecordDate(int& outDay, int& outMonth, int& outYear);

private:
    uint8_t* PackAddress(Area area, int sequence, int n) const;
    // The source-control and pulldown packs sit at different places in odd and even sequences.
    static int SourceControlPack(int sequence) { return sequence % 2 ? 1 : 40; }
    static int PulldownPack(int sequence) { return sequence % 2 ? 4 : 43; }

    struct TimecodeVote
    {
        int hours, minutes, seconds, frames, count;
        uint8_t dropFrame;
    };
    struct TimeVote
    {
        int hours, minutes, seconds, count;
    };
    struct DateVote
    {
        int day, month, year, count;
    };

    uint8_t* mData;
    uint32_t mSize;
    int mSequences = 0;
    TimecodeVote mTimecodeVotes[25];
    TimeVote mTimeVotes[10];
    DateVote mDateVotes[10];
};
