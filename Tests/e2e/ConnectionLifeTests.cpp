// The server's life as its clients see it: it answers its process id, serves as long as one client is
// connected, and exits with status 0 when the last one leaves.
#include "ServerHarness.h"

#include <thread>

namespace KestrelE2E
{
namespace
{
using KestrelClient::WireClient;
using tarncore::serialization::AddToObject;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::Object;
using tarncore::serialization::ValuesEqual;

using ConnectionLife = ServerProcessTest;

// The expected pid comes from the harness, which started the process, so the answer is checked
// against an independent source.
TEST_F(ConnectionLife, ProcessIdIsAnsweredAsAnUnsignedValue)
{
    ServerUnderTest server(NamedServer("pid"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    uint64_t msgid = client->SendRequest("GetKestrelHostProcessID", Array());
    auto read = client->ReadResponse(msgid, 10s);
    ASSERT_EQ(read.status, WireClient::ReadStatus::Message) << read.problem;
    EXPECT_EQ(read.message.type, tarnmarshal::wire::MessageType::Response);
    // The reply has to echo the id of its request, since that id is all that ties the two together
    // on a shared connection.
    EXPECT_EQ(read.message.msgid, msgid);
    EXPECT_TRUE(read.message.errorIsNil) << DescribeValue(read.message.error);
    boost::any expected = Object();
    // The pid is cast before it is stored, so the expected value holds an unsigned 64-bit integer
    // and not a signed one.
    AddToObject(expected, "value", static_cast<uint64_t>(server.Pid()));
    EXPECT_TRUE(ValuesEqual(read.message.result, expected)) << DescribeValue(read.message.result);
}

TEST_F(ConnectionLife, ServesUntilTheLastClientLeavesThenExitsWithZero)
{
    ServerUnderTest server(NamedServer("two clients"));
    auto first = server.Connect();
    // Both clients are connected before either leaves, so the count goes from two to one to zero
    // and cannot touch zero early.
    auto second = server.Connect();
    ASSERT_TRUE(first && second);
    const uint64_t pid = static_cast<uint64_t>(server.Pid());
    EXPECT_EQ(AskProcessId(*first), pid);
    EXPECT_EQ(AskProcessId(*second), pid);

    first.reset();
    // Long enough for a wrongly stopping server to be gone.
    EXPECT_FALSE(server.Process().WaitForExit(700ms))
        << "exited with a client still connected: " << server.Process().DescribeExit();
    EXPECT_EQ(AskProcessId(*second), pid);
    EXPECT_EQ(AskProcessId(*second), pid);

    second.reset();
    // This must be an ASSERT: the exit checks below mean something only once the process has
    // ended.
    ASSERT_TRUE(server.Process().WaitForExit(10s)) << "still running after its last client left";
    EXPECT_TRUE(server.Process().ExitedNormally()) << server.Process().DescribeExit();
    EXPECT_EQ(server.Process().GetExitCode(), 0) << server.Log();
}

TEST_F(ConnectionLife, RepliesComeInTheOrderOfTheRequestsOnOneConnection)
{
    ServerUnderTest server(NamedServer("order"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    std::vector<uint64_t> sent;
    // All twenty requests go out before any reply is read, so the server can have several waiting
    // at once.
    for (int i = 0; i < 20; ++i)
        sent.push_back(client->SendRequest("GetKestrelHostProcessID", Array()));
    for (uint64_t msgid : sent)
    {
        // ReadMessage takes no id, unlike ReadResponse, so two swapped replies show up as a wrong
        // msgid in the check below.
        auto read = client->ReadMessage(10s);
        ASSERT_EQ(read.status, WireClient::ReadStatus::Message) << read.problem;
        EXPECT_EQ(read.message.msgid, msgid);
    }
}
} // namespace
} // namespace KestrelE2E
