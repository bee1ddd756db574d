/*
 * Carries a program's type, name, versions and headless flag: Initialize takes them, GetIdentity
 * hands out an Identity.
 */
#pragma once
// The application-identity library.
#include <string>

namespace VTX
{
struct Identity
{
    int applicationType = 0;
    std::string applicationName;
    std::string version;
    std::string fullVersion;
    bool headless = false;
};

void Initialize(int applicationType, const std::string& applicationName, const std::string& version,
                const std::string& fullVersion, bool headless);
bool IsInitialized();
// Returned by value, so changing the result alters only the caller's own copy.
Identity GetIdentity();
} // namespace VTX
