/*
 * Builds the text that answers a request whose argument cannot be decoded. GetArgument passes
 * BadArgumentText the position, the expected type's name and the value found, and ValueKindName
 * turns that value into a type name.
 */
#include "server/MessageHandlers.h"

#include "tarncore/Strings.h"

namespace KestrelServer
{
// Compares exact types, so the order of the tests does not matter. The results are string literals
// and stay valid for the life of the process.
const char* ValueKindName(const boost::any& value)
{
    using tarncore::serialization::Array;
    using tarncore::serialization::Object;
    if (value.empty())
        return "void";
    if (value.type() == typeid(double))
        return "double";
    if (value.type() == typeid(bool))
        return "bool";
    if (value.type() == typeid(int64_t))
        return "__int64";
    if (value.type() == typeid(uint64_t))
        return "unsigned __int64";
    if (value.type() == typeid(std::string))
        return "class std::basic_string<unsigned char,struct std::char_traits<unsigned char>,class "
               "tarncore::utility::SmallBlockAllocator::STLAllocator<unsigned char> >";
    if (value.type() == typeid(Object))
        return "class tarncore::utility::SmallBlockAllocator::map<class std::basic_string<unsigned char,struct "
               "std::char_traits<unsigned char>,class tarncore::utility::SmallBlockAllocator::STLAllocator<unsigned "
               "char> >,class boost::shared_ptr<class boost::any>,struct std::less<class std::basic_string<unsigned "
               "char,struct std::char_traits<unsigned char>,class "
               "tarncore::utility::SmallBlockAllocator::STLAllocator<unsigned char> > > >";
    if (value.type() == typeid(Array))
        return "class tarncore::utility::SmallBlockAllocator::vector<class boost::shared_ptr<class boost::any> >";
    // A value of a type not tested above reads the same as no value.
    return "void";
}

tarncore::utility::UTF16String BadArgumentText(size_t index, const char* expected, const boost::any* found)
{
    // Positions are counted from 1 in the text: index 0 holding a bool where an int32_t is wanted
    // gives "Argument 1 expected convertible to int found bool".
    std::string text = "Argument " + std::to_string(index + 1) + " expected convertible to " + expected + " found " +
                       (found ? ValueKindName(*found) : "void");
    return tarncore::utility::AsciiToUTF16(text);
}
} // namespace KestrelServer
