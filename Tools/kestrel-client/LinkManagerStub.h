#pragma once
// A link manager of our own: listens on 127.0.0.1, takes the server's registration messages, records
// them in arrival order and answers each one by a per-method policy (success unless told otherwise).
// Its own thread serves every connection; all accessors are thread-safe.
#include "tarnmarshal/WireCodec.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace KestrelClient
{
// What a server announced about itself in one registration message.
struct Announcement
{
    std::string method;
    std::string name;
    std::string address;
    uint16_t port = 0;
};

class LinkManagerStub
{
public:
    struct Received
    {
        tarnmarshal::wire::MessageType type = tarnmarshal::wire::MessageType::Request;
        uint64_t msgid = 0;
        std::string method;
        tarncore::serialization::Array params;
        size_t connection = 0; // 1 for the first connection accepted, 2 for the next, ...
        bool answeredWithError = false;
    };

    // Starts listening and serving; throws std::runtime_error when no socket can be had.
    LinkManagerStub();
    ~LinkManagerStub();
    LinkManagerStub(const LinkManagerStub&) = delete;
    LinkManagerStub& operator=(const LinkManagerStub&) = delete;

    uint16_t GetPort() const { return mPort; }
    // "127.0.0.1:PORT", the form TETHER_MANAGER_ADDRESS takes.
    std::string GetAddress() const;

    // From now on, requests for this method are answered [1, id, [code, text], nil].
    void AnswerWithError(const std::string& method, int64_t code, const std::string& text);

    // Every request and notification received so far, in arrival order.
    std::vector<Received> GetReceived() const;
    // Descriptions of what could not be read as a message (each one also closes that connection when
    // the stream cannot go on).
    std::vector<std::string> GetProblems() const;
    size_t GetConnectionsAccepted() const;

    // Waits until at least count messages have been received; false when the timeout passes first.
    bool WaitForReceived(size_t count, std::chrono::milliseconds timeout) const;
    // Waits for the first request that was answered with success and reads the announcement in it.
    std::optional<Received> WaitForAcceptedRegistration(std::chrono::milliseconds timeout) const;

private:
    struct Connection;
    struct Answer
    {
        int64_t code = 0;
        std::string text;
    };

    void Serve();
    // False when the connection is to be closed.
    bool ServeBytes(Connection& connection);

    int mListenSocket = -1;
    int mWakePipe[2] = {-1, -1};
    uint16_t mPort = 0;
    std::thread mThread;

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::map<std::string, Answer> mErrorAnswers;
    std::vector<Received> mReceived;
    std::vector<std::string> mProblems;
    size_t mConnectionsAccepted = 0;
};

// The name, address and port of a registration message of any of the three forms; nullopt when the
// message does not have that shape.
std::optional<Announcement> ReadAnnouncement(const LinkManagerStub::Received& message);
} // namespace KestrelClient
