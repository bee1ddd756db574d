#include "tarncore/Debug.h"
#include "tarncore/Threads.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace tarncore::debug;

TEST(Trace, LinesCarryThreadCategoryAndLevelOnlyForEnabledCategories)
{
    ::setenv("KESTREL_TRACE", "Halvex KestrelServer,other", 1);
    ReloadTraceSettings();
    testing::internal::CaptureStderr();
    Trace("Halvex KestrelServer", 0, "hello");
    Trace("disabled", 0, "never");
    std::string out = testing::internal::GetCapturedStderr();
    std::string expected =
        "<" + std::to_string(tarncore::threads::GetCurrentThreadID()) + "> <Halvex KestrelServer> 0 hello\r\n";
    EXPECT_EQ(out, expected);
    ::unsetenv("KESTREL_TRACE");
    ReloadTraceSettings();
}

TEST(Trace, ACategoryIsAskedAgainOnlyWhenTheChangeCountMoved)
{
    ::setenv("KESTREL_TRACE", "!", 1);
    ReloadTraceSettings();
    TraceCategory category("!");
    EXPECT_TRUE(category.Enabled());
    // Changing the environment alone changes nothing until the settings are reloaded.
    ::setenv("KESTREL_TRACE", "", 1);
    EXPECT_TRUE(category.Enabled());
    ReloadTraceSettings();
    EXPECT_FALSE(category.Enabled());
    ::setenv("KESTREL_TRACE", "*", 1);
    ReloadTraceSettings();
    EXPECT_TRUE(category.Enabled());
    ::unsetenv("KESTREL_TRACE");
    ReloadTraceSettings();
}
