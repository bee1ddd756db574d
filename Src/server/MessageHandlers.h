#pragma once
// The handlers that decode a message's positional arguments and call the server method bound into them.
// A request argument that cannot be decoded is answered -10004 with a text naming the argument, the type
// expected and the kind of value found.
#include "server/ArgumentTraits.h"
#include "tarncore/Debug.h"
#include "tarnmarshal/MessageHandler.h"

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <tuple>
#include <utility>

namespace KestrelServer
{
constexpr int32_t kBadArgumentError = -10004;

// "Argument N expected convertible to E found H".
tarncore::utility::UTF16String BadArgumentText(size_t index, const char* expected, const boost::any* found);

// A missing element (fewer arguments than declared) is "no value".
inline const boost::any& ArgumentAt(const tarncore::serialization::ArgumentVector& args, size_t index)
{
    static const boost::any kNoValue;
    if (index >= args.size() || !args[index])
        return kNoValue;
    return *args[index];
}

// Decodes argument `index` as T; on any failure answers the bad-argument error and rethrows.
template <class T>
T GetArgument(tarnmarshal::Responder& responder, const tarncore::serialization::ArgumentVector& args, size_t index)
{
    const boost::any& value = ArgumentAt(args, index);
    try
    {
        return ArgumentTraits<T>::Decode(value);
    }
    catch (...)
    {
        responder.SendError(kBadArgumentError, BadArgumentText(index, ArgumentTraits<T>::kName, &value));
        throw;
    }
}
} // namespace KestrelServer

namespace tarnmarshal
{
template <class... A> class FunctionRequestHandler : public MessageHandlerBase
{
public:
    using Function = boost::function<void(Responder&, const A&...)>;
    explicit FunctionRequestHandler(Function function) : mFunction(std::move(function)) {}

    void HandleNotification(void*, const tarncore::serialization::ArgumentVector&) override {}
    void HandleRequest(Responder& responder, const tarncore::serialization::ArgumentVector& args) override
    {
        DecodeAndCall(responder, args, std::index_sequence_for<A...>{});
    }
    int GetArgumentCount() const override { return int(sizeof...(A)); }
    bool IsNotification() const override { return false; }
    bool IsRequest() const override { return true; }

private:
    template <size_t... I>
    void DecodeAndCall(Responder& responder, const tarncore::serialization::ArgumentVector& args,
                       std::index_sequence<I...>)
    {
        (void)args;
        // A braced list decodes left to right: the first bad argument is the one answered.
        std::tuple<A...> values{KestrelServer::GetArgument<A>(responder, args, I)...};
        std::apply([&](const A&... v) { mFunction(responder, v...); }, values);
    }

    Function mFunction;
};

template <class... A> class FunctionNotificationHandler : public MessageHandlerBase
{
public:
    using Function = boost::function<void(const A&...)>;
    explicit FunctionNotificationHandler(Function function) : mFunction(std::move(function)) {}

    void HandleNotification(void*, const tarncore::serialization::ArgumentVector& args) override
    {
        DecodeAndCall(args, std::index_sequence_for<A...>{});
    }
    void HandleRequest(Responder&, const tarncore::serialization::ArgumentVector&) override {}
    int GetArgumentCount() const override { return int(sizeof...(A)); }
    bool IsNotification() const override { return true; }
    bool IsRequest() const override { return false; }

private:
    template <size_t... I>
    void DecodeAndCall(const tarncore::serialization::ArgumentVector& args, std::index_sequence<I...>)
    {
        (void)args;
        std::tuple<A...> values;
        try
        {
            values = std::tuple<A...>{
                KestrelServer::ArgumentTraits<A>::Decode(KestrelServer::ArgumentAt(args, I))...};
        }
        catch (...)
        {
            // A notification has no reply: a bad one is traced and dropped.
            tarncore::debug::Trace("Halvex KestrelServer", 0, "a notification with a bad argument was dropped");
            return;
        }
        std::apply([&](const A&... v) { mFunction(v...); }, values);
    }

    Function mFunction;
};
} // namespace tarnmarshal

namespace KestrelServer
{
template <class... A>
void RegisterHandler(const char* name, typename tarnmarshal::FunctionRequestHandler<A...>::Function function)
{
    tarnmarshal::MessageRegistrar::Instance().Register(
        name, boost::make_shared<tarnmarshal::FunctionRequestHandler<A...>>(std::move(function)));
}

template <class... A>
void RegisterNotificationHandler(const char* name, typename tarnmarshal::FunctionNotificationHandler<A...>::Function function)
{
    tarnmarshal::MessageRegistrar::Instance().Register(
        name, boost::make_shared<tarnmarshal::FunctionNotificationHandler<A...>>(std::move(function)));
}
} // namespace KestrelServer
