#pragma once
// One client connection to the server, speaking msgpack-rpc over a blocking TCP socket. Every wait is
// bounded; nothing here blocks without a timeout.
#include "tarnmarshal/WireCodec.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

namespace KestrelClient
{
class WireError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class WireClient
{
public:
    enum class ReadStatus
    {
        Message,  // message holds the next message
        Timeout,  // nothing (complete) arrived in time
        Closed,   // the server closed the connection
        Malformed // the server sent bytes that are not a valid message; problem says why
    };

    struct ReadResult
    {
        ReadStatus status = ReadStatus::Timeout;
        tarnmarshal::wire::Message message;
        std::string problem;
    };

    // Connects to address (dotted IPv4) and port; throws WireError with the reason when it cannot.
    WireClient(const std::string& address, uint16_t port,
               std::chrono::milliseconds connectTimeout = std::chrono::seconds(5));
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    // Sends [0, msgid, method, params] with a fresh msgid (1, 2, ...) and returns that msgid.
    uint64_t SendRequest(const std::string& method, const tarncore::serialization::Array& params);
    void SendNotification(const std::string& method, const tarncore::serialization::Array& params);
    // Bytes as they are, for messages no well-behaved client would send. Throws WireError when the
    // connection is gone.
    void SendRaw(const std::string& bytes);

    // The next message of any kind.
    ReadResult ReadMessage(std::chrono::milliseconds timeout);
    // The response with this msgid; other messages that arrive first are kept for ReadMessage.
    ReadResult ReadResponse(uint64_t msgid, std::chrono::milliseconds timeout);
    // True when the server closes the connection within the timeout. Messages that arrive meanwhile are
    // kept for ReadMessage.
    bool WaitForClose(std::chrono::milliseconds timeout);

    void Close();
    bool IsOpen() const { return mSocket >= 0; }

private:
    // Reads what the socket has, waiting at most until the deadline; false on timeout. Sets mPeerClosed.
    bool Receive(std::chrono::steady_clock::time_point deadline);
    ReadResult DecodeNext();

    int mSocket = -1;
    bool mPeerClosed = false;
    bool mStreamBroken = false;
    std::string mBrokenProblem;
    uint64_t mNextMsgid = 1;
    tarnmarshal::wire::StreamDecoder mDecoder;
    std::deque<tarnmarshal::wire::Message> mKept;
};
} // namespace KestrelClient
