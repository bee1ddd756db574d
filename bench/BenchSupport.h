#pragma once
// What the benchmarks share: the server as a whole process of its own for each measurement (started,
// spoken to over its socket, left, waited for), the ffmpeg command line as a whole process with its peak
// memory, pairs of the two run one after the other, and the table of medians and ratios they print.
#include "kestrel-client/LinkManagerStub.h"
#include "kestrel-client/ServerProcess.h"
#include "kestrel-client/WireClient.h"
#include "tarncore/ValueTree.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace Bench
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

inline int64_t AnyInteger(const boost::any& value)
{
    if (const auto* u = boost::any_cast<uint64_t>(&value))
        return int64_t(*u);
    if (const auto* s = boost::any_cast<int64_t>(&value))
        return *s;
    return -1000;
}

// One measurement: wall time and the peak resident memory of the process doing the work.
struct Sample
{
    bool ok = false;
    double seconds = 0;
    long peakKilobytes = 0;
};

// A shell command run as one process (the shell execs it), timed, with its peak resident memory.
inline Sample RunCommand(const std::string& command)
{
    Sample sample;
    const std::string line = "exec " + command;
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return sample;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return sample;
    sample.seconds = Seconds(start);
    sample.peakKilobytes = usage.ru_maxrss;
    sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return sample;
}

inline bool Run(const std::string& command)
{
    return RunCommand(command).ok;
}

// The process's peak resident set in kB (VmHWM), or -1.
inline long PeakKilobytes(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// A server of its own, with a link manager of ours and one connection to it. Leave() closes the connection
// and waits for the server to exit, as a client application's last connection does.
class Server
{
public:
    Server(const std::string& program, const std::filesystem::path& folder)
    {
        KestrelClient::ProcessOptions process;
        process.program = program;
        process.arguments = {"bench " + std::to_string(getpid())};
        process.stderrPath = (folder / "server.log").string();
        process.stdoutToStderr = true;
        std::filesystem::create_directories(folder / "config");
        process.environment["XDG_CONFIG_HOME"] = (folder / "config").string();
        process.environment[KestrelClient::kManagerAddressVariable] = mManager.GetAddress();
        mProcess = std::make_unique<KestrelClient::ServerProcess>(process);
        const auto deadline = Clock::now() + 10s;
        std::optional<KestrelClient::ListeningEndpoint> endpoint;
        while (!(endpoint = KestrelClient::FindListeningLine(mProcess->ReadCapturedStderr())) &&
               !mProcess->HasExited() && Clock::now() < deadline)
            std::this_thread::sleep_for(200us); // the server's clock is running: look often
        if (!endpoint)
            throw std::runtime_error("the server did not start listening; it " + mProcess->DescribeExit());
        mClient = std::make_unique<KestrelClient::WireClient>(endpoint->address, endpoint->port);
    }

    KestrelClient::WireClient& Client() { return *mClient; }
    int Pid() const { return mProcess->GetPid(); }

    // The reply's "value", or nullptr (with a message printed) for anything else.
    boost::shared_ptr<boost::any> Value(uint64_t msgid, const char* what)
    {
        using tarncore::serialization::DescribeValue;
        using tarncore::serialization::Object;
        auto read = mClient->ReadResponse(msgid, 120s);
        if (read.status != KestrelClient::WireClient::ReadStatus::Message)
        {
            std::printf("%s: no reply (%s)\n", what, read.problem.c_str());
            return nullptr;
        }
        if (!read.message.errorIsNil)
        {
            std::printf("%s: error %s\n", what, DescribeValue(read.message.error).c_str());
            return nullptr;
        }
        const auto* object = boost::any_cast<Object>(&read.message.result);
        if (!object || !object->count("value"))
        {
            std::printf("%s: answered %s\n", what, DescribeValue(read.message.result).c_str());
            return nullptr;
        }
        return object->at("value");
    }

    // The simple OK of a request; false (with a message printed) for anything else.
    bool Ok(uint64_t msgid, const char* what)
    {
        auto read = mClient->ReadResponse(msgid, 120s);
        if (read.status == KestrelClient::WireClient::ReadStatus::Message && read.message.errorIsNil)
            return true;
        std::printf("%s: failed (%s)\n", what, read.problem.c_str());
        return false;
    }

    bool Leave()
    {
        mClient.reset();
        return mProcess->WaitForExit(20s) && mProcess->ExitedNormally() && mProcess->GetExitCode() == 0;
    }

private:
    KestrelClient::LinkManagerStub mManager;
    std::unique_ptr<KestrelClient::ServerProcess> mProcess;
    std::unique_ptr<KestrelClient::WireClient> mClient;
};

inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One row of the table: the same work done by the server and by ffmpeg, `pairs` times each, one after
// the other (server, ffmpeg, server, ffmpeg, ...), after one unmeasured run of each to warm the caches.
struct Row
{
    std::string work;
    double goal = 1.2; // the ratio the row should stay within
    std::function<Sample()> server;
    std::function<Sample()> ffmpeg;
    bool compareMemory = false; // the goal is also for the peak memory
    double memoryGoal = 1.2;
};

class Table
{
public:
    explicit Table(int pairs) : mPairs(std::max(1, pairs))
    {
        std::printf("| work | server s | ffmpeg s | server / ffmpeg | goal | |\n|---|---|---|---|---|---|\n");
        std::fflush(stdout);
    }

    // $BENCH_ONLY, when set, keeps only the rows whose work names it.
    void Measure(const Row& row)
    {
        const char* only = std::getenv("BENCH_ONLY");
        if (only && *only && row.work.find(only) == std::string::npos)
            return;
        std::vector<double> ours, theirs, oursPeak, theirsPeak;
        bool ok = row.server().ok && row.ffmpeg().ok; // warm-up
        for (int i = 0; ok && i < mPairs; ++i)
        {
            const Sample a = row.server();
            const Sample b = row.ffmpeg();
            ok = a.ok && b.ok;
            ours.push_back(a.seconds);
            theirs.push_back(b.seconds);
            oursPeak.push_back(double(a.peakKilobytes));
            theirsPeak.push_back(double(b.peakKilobytes));
        }
        if (!ok)
        {
            std::printf("| %s | failed | | | | |\n", row.work.c_str());
            ++mFailures;
            std::fflush(stdout);
            return;
        }
        const double ratio = Median(ours) / Median(theirs);
        const bool within = ratio <= row.goal;
        mOutside += within ? 0 : 1;
        std::printf("| %s | %.3f | %.3f | %.2f | %.1f | %s |\n", row.work.c_str(), Median(ours),
                    Median(theirs), ratio, row.goal, within ? "within" : "OUTSIDE");
        if (row.compareMemory)
        {
            const double peakRatio = Median(oursPeak) / std::max(1.0, Median(theirsPeak));
            const bool memoryWithin = peakRatio <= row.memoryGoal;
            mOutside += memoryWithin ? 0 : 1;
            std::printf("| %s, peak memory (MiB) | %.0f | %.0f | %.2f | %.1f | %s |\n", row.work.c_str(),
                        Median(oursPeak) / 1024, Median(theirsPeak) / 1024, peakRatio, row.memoryGoal,
                        memoryWithin ? "within" : "OUTSIDE");
        }
        std::fflush(stdout);
    }

    int Failures() const { return mFailures; }
    int Outside() const { return mOutside; }

private:
    int mPairs;
    int mFailures = 0;
    int mOutside = 0;
};
} // namespace Bench
