#pragma once
// One run of the client: starts the server with this program as its link manager, learns where it listens
// from its registration, connects, runs one command over the connection, disconnects (which ends the
// server) and checks that the server exited cleanly. The commands ask through it.
#include "kestrel-client/CommandLine.h"
#include "kestrel-client/Failure.h"
#include "kestrel-client/LinkManagerStub.h"
#include "kestrel-client/ServerProcess.h"
#include "kestrel-client/WireClient.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KestrelClient
{
class ClientSession;
using Command = int (*)(ClientSession& session);

// A movie the server opened for a command.
struct OpenedMovie
{
    std::string path;                                       // absolute
    std::string id;                                         // the server's identifier
    tarncore::serialization::Object reply;                  // OpenMovieFromFile's answer
    const tarncore::serialization::Object* parts = nullptr; // its properties, when it has them

    // One part of the properties ("Video", "Audio", "Timecode"), or null.
    const tarncore::serialization::Object* Part(const char* name) const;
};

class ClientSession
{
public:
    ClientSession(CommandLine line, const char* argv0);
    ~ClientSession();

    // Interrupting the client must not leave a server behind that nobody will ever connect to.
    static void KillServerOnSignals();

    // Starts the server, runs the command and lets the server go; the command's exit code. Throws Failure.
    int Run(Command command);

    // The server's log, for a person looking at a failure (empty when it went to stderr already).
    std::string CapturedLog() const;

    const CommandLine& Line() const { return mLine; }
    WireClient& Client() { return *mClient; }
    const Announcement& Where() const { return mWhere; }
    int ServerPid() const { return mServer->GetPid(); }

    // Waits for the reply to msgid; throws Failure for anything but a response.
    tarnmarshal::wire::Message AwaitReply(uint64_t msgid, const std::string& method);

    // The result of a request's reply; an error reply throws Failure.
    boost::any Ask(const char* method, const tarncore::serialization::Array& params);
    // The "value" of a request's reply as an array, object or signed integer; Failure for anything else.
    tarncore::serialization::Array AskList(const char* method);
    tarncore::serialization::Object AskObject(const char* method,
                                              const tarncore::serialization::Array& params);
    int64_t AskInteger(const char* method, const tarncore::serialization::Array& params);
    // The integer "value" of a reply, signed or unsigned.
    int64_t AskNumber(const char* method, const tarncore::serialization::Array& params);
    static Failure UnexpectedReply(const char* method, const boost::any& result);

    // Opens the command's file in the server. Nothing (the reason said on stderr) when the server cannot
    // import it; a reply without a movie identifier throws Failure.
    std::optional<OpenedMovie> OpenMovie();
    static Failure UnexpectedOpenReply(const OpenedMovie& opened);
    void CloseMovie(const std::string& id);

    // The bytes of a block the server published for us; the block is removed.
    static std::vector<uint8_t> TakeBlock(const std::string& guid);
    // A block we published or asked the server to publish and that nobody took: ours to remove.
    static void RemoveUntakenBlock(const std::string& guid);

    static std::string AbsolutePath(const std::string& path);

private:
    class LogFile;

    Announcement AwaitRegistration(LinkManagerStub& manager);
    template <class T> T AskValue(const char* method, const tarncore::serialization::Array& params);

    CommandLine mLine;
    const char* mArgv0;
    std::unique_ptr<LogFile> mLog;
    std::unique_ptr<ServerProcess> mServer;
    std::unique_ptr<WireClient> mClient;
    Announcement mWhere;
};
} // namespace KestrelClient
