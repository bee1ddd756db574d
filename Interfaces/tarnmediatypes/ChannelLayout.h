#pragma once
// Audio channel layouts: the order of the channels in an interleaved or planar block, their unlocalised
// descriptions (the texts clients send to name a layout) and the remapping from one order to another.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnmediatypes
{
// What one channel carries. The values are those of the sound descriptions' channel layouts, so a label can
// be written into a file as it is.
enum class ChannelLabel : uint32_t
{
    Left = 1,
    Right = 2,
    Center = 3,
    LFE = 4,
    LeftSurround = 5,
    RightSurround = 6,
    LeftTotal = 38,
    RightTotal = 39,
    Mono = 42,
    Discrete0 = 0x10000, // discrete channel i is Discrete0 + i
};

// The named layouts; two layouts with the same channel order may still be different layouts (standard and
// broadcast 5.1).
enum class ChannelLayoutKind : uint32_t
{
    Mono,
    Stereo,
    Standard51,  // L R C LFE Ls Rs
    Legacy51,    // L R Ls Rs C LFE
    LCRLsRsLFE,  // L C R Ls Rs LFE
    Broadcast51, // L R C LFE Ls Rs
    SmpteDtv,    // L R C LFE Ls Rs Lt Rt
    Multichannel // n discrete channels
};

class ChannelLayout
{
public:
    ChannelLayout() = default;
    ChannelLayout(ChannelLayoutKind kind, std::vector<ChannelLabel> labels)
        : mKind(kind), mLabels(std::move(labels))
    {
    }

    ChannelLayoutKind GetKind() const { return mKind; }
    size_t GetChannelCount() const { return mLabels.size(); }
    const std::vector<ChannelLabel>& GetLabels() const { return mLabels; }
    // The label of channel i; ChannelLabel(0) past the end.
    ChannelLabel GetLabel(size_t i) const { return i < mLabels.size() ? mLabels[i] : ChannelLabel(0); }

    bool operator==(const ChannelLayout& o) const { return mKind == o.mKind && mLabels == o.mLabels; }
    bool operator!=(const ChannelLayout& o) const { return !(*this == o); }

private:
    ChannelLayoutKind mKind = ChannelLayoutKind::Multichannel;
    std::vector<ChannelLabel> mLabels;
};

ChannelLayout CreateMonoChannelLayout();
ChannelLayout CreateStereoChannelLayout();
ChannelLayout Create51ChannelLayout();
ChannelLayout CreateLegacy51ChannelLayout();
ChannelLayout Create_L_C_R_Ls_Rs_LFE_ChannelLayout();
ChannelLayout CreateBroadcast51ChannelLayout();
ChannelLayout CreateSmpteDtvChannelLayout();
// n discrete channels, labelled discrete 0 to n-1 (n 0 gives an empty layout).
ChannelLayout CreateMultichannelLayout(uint32_t channelCount);

// The layout's description in UTF-16, the same in every language; every layout above has its own text.
std::u16string AudioChannelLayoutDescriptionUnlocalized(const ChannelLayout& layout);

// For each channel of `to`, in order, the position of the channel with the same label in `from`; -1 for a
// channel `from` does not have.
std::vector<int32_t> RemapChannelOrdering(const ChannelLayout& from, const ChannelLayout& to);
} // namespace tarnmediatypes
