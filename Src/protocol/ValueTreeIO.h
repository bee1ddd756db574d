#pragma once
// Readers and writers between the system's field types and the value tree, and the reply senders.
// A present value of a kind a reader does not accept raises boost::bad_any_cast.
#include "tarncore/Guid.h"
#include "tarncore/Strings.h"
#include "tarncore/ValueTree.h"
#include "tarnmarshal/Responder.h"
#include "tarnmediatypes/PixelFormat.h"

#include <boost/any.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace KestrelServer
{
using tarncore::serialization::Array;
using tarncore::serialization::Object;
using tarncore::serialization::ValuePtr;

// Typed field readers: (object, key literal); an absent key gives the default in the comment.
int32_t GetInt32InObject(const Object& object, const char* key);            // 0
uint32_t GetUInt32InObject(const Object& object, const char* key);          // 0
uint32_t GetPixelFormatPropertiesInObject(const Object& object, const char* key); // 0x3c000
int64_t GetInt64InObject(const Object& object, const char* key);            // 0
uint64_t GetUInt64InObject(const Object& object, const char* key);          // 0
double GetDoubleInObject(const Object& object, const char* key);            // 0.0
bool GetBoolInObject(const Object& object, const char* key);                // false
tarncore::utility::UTF16String GetUTF16StringInObject(const Object& object, const char* key); // empty

// Whole-value readers, for a value that is itself the field (a positional argument, an array element).
// An empty value (no value at all) raises boost::bad_any_cast like a value of the wrong kind.
int32_t Int32FromAny(const boost::any& value);
uint32_t UInt32FromAny(const boost::any& value);
uint64_t UInt64FromAny(const boost::any& value);
bool BoolFromAny(const boost::any& value);
double DoubleFromAny(const boost::any& value);
uint32_t PixelFormatPropertiesFromAny(const boost::any& value);
// String only; a text that is not the 36-character Guid form raises boost::bad_any_cast too.
tarncore::utility::Guid GuidFromAny(const boost::any& value);
tarncore::utility::UTF16String UTF16StringFromAny(const boost::any& value);
// Object only: "fourcc" (absent 0), then "properties" (absent 0x3c000).
tarnmediatypes::PixelFormat PixelFormatFromAny(const boost::any& value);
// The object held by value, or boost::bad_any_cast.
const Object& ObjectFromAny(const boost::any& value);

// Field writers: ToAny of each field type.
boost::any ToAny(int32_t v);
boost::any ToAny(uint32_t v);
boost::any ToAny(int64_t v);
boost::any ToAny(uint64_t v);
boost::any ToAny(double v);
boost::any ToAny(bool v);
boost::any ToAny(const tarncore::utility::Guid& v);
boost::any ToAny(const tarncore::utility::UTF16String& v);
boost::any ToAny(const std::string& v);
boost::any ToAny(const tarnmediatypes::PixelFormat& v);
template <class T> boost::any ToAny(const std::vector<T>& items)
{
    boost::any array = Array();
    for (const T& item : items)
        tarncore::serialization::AppendToArray(array, ToAny(item));
    return array;
}

// {"value": ToAny(result)} through SendGeneralResult.
template <class T> void SendReplyValue(tarnmarshal::Responder& responder, const T& result)
{
    boost::any reply = Object();
    tarncore::serialization::AddToObject(reply, "value", ToAny(result));
    responder.SendGeneralResult(tarncore::serialization::MakeValue(reply));
}
} // namespace KestrelServer
