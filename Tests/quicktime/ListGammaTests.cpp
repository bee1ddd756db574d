/*
 * Checks the text that the qt.listgamma console command writes and how long the command stays
 * registered. The fixture puts a rules file in a private preferences folder, and each test swaps
 * in its own component registry before it builds a QTGammaRules. The command then runs through
 * CommandRegistry, where its whole output is compared, or the registry is asked whether the
 * command exists as rule sets come and go. Teardown restores the component registry, because the
 * replacement would otherwise outlive the test.
 */
#include "QuicktimeTestSupport.h"
#include "quicktime/QTGammaRules.h"
#include "tarncore/Console.h"

#include <fstream>
#include <sstream>

using namespace qttest;
using KestrelServer::QTGammaRules;
using tarncore::console::CommandRegistry;

namespace
{
const std::string kHeader =
    "\r\n------------------------\r\nQuickTime Gamma Taggin\r\n------------------------\r\n";

class ListGamma : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A current rules file with one row, so the listing shows enumerated and applied rules side by side.
        std::filesystem::create_directories(preferences.Common());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a test builds its rule set.
        std::ofstream(preferences.RulesFile(), std::ios::binary)
            << "<StrandQTCodecRules version='47'>\n"
               "\t<QTCodec codec='jpeg' vendor='****' platform='windows' direction='decode' "
               "versionlow='0x00000' "
               "versionhigh='*' gammatag='true' cvbuffertag='0' decodefourcc='2vuy' />\n"
               "</StrandQTCodecRules>\n";
    }
    void TearDown() override { QTLayer::RestoreComponentRegistry(); }

    std::string Run(const char* line = "qt.listgamma")
    {
        std::wostringstream out;
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(CommandRegistry::ExecuteCommandLine(line, out));
        return tarncore::console::WideToUTF8(out.str());
    }

    PreferencesFolder preferences;
};
} // namespace

TEST_F(ListGamma, ListsEveryRuleOnItsOwnLineAfterTheHeader)
{
    // The jpeg component meets the file's row, so it lists the row's bounds 0x0 to 0xffffff and is
    // tagged. The other two have no row and show their own version as both bounds, with -1 printed
    // as 0xffffffff. The vendor with a zero byte inside prints only as far as that byte, as "v".
    QTLayer::ReplaceComponentRegistry({FakeComponent(C("imdc"), C("avc1"), C("appl"), 0x30002),
                                       FakeComponent(C("imdc"), C("jpeg"), C("v\0ab"), 0x10000),
                                       FakeComponent(C("imco"), C("png "), C("Kstl"), -1)});
    QTGammaRules owner;
    EXPECT_EQ(
        Run("qt.listgamma ignored arguments"),
        kHeader +
            "\r\nCodec =avc1  Vendor = appl  Platform = Windows  Direction = Decode  VersionLow = 0x30002  "
            "VersionHigh = 0x30002  Status = Don't Tag Gamma"
            "\r\nCodec =jpeg  Vendor = v  Platform = Windows  Direction = Decode  VersionLow = 0x0  "
            "VersionHigh = 0xffffff  Status = Tag Gamma"
            "\r\nCodec =png   Vendor = Kstl  Platform = Windows  Direction = Encode  VersionLow = 0xffffffff "
            " "
            "VersionHigh = 0xffffffff  Status = Don't Tag Gamma");
}

TEST_F(ListGamma, WithoutImageCodecsOnlyTheHeaderIsWritten)
{
    QTLayer::ReplaceComponentRegistry({});
    QTGammaRules owner;
    EXPECT_EQ(Run(), kHeader);
}

TEST_F(ListGamma, CommandExistsWhileAnyRuleSetLives)
{
    QTLayer::ReplaceComponentRegistry({});
    // A process-wide rule set (another test in this process may have made one) keeps the command for good.
    const bool keptByAStaticSet = CommandRegistry::IsRegistered(u"qt.listgamma");
    {
        QTGammaRules first;
        ASSERT_TRUE(CommandRegistry::IsRegistered(u"qt.listgamma"));
        {
            QTGammaRules second;
            Run(); // a third, temporary, set comes and goes
        }
        // The end of the inner sets must not take the command away while the first set still
        // lives.
        EXPECT_TRUE(CommandRegistry::IsRegistered(u"qt.listgamma"));
        bool listed = false;
        for (const auto& [name, description] : CommandRegistry::Commands())
            if (name == u"qt.listgamma")
                listed = description ==
                         u"qt.listgamma - Lists the gamma rules from quicktime including our xml "
                         u"modifications.";
        EXPECT_TRUE(listed);
    }
    EXPECT_EQ(CommandRegistry::IsRegistered(u"qt.listgamma"), keptByAStaticSet);
    std::wostringstream out;
    EXPECT_EQ(CommandRegistry::ExecuteCommandLine("qt.listgamma", out), keptByAStaticSet);
}
