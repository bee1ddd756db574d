// The JSON forms of the client's command line: what each text becomes, which texts are refused and why,
// and that printed values read back as the same values.
#include "kestrel-client/JsonValue.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
using KestrelClient::FormatJson;
using KestrelClient::JsonError;
using KestrelClient::ParseJson;
using tarncore::serialization::AddToObject;
using tarncore::serialization::AppendToArray;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::Object;
using tarncore::serialization::ValuesEqual;

// Builds an array value whose items keep the order and the exact C++ type of the braced list.
// ArrayOf({int64_t(1), uint64_t(2)}) therefore holds one signed and one unsigned integer, and
// ArrayOf({}) is an empty array.
boost::any ArrayOf(std::initializer_list<boost::any> items)
{
    boost::any array = Array();
    for (const auto& item : items)
        AppendToArray(array, item);
    return array;
}

struct ParseCase
{
    const char* text;
    // The C++ type stored here is part of the expectation. 1.5 is held as a double, while text
    // must be spelled as std::string because a bare literal would not be held as one.
    boost::any expected;
};

TEST(JsonArguments, EachFormBecomesItsValueKind)
{
    // This object is filled with "a" first, while the text in the last row gives "b" first, so
    // that row passes only if key order does not count in the comparison.
    boost::any nested = Object();
    AddToObject(nested, "a", std::string("x"));
    AddToObject(nested, "b", ArrayOf({int64_t(1), uint64_t(2)}));
    const ParseCase cases[] = {
        {"42", int64_t(42)},
        {"-7", int64_t(-7)},
        {"0", int64_t(0)},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"{\"$u\": 0}", uint64_t(0)},
        {" { \"$u\" : 5 } ", uint64_t(5)},
        {"{\"$u\":18446744073709551615}", std::numeric_limits<uint64_t>::max()},
        {"1.5", 1.5},
        {"2e3", 2000.0},
        {"-0.25", -0.25},
        {"1E-2", 0.01},
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"Infinity", std::numeric_limits<double>::infinity()},
        {"-Infinity", -std::numeric_limits<double>::infinity()},
        {"true", true},
        {"false", false},
        {"\"plain\"", std::string("plain")},
        {"\"a\\u00e9\\ud83d\\ude00\\n\\\"\\\\\\/\"", std::string("a\xc3\xa9\xf0\x9f\x98\x80\n\"\\/")},
        {"\"\xc3\xa9t\xc3\xa9\"", std::string("\xc3\xa9t\xc3\xa9")},
        {"[]", Array()},
        {"{}", Object()},
        {"{\"b\": [1, {\"$u\": 2}], \"a\": \"x\"}", nested},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        boost::any parsed = ParseJson(c.text);
        // The NaN row needs ValuesEqual to take two NaNs as equal, which a plain == on doubles
        // would not do.
        EXPECT_TRUE(ValuesEqual(parsed, c.expected))
            << "got " << DescribeValue(parsed) << ", expected " << DescribeValue(c.expected);
    }
}

struct RefusedCase
{
    // A std::string rather than a literal, because the nesting row builds its 300 brackets at run
    // time.
    std::string text;
    const char* message; // the whole error text
};

