/*
 * Runs one command against a server process started for it, and turns what goes wrong on the way
 * into a Failure. Run starts the server with the stub manager's address in its environment, waits
 * for the registration that tells where to connect, runs the command, then drops the connection
 * and checks the exit. Commands send requests through the Ask methods, which all go through Ask
 * and AwaitReply, so they work only while Run holds the connection. Bulk data comes separately, as
 * files in shared memory found by their guid.
 */
#include "kestrel-client/ClientSession.h"

#include "kestrel-client/JsonValue.h"
#include "kestrel-client/Replies.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace KestrelClient
{
using std::chrono::milliseconds;
using tarncore::serialization::Array;
using tarncore::serialization::GetVariantInObject;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;

namespace
{
// The only state the signal handler can reach, hence a global of a type that may be read there.
// Zero means there is no server to kill.
volatile std::sig_atomic_t gServerPid = 0;

// Kills the server, then restores the default action and raises the signal again, so the client
// still ends by that signal and its parent can see it. Only calls allowed in a signal handler
// belong here.
void OnTerminatingSignal(int signal)
{
    // The test matters: kill with pid 0 would hit the client's own process group.
    if (gServerPid > 0)
        ::kill(gServerPid, SIGKILL);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

milliseconds ToMilliseconds(double seconds)
{
    return milliseconds(static_cast<int64_t>(seconds * 1000));
}
} // namespace

// A file for the server's log, removed when the run ends.
class ClientSession::LogFile
{
public:
    LogFile()
    {
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/kestrel-client-XXXXXX";
        // mkstemp writes the chosen name over the X's, so it needs a writable, null-terminated
        // copy.
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        int fd = ::mkstemp(path.data());
        if (fd < 0)
            throw Failure(kServerFailed, "cannot create a file for the server's log in " + pattern);
        ::close(fd);
        // Keeps the final name, not the pattern. When mkstemp fails the constructor throws, so the
        // destructor does not run and nothing is unlinked.
        mPath = path.data();
    }
    ~LogFile() { ::unlink(mPath.c_str()); }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

const Object* OpenedMovie::Part(const char* name) const
{
    auto part = parts ? GetVariantInObject(*parts, name) : nullptr;
    return part ? boost::any_cast<Object>(part.get()) : nullptr;
}

ClientSession::ClientSession(CommandLine line, const char* argv0) : mLine(std::move(line)), mArgv0(argv0) {}

// This body runs before the members are destroyed, so the handler has let go of the pid by the
// time mServer goes.
ClientSession::~ClientSession()
{
    gServerPid = 0;
}

void ClientSession::KillServerOnSignals()
{
    // With SIGPIPE ignored, writing to a connection the server has closed returns an error instead
    // of ending the client.
    std::signal(SIGPIPE, SIG_IGN);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, OnTerminatingSignal);
}

int ClientSession::Run(Command command)
{
    LinkManagerStub manager;
    ProcessOptions options;
    options.program = FindServerProgram(mLine.serverPath, mArgv0);
    if (mLine.name)
        options.arguments.push_back(*mLine.name);
    options.environment[kManagerAddressVariable] = manager.GetAddress();
    options.stdoutToStderr = true; // our stdout carries only the command's result
    if (!mLine.verbose)
    {
        // A member, not a local, so that CapturedLog can still read it after Run has thrown. It is
        // declared before mServer and so is removed after it.
        mLog = std::make_unique<LogFile>();
        options.stderrPath = mLog->Path();
    }
    try
    {
        mServer = std::make_unique<ServerProcess>(options);
    }
    catch (const ProcessError& e)
    {
        throw Failure(kServerFailed,
                      std::string(e.what()) + " (name the server with --server PATH or KESTREL_SERVER_BIN)");
    }
    // From here on an interrupt takes the server along.
    gServerPid = mServer->GetPid();

    mWhere = AwaitRegistration(manager);
    int result = kSucceeded;
    try
    {
        mClient = std::make_unique<WireClient>(mWhere.address, mWhere.port);
    }
    catch (const WireError& e)
    {
        throw Failure(kServerFailed, std::string(e.what()) + " (the address the server announced)");
    }
    // Only connection errors are translated here; a Failure thrown by the command passes through
    // as it is.
    try
    {
        result = command(*this);
    }
    catch (const WireError& e)
    {
        throw Failure(kServerFailed, e.what());
    }
    // Our connection was the server's only client: closing it ends the server.
    mClient.reset();
    if (!mServer->WaitForExit(ToMilliseconds(mLine.timeoutSeconds)))
    {
        mServer->Kill();
        throw Failure(kServerFailed, "the server did not exit within " +
                                         std::to_string(int(mLine.timeoutSeconds)) +
                                         " s after the last client left; it was killed");
    }
    // A bad exit fails the run even when the command itself succeeded.
    if (!mServer->ExitedNormally() || mServer->GetExitCode() != 0)
        throw Failure(kServerFailed, "the server " + mServer->DescribeExit());
    return result;
}

std::string ClientSession::CapturedLog() const
{
    return mServer ? mServer->ReadCapturedStderr() : std::string();
}

Announcement ClientSession::AwaitRegistration(LinkManagerStub& manager)
{
    auto deadline = std::chrono::steady_clock::now() + ToMilliseconds(mLine.timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Waiting in slices of 50 ms lets the loop notice a server that died early, instead of
        // sitting out the whole timeout.
        if (auto registration = manager.WaitForAcceptedRegistration(milliseconds(50)))
        {
            auto announcement = ReadAnnouncement(*registration);
            if (!announcement)
                throw Failure(kServerFailed,
                              "the server registered with an unexpected message: " + registration->method +
                                  " " + FormatJson(registration->params));
            return *announcement;
        }
        if (mServer->HasExited())
            throw Failure(kServerFailed, "the server " + mServer->DescribeExit() + " before registering");
    }
    throw Failure(kServerFailed, "the server did not register with the link manager within " +
                                     std::to_string(int(mLine.timeoutSeconds)) + " s");
}

tarnmarshal::wire::Message ClientSession::AwaitReply(uint64_t msgid, const std::string& method)
{
    auto read = mClient->ReadResponse(msgid, ToMilliseconds(mLine.replyTimeoutSeconds));
    switch (read.status)
    {
    case WireClient::ReadStatus::Message:
        return read.message;
    case WireClient::ReadStatus::Timeout:
        throw Failure(kServerFailed, "no reply to " + method + " within " +
                                         std::to_string(int(mLine.replyTimeoutSeconds)) + " s");
    case WireClient::ReadStatus::Closed:
        throw Failure(kServerFailed, "the server closed the connection before replying to " + method);
    case WireClient::ReadStatus::Malformed:
        // Leaves the switch for the throw below, which passes on the reader's own account of the
        // problem.
        break;
    }
    throw Failure(kServerFailed, read.problem);
}

boost::any ClientSession::Ask(const char* method, const Array& params)
{
    uint64_t msgid = mClient->SendRequest(method, params);
    auto reply = AwaitReply(msgid, method);
    if (!reply.errorIsNil)
        throw Failure(kErrorReply, std::string(method) + ": " + DescribeError(reply.error));
    return reply.result;
}

Failure ClientSession::UnexpectedReply(const char* method, const boost::any& result)
{
    return Failure(kServerFailed, std::string("unexpected reply to ") + method + ": " + FormatJson(result));
}

// The pointer form of any_cast gives null unless the stored type is exactly T. A missing "value",
// a result that is no object and a wrong type therefore all end in the same Failure.
template <class T> T ClientSession::AskValue(const char* method, const Array& params)
{
    const boost::any result = Ask(method, params);
    auto* object = boost::any_cast<Object>(&result);
    auto value = object ? GetVariantInObject(*object, "value") : nullptr;
    auto* typed = value ? boost::any_cast<T>(value.get()) : nullptr;
    if (!typed)
        throw UnexpectedReply(method, result);
    return *typed;
}

Array ClientSession::AskList(const char* method)
{
    return AskValue<Array>(method, Array());
}

Object ClientSession::AskObject(const char* method, const Array& params)
{
    return AskValue<Object>(method, params);
}

int64_t ClientSession::AskInteger(const char* method, const Array& params)
{
    return AskValue<int64_t>(method, params);
}

// AskInteger would refuse an integer that arrived as unsigned, since the cast does not convert;
// this tries both types in turn.
int64_t ClientSession::AskNumber(const char* method, const Array& params)
{
    const boost::any result = Ask(method, params);
    auto* object = boost::any_cast<Object>(&result);
    auto value = object ? GetVariantInObject(*object, "value") : nullptr;
    if (auto* i = value ? boost::any_cast<int64_t>(value.get()) : nullptr)
        return *i;
    if (auto* u = value ? boost::any_cast<uint64_t>(value.get()) : nullptr)
        return static_cast<int64_t>(*u);
    throw UnexpectedReply(method, result);
}

std::string ClientSession::AbsolutePath(const std::string& path)
{
    std::error_code error;
    std::string absolute = std::filesystem::absolute(path, error).string();
    // When the path cannot be resolved, it is passed on as the user gave it.
    return error ? path : absolute;
}

std::optional<OpenedMovie> ClientSession::OpenMovie()
{
    OpenedMovie opened;
    opened.path = AbsolutePath(mLine.file);
    opened.reply = AskObject("OpenMovieFromFile", Array{MakeValue(opened.path), MakeValue(false),
                                                        MakeValue(false), MakeValue(false)});
    // The presence of this key, whatever its value, means a refused import, so it is looked at
    // before the identifier. A refusal returns nothing; a malformed reply throws.
    if (auto code = GetVariantInObject(opened.reply, "ImporterSDKErrorResult"))
    {
        auto* number = boost::any_cast<int64_t>(code.get());
        Refuse(kErrorReply, opened.path + " could not be opened: import result " +
                                (number ? DescribeImportResult(*number) : FormatJson(*code)));
        return std::nullopt;
    }
    auto id = GetVariantInObject(opened.reply, "MovieIdentifier");
    auto* idText = id ? boost::any_cast<std::string>(id.get()) : nullptr;
    if (!idText)
        throw UnexpectedOpenReply(opened);
    opened.id = *idText;
    auto properties = GetVariantInObject(opened.reply, "MovieProperties");
    // Points to a value owned elsewhere, so it needs opened.reply to stay alive and unchanged.
    // Missing properties leave it null and the opening still counts as a success.
    opened.parts = properties ? boost::any_cast<Object>(properties.get()) : nullptr;
    return opened;
}

Failure ClientSession::UnexpectedOpenReply(const OpenedMovie& opened)
{
    return Failure(kServerFailed, "unexpected reply to OpenMovieFromFile: " + FormatJson(opened.reply));
}

void ClientSession::CloseMovie(const std::string& id)
{
    // The result is dropped, but an error reply still throws.
    Ask("CloseMovie", Array{MakeValue(id)});
}

std::vector<uint8_t> ClientSession::TakeBlock(const std::string& guid)
{
    const std::string file = "/dev/shm/tether-" + guid;
    std::vector<uint8_t> bytes;
    {
        // The inner scope closes the stream before the file is removed. A file that cannot be
        // opened yields no bytes, so callers have to check the size.
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    RemoveUntakenBlock(guid);
    return bytes;
}

void ClientSession::RemoveUntakenBlock(const std::string& guid)
{
    std::error_code error;
    // The error code keeps a block that is already gone from throwing.
    std::filesystem::remove("/dev/shm/tether-" + guid, error);
}
} // namespace KestrelClient
