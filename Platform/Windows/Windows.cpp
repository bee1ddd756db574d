// Window records of the headless dialog layer. Nothing is ever drawn: a record stands for an open dialog
// so that enumeration and the foreground behave as they would with one on screen.
#include "Windows/HeadlessWindows.h"

#include <algorithm>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{
struct WindowRecord
{
    DWORD thread;
};

std::mutex gMutex;
std::vector<WindowRecord*> gWindows; // in opening order
HWND gForeground = nullptr;
int gForegroundCount = 0;
thread_local DWORD gLastError = ERROR_SUCCESS;

HWND HandleOf(WindowRecord* record)
{
    return reinterpret_cast<HWND>(record);
}
} // namespace

namespace WinLayer
{
HWND OpenHeadlessWindow(DWORD threadId)
{
    std::lock_guard<std::mutex> lock(gMutex);
    auto* record = new WindowRecord{threadId};
    gWindows.push_back(record);
    return HandleOf(record);
}

void CloseHeadlessWindow(HWND window)
{
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = std::find_if(gWindows.begin(), gWindows.end(),
                           [window](WindowRecord* record) { return HandleOf(record) == window; });
    if (it == gWindows.end())
        return;
    delete *it;
    gWindows.erase(it);
    if (gForeground == window)
        gForeground = nullptr;
}

HWND LastForegroundWindowForTesting()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gForeground;
}

int ForegroundCountForTesting()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gForegroundCount;
}

void ResetForegroundForTesting()
{
    std::lock_guard<std::mutex> lock(gMutex);
    gForeground = nullptr;
    gForegroundCount = 0;
}
} // namespace WinLayer

BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC enumFunction, LPARAM lParam)
{
    if (!enumFunction)
    {
        gLastError = ERROR_INVALID_PARAMETER;
        return 0;
    }
    std::vector<HWND> windows;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        for (WindowRecord* record : gWindows)
            if (record->thread == threadId)
                windows.push_back(HandleOf(record));
    }
    // The callback runs unlocked: it may well call SetForegroundWindow.
    for (HWND window : windows)
        if (!enumFunction(window, lParam))
            break;
    return 1;
}

BOOL SetForegroundWindow(HWND window)
{
    std::lock_guard<std::mutex> lock(gMutex);
    bool open = std::any_of(gWindows.begin(), gWindows.end(),
                            [window](WindowRecord* record) { return HandleOf(record) == window; });
    if (!open)
    {
        gLastError = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    gForeground = window;
    ++gForegroundCount;
    gLastError = ERROR_SUCCESS;
    return 1;
}

void SetLastError(DWORD error)
{
    gLastError = error;
}

DWORD GetLastError()
{
    return gLastError;
}

DWORD GetCurrentThreadId()
{
    return DWORD(::syscall(SYS_gettid));
}
