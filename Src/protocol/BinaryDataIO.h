#pragma once
// Binary-data fields in the value tree: a string holding the block's text form.
#include "Loomcraft/BinaryData.h"
#include "protocol/ValueTreeIO.h"

namespace KestrelServer
{
// The text form as a string value. A block that cannot be encoded is reported through the error manager
// and then raises std::runtime_error, so that no reply carries a cut-off text.
boost::any ToAny(const LC::BinaryData& v);

// String only. A text that does not decode is reported through the error manager and then raises
// boost::bad_any_cast: the request is answered as a bad argument instead of going on with no data.
LC::BinaryData BinaryDataFromAny(const boost::any& value);
// Absent key: empty binary data.
LC::BinaryData GetBinaryDataInObject(const Object& object, const char* key);
} // namespace KestrelServer
