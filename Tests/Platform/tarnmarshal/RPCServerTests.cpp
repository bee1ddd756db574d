#include "RPCTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace tarnmarshal;
using tarncore::serialization::ArgumentVector;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
using tarncore::serialization::ValuesEqual;

namespace
{
boost::any ValueObject(const boost::any& v)
{
    boost::any o;
    tarncore::serialization::AddToObject(o, "value", v);
    return o;
}

boost::any ErrorPair(int64_t code, const std::string& text)
{
    return Array{MakeValue(code), MakeValue(text)};
}

// One server with the test handlers registered once for the whole process.
class RPCServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        auto& registrar = MessageRegistrar::Instance();
        registrar.Register("Test.Echo",
                           TestHandler::Request(
                               [](Responder& r, const ArgumentVector& args)
                               {
                                   if (args.empty())
                                       r.SendError(-10004, u"argument 1 missing");
                                   else
                                       r.SendGeneralResult(MakeValue(ValueObject(*args[0])));
                               },
                               1));
        registrar.Register(
            "Test.OK", TestHandler::Request([](Responder& r, const ArgumentVector&) { r.SendSimpleOK(); }));
        registrar.Register("Test.Fail",
                           TestHandler::Request([](Responder& r, const ArgumentVector&)
                                                { r.SendError(-10004, u"argument 1 is not \u00e9 int"); }));
        registrar.Register("Test.Throw", TestHandler::Request([](Responder&, const ArgumentVector&)
                                                              { throw std::runtime_error("boom"); }));
        registrar.Register("Test.AnswerThenThrow", TestHandler::Request(
                                                       [](Responder& r, const ArgumentVector&)
                                                       {
                                                           r.SendError(-10004, u"bad argument");
                                                           throw boost::bad_any_cast();
                                                       }));
        registrar.Register("Test.Twice", TestHandler::Request(
                                             [](Responder& r, const ArgumentVector&)
                                             {
                                                 Responder copy = r;
                                                 copy.SendSimpleOK();
                                                 r.SendError(-1, u"second");
                                                 copy.SendGeneralResult(MakeValue(ValueObject(true)));
                                                 EXPECT_TRUE(r.DidSendResponse());
                                                 EXPECT_TRUE(copy.DidSendResponse());
                                             }));
        registrar.Register("Test.Record", TestHandler::Notification(
                                              [](const ArgumentVector& args)
                                              {
                                                  std::lock_guard<std::mutex> lock(sRecordMutex);
                                                  sRecorded.push_back(boost::any_cast<uint64_t>(*args[0]));
                                                  sRecordThreads.push_back(std::this_thread::get_id());
                                              },
                                              1));
        registrar.Register("Test.NotifyThrow",
                           TestHandler::Notification([](const ArgumentVector&)
                                                     { throw std::runtime_error("notification boom"); }));
        registrar.Register("Test.Slow", TestHandler::Request(
                                            [](Responder& r, const ArgumentVector&)
                                            {
                                                sSlowStarted = true;
                                                std::this_thread::sleep_for(300ms);
                                                sSlowFinished = true;
                                                r.SendSimpleOK();
                                            }));
        registrar.Register("Test.Keep", TestHandler::Request(
                                            [](Responder& r, const ArgumentVector&)
                                            {
                                                std::lock_guard<std::mutex> lock(sRecordMutex);
                                                sKept.push_back(r);
                                            }));
    }

    void SetUp() override
    {
        mTransport = tarntransport::SocketTransport::Create();
        mServer = mTransport->ServerStart(0, true);
        mRPC = boost::make_shared<RPCServer>(mServer, u"ServerUnknown");
    }

    void TearDown() override
    {
        mRPC.reset();
        mServer.reset();
        mTransport.reset();
    }

    uint16_t Port() const { return mServer->GetPort(); }

    static std::mutex sRecordMutex;
    static std::vector<uint64_t> sRecorded;
    static std::vector<std::thread::id> sRecordThreads;
    static std::vector<Responder> sKept;
    static std::atomic<bool> sSlowStarted;
    static std::atomic<bool> sSlowFinished;

    boost::shared_ptr<tarntransport::SocketTransport> mTransport;
    boost::shared_ptr<tarntransport::SocketTransport::Server> mServer;
    boost::shared_ptr<RPCServer> mRPC;
};

std::mutex RPCServerTest::sRecordMutex;
std::vector<uint64_t> RPCServerTest::sRecorded;
std::vector<std::thread::id> RPCServerTest::sRecordThreads;
std::vector<Responder> RPCServerTest::sKept;
std::atomic<bool> RPCServerTest::sSlowStarted{false};
std::atomic<bool> RPCServerTest::sSlowFinished{false};

