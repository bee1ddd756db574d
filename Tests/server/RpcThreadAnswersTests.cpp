// Requests that never wait for the main thread are answered while it is busy: here the main thread is the
// test itself, which does not run its event loop until the end.
#include "server/ServerImpl.h"
#include "tarncore/Threads.h"
#include "tarnmarshal/WireCodec.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace KestrelServer;
namespace wire = tarnmarshal::wire;

namespace
{
// A blocking loopback client that exchanges encoded wire messages with the server, without the
// client library in between.
class RawConnection
{
public:
    explicit RawConnection(uint16_t port)
    {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        {
            ::close(mFd);
            // Marks the failed connection, so Connected returns false and the destructor does not
            // close the descriptor again.
            mFd = -1;
        }
    }
    ~RawConnection()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    bool Connected() const { return mFd >= 0; }
    // A partial send counts as a failure too. The assertion only leaves Send, not the test that
    // called it.
    void Send(const std::string& bytes) { ASSERT_EQ(::send(mFd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

    // The next message, or false when none came within the timeout.
    bool Receive(wire::Message& out, int timeoutMs)
    {
        for (;;)
        {
            bool hasId = false;
            std::string problem;
            // The decoder is asked before the socket, since one recv may have brought several
            // messages; waiting first could time out with a complete message already buffered.
            if (mDecoder.Next(out, hasId, problem) == wire::StreamDecoder::Status::Message)
                return true;
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return false;
            char buffer[4096];
            ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
            // Zero means the server closed the connection, a negative value that the read failed.
            if (n <= 0)
                return false;
            mDecoder.Feed(buffer, size_t(n));
        }
    }

private:
    int mFd = -1;
    wire::StreamDecoder mDecoder;
};
} // namespace

TEST(RpcThreadRequests, ProcessIdIsAnsweredWhileTheMainThreadIsBusyAndPostedWorkWaitsForIt)
{
    ::unsetenv("TETHER_MANAGER_ADDRESS");
    auto loop = tarncore::threads::RegisterCurrentThreadAsMainThread();
    ServerImpl server(tarncore::utility::AsciiToUTF16("busy main thread"));
    RawConnection client(server.GetPort());
    ASSERT_TRUE(client.Connected());

    // The request that needs the main thread goes first, so a reply to id 2 ahead of id 1 shows
    // that the second one did not queue behind it.
    client.Send(wire::EncodeRequest(1, "IsQuicktimePresent", {}));
    client.Send(wire::EncodeRequest(2, "GetKestrelHostProcessID", {}));
    wire::Message reply;
    ASSERT_TRUE(client.Receive(reply, 5000));
    EXPECT_EQ(reply.type, wire::MessageType::Response);
    EXPECT_EQ(reply.msgid, 2u) << "the process id does not wait behind the posted request";
    ASSERT_TRUE(reply.errorIsNil);
    const auto& value = boost::any_cast<const tarncore::serialization::Object&>(reply.result);
    // The server runs inside the test process, so the expected id is the test's own.
    EXPECT_EQ(boost::any_cast<uint64_t>(*value.at("value")), uint64_t(::getpid()));

    // A passing test waits this timeout out in full, so it is kept short.
    EXPECT_FALSE(client.Receive(reply, 200)) << "nothing runs on the main thread while it is busy";

    // Queued after the work for request 1, so Run performs that work before it stops.
    loop->Post([&] { loop->Stop(); });
    loop->Run();
    ASSERT_TRUE(client.Receive(reply, 5000));
    EXPECT_EQ(reply.msgid, 1u);
    server.StopServing();
}
