/*
 * Serves RPC requests and notifications that arrive on the sessions of a transport server. OnBytes
 * finds or creates the session's Connection, feeds its decoder and dispatches each decoded message
 * to the handler registered under its method name. Replies go back through a SessionChannel, which
 * also counts the requests still owed an answer; that count limits how much is decoded ahead and
 * delays closing after the peer has finished sending. Stop lets running dispatches end and
 * prevents new ones. The server's mutex guards the connection table and the totals, and each
 * channel has a mutex of its own.
 */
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

// An error travels as a two-element array of code and text, the form that the client's Answer
// looks for.
boost::any ErrorValue(int32_t code, const std::string& text)
{
    Array error;
    error.push_back(tarncore::serialization::MakeValue(int64_t(code)));
    error.push_back(tarncore::serialization::MakeValue(text));
    return error;
}

// All connections together hold at most this many bytes of messages still arriving; a connection whose
// partial message would pass it (beyond a share every connection may have) is closed.
constexpr size_t kMaxPartialBytesInTotal = 256 * 1024 * 1024;
// With the total over its limit, a connection holding 900 KiB of a partial message is kept, while
// one holding 2 MiB is closed.
constexpr size_t kPartialBytesAlwaysAllowed = 1024 * 1024;

// A name from the wire as text for a reply: bytes that are not UTF-8 (and control characters) become
// U+FFFD, so that an answer is always valid text.
std::string PrintableName(const std::string& name)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const size_t n = name.size();
    for (size_t i = 0; i < n;)
    {
        const unsigned char c = p[i];
        // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte such as 0x82 matches no form and gets 0, which marks it bad.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = length != 0 && i + length <= n && !(length == 1 && (c < 0x20 || c == 0x7F));
        uint32_t code = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        // Each continuation byte adds six bits. For C3 A9, code starts as 3 and becomes (3 << 6) |
        // 0x29 = 0xE9.
        for (size_t k = 1; ok && k < length; ++k)
        {
            ok = (p[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (p[i + k] & 0x3F);
        }
        // No overlong forms, surrogates or values past U+10FFFF.
        static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
        // C0 AF, for example, decodes to 0x2F, which is below the least value for two bytes, 0x80,
        // and is refused as overlong.
        if (ok && length > 1 && (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            ok = false;
        if (ok)
        {
            out.append(name, i, length);
            i += length;
        }
        else
        {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte, not by the expected length, so good text after a broken
            // sequence survives: E2 82 41 becomes two replacement characters and then "A".
            ++i;
        }
    }
    return out;
}

// Sends the replies of one session's requests; a reply for a session that has gone is dropped. Counts the
// requests still owed an answer, so that a peer that has stopped sending is answered before its session
// closes.
class SessionChannel : public ReplyChannel
{
public:
    explicit SessionChannel(const boost::shared_ptr<tarntransport::Session>& session) : mSession(session) {}

    // Has to come before the request is handed to anyone who may answer it. Paid does not go below
    // zero, so an answer counted first would leave this request owed for good.
    void Owe()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mOwed;
    }

    // True when nothing is owed: the session may close now; else it closes after the last answer.
    bool PeerFinished()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPeerFinished = true;
        return mOwed == 0;
    }

    // A request dropped without an answer still has to leave the count, or the session would wait
    // for it before closing and its backlog would stay up.
    void Abandon(uint64_t) override { Paid(); }

    size_t Owed()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return size_t(mOwed);
    }

    void SendResult(uint64_t msgid, const tarncore::serialization::ValuePtr& result) override
    {
        std::string bytes;
        try
        {
            // A null result is encoded as nil, the same as an empty value.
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
    // The request counts as paid even when the reply is dropped. Paid comes after Send, so that
    // the session is not told to close before the last reply has been handed to it.
    void Deliver(uint64_t msgid, std::string bytes)
    {
        auto session = mSession.lock();
        if (!session || !session->Send(std::move(bytes)))
            TraceLine("reply to msgid " + std::to_string(msgid) + " dropped: the session is closed");
        Paid();
    }

    void Paid()
    {
        bool close = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mOwed > 0)
                --mOwed;
            // With two requests owed when the peer finishes, PeerFinished returns false; the first
            // answer brings the count to 1, the second to 0, and that one closes the session.
            close = mPeerFinished && mOwed == 0;
        }

        if (close)
            if (auto session = mSession.lock())
                session->CloseWhenWritten();
    }

    // Weak, so that a handler holding on to a responder does not keep a closed session alive.
    boost::weak_ptr<tarntransport::Session> mSession;
    std::mutex mMutex;
    uint64_t mOwed = 0;
    bool mPeerFinished = false;
};

// What the server keeps for one session. OnBytes holds it by shared pointer, so it outlives its
// table entry if OnClosed removes that during a dispatch.
struct Connection
{
    wire::StreamDecoder decoder{tarntransport::kMaxMessageSize};
    boost::shared_ptr<SessionChannel> channel;
    size_t partialBytes = 0; // counted in the server's total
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
            // Bytes that arrive after Stop are ignored, and the session is left open. The check
            // and the increment below share one locked section, so Stop either prevents this
            // dispatch or waits for it.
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
        // The previous value is restored afterwards, in case a handler of one server leads to a
        // dispatch of another on the same thread.
        const Impl* outer = tDispatching;
        tDispatching = this;
        bool keep = true;
        try
        {
            // Runs without the mutex, so handlers may take their time and other sessions are not
            // held up. An exception must not escape here, or mInFlight would stay raised and Stop
            // would wait forever.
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
        auto found = mConnections.find(session->Id());
        if (found == mConnections.end())
            return;
        // Gives back this connection's share of the total; the min keeps the unsigned sum from
        // wrapping below zero.
        mPartialBytes -= std::min(mPartialBytes, found->second->partialBytes);
        mConnections.erase(found);
    }

