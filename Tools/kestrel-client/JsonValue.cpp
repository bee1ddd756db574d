#include "kestrel-client/JsonValue.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

// nlohmann's parser reads the text and hands us its values in order (SAX); we build the value tree, refuse
// what the protocol cannot carry (null, integers beyond 64 bits, duplicate keys, a malformed {"$u": N})
// and turn its errors into ours: the character where the text goes wrong and what a person should fix.
namespace KestrelClient
{
using tarncore::serialization::Array;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;

namespace
{
using Json = nlohmann::json;

const char* kUnsignedKey = "$u";
const char* kUnsignedOnlyKey =
    "\"$u\" must be the only key of its object ({\"$u\": N} is an unsigned integer)";
const char* kUnsignedNeedsInteger = "{\"$u\": N} needs a non-negative integer N";
// Deeper nesting than any real argument; keeps a hostile text from growing without bound.
const size_t kMaxDepth = 256;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool IsHex(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The three doubles JSON has no words for. The parser never sees the words: each one standing where a value
// starts is replaced by a string of the same length, and that string at that place reads back as the double.
struct NamedDouble
{
    const char* word;
    const char* standIn;
    double value;
};
const NamedDouble kNamedDoubles[] = {
    {"NaN", "\"N\"", std::numeric_limits<double>::quiet_NaN()},
    {"Infinity", "\"Infini\"", std::numeric_limits<double>::infinity()},
    {"-Infinity", "\"-Infini\"", -std::numeric_limits<double>::infinity()},
};

// Where value starts are: the start of the text, after '[' and after ',' and ':'. Texts inside strings are
// skipped; a broken string is left to the parser, which stops there.
std::map<size_t, const NamedDouble*> ReplaceNamedDoubles(std::string& text)
{
    std::map<size_t, const NamedDouble*> replaced;
    char before = ','; // the last character outside blanks and strings, as if a value may start
    for (size_t i = 0; i < text.size();)
    {
        const char c = text[i];
        if (IsBlank(c))
        {
            ++i;
            continue;
        }
        if (before == ',' || before == '[' || before == ':')
            for (const NamedDouble& named : kNamedDoubles)
                if (text.compare(i, std::strlen(named.word), named.word) == 0)
                {
                    text.replace(i, std::strlen(named.word), named.standIn);
                    replaced[i] = &named;
                    break;
                }
        if (text[i] == '"')
        {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
            ++i;
            before = '"';
            continue;
        }
        before = c;
        ++i;
    }
    return replaced;
}

// Builds the value tree from the parser's events, keeping track of where in the text each one is.
class TreeBuilder
{
public:
    TreeBuilder(const std::string& original, const std::string& parsed,
                std::map<size_t, const NamedDouble*> namedDoubles)
        : mOriginal(original), mText(parsed), mNamedDoubles(std::move(namedDoubles))
    {
    }

    boost::any TakeResult() { return std::move(mResult); }
    const std::string& Error() const { return mError; }

    bool null()
    {
        const size_t at = BeginValue();
        if (!mError.empty())
            return false;
        mEnd = at + 4;
        return Unsigned() ? Fail(at, kUnsignedNeedsInteger)
                          : Fail(at, "null has no value here (the protocol has no null value)");
    }

    bool boolean(bool value)
    {
        const size_t at = BeginValue();
        mEnd = at + (value ? 4 : 5);
        return mError.empty() && (Unsigned() ? Fail(at, kUnsignedNeedsInteger) : Add(value));
    }

    bool number_integer(Json::number_integer_t value)
    {
        const size_t at = BeginNumber();
        return mError.empty() && (Unsigned() ? Fail(at, kUnsignedNeedsInteger) : Add(int64_t(value)));
    }

    bool number_unsigned(Json::number_unsigned_t value)
    {
        const size_t at = BeginNumber();
        if (!mError.empty())
            return false;
        if (Unsigned())
        {
            mStack.back().unsignedValue = uint64_t(value);
            mStack.back().unsignedState = UnsignedState::HasValue;
            return true;
        }
        if (value > uint64_t(std::numeric_limits<int64_t>::max()))
            return Fail(at, "integer " + std::to_string(value) +
                                " does not fit a signed 64-bit integer (write an "
                                "unsigned one as {\"$u\": N})");
        return Add(int64_t(value));
    }

    // The parser reads integers beyond 64 bits as doubles; `literal` is the number as written.
    bool number_float(Json::number_float_t, const std::string& literal)
    {
        const size_t at = BeginNumber();
        if (!mError.empty())
            return false;
        const bool isInteger = literal.find_first_of(".eE") == std::string::npos;
        if (Unsigned())
            return !isInteger || literal[0] == '-'
                       ? Fail(at, kUnsignedNeedsInteger)
                       : Fail(at, "integer " + literal + " does not fit an unsigned 64-bit integer");
        if (isInteger)
            return Fail(at,
                        "integer " + literal +
                            " does not fit a signed 64-bit integer (write an unsigned one as {\"$u\": N})");
        // The parser takes a number that underflows as 0; a number beyond a double's range is refused.
        double value = 0;
        auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        if (ec != std::errc() || end != literal.data() + literal.size())
            return Fail(at, "number " + literal + " is out of the range of a double");
        return Add(value);
    }

    bool string(std::string& value)
    {
        const size_t at = BeginValue();
        mEnd = StringEnd(at);
        if (!mError.empty())
            return false;
        auto named = mNamedDoubles.find(at);
        if (Unsigned())
            // "-Infinity" reads as a number that lacks its digits.
            return named != mNamedDoubles.end() && named->second->word[0] == '-'
                       ? Fail(at + 1, "expected a digit")
                       : Fail(at, kUnsignedNeedsInteger);
        if (named != mNamedDoubles.end())
            return Add(named->second->value);
        return Add(std::move(value));
    }

    bool binary(Json::binary_t&) { return Fail(mEnd, "binary values have no JSON text"); }

    bool start_object(std::size_t) { return Open(true); }
    bool start_array(std::size_t) { return Open(false); }

    bool key(std::string& key)
    {
        const size_t at = Begin();
        mEnd = StringEnd(at);
        if (!mError.empty())
            return false;
        if (mNamedDoubles.count(at))
            return Fail(at, "expected a string as object key");
        Container& object = mStack.back();
        object.hasKey = true;
        // These are said once the ':' after the key is known to be there.
        if (key == kUnsignedKey)
        {
            if (object.object.empty())
                object.unsignedState = UnsignedState::Awaiting;
            else
                mPending = {at, kUnsignedOnlyKey};
        }
        else if (object.object.count(key))
            mPending = {at, "duplicate key \"" + key + "\""};
        object.key = std::move(key);
        return true;
    }

    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error)
    {
        if (!mError.empty())
            return false;
        // The character the parser stopped at (past the end when the text ran out).
        const size_t stop = position > 0 ? position - 1 : 0;
        std::string problem = error.what();
        problem = problem.substr(0, problem.find("; last read:")); // what follows quotes the text itself
        const bool tooLarge = error.id == 406;

        size_t at = SkipBlanks(mEnd);
        // "01": the parser reads the 0 and then finds a second number.
        if (at == mEnd && IsDigit(Char(at)) && (mLastNumber == "0" || mLastNumber == "-0"))
            return Fail(mEnd - 1, "a number may not start with 0");
        if (mStack.empty())
            return mDone ? Fail(at, "unexpected text after the value")
                         : ValueError(at, stop, problem, tooLarge);
        Container& top = mStack.back();
        if (!top.isObject)
        {
            if (top.array.empty())
                return ValueError(at, stop, problem, tooLarge);
            if (Char(at) != ',')
                return Fail(at, "expected ',' or ']' in an array");
            return ValueError(SkipBlanks(at + 1), stop, problem, tooLarge);
        }
        if (top.unsignedState == UnsignedState::HasValue)
            return Fail(at, kUnsignedOnlyKey);
        if (top.hasKey)
        {
            if (Char(at) != ':')
                return Fail(at, "expected ':' after an object key");
            if (!mPending.second.empty())
                return Fail(mPending.first, mPending.second);
            at = SkipBlanks(at + 1);
            if (top.unsignedState == UnsignedState::Awaiting)
                return IsNumberStart(at) && !tooLarge ? NumberError(at, stop, problem, false)
                                                      : Fail(at, kUnsignedNeedsInteger);
            return ValueError(at, stop, problem, tooLarge);
        }
        if (!top.object.empty())
        {
            if (Char(at) != ',')
                return Fail(at, "expected ',' or '}' in an object");
            at = SkipBlanks(at + 1);
        }
        if (Char(at) != '"')
            return Fail(at, "expected a string as object key");
        return StringError(stop, problem);
    }

private:
    enum class UnsignedState
    {
        None,
        Awaiting, // "$u" was its first key
        HasValue,
    };

    struct Container
    {
        bool isObject = false;
        Object object;
        Array array;
        std::string key;
        bool hasKey = false; // a key whose value has not come yet
        UnsignedState unsignedState = UnsignedState::None;
        uint64_t unsignedValue = 0;
    };

    char Char(size_t at) const { return at < mText.size() ? mText[at] : '\0'; }

    size_t SkipBlanks(size_t at) const
    {
        while (at < mText.size() && IsBlank(mText[at]))
            ++at;
        return at;
    }

    bool IsNumberStart(size_t at) const { return Char(at) == '-' || IsDigit(Char(at)); }

    // Where the token of the next event starts: past blanks and the ',' or ':' that the parser took.
    size_t Begin()
    {
        mLastNumber.clear();
        size_t at = SkipBlanks(mEnd);
        if (Char(at) == ',' || Char(at) == ':')
            at = SkipBlanks(at + 1);
        if (!mPending.second.empty())
            Fail(mPending.first, mPending.second);
        else if (!mStack.empty() && mStack.back().unsignedState == UnsignedState::HasValue)
            Fail(SkipBlanks(mEnd), kUnsignedOnlyKey);
        return at;
    }

    // As Begin, for a value: one nested too deep is refused where the nesting went too far.
    size_t BeginValue()
    {
        const size_t at = Begin();
        if (mError.empty() && !Unsigned() && mStack.size() > kMaxDepth)
            Fail(ValueSlot(at), "nested more than " + std::to_string(kMaxDepth) + " levels deep");
        return at;
    }

    size_t BeginNumber()
    {
        const size_t at = BeginValue();
        mEnd = NumberEnd(at);
        mLastNumber = mText.substr(at, mEnd - at);
        return at;
    }

    // The end of the number token at `at` (as far as it is well-formed).
    size_t NumberEnd(size_t at) const
    {
        size_t end = at;
        if (Char(end) == '-')
            ++end;
        if (Char(end) == '0') // a leading 0 is the whole integer part
            ++end;
        else
            while (IsDigit(Char(end)))
                ++end;
        if (Char(end) == '.')
            for (++end; IsDigit(Char(end));)
                ++end;
        if (Char(end) == 'e' || Char(end) == 'E')
        {
            ++end;
            if (Char(end) == '+' || Char(end) == '-')
                ++end;
            while (IsDigit(Char(end)))
                ++end;
        }
        return end;
    }

    // The start of the blanks before `at`: where the slot for a value opens.
    size_t ValueSlot(size_t at) const
    {
        while (at > 0 && IsBlank(mText[at - 1]))
            --at;
        return at;
    }

    // The end of the (well-formed) string token at `at`.
    size_t StringEnd(size_t at) const
    {
        size_t end = at + 1;
        for (; end < mText.size() && mText[end] != '"'; ++end)
            if (mText[end] == '\\')
                ++end;
        return end + 1;
    }

    bool Unsigned() const
    {
        return !mStack.empty() && mStack.back().unsignedState == UnsignedState::Awaiting &&
               mStack.back().hasKey;
    }

    bool Add(boost::any value)
    {
        if (mStack.empty())
        {
            mResult = std::move(value);
            mDone = true;
            return true;
        }
        Container& top = mStack.back();
        if (top.isObject)
        {
            top.object[top.key] = MakeValue(value);
            top.hasKey = false;
        }
        else
            top.array.push_back(MakeValue(value));
        return true;
    }

    bool Open(bool isObject)
    {
        const size_t at = BeginValue();
        mEnd = at + 1;
        if (!mError.empty())
            return false;
        if (Unsigned())
            return Fail(at, kUnsignedNeedsInteger);
        mStack.emplace_back();
        mStack.back().isObject = isObject;
        return true;
    }

    bool Close()
    {
        mLastNumber.clear();
        const size_t at = SkipBlanks(mEnd);
        mEnd = at + 1;
        Container top = std::move(mStack.back());
        mStack.pop_back();
        if (top.unsignedState == UnsignedState::HasValue)
            return Add(top.unsignedValue);
        if (top.isObject)
            return Add(std::move(top.object));
        return Add(std::move(top.array));
    }

    bool Fail(size_t at, const std::string& what)
    {
        if (mError.empty())
            mError = "invalid JSON " +
                     (at < mOriginal.size() ? "at character " + std::to_string(at + 1)
                                            : std::string("at the end")) +
                     ": " + what;
        return false;
    }

    // The parser stopped in the value that starts at `at`.
    bool ValueError(size_t at, size_t stop, const std::string& problem, bool tooLarge)
    {
        if (mStack.size() > kMaxDepth)
            return Fail(ValueSlot(at), "nested more than " + std::to_string(kMaxDepth) + " levels deep");
        if (at >= mText.size())
            return Fail(at, "expected a value");
        if (mText[at] == '"')
            return StringError(stop, problem);
        if (IsNumberStart(at))
            return NumberError(at, stop, problem, tooLarge);
        return Fail(at, std::string("unexpected character '") + mOriginal[at] + "'");
    }

    bool NumberError(size_t at, size_t stop, const std::string& problem, bool tooLarge)
    {
        if (tooLarge)
            return Fail(at, "number " + mText.substr(at, NumberEnd(at) - at) +
                                " is out of the range of a double");
        if (problem.find("exponent") != std::string::npos)
            return Fail(stop, "expected a digit in the exponent");
        if (problem.find("after '.'") != std::string::npos)
            return Fail(stop, "expected a digit after '.'");
        if (problem.find("after '-'") != std::string::npos)
            return Fail(stop, "expected a digit");
        return Fail(stop, problem);
    }

    // The parser stopped at `stop` inside a string; say where the broken part of it starts.
    bool StringError(size_t stop, const std::string& problem)
    {
        auto says = [&](const char* text) { return problem.find(text) != std::string::npos; };
        if (says("missing closing quote") || stop >= mText.size())
        {
            if (says("ill-formed UTF-8"))
                return Fail(SequenceStart(stop), "text is not valid UTF-8");
            if (says("4 hex digits"))
                return HexError(stop);
            if (says("must be followed by"))
                return Fail(HighSurrogateEscape(stop), "unpaired surrogate in \\u escape");
            return Fail(mText.size(), "unterminated string");
        }
        if (says("control character"))
            return Fail(stop, "control character in a string (write it as an escape)");
        if (says("ill-formed UTF-8"))
            return Fail(SequenceStart(stop), "text is not valid UTF-8");
        if (says("forbidden character after backslash"))
            return Fail(stop - 1, std::string("unknown escape \\") + mOriginal[stop]);
        if (says("4 hex digits"))
            return HexError(stop);
        if (says("must follow"))
            return Fail(stop - 5, "unpaired surrogate in \\u escape"); // stop is the escape's last digit
        if (says("must be followed by"))
            return Fail(HighSurrogateEscape(stop), "unpaired surrogate in \\u escape");
        return Fail(stop, problem);
    }

    // A \u escape whose four digits are not there: the wrong one, or the escape itself when the text ends.
    bool HexError(size_t stop)
    {
        size_t digits = stop;
        for (size_t back = 1; back <= 5 && back + 1 <= stop; ++back)
            if (mText[stop - back - 1] == '\\' && mText[stop - back] == 'u')
            {
                digits = stop - back + 1;
                break;
            }
        return Fail(digits + 4 > mText.size() ? digits : stop, "expected four hexadecimal digits after \\u");
    }

    // The first byte of the UTF-8 sequence that `stop` breaks.
    size_t SequenceStart(size_t stop) const
    {
        for (size_t back = 1; back <= 3 && back <= stop; ++back)
        {
            const auto lead = static_cast<unsigned char>(mText[stop - back]);
            if ((lead & 0xC0) == 0x80)
                continue;
            const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
            return back < length ? stop - back : stop;
        }
        return stop;
    }

    // The high surrogate's escape before `stop`: right before it, before a '\' without 'u', or before a
    // second escape that is not a low surrogate.
    size_t HighSurrogateEscape(size_t stop) const
    {
        for (size_t back : {6, 7, 11})
        {
            if (back > stop)
                continue;
            const size_t at = stop - back;
            if (mText.compare(at, 2, "\\u") == 0 && at + 6 <= mText.size() && IsHex(mText[at + 2]) &&
                IsHex(mText[at + 3]) && IsHex(mText[at + 4]) && IsHex(mText[at + 5]))
            {
                const unsigned value = unsigned(std::stoul(mText.substr(at + 2, 4), nullptr, 16));
                if (value >= 0xD800 && value <= 0xDBFF)
                    return at;
            }
        }
        return stop;
    }

    const std::string& mOriginal;
    const std::string& mText;
    const std::map<size_t, const NamedDouble*> mNamedDoubles;
    std::vector<Container> mStack;
    boost::any mResult;
    bool mDone = false;
    size_t mEnd = 0;                         // just past the last token an event came from
    std::string mLastNumber;                 // that token, when it was a number
    std::pair<size_t, std::string> mPending; // an error about a key, said once its ':' is there
    std::string mError;
};

void Format(std::string& out, const boost::any& v)
{
    if (v.empty())
        out += "null";
    else if (auto* d = boost::any_cast<double>(&v))
        out += std::isnan(*d)   ? "NaN"
               : std::isinf(*d) ? (*d < 0 ? "-Infinity" : "Infinity")
                                : Json(*d).dump();
    else if (auto* b = boost::any_cast<bool>(&v))
        out += *b ? "true" : "false";
    else if (auto* i = boost::any_cast<int64_t>(&v))
        out += Json(*i).dump();
    else if (auto* u = boost::any_cast<uint64_t>(&v))
        out += Json{{kUnsignedKey, *u}}.dump();
    else if (auto* s = boost::any_cast<std::string>(&v))
        // Text that is not UTF-8 prints with U+FFFD in the broken places.
        out += Json(*s).dump(-1, ' ', false, Json::error_handler_t::replace);
    else if (auto* o = boost::any_cast<Object>(&v))
    {
        out += '{';
        for (auto item = o->begin(); item != o->end(); ++item)
        {
            out += (item == o->begin() ? "" : ",") +
                   Json(item->first).dump(-1, ' ', false, Json::error_handler_t::replace) + ":";
            Format(out, item->second ? *item->second : boost::any());
        }
        out += '}';
    }
    else if (auto* a = boost::any_cast<Array>(&v))
    {
        out += '[';
        for (size_t n = 0; n < a->size(); ++n)
        {
            out += n ? "," : "";
            Format(out, (*a)[n] ? *(*a)[n] : boost::any());
        }
        out += ']';
    }
    else
        throw JsonError(std::string("a value of an unknown kind cannot be printed: ") + v.type().name());
}
} // namespace

boost::any ParseJson(const std::string& text)
{
    // The parser skips a byte-order mark; an argument is a value and nothing else.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        throw JsonError("invalid JSON at character 1: unexpected character '\xEF'");
    std::string parsed = text;
    auto namedDoubles = ReplaceNamedDoubles(parsed);
    TreeBuilder builder(text, parsed, std::move(namedDoubles));
    if (!Json::sax_parse(parsed, &builder, Json::input_format_t::json, true, false))
        throw JsonError(builder.Error().empty() ? "invalid JSON" : builder.Error());
    return builder.TakeResult();
}

std::string FormatJson(const boost::any& value)
{
    std::string out;
    Format(out, value);
    return out;
}
} // namespace KestrelClient
