#include "VTX/VTX.h"

#include <mutex>

namespace VTX
{
namespace
{
std::mutex gMutex;
Identity gIdentity;
bool gInitialized = false;
} // namespace

void Initialize(int applicationType, const std::string& applicationName, const std::string& version,
                const std::string& fullVersion, bool headless)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gIdentity = Identity{applicationType, applicationName, version, fullVersion, headless};
    gInitialized = true;
}

bool IsInitialized()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gInitialized;
}

Identity GetIdentity()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gIdentity;
}
} // namespace VTX
