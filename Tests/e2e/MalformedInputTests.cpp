// What the server does with input no well-behaved client sends: wrongly shaped messages and unknown
// methods get error replies, bytes that are not msgpack close only that connection, and notifications
// never get a reply.
#include "ServerHarness.h"

#include "tarnmarshal/WireCodec.h"

namespace KestrelE2E
{
namespace
{
using KestrelClient::WireClient;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
using tarncore::serialization::ValuesEqual;
namespace wire = tarnmarshal::wire;

// Encodes through the wire codec, so a malformed case is still valid msgpack and wrong only in its
// shape. The result goes out through SendRaw, because SendRequest takes a method name and an
// argument array and could not express these shapes.
std::string Encode(const Array& message)
{
    return wire::EncodeValue(message);
}

using MalformedInput = ServerProcessTest;

struct ShapeCase
{
    const char* what;
    std::string bytes;
};

// A well-formed request is [0, id, method, params]. Each case breaks one part of that but keeps 0
// and 7 in the first two places, so the server can still read the id it has to answer.
TEST_F(MalformedInput, WronglyShapedRequestsGetAnInvalidRequestErrorForTheirId)
{
    const ShapeCase cases[] = {
        {"three elements", Encode({MakeValue(uint64_t(0)), MakeValue(uint64_t(7)),
                                   MakeValue(std::string("IsQuicktimePresent"))})},
        {"params a map", Encode({MakeValue(uint64_t(0)), MakeValue(uint64_t(7)),
                                 MakeValue(std::string("IsQuicktimePresent")), MakeValue(Object())})},
        {"params a string",
         Encode({MakeValue(uint64_t(0)), MakeValue(uint64_t(7)), MakeValue(std::string("IsQuicktimePresent")),
                 MakeValue(std::string("x"))})},
        {"method a number", Encode({MakeValue(uint64_t(0)), MakeValue(uint64_t(7)), MakeValue(uint64_t(5)),
                                    MakeValue(Array())})},
        {"five elements",
         Encode({MakeValue(uint64_t(0)), MakeValue(uint64_t(7)), MakeValue(std::string("IsQuicktimePresent")),
                 MakeValue(Array()), MakeValue(true)})},
    };
    // One connection carries all the cases in turn, so a second reply to one case would turn up as
    // the first message read in the next.
    ServerUnderTest server(NamedServer("shapes"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        client->SendRaw(c.bytes);
        auto read = client->ReadMessage(10s);
        ASSERT_EQ(read.status, WireClient::ReadStatus::Message) << read.problem << "; log:\n" << server.Log();
        EXPECT_EQ(read.message.type, wire::MessageType::Response);
        EXPECT_EQ(read.message.msgid, 7u);
        EXPECT_TRUE(read.message.resultIsNil) << DescribeValue(read.message.result);
        // The pointer form of any_cast gives null on another type instead of throwing, so the
        // assertion can print what came back. The size check guards the indexing below.
        auto* error = boost::any_cast<Array>(&read.message.error);
        ASSERT_TRUE(error && error->size() == 2) << DescribeValue(read.message.error);
        // -32600 is JSON-RPC's "Invalid Request" code. The text beside it only has to be a
        // non-empty string.
        EXPECT_TRUE(ValuesEqual(*(*error)[0], int64_t(-32600))) << DescribeValue(*(*error)[0]);
        auto* text = boost::any_cast<std::string>((*error)[1].get());
        ASSERT_TRUE(text) << DescribeValue(*(*error)[1]);
        EXPECT_FALSE(text->empty());
        // The connection stays usable.
        EXPECT_EQ(AskProcessId(*client), static_cast<uint64_t>(server.Pid()));
    }
}

TEST_F(MalformedInput, UnknownMethodGetsMethodNotFound)
{
    ServerUnderTest server(NamedServer("unknown"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    uint64_t msgid = client->SendRequest("NoSuchMethod", {MakeValue(int64_t(1))});
    auto read = client->ReadResponse(msgid, 10s);
    ASSERT_EQ(read.status, WireClient::ReadStatus::Message) << read.problem;
    // Code and text are compared as one value, so rewording the server's message breaks this test.
    boost::any expected =
        Array{MakeValue(int64_t(-32601)), MakeValue(std::string("unknown method: NoSuchMethod"))};
    EXPECT_TRUE(ValuesEqual(read.message.error, expected)) << DescribeValue(read.message.error);
    EXPECT_TRUE(read.message.resultIsNil);
    EXPECT_EQ(AskProcessId(*client), static_cast<uint64_t>(server.Pid()));
}

TEST_F(MalformedInput, BytesThatAreNotMsgpackCloseOnlyThatConnection)
{
    ServerUnderTest server(NamedServer("garbage"));
    // The keeper is connected before the garbage is sent and asked again afterwards; together with
    // the newcomer it covers both existing and new connections.
    auto keeper = server.Connect();
    auto spoiler = server.Connect();
    ASSERT_TRUE(keeper && spoiler);
    const uint64_t pid = static_cast<uint64_t>(server.Pid());
    // A completed exchange first shows that this connection was being served, so the close below
    // follows from the bytes sent.
    EXPECT_EQ(AskProcessId(*spoiler), pid);

    // 0xc1 is the one lead byte msgpack never assigns, so a decoder cannot take it for the start
    // of a longer value and wait for more.
    spoiler->SendRaw("\xc1\xc1");
    EXPECT_TRUE(spoiler->WaitForClose(10s)) << "the connection that sent garbage stays open";
    auto leftover = spoiler->ReadMessage(0ms);
    EXPECT_NE(leftover.status, WireClient::ReadStatus::Message) << "garbage was answered";

    // Checked before the keeper is used, so a crash is reported with its exit state and log ahead
    // of a failed request.
    EXPECT_FALSE(server.Process().HasExited()) << server.Process().DescribeExit() << "\n" << server.Log();
    EXPECT_EQ(AskProcessId(*keeper), pid);
    auto newcomer = server.Connect();
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(AskProcessId(*newcomer), pid);
}

TEST_F(MalformedInput, NotificationsGetNoReply)
{
    ServerUnderTest server(NamedServer("notifications"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    client->SendNotification("SetQTFlushIterval", {MakeValue(int64_t(5))});
    client->SendNotification("BringVideoCodecDialogToForeground", Array());
    client->SendNotification("SetQTFlushIterval", {MakeValue(std::string("not a number"))});
    // Sent as a request, an unknown name earns a -32601 reply; as a notification it has to stay
    // silent.
    client->SendNotification("NoSuchNotification", Array());
    // A notification of the wrong shape carries no id to answer.
    client->SendRaw(
        Encode({MakeValue(uint64_t(2)), MakeValue(std::string("BringVideoCodecDialogToForeground"))}));

    // This request is a marker: replies to the notifications sent before it, if handled in order,
    // would arrive ahead of its answer. ReadMessage takes whatever comes first, so the id
    // comparison exposes them.
    uint64_t msgid = client->SendRequest("GetKestrelHostProcessID", Array());
    auto read = client->ReadMessage(10s);
    ASSERT_EQ(read.status, WireClient::ReadStatus::Message) << read.problem;
    EXPECT_EQ(read.message.msgid, msgid) << "first message back: error " << DescribeValue(read.message.error)
                                         << " result " << DescribeValue(read.message.result);
    // Work on the main thread could answer later than the id request; give it the chance to show.
    auto late = client->ReadMessage(700ms);
    // Only a timeout passes, so a connection that closes during the wait fails as well.
    EXPECT_EQ(late.status, WireClient::ReadStatus::Timeout)
        << "late message: error " << DescribeValue(late.message.error) << " result "
        << DescribeValue(late.message.result);
}
} // namespace
} // namespace KestrelE2E
