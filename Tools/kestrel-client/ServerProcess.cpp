#include "kestrel-client/ServerProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace KestrelClient
{
const char* const kManagerAddressVariable = "TETHER_MANAGER_ADDRESS";

namespace
{
std::vector<std::string> BuildEnvironment(const std::map<std::string, std::optional<std::string>>& changes)
{
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry)
    {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        if (changes.count(name) == 0)
            result.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value)
            result.push_back(name + "=" + *value);
    return result;
}

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::string ReadWholeFile(const std::string& path)
{
    if (path.empty())
        return std::string();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// posix_spawn file actions, released however the spawn ends.
class FileActions
{
public:
    FileActions() { posix_spawn_file_actions_init(&mActions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&mActions); }
    posix_spawn_file_actions_t* Get() { return &mActions; }

private:
    posix_spawn_file_actions_t mActions;
};
} // namespace

ServerProcess::ServerProcess(ProcessOptions options) : mOptions(std::move(options))
{
    const std::string& program = mOptions.program;
    struct stat info
    {
    };
    if (program.empty())
        throw ProcessError("no program to start");
    if (::stat(program.c_str(), &info) != 0)
        throw ProcessError("cannot start " + program + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode) || ::access(program.c_str(), X_OK) != 0)
        throw ProcessError("cannot start " + program + ": not an executable file");

    FileActions actions;
    posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    if (!mOptions.stderrPath.empty())
        posix_spawn_file_actions_addopen(actions.Get(), 2, mOptions.stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!mOptions.stdoutPath.empty())
        posix_spawn_file_actions_addopen(actions.Get(), 1, mOptions.stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else if (mOptions.stdoutToStderr)
        posix_spawn_file_actions_adddup2(actions.Get(), 2, 1);

    std::vector<std::string> argv{program};
    argv.insert(argv.end(), mOptions.arguments.begin(), mOptions.arguments.end());
    std::vector<std::string> env = BuildEnvironment(mOptions.environment);
    auto argvPointers = Pointers(argv);
    auto envPointers = Pointers(env);

    pid_t pid = -1;
    int error =
        ::posix_spawn(&pid, program.c_str(), actions.Get(), nullptr, argvPointers.data(), envPointers.data());
    if (error != 0)
        throw ProcessError("cannot start " + program + ": " + std::strerror(error));
    mPid = pid;
}

ServerProcess::~ServerProcess()
{
    if (!HasExited())
        Kill();
}

bool ServerProcess::HasExited()
{
    if (mExited || mPid <= 0)
        return true;
    int status = 0;
    pid_t result = ::waitpid(mPid, &status, WNOHANG);
    if (result == mPid)
    {
        mExited = true;
        mWaitStatus = status;
    }
    else if (result < 0 && errno == ECHILD)
        mExited = true; // reaped elsewhere; nothing more to learn
    return mExited;
}

bool ServerProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + timeout;
    // Woken the moment the process ends (its pidfd reads ready then), not at the next tick of a sleep: a
    // caller timing the server's whole life would otherwise count up to a tick it did not take.
    int pidfd = -1;
#ifdef SYS_pidfd_open
    if (!HasExited())
        pidfd = int(::syscall(SYS_pidfd_open, mPid, 0));
#endif
    bool exited = true;
    while (!HasExited())
    {
        const auto now = steady_clock::now();
        if (now >= deadline)
        {
            exited = false;
            break;
        }
        const auto tick =
            std::min(duration_cast<milliseconds>(deadline - now) + milliseconds(1), milliseconds(5));
        if (pidfd >= 0)
        {
            pollfd ready{pidfd, POLLIN, 0};
            ::poll(&ready, 1, int(tick.count()));
        }
        else
            std::this_thread::sleep_for(tick);
    }
    if (pidfd >= 0)
        ::close(pidfd);
    return exited;
}

void ServerProcess::Kill()
{
    if (HasExited())
        return;
    // A moment to clean up first: the client tool, asked to stop, takes its own server down with it.
    ::kill(mPid, SIGTERM);
    if (WaitForExit(std::chrono::milliseconds(1000)))
        return;
    ::kill(mPid, SIGKILL);
    int status = 0;
    while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR)
    {
    }
    mExited = true;
    mWaitStatus = status;
}

bool ServerProcess::ExitedNormally() const
{
    return mExited && WIFEXITED(mWaitStatus);
}

int ServerProcess::GetExitCode() const
{
    return ExitedNormally() ? WEXITSTATUS(mWaitStatus) : -1;
}

std::string ServerProcess::DescribeExit() const
{
    if (!mExited)
        return "is still running";
    if (WIFEXITED(mWaitStatus))
        return "exited with status " + std::to_string(WEXITSTATUS(mWaitStatus));
    if (WIFSIGNALED(mWaitStatus))
    {
        int signal = WTERMSIG(mWaitStatus);
        const char* name = ::strsignal(signal);
        return "was killed by signal " + std::to_string(signal) +
               (name ? std::string(" (") + name + ")" : "");
    }
    return "ended";
}

std::string ServerProcess::ReadCapturedStdout() const
{
    return ReadWholeFile(mOptions.stdoutPath);
}

std::string ServerProcess::ReadCapturedStderr() const
{
    return ReadWholeFile(mOptions.stderrPath);
}

std::string FindServerProgram(const std::string& explicitPath, const char* argv0)
{
    if (!explicitPath.empty())
        return explicitPath;
    if (const char* fromEnvironment = std::getenv("KESTREL_SERVER_BIN"); fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    std::string self = argv0 ? argv0 : "";
    if (self.find('/') == std::string::npos)
    {
        // Started through PATH: find ourselves the way the kernel did.
        char buffer[4096];
        ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        self = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    auto slash = self.rfind('/');
    std::string folder = slash == std::string::npos ? "." : self.substr(0, slash);
    if (folder.empty())
        folder = "/";
    return folder + "/KestrelServer";
}

std::optional<ListeningEndpoint> FindListeningLine(const std::string& stderrText)
{
    static const std::string kPrefix = "KestrelServer listening on ";
    size_t start = 0;
    // Whole lines only: a line still being written has no newline yet.
    for (size_t end; (end = stderrText.find('\n', start)) != std::string::npos; start = end + 1)
    {
        std::string line = stderrText.substr(start, end - start);
        if (line.compare(0, kPrefix.size(), kPrefix) != 0)
            continue;
        std::string rest = line.substr(kPrefix.size());
        auto colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size())
            continue;
        std::string digits = rest.substr(colon + 1);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5)
            continue;
        unsigned long port = std::stoul(digits);
        if (port > 65535)
            continue;
        return ListeningEndpoint{rest.substr(0, colon), static_cast<uint16_t>(port)};
    }
    return std::nullopt;
}
} // namespace KestrelClient
