#pragma once
// The Windows calls the server makes about windows: enumerating a thread's top-level windows, bringing one
// to the foreground, and the calling thread's last error. A server has no display: the only windows are
// the ones the headless dialog layer opens while a dialog stands open (HeadlessWindows.h).
#include <cstdint>

using BOOL = int;
using DWORD = uint32_t;
using LPARAM = intptr_t;
struct HWND__;
using HWND = HWND__*;
// Called once per window; answering 0 stops the enumeration.
using WNDENUMPROC = BOOL (*)(HWND window, LPARAM lParam);

enum : DWORD
{
    ERROR_SUCCESS = 0,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_INVALID_WINDOW_HANDLE = 1400,
};

// Non-zero when every window was visited (or the callback stopped it), 0 when the arguments are unusable.
BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC enumFunction, LPARAM lParam);
// Non-zero when the window is open and is now in front; otherwise 0, with the reason in GetLastError.
BOOL SetForegroundWindow(HWND window);
DWORD GetLastError();
DWORD GetCurrentThreadId();
