// The process: start the libraries, serve until the last client connection closes, shut down, exit 0.
#include "Plinth/Plinth.h"
#include "app/LibraryStartup.h"
#include "server/ServerImpl.h"
#include "tarncore/Console.h"
#include "tarncore/Debug.h"
#include "tarncore/Strings.h"
#include "tarncore/Threads.h"
#include "tether/Tether.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace
{
const char* kDefaultServerName = "tethermediaserver KestrelServer";

Plinth::ModuleRef gProcessModule;

// The server name is the command line after the program name, its words joined with single blanks.
tarncore::utility::UTF16String ServerNameFromArguments(int argc, char** argv)
{
    std::string joined;
    for (int i = 1; i < argc; ++i)
    {
        if (i > 1)
            joined += ' ';
        joined += argv[i];
    }
    if (joined.empty())
        joined = kDefaultServerName;
    return tarncore::utility::UTF8to16(joined);
}
} // namespace

Plinth::ModuleRef KestrelServer::GetProcessModule() { return gProcessModule; }

int main(int argc, char** argv)
{
    // A client that vanishes mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    Plinth::Module::Create(gProcessModule, "/proc/self/exe");
    tarncore::utility::UTF16String serverName = ServerNameFromArguments(argc, argv);
    auto mainThread = tarncore::threads::RegisterCurrentThreadAsMainThread();

    KestrelServer::StartUp();
    tarncore::console::StartConsoleInput();
    {
        KestrelServer::ServerImpl server(serverName);
        std::fprintf(stderr, "KestrelServer listening on %s:%u\n", server.GetAddress().c_str(),
                     unsigned(server.GetPort()));
        std::fflush(stderr);

        tarncore::threads::RunPlatformEventLoop();

        server.StopServing();
        tarncore::console::StopConsoleInput();
        KestrelServer::ShutDown();
    }
    tether::ReleaseSharedTransport();
    mainThread.reset();
    return 0;
}
