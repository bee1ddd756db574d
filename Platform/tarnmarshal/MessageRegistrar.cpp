/*
 * Holds one process-wide table of message handlers by name, and the names in order of first
 * registration; one mutex guards both.
 */
#include "tarnmarshal/MessageHandler.h"

#include <algorithm>

namespace tarnmarshal
{
MessageRegistrar& MessageRegistrar::Instance()
{
    static MessageRegistrar instance;
    return instance;
}

void MessageRegistrar::Register(const std::string& name, boost::shared_ptr<MessageHandlerBase> handler)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A second registration replaces the handler but keeps the name's first place.
    if (mHandlers.find(name) == mHandlers.end())
        mOrder.push_back(name);
    mHandlers[name] = std::move(handler);
}

boost::shared_ptr<MessageHandlerBase> MessageRegistrar::Find(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mHandlers.find(name);
    // The shared pointer is copied under the lock, so a handler that is replaced later stays alive
    // for a caller still using it.
    return it == mHandlers.end() ? boost::shared_ptr<MessageHandlerBase>() : it->second;
}

std::vector<std::string> MessageRegistrar::Names() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOrder;
}
} // namespace tarnmarshal
