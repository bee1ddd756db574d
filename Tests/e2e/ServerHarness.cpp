/*
 * Runs the KestrelServer program as a child process and talks to it over the port it listens on. A
 * ServerUnderTest turns ServerOptions into a command line and environment, keeps the log and
 * configuration in its ScratchFolder, and starts the process. Connect waits for the listening line
 * in that log before it opens a WireClient, and the endpoint is kept once found. Connect and
 * AskProcessId record a gtest failure and return null or 0, so callers must check what they get
 * back.
 */
#include "ServerHarness.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

namespace KestrelE2E
{
using KestrelClient::ServerProcess;
using KestrelClient::WireClient;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::GetVariantInObject;
using tarncore::serialization::Object;

const char* const kRegisterGeneric = "com.halvex.tether.RegisterServerWithVersionGeneric";
const char* const kRegisterWithVersion = "com.halvex.tether.RegisterServerWithVersion";
const char* const kRegister = "com.halvex.tether.RegisterServer";
const char* const kDefaultServerName = "tethermediaserver KestrelServer";

std::string ServerProgram()
{
#ifdef KESTREL_SERVER_BIN
    return KESTREL_SERVER_BIN;
#else
    // getenv returns null for an unset variable, and a std::string must not be built from null, so
    // that case becomes the empty string that SetUp tests for.
    const char* fromEnvironment = std::getenv("KESTREL_SERVER_BIN");
    return fromEnvironment ? fromEnvironment : "";
#endif
}

std::string UniqueName(const std::string& label)
{
    // Drawn once per process, so names from one run share this number and differ by the counter:
    // the label "files" may give "e2e files 48213-1", and the next call ends in -2.
    static const std::string run = []
    {
        std::random_device random;
        return std::to_string(random() % 1000000);
    }();
    static std::atomic<int> counter{0};
    return "e2e " + label + " " + run + "-" + std::to_string(++counter);
}

ScratchFolder::ScratchFolder()
{
    std::string name = UniqueName("files");
    // With its spaces replaced, "e2e files 48213-1" becomes the folder kestrel-e2e-files-48213-1.
    for (char& c : name)
        if (c == ' ')
            c = '-';
    mPath = std::filesystem::temp_directory_path() / ("kestrel-" + name);
    std::filesystem::create_directories(mPath);
}

ScratchFolder::~ScratchFolder()
{
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
}

ServerOptions NamedServer(const std::string& label)
{
    ServerOptions options;
    options.arguments = {UniqueName(label)};
    return options;
}

// mFolder is declared before mProcess and so destroyed after it: the folder outlives the process
// object whose log it holds.
ServerUnderTest::ServerUnderTest(ServerOptions options)
{
    KestrelClient::ProcessOptions process;
    process.program = ServerProgram();
    process.arguments = options.arguments;
    process.stderrPath = mFolder.File("server.log").string();
    process.stdoutToStderr = true;
    // The server writes its codec rules file into the preferences; keep it inside the test's own folder.
    std::filesystem::create_directories(mFolder.File("config"));
    process.environment["XDG_CONFIG_HOME"] = mFolder.File("config").string();
    switch (options.linkManager)
    {
    // The stub must exist and know its error answers before the process starts, because the server
    // gets its address through the environment. In the other two cases mManager stays null, so
    // Manager() must not be called.
    case LinkManager::Ours:
        mManager = std::make_unique<KestrelClient::LinkManagerStub>();
        for (const auto& method : options.failMethods)
            mManager->AnswerWithError(method, -1, "not this one");
        process.environment[KestrelClient::kManagerAddressVariable] = mManager->GetAddress();
        break;
    case LinkManager::Unset:
        process.environment[KestrelClient::kManagerAddressVariable] = std::nullopt;
        break;
    case LinkManager::Address:
        process.environment[KestrelClient::kManagerAddressVariable] = options.managerAddress;
        break;
    }
    mProcess = std::make_unique<ServerProcess>(process);
}

ServerUnderTest::~ServerUnderTest()
{
    // A test that ends early must not leave a server behind; one that ran to the end has seen it exit.
    if (!mProcess->HasExited())
        mProcess->Kill();
}

std::optional<KestrelClient::ListeningEndpoint>
ServerUnderTest::WaitForListening(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!mEndpoint)
    {
        mEndpoint = KestrelClient::FindListeningLine(Log());
        if (mEndpoint || mProcess->HasExited() || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(10ms);
    }
    // The line may be written after the last log read but before the check that ended the loop, so
    // the log is read once more.
    if (!mEndpoint)
        mEndpoint = KestrelClient::FindListeningLine(Log());
    return mEndpoint;
}

std::unique_ptr<WireClient> ServerUnderTest::Connect()
{
    auto endpoint = WaitForListening();
    if (!endpoint)
    {
        ADD_FAILURE() << "the server never said where it listens; it " << mProcess->DescribeExit()
                      << "; log:\n"
                      << Log();
        return nullptr;
    }
    try
    {
        return std::make_unique<WireClient>(endpoint->address, endpoint->port);
    }
    catch (const KestrelClient::WireError& e)
    {
        ADD_FAILURE() << e.what() << "; log:\n" << Log();
        return nullptr;
    }
}

uint64_t AskProcessId(WireClient& client)
{
    uint64_t msgid = client.SendRequest("GetKestrelHostProcessID", Array());
    auto read = client.ReadResponse(msgid, 10s);
    if (read.status != WireClient::ReadStatus::Message)
    {
        ADD_FAILURE() << "no reply to GetKestrelHostProcessID (" << read.problem << ")";
        return 0;
    }
    if (!read.message.errorIsNil)
    {
        ADD_FAILURE() << "error reply to GetKestrelHostProcessID: " << DescribeValue(read.message.error);
        return 0;
    }
    // The pointer form of any_cast gives null on a wrong type, so every wrong shape ends in the
    // one failure below. A pid decoded as a signed integer is refused too.
    auto* object = boost::any_cast<Object>(&read.message.result);
    auto value = object && object->size() == 1 ? GetVariantInObject(*object, "value") : nullptr;
    auto* pid = value ? boost::any_cast<uint64_t>(value.get()) : nullptr;
    if (!pid)
    {
        ADD_FAILURE() << "GetKestrelHostProcessID answered " << DescribeValue(read.message.result)
                      << ", not {\"value\": unsigned pid}";
        return 0;
    }
    return *pid;
}

void ServerProcessTest::SetUp()
{
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so no process is
    // started from an empty path.
    if (ServerProgram().empty())
        GTEST_SKIP() << "no KestrelServer program (build the KestrelServer target or set KESTREL_SERVER_BIN)";
}
} // namespace KestrelE2E
