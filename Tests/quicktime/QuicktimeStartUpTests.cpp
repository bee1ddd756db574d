/*
 * Drives QuickTime start-up and shut-down against a replaceable QTLayer and compares the exact
 * sequence of toolbox calls. A recorder installed by the fixture appends each routine's name to a
 * list, while start-up overrides make chosen routines fail or answer a given version. Start-up
 * state outlives a single call, so it is reset before and after each fixture test and before each
 * table row. The last test uses no overrides or fake components and only asks that start-up
 * succeeds.
 */
#include "QuicktimeTestSupport.h"
#include "quicktime/QuicktimeUtilities.h"
#include "tarncore/Threads.h"

#include <string>
#include <vector>

using namespace qttest;
using KestrelServer::GetQTFlushInterval;
using KestrelServer::GetQuicktimeVersion;
using KestrelServer::ShutDownQuicktime;
using KestrelServer::StartUpQuicktime;

namespace
{
class QuicktimeStartUp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KestrelServer::ResetQuicktimeStateForTesting();
        QTLayer::ResetStartUpOverrides();
        // The probe looks for a graphics exporter, so one must be registered for start-up to get
        // past FindNextComponent.
        QTLayer::ReplaceComponentRegistry({GraphicsExporter()});
        // Once the movie toolbox is up, start-up reads the gamma rules; their component walk is not
        // part of the start-up order.
        QTLayer::SetCallRecorder(
            [this](const char* routine)
            {
                std::string name = routine;
                bool entered = std::find(calls.begin(), calls.end(), "EnterMovies") != calls.end();
                // The probe's own FindNextComponent comes before EnterMovies and is kept; later
                // ones are dropped, so the expected lists don't depend on how many components the
                // gamma rules visit.
                if (!(entered && name == "FindNextComponent"))
                    calls.push_back(name);
            });
    }
    void TearDown() override
    {
        // The recorder holds a pointer to this fixture, so it has to go before the fixture is
        // destroyed, and before the resets below could call it.
        QTLayer::SetCallRecorder(nullptr);
        QTLayer::ResetStartUpOverrides();
        QTLayer::RestoreComponentRegistry();
        KestrelServer::ResetQuicktimeStateForTesting();
    }

    PreferencesFolder preferences;
    std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;
// The calls of a probe that passes or fails only at its last step, the version check. Expected
// sequences are built by adding to this list.
const Calls kProbe = {"QTLoadLibrary", "InitializeQTML", "FindNextComponent", "Gestalt"};

// Takes the first list by value, so adding to it leaves kProbe unchanged for the next case.
Calls Then(Calls first, const Calls& more)
{
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// Asks through the request body instead of the plain function. The reply is read straight after
// the call, so the body has to answer before it returns.
bool PresentReply()
{
    auto recorder = boost::make_shared<ReplyRecorder>();
    KestrelServer::IsQuicktimePresentBody(MakeResponder(recorder));
    return boost::any_cast<bool>(recorder->Value());
}
} // namespace

TEST_F(QuicktimeStartUp, StartsAndShutsDownInOrderWhenPresent)
{
    EXPECT_TRUE(StartUpQuicktime());
    EXPECT_EQ(calls, Then(kProbe, {"EnterMovies", "Gestalt"}));
    EXPECT_TRUE(KestrelServer::IsQuicktimePresent());
    EXPECT_TRUE(PresentReply());
    // The version is the upper half of the Gestalt answer: 0x07168000 is reported as 0x0716.
    EXPECT_GE(GetQuicktimeVersion(), 0x0716u);
    calls.clear();
    ShutDownQuicktime();
    // Shut-down undoes start-up in reverse: the movie toolbox was entered last and is left first.
    EXPECT_EQ(calls, (Calls{"ExitMovies", "TerminateQTML"}));
}

