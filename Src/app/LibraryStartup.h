#pragma once
// The order in which the process brings its libraries up and takes them down.

namespace KestrelServer
{
// Library start-up; always true: no step of it stops the server from starting.
bool StartUp();
bool InitializeLibraries();
void ShutDown();
} // namespace KestrelServer
