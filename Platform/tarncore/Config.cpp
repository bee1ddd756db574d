#include "tarncore/Config.h"
#include "tarncore/Debug.h"

#include <atomic>
#include <mutex>

namespace tarncore::config
{
namespace
{
std::mutex gMutex;
utility::UTF16String gCompany, gApplication, gClient, gClientVersion, gClientInternalVersion;
std::atomic<ErrorManager*> gErrorManager{nullptr};

void Store(utility::UTF16String& slot, const utility::UTF16String& value)
{
    std::lock_guard<std::mutex> lock(gMutex);
    slot = value;
}
utility::UTF16String Load(const utility::UTF16String& slot)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return slot;
}
} // namespace

void SetCompanyName(const utility::UTF16String& name) { Store(gCompany, name); }
void SetApplicationName(const utility::UTF16String& name) { Store(gApplication, name); }
void SetClientName(const utility::UTF16String& name) { Store(gClient, name); }
void SetClientVersion(const utility::UTF16String& version) { Store(gClientVersion, version); }
void SetClientInternalVersion(const utility::UTF16String& version) { Store(gClientInternalVersion, version); }
utility::UTF16String GetCompanyName() { return Load(gCompany); }
utility::UTF16String GetApplicationName() { return Load(gApplication); }
utility::UTF16String GetClientName() { return Load(gClient); }
utility::UTF16String GetClientVersion() { return Load(gClientVersion); }
utility::UTF16String GetClientInternalVersion() { return Load(gClientInternalVersion); }

void ErrorManager::Set(ErrorManager* manager) { gErrorManager = manager; }
ErrorManager* ErrorManager::Get() { return gErrorManager; }

void ThrowError(int level, const std::string& message, unsigned number1, int number2, bool, const ReplacementValue&,
                const ReplacementValue&, const ReplacementValue&, const ReplacementValue&)
{
    if (ErrorManager* manager = gErrorManager.load())
        manager->ReportError(level, message, number1, number2);
    else
        debug::Trace("Halvex KestrelServer", level, "error without an error manager: " + message);
}
} // namespace tarncore::config

namespace tarncore::debug
{
bool BreakAfterContractDialog(const char* expression, const char* file, const char* function, int line)
{
    Trace("Halvex KestrelServer", 0,
          std::string("contract failed: ") + (expression ? expression : "") + " in " + (function ? function : "") +
              " (" + (file ? file : "") + ":" + std::to_string(line) + ")");
    return false;
}

bool IsDebuggerAttached() { return false; }
} // namespace tarncore::debug
