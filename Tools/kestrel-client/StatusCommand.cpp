// status: the server's process id, checked against the process started, and the registration it announced.
#include "kestrel-client/Commands.h"
#include "kestrel-client/JsonValue.h"
#include "kestrel-client/Replies.h"

namespace KestrelClient
{
using tarncore::serialization::Array;
using tarncore::serialization::GetVariantInObject;
using tarncore::serialization::Object;

int StatusCommand(ClientSession& session)
{
    const char* method = "GetKestrelHostProcessID";
    const Announcement& where = session.Where();
    uint64_t msgid = session.Client().SendRequest(method, Array());
    auto reply = session.AwaitReply(msgid, method);
    if (!reply.errorIsNil)
    {
        std::cerr << DescribeError(reply.error) << "\n";
        return kErrorReply;
    }
    auto* object = boost::any_cast<Object>(&reply.result);
    auto value = object ? GetVariantInObject(*object, "value") : nullptr;
    auto* pid = value ? boost::any_cast<uint64_t>(value.get()) : nullptr;
    if (!pid)
        throw Failure(kServerFailed,
                      std::string("unexpected reply to ") + method + ": " + FormatJson(reply.result));
    if (*pid != static_cast<uint64_t>(session.ServerPid()))
        throw Failure(kServerFailed, "the server at " + where.address + ":" + std::to_string(where.port) +
                                         " reports process id " + std::to_string(*pid) +
                                         ", not the one started (" + std::to_string(session.ServerPid()) +
                                         ")");
    std::cout << "process id: " << *pid << "\n"
              << "name: " << where.name << "\n"
              << "address: " << where.address << "\n"
              << "port: " << where.port << "\n"
              << "registered by: " << where.method << std::endl;
    return kSucceeded;
}
} // namespace KestrelClient
