/*
 * Pins down how StringTokenizer cuts a string at separators and what it answers when nothing is
 * left.
 */
#include "quicktime/StringTokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
std::vector<std::u16string> Tokens(const std::u16string& text, const std::u16string& separators)
{
    KestrelServer::StringTokenizer tokenizer(text, separators);
    std::vector<std::u16string> tokens;
    while (tokenizer.HasMoreTokens())
        tokens.push_back(tokenizer.NextToken());
    return tokens;
}
} // namespace

TEST(StringTokenizer, SplitsAtSeparatorsAndCollapsesRepeats)
{
    struct Case
    {
        std::u16string text;
        std::vector<std::u16string> expected;
    };
    // A run of separators counts as one, so "a,b,,,c" gives three tokens. A leading separator does
    // give an empty first token, while a trailing one adds nothing.
    const Case cases[] = {
        {u"mov", {u"mov"}},
        {u"mp4,m4v", {u"mp4", u"m4v"}},
        {u"mp4,,m4v", {u"mp4", u"m4v"}},
        {u",mp4", {u"", u"mp4"}},
        {u"mp4,", {u"mp4"}},
        {u"a,b,,,c", {u"a", u"b", u"c"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tokens(c.text, u","), c.expected);
}

TEST(StringTokenizer, AnswersEmptyOnceUsedUp)
{
    std::u16string text = u"video/mp4";
    KestrelServer::StringTokenizer tokenizer(text, u"/");
    EXPECT_EQ(tokenizer.NextToken(), u"video");
    EXPECT_EQ(tokenizer.NextToken(), u"mp4");
    EXPECT_FALSE(tokenizer.HasMoreTokens());
    // An empty answer alone doesn't mark the end, because ",mp4" starts with an empty token; loops
    // have to ask HasMoreTokens.
    EXPECT_EQ(tokenizer.NextToken(), u"");
}