void ExpectError(const wire::Message& reply, uint64_t msgid, int64_t code, const std::string& textStart)
{
    EXPECT_EQ(reply.type, wire::MessageType::Response);
    EXPECT_EQ(reply.msgid, msgid);
    EXPECT_TRUE(reply.resultIsNil);
    ASSERT_FALSE(reply.errorIsNil);
    const auto& error = boost::any_cast<const Array&>(reply.error);
    ASSERT_EQ(error.size(), 2u) << DescribeValue(reply.error);
    EXPECT_TRUE(ValuesEqual(*error[0], int64_t(code))) << DescribeValue(reply.error);
    const auto& text = boost::any_cast<const std::string&>(*error[1]);
    EXPECT_EQ(text.substr(0, textStart.size()), textStart) << text;
}
} // namespace

TEST_F(RPCServerTest, RegisteredRequestHandlersAnswerInTheDocumentedForms)
{
    RawPeer peer(Port());
    struct Case
    {
        const char* name;
        std::string request;
        std::string reply;
    } cases[] = {
        {"result under value", wire::EncodeRequest(5, "Test.Echo", Array{MakeValue(int64_t(-3))}),
         wire::EncodeResponse(5, boost::any(), ValueObject(int64_t(-3)))},
        {"unsigned stays unsigned", wire::EncodeRequest(6, "Test.Echo", Array{MakeValue(uint64_t(3))}),
         wire::EncodeResponse(6, boost::any(), ValueObject(uint64_t(3)))},
        {"simple OK", wire::EncodeRequest(300, "Test.OK", Array()), HexBytes("94 01 cd 01 2c c0 c0")},
        {"error with code and UTF-8 text", wire::EncodeRequest(7, "Test.Fail", Array()),
         wire::EncodeResponse(7, ErrorPair(-10004, "argument 1 is not \xc3\xa9 int"), boost::any())},
        {"unknown method", wire::EncodeRequest(8, "Test.Nope", Array()),
         wire::EncodeResponse(8, ErrorPair(kErrorUnknownMethod, "unknown method: Test.Nope"), boost::any())},
        {"notification name used as a request",
         wire::EncodeRequest(9, "Test.Record", Array{MakeValue(uint64_t(1))}),
         wire::EncodeResponse(9, ErrorPair(kErrorUnknownMethod, "unknown method: Test.Record"),
                              boost::any())},
        {"too few arguments reach the handler", wire::EncodeRequest(10, "Test.Echo", Array()),
         wire::EncodeResponse(10, ErrorPair(-10004, "argument 1 missing"), boost::any())},
        {"second reply ignored", wire::EncodeRequest(11, "Test.Twice", Array()), HexBytes("94 01 0b c0 c0")},
    };
    for (const auto& c : cases)
    {
        peer.Write(c.request);
        EXPECT_EQ(peer.ReadBytes(c.reply.size()), c.reply) << c.name;
    }
    // Nothing more came: no case sent a second reply.
    EXPECT_EQ(peer.Socket().Read(1, 200ms), "");
}

TEST_F(RPCServerTest, WrongShapesWithAMsgidGetTheMalformedError)
{
    RawPeer peer(Port());
    struct Case
    {
        const char* name;
        const char* hex;
        uint64_t msgid;
        const char* text;
    } cases[] = {
        {"nil inside params", "94 00 14 a9 54 65 73 74 2e 45 63 68 6f 91 c0", 20,
         "malformed message: bad params: nil"},
        {"params not an array", "94 00 15 a7 54 65 73 74 2e 4f 4b 80", 21, "malformed message: params"},
        {"method not a string", "94 00 16 01 90", 22, "malformed message: method"},
        {"too short", "93 00 17 a1 6d", 23, "malformed message: message of type 0 has 3"},
        {"bin inside params", "94 00 18 a1 6d 91 c4 00", 24, "malformed message: bad params: binary"},
    };
    for (const auto& c : cases)
    {
        peer.Write(HexBytes(c.hex));
        wire::Message reply;
        ASSERT_TRUE(peer.ReadMessage(reply)) << c.name;
        ExpectError(reply, c.msgid, kErrorMalformedMessage, c.text);
    }
    // Shapes without a msgid are dropped; the connection still serves.
    peer.Write(HexBytes("a5 68 65 6c 6c 6f") + HexBytes("93 02 a1 6d 91 c0") +
               wire::EncodeResponse(3, boost::any(), boost::any()) +
               wire::EncodeNotification("Test.Unknown", Array()) +
               wire::EncodeRequest(25, "Test.OK", Array()));
    wire::Message reply;
    ASSERT_TRUE(peer.ReadMessage(reply));
    EXPECT_EQ(reply.msgid, 25u);
    EXPECT_TRUE(reply.errorIsNil);
}

TEST_F(RPCServerTest, GarbageClosesOnlyItsOwnConnection)
{
    RawPeer good(Port());
    RawPeer bad(Port());
    bad.Write(HexBytes("c1 00 01 02"));
    EXPECT_TRUE(bad.Socket().WaitForClose());

    good.Write(wire::EncodeRequest(1, "Test.OK", Array()));
    wire::Message reply;
    ASSERT_TRUE(good.ReadMessage(reply));
    EXPECT_EQ(reply.msgid, 1u);

    // An oversize announcement is refused from its header and closes that connection too.
    RawPeer huge(Port());
    huge.Write(HexBytes("94 00 01 a1 6d 91 db 7f ff ff ff"));
    EXPECT_TRUE(huge.Socket().WaitForClose());
    good.Write(wire::EncodeRequest(2, "Test.OK", Array()));
    ASSERT_TRUE(good.ReadMessage(reply));
    EXPECT_EQ(reply.msgid, 2u);
}

