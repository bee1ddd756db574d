#include "RPCTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace tarnmarshal;
using tarncore::serialization::ArgumentVector;
using tarncore::serialization::Array;
using tarncore::serialization::BuildCall;
using tarncore::serialization::MakeValue;
using tarncore::serialization::ValuePtr;
using tarncore::serialization::ValuesEqual;

namespace
{
// Every callback a client made, by cookie.
struct Outcomes
{
    struct Outcome
    {
        bool error = false;
        ValuePtr result;
        int32_t code = 0;
        std::u16string text;
        int calls = 0;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int64_t, Outcome> byCookie;

    RPCClient::ResultCallback OnResult()
    {
        return [this](const ValuePtr& result, int64_t cookie)
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto& o = byCookie[cookie];
            o.result = result;
            ++o.calls;
            o.thread = std::this_thread::get_id();
            changed.notify_all();
        };
    }
    RPCClient::ErrorCallback OnError()
    {
        return [this](int32_t code, const std::u16string& text, int64_t cookie)
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto& o = byCookie[cookie];
            o.error = true;
            o.code = code;
            o.text = text;
            ++o.calls;
            o.thread = std::this_thread::get_id();
            changed.notify_all();
        };
    }
    bool Wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return byCookie.size() >= n; });
    }
};

boost::any ValueObject(const boost::any& v)
{
    boost::any o;
    tarncore::serialization::AddToObject(o, "value", v);
    return o;
}

class RPCClientTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        auto& registrar = MessageRegistrar::Instance();
        registrar.Register("Client.Double", TestHandler::Request(
                                                [](Responder& r, const ArgumentVector& args)
                                                {
                                                    if (args.empty())
                                                    {
                                                        r.SendError(-10004, u"argument 1 missing");
                                                        return;
                                                    }
                                                    uint64_t v = boost::any_cast<uint64_t>(*args[0]);
                                                    r.SendGeneralResult(MakeValue(ValueObject(v * 2)));
                                                },
                                                1));
        registrar.Register(
            "Client.OK", TestHandler::Request([](Responder& r, const ArgumentVector&) { r.SendSimpleOK(); }));
        registrar.Register("Client.Fail", TestHandler::Request([](Responder& r, const ArgumentVector&)
                                                               { r.SendError(-10004, u"\u00e9chec"); }));
        registrar.Register("Client.Never", TestHandler::Request([](Responder&, const ArgumentVector&) {}));
    }

    void SetUp() override
    {
        mTransport = tarntransport::SocketTransport::Create();
        mServer = mTransport->ServerStart(0, true);
        mRPC = boost::make_shared<RPCServer>(mServer, u"ServerUnknown");
    }

    boost::shared_ptr<tarntransport::SocketTransport> mTransport;
    boost::shared_ptr<tarntransport::SocketTransport::Server> mServer;
    boost::shared_ptr<RPCServer> mRPC;
};
} // namespace

TEST_F(RPCClientTest, DeliversResultsAndErrorsOncePerRequestWithTheirCookies)
{
    RPCClient client(mTransport, "127.0.0.1", mServer->GetPort());
    Outcomes out;
    int64_t id1 = client.SendRequest(BuildCall("Client.Double", Array{MakeValue(uint64_t(21))}),
                                     out.OnResult(), out.OnError(), 1);
    int64_t id2 = client.SendRequest(BuildCall("Client.OK", Array()), out.OnResult(), out.OnError(), 2);
    client.SendRequest(BuildCall("Client.Fail", Array()), out.OnResult(), out.OnError(), 3);
    client.SendRequest(BuildCall("Client.Missing", Array()), out.OnResult(), out.OnError(), 4);
    client.SendRequest(BuildCall("Client.Double", Array()), out.OnResult(), out.OnError(), 5);
    client.SendRequest(boost::any(std::string("not a call")), out.OnResult(), out.OnError(), 6);
    EXPECT_NE(id1, id2);
    ASSERT_TRUE(out.Wait(6));
    std::this_thread::sleep_for(100ms); // room for a wrong second callback

    std::lock_guard<std::mutex> lock(out.mutex);
    for (auto& [cookie, o] : out.byCookie)
    {
        EXPECT_EQ(o.calls, 1) << "cookie " << cookie;
        EXPECT_NE(o.thread, std::this_thread::get_id()) << "cookie " << cookie;
    }
    auto& doubled = out.byCookie[1];
    ASSERT_FALSE(doubled.error);
    ASSERT_TRUE(doubled.result);
    EXPECT_TRUE(ValuesEqual(*doubled.result, ValueObject(uint64_t(42))));
    EXPECT_FALSE(out.byCookie[2].error);
    EXPECT_FALSE(out.byCookie[2].result); // nil result
    EXPECT_TRUE(out.byCookie[3].error);
    EXPECT_EQ(out.byCookie[3].code, -10004);
    EXPECT_EQ(out.byCookie[3].text, u"\u00e9chec");
    EXPECT_EQ(out.byCookie[4].code, kErrorUnknownMethod);
    EXPECT_EQ(out.byCookie[4].text, u"unknown method: Client.Missing");
    EXPECT_EQ(out.byCookie[5].code, -10004); // a short argument vector reaches the handler
    EXPECT_EQ(out.byCookie[6].code, kErrorMalformedMessage);
}

