#pragma once
// Debug trace. Lines go to stderr as "<thread id> <category> level message\r\n". Categories are enabled by
// the environment variable KESTREL_TRACE: a comma-separated list of category names, or "*" for all.
#include <cstdint>
#include <string>

namespace tarncore::debug
{
bool TraceEnabled(const char* category);
// Writes the line when its category is enabled.
void Trace(const char* category, int level, const std::string& message);
// Changes whenever the set of enabled categories may have changed.
uint32_t GetTraceChangeCount();
// Re-reads KESTREL_TRACE (tests change it at run time) and bumps the change count.
void ReloadTraceSettings();

// Asks TraceEnabled again only when the change count moved since the last question.
class TraceCategory
{
public:
    explicit TraceCategory(const char* name) : mName(name) {}
    bool Enabled();
    void Trace(const std::string& message, int level = 0);
    const char* Name() const { return mName; }

private:
    const char* mName;
    uint32_t mSeenCount = UINT32_MAX;
    bool mEnabled = false;
};

void SetDisableFileWrites(bool disabled);
class DebugDatabase
{
public:
    static DebugDatabase& Instance();
    void SetFileWritesDisabled(bool disabled) { mFileWritesDisabled = disabled; }
    bool FileWritesDisabled() const { return mFileWritesDisabled; }

private:
    bool mFileWritesDisabled = false;
};
} // namespace tarncore::debug
