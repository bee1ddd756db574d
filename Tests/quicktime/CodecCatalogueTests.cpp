// The export codec lists over fake components: which codecs are offered, with which limits, depths and
// pixel formats, and how the lists are kept.
#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/ImageCompression.h"
#include "QuicktimeTestSupport.h"
#include "quicktime/CodecCatalogue.h"
#include "quicktime/QTGammaRules.h"
#include "quicktime/QuicktimeUtilities.h"

#include <map>
#include <optional>

using namespace qttest;
using KestrelServer::AudioCodecData;
using KestrelServer::CodecData;
using QTLayer::AudioFormatSpec;
using QTLayer::ComponentSpec;
using QTLayer::ImageCodecSpec;

namespace
{
// Listing this selector in a fake's canDo is what makes the fake offer a settings dialog, which
// the catalogue reports as hasSetup.
constexpr long kRequestSettings = kImageCodecRequestSettingsSelect;

// Packs four characters with the first in the top byte, so "jpeg" gives 0x6A706567. The casts
// through uint8_t stop a char above 0x7F from sign-extending into the higher bytes. The text needs
// four characters, which is why short codes are padded, as in "dvc ".
OSType Code(const char* text)
{
    return (OSType(uint8_t(text[0])) << 24) | (OSType(uint8_t(text[1])) << 16) |
           (OSType(uint8_t(text[2])) << 8) | OSType(uint8_t(text[3]));
}

// Builds a fake 'imco' component for the codec. Its name is derived from the code, so a test can
// predict the name in the record: 'avc1' must show up as "fake avc1".
ComponentSpec Compressor(OSType codec, ImageCodecSpec info = ImageCodecSpec(), std::vector<long> canDo = {})
{
    ComponentSpec spec = FakeComponent(C("imco"), codec, C("fake"));
    spec.name = "fake " + KestrelServer::FourCCToString(codec);
    spec.imageCodec = info;
    spec.canDo = std::move(canDo);
    return spec;
}

ImageCodecSpec Depths(long formatFlags)
{
    ImageCodecSpec info;
    info.formatFlags = formatFlags;
    return info;
}

// One component carries the whole list of audio formats, and the tests expect the catalogue to
// keep the order given here.
ComponentSpec AudioCompression(std::vector<AudioFormatSpec> formats)
{
    ComponentSpec spec = FakeComponent(C("scdi"), C("audi"), C("fake"));
    spec.audioFormats = std::move(formats);
    return spec;
}

// The fakes whose rules the rule sets are built from once per process: the rules file gives 'apch'
// (and 'apcn') a deep v210 encode rule with 2vuy decoding, and 'ap4h' a b64a one.
std::vector<ComponentSpec> RuleCodecs()
{
    // A test that depends on the encode rule of a further codec needs that codec here, because the
    // registries the tests install come after the rules are built.
    return {GraphicsExporter(), Compressor(C("apch")), Compressor(C("apcn")), Compressor(C("ap4h")),
            Compressor(C("jpeg"))};
}

// Runs once around all the tests and builds the gamma rules while the registry holds the rule
// codecs. The catalogue tests then swap in registries of their own and rely on the rules that
// exist already.
class CatalogueEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The preferences folder is set up before the rules are built and is released last in
        // TearDown, after the registry is restored.
        preferences = std::make_unique<PreferencesFolder>();
        QTLayer::ReplaceComponentRegistry(RuleCodecs());
        // The results are dropped: these two calls are made so that the rules get built now. They
        // must stay after the registry replacement above, or they would be built from other
        // components.
        KestrelServer::GetQTGammaRules();
        KestrelServer::GetCodecGammaRule(C("apch"), 1);
    }
    void TearDown() override
    {
        QTLayer::RestoreComponentRegistry();
        preferences.reset();
    }
    std::unique_ptr<PreferencesFolder> preferences;
};
// GoogleTest takes ownership of the environment and deletes it. The variable exists so that the
// registration runs during static initialization, before the tests start.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new CatalogueEnvironment);

