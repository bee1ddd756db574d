#pragma once
// The value tree every argument and reply is made of: a boost::any holding exactly one of double, bool,
// int64_t, uint64_t, a UTF-8 string (std::string), an Object or an Array. There is no null value.
#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarncore::utility::SmallBlockAllocator
{
template <class T> using STLAllocator = std::allocator<T>;
template <class K, class V> using map = std::map<K, V>;
template <class T> using vector = std::vector<T>;
} // namespace tarncore::utility::SmallBlockAllocator

namespace tarncore::serialization
{
using ValuePtr = boost::shared_ptr<boost::any>;
using Object = std::map<std::string, ValuePtr>;
using Array = std::vector<ValuePtr>;
// The positional arguments of one message.
using ArgumentVector = Array;

// The key's value, or an empty pointer when the object has no such key.
ValuePtr GetVariantInObject(const Object& object, const char* key);
// `value` must hold an Object (an empty value becomes one); adds or replaces the key with a copy of item.
void AddToObject(boost::any& value, const char* key, const boost::any& item);
// `value` must hold an Array (an empty value becomes one); appends a copy of item.
void AppendToArray(boost::any& value, const boost::any& item);
// A call as the RPC client sends it: {"method": name, "params": [args...]}.
boost::any BuildCall(const std::string& name, const Array& args);

ValuePtr MakeValue(const boost::any& value);

// Deep structural equality (kinds and signedness included); used by tests and golden checks.
bool ValuesEqual(const boost::any& a, const boost::any& b);
// A readable JSON-like text; signed integers print as "-1", unsigned as "1u".
std::string DescribeValue(const boost::any& value);
} // namespace tarncore::serialization
