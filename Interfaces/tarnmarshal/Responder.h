#pragma once
// The reply handle of one request. Copies share one reply state: the first reply from any copy goes out,
// later ones are ignored and traced.
#include "tarncore/Strings.h"
#include "tarncore/ValueTree.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>

namespace tarnmarshal
{
class ReplyChannel
{
public:
    virtual ~ReplyChannel() = default;
    // result empty and error false: a simple OK (nil result).
    virtual void SendResult(uint64_t msgid, const tarncore::serialization::ValuePtr& result) = 0;
    virtual void SendError(uint64_t msgid, int32_t code, const std::string& textUTF8) = 0;
    // The request will never be answered (its every reply handle is gone unanswered).
    virtual void Abandon(uint64_t msgid) { (void)msgid; }
};

class Responder
{
public:
    Responder();
    Responder(boost::shared_ptr<ReplyChannel> channel, uint64_t msgid, std::string method);

    void SendSimpleOK();
    void SendGeneralResult(const tarncore::serialization::ValuePtr& result);
    void SendError(int32_t code, const tarncore::utility::UTF16String& text);
    bool DidSendResponse() const;
    // The reply is now owed by whoever the request was handed to (another thread), not by the code that
    // received it: a guard that answers requests left unanswered leaves this one alone.
    void HandOver();
    bool IsHandedOver() const;

    const std::string& Method() const;

private:
    struct State;
    bool Claim(const char* what);
    boost::shared_ptr<State> mState;
};
} // namespace tarnmarshal
