#pragma once
// Start-up and shut-down calls of the subsystems that the process entry point makes.

namespace KestrelServer
{
// Starts QuickTime; false when it is missing, too old or fails to start (the server still serves).
bool StartUpQuicktime();
void ShutDownQuicktime();
// Releases every open movie while QuickTime is still up.
void CloseAllMovies();
} // namespace KestrelServer
