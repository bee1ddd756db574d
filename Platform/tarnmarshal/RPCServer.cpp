#include "tarnmarshal/RPC.h"

#include "tarncore/Debug.h"
#include "tarnmarshal/MessageHandler.h"
#include "tarnmarshal/Responder.h"
#include "tarnmarshal/WireCodec.h"

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <condition_variable>
#include <map>
#include <mutex>

namespace tarnmarshal
{
namespace
{
using tarncore::serialization::Array;

const char* const kTraceCategory = "Halvex KestrelServer";

void TraceLine(const std::string& message)
{
    if (tarncore::debug::TraceEnabled(kTraceCategory))
        tarncore::debug::Trace(kTraceCategory, 1, "rpc: " + message);
}

boost::any ErrorValue(int32_t code, const std::string& text)
{
    Array error;
    error.push_back(tarncore::serialization::MakeValue(int64_t(code)));
    error.push_back(tarncore::serialization::MakeValue(text));
    return error;
}

// Sends the replies of one session's requests; a reply for a session that has gone is dropped.
class SessionChannel : public ReplyChannel
{
public:
    explicit SessionChannel(const boost::shared_ptr<tarntransport::Session>& session) : mSession(session) {}

    void SendResult(uint64_t msgid, const tarncore::serialization::ValuePtr& result) override
    {
        std::string bytes;
        try
        {
            bytes = wire::EncodeResponse(msgid, boost::any(), result ? *result : boost::any());
        }
        catch (const std::exception& e)
        {
            // A reply the wire cannot carry still gets an answer, so the client is not left waiting.
            TraceLine("reply to msgid " + std::to_string(msgid) + " cannot be encoded: " + e.what());
            bytes = wire::EncodeResponse(
                msgid, ErrorValue(kErrorInternal, std::string("result could not be encoded: ") + e.what()),
                boost::any());
        }
        Deliver(msgid, std::move(bytes));
    }

    void SendError(uint64_t msgid, int32_t code, const std::string& textUTF8) override
    {
        Deliver(msgid, wire::EncodeResponse(msgid, ErrorValue(code, textUTF8), boost::any()));
    }

private:
    void Deliver(uint64_t msgid, std::string bytes)
    {
        auto session = mSession.lock();
        if (!session || !session->Send(std::move(bytes)))
            TraceLine("reply to msgid " + std::to_string(msgid) + " dropped: the session is closed");
    }

    boost::weak_ptr<tarntransport::Session> mSession;
};

struct Connection
{
    wire::StreamDecoder decoder{tarntransport::kMaxMessageSize};
    boost::shared_ptr<SessionChannel> channel;
};

} // namespace

class RPCServer::Impl : public tarntransport::StreamSink,
                        public boost::enable_shared_from_this<RPCServer::Impl>
{
public:
    explicit Impl(std::string name) : mName(std::move(name)) {}

    bool OnBytes(const boost::shared_ptr<tarntransport::Session>& session, const char* data,
                 size_t size) override
    {
        boost::shared_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStopped)
                return true;
            ++mInFlight;
            auto& slot = mConnections[session->Id()];
            if (!slot)
            {
                slot = boost::make_shared<Connection>();
                slot->channel = boost::make_shared<SessionChannel>(session);
            }
            connection = slot;
        }
        const Impl* outer = tDispatching;
        tDispatching = this;
        bool keep = true;
        try
        {
            keep = Consume(*connection, data, size);
        }
        catch (const std::exception& e)
        {
            TraceLine(std::string("session dispatch failed: ") + e.what());
        }
        tDispatching = outer;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            --mInFlight;
        }
        mIdle.notify_all();
        return keep;
    }

    void OnClosed(const boost::shared_ptr<tarntransport::Session>& session) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mConnections.erase(session->Id());
    }

    void Stop()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mStopped = true;
        // A handler that stops its own server waits only for the others.
        const int own = tDispatching == this ? 1 : 0;
        mIdle.wait(lock, [&] { return mInFlight <= own; });
    }

