/*
 * Creates modules that record an executable's path, counts initialisations against terminations,
 * posts closures to the registered main thread, and converts strings between UTF-8 and UTF-16.
 */
#include "Plinth/Plinth.h"

#include "tarncore/Debug.h"
#include "tarncore/Threads.h"

namespace Plinth
{
namespace
{
class ProcessModule : public Module
{
};
} // namespace

// The path is stored unchecked, so true does not mean that the executable exists.
bool Module::Create(ModuleRef& out, const std::string& executablePath)
{
    auto* module = new ProcessModule();
    module->mPath = executablePath;
    out = ModuleRef(module);
    return true;
}

namespace
{
// Atomic, so that calls from several threads lose no count.
std::atomic<int> gFoundation{0};
std::atomic<int> gMessaging{0};
} // namespace

void Foundation::Initialize() { ++gFoundation; }
void Foundation::Terminate() { --gFoundation; }
void Messaging::Initialize() { ++gMessaging; }
void Messaging::Terminate() { --gMessaging; }

void AsyncCallFromMainThread(const boost::function<void()>& closure)
{
    auto loop = tarncore::threads::GetRegisteredMainThread();
    // The caller gets no result, so the trace is the only sign that the closure will not run.
    if (!loop)
    {
        tarncore::debug::Trace("Halvex KestrelServer", 0, "a call for the main thread was dropped: no main thread");
        return;
    }
    loop->Post(closure);
}

tarncore::utility::UTF16String MakeString(const std::string& text) { return tarncore::utility::UTF8to16(text); }
std::string MakeStdString(const tarncore::utility::UTF16String& text) { return tarncore::utility::UTF16to8(text); }
} // namespace Plinth
