/*
 * Runs the socket transport against real loopback connections, with plain client sockets or the
 * transport's own Connect as the peer. Bytes that arrive go to a RecordingSink, while CallbackLog
 * counts the opened and closed callbacks. Both are guarded by a mutex and signal a condition
 * variable, so a test waits for an event with a time limit before it checks the result. The tests
 * cover byte order, the ways a session can end, what Stop and destruction wait for, and which
 * hosts Connect takes. Loopback binding is checked in the kernel's socket tables, so that test
 * needs Linux.
 */
#include "LoopbackSocket.h"
#include "tarntransport/SocketTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using tarntransport::Session;
using tarntransport::SocketTransport;
using tarntransport::StreamSink;

namespace
{
// Records what the transport hands over, and can echo, refuse or stall.
class RecordingSink : public StreamSink
{
public:
    // OnBytes reads these three settings without the lock, so a test sets them before it hands the
    // sink to a server.
    bool echo = false;
    std::string refuseOn; // a byte sequence that makes OnBytes return false
    std::chrono::milliseconds stall{0};

    bool OnBytes(const boost::shared_ptr<Session>& session, const char* data, size_t size) override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Counts the calls now inside OnBytes for this session. The lock is released before
            // the stall; if it were held, a second call would wait at the mutex and an overlap
            // would never be counted.
            int now = ++mActive[session->Id()];
            mMaxActive = std::max(mMaxActive, now);
        }
        if (stall.count())
            std::this_thread::sleep_for(stall);
        std::string bytes(data, size);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mReceived[session->Id()] += bytes;
            --mActive[session->Id()];
            mChanged.notify_all();
        }
        // Sent after the bytes are recorded and outside the lock, so WaitForBytes may return
        // before the reply has left.
        if (echo)
            session->Send(bytes);
        // False asks the transport to end the session. The search covers the bytes of this one
        // call, so a sequence split over two calls is not found.
        return refuseOn.empty() || bytes.find(refuseOn) == std::string::npos;
    }

    void OnClosed(const boost::shared_ptr<Session>& session) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mClosed[session->Id()];
        mChanged.notify_all();
    }

    // Joins the sessions in order of their ids, not of arrival. With a single session the result
    // is its byte stream.
    std::string ReceivedTotal()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string all;
        for (auto& [id, bytes] : mReceived)
            all += bytes;
        return all;
    }

    bool WaitForBytes(size_t count, std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The condition is tested before the first wait, so bytes that came earlier count too. The
        // total runs over all sessions.
        return mChanged.wait_for(lock, timeout,
                                 [&]
                                 {
                                     size_t total = 0;
                                     for (auto& [id, bytes] : mReceived)
                                         total += bytes.size();
                                     return total >= count;
                                 });
    }

    // The highest number of OnBytes calls that overlapped for any one session; 1 means the calls
    // came strictly one after another.
    int MaxActivePerSession()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMaxActive;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<uint64_t, std::string> mReceived;
    std::map<uint64_t, int> mClosed;
    std::map<uint64_t, int> mActive;
    int mMaxActive = 0;
};

// Counts the opened and closed callbacks per session.
struct CallbackLog
{
    // Guards everything below it. The callbacks take it, so a test must not hold it while it waits
    // for one in Stop.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<uint64_t, int> opened;
    std::map<uint64_t, int> closed;
    // In the order opened. The pointers keep the sessions alive after they close, so their ids can
    // still be read.
    std::vector<boost::shared_ptr<Session>> sessions;

    // The callbacks capture this log by address. Locals are destroyed in reverse order, so a log
    // declared before the server is still there when the server's last callbacks run.
    void Install(SocketTransport::Server& server)
    {
        server.SetSessionOpenedCallback(
            [this](boost::shared_ptr<Session> s)
            {
                s->Touch();
                std::lock_guard<std::mutex> lock(mutex);
                ++opened[s->Id()];
                sessions.push_back(s);
                changed.notify_all();
                return 0;
            });
        server.SetSessionClosedCallback(
            [this](boost::shared_ptr<Session> s)
            {
                s->Touch();
                s->Retire();
                std::lock_guard<std::mutex> lock(mutex);
                // Closed only after opened, and never twice.
                EXPECT_EQ(opened[s->Id()], 1);
                ++closed[s->Id()];
                changed.notify_all();
                return 0;
            });
    }

