/*
 * Writes trace lines to stderr for the categories named in the KESTREL_TRACE environment variable.
 * The settings load on the first query and again on ReloadTraceSettings, and one mutex guards both
 * them and the output. TraceCategory caches its answer and asks again only when the change count
 * has moved.
 */
#include "tarncore/Debug.h"
#include "tarncore/Threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>

namespace tarncore::debug
{
namespace
{
std::mutex gTraceMutex;
std::atomic<uint32_t> gChangeCount{1};
bool gLoaded = false;
bool gAll = false;
std::set<std::string> gCategories;

// Call with gTraceMutex held. The text "a,,b" gives the categories a and b; items are not trimmed,
// so "a, b" stores " b" with its space.
void LoadLocked()
{
    gCategories.clear();
    gAll = false;
    const char* env = std::getenv("KESTREL_TRACE");
    std::string text = env ? env : "";
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
    {
        if (item == "*")
            gAll = true;
        else if (!item.empty())
            gCategories.insert(item);
    }
    gLoaded = true;
}
} // namespace

bool TraceEnabled(const char* category)
{
    std::lock_guard<std::mutex> lock(gTraceMutex);
    if (!gLoaded)
        LoadLocked();
    return gAll || gCategories.count(category ? category : "") != 0;
}

void Trace(const char* category, int level, const std::string& message)
{
    // Checked before the lock below is taken: TraceEnabled locks the same non-recursive mutex, so
    // calling it under that lock would deadlock.
    if (!TraceEnabled(category))
        return;
    std::ostringstream line;
    line << '<' << threads::GetCurrentThreadID() << "> <" << (category ? category : "") << "> " << level << ' '
         << message << "\r\n";
    std::string text = line.str();
    std::lock_guard<std::mutex> lock(gTraceMutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

uint32_t GetTraceChangeCount() { return gChangeCount.load(); }

void ReloadTraceSettings()
{
    std::lock_guard<std::mutex> lock(gTraceMutex);
    LoadLocked();
    ++gChangeCount;
}

bool TraceCategory::Enabled()
{
    // The count is read before the setting. A reload in between leaves an older count in
    // mSeenCount, so the next call asks again.
    uint32_t count = GetTraceChangeCount();
    if (count != mSeenCount)
    {
        mEnabled = TraceEnabled(mName);
        mSeenCount = count;
    }
    return mEnabled;
}

void TraceCategory::Trace(const std::string& message, int level)
{
    if (Enabled())
        debug::Trace(mName, level, message);
}

namespace
{
std::atomic<bool> gFileWritesDisabled{false};
}
void SetDisableFileWrites(bool disabled) { gFileWritesDisabled = disabled; }

DebugDatabase& DebugDatabase::Instance()
{
    static DebugDatabase instance;
    return instance;
}
} // namespace tarncore::debug
