#pragma once
// The layer's own side of the window calls: the headless dialog layer opens a window record for each
// dialog while it stands open, so the thread-window calls see it exactly as long as a real dialog would
// be on screen.
#include "Windows/Windows.h"

namespace WinLayer
{
// A window of the given thread, open until CloseHeadlessWindow.
HWND OpenHeadlessWindow(DWORD threadId);
void CloseHeadlessWindow(HWND window);

// Tests: how many times each window was brought to the foreground, and the last one; cleared by
// ResetForegroundForTesting.
HWND LastForegroundWindowForTesting();
int ForegroundCountForTesting();
void ResetForegroundForTesting();
} // namespace WinLayer
