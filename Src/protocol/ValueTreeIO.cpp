#include "protocol/ValueTreeIO.h"

namespace KestrelServer
{
using tarncore::serialization::GetVariantInObject;

namespace
{
// Unsigned first, otherwise it must be signed; the caller cuts to its width.
uint64_t IntegerBits(const boost::any& value)
{
    if (const auto* u = boost::any_cast<uint64_t>(&value))
        return *u;
    return static_cast<uint64_t>(boost::any_cast<int64_t>(value));
}

double DoubleValue(const boost::any& value)
{
    if (const auto* u = boost::any_cast<uint64_t>(&value))
        return static_cast<double>(*u);
    if (const auto* i = boost::any_cast<int64_t>(&value))
        return static_cast<double>(*i);
    return boost::any_cast<double>(value);
}

const boost::any* Present(const Object& object, const char* key)
{
    ValuePtr v = GetVariantInObject(object, key);
    return v ? v.get() : nullptr;
}
} // namespace

int32_t GetInt32InObject(const Object& object, const char* key)
{
    const boost::any* v = Present(object, key);
    return v ? static_cast<int32_t>(static_cast<uint32_t>(IntegerBits(*v))) : 0;
}

uint32_t GetUInt32InObject(const Object& object, const char* key)
{
    const boost::any* v = Present(object, key);
    return v ? static_cast<uint32_t>(IntegerBits(*v)) : 0;
}

uint32_t GetPixelFormatPropertiesInObject(const Object& object, const char* key)
{
    const boost::any* v = Present(object, key);
    return v ? static_cast<uint32_t>(IntegerBits(*v)) : 0x3c000u;
}

int64_t GetInt64InObject(const Object& object, const char* key)
{
    const boost::any* v = Present(object, key);
    return v ? static_cast<int64_t>(IntegerBits(*v)) : 0;
}

uint64_t GetUInt64InObject(const Object& object, const char* key)
{
    const boost::any* v = Present(object, key);
    return v ? IntegerBits(*v) : 0;
}

double GetDoubleInObject(const Object& object, const char* key)
{
    const boost::any* v = Present(object, key);
    return v ? DoubleValue(*v) : 0.0;
}

bool GetBoolInObject(const Object& object, const char* key)
{
    const boost::any* v = Present(object, key);
    return v ? boost::any_cast<bool>(*v) : false;
}

tarncore::utility::UTF16String GetUTF16StringInObject(const Object& object, const char* key)
{
    const boost::any* v = Present(object, key);
    return v ? tarncore::utility::UTF8to16(boost::any_cast<const std::string&>(*v)) : tarncore::utility::UTF16String();
}

int32_t Int32FromAny(const boost::any& value) { return static_cast<int32_t>(static_cast<uint32_t>(IntegerBits(value))); }
uint32_t UInt32FromAny(const boost::any& value) { return static_cast<uint32_t>(IntegerBits(value)); }
uint64_t UInt64FromAny(const boost::any& value) { return IntegerBits(value); }
bool BoolFromAny(const boost::any& value) { return boost::any_cast<bool>(value); }
double DoubleFromAny(const boost::any& value) { return DoubleValue(value); }
uint32_t PixelFormatPropertiesFromAny(const boost::any& value) { return static_cast<uint32_t>(IntegerBits(value)); }

tarncore::utility::Guid GuidFromAny(const boost::any& value)
{
    const std::string& text = boost::any_cast<const std::string&>(value);
    tarncore::utility::Guid guid;
    // Only the 36-character form names a movie, an export or a block; anything else is a bad argument.
    if (!tarncore::utility::Guid::StringToGUID(text.data(), text.size(), guid))
        throw boost::bad_any_cast();
    return guid;
}

tarncore::utility::UTF16String UTF16StringFromAny(const boost::any& value)
{
    return tarncore::utility::UTF8to16(boost::any_cast<const std::string&>(value));
}

const Object& ObjectFromAny(const boost::any& value) { return boost::any_cast<const Object&>(value); }

tarnmediatypes::PixelFormat PixelFormatFromAny(const boost::any& value)
{
    const Object& object = ObjectFromAny(value);
    tarnmediatypes::PixelFormat format;
    format.fourcc = GetUInt32InObject(object, "fourcc");
    format.properties = GetPixelFormatPropertiesInObject(object, "properties");
    return format;
}

boost::any ToAny(int32_t v) { return static_cast<int64_t>(v); }
boost::any ToAny(uint32_t v) { return static_cast<uint64_t>(v); }
boost::any ToAny(int64_t v) { return v; }
boost::any ToAny(uint64_t v) { return v; }
boost::any ToAny(double v) { return v; }
boost::any ToAny(bool v) { return v; }
boost::any ToAny(const tarncore::utility::Guid& v) { return v.AsUTF8String(); }
boost::any ToAny(const tarncore::utility::UTF16String& v) { return tarncore::utility::UTF16to8(v); }
boost::any ToAny(const std::string& v) { return v; }

boost::any ToAny(const tarnmediatypes::PixelFormat& v)
{
    boost::any object = Object();
    tarncore::serialization::AddToObject(object, "fourcc", ToAny(v.fourcc));
    tarncore::serialization::AddToObject(object, "properties", ToAny(v.properties));
    return object;
}
} // namespace KestrelServer
