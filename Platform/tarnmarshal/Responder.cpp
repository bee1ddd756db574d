/*
 * Lets a handler answer one request, at once or later, and sees to it that at most one reply goes
 * out. The shared State holds the reply channel and the msgid, and the sending methods go through
 * Claim, where the first caller wins. If State is destroyed unanswered, the channel is told.
 */
#include "tarnmarshal/Responder.h"

#include "tarncore/Debug.h"

#include <atomic>

namespace tarnmarshal
{
namespace
{
const char* const kTraceCategory = "Halvex KestrelServer";

void TraceLine(const std::string& message)
{
    if (tarncore::debug::TraceEnabled(kTraceCategory))
        tarncore::debug::Trace(kTraceCategory, 1, message);
}
} // namespace

struct Responder::State
{
    boost::shared_ptr<ReplyChannel> channel;
    uint64_t msgid = 0;
    std::string method;
    std::atomic<bool> sent{false};
    std::atomic<bool> handedOver{false};
    ~State()
    {
        // Runs when the last holder of the state lets go. The channel can then stop counting the
        // request as owed.
        if (!sent && channel)
            channel->Abandon(msgid);
    }
};

Responder::Responder() = default;

Responder::Responder(boost::shared_ptr<ReplyChannel> channel, uint64_t msgid, std::string method)
    : mState(boost::shared_ptr<State>(new State))
{
    mState->channel = std::move(channel);
    mState->msgid = msgid;
    mState->method = std::move(method);
}

bool Responder::Claim(const char* what)
{
    if (!mState)
    {
        TraceLine(std::string(what) + " on a responder of no request: nothing sent");
        return false;
    }
    // The exchange makes test and set one step: of two threads answering together, one reads false
    // and sends, the other reads true and is turned away.
    if (mState->sent.exchange(true))
    {
        TraceLine(std::string(what) + " for " + mState->method + " (msgid " + std::to_string(mState->msgid) +
                  ") ignored: a reply was already sent");
        return false;
    }
    return true;
}

void Responder::SendSimpleOK()
{
    if (Claim("SendSimpleOK") && mState->channel)
        mState->channel->SendResult(mState->msgid, tarncore::serialization::ValuePtr());
}

void Responder::SendGeneralResult(const tarncore::serialization::ValuePtr& result)
{
    if (Claim("SendGeneralResult") && mState->channel)
        mState->channel->SendResult(mState->msgid, result);
}

void Responder::SendError(int32_t code, const tarncore::utility::UTF16String& text)
{
    if (Claim("SendError") && mState->channel)
        mState->channel->SendError(mState->msgid, code, tarncore::utility::UTF16to8(text));
}

bool Responder::DidSendResponse() const
{
    return mState && mState->sent;
}

void Responder::HandOver()
{
    // Records the fact and no more; Claim looks at sent alone, so a reply can still be made
    // afterwards.
    if (mState)
        mState->handedOver = true;
}

bool Responder::IsHandedOver() const
{
    return mState && mState->handedOver;
}

const std::string& Responder::Method() const
{
    // Static because the method returns a reference, which has to stay valid after the call.
    static const std::string none;
    return mState ? mState->method : none;
}
} // namespace tarnmarshal
