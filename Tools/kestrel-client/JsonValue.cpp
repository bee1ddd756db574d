#include "kestrel-client/JsonValue.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace KestrelClient
{
using tarncore::serialization::Array;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;

namespace
{
const char* kUnsignedKey = "$u";
// Deeper nesting than any real argument; keeps a hostile text from exhausting the stack.
const int kMaxDepth = 256;

class Parser
{
public:
    explicit Parser(const std::string& text) : mText(text) {}

    boost::any ParseDocument()
    {
        SkipBlanks();
        boost::any value = ParseValue(0);
        SkipBlanks();
        if (mPos != mText.size())
            Fail("unexpected text after the value");
        return value;
    }

private:
    [[noreturn]] void Fail(const std::string& what) const { FailAt(mPos, what); }

    [[noreturn]] void FailAt(size_t pos, const std::string& what) const
    {
        std::string where = pos < mText.size() ? "at character " + std::to_string(pos + 1) : "at the end";
        throw JsonError("invalid JSON " + where + ": " + what);
    }

    bool AtEnd() const { return mPos >= mText.size(); }
    char Peek() const { return AtEnd() ? '\0' : mText[mPos]; }

    void SkipBlanks()
    {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r'))
            ++mPos;
    }

    void Expect(char c, const char* what)
    {
        SkipBlanks();
        if (Peek() != c)
            Fail(std::string("expected ") + what);
        ++mPos;
    }

    bool TakeWord(const char* word)
    {
        size_t n = std::char_traits<char>::length(word);
        if (mText.compare(mPos, n, word) != 0)
            return false;
        mPos += n;
        return true;
    }

    boost::any ParseValue(int depth)
    {
        if (depth > kMaxDepth)
            Fail("nested more than " + std::to_string(kMaxDepth) + " levels deep");
        SkipBlanks();
        if (AtEnd())
            Fail("expected a value");
        char c = Peek();
        if (c == '{')
            return ParseObject(depth);
        if (c == '[')
            return ParseArray(depth);
        if (c == '"')
            return ParseString();
        if (TakeWord("true"))
            return true;
        if (TakeWord("false"))
            return false;
        if (mText.compare(mPos, 4, "null") == 0)
            Fail("null has no value here (the protocol has no null value)");
        if (TakeWord("NaN"))
            return std::numeric_limits<double>::quiet_NaN();
        if (TakeWord("Infinity"))
            return std::numeric_limits<double>::infinity();
        if (TakeWord("-Infinity"))
            return -std::numeric_limits<double>::infinity();
        if (c == '-' || (c >= '0' && c <= '9'))
            return ParseNumber();
        Fail(std::string("unexpected character '") + c + "'");
    }

    // The extent of a JSON number at mPos; isInteger when it has neither fraction nor exponent.
    size_t ScanNumber(bool& isInteger)
    {
        size_t start = mPos;
        size_t p = mPos;
        auto digits = [&]()
        {
            size_t from = p;
            while (p < mText.size() && mText[p] >= '0' && mText[p] <= '9')
                ++p;
            return p - from;
        };
        if (p < mText.size() && mText[p] == '-')
            ++p;
        size_t intStart = p;
        size_t intDigits = digits();
        if (intDigits == 0)
            FailAt(p, "expected a digit");
        if (intDigits > 1 && mText[intStart] == '0')
            FailAt(intStart, "a number may not start with 0");
        isInteger = true;
        if (p < mText.size() && mText[p] == '.')
        {
            ++p;
            isInteger = false;
            if (digits() == 0)
                FailAt(p, "expected a digit after '.'");
        }
        if (p < mText.size() && (mText[p] == 'e' || mText[p] == 'E'))
        {
            ++p;
            isInteger = false;
            if (p < mText.size() && (mText[p] == '+' || mText[p] == '-'))
                ++p;
            if (digits() == 0)
                FailAt(p, "expected a digit in the exponent");
        }
        return p - start;
    }

    boost::any ParseNumber()
    {
        bool isInteger = false;
        size_t start = mPos;
        size_t length = ScanNumber(isInteger);
        const char* first = mText.data() + start;
        const char* last = first + length;
        std::string literal(first, last);
        mPos = start + length;
        if (isInteger)
        {
            int64_t value = 0;
            auto [end, ec] = std::from_chars(first, last, value);
            if (ec != std::errc() || end != last)
                FailAt(start, "integer " + literal +
                                  " does not fit a signed 64-bit integer (write an unsigned one as "
                                  "{\"$u\": N})");
            return value;
        }
        double value = 0;
        auto [end, ec] = std::from_chars(first, last, value);
        if (ec != std::errc() || end != last)
            FailAt(start, "number " + literal + " is out of the range of a double");
        return value;
    }

    boost::any ParseUnsigned()
    {
        SkipBlanks();
        size_t start = mPos;
        bool isInteger = false;
        if (Peek() != '-' && (Peek() < '0' || Peek() > '9'))
            Fail("{\"$u\": N} needs a non-negative integer N");
        size_t length = ScanNumber(isInteger);
        const char* first = mText.data() + start;
        const char* last = first + length;
        if (!isInteger || *first == '-')
            FailAt(start, "{\"$u\": N} needs a non-negative integer N");
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(first, last, value);
        if (ec != std::errc() || end != last)
            FailAt(start, "integer " + std::string(first, last) + " does not fit an unsigned 64-bit integer");
        mPos = start + length;
        return value;
    }

    boost::any ParseObject(int depth)
    {
        ++mPos; // '{'
        Object object;
        SkipBlanks();
        if (Peek() == '}')
        {
            ++mPos;
            return object;
        }
        for (;;)
        {
            SkipBlanks();
            size_t keyPos = mPos;
            if (Peek() != '"')
                Fail("expected a string as object key");
            std::string key = ParseString();
            Expect(':', "':' after an object key");
            if (key == kUnsignedKey)
            {
                if (!object.empty())
                    FailAt(keyPos,
                           "\"$u\" must be the only key of its object ({\"$u\": N} is an unsigned integer)");
                boost::any value = ParseUnsigned();
                SkipBlanks();
                if (Peek() != '}')
                    Fail("\"$u\" must be the only key of its object ({\"$u\": N} is an unsigned integer)");
                ++mPos;
                return value;
            }
            if (object.count(key))
                FailAt(keyPos, "duplicate key \"" + key + "\"");
            object[key] = MakeValue(ParseValue(depth + 1));
            SkipBlanks();
            if (Peek() == ',')
            {
                ++mPos;
                continue;
            }
            if (Peek() == '}')
            {
                ++mPos;
                return object;
            }
            Fail("expected ',' or '}' in an object");
        }
    }

    boost::any ParseArray(int depth)
    {
        ++mPos; // '['
        Array array;
        SkipBlanks();
        if (Peek() == ']')
        {
            ++mPos;
            return array;
        }
        for (;;)
        {
            array.push_back(MakeValue(ParseValue(depth + 1)));
            SkipBlanks();
            if (Peek() == ',')
            {
                ++mPos;
                continue;
            }
            if (Peek() == ']')
            {
                ++mPos;
                return array;
            }
            Fail("expected ',' or ']' in an array");
        }
    }

    unsigned ParseHex4()
    {
        if (mPos + 4 > mText.size())
            Fail("expected four hexadecimal digits after \\u");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i)
        {
            char c = mText[mPos + i];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= unsigned(c - 'A' + 10);
            else
                FailAt(mPos + i, "expected four hexadecimal digits after \\u");
        }
        mPos += 4;
        return value;
    }

    static void AppendUTF8(std::string& out, unsigned cp)
    {
        if (cp < 0x80)
            out += char(cp);
        else if (cp < 0x800)
        {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        }
        else if (cp < 0x10000)
        {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
        else
        {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    // Length of the well-formed UTF-8 sequence at p, or 0.
    size_t UTF8SequenceLength(size_t p) const
    {
        auto byte = [&](size_t i) { return i < mText.size() ? static_cast<unsigned char>(mText[i]) : 0u; };
        unsigned b0 = byte(p);
        auto cont = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
        if (b0 >= 0xC2 && b0 <= 0xDF)
            return cont(p + 1) ? 2 : 0;
        if (b0 >= 0xE0 && b0 <= 0xEF)
        {
            unsigned b1 = byte(p + 1);
            if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F))
                return 0;
            return cont(p + 1) && cont(p + 2) ? 3 : 0;
        }
        if (b0 >= 0xF0 && b0 <= 0xF4)
        {
            unsigned b1 = byte(p + 1);
            if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F))
                return 0;
            return cont(p + 1) && cont(p + 2) && cont(p + 3) ? 4 : 0;
        }
        return 0;
    }

    std::string ParseString()
    {
        ++mPos; // '"'
        std::string out;
        for (;;)
        {
            if (AtEnd())
                Fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(mText[mPos]);
            if (c == '"')
            {
                ++mPos;
                return out;
            }
            if (c < 0x20)
                Fail("control character in a string (write it as an escape)");
            if (c >= 0x80)
            {
                size_t n = UTF8SequenceLength(mPos);
                if (n == 0)
                    Fail("text is not valid UTF-8");
                out.append(mText, mPos, n);
                mPos += n;
                continue;
            }
            if (c != '\\')
            {
                out += char(c);
                ++mPos;
                continue;
            }
            ++mPos;
            if (AtEnd())
                Fail("unterminated string");
            char e = mText[mPos++];
            switch (e)
            {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
            {
                size_t escapePos = mPos - 2;
                unsigned cp = ParseHex4();
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    FailAt(escapePos, "unpaired surrogate in \\u escape");
                if (cp >= 0xD800 && cp <= 0xDBFF)
                {
                    if (!TakeWord("\\u"))
                        FailAt(escapePos, "unpaired surrogate in \\u escape");
                    unsigned low = ParseHex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        FailAt(escapePos, "unpaired surrogate in \\u escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUTF8(out, cp);
                break;
            }
            default:
                FailAt(mPos - 2, std::string("unknown escape \\") + e);
            }
        }
    }

    const std::string& mText;
    size_t mPos = 0;
};

void Quote(std::string& out, const std::string& s)
{
    out += '"';
    for (char c : s)
    {
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
            {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
                out += buf;
            }
            else
                out += c;
        }
    }
    out += '"';
}

void FormatDouble(std::string& out, double d)
{
    if (std::isnan(d))
    {
        out += "NaN";
        return;
    }
    if (std::isinf(d))
    {
        out += d < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string text(buf, ec == std::errc() ? end : buf);
    // Keep it a double when read back.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    out += text;
}

void Format(std::string& out, const boost::any& v)
{
    if (v.empty())
        out += "null";
    else if (auto* d = boost::any_cast<double>(&v))
        FormatDouble(out, *d);
    else if (auto* b = boost::any_cast<bool>(&v))
        out += *b ? "true" : "false";
    else if (auto* i = boost::any_cast<int64_t>(&v))
        out += std::to_string(*i);
    else if (auto* u = boost::any_cast<uint64_t>(&v))
        out += "{\"$u\":" + std::to_string(*u) + "}";
    else if (auto* s = boost::any_cast<std::string>(&v))
        Quote(out, *s);
    else if (auto* o = boost::any_cast<Object>(&v))
    {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : *o)
        {
            if (!first)
                out += ',';
            first = false;
            Quote(out, key);
            out += ':';
            Format(out, item ? *item : boost::any());
        }
        out += '}';
    }
    else if (auto* a = boost::any_cast<Array>(&v))
    {
        out += '[';
        for (size_t n = 0; n < a->size(); ++n)
        {
            if (n)
                out += ',';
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
    return Parser(text).ParseDocument();
}

std::string FormatJson(const boost::any& value)
{
    std::string out;
    Format(out, value);
    return out;
}
} // namespace KestrelClient
