/*
 * Checks how components are searched for, described, opened and asked what they can do. Some tests
 * run against the machine's own registry, whose codecs depend on the libavcodec present, while
 * those on the FakeRegistry fixture install a short list of made-up specs and so can expect exact
 * results. The usual path is a description to search with, a component from the search, an
 * instance from opening it, calls on that instance and finally its closing. The registry is shared
 * by the whole process, so a test that replaces it has to put it back.
 */
#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/ImageCompression.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/Movies.h"
#include "QuickTime/QTML.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// The parameter is an array of exactly five characters, four and the terminating zero, so a code
// of another length does not compile. Shorter codes are padded with spaces, as in "dvc ".
constexpr OSType C(const char (&text)[5])
{
    return FOUR_CHAR_CODE(text);
}

// Lists the subtypes of a type in registry order by passing each component found back in as the
// starting point for the next search. Zero fields match anything, and cmpIsMissing in the mask
// with zero flags leaves out components marked as missing.
std::vector<OSType> SubtypesOf(OSType type)
{
    std::vector<OSType> subtypes;
    ComponentDescription looking{type, 0, 0, 0, cmpIsMissing};
    for (Component c = FindNextComponent(nullptr, &looking); c; c = FindNextComponent(c, &looking))
    {
        ComponentDescription d{};
        EXPECT_EQ(GetComponentInfo(c, &d, nullptr, nullptr, nullptr), noErr);
        subtypes.push_back(d.componentSubType);
    }
    return subtypes;
}

bool Contains(const std::vector<OSType>& list, OSType code)
{
    return std::find(list.begin(), list.end(), code) != list.end();
}

QTLayer::ComponentSpec Spec(OSType type, OSType subtype, OSType maker, uint32_t flags = 0,
                            long version = 0x10001)
{
    QTLayer::ComponentSpec spec;
    spec.description = {type, subtype, maker, flags, 0};
    spec.name = "test component";
    spec.version = version;
    return spec;
}

// Fixture for tests that replace the registry. TearDown also runs after a failed ASSERT, so the
// made-up list does not leak into later tests.
class FakeRegistry : public ::testing::Test
{
protected:
    void TearDown() override { QTLayer::RestoreComponentRegistry(); }
};
} // namespace

TEST(MachineRegistry, OffersTheDecodersAndEncodersOfThisLibavcodec)
{
    std::vector<OSType> decoders = SubtypesOf(decompressorComponentType);
    std::vector<OSType> encoders = SubtypesOf(compressorComponentType);
    for (OSType code :
         {C("apcn"), C("apch"), C("dvc "), C("dvpp"), C("avc1"), C("jpeg"), C("2vuy"), C("v210"), C("SVQ3")})
        EXPECT_TRUE(Contains(decoders, code)) << code;
    for (OSType code : {C("apcn"), C("dvc "), C("mp4v"), C("png "), C("rle "), C("AVdn")})
        EXPECT_TRUE(Contains(encoders, code)) << code;
    // Codes with no codec behind them are not offered.
    EXPECT_FALSE(Contains(decoders, C("zzzz")));
    EXPECT_FALSE(Contains(encoders, C("SVQ3"))); // libavcodec decodes it but cannot write it
    EXPECT_FALSE(Contains(encoders, C("mjpb")));
    // Sound formats are not image codecs.
    EXPECT_FALSE(Contains(decoders, C("sowt")));

    ComponentDescription exporter{GraphicsExporterComponentType, 0, 0, 0, 1};
    EXPECT_NE(FindNextComponent(nullptr, &exporter), nullptr);
}

TEST(MachineRegistry, CodecComponentsOpenAndAnswerVersionAndCanDo)
{
    ComponentInstance ci = nullptr;
    ASSERT_EQ(OpenADefaultComponent(decompressorComponentType, C("apcn"), &ci), noErr);
    ComponentResult version = CallComponentVersion(ci);
    // The result type also carries errors, which are negative, so a positive value shows that a
    // version came back.
    EXPECT_GT(version, 0);
    EXPECT_LE(version, 0xffffff);
    EXPECT_EQ(CallComponentCanDo(ci, kComponentVersionSelect), 1);
    EXPECT_EQ(CallComponentCanDo(ci, 11), 0); // a decompressor shows no settings
    EXPECT_EQ(CloseComponent(ci), noErr);
    // The closed instance must be recognised as such: calls on it give an error, and so does
    // closing it a second time.
    EXPECT_EQ(CallComponentVersion(ci), badComponentInstance);
    EXPECT_NE(CloseComponent(ci), noErr);

    EXPECT_EQ(OpenDefaultComponent(decompressorComponentType, C("zzzz")), nullptr);
    CodecComponent compressor = nullptr, decompressor = nullptr;
    EXPECT_EQ(FindCodec(C("apch"), anyCodec, &compressor, &decompressor), noErr);
    EXPECT_NE(compressor, nullptr);
    EXPECT_NE(decompressor, nullptr);
    // compressor still holds the component found above, so the null check after this shows that a
    // failed search clears its output. Passing null for a codec that is not wanted is allowed.
    EXPECT_EQ(FindCodec(C("zzzz"), anyCodec, &compressor, nullptr), noCodecErr);
    EXPECT_EQ(compressor, nullptr);
}

