// How the server announces itself to its link manager: the exact messages, the fallback from the newest
// form to the oldest on error answers, and serving on when there is no link manager at all.
#include "ServerHarness.h"

#include <thread>

namespace KestrelE2E
{
namespace
{
using KestrelClient::LinkManagerStub;
using tarncore::serialization::AddToObject;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
using tarncore::serialization::ValuesEqual;

boost::any RegistrationInfo(const std::string& name)
{
    boost::any info = Object();
    AddToObject(info, "name", name);
    AddToObject(info, "appName", std::string("TehterMediaServer"));
    AddToObject(info, "appVersion", std::string("11.1"));
    AddToObject(info, "protoVersion", std::string("11.0"));
    AddToObject(info, "headless", true);
    AddToObject(info, "headlessOnly", true);
    AddToObject(info, "selflinkOnly", false);
    return info;
}

boost::any ServerAddress(uint16_t port)
{
    boost::any address = Object();
    AddToObject(address, "address", std::string("127.0.0.1"));
    AddToObject(address, "port", static_cast<uint64_t>(port));
    return address;
}

boost::any EmptyList(const char* key)
{
    boost::any list = Object();
    AddToObject(list, key, Array());
    return list;
}

// The params each form of the registration must carry.
Array ExpectedParams(const std::string& method, const std::string& name, uint16_t port)
{
    if (method == kRegisterGeneric)
        return {MakeValue(RegistrationInfo(name)), MakeValue(ServerAddress(port)),
                MakeValue(EmptyList("mOpenAssets"))};
    if (method == kRegisterWithVersion)
        return {MakeValue(RegistrationInfo(name)), MakeValue(ServerAddress(port)),
                MakeValue(EmptyList("projectlist"))};
    return {MakeValue(name),
            MakeValue(ServerAddress(port)),
            MakeValue(EmptyList("projectlist")),
            MakeValue(true),
            MakeValue(true),
            MakeValue(false)};
}

void ExpectRegistration(const LinkManagerStub::Received& message, const std::string& method,
                        const std::string& name, uint16_t port)
{
    SCOPED_TRACE(method);
    EXPECT_EQ(message.type, tarnmarshal::wire::MessageType::Request);
    EXPECT_EQ(message.method, method);
    boost::any expected = ExpectedParams(method, name, port);
    boost::any received = message.params;
    EXPECT_TRUE(ValuesEqual(received, expected))
        << "received " << DescribeValue(received) << "\nexpected " << DescribeValue(expected);
}

// Closes the one client connection and expects the process to end with status 0.
void ExpectCleanExitAfterLastClient(ServerUnderTest& server,
                                    std::unique_ptr<KestrelClient::WireClient> client)
{
    client.reset();
    ASSERT_TRUE(server.Process().WaitForExit(10s)) << "still running after its last client left";
    EXPECT_TRUE(server.Process().ExitedNormally()) << server.Process().DescribeExit();
    EXPECT_EQ(server.Process().GetExitCode(), 0) << server.Log();
}

using Registration = ServerProcessTest;

struct NameCase
{
    std::vector<std::string> arguments;
    std::string expectedName;
};

TEST_F(Registration, FirstMessageAnnouncesTheNameAndTheAddressItReallyListensOn)
{
    std::string unique = UniqueName("registration");
    const NameCase cases[] = {
        {{}, kDefaultServerName},
        {{"a", "b"}, "a b"},
        {{"a b"}, "a b"},
        {{unique}, unique},
        {{"caf\xc3\xa9", "\xe2\x82\xac"}, "caf\xc3\xa9 \xe2\x82\xac"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("server name \"" + c.expectedName + "\"");
        ServerOptions options;
        options.arguments = c.arguments;
        ServerUnderTest server(options);
        auto endpoint = server.WaitForListening();
        ASSERT_TRUE(endpoint) << server.Log();
        EXPECT_EQ(endpoint->address, "127.0.0.1");
        ASSERT_TRUE(server.Manager().WaitForReceived(1, 10s)) << "no registration; log:\n" << server.Log();
        auto received = server.Manager().GetReceived();
        ExpectRegistration(received[0], kRegisterGeneric, c.expectedName, endpoint->port);

        // The port is an unsigned integer, whatever its value.
        ASSERT_GE(received[0].params.size(), 2u);
        auto* address = boost::any_cast<Object>(received[0].params[1].get());
        ASSERT_TRUE(address);
        auto port = tarncore::serialization::GetVariantInObject(*address, "port");
        ASSERT_TRUE(port);
        EXPECT_TRUE(boost::any_cast<uint64_t>(port.get())) << "port sent as " << DescribeValue(*port);

        // The announced port is where the server answers.
        auto announced = KestrelClient::ReadAnnouncement(received[0]);
        ASSERT_TRUE(announced);
        KestrelClient::WireClient client(announced->address, announced->port);
        EXPECT_EQ(AskProcessId(client), static_cast<uint64_t>(server.Pid()));
    }
}

struct FallbackCase
{
    std::vector<std::string> failMethods;
    std::vector<std::string> expectedMethods;
};

TEST_F(Registration, ErrorAnswersWalkDownFromTheNewestFormToTheOldest)
{
    const FallbackCase cases[] = {
        {{}, {kRegisterGeneric}},
        {{kRegisterGeneric}, {kRegisterGeneric, kRegisterWithVersion}},
        {{kRegisterGeneric, kRegisterWithVersion}, {kRegisterGeneric, kRegisterWithVersion, kRegister}},
        {{kRegisterGeneric, kRegisterWithVersion, kRegister},
         {kRegisterGeneric, kRegisterWithVersion, kRegister}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("failing " + std::to_string(c.failMethods.size()) + " of the forms");
        std::string name = UniqueName("fallback");
        ServerOptions options;
        options.arguments = {name};
        options.failMethods = c.failMethods;
        ServerUnderTest server(options);
        auto endpoint = server.WaitForListening();
        ASSERT_TRUE(endpoint) << server.Log();
        ASSERT_TRUE(server.Manager().WaitForReceived(c.expectedMethods.size(), 10s))
            << "only " << server.Manager().GetReceived().size() << " messages; log:\n"
            << server.Log();
        // A message that should not come would come right after the answer that ends the chain.
        std::this_thread::sleep_for(700ms);
        auto received = server.Manager().GetReceived();
        ASSERT_EQ(received.size(), c.expectedMethods.size());
        for (size_t i = 0; i < received.size(); ++i)
            ExpectRegistration(received[i], c.expectedMethods[i], name, endpoint->port);
        EXPECT_TRUE(server.Manager().GetProblems().empty());

        auto client = server.Connect();
        ASSERT_TRUE(client);
        EXPECT_EQ(AskProcessId(*client), static_cast<uint64_t>(server.Pid()));
        ExpectCleanExitAfterLastClient(server, std::move(client));
    }
}

struct NoManagerCase
{
    const char* what;
    LinkManager linkManager;
    std::string address;
};

TEST_F(Registration, WithoutAReachableLinkManagerTheServerStillServes)
{
    std::string closedPort;
    {
        LinkManagerStub gone;
        closedPort = gone.GetAddress();
    }
    const NoManagerCase cases[] = {
        {"variable unset", LinkManager::Unset, ""},
        {"nothing listening", LinkManager::Address, closedPort},
        {"not host:port", LinkManager::Address, "not-an-address"},
        {"empty", LinkManager::Address, ""},
        {"not a loopback host", LinkManager::Address, "192.0.2.1:9"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ServerOptions options;
        options.arguments = {UniqueName("unregistered")};
        options.linkManager = c.linkManager;
        options.managerAddress = c.address;
        ServerUnderTest server(options);
        auto client = server.Connect();
        ASSERT_TRUE(client);
        EXPECT_EQ(AskProcessId(*client), static_cast<uint64_t>(server.Pid()));
        ExpectCleanExitAfterLastClient(server, std::move(client));
    }
}
} // namespace
} // namespace KestrelE2E