TEST_F(RPCClientTest, ManyConcurrentRequestsEachGetTheirOwnAnswer)
{
    RPCClient client(mTransport, "localhost", mServer->GetPort());
    Outcomes out;
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 50; ++i)
                {
                    int64_t cookie = t * 100 + i;
                    client.SendRequest(BuildCall("Client.Double", Array{MakeValue(uint64_t(cookie))}),
                                       out.OnResult(), out.OnError(), cookie);
                }
            });
    for (auto& s : senders)
        s.join();
    ASSERT_TRUE(out.Wait(200));
    std::lock_guard<std::mutex> lock(out.mutex);
    for (auto& [cookie, o] : out.byCookie)
    {
        ASSERT_FALSE(o.error) << cookie;
        EXPECT_TRUE(ValuesEqual(*o.result, ValueObject(uint64_t(cookie * 2)))) << cookie;
    }
}

TEST_F(RPCClientTest, ConnectionRefusedOrForeignHostThrows)
{
    uint16_t port = mServer->GetPort();
    mRPC.reset();
    mServer->Stop();
    EXPECT_THROW(RPCClient(mTransport, "127.0.0.1", port), std::runtime_error);
    EXPECT_THROW(RPCClient(mTransport, "192.0.2.10", port), std::runtime_error);
}

TEST_F(RPCClientTest, LostConnectionFailsEveryOutstandingRequest)
{
    RPCClient client(mTransport, "127.0.0.1", mServer->GetPort());
    Outcomes out;
    client.SendRequest(BuildCall("Client.Never", Array()), out.OnResult(), out.OnError(), 1);
    client.SendRequest(BuildCall("Client.Never", Array()), out.OnResult(), out.OnError(), 2);
    std::this_thread::sleep_for(100ms); // both reached the server
    mServer->Stop();
    ASSERT_TRUE(out.Wait(2));

    client.SendRequest(BuildCall("Client.OK", Array()), out.OnResult(), out.OnError(), 3);
    ASSERT_TRUE(out.Wait(3));
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lock(out.mutex);
    for (int64_t cookie : {1, 2, 3})
    {
        auto& o = out.byCookie[cookie];
        EXPECT_EQ(o.calls, 1) << cookie;
        EXPECT_TRUE(o.error) << cookie;
        EXPECT_EQ(o.code, kErrorConnectionLost) << cookie;
        EXPECT_EQ(o.text, u"connection lost") << cookie;
    }
}

TEST_F(RPCClientTest, ClosingTheClientFailsWhatIsOutstanding)
{
    Outcomes out;
    {
        RPCClient client(mTransport, "127.0.0.1", mServer->GetPort());
        client.SendRequest(BuildCall("Client.Never", Array()), out.OnResult(), out.OnError(), 7);
        client.Close();
        ASSERT_TRUE(out.Wait(1));
    }
    std::lock_guard<std::mutex> lock(out.mutex);
    EXPECT_EQ(out.byCookie[7].code, kErrorConnectionLost);
}
