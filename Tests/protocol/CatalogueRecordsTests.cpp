#include "Trees.h"
#include "protocol/Records.h"

#include <gtest/gtest.h>

using namespace KestrelServer;
using namespace trees;

TEST(CodecDataWriter, EveryKeyInWritingOrderWithItsKind)
{
    CodecData c;
    c.subType = 0xE1706368u; // top bit set: a negative signed number
    c.vendor = 0x6170706Cu;
    c.name = u"Pro\u00e9 422";
    c.canSetDataRate = true;
    c.videoDepthsArray = {2, 3};
    c.fixedPARs = {tarnmediatypes::kPixelAspectRatio_Square, tarnmediatypes::PixelAspectRatio(648, 720)};
    c.fixedFrameRates = {tarnmediatypes::kFrameRate_23976};
    c.canDelta = true;
    c.hasSetup = true;
    c.fixedFieldType = -1;
    c.minWidth = 16;
    c.minHeight = 16;
    c.maxWidth = 8192;
    c.maxHeight = 4320;
    c.defaultQuality = -1;
    c.defaultKeyFrameRate = -1;
    c.codecSupportsYUVPixelFormat = true;
    c.codecPixelFormat = 0xFFFFFFFFu;
    c.supports8BitGrayscale = true;
    EXPECT_TRUE(TreesEqual(
        ToAny(c),
        Obj({{"inCodecData.subType", I(int32_t(0xE1706368u))},
             {"inCodecData.vendor", I(0x6170706C)},
             {"inCodecData.name", S("Pro\xC3\xA9 422")},
             {"inCodecData.canSetDataRate", B(true)},
             {"inCodecData.videoDepthsArray", Arr({I(2), I(3)})},
             {"inCodecData.fixedPARs", Arr({Obj({{"numerator", U(1)}, {"denominator", U(1)}}),
                                            Obj({{"numerator", U(648)}, {"denominator", U(720)}})})},
             {"inCodecData.fixedFrameRates", Arr({Obj({{"ticksperframe", I(10594584000)}})})},
             {"inCodecData.canDelta", B(true)},
             {"inCodecData.canDoQuality", B(false)},
             {"inCodecData.hasSetup", B(true)},
             {"inCodecData.fixedFieldType", I(-1)},
             {"inCodecData.minWidth", I(16)},
             {"inCodecData.minHeight", I(16)},
             {"inCodecData.maxWidth", I(8192)},
             {"inCodecData.maxHeight", I(4320)},
             {"inCodecData.defaultQuality", I(-1)},
             {"inCodecData.defaultKeyFrameRate", I(-1)},
             {"inCodecData.doesReorder", B(false)},
             {"inCodecData.notICMCodec", B(false)},
             {"inCodecData.codecSupportsYUVPixelFormat", B(true)},
             {"inCodecData.codecPixelFormat", U(4294967295u)},
             {"inCodecData.supports8BitGrayscale", B(true)}})));
    EXPECT_LT(int32_t(0xE1706368u), 0);
}

TEST(CodecDataWriter, EmptyListsAreEmptyArrays)
{
    const boost::any tree = ToAny(CodecData());
    const Object& written = boost::any_cast<const Object&>(tree);
    EXPECT_EQ(written.size(), 22u);
    for (const char* key :
         {"inCodecData.videoDepthsArray", "inCodecData.fixedPARs", "inCodecData.fixedFrameRates"})
    {
        ASSERT_EQ(written.count(key), 1u) << key;
        EXPECT_TRUE(TreesEqual(*written.at(key), Arr({}))) << key;
    }
}

TEST(AudioCodecDataWriter, ChannelListOnlyWhenItHasItems)
{
    AudioCodecData a;
    a.codecID = 0xE1616320u; // top bit set: still unsigned
    a.codecName = u"AAC \u00e9";
    a.hasSetup = true;
    a.supportedSampleRateMin = 8000.0;
    a.supportedSampleRateMax = 96000.0;
    const boost::any withoutChannels = Obj({{"inAudioCodecData.codecID", U(0xE1616320u)},
                                            {"inAudioCodecData.codecName", S("AAC \xC3\xA9")},
                                            {"inAudioCodecData.hasSetup", B(true)},
                                            {"inAudioCodecData.supportedSampleRateMin", D(8000.0)},
                                            {"inAudioCodecData.supportedSampleRateMax", D(96000.0)}});
    EXPECT_TRUE(TreesEqual(ToAny(a), withoutChannels));
    a.audioChannelsArray = {6553601, -1};
    EXPECT_TRUE(TreesEqual(
        ToAny(a), With(withoutChannels, "inAudioCodecData.audioChannelsArray", Arr({I(6553601), I(-1)}))));
}

TEST(CatalogueWriters, ExtensionsChunkingAndLists)
{
    ImportableFileExtensionItem item{u"mov", u"QuickTime Movie \u2014 \u00e9"};
    EXPECT_TRUE(TreesEqual(ToAny(item), Obj({{"inImportableFileExtensionItem.extension", S("mov")},
                                             {"inImportableFileExtensionItem.description",
                                              S("QuickTime Movie \xE2\x80\x94 \xC3\xA9")}})));
    QTCodecChunkingInfoResponse chunking;
    chunking.mOutMaximumChunkSize = -1;
    chunking.mOutMaximumFrameSize = 1048576;
    EXPECT_TRUE(TreesEqual(
        SentReply(chunking),
        Obj({{"value", Obj({{"QTCodecChunkingInfoResponse.mOutMaximumChunkSize", I(-1)},
                            {"QTCodecChunkingInfoResponse.mOutMaximumFrameSize", I(1048576)}})}})));
    EXPECT_TRUE(TreesEqual(SentReply(std::vector<CodecData>()), Obj({{"value", Arr({})}})));
    EXPECT_TRUE(TreesEqual(SentReply(std::vector<AudioCodecData>()), Obj({{"value", Arr({})}})));
    EXPECT_TRUE(TreesEqual(
        SentReply(std::vector<ImportableFileExtensionItem>{item, {u"dv", u"DV"}}),
        Obj({{"value", Arr({ToAny(item), Obj({{"inImportableFileExtensionItem.extension", S("dv")},
                                              {"inImportableFileExtensionItem.description", S("DV")}})})}})));
}
