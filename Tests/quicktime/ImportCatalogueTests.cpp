/*
 * Checks the two lists of what QuickTime can import: the codecs of the installed decompressors,
 * and the file extensions with their descriptions, gathered from the MIME lists of the movie
 * importers. Most tests fill a fake component registry, start QuickTime over it and call the body
 * functions; a recorder catches each reply and helpers turn it into plain values. A filled
 * extension list is kept between calls, so the state must be reset before another registry is
 * tried. The last test uses the machine's own components instead.
 */
#include "QuickTime/MacMemory.h"
#include "QuickTime/Movies.h"
#include "QuicktimeTestSupport.h"
#include "quicktime/QuicktimeUtilities.h"

#include <string>
#include <vector>

using namespace qttest;
using QTLayer::ComponentSpec;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace
{
class ImportCatalogue : public ::testing::Test
{
protected:
    // Clears what an earlier test in the same process may have left, such as a filled extension
    // list.
    void SetUp() override { KestrelServer::ResetQuicktimeStateForTesting(); }
    void TearDown() override
    {
        QTLayer::RestoreComponentRegistry();
        KestrelServer::ResetQuicktimeStateForTesting();
    }
    // Starts QuickTime over a fake registry holding the graphics exporter and `components`.
    void StartWith(std::vector<ComponentSpec> components)
    {
        // Start-up fails without a graphics exporter, so one is always added, and the registry is
        // replaced before QuickTime starts.
        components.insert(components.begin(), GraphicsExporter());
        QTLayer::ReplaceComponentRegistry(components);
        ASSERT_TRUE(KestrelServer::StartUpQuicktime());
    }
    std::vector<uint64_t> ImportCodecs()
    {
        auto recorder = boost::make_shared<ReplyRecorder>();
        KestrelServer::GetQuicktimeImportCodecsBody(MakeResponder(recorder));
        // The reply is read as soon as the body returns, so the body has to answer before that.
        return UnsignedArray(recorder->Value());
    }
    Pairs Extensions()
    {
        auto recorder = boost::make_shared<ReplyRecorder>();
        KestrelServer::GetImportableFileExtensionsBody(MakeResponder(recorder));
        return ExtensionPairs(recorder->Value());
    }

    PreferencesFolder preferences;
};

// Both flags are needed: an importer without the MIME list flag contributes nothing, even if it
// has a list.
ComponentSpec Importer(OSType maker, std::vector<QTLayer::MIMEEntry> entries, OSType subtype = C("MPEG"))
{
    ComponentSpec spec =
        FakeComponent(MovieImportType, subtype, maker, 0x10000, canMovieImportFiles | hasMovieImportMIMEList);
    spec.mimeTypeList = QTLayer::MIMEListOf(std::move(entries));
    return spec;
}

// An importer whose list is built atom by atom, for lists no well-behaved importer makes.
ComponentSpec OddImporter(std::vector<std::pair<OSType, std::string>> atoms)
{
    ComponentSpec spec = FakeComponent(MovieImportType, C("ODD "), C("odd "), 0x10000, 0x4002);
    // Holds its own copy of the atoms, because it is called after this function has returned.
    spec.mimeTypeList = [atoms](QTAtomContainer* out) -> OSErr
    {
        QTNewAtomContainer(out);
        // With ID 0 and index 0, an atom gets a free ID and goes behind the others of its type.
        // The nth 'ext ', 'mime' and 'desc' therefore form the nth entry, and a type with fewer
        // atoms leaves the last entry incomplete.
        for (const auto& [type, text] : atoms)
            QTInsertChild(*out, kParentAtomIsContainer, QTAtomType(type), 0, 0, long(text.size()),
                          text.data(), nullptr);
        return noErr;
    };
    return spec;
}
} // namespace

TEST_F(ImportCatalogue, ImportCodecsCollapseOnlyNeighbouringDuplicates)
{
    StartWith({FakeComponent(C("imdc"), C("apcn"), C("aaaa")), FakeComponent(C("imdc"), C("apcn"), C("bbbb")),
               FakeComponent(C("imdc"), C("jpeg"), C("aaaa")), FakeComponent(C("imco"), C("avc1"), C("aaaa")),
               FakeComponent(C("imdc"), C("apcn"), C("cccc")),
               FakeComponent(C("imdc"), C("miss"), C("aaaa"), 0x10000, cmpIsMissing),
               FakeComponent(C("imdc"), C("dvc "), C("aaaa"))});
    // The first two 'apcn' decoders are neighbours and become one; the third follows 'jpeg' and is
    // listed again. The compressor 'avc1' and the component flagged as missing do not appear.
    EXPECT_EQ(ImportCodecs(), (std::vector<uint64_t>{C("apcn"), C("jpeg"), C("apcn"), C("dvc ")}));
}

