#include "tarncore/Strings.h"

#include <gtest/gtest.h>

using namespace tarncore::utility;

TEST(Strings, UTF8AndUTF16RoundTrip)
{
    const std::string cases[] = {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC 20", "\xF0\x9F\x8E\xAC clapper"};
    for (const auto& text : cases)
    {
        bool error = true;
        UTF16String wide = UTF8to16(text, &error);
        EXPECT_FALSE(error) << text;
        EXPECT_EQ(UTF16to8(wide), text);
    }
    EXPECT_EQ(UTF8to16("\xF0\x9F\x8E\xAC").size(), 2u); // a surrogate pair
}

TEST(Strings, IllFormedUTF8BecomesReplacementCharacters)
{
    const std::string cases[] = {"\xC3", "\x80", "\xC0\xAF", "\xED\xA0\x80", "ab\xFF"};
    for (const auto& text : cases)
    {
        bool error = false;
        UTF16String wide = UTF8to16(text, &error);
        EXPECT_TRUE(error);
        EXPECT_NE(wide.find(char16_t(0xFFFD)), UTF16String::npos);
    }
}

TEST(Strings, LoneSurrogateIsWrittenAsReplacementCharacter)
{
    UTF16String wide = {char16_t(0xD800), u'a'};
    EXPECT_EQ(UTF16to8(wide), "\xEF\xBF\xBD" "a");
}