// Starts a test with QuickTime not started and no list kept, then lets it install fake components
// and look at the catalogue. Video and Audio call the list builders directly to check the records,
// while Reply goes through the request bodies, where the kept lists can be seen.
class Catalogue : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both states are process-wide, so without these resets a list filled by one test would be
        // handed to the next. Tests that expect "QuickTime absent" also rely on nothing having
        // been started.
        KestrelServer::ResetQuicktimeStateForTesting();
        KestrelServer::ResetCodecCatalogueForTesting();
    }
    void TearDown() override
    {
        KestrelServer::ResetQuicktimeStateForTesting();
        KestrelServer::ResetCodecCatalogueForTesting();
    }
    void StartWith(std::vector<ComponentSpec> components)
    {
        // Puts the graphics exporter ahead of the test's components, so callers name only the
        // codecs they care about. The registry must be in place before QuickTime starts.
        components.insert(components.begin(), GraphicsExporter());
        QTLayer::ReplaceComponentRegistry(components);
        // An ASSERT needs a function that returns void, which is why this helper has no result. It
        // leaves only the helper, and the calling test goes on.
        ASSERT_TRUE(KestrelServer::StartUpQuicktime());
    }
    std::vector<CodecData> Video(std::vector<ComponentSpec> components)
    {
        StartWith(std::move(components));
        std::vector<CodecData> list;
        // Fills a local list, so what the tests check is a fresh build from the components just
        // installed.
        KestrelServer::BuildExportVideoCodecList(list);
        return list;
    }
    std::vector<AudioCodecData> Audio(std::vector<AudioFormatSpec> formats)
    {
        StartWith({AudioCompression(std::move(formats))});
        std::vector<AudioCodecData> list;
        KestrelServer::BuildExportAudioCodecList(list);
        return list;
    }
    // The reply value of a catalogue request, as an array.
    template <class Body> const tarncore::serialization::Array& Reply(Body body)
    {
        // The recorder is a member because the returned reference points into the value it
        // recorded. The next Reply replaces the recorder, so finish with one array, or copy from
        // it as SubTypes does, before asking again.
        recorder = boost::make_shared<ReplyRecorder>();
        body(MakeResponder(recorder));
        return boost::any_cast<const tarncore::serialization::Array&>(recorder->Value());
    }
    std::vector<int64_t> SubTypes(const tarncore::serialization::Array& array)
    {
        std::vector<int64_t> codes;
        for (const auto& item : array)
        {
            const auto& object = boost::any_cast<const tarncore::serialization::Object&>(*item);
            // The cast asks for int64_t exactly, so a code stored in the reply with another
            // integer type throws and fails the test.
            codes.push_back(boost::any_cast<int64_t>(*object.at("inCodecData.subType")));
        }
        return codes;
    }

    boost::shared_ptr<ReplyRecorder> recorder;
};

// Returns a pointer into the caller's list, or null when the codec is not there; the list must
// outlive the pointer. The overload below does the same for audio records by codecID.
const CodecData* Find(const std::vector<CodecData>& list, OSType codec)
{
    for (const CodecData& record : list)
        if (record.subType == codec)
            return &record;
    return nullptr;
}
const AudioCodecData* Find(const std::vector<AudioCodecData>& list, OSType codec)
{
    for (const AudioCodecData& record : list)
        if (record.codecID == codec)
            return &record;
    return nullptr;
}
} // namespace