TEST_F(RPCServerTest, ThrowingHandlersDoNotStopTheServer)
{
    RawPeer peer(Port());
    peer.Write(wire::EncodeRequest(1, "Test.Throw", Array()));
    wire::Message reply;
    ASSERT_TRUE(peer.ReadMessage(reply));
    ExpectError(reply, 1, kErrorInternal, "Test.Throw failed: boom");

    // A handler that answered before throwing is not answered twice.
    peer.Write(wire::EncodeRequest(2, "Test.AnswerThenThrow", Array()));
    ASSERT_TRUE(peer.ReadMessage(reply));
    ExpectError(reply, 2, -10004, "bad argument");

    peer.Write(wire::EncodeNotification("Test.NotifyThrow", Array()) +
               wire::EncodeRequest(3, "Test.OK", Array()));
    ASSERT_TRUE(peer.ReadMessage(reply));
    EXPECT_EQ(reply.msgid, 3u);
    EXPECT_TRUE(reply.errorIsNil);
}

TEST_F(RPCServerTest, MessagesOfOneSessionAreDispatchedInArrivalOrderOffTheCallingThread)
{
    {
        std::lock_guard<std::mutex> lock(sRecordMutex);
        sRecorded.clear();
        sRecordThreads.clear();
    }
    RawPeer a(Port());
    RawPeer b(Port());
    std::string streamA, streamB;
    for (uint64_t i = 0; i < 300; ++i)
    {
        streamA += wire::EncodeNotification("Test.Record", Array{MakeValue(i)});
        streamB += wire::EncodeNotification("Test.Record", Array{MakeValue(1000 + i)});
    }
    // Written in odd pieces so messages straddle reads.
    for (size_t at = 0; at < std::max(streamA.size(), streamB.size()); at += 37)
    {
        if (at < streamA.size())
            a.Write(streamA.substr(at, 37));
        if (at < streamB.size())
            b.Write(streamB.substr(at, 37));
    }
    a.Write(wire::EncodeRequest(1, "Test.OK", Array()));
    b.Write(wire::EncodeRequest(1, "Test.OK", Array()));
    wire::Message reply;
    ASSERT_TRUE(a.ReadMessage(reply));
    ASSERT_TRUE(b.ReadMessage(reply));

    std::lock_guard<std::mutex> lock(sRecordMutex);
    ASSERT_EQ(sRecorded.size(), 600u);
    std::vector<uint64_t> fromA, fromB;
    for (uint64_t v : sRecorded)
        (v < 1000 ? fromA : fromB).push_back(v);
    for (uint64_t i = 0; i < 300; ++i)
    {
        ASSERT_EQ(fromA[i], i);
        ASSERT_EQ(fromB[i], 1000 + i);
    }
    for (auto id : sRecordThreads)
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(RPCServerTest, StopWaitsForHandlersInFlightThenDispatchesNothing)
{
    sSlowStarted = false;
    sSlowFinished = false;
    RawPeer peer(Port());
    peer.Write(wire::EncodeRequest(1, "Test.Slow", Array()));
    for (int i = 0; i < 250 && !sSlowStarted; ++i)
        std::this_thread::sleep_for(4ms);
    ASSERT_TRUE(sSlowStarted);
    mRPC->Stop();
    EXPECT_TRUE(sSlowFinished);
    wire::Message reply;
    ASSERT_TRUE(peer.ReadMessage(reply)); // the answer of the handler in flight still goes out
    EXPECT_EQ(reply.msgid, 1u);
    peer.Write(wire::EncodeRequest(2, "Test.OK", Array()));
    EXPECT_FALSE(peer.ReadMessage(reply, 300ms));
}

TEST_F(RPCServerTest, ReplyAfterTheClientLeftIsDroppedQuietly)
{
    {
        std::lock_guard<std::mutex> lock(sRecordMutex);
        sKept.clear();
    }
    {
        RawPeer peer(Port());
        peer.Write(wire::EncodeRequest(1, "Test.Keep", Array()));
        for (int i = 0; i < 250; ++i)
        {
            std::lock_guard<std::mutex> lock(sRecordMutex);
            if (!sKept.empty())
                break;
            std::this_thread::sleep_for(4ms);
        }
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(100ms); // the server has seen the close
    std::lock_guard<std::mutex> lock(sRecordMutex);
    ASSERT_EQ(sKept.size(), 1u);
    EXPECT_EQ(sKept[0].Method(), "Test.Keep");
    sKept[0].SendSimpleOK();
    EXPECT_TRUE(sKept[0].DidSendResponse());
    // The server still serves others.
    RawPeer other(Port());
    other.Write(wire::EncodeRequest(2, "Test.OK", Array()));
    wire::Message reply;
    ASSERT_TRUE(other.ReadMessage(reply));
    EXPECT_EQ(reply.msgid, 2u);
}
