// QuickTime start-up and the bodies of the QuickTime services until that layer is part of the server.
#include "server/RequestBodies.h"
#include "server/ServerLibraries.h"

namespace KestrelServer
{
bool StartUpQuicktime() { return false; }
void ShutDownQuicktime() {}
void IsQuicktimePresentBody(Responder) {}
void GetQuicktimeImportCodecsBody(Responder) {}
void GetImportableFileExtensionsBody(Responder) {}
void SetQTFlushIntervalBody(int32_t) {}
} // namespace KestrelServer