    bool WaitOpened(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Counts distinct session ids, not calls, so a callback repeated for one session does not
        // satisfy the wait.
        return changed.wait_for(lock, 5s, [&] { return opened.size() >= n; });
    }
    bool WaitClosed(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return closed.size() >= n; });
    }
};

// The local address of the listening socket on `port`, from the kernel's table ("0100007F" is 127.0.0.1).
std::set<std::string> ListeningAddresses(uint16_t port)
{
    std::set<std::string> out;
    // Both tables are read so that an additional IPv6 listener would show up as a second address.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        std::ifstream in(table);
        std::string line;
        // The first line holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            auto colon = local.rfind(':');
            // State 0A is a listening socket. The local field is address:port in hex, so port 8080
            // appears as 1F90, which is why the port is parsed in base 16.
            if (state == "0A" && colon != std::string::npos &&
                std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                out.insert(local.substr(0, colon));
        }
    }
    return out;
}

// Lets the system pick a free port and gives it back at once. Another process could take it before
// the caller connects.
uint16_t UnusedPort()
{
    auto transport = SocketTransport::Create(1);
    auto server = transport->ServerStart(0, true);
    uint16_t port = server->GetPort();
    server->Stop();
    return port;
}
} // namespace

TEST(SocketTransportServer, ListensOnLoopbackOnlyOnTheChosenPort)
{
    auto transport = SocketTransport::Create();
    for (bool flag : {true, false})
    {
        // Port 0 asks for any free port, which GetPort must then report. The address has to be
        // loopback for either value of the flag.
        auto server = transport->ServerStart(0, flag);
        EXPECT_EQ(server->GetAddress(), "127.0.0.1");
        ASSERT_NE(server->GetPort(), 0);
        // Compares the whole set, so one more listening address on this port fails the test as
        // well.
        EXPECT_EQ(ListeningAddresses(server->GetPort()), std::set<std::string>{"0100007F"})
            << "flag " << flag;
        server->Stop();
    }
}

TEST(SocketTransportServer, HandsBytesToTheSinkInOrderAndSendsReplies)
{
    auto transport = SocketTransport::Create();
    auto server = transport->ServerStart(0, true);
    auto sink = boost::make_shared<RecordingSink>();
    sink->echo = true;
    server->SetStreamSink(sink);

    LoopbackSocket client(server->GetPort());
    std::string sent;
    for (int i = 0; i < 2000; ++i)
    {
        std::string piece = std::to_string(i) + ";";
        sent += piece;
        client.Write(piece);
    }
    // A large block too, to cross the read and write chunk sizes.
    std::string big(300000, '\0');
    // 7 is odd, so the pattern passes through all 256 byte values, zero included, and text-only
    // handling would be noticed.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    sent += big;
    // The client has read nothing so far, so the echoes of some 300000 bytes pile up while it
    // writes. The server has to keep accepting input with its replies still unread.
    client.Write(big);

    ASSERT_TRUE(sink->WaitForBytes(sent.size()));
    EXPECT_EQ(sink->ReceivedTotal(), sent);
    EXPECT_EQ(client.Read(sent.size()), sent);
    EXPECT_EQ(sink->MaxActivePerSession(), 1);
}

