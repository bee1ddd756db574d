// The named channel layouts and their descriptions.
#include "tarnmediatypes/ChannelLayout.h"

namespace tarnmediatypes
{
namespace
{
using L = ChannelLabel;

// Copies each char into one UTF-16 unit without decoding, which holds here because the only caller
// passes decimal digits and a fixed suffix. Multi-byte text would come out garbled.
std::u16string Widen(const std::string& text)
{
    return std::u16string(text.begin(), text.end()); // the texts are ASCII
}
} // namespace

ChannelLayout CreateMonoChannelLayout()
{
    return {ChannelLayoutKind::Mono, {L::Mono}};
}
ChannelLayout CreateStereoChannelLayout()
{
    return {ChannelLayoutKind::Stereo, {L::Left, L::Right}};
}
// The order of the labels is the order of the channels, since RemapChannelOrdering matches labels
// by position. Broadcast51 lists the same order, so the two differ only in kind and description.
ChannelLayout Create51ChannelLayout()
{
    return {ChannelLayoutKind::Standard51,
            {L::Left, L::Right, L::Center, L::LFE, L::LeftSurround, L::RightSurround}};
}
// Surrounds come before centre and LFE here. Remapping from Standard51 to this layout gives {0, 1,
// 4, 5, 2, 3}.
ChannelLayout CreateLegacy51ChannelLayout()
{
    return {ChannelLayoutKind::Legacy51,
            {L::Left, L::Right, L::LeftSurround, L::RightSurround, L::Center, L::LFE}};
}
ChannelLayout Create_L_C_R_Ls_Rs_LFE_ChannelLayout()
{
    return {ChannelLayoutKind::LCRLsRsLFE,
            {L::Left, L::Center, L::Right, L::LeftSurround, L::RightSurround, L::LFE}};
}
ChannelLayout CreateBroadcast51ChannelLayout()
{
    return {ChannelLayoutKind::Broadcast51,
            {L::Left, L::Right, L::Center, L::LFE, L::LeftSurround, L::RightSurround}};
}
ChannelLayout CreateSmpteDtvChannelLayout()
{
    return {ChannelLayoutKind::SmpteDtv,
            {L::Left, L::Right, L::Center, L::LFE, L::LeftSurround, L::RightSurround, L::LeftTotal,
             L::RightTotal}};
}
// Labels run upwards from Discrete0, so two such layouts match by index: remapping 2 channels to 4
// gives {0, 1, -1, -1}. A count of 0 gives an empty layout.
ChannelLayout CreateMultichannelLayout(uint32_t channelCount)
{
    std::vector<ChannelLabel> labels;
    for (uint32_t i = 0; i < channelCount; ++i)
        labels.push_back(ChannelLabel(uint32_t(L::Discrete0) + i));
    return {ChannelLayoutKind::Multichannel, std::move(labels)};
}

// The texts spell out the label order by hand, so a change to a Create function's labels needs the
// same change here.
std::u16string AudioChannelLayoutDescriptionUnlocalized(const ChannelLayout& layout)
{
    switch (layout.GetKind())
    {
    case ChannelLayoutKind::Mono:
        return u"Mono";
    case ChannelLayoutKind::Stereo:
        return u"Stereo";
    case ChannelLayoutKind::Standard51:
        return u"5.1 (L R C LFE Ls Rs)";
    case ChannelLayoutKind::Legacy51:
        return u"5.1 Legacy (L R Ls Rs C LFE)";
    case ChannelLayoutKind::LCRLsRsLFE:
        return u"5.1 (L C R Ls Rs LFE)";
    case ChannelLayoutKind::Broadcast51:
        return u"5.1 Broadcast (L R C LFE Ls Rs)";
    case ChannelLayoutKind::SmpteDtv:
        return u"SMPTE DTV (L R C LFE Ls Rs Lt Rt)";
    // This kind has no fixed size, so its text is built from the channel count below.
    case ChannelLayoutKind::Multichannel:
        break;
    }
    size_t n = layout.GetChannelCount();
    return Widen(std::to_string(n) + (n == 1 ? " Channel" : " Channels"));
}

// The result has one entry per channel of the target, holding the source index to read from, or -1
// when the source lacks that label. Stereo to Standard51 gives {0, 1, -1, -1, -1, -1}. Source
// channels absent from the target are dropped without notice.
std::vector<int32_t> RemapChannelOrdering(const ChannelLayout& from, const ChannelLayout& to)
{
    std::vector<int32_t> map;
    map.reserve(to.GetChannelCount());
    for (ChannelLabel label : to.GetLabels())
    {
        int32_t position = -1;
        // The test on position ends the search at the first match, so a repeated source label
        // resolves to its lowest index.
        for (size_t i = 0; i < from.GetChannelCount() && position < 0; ++i)
            if (from.GetLabel(i) == label)
                position = int32_t(i);
        map.push_back(position);
    }
    return map;
}
} // namespace tarnmediatypes
