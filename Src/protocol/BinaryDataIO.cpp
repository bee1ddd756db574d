/*
 * Converts binary blocks to and from the text strings that carry them in the value tree. Both
 * directions treat a negative codec result as failure, report it through one helper and then
 * throw, so no caller receives partial data.
 */
#include "protocol/BinaryDataIO.h"

#include "tarncore/Config.h"

#include <stdexcept>

namespace KestrelServer
{
namespace
{
// The function name and line describe the conversion that failed, as passed in by the caller, not
// this helper.
void ReportConversionFailure(const char* function, int line)
{
    tarncore::debug::BreakAfterContractDialog("Plinth::ResultSucceeded(result)", "LCMarshaler", function,
                                              line);
    tarncore::config::ThrowError(0,
                                 "$$$/tarncore/utility/Error/Contract/InputContractViolation=An input "
                                 "contract violation has occurred!",
                                 105, 25, true);
}
} // namespace

boost::any ToAny(const LC::BinaryData& v)
{
    std::string text;
    const int result = LC::EncodeBinaryDataToUTF8String(v, text);
    if (result < 0)
    {
        ReportConversionFailure("tarncore::serialization::JSONConvert<class LC::BinaryData>::ToJSON", 59);
        throw std::runtime_error("binary data of " + std::to_string(v.GetSize()) +
                                 " bytes could not be written as text (" + std::to_string(result) + ")");
    }
    return text;
}

LC::BinaryData BinaryDataFromAny(const boost::any& value)
{
    // A value that is not a string raises boost::bad_any_cast here, the same type as a failed
    // decode below.
    const std::string text = boost::any_cast<const std::string&>(value);
    LC::BinaryData data;
    if (LC::DecodeBinaryDataFromUTF8String(text, data) < 0)
    {
        ReportConversionFailure("tarncore::serialization::JSONConvert<class LC::BinaryData>::FromJSON", 69);
        throw boost::bad_any_cast();
    }
    return data;
}

// Only an absent key gives empty data; a key that is present with a wrong type or bad text still
// throws.
LC::BinaryData GetBinaryDataInObject(const Object& object, const char* key)
{
    ValuePtr v = tarncore::serialization::GetVariantInObject(object, key);
    return v ? BinaryDataFromAny(*v) : LC::BinaryData();
}
} // namespace KestrelServer
