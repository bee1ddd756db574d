#pragma once
// Socket transport: TCP on the loopback interface, one Session per connection. A session hands the
// complete messages it reads to its MessageSink in arrival order, on the transport's own threads.
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <string>

namespace tarntransport
{
using TransportError = int32_t;

// Largest single message a peer may send (bytes); a larger one closes the connection.
constexpr size_t kMaxMessageSize = 64 * 1024 * 1024;
// A session stops reading while more than this many bytes it was given to send are not yet written: a
// peer that sends requests without reading the answers cannot make them pile up without end.
constexpr size_t kMaxUnsentBytes = 32 * 1024 * 1024;
// Nor while it owes this many answers (requests taken in and not yet answered); the requests it has read
// beyond them wait, undecoded, until the answers are under half of it again.
constexpr size_t kMaxUnansweredRequests = 4096;
// How long a session whose peer has stopped sending (shut down its writing side) waits for the answers
// still owed to it before it closes anyway.
constexpr int kHalfClosedGraceSeconds = 60;

class Session
{
public:
    virtual ~Session() = default;
    // Called by the connection callbacks on every open and close: refreshes the session's bookkeeping.
    virtual void Touch() = 0;
    // Called by the closing callback at the last close: the session will carry nothing more.
    virtual void Retire() = 0;

    // Queues bytes for the peer; safe from any thread. False once the session is closed.
    virtual bool Send(std::string bytes) = 0;
    virtual void Close() = 0;
    // Closes once everything given to Send so far has been written.
    virtual void CloseWhenWritten() = 0;
    virtual bool IsOpen() const = 0;
    virtual uint64_t Id() const = 0;
};

// Receives the raw bytes of a session, in order, on one transport thread at a time per session. Returning
// false means the stream cannot be parsed: the session is closed.
class StreamSink
{
public:
    virtual ~StreamSink() = default;
    virtual bool OnBytes(const boost::shared_ptr<Session>& session, const char* data, size_t size) = 0;
    virtual void OnClosed(const boost::shared_ptr<Session>& session) { (void)session; }
    // Requests of the session taken in and not yet answered. Called with no bytes, OnBytes goes on with
    // what it had read and left for later.
    virtual size_t Backlog(const boost::shared_ptr<Session>& session)
    {
        (void)session;
        return 0;
    }
    // The peer will send nothing more. True: the session may close once its queued bytes are written.
    // False: answers are still owed; the sink calls CloseWhenWritten when the last has been sent (the
    // session closes after kHalfClosedGraceSeconds at the latest).
    virtual bool OnPeerFinished(const boost::shared_ptr<Session>& session)
    {
        (void)session;
        return true;
    }
};

class SocketTransport
{
public:
    using SessionCallback = boost::function<TransportError(boost::shared_ptr<Session>)>;

    class Server
    {
    public:
        virtual ~Server() = default;
        virtual std::string GetAddress() const = 0;
        virtual uint16_t GetPort() const = 0;
        virtual int SetSessionOpenedCallback(SessionCallback callback) = 0;
        virtual int SetSessionClosedCallback(SessionCallback callback) = 0;
        // The RPC layer attaches here; sessions opened before a sink exists wait for one.
        virtual void SetStreamSink(boost::shared_ptr<StreamSink> sink) = 0;
        // Stops accepting and closes every session; waits for callbacks in flight.
        virtual void Stop() = 0;
    };

    virtual ~SocketTransport() = default;

    // Listens on 127.0.0.1 only. Port 0 lets the system choose. The flag asks for the loopback-only
    // listener; this transport never listens on other interfaces whatever it says.
    virtual boost::shared_ptr<Server> ServerStart(uint16_t port, bool localOnly) = 0;

    // Opens a client session to host:port (host must be a loopback address). Throws std::runtime_error.
    virtual boost::shared_ptr<Session> Connect(const std::string& host, uint16_t port,
                                               boost::shared_ptr<StreamSink> sink) = 0;

    // Runs work on one of the transport's threads (callers use it to answer on the transport's threads
    // rather than their own).
    virtual void Post(boost::function<void()> work) = 0;

    // A transport with its own small pool of threads.
    static boost::shared_ptr<SocketTransport> Create(unsigned threads = 4);
};
} // namespace tarntransport
