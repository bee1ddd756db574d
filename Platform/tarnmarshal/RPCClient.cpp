/*
 * Sends RPC requests over one transport connection and matches the answers to the callers'
 * callbacks by msgid. SendRequest encodes the call, files its callbacks in a table and hands the
 * bytes to the session. OnBytes decodes what comes back, and Answer takes the matching entry out
 * of the table and runs its callback. OnClosed fails whatever is still in the table. One mutex
 * guards the table, the session and the closed flag; it is released before callbacks run, so a
 * callback may send another request.
 */
#include "tarnmarshal/RPC.h"

#include "tarncore/Debug.h"
#include "tarnmarshal/WireCodec.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tarnmarshal
{
namespace
{
using tarncore::serialization::Array;
using tarncore::serialization::Object;
using tarncore::utility::UTF16String;

const char* const kTraceCategory = "Halvex KestrelServer";

void TraceLine(const std::string& message)
{
    if (tarncore::debug::TraceEnabled(kTraceCategory))
        tarncore::debug::Trace(kTraceCategory, 1, "rpc client: " + message);
}

const UTF16String kConnectionLost = u"connection lost";

struct Pending
{
    RPCClient::ResultCallback onResult;
    RPCClient::ErrorCallback onError;
    int64_t cookie = 0;
};

// Runs a caller's callback and turns whatever it throws into a trace line. Without this, one
// throwing callback in OnClosed would keep the remaining requests from being failed.
template <class F> void Guarded(const char* what, F&& f)
{
    try
    {
        f();
    }
    catch (const std::exception& e)
    {
        TraceLine(std::string(what) + " callback failed: " + e.what());
    }
    catch (...)
    {
        TraceLine(std::string(what) + " callback failed");
    }
}

void Fail(const Pending& pending, int32_t code, const UTF16String& text)
{
    if (pending.onError)
        Guarded("error", [&] { pending.onError(code, text, pending.cookie); });
}

// The method and params of a call made by BuildCall.
bool ReadCall(const boost::any& call, std::string& method, const Array*& params)
{
    // On success params points at the array itself, not at a copy, so the caller has to keep the
    // call alive while it uses the pointer. On failure neither output is set.
    const auto* object = boost::any_cast<Object>(&call);
    if (!object)
        return false;
    auto name = tarncore::serialization::GetVariantInObject(*object, "method");
    auto args = tarncore::serialization::GetVariantInObject(*object, "params");
    if (!name || !args || !boost::any_cast<std::string>(name.get()) || !boost::any_cast<Array>(args.get()))
        return false;
    method = boost::any_cast<std::string>(*name);
    params = boost::any_cast<Array>(args.get());
    return true;
}
} // namespace

// The sink that the transport calls back. It and the session hold each other by shared pointer
// while the connection is open; OnClosed breaks that cycle.
class RPCClient::Impl : public tarntransport::StreamSink,
                        public boost::enable_shared_from_this<RPCClient::Impl>
{
public:
    explicit Impl(boost::shared_ptr<tarntransport::SocketTransport> transport)
        : mTransport(std::move(transport))
    {
        if (!mTransport)
            throw std::runtime_error("RPC client needs a transport");
    }

    void Connect(const std::string& host, uint16_t port)
    {
        // shared_from_this needs an object already owned by a shared pointer, so this cannot be
        // done in the constructor; RPCClient calls it once make_shared has returned.
        auto session = mTransport->Connect(host, port, shared_from_this());
        std::lock_guard<std::mutex> lock(mMutex);
        // The connection may have closed before this point. Storing the session then would bring
        // back the cycle that OnClosed has just undone.
        if (!mClosed)
            mSession = session;
    }

    // Returns the msgid whether or not the request went out. A call that is malformed, cannot be
    // encoded or finds no connection is reported through onError, so the caller has one place to
    // handle failure. Encoding is done outside the lock because it may take long for a large call.
    int64_t SendRequest(const boost::any& call, ResultCallback onResult, ErrorCallback onError,
                        int64_t cookie)
    {
        Pending pending{std::move(onResult), std::move(onError), cookie};
        boost::shared_ptr<tarntransport::Session> session;
        uint64_t msgid = 0;
        std::string bytes;
        std::string method;
        const Array* params = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            msgid = mNextId++;
            session = mSession;
        }
        if (!ReadCall(call, method, params))
        {
            FailLater(std::move(pending), kErrorMalformedMessage,
                      u"a call must be {\"method\": name, \"params\": array}");
            return int64_t(msgid);
        }
        try
        {
            bytes = wire::EncodeRequest(msgid, method, *params);
        }
        catch (const std::exception& e)
        {
            FailLater(std::move(pending), kErrorMalformedMessage,
                      tarncore::utility::UTF8to16(std::string("call cannot be encoded: ") + e.what()));
            return int64_t(msgid);
        }
        bool registered = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // mClosed is looked at again because the connection may have closed during encoding.
            // An entry added after OnClosed had emptied the table would not be failed by it.
            if (!mClosed && session)
            {
                // Filed before Send, since the answer can arrive on a transport thread before Send
                // returns. The table gets a copy; the local one is kept for the failure paths
                // below.
                mPending.emplace(msgid, pending);
                registered = true;
            }
        }
        if (!registered)
        {
            FailLater(std::move(pending), kErrorConnectionLost, kConnectionLost);
            return int64_t(msgid);
        }
        if (!session->Send(std::move(bytes)))
        {
            // The connection closed: unless OnClosed has already failed this request, fail it here, once.
            bool stillPending = false;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                stillPending = mPending.erase(msgid) > 0;
            }
            if (stillPending)
                FailLater(std::move(pending), kErrorConnectionLost, kConnectionLost);
        }
        return int64_t(msgid);
    }

    void Close()
    {
        boost::shared_ptr<tarntransport::Session> session;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            session = mSession;
        }
        // Called without the mutex: OnClosed takes the same non-recursive mutex and would deadlock
        // if it ran from inside Close.
        if (session)
            session->Close();
    }

    bool OnBytes(const boost::shared_ptr<tarntransport::Session>& session, const char* data,
                 size_t size) override
    {
        // Bytes may hold part of a message or several, so they are fed to the decoder and messages
        // are taken out until it needs more. Returning false has the session closed, which happens
        // when the stream itself can no longer be followed; a message of the wrong shape is
        // skipped and the next one read.
        mDecoder.Feed(data, size);
        while (true)
        {
            wire::Message message;
            bool hasMsgid = false;
            std::string problem;
            switch (mDecoder.Next(message, hasMsgid, problem))
            {
            case wire::StreamDecoder::Status::NeedMore:
                return true;
            case wire::StreamDecoder::Status::Malformed:
                TraceLine("closing: " + problem);
                return false;
            case wire::StreamDecoder::Status::BadShape:
                TraceLine("dropped a malformed message: " + problem);
                break;
            case wire::StreamDecoder::Status::Message:
                if (message.type == wire::MessageType::Response)
                    Answer(message);
                else if (message.type == wire::MessageType::Request)
                    // This client serves nothing; say so rather than leave the peer waiting.
                    session->Send(wire::EncodeResponse(
                        message.msgid, ErrorOf(kErrorUnknownMethod, "unknown method: " + message.method),
                        boost::any()));
                else
                    TraceLine("ignored a notification of " + message.method);
                break;
            }
        }
    }

    void OnClosed(const boost::shared_ptr<tarntransport::Session>&) override
    {
        // The table is emptied under the lock and the callbacks run after it. A callback that
        // sends again finds mClosed set and is failed through the transport, not by this loop.
        std::map<uint64_t, Pending> outstanding;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mClosed = true;
            mSession.reset(); // the session holds this sink: let both go
            outstanding.swap(mPending);
        }
        for (auto& [msgid, pending] : outstanding)
            Fail(pending, kErrorConnectionLost, kConnectionLost);
    }

