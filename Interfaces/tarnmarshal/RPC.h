#pragma once
// msgpack-rpc over the socket transport. Request [0, msgid, method, params], response
// [1, msgid, error, result], notification [2, method, params].
#include "tarncore/Strings.h"
#include "tarncore/ValueTree.h"
#include "tarntransport/SocketTransport.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

namespace tarnmarshal
{
// Error code answered to a request whose method no handler is registered for.
constexpr int32_t kErrorUnknownMethod = -32601;
// Error code answered to a message whose shape is wrong (params not an array, bad value kinds).
constexpr int32_t kErrorMalformedMessage = -32600;
// Error code answered to a request whose handler failed without replying, or whose reply could not be
// encoded.
constexpr int32_t kErrorInternal = -32603;
// Error code given to the RPC client's error callback when the connection ends before an answer.
constexpr int32_t kErrorConnectionLost = -1;

// Dispatches the messages of every session of a listening server to the registered handlers, on the
// transport's threads, each session's messages in arrival order.
class RPCServer
{
public:
    RPCServer(boost::shared_ptr<tarntransport::SocketTransport::Server> server,
              const tarncore::utility::UTF16String& name);
    ~RPCServer();
    // No more dispatching; waits for handler calls in flight.
    void Stop();

private:
    class Impl;
    boost::shared_ptr<Impl> mImpl;
    boost::weak_ptr<tarntransport::SocketTransport::Server> mServer;
};

class RPCClient
{
public:
    using ResultCallback =
        boost::function<void(const tarncore::serialization::ValuePtr& result, int64_t cookie)>;
    using ErrorCallback =
        boost::function<void(int32_t code, const tarncore::utility::UTF16String& message, int64_t cookie)>;

    // Connects at once; throws std::runtime_error when the peer cannot be reached.
    RPCClient(boost::shared_ptr<tarntransport::SocketTransport> transport, const std::string& host,
              uint16_t port);
    ~RPCClient();

    // `call` is a tree made by tarncore::serialization::BuildCall. Every request ends in exactly one of
    // the callbacks; the error callback also runs when the connection is lost before an answer.
    int64_t SendRequest(const boost::any& call, ResultCallback onResult, ErrorCallback onError,
                        int64_t cookie);
    void Close();

private:
    class Impl;
    boost::shared_ptr<Impl> mImpl;
};
} // namespace tarnmarshal
