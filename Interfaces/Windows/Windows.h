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
void SetLastError(DWORD error);
DWORD GetCurrentThreadId();

// ---- Module resources. The program's resources are compiled into it; every module handle (null
// included) names the running program.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPVOID = void*;

// A resource name or type given by number rather than by text.
inline LPCWSTR MAKEINTRESOURCEW(uintptr_t id)
{
    return reinterpret_cast<LPCWSTR>(uintptr_t(uint16_t(id)));
}

enum : DWORD
{
    ERROR_RESOURCE_DATA_NOT_FOUND = 1812,
    ERROR_RESOURCE_TYPE_NOT_FOUND = 1813,
    ERROR_RESOURCE_NAME_NOT_FOUND = 1814,
};

// The module of the running program for a null name; null (ERROR_INVALID_PARAMETER) for any other name.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
// Numbered names and types only (MAKEINTRESOURCEW); null with the reason in GetLastError when absent.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
// The resource's bytes (read-only), valid for the life of the program.
LPVOID LockResource(HGLOBAL resourceData);
DWORD SizeofResource(HMODULE module, HRSRC resource);
// Nothing to free: the bytes are part of the program. Always 0.
BOOL FreeResource(HGLOBAL resourceData);