TEST(SocketTransportServer, ReportsEachSessionOpenedOnceAndClosedOnceHoweverItEnds)
{
    auto transport = SocketTransport::Create();
    CallbackLog log; // outlives the server, whose sessions report to it until it stops
    auto server = transport->ServerStart(0, true);
    log.Install(*server);
    auto sink = boost::make_shared<RecordingSink>();
    sink->refuseOn = "BAD";
    server->SetStreamSink(sink);

    // One at a time, so that the i-th opened session is the i-th socket.
    auto peerCloses = std::make_unique<LoopbackSocket>(server->GetPort());
    ASSERT_TRUE(log.WaitOpened(1));
    LoopbackSocket serverCloses(server->GetPort());
    ASSERT_TRUE(log.WaitOpened(2));
    LoopbackSocket sinkRefuses(server->GetPort());
    ASSERT_TRUE(log.WaitOpened(3));
    LoopbackSocket stopCloses(server->GetPort());
    ASSERT_TRUE(log.WaitOpened(4));

    // Destroying the client closes its socket, the first of the four endings; it is held by
    // pointer so that this can happen before the scope ends.
    peerCloses.reset();
    ASSERT_TRUE(log.WaitClosed(1));

    boost::shared_ptr<Session> second;
    {
        // The lock covers only the copy. The closed callback needs the same mutex, so it has to be
        // free again before Close. Index 1 is the session of serverCloses.
        std::lock_guard<std::mutex> lock(log.mutex);
        second = log.sessions[1];
    }
    EXPECT_TRUE(second->IsOpen());
    second->Close();
    EXPECT_FALSE(second->IsOpen());
    EXPECT_FALSE(second->Send("late")); // a closed session takes nothing more
    EXPECT_TRUE(serverCloses.WaitForClose());
    ASSERT_TRUE(log.WaitClosed(2));

    // The sink returns false for this input, and the transport has to hang up in response.
    sinkRefuses.Write("this is BAD input");
    EXPECT_TRUE(sinkRefuses.WaitForClose());
    ASSERT_TRUE(log.WaitClosed(3));

    server->Stop();
    EXPECT_TRUE(stopCloses.WaitForClose());
    // Taken only after Stop: the callback that Stop waits for needs this mutex, and holding it
    // earlier would block both.
    std::lock_guard<std::mutex> lock(log.mutex);
    ASSERT_EQ(log.closed.size(), 4u); // Stop waited for the last closed callback
    for (auto& [id, count] : log.closed)
        EXPECT_EQ(count, 1) << "session " << id;
    std::set<uint64_t> ids;
    for (auto& s : log.sessions)
        ids.insert(s->Id());
    EXPECT_EQ(ids.size(), 4u);
}

TEST(SocketTransportServer, SessionsOpenedBeforeTheSinkKeepTheirBytesForIt)
{
    auto transport = SocketTransport::Create();
    CallbackLog log; // outlives the server, whose sessions report to it until it stops
    auto server = transport->ServerStart(0, true);
    log.Install(*server);
    LoopbackSocket client(server->GetPort());
    ASSERT_TRUE(log.WaitOpened(1));
    client.Write("early bytes");
    // Gives the bytes time to reach the server while it has no sink, so that they really have to
    // be kept.
    std::this_thread::sleep_for(100ms);

    auto sink = boost::make_shared<RecordingSink>();
    server->SetStreamSink(sink);
    ASSERT_TRUE(sink->WaitForBytes(11));
    EXPECT_EQ(sink->ReceivedTotal(), "early bytes");
}

TEST(SocketTransportServer, StopWaitsForCallbacksInFlight)
{
    CallbackLog log;
    auto transport = SocketTransport::Create(1); // one thread, busy in the callback when Stop comes
    auto server = transport->ServerStart(0, true);
    log.Install(*server);
    auto sink = boost::make_shared<RecordingSink>();
    sink->stall = 300ms;
    server->SetStreamSink(sink);

    LoopbackSocket client(server->GetPort());
    client.Write("x");
    // About 250 ms of the 300 ms stall should remain when Stop is called; the check for 150 ms
    // leaves room for timing noise.
    std::this_thread::sleep_for(50ms); // the sink is now stalled
    auto started = std::chrono::steady_clock::now();
    server->Stop();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    // The sink records its bytes after the stall, so finding "x" here shows that OnBytes had
    // finished when Stop returned.
    EXPECT_EQ(sink->ReceivedTotal(), "x");
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.closed.size(), 1u);
    EXPECT_TRUE(client.WaitForClose());
}

TEST(SocketTransportServer, StopsAcceptingAfterStop)
{
    CallbackLog log;
    auto transport = SocketTransport::Create();
    auto server = transport->ServerStart(0, true);
    log.Install(*server);
    uint16_t port = server->GetPort();
    server->Stop();
    // Refused; if another process has taken the freed port meanwhile, at least no session of ours opens.
    try
    {
        LoopbackSocket client(port);
        // If the connection succeeds after all, a session wrongly opened by this server gets time
        // to appear in the log.
        std::this_thread::sleep_for(100ms);
    }
    catch (const std::runtime_error&)
    {
    }
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_TRUE(log.opened.empty());
}