private:
    static boost::any ErrorOf(int32_t code, const std::string& text)
    {
        Array error;
        error.push_back(tarncore::serialization::MakeValue(int64_t(code)));
        error.push_back(tarncore::serialization::MakeValue(text));
        return error;
    }

    // Removes the entry before calling back, so a second answer with the same msgid finds nothing
    // and is ignored. An error that is not nil decides the outcome, whatever the result holds.
    void Answer(const wire::Message& message)
    {
        Pending pending;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mPending.find(message.msgid);
            if (it == mPending.end())
            {
                TraceLine("ignored an answer to unknown msgid " + std::to_string(message.msgid));
                return;
            }
            pending = std::move(it->second);
            mPending.erase(it);
        }
        if (message.errorIsNil)
        {
            // A nil result reaches the callback as a null pointer, which is how a plain OK looks
            // to the caller.
            auto result = message.resultIsNil ? tarncore::serialization::ValuePtr()
                                              : tarncore::serialization::MakeValue(message.result);
            if (pending.onResult)
                Guarded("result", [&] { pending.onResult(result, pending.cookie); });
            return;
        }
        // The error is [code, text]; anything else is passed on as text under a general code.
        int32_t code = kErrorInternal;
        std::string text;
        const auto* error = boost::any_cast<Array>(&message.error);
        // The wire keeps signed and unsigned numbers apart, so the code is tried as both: 5
        // arrives as uint64 from the byte 05 and as int64 from d0 05. If it is neither, the text
        // is still used and the code stays kErrorInternal.
        if (error && error->size() == 2 && boost::any_cast<std::string>((*error)[1].get()))
        {
            text = boost::any_cast<std::string>(*(*error)[1]);
            if (auto* i = boost::any_cast<int64_t>((*error)[0].get()))
                code = int32_t(*i);
            else if (auto* u = boost::any_cast<uint64_t>((*error)[0].get()))
                code = int32_t(*u);
        }
        else
            text = tarncore::serialization::DescribeValue(message.error);
        Fail(pending, code, tarncore::utility::UTF8to16(text));
    }

    // Failures found while sending are reported on a transport thread, like every other answer.
    void FailLater(Pending pending, int32_t code, UTF16String text)
    {
        // The task owns copies of what it needs and does not refer to this object, so it can still
        // run after the client has gone.
        mTransport->Post([pending = std::move(pending), code, text = std::move(text)]
                         { Fail(pending, code, text); });
    }

    boost::shared_ptr<tarntransport::SocketTransport> mTransport;
    wire::StreamDecoder mDecoder{tarntransport::kMaxMessageSize}; // used on one transport thread at a time
    std::mutex mMutex;
    boost::shared_ptr<tarntransport::Session> mSession;
    // Requests sent and not yet answered, by msgid. Whoever removes an entry, be it Answer,
    // OnClosed or a failed Send, is the one that reports its outcome.
    std::map<uint64_t, Pending> mPending;
    uint64_t mNextId = 1;
    // Set once by OnClosed and not cleared again: a client serves a single connection.
    bool mClosed = false;
};

RPCClient::RPCClient(boost::shared_ptr<tarntransport::SocketTransport> transport, const std::string& host,
                     uint16_t port)
    : mImpl(boost::make_shared<Impl>(std::move(transport)))
{
    mImpl->Connect(host, port);
}

RPCClient::~RPCClient()
{
    // This asks the session to close. Requests still outstanding are failed by OnClosed, which can
    // run after this object is gone because the session shares ownership of Impl.
    mImpl->Close();
}

int64_t RPCClient::SendRequest(const boost::any& call, ResultCallback onResult, ErrorCallback onError,
                               int64_t cookie)
{
    return mImpl->SendRequest(call, std::move(onResult), std::move(onError), cookie);
}

void RPCClient::Close()
{
    mImpl->Close();
}
} // namespace tarnmarshal