TEST_F(Catalogue, MinimumAndMaximumSizes)
{
    struct SizeCase
    {
        OSType codec;
        short reportedWidth, reportedHeight;
        int32_t minWidth, minHeight, maxWidth, maxHeight;
    };
    // 'cvid' reports 2x3 and 'rpza' negative sizes, and both come out as 4x4, while 16x8 passes
    // unchanged. 'SVQ3' reports 2x64 and gets 32x32: its minimum is replaced, not just raised,
    // since 64 comes down to 32.
    const SizeCase cases[] = {
        {C("cvid"), 2, 3, 4, 4, 0, 0},           {C("rpza"), -8, -1, 4, 4, 0, 0},
        {C("smc "), 16, 8, 16, 8, 0, 0},         {C("SVQ3"), 2, 64, 32, 32, 0, 0},
        // No maximum where the encoder has none (H.264 writes 2048x1080 and more).
        {C("avc1"), 16, 16, 16, 16, 0, 0},
    };
    std::vector<ComponentSpec> components;
    for (const SizeCase& c : cases)
    {
        ImageCodecSpec info;
        info.minimumWidth = c.reportedWidth;
        info.minimumHeight = c.reportedHeight;
        components.push_back(Compressor(c.codec, info));
    }
    std::vector<CodecData> list = Video(components);
    ASSERT_EQ(list.size(), std::size(cases));
    for (const SizeCase& c : cases)
    {
        const CodecData* record = Find(list, c.codec);
        // An ASSERT, because the lines below dereference the record.
        ASSERT_NE(record, nullptr) << c.codec;
        EXPECT_EQ(record->minWidth, c.minWidth) << c.codec;
        EXPECT_EQ(record->minHeight, c.minHeight) << c.codec;
        EXPECT_EQ(record->maxWidth, c.maxWidth) << c.codec;
        EXPECT_EQ(record->maxHeight, c.maxHeight) << c.codec;
    }
}

TEST_F(Catalogue, DepthListsFollowTheFormatFlagsAndTheDeepEncodeRules)
{
    struct DepthCase
    {
        OSType codec;
        long formatFlags;
        std::vector<int32_t> depths;
    };
    // The depth flags 8, 16, 24 and 32 become 0, 1, 2 and 3. Entries 4 and 5 need a deep encode
    // rule together with a 24 or 32 flag: 'apch' with 24 gives {2, 4}, while 'apcn' with only the
    // 8 flag stays at {0} despite its rule. 'rle ' has no depth flag at all and must still be
    // listed, with an empty depth list.
    const DepthCase cases[] = {
        {C("smc "), codecInfoDepth8, {0}},
        {C("rpza"), codecInfoDepth16, {1}},
        {C("cvid"), codecInfoDepth24, {2}},
        {C("png "), codecInfoDepth24 | codecInfoDepth32, {2, 3}},
        {C("tga "), codecInfoDepth8 | codecInfoDepth16 | codecInfoDepth24, {0, 1, 2}},
        {C("apch"), codecInfoDepth24, {2, 4}},                          // deep v210 encode rule
        {C("ap4h"), codecInfoDepth24 | codecInfoDepth32, {2, 3, 4, 5}}, // deep b64a encode rule
        {C("apcn"), codecInfoDepth8, {0}},                              // a deep rule, but neither 24 nor 32
        {C("jpeg"), codecInfoDepth24, {2}},                             // no deep rule
        {C("rle "), 0, {}},
    };
    std::vector<ComponentSpec> components;
    for (const DepthCase& c : cases)
        components.push_back(Compressor(c.codec, Depths(c.formatFlags)));
    std::vector<CodecData> list = Video(components);
    for (const DepthCase& c : cases)
    {
        const CodecData* record = Find(list, c.codec);
        ASSERT_NE(record, nullptr) << c.codec;
        // Compares whole vectors, so the order from low to high counts as well as the members.
        EXPECT_EQ(record->videoDepthsArray, c.depths) << KestrelServer::FourCCToString(c.codec);
        EXPECT_EQ(record->supports8BitGrayscale, false);
    }
}

