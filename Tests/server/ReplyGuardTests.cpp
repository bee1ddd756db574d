/*
 * Checks that a request wrapped by WrapWithEnsureResponse gets one reply, whatever its body does.
 * Each case runs a body through the guard on a channel of its own and compares the recorded reply
 * with the expected one. AnswerNoResponse is tested apart, as it sends the same kind of text
 * without a body to run.
 */
#include "RecordingReplyChannel.h"
#include "protocol/ValueTreeIO.h"
#include "server/ReplyGuard.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace KestrelServer;

TEST(ReplyGuard, AnswersEachGuardedRequestExactlyOnce)
{
    struct Case
    {
        const char* what;
        boost::function<void(tarnmarshal::Responder&)> body;
        bool expectError;
        std::string text;
    };
    const Case cases[] = {
        {"body sends nothing", [](tarnmarshal::Responder&) {}, true,
         "KestrelServer no response was sent for - CloseMovie"},
        {"body throws before replying", [](tarnmarshal::Responder&) { throw std::runtime_error("x"); }, true,
         "KestrelServer caught an unhandled exception calling function - CloseMovie"},
        {"body throws something that is not an exception", [](tarnmarshal::Responder&) { throw 42; }, true,
         "KestrelServer caught an unhandled exception calling function - CloseMovie"},
        {"body replies", [](tarnmarshal::Responder& r) { r.SendSimpleOK(); }, false, ""},
        {"body replies then throws",
         [](tarnmarshal::Responder& r) {
             // The reply already sent must stand: the later exception may neither add an error nor
             // leave the guard.
             SendReplyValue<int32_t>(r, 7);
             throw std::runtime_error("late");
         },
         false, ""},
    };
    for (const auto& c : cases)
    {
        auto channel = boost::make_shared<RecordingReplyChannel>();
        tarnmarshal::Responder responder = MakeResponder(channel, 9, "CloseMovie");
        auto body = c.body;
        // The closure keeps its own copy of the responder, so the guard has to notice a reply that
        // was sent through another copy. It is mutable because the body takes the responder by
        // non-const reference.
        BodyClosure closure = [body, responder]() mutable { body(responder); };
        WrapWithEnsureResponse(closure, responder, "CloseMovie")();
        auto replies = channel->Replies();
        // Fatal, because the checks below index the first reply.
        ASSERT_EQ(replies.size(), 1u) << c.what;
        EXPECT_EQ(replies[0].msgid, 9u);
        EXPECT_EQ(replies[0].isError, c.expectError) << c.what;
        if (c.expectError)
        {
            EXPECT_EQ(replies[0].code, -10000) << c.what;
            EXPECT_EQ(replies[0].text, c.text) << c.what;
        }
    }
}

TEST(ReplyGuard, UnbuiltUnguardedRequestsAnswerTheNoResponseText)
{
    auto channel = boost::make_shared<RecordingReplyChannel>();
    tarnmarshal::Responder responder = MakeResponder(channel, 3, "CompressAndWriteAudio");
    AnswerNoResponse(responder, "CompressAndWriteAudio");
    auto replies = channel->Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code, -10000);
    EXPECT_EQ(replies[0].text, "KestrelServer no response was sent for - CompressAndWriteAudio");
}
