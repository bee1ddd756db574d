#pragma once
// The client's commands, one file each; each runs over a session whose server is up and connected and
// gives the run's exit code (kSucceeded, ...). They throw Failure for what ends the run at once.
#include "kestrel-client/ClientSession.h"

namespace KestrelClient
{
int StatusCommand(ClientSession& session);
int CallCommand(ClientSession& session);
int NotifyCommand(ClientSession& session);
int CodecsCommand(ClientSession& session);
int InfoCommand(ClientSession& session);
int AudioCommand(ClientSession& session);
int FramesCommand(ClientSession& session);
int ExportCommand(ClientSession& session);
} // namespace KestrelClient