    size_t Backlog(const boost::shared_ptr<tarntransport::Session>& session) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mConnections.find(session->Id());
        // The channel's mutex is taken here inside the server's. The reverse order does not occur,
        // since a channel makes no call to the server while holding its own lock.
        return found == mConnections.end() ? 0 : found->second->channel->Owed();
    }

    bool OnPeerFinished(const boost::shared_ptr<tarntransport::Session>& session) override
    {
        boost::shared_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto found = mConnections.find(session->Id());
            // A session without an entry has sent nothing that was dispatched, so nothing is owed
            // and it may close at once.
            if (found == mConnections.end())
                return true;
            connection = found->second;
        }
        return connection->channel->PeerFinished();
    }

    // When this returns, no other thread is dispatching for this server. A decode loop sees
    // mStopped before its next message, so the wait lasts as long as the handlers now running. If
    // one of those calls Stop, mInFlight includes its own dispatch: with two in flight it waits
    // until the count is 1.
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
        const bool keep = Decode(connection);
        // What is left is part of a message still arriving: all connections together hold a bounded amount.
        const size_t held = connection.decoder.Buffered();
        std::lock_guard<std::mutex> lock(mMutex);
        // Replaces this connection's old share by the new one: with 10 MiB in total, of which 3
        // were its own, and 1 MiB left now, the total becomes 8 MiB.
        mPartialBytes = mPartialBytes - std::min(mPartialBytes, connection.partialBytes) + held;
        connection.partialBytes = held;
        if (held > kPartialBytesAlwaysAllowed && mPartialBytes > kMaxPartialBytesInTotal)
        {
            TraceLine(mName + ": closing a session: messages still arriving take too much memory");
            return false;
        }
        return keep;
    }

    bool Decode(Connection& connection)
    {
        while (!mStopped)
        {
            // The rest waits, undecoded, until enough of these are answered (the transport asks again).
            if (connection.channel->Owed() >= tarntransport::kMaxUnansweredRequests)
                return true;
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
                // A msgid that could be read gets an error reply, and SendError will mark it paid,
                // so it has to be owed first.
                if (hasMsgid)
                    connection.channel->Owe();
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
            connection.channel->Owe();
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
        // The handler is held by shared pointer for the length of the call, so registering another
        // under the same name does not destroy it midway.
        auto handler = MessageRegistrar::Instance().Find(message.method);
        if (!handler || !handler->IsRequest())
        {
            connection.channel->SendError(message.msgid, kErrorUnknownMethod,
                                          "unknown method: " + PrintableName(message.method));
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
        // A handler may have answered before it threw; the reply already sent then stands. If it
        // returns without answering and nobody keeps a copy of the responder, the request is
        // abandoned when the responder goes.
        if (!responder.DidSendResponse())
            responder.SendError(kErrorInternal,
                                tarncore::utility::UTF8to16(message.method + " failed: " + failure));
    }

    void DispatchNotification(const wire::Message& message)
    {
        auto handler = MessageRegistrar::Instance().Find(message.method);
        if (!handler || !handler->IsNotification())
        {
            TraceLine(mName + ": dropped a notification of unknown method " + PrintableName(message.method));
            return;
        }
        // A notification has no msgid to answer, so a failure ends in the trace and the session
        // carries on.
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

    // The server whose dispatch the current thread is inside, or null. Stop uses it to tell a call
    // from one of its own handlers from a call from outside.
    static thread_local const Impl* tDispatching;

    const std::string mName;
    std::mutex mMutex;
    std::condition_variable mIdle;
    std::map<uint64_t, boost::shared_ptr<Connection>> mConnections;
    int mInFlight = 0;
    size_t mPartialBytes = 0;
    // Written under the mutex but read without it in Decode, hence atomic.
    std::atomic<bool> mStopped{false};
};

thread_local const RPCServer::Impl* RPCServer::Impl::tDispatching = nullptr;

RPCServer::RPCServer(boost::shared_ptr<tarntransport::SocketTransport::Server> server,
                     const tarncore::utility::UTF16String& name)
    : mImpl(boost::make_shared<Impl>(tarncore::utility::UTF16to8(name))), mServer(server)
{
    // The server shares ownership of the sink, so Impl can outlive this object until the
    // destructor takes the sink back.
    if (server)
        server->SetStreamSink(mImpl);
}

RPCServer::~RPCServer()
{
    // Stopping first means that handlers on other threads have finished before the sink is
    // detached.
    Stop();
    if (auto server = mServer.lock())
        server->SetStreamSink(boost::shared_ptr<tarntransport::StreamSink>());
}

void RPCServer::Stop()
{
    mImpl->Stop();
}
} // namespace tarnmarshal
