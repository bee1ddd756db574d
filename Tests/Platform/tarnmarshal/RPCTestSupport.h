/*
 * Lets a test stand on both sides of an RPC connection: plain functions are wrapped as message
 * handlers, and a peer sends hand-written bytes. A test turns a hex string into bytes, writes them
 * through the peer and reads back decoded messages or raw bytes. Both ways of reading drain the
 * same socket, so bytes already fed to the decoder no longer show up in a raw read.
 */
#pragma once
// Handlers and a raw msgpack-rpc peer for the RPC tests.
#include "../tarntransport/LoopbackSocket.h"
#include "tarnmarshal/MessageHandler.h"
#include "tarnmarshal/RPC.h"
#include "tarnmarshal/WireCodec.h"

#include <boost/function.hpp>
#include <boost/make_shared.hpp>

// "94 01 c0" -> the bytes.
inline std::string HexBytes(const std::string& hex)
{
    std::string out;
    // Stops when fewer than two characters are left, so substr has a full pair to take. In "94 01
    // c0" the pairs start at 0, 3 and 6.
    for (size_t i = 0; i + 1 < hex.size();)
    {
        if (hex[i] == ' ')
        {
            ++i;
            continue;
        }
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// A handler of either kind around a function, with a declared argument count.
class TestHandler : public tarnmarshal::MessageHandlerBase
{
public:
    using RequestFunction =
        boost::function<void(tarnmarshal::Responder&, const tarncore::serialization::ArgumentVector&)>;
    using NotificationFunction = boost::function<void(const tarncore::serialization::ArgumentVector&)>;

    static boost::shared_ptr<TestHandler> Request(RequestFunction f, int count = 0)
    {
        auto h = boost::make_shared<TestHandler>();
        h->mRequest = std::move(f);
        h->mCount = count;
        return h;
    }
    static boost::shared_ptr<TestHandler> Notification(NotificationFunction f, int count = 0)
    {
        auto h = boost::make_shared<TestHandler>();
        h->mNotification = std::move(f);
        h->mCount = count;
        return h;
    }

    void HandleNotification(void*, const tarncore::serialization::ArgumentVector& args) override
    {
        if (mNotification)
            mNotification(args);
    }
    // Sends no reply of its own: the wrapped function has to use the responder if the test expects
    // an answer.
    void HandleRequest(tarnmarshal::Responder& responder,
                       const tarncore::serialization::ArgumentVector& args) override
    {
        if (mRequest)
            mRequest(responder, args);
    }
    int GetArgumentCount() const override { return mCount; }
    // The kind follows from which function was set, so passing an empty function gives a handler
    // of neither kind.
    bool IsNotification() const override { return !mNotification.empty(); }
    bool IsRequest() const override { return !mRequest.empty(); }

private:
    RequestFunction mRequest;
    NotificationFunction mNotification;
    int mCount = 0;
};

// A peer that writes raw bytes and reads whole messages back.
class RawPeer
{
public:
    explicit RawPeer(uint16_t port) : mSocket(port) {}

    void Write(const std::string& bytes) { mSocket.Write(bytes); }

    // The next message, or false when none comes in time.
    bool ReadMessage(tarnmarshal::wire::Message& out,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        // One deadline covers the whole message. A read gets just the time left, so bytes
        // trickling in don't extend the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true)
        {
            bool hasMsgid = false;
            std::string problem;
            // The decoder is asked before the socket, because a complete message may already be
            // buffered; it is returned even with a timeout of zero.
            auto status = mDecoder.Next(out, hasMsgid, problem);
            if (status == tarnmarshal::wire::StreamDecoder::Status::Message)
                return true;
            if (status != tarnmarshal::wire::StreamDecoder::Status::NeedMore)
                return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            std::string bytes = mSocket.Read(1, left);
            if (bytes.empty())
                return false;
            mDecoder.Feed(bytes.data(), bytes.size());
        }
    }

    // The raw bytes of the next reply (for exact comparisons).
    std::string ReadBytes(size_t count) { return mSocket.Read(count); }

    LoopbackSocket& Socket() { return mSocket; }

private:
    LoopbackSocket mSocket;
    tarnmarshal::wire::StreamDecoder mDecoder;
};