TEST(MachineRegistry, GestaltAnswersQuickTimeSevenAndUnknownSelectorsFail)
{
    long answer = 0;
    ASSERT_EQ(Gestalt(gestaltQuickTime, &answer), noErr);
    // The version is in the upper 16 bits as binary-coded decimal, so 0x0716 reads as 7.1.6 and
    // anything from there up to, but not including, 8.0 is accepted.
    EXPECT_GE(answer >> 16, 0x0716);
    EXPECT_LT(answer >> 16, 0x0800);
    // Starts at a value of its own so that a write by the failing call would be noticed.
    long untouched = 5;
    EXPECT_EQ(Gestalt(C("nope"), &untouched), gestaltUndefSelectorErr);
    EXPECT_EQ(untouched, 5);
}

TEST_F(FakeRegistry, SearchMatchesZeroOrEqualFieldsAndFlagsUnderTheMask)
{
    // Two entries share type and subtype and differ only in maker, so the searches must return
    // both, in the order listed here.
    QTLayer::ReplaceComponentRegistry({
        Spec(C("imdc"), C("aaaa"), C("vend")),
        Spec(C("imdc"), C("bbbb"), C("othr"), cmpIsMissing),
        Spec(C("eat "), C("MooV"), C("vend"), 0x4002),
        Spec(C("eat "), C("AVI "), C("vend"), 0x0002),
        Spec(C("imdc"), C("aaaa"), C("othr")),
    });
    struct Case
    {
        const char* what;
        ComponentDescription looking;
        std::vector<OSType> expected; // subtypes in order
    };
    // Flags are compared only in the bits set in the mask, the last field. With 0x4002 in both,
    // "AVI " fails because its flags are just 0x0002; with 0x0002 in both, it matches along with
    // "MooV".
    const Case cases[] = {
        {"all decompressors", {C("imdc"), 0, 0, 0, 0}, {C("aaaa"), C("bbbb"), C("aaaa")}},
        {"missing ones masked out", {C("imdc"), 0, 0, 0, cmpIsMissing}, {C("aaaa"), C("aaaa")}},
        {"by manufacturer", {C("imdc"), 0, C("othr"), 0, 0}, {C("bbbb"), C("aaaa")}},
        {"by subtype", {0, C("aaaa"), 0, 0, 0}, {C("aaaa"), C("aaaa")}},
        {"importers with a MIME list", {C("eat "), 0, 0, 0x4002, 0x4002}, {C("MooV")}},
        {"importers of files", {C("eat "), 0, 0, 0x0002, 0x0002}, {C("MooV"), C("AVI ")}},
        {"nothing of a type", {C("grex"), 0, 0, 0, 1}, {}},
    };
    for (const Case& c : cases)
    {
        std::vector<OSType> found;
        for (Component comp = FindNextComponent(nullptr, &c.looking); comp;
             comp = FindNextComponent(comp, &c.looking))
        {
            ComponentDescription d{};
            ASSERT_EQ(GetComponentInfo(comp, &d, nullptr, nullptr, nullptr), noErr);
            found.push_back(d.componentSubType);
        }
        EXPECT_EQ(found, c.expected) << c.what;
        // Counting must apply the same matching rules as the walk above.
        EXPECT_EQ(CountComponents(&c.looking), long(c.expected.size())) << c.what;
    }
}

