#pragma once
// Process-wide configuration names and the error manager of the core library.
#include "tarncore/Strings.h"
#include <string>

namespace tarncore::config
{
void SetCompanyName(const utility::UTF16String& name);
void SetApplicationName(const utility::UTF16String& name);
void SetClientName(const utility::UTF16String& name);
void SetClientVersion(const utility::UTF16String& version);
void SetClientInternalVersion(const utility::UTF16String& version);
utility::UTF16String GetCompanyName();
utility::UTF16String GetApplicationName();
utility::UTF16String GetClientName();
utility::UTF16String GetClientVersion();
utility::UTF16String GetClientInternalVersion();

struct ReplacementValue
{
    std::string text;
};

// Receives the errors the libraries raise. The installed manager decides what a report does.
class ErrorManager
{
public:
    virtual ~ErrorManager() = default;
    virtual void ReportError(int level, const std::string& message, unsigned number1, int number2) = 0;

    static void Set(ErrorManager* manager);
    static ErrorManager* Get();
};

// Hands an error to the installed manager; returns when the manager lets the caller go on. Without a
// manager the error is traced.
void ThrowError(int level, const std::string& message, unsigned number1, int number2, bool flag,
                const ReplacementValue& r1 = {}, const ReplacementValue& r2 = {},
                const ReplacementValue& r3 = {}, const ReplacementValue& r4 = {});
} // namespace tarncore::config

namespace tarncore::debug
{
// The contract hook: traces the failed expression; true would mean "stop in the debugger".
bool BreakAfterContractDialog(const char* expression, const char* file, const char* function, int line);
bool IsDebuggerAttached();
} // namespace tarncore::debug