TEST_F(Catalogue, FlagsQualitySetupAndTheFixedValues)
{
    ImageCodecSpec everything;
    everything.vendor = C("vend");
    everything.compressFlags = codecInfoDoesTemporal | codecInfoDoesReorder | codecInfoDoesRateConstrain;
    // QuickTime numbers its grayscale depths above 32, so 40 means 8-bit gray. It sets
    // supports8BitGrayscale, which stays false in the depth test, where no case has this flag.
    everything.formatFlags = codecInfoDepth40 | codecInfoDepth24;
    // 'avc1' and 'mp4v' get the same spec and the same selector, so the difference in hasSetup can
    // come only from the codec code. 'raw ' and 'jpeg' have default specs and show the flags at
    // rest.
    std::vector<CodecData> list = Video({Compressor(C("avc1"), everything, {kRequestSettings}),
                                         Compressor(C("mp4v"), everything, {kRequestSettings}),
                                         Compressor(C("raw "), ImageCodecSpec()), Compressor(C("jpeg"))});
    ASSERT_EQ(list.size(), 4u);
    const CodecData& h264 = *Find(list, C("avc1"));
    EXPECT_EQ(h264.vendor, C("vend"));
    EXPECT_TRUE(h264.canDelta);
    EXPECT_TRUE(h264.doesReorder);
    EXPECT_TRUE(h264.canSetDataRate);
    EXPECT_TRUE(h264.supports8BitGrayscale);
    EXPECT_TRUE(h264.hasSetup);
    EXPECT_TRUE(h264.canDoQuality);
    EXPECT_EQ(h264.name, u"fake avc1");
    EXPECT_FALSE(Find(list, C("mp4v"))->hasSetup) << "mp4v never offers its settings";
    EXPECT_FALSE(Find(list, C("raw "))->canDoQuality);
    const CodecData& jpeg = *Find(list, C("jpeg"));
    EXPECT_FALSE(jpeg.canDelta || jpeg.doesReorder || jpeg.canSetDataRate || jpeg.hasSetup);
    // These values must not vary with the component, so they are checked on the fully flagged
    // codecs and the plain ones alike.
    for (const CodecData& record : list)
    {
        EXPECT_EQ(record.fixedFieldType, 4);
        EXPECT_EQ(record.defaultQuality, -1);
        EXPECT_EQ(record.defaultKeyFrameRate, -1);
        EXPECT_TRUE(record.fixedPARs.empty());
        EXPECT_TRUE(record.fixedFrameRates.empty());
        EXPECT_FALSE(record.notICMCodec);
    }
}

// Three reasons to be left out are mixed in one registry: thirteen codes excluded by name, a
// compressor that fails to open, and one flagged as missing. 'jpeg' comes last, so the build has
// to carry on past all of them to list it.
TEST_F(Catalogue, ExcludedCodecsAndUnopenableCompressorsAreLeftOut)
{
    std::vector<ComponentSpec> components;
    for (const char* code : {"2vuy", "v210", "dvc ", "dvcp", "dvpp", "dv5n", "dv5p", "dvh2", "dvh3", "dvh5",
                             "dvh6", "dvhp", "dvhq"})
        components.push_back(Compressor(Code(code)));
    ComponentSpec broken = Compressor(C("cvid"));
    broken.failsToOpen = true;
    components.push_back(broken);
    ComponentSpec missing = Compressor(C("smc "));
    missing.description.componentFlags = cmpIsMissing;
    components.push_back(missing);
    components.push_back(Compressor(C("jpeg")));
    std::vector<CodecData> list = Video(components);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].subType, C("jpeg"));
}

