/*
 * Stands in for the real reply channel and keeps each result or error in the order it was sent. A
 * test builds a Responder on it with MakeResponder, runs the code under test, then looks at the
 * copy that Replies returns.
 */
#pragma once
// Collects the replies a Responder sends, for tests that drive handlers and bodies directly.
#include "tarnmarshal/Responder.h"

#include <boost/make_shared.hpp>
#include <mutex>
#include <vector>

struct RecordedReply
{
    uint64_t msgid = 0;
    bool isError = false;
    int32_t code = 0;
    std::string text;
    // Null in an error record, so ReplyValueAsSigned may only be given a reply whose isError is
    // false.
    tarncore::serialization::ValuePtr result;
};

class RecordingReplyChannel : public tarnmarshal::ReplyChannel
{
public:
    void SendResult(uint64_t msgid, const tarncore::serialization::ValuePtr& result) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReplies.push_back(RecordedReply{msgid, false, 0, "", result});
    }
    void SendError(uint64_t msgid, int32_t code, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReplies.push_back(RecordedReply{msgid, true, code, text, nullptr});
    }
    std::vector<RecordedReply> Replies()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The copy is made under the lock, so a test can go through it while another thread still
        // sends.
        return mReplies;
    }

private:
    std::mutex mMutex;
    std::vector<RecordedReply> mReplies;
};

inline tarnmarshal::Responder MakeResponder(const boost::shared_ptr<RecordingReplyChannel>& channel, uint64_t id,
                                            const std::string& method = "Test")
{
    return tarnmarshal::Responder(channel, id, method);
}

// The int32 result under "value" of a recorded reply.
inline int64_t ReplyValueAsSigned(const RecordedReply& reply)
{
    const auto& object = boost::any_cast<const tarncore::serialization::Object&>(*reply.result);
    // any_cast does not convert: a value stored as any type but int64_t throws bad_any_cast.
    return boost::any_cast<int64_t>(*object.at("value"));
}
