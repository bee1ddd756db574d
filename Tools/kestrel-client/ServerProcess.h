#pragma once
// A child process (the server, or in tests the client tool itself): spawned with a given command line and
// environment, its output passed through or captured to files, waited for with a timeout, and killed when
// its owner goes away while it still runs.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace KestrelClient
{
class ProcessError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The environment variable that names the link manager to the server.
extern const char* const kManagerAddressVariable;

struct ProcessOptions
{
    std::string program;                // a path; it is not looked up in PATH
    std::vector<std::string> arguments; // argv[1..]
    // Changes to the inherited environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> environment;
    std::string stdoutPath;      // empty: inherited (or joined to stderr, below)
    bool stdoutToStderr = false; // the child's stdout goes wherever its stderr goes
    std::string stderrPath;      // empty: inherited
};

class ServerProcess
{
public:
    // Spawns the child; throws ProcessError with a clear message when the program is missing, not
    // executable, or cannot be started.
    explicit ServerProcess(ProcessOptions options);
    // Kills the child and reaps it when it still runs.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int GetPid() const { return mPid; }
    const ProcessOptions& GetOptions() const { return mOptions; }

    // Reaps the child without waiting when it has ended; true once it has.
    bool HasExited();
    // True when the child ends within the timeout.
    bool WaitForExit(std::chrono::milliseconds timeout);
    // SIGTERM, and SIGKILL when that has not ended it within a second; then reap.
    void Kill();

    // After exit: whether it exited (rather than being killed) and with which status.
    bool ExitedNormally() const;
    int GetExitCode() const;
    // "exited with status 3", "was killed by signal 9", "is still running".
    std::string DescribeExit() const;

    // Everything captured so far from stdout / stderr ("" when not captured).
    std::string ReadCapturedStdout() const;
    std::string ReadCapturedStderr() const;

private:
    ProcessOptions mOptions;
    int mPid = -1;
    bool mExited = false;
    int mWaitStatus = 0;
};

// The server program: the explicit path when given, else $KESTREL_SERVER_BIN, else KestrelServer next to
// the running program (argv0).
std::string FindServerProgram(const std::string& explicitPath, const char* argv0);

// Reads "KestrelServer listening on ADDRESS:PORT" from the server's stderr text.
struct ListeningEndpoint
{
    std::string address;
    uint16_t port = 0;
};
std::optional<ListeningEndpoint> FindListeningLine(const std::string& stderrText);
} // namespace KestrelClient