TEST(JsonArguments, RefusedTextsSayWhereAndWhy)
{
    const RefusedCase cases[] = {
        {"", "invalid JSON at the end: expected a value"},
        {"null", "invalid JSON at character 1: null has no value here (the protocol has no null value)"},
        {"9223372036854775808",
         "invalid JSON at character 1: integer 9223372036854775808 does not fit a signed "
         "64-bit integer (write an unsigned one as {\"$u\": N})"},
        {"[1, -9223372036854775809]",
         "invalid JSON at character 5: integer -9223372036854775809 does not fit a "
         "signed 64-bit integer (write an unsigned one as {\"$u\": N})"},
        {"{\"$u\": -1}", "invalid JSON at character 8: {\"$u\": N} needs a non-negative integer N"},
        {"{\"$u\": 1.5}", "invalid JSON at character 8: {\"$u\": N} needs a non-negative integer N"},
        {"{\"$u\": \"5\"}", "invalid JSON at character 8: {\"$u\": N} needs a non-negative integer N"},
        {"{\"$u\": 18446744073709551616}",
         "invalid JSON at character 8: integer 18446744073709551616 does not fit an unsigned 64-bit integer"},
        {"{\"a\": 1, \"$u\": 2}", "invalid JSON at character 10: \"$u\" must be the only key of its object "
                                  "({\"$u\": N} is an unsigned "
                                  "integer)"},
        {"{\"$u\": 2, \"a\": 1}",
         "invalid JSON at character 9: \"$u\" must be the only key of its object ({\"$u\": N} is an unsigned "
         "integer)"},
        {"{\"a\": 1, \"a\": 2}", "invalid JSON at character 10: duplicate key \"a\""},
        {"[1, 2", "invalid JSON at the end: expected ',' or ']' in an array"},
        {"[1,]", "invalid JSON at character 4: unexpected character ']'"},
        {"{'a': 1}", "invalid JSON at character 2: expected a string as object key"},
        {"{\"a\" 1}", "invalid JSON at character 6: expected ':' after an object key"},
        {"01", "invalid JSON at character 1: a number may not start with 0"},
        {"1.", "invalid JSON at the end: expected a digit after '.'"},
        {"1e+", "invalid JSON at the end: expected a digit in the exponent"},
        {"-", "invalid JSON at the end: expected a digit"},
        {"1e999", "invalid JSON at character 1: number 1e999 is out of the range of a double"},
        {"\"abc", "invalid JSON at the end: unterminated string"},
        {"\"a\tb\"", "invalid JSON at character 3: control character in a string (write it as an escape)"},
        {"\"\\x\"", "invalid JSON at character 2: unknown escape \\x"},
        {"\"\\u12G4\"", "invalid JSON at character 6: expected four hexadecimal digits after \\u"},
        {"\"\\ud800\"", "invalid JSON at character 2: unpaired surrogate in \\u escape"},
        {"\"\\ude00\"", "invalid JSON at character 2: unpaired surrogate in \\u escape"},
        {"\"\xff\"", "invalid JSON at character 2: text is not valid UTF-8"},
        {"\"\xc3\"", "invalid JSON at character 2: text is not valid UTF-8"},
        {"\"\xed\xa0\x80\"", "invalid JSON at character 2: text is not valid UTF-8"},
        {"[1] x", "invalid JSON at character 5: unexpected text after the value"},
        {"tru", "invalid JSON at character 1: unexpected character 't'"},
        {std::string(300, '['), "invalid JSON at character 258: nested more than 256 levels deep"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        try
        {
            boost::any parsed = ParseJson(c.text);
            // Without this a text that parses would throw nothing and its row would pass
            // unnoticed.
            ADD_FAILURE() << "accepted as " << DescribeValue(parsed);
        }
        catch (const JsonError& e)
        {
            // The whole text is compared, position included, so rewording a parser message means
            // changing its row here too.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

struct FormatCase
{
    // May be empty: an empty boost::any prints as null, although ParseJson refuses null. That one
    // form does not make the trip back.
    boost::any value;
    const char* text;
};

TEST(JsonReplies, PrintKeepsSignednessAndDoubleness)
{
    boost::any object = Object();
    // "z" is added before "a", yet the expected text has "a" first: keys print in sorted order,
    // not in the order they were added.
    AddToObject(object, "z", int64_t(1));
    AddToObject(object, "a", ArrayOf({uint64_t(5), std::string("q\"\\\n\x01"), false}));
    const FormatCase cases[] = {
        {uint64_t(5), "{\"$u\":5}"},
        {std::numeric_limits<uint64_t>::max(), "{\"$u\":18446744073709551615}"},
        {int64_t(-3), "-3"},
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
        {2.0, "2.0"},
        {0.1, "0.1"},
        {-1e300, "-1e+300"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {true, "true"},
        {std::string("\xc3\xa9"), "\"\xc3\xa9\""},
        {object, "{\"a\":[{\"$u\":5},\"q\\\"\\\\\\n\\u0001\",false],\"z\":1}"},
        {Array(), "[]"},
        {boost::any(), "null"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatJson(c.value), c.text);
    }
}

TEST(JsonReplies, PrintedValuesReadBackUnchanged)
{
    // Holds values that a careless printer would lose: both integer extremes, a third, which comes
    // back equal only with enough digits, and a whole double that must not turn into an integer.
    // The list puts an unsigned and a signed zero side by side and ends with an empty array and an
    // empty object.
    boost::any value = Object();
    AddToObject(value, "unsigned", std::numeric_limits<uint64_t>::max());
    AddToObject(value, "signed", std::numeric_limits<int64_t>::min());
    AddToObject(value, "small", 1e-300);
    AddToObject(value, "third", 1.0 / 3.0);
    AddToObject(value, "whole double", 7.0);
    AddToObject(value, "text", std::string("line\nquote\" \xe2\x82\xac \x7f"));
    AddToObject(value, "list", ArrayOf({true, uint64_t(0), int64_t(0), ArrayOf({}), Object()}));
    // Printing and parsing are checked against each other here, so an error made the same way in
    // both would pass; the tables in the other tests pin each direction by itself.
    boost::any back = ParseJson(FormatJson(value));
    EXPECT_TRUE(ValuesEqual(back, value)) << DescribeValue(back);
}
} // namespace