private:
    bool Consume(Connection& connection, const char* data, size_t size)
    {
        connection.decoder.Feed(data, size);
        while (!mStopped)
        {
            wire::Message message;
            bool hasMsgid = false;
            std::string problem;
            switch (connection.decoder.Next(message, hasMsgid, problem))
            {
            case wire::StreamDecoder::Status::NeedMore:
                return true;
            case wire::StreamDecoder::Status::Malformed:
                TraceLine(mName + ": closing a session: " + problem);
                return false;
            case wire::StreamDecoder::Status::BadShape:
                if (hasMsgid)
                    connection.channel->SendError(message.msgid, kErrorMalformedMessage,
                                                  "malformed message: " + problem);
                else
                    TraceLine(mName + ": dropped a malformed message: " + problem);
                break;
            case wire::StreamDecoder::Status::Message:
                Dispatch(connection, message);
                break;
            }
        }
        return true;
    }

    void Dispatch(Connection& connection, const wire::Message& message)
    {
        switch (message.type)
        {
        case wire::MessageType::Request:
            DispatchRequest(connection, message);
            break;
        case wire::MessageType::Notification:
            DispatchNotification(message);
            break;
        case wire::MessageType::Response:
            TraceLine(mName + ": ignored a response (msgid " + std::to_string(message.msgid) + ")");
            break;
        }
    }

    void DispatchRequest(Connection& connection, const wire::Message& message)
    {
        auto handler = MessageRegistrar::Instance().Find(message.method);
        if (!handler || !handler->IsRequest())
        {
            connection.channel->SendError(message.msgid, kErrorUnknownMethod,
                                          "unknown method: " + message.method);
            return;
        }
        // A short argument vector goes to the handler as it is: the handler answers each missing argument
        // as one that holds no value.
        Responder responder(connection.channel, message.msgid, message.method);
        std::string failure;
        try
        {
            handler->HandleRequest(responder, message.params);
        }
        catch (const std::exception& e)
        {
            failure = e.what();
        }
        catch (...)
        {
            failure = "unknown exception";
        }
        if (failure.empty())
            return;
        TraceLine(mName + ": handler of " + message.method + " failed: " + failure);
        if (!responder.DidSendResponse())
            responder.SendError(kErrorInternal,
                                tarncore::utility::UTF8to16(message.method + " failed: " + failure));
    }

    void DispatchNotification(const wire::Message& message)
    {
        auto handler = MessageRegistrar::Instance().Find(message.method);
        if (!handler || !handler->IsNotification())
        {
            TraceLine(mName + ": dropped a notification of unknown method " + message.method);
            return;
        }
        try
        {
            handler->HandleNotification(nullptr, message.params);
        }
        catch (const std::exception& e)
        {
            TraceLine(mName + ": handler of " + message.method + " failed: " + e.what());
        }
        catch (...)
        {
            TraceLine(mName + ": handler of " + message.method + " failed");
        }
    }

    static thread_local const Impl* tDispatching;

    const std::string mName;
    std::mutex mMutex;
    std::condition_variable mIdle;
    std::map<uint64_t, boost::shared_ptr<Connection>> mConnections;
    int mInFlight = 0;
    std::atomic<bool> mStopped{false};
};

thread_local const RPCServer::Impl* RPCServer::Impl::tDispatching = nullptr;

RPCServer::RPCServer(boost::shared_ptr<tarntransport::SocketTransport::Server> server,
                     const tarncore::utility::UTF16String& name)
    : mImpl(boost::make_shared<Impl>(tarncore::utility::UTF16to8(name))), mServer(server)
{
    if (server)
        server->SetStreamSink(mImpl);
}

RPCServer::~RPCServer()
{
    Stop();
    if (auto server = mServer.lock())
        server->SetStreamSink(boost::shared_ptr<tarntransport::StreamSink>());
}

void RPCServer::Stop()
{
    mImpl->Stop();
}
} // namespace tarnmarshal