TEST(SocketTransportClient, ConnectsToALoopbackServerBothWays)
{
    auto transport = SocketTransport::Create();
    auto server = transport->ServerStart(0, true);
    auto serverSink = boost::make_shared<RecordingSink>();
    serverSink->echo = true;
    server->SetStreamSink(serverSink);

    for (const char* host : {"127.0.0.1", "localhost"})
    {
        // A new sink for each host, so its total starts empty; the server's sink is shared and
        // collects both pings.
        auto clientSink = boost::make_shared<RecordingSink>();
        auto session = transport->Connect(host, server->GetPort(), clientSink);
        ASSERT_TRUE(session->IsOpen());
        EXPECT_TRUE(session->Send(std::string("ping from ") + host));
        // 10 is the length of "ping from ", so the loopback address, with 9 characters, makes 19
        // bytes.
        ASSERT_TRUE(clientSink->WaitForBytes(10 + strlen(host)));
        EXPECT_EQ(clientSink->ReceivedTotal(), std::string("ping from ") + host);
        session->Close();
    }
}

TEST(SocketTransportClient, RefusesOtherHostsAndReportsUnreachablePorts)
{
    auto transport = SocketTransport::Create();
    auto sink = boost::make_shared<RecordingSink>();
    // Port 9 is never meant to be reached: a host that is not loopback has to be turned down with
    // an exception.
    for (const char* host : {"0.0.0.0", "192.0.2.1", "example.invalid", ""})
        EXPECT_THROW(transport->Connect(host, 9, sink), std::runtime_error) << host;
    // The host is acceptable here but nothing listens on the port, and that is reported with the
    // same exception type.
    EXPECT_THROW(transport->Connect("127.0.0.1", UnusedPort(), sink), std::runtime_error);
}

TEST(SocketTransportClient, PeerClosingEndsTheClientSession)
{
    auto transport = SocketTransport::Create();
    auto server = transport->ServerStart(0, true);
    server->SetStreamSink(boost::make_shared<RecordingSink>());
    auto clientSink = boost::make_shared<RecordingSink>();
    auto session = transport->Connect("127.0.0.1", server->GetPort(), clientSink);
    server->Stop();
    // The client side learns of the close on its own time, so this polls for up to 100 * 20 ms = 2
    // seconds.
    for (int i = 0; i < 100 && session->IsOpen(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(session->IsOpen());
    EXPECT_FALSE(session->Send("after"));
}

TEST(SocketTransport, DestroyingTheTransportClosesItsSessionsAndReturns)
{
    auto transport = SocketTransport::Create();
    CallbackLog log; // outlives the server, whose sessions report to it until it stops
    auto server = transport->ServerStart(0, true);
    log.Install(*server);
    server->SetStreamSink(boost::make_shared<RecordingSink>());
    LoopbackSocket a(server->GetPort());
    auto clientSession =
        transport->Connect("127.0.0.1", server->GetPort(), boost::make_shared<RecordingSink>());
    // The server sees two sessions: the plain socket and the transport's own outgoing connection,
    // which it accepts like any other.
    ASSERT_TRUE(log.WaitOpened(2));

    // The server and clientSession handles are still held here, so destruction has to close the
    // sessions itself and not rely on the last reference going away.
    transport.reset();
    EXPECT_TRUE(a.WaitForClose());
    EXPECT_FALSE(clientSession->IsOpen());
    std::lock_guard<std::mutex> lock(log.mutex);
    // Read without a wait, so the closed callbacks of both accepted sessions must have run by now.
    // The client end is not logged.
    EXPECT_EQ(log.closed.size(), 2u);
}

TEST(SocketTransport, PostedWorkRunsOnATransportThread)
{
    auto transport = SocketTransport::Create();
    std::promise<std::thread::id> ran;
    transport->Post([&] { ran.set_value(std::this_thread::get_id()); });
    // Fetching the future after Post is fine: the promise keeps the value if the work has already
    // run.
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
}
