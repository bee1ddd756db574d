#pragma once
// The server as a real process for end-to-end tests: started with its log captured, optionally with our
// own link manager, and killed at the end of the test if it is still running.
#include "kestrel-client/LinkManagerStub.h"
#include "kestrel-client/ServerProcess.h"
#include "kestrel-client/WireClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KestrelE2E
{
using namespace std::chrono_literals;

extern const char* const kRegisterGeneric;
extern const char* const kRegisterWithVersion;
extern const char* const kRegister;
extern const char* const kDefaultServerName;

// The server program under test: fixed at build time, or $KESTREL_SERVER_BIN; empty when neither.
std::string ServerProgram();

// A name no other test (or test run) uses.
std::string UniqueName(const std::string& label);

// A folder of its own for one test's files, removed with everything in it.
class ScratchFolder
{
public:
    ScratchFolder();
    ~ScratchFolder();
    std::filesystem::path File(const std::string& name) const { return mPath / name; }

private:
    std::filesystem::path mPath;
};

// How the server learns of a link manager.
enum class LinkManager
{
    Ours,   // TETHER_MANAGER_ADDRESS points at our LinkManagerStub
    Unset,  // no TETHER_MANAGER_ADDRESS at all
    Address // TETHER_MANAGER_ADDRESS has the given text
};

struct ServerOptions
{
    std::vector<std::string> arguments;
    LinkManager linkManager = LinkManager::Ours;
    std::string managerAddress;           // with LinkManager::Address
    std::vector<std::string> failMethods; // registration methods our link manager answers with an error
};

// Our link manager, and a server name of its own made from the label.
ServerOptions NamedServer(const std::string& label);

class ServerUnderTest
{
public:
    explicit ServerUnderTest(ServerOptions options = ServerOptions());
    ~ServerUnderTest();

    KestrelClient::LinkManagerStub& Manager() { return *mManager; }
    KestrelClient::ServerProcess& Process() { return *mProcess; }
    int Pid() const { return mProcess->GetPid(); }

    // The address and port from the server's "listening" log line; nullopt when it does not appear
    // within the timeout (or the process ends first).
    std::optional<KestrelClient::ListeningEndpoint> WaitForListening(std::chrono::milliseconds timeout = 10s);
    // A connection to the listening port (the test fails when there is none).
    std::unique_ptr<KestrelClient::WireClient> Connect();
    // The server's log so far, for failure messages.
    std::string Log() const { return mProcess->ReadCapturedStderr(); }

private:
    ScratchFolder mFolder;
    std::unique_ptr<KestrelClient::LinkManagerStub> mManager;
    std::unique_ptr<KestrelClient::ServerProcess> mProcess;
    std::optional<KestrelClient::ListeningEndpoint> mEndpoint;
};

// Asks GetKestrelHostProcessID on the connection and returns the unsigned pid it answers; fails the test
// and returns 0 when the answer is anything else.
uint64_t AskProcessId(KestrelClient::WireClient& client);

// Skips the test when there is no server program to run.
class ServerProcessTest : public ::testing::Test
{
protected:
    void SetUp() override;
};
} // namespace KestrelE2E
