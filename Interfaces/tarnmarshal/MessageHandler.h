#pragma once
// The handler of one message name, and the process-wide registrar that holds them.
#include "tarncore/ValueTree.h"
#include "tarnmarshal/Responder.h"

#include <boost/shared_ptr.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarnmarshal
{
class MessageHandlerBase
{
public:
    virtual ~MessageHandlerBase() = default;
    virtual void HandleNotification(void* unused, const tarncore::serialization::ArgumentVector& args) = 0;
    virtual void HandleRequest(Responder& responder, const tarncore::serialization::ArgumentVector& args) = 0;
    virtual void HandleOtherMessage() {}
    virtual int GetArgumentCount() const = 0;
    virtual bool IsNotification() const = 0;
    virtual bool IsRequest() const = 0;
    virtual bool IsOtherMessage() const { return false; }
};

class MessageRegistrar
{
public:
    static MessageRegistrar& Instance();
    void Register(const std::string& name, boost::shared_ptr<MessageHandlerBase> handler);
    boost::shared_ptr<MessageHandlerBase> Find(const std::string& name) const;
    // Names in registration order.
    std::vector<std::string> Names() const;

private:
    mutable std::mutex mMutex;
    std::map<std::string, boost::shared_ptr<MessageHandlerBase>> mHandlers;
    std::vector<std::string> mOrder;
};
} // namespace tarnmarshal
