/*
 * Checks that a request gets at most one reply however many responder copies exist, and that the
 * handler registry keeps its order. The responder tests send through a channel that records calls
 * instead of writing to a connection, then inspect the recorded list. The registry test works on
 * the shared instance, so its names carry a prefix of their own.
 */
#include "RPCTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tarnmarshal;
using tarncore::serialization::MakeValue;

namespace
{
// One recorded reply. A result leaves code and text at 0 and "", an error leaves result null, so
// the error flag says which fields count.
struct Sent
{
    uint64_t msgid;
    bool error;
    int32_t code;
    std::string text;
    tarncore::serialization::ValuePtr result;
};

class ListChannel : public ReplyChannel
{
public:
    void SendResult(uint64_t msgid, const tarncore::serialization::ValuePtr& result) override
    {
        // Needed by the racing test, where replies may come from several threads at once.
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({msgid, false, 0, "", result});
    }
    void SendError(uint64_t msgid, int32_t code, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({msgid, true, code, text, nullptr});
    }
    std::mutex mutex;
    std::vector<Sent> sent;
};
} // namespace

TEST(Responder, OnlyTheFirstReplyOfAnyCopyGoesOut)
{
    struct Case
    {
        const char* name;
        int first; // 0 OK, 1 result, 2 error
    } cases[] = {{"simple OK first", 0}, {"result first", 1}, {"error first", 2}};
    for (const auto& c : cases)
    {
        auto channel = boost::make_shared<ListChannel>();
        Responder original(channel, 42, "Method");
        Responder copy = original;
        Responder assigned;
        // Covers copy assignment onto a default responder as well as copy construction; both must
        // share the reply state of the original.
        assigned = copy;
        EXPECT_FALSE(original.DidSendResponse()) << c.name;
        auto send = [&](Responder& r, int which)
        {
            if (which == 0)
                r.SendSimpleOK();
            else if (which == 1)
                r.SendGeneralResult(MakeValue(uint64_t(9)));
            else
                r.SendError(-10004, u"caf\u00e9");
        };
        // The three copies use three different kinds of reply. With first = 1 the copy sends the
        // result 9, the original then tries an error and the assigned one a simple OK, and just
        // the result may be recorded.
        send(copy, c.first);
        send(original, (c.first + 1) % 3);
        send(assigned, (c.first + 2) % 3);
        ASSERT_EQ(channel->sent.size(), 1u) << c.name;
        const Sent& s = channel->sent[0];
        EXPECT_EQ(s.msgid, 42u);
        EXPECT_EQ(s.error, c.first == 2) << c.name;
        if (c.first == 0)
        {
            // A simple OK reaches the channel as a result with a null value.
            EXPECT_FALSE(s.result) << c.name;
        }
        if (c.first == 1)
        {
            ASSERT_TRUE(s.result);
            EXPECT_EQ(boost::any_cast<uint64_t>(*s.result), 9u);
        }
        if (c.first == 2)
        {
            EXPECT_EQ(s.code, -10004);
            // The text goes in as UTF-16 and reaches the channel as UTF-8, so U+00E9 becomes the
            // two bytes c3 a9.
            EXPECT_EQ(s.text, "caf\xc3\xa9");
        }
        EXPECT_TRUE(original.DidSendResponse() && copy.DidSendResponse() && assigned.DidSendResponse())
            << c.name;
        EXPECT_EQ(assigned.Method(), "Method");
    }
}

TEST(Responder, CopiesRacingOnThreadsStillSendOnce)
{
    auto channel = boost::make_shared<ListChannel>();
    Responder responder(channel, 1, "Race");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([copy = responder]() mutable { copy.SendSimpleOK(); });
    for (auto& t : threads)
        t.join();
    // Read without the lock, which is fine once all eight threads are joined.
    EXPECT_EQ(channel->sent.size(), 1u);
}

TEST(Responder, DefaultResponderSendsNothing)
{
    Responder none;
    none.SendSimpleOK();
    none.SendError(1, u"x");
    // With no channel behind it, a send is dropped and doesn't count as a response.
    EXPECT_FALSE(none.DidSendResponse());
    EXPECT_EQ(none.Method(), "");
}

TEST(MessageRegistrar, KeepsRegistrationOrderAndReplacesInPlace)
{
    auto& registrar = MessageRegistrar::Instance();
    auto first = TestHandler::Request([](Responder& r, const tarncore::serialization::ArgumentVector&)
                                      { r.SendSimpleOK(); });
    auto second = TestHandler::Notification([](const tarncore::serialization::ArgumentVector&) {}, 2);
    auto other = TestHandler::Request([](Responder&, const tarncore::serialization::ArgumentVector&) {});
    registrar.Register("Order.A", first);
    registrar.Register("Order.B", other);
    // The second registration swaps the handler, even for one of another kind, but "Order.A" keeps
    // its place ahead of "Order.B".
    registrar.Register("Order.A", second);
    EXPECT_EQ(registrar.Find("Order.A"), second);
    EXPECT_EQ(registrar.Find("Order.B"), other);
    EXPECT_FALSE(registrar.Find("Order.None"));
    std::vector<std::string> names;
    for (auto& n : registrar.Names())
        if (n.rfind("Order.", 0) == 0)
            names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"Order.A", "Order.B"}));
}
