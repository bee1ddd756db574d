// Channel layouts: their channel orders, their description texts and remapping between orders.
#include "tarnmediatypes/ChannelLayout.h"

#include <gtest/gtest.h>

#include <set>

using namespace tarnmediatypes;

namespace
{
// Turns the labels into plain numbers, so that they can be compared with the numeric lists in the
// cases.
std::vector<uint32_t> LabelsOf(const ChannelLayout& layout)
{
    std::vector<uint32_t> labels;
    for (ChannelLabel label : layout.GetLabels())
        labels.push_back(uint32_t(label));
    return labels;
}

// Layouts made from a channel count are left out. A new named layout has to be added here to be
// covered by the uniqueness test.
std::vector<ChannelLayout> EveryNamedLayout()
{
    return {CreateMonoChannelLayout(),
            CreateStereoChannelLayout(),
            Create51ChannelLayout(),
            CreateLegacy51ChannelLayout(),
            Create_L_C_R_Ls_Rs_LFE_ChannelLayout(),
            CreateBroadcast51ChannelLayout(),
            CreateSmpteDtvChannelLayout()};
}
} // namespace

TEST(ChannelLayout, NamedLayoutsHaveTheirChannelOrders)
{
    struct Case
    {
        ChannelLayout layout;
        std::vector<uint32_t> labels;
    };
    // The numbers are label values in channel order, so the 5.1 variants hold the same six labels
    // in different places. Counted layouts use labels from 0x10000 upwards, clear of the named
    // ones: three channels give 0x10000 to 0x10002.
    const Case cases[] = {
        {CreateMonoChannelLayout(), {42}},
        {CreateStereoChannelLayout(), {1, 2}},
        {Create51ChannelLayout(), {1, 2, 3, 4, 5, 6}},
        {CreateLegacy51ChannelLayout(), {1, 2, 5, 6, 3, 4}},
        {Create_L_C_R_Ls_Rs_LFE_ChannelLayout(), {1, 3, 2, 5, 6, 4}},
        {CreateBroadcast51ChannelLayout(), {1, 2, 3, 4, 5, 6}},
        {CreateSmpteDtvChannelLayout(), {1, 2, 3, 4, 5, 6, 38, 39}},
        {CreateMultichannelLayout(3), {0x10000, 0x10001, 0x10002}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LabelsOf(c.layout), c.labels)
            << std::string(AudioChannelLayoutDescriptionUnlocalized(c.layout).begin(),
                           AudioChannelLayoutDescriptionUnlocalized(c.layout).end());
    // A count of zero is accepted and gives a layout without channels.
    EXPECT_EQ(CreateMultichannelLayout(0).GetChannelCount(), 0u);
}

TEST(ChannelLayout, DescriptionsAreTheProtocolTexts)
{
    EXPECT_EQ(AudioChannelLayoutDescriptionUnlocalized(CreateMonoChannelLayout()), u"Mono");
    EXPECT_EQ(AudioChannelLayoutDescriptionUnlocalized(CreateStereoChannelLayout()), u"Stereo");
    EXPECT_EQ(AudioChannelLayoutDescriptionUnlocalized(Create51ChannelLayout()), u"5.1 (L R C LFE Ls Rs)");
    EXPECT_EQ(AudioChannelLayoutDescriptionUnlocalized(CreateLegacy51ChannelLayout()),
              u"5.1 Legacy (L R Ls Rs C LFE)");
    EXPECT_EQ(AudioChannelLayoutDescriptionUnlocalized(Create_L_C_R_Ls_Rs_LFE_ChannelLayout()),
              u"5.1 (L C R Ls Rs LFE)");
    EXPECT_EQ(AudioChannelLayoutDescriptionUnlocalized(CreateBroadcast51ChannelLayout()),
              u"5.1 Broadcast (L R C LFE Ls Rs)");
    EXPECT_EQ(AudioChannelLayoutDescriptionUnlocalized(CreateSmpteDtvChannelLayout()),
              u"SMPTE DTV (L R C LFE Ls Rs Lt Rt)");
    // The text has a singular form for one channel and a plural for the rest.
    EXPECT_EQ(AudioChannelLayoutDescriptionUnlocalized(CreateMultichannelLayout(1)), u"1 Channel");
    EXPECT_EQ(AudioChannelLayoutDescriptionUnlocalized(CreateMultichannelLayout(8)), u"8 Channels");
}

TEST(ChannelLayout, EveryLayoutHasItsOwnDescription)
{
    std::vector<ChannelLayout> layouts = EveryNamedLayout();
    for (uint32_t n = 1; n <= 32; ++n)
        layouts.push_back(CreateMultichannelLayout(n));
    std::set<std::u16string> texts;
    for (const ChannelLayout& layout : layouts)
        texts.insert(AudioChannelLayoutDescriptionUnlocalized(layout));
    // A set drops duplicates, so equal sizes mean that all 39 texts, 7 named and 32 counted,
    // differ.
    EXPECT_EQ(texts.size(), layouts.size());
}

TEST(ChannelLayout, RemapGivesEachTargetChannelsPositionInTheSource)
{
    struct Case
    {
        ChannelLayout from;
        ChannelLayout to;
        std::vector<int32_t> map;
    };
    // Entry i of the map is the index in the source of the target's channel i. From {1, 2, 3, 4,
    // 5, 6} to {1, 3, 2, 5, 6, 4}, target channel 1 has label 3, found at source index 2, so the
    // map starts 0, 2. Swapping source and target gives the inverse map, which can differ: {0, 2,
    // 1, 4, 5, 3} becomes {0, 2, 1, 5, 3, 4}. Matching goes by label, not position, so two counted
    // channels don't map onto stereo and both entries are -1.
    const Case cases[] = {
        {Create51ChannelLayout(), CreateBroadcast51ChannelLayout(), {0, 1, 2, 3, 4, 5}},
        {Create51ChannelLayout(), Create_L_C_R_Ls_Rs_LFE_ChannelLayout(), {0, 2, 1, 4, 5, 3}},
        {Create51ChannelLayout(), CreateLegacy51ChannelLayout(), {0, 1, 4, 5, 2, 3}},
        {CreateLegacy51ChannelLayout(), Create51ChannelLayout(), {0, 1, 4, 5, 2, 3}},
        {Create_L_C_R_Ls_Rs_LFE_ChannelLayout(), Create51ChannelLayout(), {0, 2, 1, 5, 3, 4}},
        // Channels the source lacks are marked.
        {CreateStereoChannelLayout(), CreateSmpteDtvChannelLayout(), {0, 1, -1, -1, -1, -1, -1, -1}},
        {CreateMultichannelLayout(2), CreateStereoChannelLayout(), {-1, -1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RemapChannelOrdering(c.from, c.to), c.map);
}

TEST(ChannelLayout, EqualityTellsBroadcastFromStandard)
{
    // Equal labels aren't enough for equality: these two layouts agree in channel order but must
    // stay distinct.
    EXPECT_EQ(CreateBroadcast51ChannelLayout().GetLabels(), Create51ChannelLayout().GetLabels());
    EXPECT_NE(CreateBroadcast51ChannelLayout(), Create51ChannelLayout());
    // Two separately created layouts compare equal, so equality goes by content and not by
    // identity.
    EXPECT_EQ(CreateMultichannelLayout(4), CreateMultichannelLayout(4));
    EXPECT_NE(CreateMonoChannelLayout(), CreateMultichannelLayout(1));
}