TEST_F(FakeRegistry, InfoGivesPascalNamesAndFailingComponentsDoNotOpen)
{
    QTLayer::ComponentSpec spec = Spec(C("imco"), C("cccc"), C("vend"), 0, 0x20003);
    spec.name = "Fake Codec";
    spec.canDo = {11};
    QTLayer::ComponentSpec broken = Spec(C("imco"), C("dddd"), C("vend"));
    broken.failsToOpen = true;
    QTLayer::ReplaceComponentRegistry({spec, broken});

    ComponentDescription looking{C("imco"), 0, 0, 0, 0};
    Component first = FindNextComponent(nullptr, &looking);
    ASSERT_NE(first, nullptr);
    Handle name = NewHandle(0);
    ASSERT_EQ(GetComponentInfo(first, nullptr, name, nullptr, nullptr), noErr);
    // The name comes back as a Pascal string: one length byte holding 10, then the ten characters
    // of "Fake Codec", with no terminating zero.
    ASSERT_EQ(GetHandleSize(name), 11);
    EXPECT_EQ((*name)[0], 10);
    EXPECT_EQ(std::string(*name + 1, 10), "Fake Codec");
    DisposeHandle(name);

    ComponentInstance ci = OpenComponent(first);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(CallComponentVersion(ci), 0x20003);
    EXPECT_EQ(CallComponentCanDo(ci, 11), 1);
    EXPECT_EQ(GetComponentFromInstance(ci), first);
    CloseComponent(ci);

    // A component that refuses to open is still listed by the search; the failure appears only as
    // a null instance from OpenComponent.
    Component second = FindNextComponent(first, &looking);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(OpenComponent(second), nullptr);
    EXPECT_EQ(FindNextComponent(second, &looking), nullptr);
}

// The importer's list is a container with three atoms for each entry, one per tag. Atoms with the
// same index under the three tags belong together, so index 2 gives "3gp", "video/3gpp" and "3GPP
// movie".
TEST_F(FakeRegistry, ImporterMIMEListHoldsExtensionMimeAndDescriptionTriples)
{
    QTLayer::ComponentSpec importer = Spec(MovieImportType, C("MPEG"), C("vend"), 0x4002);
    importer.mimeTypeList =
        QTLayer::MIMEListOf({{"mp4,m4v", "video/mp4", "MPEG-4 movie"}, {"3gp", "video/3gpp", "3GPP movie"}});
    QTLayer::ReplaceComponentRegistry({importer, Spec(C("imdc"), C("aaaa"), C("vend"))});

    ComponentInstance ci = OpenDefaultComponent(MovieImportType, C("MPEG"));
    ASSERT_NE(ci, nullptr);
    QTAtomContainer list = nullptr;
    ASSERT_EQ(MovieImportGetMIMETypeList(ci, &list), noErr);
    ASSERT_EQ(QTCountChildrenOfType(list, kParentAtomIsContainer, kMimeInfoFileExtensionTag), 2);
    const char* expected[2][3] = {{"mp4,m4v", "video/mp4", "MPEG-4 movie"},
                                  {"3gp", "video/3gpp", "3GPP movie"}};
    for (short i = 1; i <= 2; ++i)
    {
        const OSType tags[] = {kMimeInfoFileExtensionTag, kMimeInfoMimeTypeTag, kMimeInfoDescriptionTag};
        for (int t = 0; t < 3; ++t)
        {
            QTAtom atom = QTFindChildByIndex(list, kParentAtomIsContainer, QTAtomType(tags[t]), i, nullptr);
            ASSERT_NE(atom, 0);
            long size = 0;
            Ptr data = nullptr;
            // The pointer leads into the container itself and the data has no terminating zero, so
            // it is copied out by size while the list still exists.
            ASSERT_EQ(QTGetAtomDataPtr(list, atom, &size, &data), noErr);
            EXPECT_EQ(std::string(data, size_t(size)), expected[i - 1][t]);
        }
    }
    QTDisposeAtomContainer(list);
    CloseComponent(ci);

    // A codec is no importer.
    ComponentInstance codec = OpenDefaultComponent(C("imdc"), C("aaaa"));
    // list still holds the address of the container disposed of above, so the null check proves
    // that the refused call overwrote it.
    EXPECT_EQ(MovieImportGetMIMETypeList(codec, &list), badComponentSelector);
    EXPECT_EQ(list, nullptr);
    CloseComponent(codec);
}

TEST(MachineRegistry, RegisteredImportersFollowTheCodecs)
{
    // A null description matches every component. The total depends on the machine, so the test
    // compares against a count taken beforehand.
    long before = CountComponents(nullptr);
    QTLayer::ComponentSpec importer = Spec(MovieImportType, C("TEST"), C("Test"), 0x4002);
    QTLayer::RegisterComponent(importer);
    EXPECT_EQ(CountComponents(nullptr), before + 1);
    ComponentDescription looking{MovieImportType, C("TEST"), 0, 0, 0};
    Component found = FindNextComponent(nullptr, &looking);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(FindNextComponent(found, nullptr), nullptr); // registered last
}
