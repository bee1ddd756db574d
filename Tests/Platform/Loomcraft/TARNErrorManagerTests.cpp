/*
 * Checks that an error thrown while TARNErrorManager is installed reaches stderr with the trace
 * names, the message and both numbers, and that ThrowError then returns to its caller.
 */
#include "Loomcraft/TARNErrorManager.h"
#include "RecordingErrorManager.h"
#include "tarncore/Debug.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(TARNErrorManager, ReportsAreTracedAndExecutionGoesOn)
{
    ::setenv("KESTREL_TRACE", "Halvex KestrelServer", 1);
    tarncore::debug::ReloadTraceSettings();
    LC::TARNErrorManager manager;
    tarncore::config::ErrorManager* previous = tarncore::config::ErrorManager::Get();
    tarncore::config::ErrorManager::Set(&manager);
    testing::internal::CaptureStderr();
    tarncore::config::ThrowError(0, kInputContractMessage, 105, 25, true);
    const std::string trace = testing::internal::GetCapturedStderr();
    // The previous manager goes back before the local one is destroyed, or the process would keep
    // a dangling pointer.
    tarncore::config::ErrorManager::Set(previous);

    EXPECT_NE(trace.find("<Halvex KestrelServer>"), std::string::npos) << trace;
    EXPECT_NE(trace.find(kInputContractMessage), std::string::npos) << trace;
    EXPECT_NE(trace.find("105/25"), std::string::npos) << trace;
    EXPECT_EQ(trace.substr(trace.size() - 2), "\r\n");
}
