#include "kestrel-client/Replies.h"

#include "kestrel-client/JsonValue.h"

#include <cstdio>
#include <utility>

namespace KestrelClient
{
using tarncore::serialization::Array;
using tarncore::serialization::GetVariantInObject;
using tarncore::serialization::Object;

namespace
{
// The code with its meaning from the table, when it has one.
template <size_t N>
std::string DescribeCode(int64_t code, const std::pair<int64_t, const char*> (&meanings)[N])
{
    for (const auto& [value, text] : meanings)
        if (value == code)
            return std::to_string(code) + " (" + text + ")";
    return std::to_string(code);
}
} // namespace

int64_t IntegerKey(const Object& record, const std::string& key)
{
    auto value = GetVariantInObject(record, key.c_str());
    if (!value)
        return 0;
    if (auto* i = boost::any_cast<int64_t>(value.get()))
        return *i;
    if (auto* u = boost::any_cast<uint64_t>(value.get()))
        return static_cast<int64_t>(*u);
    if (auto* d = boost::any_cast<double>(value.get()))
        return static_cast<int64_t>(*d);
    return 0;
}
bool BoolKey(const Object& record, const std::string& key)
{
    auto value = GetVariantInObject(record, key.c_str());
    auto* b = value ? boost::any_cast<bool>(value.get()) : nullptr;
    return b && *b;
}
std::string StringKey(const Object& record, const std::string& key)
{
    auto value = GetVariantInObject(record, key.c_str());
    auto* text = value ? boost::any_cast<std::string>(value.get()) : nullptr;
    return text ? *text : std::string();
}
std::vector<int64_t> IntegersKey(const Object& record, const std::string& key)
{
    std::vector<int64_t> items;
    auto value = GetVariantInObject(record, key.c_str());
    if (auto* array = value ? boost::any_cast<Array>(value.get()) : nullptr)
        for (const auto& item : *array)
            if (item)
            {
                if (auto* i = boost::any_cast<int64_t>(item.get()))
                    items.push_back(*i);
                else if (auto* u = boost::any_cast<uint64_t>(item.get()))
                    items.push_back(static_cast<int64_t>(*u));
            }
    return items;
}

// 'avc1', with unprintable bytes as \xNN.
std::string FourCCText(int64_t code)
{
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        auto c = static_cast<unsigned char>((static_cast<uint64_t>(code) >> shift) & 0xff);
        if (c >= 0x20 && c < 0x7f)
            text.push_back(static_cast<char>(c));
        else
        {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            text += escaped;
        }
    }
    return text + "'";
}

std::string DescribeError(const boost::any& error)
{
    auto* pair = boost::any_cast<Array>(&error);
    if (pair && pair->size() == 2 && (*pair)[0] && (*pair)[1])
    {
        const boost::any& code = *(*pair)[0];
        const boost::any& text = *(*pair)[1];
        std::string codeText;
        if (auto* i = boost::any_cast<int64_t>(&code))
            codeText = std::to_string(*i);
        else if (auto* u = boost::any_cast<uint64_t>(&code))
            codeText = std::to_string(*u);
        if (!codeText.empty() && boost::any_cast<std::string>(&text))
            return "error " + codeText + ": " + boost::any_cast<std::string>(text);
    }
    return "error: " + FormatJson(error);
}

// What an import result code of OpenMovieFromFile means, for a person.
std::string DescribeImportResult(int64_t code)
{
    static const std::pair<int64_t, const char*> kMeanings[] = {
        {2, "the file is damaged or cannot be read"},
        {6, "its movie box is damaged and it has no sound"},
        {9, "there is no codec for its media"},
        {10, "the file, or media it refers to, cannot be found"},
    };
    return DescribeCode(code, kMeanings);
}

// What an export result code means, for a person.
std::string DescribeExportResult(int64_t code)
{
    static const std::pair<int64_t, const char*> kMeanings[] = {
        {0, "no failure"},
        {3, "a frame could not be converted or encoded, or a media edit failed"},
        {4, "the disk is full or writing failed"},
        {6, "a block did not arrive in time, or the sound or the movie could not be written"},
        {11, "the movie file could not be created"},
        {19, "the video track or the video compressor could not be set up"},
    };
    return DescribeCode(code, kMeanings);
}

// What a GetMovieVideo answer other than 0 means.
std::string DescribeFrameResult(int64_t code)
{
    static const std::pair<int64_t, const char*> kMeanings[] = {
        {-1, "the movie is quiet"},
        {4, "no frame of that format and size could be made"},
        {5, "the stored sample could not be read or decoded"},
    };
    return DescribeCode(code, kMeanings);
}

} // namespace KestrelClient
