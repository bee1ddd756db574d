#pragma once
// The order in which the process brings its libraries up and takes them down.
#include "Plinth/Plinth.h"

namespace KestrelServer
{
// Library start-up; always true: no step of it stops the server from starting.
bool StartUp();
bool InitializeLibraries();
void ShutDown();
// A counted copy of the process module (its native handle names the executable).
Plinth::ModuleRef GetProcessModule();
} // namespace KestrelServer