// The codec's own list is walked in order and the first format that its encode rule accepts wins.
// 'apch' skips yuvs and takes 2vuy (1) before it gets to v210; 'apcn' lists v210 first and gets 5.
// 'jpeg' passes over v210, having no deep rule, and ends at 2vuy. Where nothing fits, as for
// 'ap4h' and 'cvid', the result is 0.
TEST_F(Catalogue, PixelFormatIsTheFirstListedFormatThatFitsTheEncodeRule)
{
    struct FormatCase
    {
        OSType codec;
        // No value means that the compressor has no pixel format list to report, as with 'smc ',
        // which gives 0 like a list in which nothing fits.
        std::optional<std::vector<OSType>> cpix;
        uint32_t pixelFormat;
    };
    // 'apch' and 'jpeg' encode from 2vuy ('apch' with deep v210, 'ap4h' with argb and deep b64a); 'cvid'
    // has no rule of its own (argb, no deep format).
    const FormatCase cases[] = {
        {C("apch"), std::vector<OSType>{C("yuvs"), C("2vuy"), C("v210")}, 1},
        {C("apcn"), std::vector<OSType>{C("v210"), C("2vuy")}, 5},
        {C("ap4h"), std::vector<OSType>{C("2vuy"), C("v210")}, 0},
        {C("jpeg"), std::vector<OSType>{C("v210"), C("yuvs"), C("2vuy")}, 1},
        {C("cvid"), std::vector<OSType>{C("2vuy"), C("yuvs"), C("v210")}, 0},
        {C("smc "), std::nullopt, 0},
    };
    std::vector<ComponentSpec> components;
    for (const FormatCase& c : cases)
    {
        ImageCodecSpec info;
        info.pixelFormats = c.cpix;
        components.push_back(Compressor(c.codec, info));
    }
    std::vector<CodecData> list = Video(components);
    for (const FormatCase& c : cases)
    {
        const CodecData* record = Find(list, c.codec);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->codecPixelFormat, c.pixelFormat) << KestrelServer::FourCCToString(c.codec);
        // The YUV flag must agree with the format: set for 1 and 5, clear for 0.
        EXPECT_EQ(record->codecSupportsYUVPixelFormat, c.pixelFormat != 0);
    }
}

TEST_F(Catalogue, TheVideoListIsKeptOnceFilledAndRebuiltAfterAnEmptyBuild)
{
    // Asks through the request body, since that is where the list is kept; the direct builder used
    // by Video would not show it.
    auto video = [this]() { return SubTypes(Reply(KestrelServer::GetQuicktimeExportVideoCodecsBody)); };
    EXPECT_TRUE(video().empty()) << "QuickTime absent";
    // QuickTime now runs but has no compressors. This empty result must not be kept, or the codecs
    // installed next would never appear.
    StartWith({});
    EXPECT_TRUE(video().empty());
    // Swaps the registry without a restart: the next request builds from what is registered at
    // that moment, in registry order.
    QTLayer::ReplaceComponentRegistry({GraphicsExporter(), Compressor(C("jpeg")), Compressor(C("png "))});
    EXPECT_EQ(video(), (std::vector<int64_t>{C("jpeg"), C("png ")}));
    QTLayer::ReplaceComponentRegistry({GraphicsExporter(), Compressor(C("cvid"))});
    EXPECT_EQ(video(), (std::vector<int64_t>{C("jpeg"), C("png ")})) << "kept, whatever is installed later";
}