TEST_F(QuicktimeStartUp, EachReasonForAbsenceStopsAtItsStepAndShutDownCallsNothing)
{
    struct Case
    {
        const char* what;
        QTLayer::StartUpOverrides overrides;
        bool withGraphicsExporter;
        Calls expected;
    };
    QTLayer::StartUpOverrides qtmlFails;
    qtmlFails.overrideInitializeQTML = true;
    qtmlFails.initializeQTMLResult = -2093;
    QTLayer::StartUpOverrides quickTime6;
    quickTime6.overrideGestalt = true;
    // The upper half is 0x0650, below the 0x0700 that start-up asks for.
    quickTime6.gestaltAnswer = 0x06508000;
    QTLayer::StartUpOverrides gestaltFails;
    gestaltFails.overrideGestalt = true;
    gestaltFails.gestaltResult = gestaltUndefSelectorErr;
    QTLayer::StartUpOverrides enterMoviesFails;
    enterMoviesFails.overrideEnterMovies = true;
    enterMoviesFails.enterMoviesResult = -108;
    QTLayer::StartUpOverrides secondGestaltFails;
    secondGestaltFails.overrideGestalt = true;
    secondGestaltFails.gestaltAnswer = 0x07168000;
    secondGestaltFails.gestaltResult = gestaltUndefSelectorErr;
    // The first Gestalt call, in the probe, succeeds with 7.1.6; the second, after EnterMovies,
    // fails. This is how the table reaches the last step that can go wrong.
    secondGestaltFails.gestaltSucceedsTimes = 1;

    const Case cases[] = {
        {"QTML cannot start", qtmlFails, true, {"QTLoadLibrary", "InitializeQTML"}},
        {"no graphics exporter",
         {},
         false,
         {"QTLoadLibrary", "InitializeQTML", "FindNextComponent", "TerminateQTML"}},
        {"QuickTime 6", quickTime6, true, Then(kProbe, {"TerminateQTML"})},
        {"Gestalt fails in the probe", gestaltFails, true, Then(kProbe, {"TerminateQTML"})},
        {"EnterMovies fails", enterMoviesFails, true, Then(kProbe, {"EnterMovies", "TerminateQTML"})},
        {"the version cannot be read", secondGestaltFails, true,
         Then(kProbe, {"EnterMovies", "Gestalt", "TerminateQTML"})},
    };
    for (const Case& c : cases)
    {
        // Without the reset a row could see the outcome of the row before it.
        KestrelServer::ResetQuicktimeStateForTesting();
        QTLayer::SetStartUpOverrides(c.overrides);
        QTLayer::ReplaceComponentRegistry(c.withGraphicsExporter
                                              ? std::vector<QTLayer::ComponentSpec>{GraphicsExporter()}
                                              : std::vector<QTLayer::ComponentSpec>{});
        // Cleared after the set-up calls, so that only what start-up does is compared.
        calls.clear();
        EXPECT_FALSE(StartUpQuicktime()) << c.what;
        EXPECT_EQ(calls, c.expected) << c.what;
        EXPECT_FALSE(PresentReply()) << c.what;
        EXPECT_EQ(GetQuicktimeVersion(), 0u) << c.what;
        calls.clear();
        ShutDownQuicktime();
        // A failed start has already called TerminateQTML itself wherever InitializeQTML had
        // succeeded, so a second one here would be unbalanced.
        EXPECT_TRUE(calls.empty()) << c.what;
    }
}

TEST_F(QuicktimeStartUp, QuickTimeSevenZeroExactlyIsEnough)
{
    QTLayer::StartUpOverrides seven;
    seven.overrideGestalt = true;
    // The lowest accepted answer: its upper half is exactly 0x0700. The second half of the test
    // uses 0x06ff0000, which gives 0x06ff and is refused.
    seven.gestaltAnswer = 0x07000000;
    QTLayer::SetStartUpOverrides(seven);
    EXPECT_TRUE(StartUpQuicktime());
    EXPECT_EQ(GetQuicktimeVersion(), 0x0700u);
    QTLayer::SetStartUpOverrides({});
    seven.gestaltAnswer = 0x06ff0000;
    KestrelServer::ResetQuicktimeStateForTesting();
    QTLayer::SetStartUpOverrides(seven);
    EXPECT_FALSE(StartUpQuicktime());
}

TEST_F(QuicktimeStartUp, FlushIntervalKeepsTheLastValueSentNegativeIncluded)
{
    // Zero is the value after the reset in SetUp.
    EXPECT_EQ(GetQTFlushInterval(), 0);
    KestrelServer::SetQTFlushIntervalBody(-5);
    EXPECT_EQ(GetQTFlushInterval(), -5);
    KestrelServer::SetQTFlushIntervalBody(30);
    EXPECT_EQ(GetQTFlushInterval(), 30);
}

TEST(QuicktimeOnThisMachine, IsPresentWithTheRealLayer)
{
    // Start-up reads the gamma rules, so even this test gets its own preferences folder.
    PreferencesFolder preferences;
    KestrelServer::ResetQuicktimeStateForTesting();
    ASSERT_TRUE(StartUpQuicktime());
    EXPECT_TRUE(PresentReply());
    ShutDownQuicktime();
    KestrelServer::ResetQuicktimeStateForTesting();
}
