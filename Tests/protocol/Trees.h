/*
 * Builds value trees in one line each and compares them, for the record tests. The one-letter
 * helpers wrap a scalar, Obj and Arr nest them, and With and Without derive a changed tree from an
 * existing one. SentReply goes the longer way through a Responder, so the tests also see how a
 * reply is wrapped.
 */
#pragma once
// Short spellings for value trees in tests, and a comparison that prints both trees.
#include "protocol/ValueTreeIO.h"
#include "tarncore/ValueTree.h"
#include "tarnmarshal/Responder.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <initializer_list>
#include <string>
#include <utility>

namespace trees
{
using tarncore::serialization::Array;
using tarncore::serialization::Object;

// boost::any remembers the exact type, so the parameter type fixes the kind: U(5) holds a uint64_t
// and I(5) an int64_t.
inline boost::any U(uint64_t v)
{
    return v;
}
inline boost::any I(int64_t v)
{
    return v;
}
inline boost::any D(double v)
{
    return v;
}
inline boost::any B(bool v)
{
    return v;
}
// Taking std::string matters: a literal put straight into boost::any would be held as a pointer or
// array.
inline boost::any S(const std::string& v)
{
    return v;
}
inline boost::any Obj(std::initializer_list<std::pair<const char*, boost::any>> items)
{
    Object object;
    for (const auto& item : items)
        object[item.first] = boost::make_shared<boost::any>(item.second);
    return object;
}
inline boost::any Arr(std::initializer_list<boost::any> items)
{
    Array array;
    for (const auto& item : items)
        array.push_back(boost::make_shared<boost::any>(item));
    return array;
}
// A copy of object with one more key.
inline boost::any With(boost::any object, const char* key, const boost::any& value)
{
    // object is a by-value copy, but its entries are shared pointers. Replacing the pointer leaves
    // the caller's tree alone; writing through it would not.
    boost::any_cast<Object&>(object)[key] = boost::make_shared<boost::any>(value);
    return object;
}
inline boost::any Without(boost::any object, const char* key)
{
    boost::any_cast<Object&>(object).erase(key);
    return object;
}
} // namespace trees

inline testing::AssertionResult TreesEqual(const boost::any& actual, const boost::any& expected)
{
    if (tarncore::serialization::ValuesEqual(actual, expected))
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "\n  written:  " << tarncore::serialization::DescribeValue(actual)
           << "\n  expected: " << tarncore::serialization::DescribeValue(expected);
}

// Sends result through a real Responder and gives back the value tree that reached the reply channel.
class CapturingChannel : public tarnmarshal::ReplyChannel
{
public:
    void SendResult(uint64_t, const tarncore::serialization::ValuePtr& value) override
    {
        ++replies;
        result = value;
    }
    // Errors count as replies but leave result null.
    void SendError(uint64_t, int32_t, const std::string&) override { ++replies; }
    int replies = 0;
    tarncore::serialization::ValuePtr result;
};

template <class T> boost::any SentReply(const T& result)
{
    auto channel = boost::make_shared<CapturingChannel>();
    tarnmarshal::Responder responder(channel, 7, "Test");
    KestrelServer::SendReplyValue(responder, result);
    EXPECT_EQ(channel->replies, 1);
    // Without a result this gives an empty any, so the comparison fails instead of dereferencing
    // null.
    return channel->result ? *channel->result : boost::any();
}
