// Start-up of the layer (EnterMovies, which brings up the parts above the core, is in StartUp/). Nothing needs loading on this platform: the codecs are linked in, so the media
// layer is ready once initialised and Gestalt answers the version of the QuickTime this layer stands for.
#include "QuickTime/QTML.h"
#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/Movies.h"
#include "Core/Registry.h"

#include <mutex>

namespace QTLayer
{
namespace
{
// QuickTime 7.7.9: the version word 0x0779 in the high half.
constexpr long kQuickTimeVersionAnswer = 0x07798000;

std::mutex gMutex;
std::function<void(const char*)> gRecorder;
StartUpOverrides gOverrides;
int gGestaltCalls = 0;
int gQTMLInitialised = 0;
thread_local OSErr gMoviesError = noErr;
} // namespace

void RecordCall(const char* routine)
{
    std::function<void(const char*)> recorder;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        recorder = gRecorder;
    }
    if (recorder)
        recorder(routine);
}

void SetCallRecorder(std::function<void(const char* routine)> recorder)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gRecorder = std::move(recorder);
}

void SetStartUpOverrides(const StartUpOverrides& overrides)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gOverrides = overrides;
    gGestaltCalls = 0;
}

void ResetStartUpOverrides()
{
    SetStartUpOverrides(StartUpOverrides());
}

OSErr EnterMoviesOverrideResult()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gOverrides.overrideEnterMovies ? gOverrides.enterMoviesResult : static_cast<OSErr>(noErr);
}

void SetMoviesError(OSErr err)
{
    gMoviesError = err;
}
} // namespace QTLayer

using namespace QTLayer;

OSErr Gestalt(OSType selector, long* response)
{
    RecordCall("Gestalt");
    if (!response)
        return paramErr;
    StartUpOverrides overrides;
    int call;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        overrides = gOverrides;
        call = gGestaltCalls++;
    }
    if (selector != gestaltQuickTime)
        return gestaltUndefSelectorErr;
    if (overrides.overrideGestalt)
    {
        OSErr result = overrides.gestaltResult;
        if (overrides.gestaltSucceedsTimes >= 0 && call < overrides.gestaltSucceedsTimes)
            result = noErr;
        // A failing Gestalt leaves the answer alone.
        if (result != noErr)
            return result;
        *response = overrides.gestaltAnswer;
        return noErr;
    }
    *response = kQuickTimeVersionAnswer;
    return noErr;
}

long QTLoadLibrary(const char*)
{
    RecordCall("QTLoadLibrary");
    return 0;
}

OSErr InitializeQTML(long)
{
    RecordCall("InitializeQTML");
    std::lock_guard<std::mutex> lock(gMutex);
    if (gOverrides.overrideInitializeQTML && gOverrides.initializeQTMLResult != noErr)
        return gOverrides.initializeQTMLResult;
    ++gQTMLInitialised;
    return noErr;
}

void TerminateQTML()
{
    RecordCall("TerminateQTML");
    std::lock_guard<std::mutex> lock(gMutex);
    if (gQTMLInitialised > 0)
        --gQTMLInitialised;
}

OSErr GetMoviesError()
{
    return gMoviesError;
}
