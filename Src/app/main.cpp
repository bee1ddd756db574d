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
#include <mutex>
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

    // Before any thread starts: every thread leaves the termination signals to the watcher.
    KestrelServer::ServerImpl* running = nullptr;
    std::mutex runningMutex;
    tarncore::threads::WatchTerminationSignals(
        [&](int)
        {
            // Ended from outside: the same as the last client leaving.
            std::lock_guard<std::mutex> lock(runningMutex);
            if (running)
                running->BeginStop();
            else if (auto loop = tarncore::threads::GetRegisteredMainThread())
                loop->Stop();
        });

    KestrelServer::StartUp();
    tarncore::console::StartConsoleInput();
    {
        KestrelServer::ServerImpl server(serverName);
        {
            std::lock_guard<std::mutex> lock(runningMutex);
            running = &server;
        }
        std::fprintf(stderr, "KestrelServer listening on %s:%u\n", server.GetAddress().c_str(),
                     unsigned(server.GetPort()));
        std::fflush(stderr);

        tarncore::threads::RunPlatformEventLoop();

        {
            std::lock_guard<std::mutex> lock(runningMutex);
            running = nullptr;
        }
        tarncore::threads::StopWatchingTerminationSignals();
        server.BeginStop();
        server.FinishStop();
        server.StopServing();
        tarncore::console::StopConsoleInput();
        KestrelServer::ShutDown();
    }
    tether::ReleaseSharedTransport();
    mainThread.reset();
    return 0;
}
