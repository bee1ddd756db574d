// call and notify: one message of the caller's making, its reply printed as JSON.
#include "kestrel-client/Commands.h"
#include "kestrel-client/JsonValue.h"
#include "kestrel-client/Replies.h"

namespace KestrelClient
{
int CallCommand(ClientSession& session)
{
    const CommandLine& line = session.Line();
    uint64_t msgid = session.Client().SendRequest(line.method, line.params);
    auto reply = session.AwaitReply(msgid, line.method);
    if (!reply.errorIsNil)
    {
        std::cerr << DescribeError(reply.error) << "\n";
        return kErrorReply;
    }
    std::cout << FormatJson(reply.resultIsNil ? boost::any() : reply.result) << std::endl;
    return kSucceeded;
}

int NotifyCommand(ClientSession& session)
{
    WireClient& client = session.Client();
    client.SendNotification(session.Line().method, session.Line().params);
    // Give the server a moment with the notification before the disconnect stops it; nothing comes back.
    auto read = client.ReadMessage(std::chrono::milliseconds(300));
    if (read.status == WireClient::ReadStatus::Message)
        std::cerr << "kestrel-client: unexpected message after a notification: "
                  << FormatJson(read.message.result) << "\n";
    else if (read.status == WireClient::ReadStatus::Closed)
        throw Failure(kServerFailed, "the server closed the connection after the notification");
    else if (read.status == WireClient::ReadStatus::Malformed)
        throw Failure(kServerFailed, read.problem);
    return kSucceeded;
}
} // namespace KestrelClient