TEST_F(Catalogue, AudioFormatsWithTheirRatesLayoutsAndSetup)
{
    struct AudioCase
    {
        OSType format;
        double minimum, maximum;
        std::vector<int32_t> layouts;
        bool hasSetup;
    };
    // The layout lists expected in the table: both values for most formats, and the mono one alone
    // for 'ilbc' and 'Qclp', which are also held to a single rate of 8000.
    const std::vector<int32_t> both = {0x640001, 0x650002}, mono = {0x640001};
    // A format with no limits of its own, such as the made-up 'zzzz', gets 8000 to 96000. The AAC
    // kinds stop at 48000 and differ in where they start, up to 'aacl', whose minimum and maximum
    // are equal. The setup flag is passed on as the component reports it.
    const AudioCase cases[] = {
        {C("aac "), 8000, 48000, both, true},   {C("aacp"), 32000, 48000, both, false},
        {C("aach"), 32000, 48000, both, false}, {C("aacl"), 48000, 48000, both, false},
        {C("ilbc"), 8000, 8000, mono, false},   {C("Qclp"), 8000, 8000, mono, true},
        {C("zzzz"), 8000, 96000, both, false},  {C("ima4"), 8000, 96000, both, true},
    };
    std::vector<AudioFormatSpec> formats;
    // The excluded formats go in first, so the walk has to skip them and continue. One that
    // slipped through would break the count and shift the records compared by index below.
    for (const char* excluded : {"lpcm", "QDM2", "MAC3", "MAC6", "ulaw", "alaw", "samr"})
        formats.push_back({Code(excluded), std::string("excluded ") + excluded, true, {}});
    for (const AudioCase& c : cases)
        formats.push_back({c.format, "name of " + KestrelServer::FourCCToString(c.format), c.hasSetup, {}});
    std::vector<AudioCodecData> list = Audio(formats);
    ASSERT_EQ(list.size(), std::size(cases));
    for (size_t i = 0; i < list.size(); ++i)
    {
        const AudioCase& c = cases[i];
        SCOPED_TRACE(KestrelServer::FourCCToString(c.format));
        EXPECT_EQ(list[i].codecID, c.format);
        EXPECT_EQ(tarncore::utility::UTF16to8(list[i].codecName),
                  "name of " + KestrelServer::FourCCToString(c.format));
        EXPECT_EQ(list[i].supportedSampleRateMin, c.minimum);
        EXPECT_EQ(list[i].supportedSampleRateMax, c.maximum);
        EXPECT_EQ(list[i].audioChannelsArray, c.layouts);
        EXPECT_EQ(list[i].hasSetup, c.hasSetup);
    }
}

TEST_F(Catalogue, AudioNamesBoundTheWalkAndUnconvertibleNamesAreEmpty)
{
    // A name of 254 characters still fits and one of 255 does not. The third name is broken UTF-8,
    // since C3 must be followed by a continuation byte and 28 is not one. These two formats stay
    // listed with empty names, whereas '.mp3' has no name at all and ends the walk, which also
    // drops 'zzzz' behind it.
    std::vector<AudioCodecData> list = Audio({{C("aac "), std::string(254, 'a'), false, {}},
                                              {C("alac"), std::string(255, 'b'), false, {}},
                                              {C("ima4"), std::string("bad \xC3\x28 text"), false, {}},
                                              {C("ac-3"), std::string("AC-3"), false, {}},
                                              {C(".mp3"), std::nullopt, false, {}},
                                              {C("zzzz"), std::string("after the end"), false, {}}});
    ASSERT_EQ(list.size(), 4u) << "formats past the names array are not listed";
    EXPECT_EQ(list[0].codecName.size(), 254u);
    EXPECT_TRUE(list[1].codecName.empty()) << "too long for the name buffer";
    EXPECT_TRUE(list[2].codecName.empty()) << "not UTF-8";
    EXPECT_EQ(list[3].codecName, u"AC-3");
    EXPECT_EQ(Find(list, C("zzzz")), nullptr);
}

// Two empty answers come first, one before QuickTime is started and one with no 'scdi' component
// registered, and neither may be kept. Once a request has found 'aac ', the answer stays at one
// format even after the component is gone.
TEST_F(Catalogue, TheAudioListIsKeptOnceFilledAndEmptyWithoutTheComponent)
{
    // Returns the size by value, so nothing refers to a reply after the next request has replaced
    // the recorder.
    auto audio = [this]() { return Reply(KestrelServer::GetQuicktimeExportAudioCodecsBody).size(); };
    EXPECT_EQ(audio(), 0u) << "QuickTime absent";
    StartWith({Compressor(C("jpeg"))});
    EXPECT_EQ(audio(), 0u) << "no standard audio compression";
    QTLayer::ReplaceComponentRegistry(
        {GraphicsExporter(), AudioCompression({{C("aac "), std::string("AAC"), true, {}}})});
    EXPECT_EQ(audio(), 1u);
    QTLayer::ReplaceComponentRegistry({GraphicsExporter()});
    EXPECT_EQ(audio(), 1u);
}