TEST_F(ImportCatalogue, WithoutQuickTimeBothListsAreEmpty)
{
    // Both components would give an item if QuickTime ran, so the empty lists come from the failed
    // start.
    QTLayer::ReplaceComponentRegistry({FakeComponent(C("imdc"), C("apcn"), C("aaaa")),
                                       Importer(C("good"), {{"mp4", "video/mp4", "MPEG-4"}})});
    ASSERT_FALSE(KestrelServer::StartUpQuicktime()); // no graphics exporter
    EXPECT_TRUE(ImportCodecs().empty());
    EXPECT_TRUE(Extensions().empty());
}

TEST_F(ImportCatalogue, ExtensionsFollowTheImportersMIMELists)
{
    struct Case
    {
        const char* what;
        std::vector<ComponentSpec> importers;
        Pairs expected;
    };
    // These three importers fail in different ways: one returns an error, one lacks the flag, one
    // cannot be opened. The last two do hold a usable 'avi' entry, so an 'avi' in the result would
    // give them away.
    ComponentSpec failing = Importer(C("fail"), {});
    failing.mimeTypeList = [](QTAtomContainer*) -> OSErr { return -50; };
    ComponentSpec noMimeFlag = Importer(C("flag"), {{"avi", "video/avi", "AVI"}});
    noMimeFlag.description.componentFlags = canMovieImportFiles;
    ComponentSpec unopenable = Importer(C("shut"), {{"avi", "video/avi", "AVI"}});
    unopenable.failsToOpen = true;
    // The result follows the order of the importers. In the case of two descriptions, 'mp4' keeps
    // "First" while the second importer still adds its new '3gp'. Two commas in a row separate
    // once, but a leading comma does yield an empty extension.
    const Case cases[] = {
        {"two extensions of a video entry",
         {Importer(C("good"), {{"mp4,m4v", "video/mp4", "MPEG-4 movie"}})},
         {{"mp4", "MPEG-4 movie"}, {"m4v", "MPEG-4 movie"}}},
        {"audio entries give nothing",
         {Importer(C("good"), {{"m4a", "audio/mp4", "MPEG-4 audio"}, {"3gp", "video/3gpp", "3GPP"}})},
         {{"3gp", "3GPP"}}},
        {"the major type must be exactly video",
         {Importer(C("good"), {{"vid", "Video/x", "V"}, {"vv", "videos/x", "W"}})},
         {}},
        {"the first importer's description wins",
         {Importer(C("frst"), {{"mp4", "video/mp4", "First"}}),
          Importer(C("scnd"), {{"mp4,3gp", "video/mp4", "Second"}})},
         {{"mp4", "First"}, {"3gp", "Second"}}},
        {"two commas in a row",
         {Importer(C("good"), {{"mp4,,m4v", "video/mp4", "D"}})},
         {{"mp4", "D"}, {"m4v", "D"}}},
        {"a leading comma", {Importer(C("good"), {{",mp4", "video/mp4", "D"}})}, {{"", "D"}, {"mp4", "D"}}},
        {"the Rafz importer never contributes",
         {Importer(C("Rafz"), {{"avi", "video/avi", "Xvid"}}),
          Importer(C("good"), {{"mov", "video/quicktime", "Q"}})},
         {{"mov", "Q"}}},
        {"a failing or missing MIME list is passed over",
         {failing, noMimeFlag, unopenable, Importer(C("good"), {{"mp4", "video/mp4", "M"}})},
         {{"mp4", "M"}}},
        {"an entry with an empty atom is passed over",
         {Importer(C("good"),
                   {{"", "video/mp4", "Empty"}, {"mp4", "video/mp4", ""}, {"m4v", "video/mp4", "Full"}})},
         {{"m4v", "Full"}}},
        {"an entry missing an atom is passed over",
         {OddImporter({{C("ext "), "mp4"},
                       {C("mime"), "video/mp4"},
                       {C("desc"), "One"},
                       {C("ext "), "m4v"},
                       {C("mime"), "video/mp4"}})},
         {{"mp4", "One"}}},
    };
    for (const Case& c : cases)
    {
        // Without this, the filled list of the previous case would be returned again.
        KestrelServer::ResetQuicktimeStateForTesting();
        StartWith(c.importers);
        EXPECT_EQ(Extensions(), c.expected) << c.what;
    }
}

TEST_F(ImportCatalogue, PassedOverRafzImporterIsTracedInTheBangCategory)
{
    StartWith({Importer(C("Rafz"), {{"avi", "video/avi", "Xvid"}})});
    std::string trace = CaptureTrace("!", [&] { EXPECT_TRUE(Extensions().empty()); });
    EXPECT_NE(
        trace.find("<!> 0 Xvid Importer component detected! This component causes a set of AVI files to fail "
                   "to import on MacOS.\r\n"),
        std::string::npos)
        << trace;
    // The list stayed empty, so this call goes through the importers again; the message is absent
    // because another category is captured.
    std::string quiet = CaptureTrace("other", [&] { Extensions(); });
    EXPECT_EQ(quiet.find("Xvid"), std::string::npos);
}

TEST_F(ImportCatalogue, ExtensionListIsKeptOnceItHasItemsAndRebuiltWhileEmpty)
{
    int builds = 0;
    ComponentSpec counting = Importer(C("good"), {});
    counting.mimeTypeList = [&builds](QTAtomContainer* out)
    {
        ++builds;
        return QTLayer::MIMEListOf({{"mp4", "video/mp4", "M"}})(out);
    };
    ComponentSpec empty = Importer(C("none"), {});
    int emptyBuilds = 0;
    empty.mimeTypeList = [&emptyBuilds](QTAtomContainer* out)
    {
        ++emptyBuilds;
        return QTLayer::MIMEListOf({})(out);
    };
    StartWith({counting});
    EXPECT_EQ(Extensions(), (Pairs{{"mp4", "M"}}));
    EXPECT_EQ(Extensions(), (Pairs{{"mp4", "M"}}));
    // The second call was answered from the kept list, without asking the importer.
    EXPECT_EQ(builds, 1);

    KestrelServer::ResetQuicktimeStateForTesting();
    StartWith({empty});
    Extensions();
    Extensions();
    // An empty result is not kept, so both calls asked the importer.
    EXPECT_EQ(emptyBuilds, 2);
}

TEST_F(ImportCatalogue, EveryMIMEListAndNameHandleIsDisposed)
{
    // The Memory Manager refuses a handle once it is disposed, so each list handed out must be refused.
    std::vector<QTAtomContainer> handedOut;
    ComponentSpec watching = Importer(C("good"), {});
    // Notes each container as it is handed over, so that the test can probe it later.
    watching.mimeTypeList = [&handedOut](QTAtomContainer* out)
    {
        OSErr err = QTLayer::MIMEListOf({{"mp4", "video/mp4", "M"}})(out);
        handedOut.push_back(*out);
        return err;
    };
    StartWith({watching});
    Extensions();
    ASSERT_EQ(handedOut.size(), 1u);
    GetHandleSize(handedOut[0]);
    // MemError reports on the latest Memory Manager call, so nothing may come between it and
    // GetHandleSize.
    EXPECT_EQ(MemError(), memWZErr); // already disposed
}

// Runs without the fixture, so it resets the state itself and leaves the real registry in place.
TEST(ImportCatalogueOnThisMachine, DecodersOfThisLibavcodecAreTheImportCodecs)
{
    PreferencesFolder preferences;
    KestrelServer::ResetQuicktimeStateForTesting();
    ASSERT_TRUE(KestrelServer::StartUpQuicktime());
    auto recorder = boost::make_shared<ReplyRecorder>();
    KestrelServer::GetQuicktimeImportCodecsBody(MakeResponder(recorder));
    std::vector<uint64_t> codecs = UnsignedArray(recorder->Value());
    // Tests for membership alone, since the order and the other codecs depend on the decoders
    // installed.
    for (OSType code : {C("apcn"), C("dvc "), C("avc1"), C("jpeg")})
        EXPECT_NE(std::find(codecs.begin(), codecs.end(), code), codecs.end()) << code;
    EXPECT_EQ(std::find(codecs.begin(), codecs.end(), C("zzzz")), codecs.end());
    KestrelServer::ShutDownQuicktime();
    KestrelServer::ResetQuicktimeStateForTesting();
}
