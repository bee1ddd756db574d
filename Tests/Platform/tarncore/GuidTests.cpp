#include "tarncore/Guid.h"

#include <gtest/gtest.h>
#include <set>

using tarncore::utility::Guid;

TEST(Guid, TextFormIsLowerCase36CharactersAndReadsBack)
{
    Guid g = Guid::CreateUnique();
    std::string text = g.AsUTF8String();
    ASSERT_EQ(text.size(), 36u);
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(text[i], '-');
        else
            EXPECT_TRUE((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')) << text;
    }
    Guid back;
    ASSERT_TRUE(Guid::StringToGUID(text, back));
    EXPECT_EQ(back, g);
}

TEST(Guid, UniqueIdentifiersDiffer)
{
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i)
        seen.insert(Guid::CreateUnique().AsUTF8String());
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Guid, ReadsUpperCaseAndKeepsByteOrder)
{
    Guid g;
    ASSERT_TRUE(Guid::StringToGUID("00112233-4455-6677-8899-AABBCCDDEEFF", g));
    EXPECT_EQ(g.Bytes()[0], 0x00);
    EXPECT_EQ(g.Bytes()[3], 0x33);
    EXPECT_EQ(g.Bytes()[15], 0xFF);
    EXPECT_EQ(g.AsUTF8String(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Guid, RejectsMalformedText)
{
    const char* cases[] = {
        "",
        "00112233-4455-6677-8899-aabbccddeef",   // 35 characters
        "00112233-4455-6677-8899-aabbccddeeff0", // 37 characters
        "{0112233-4455-6677-8899-aabbccddeeff",
        "00112233x4455-6677-8899-aabbccddeeff",
        "0011223-34455-6677-8899-aabbccddeeff",  // hyphen in the wrong place
        "00112233-4455-6677-8899-aabbccddeefg",
        "00112233-4455-6677-8899-aabbccdd eeff",
    };
    for (const char* text : cases)
    {
        Guid g;
        EXPECT_FALSE(Guid::StringToGUID(std::string_view(text), g)) << text;
    }
}

TEST(Guid, NeverReadsPastTheGivenLengthOrANul)
{
    // The text is valid, but only 20 characters of it are given.
    std::string full = "00112233-4455-6677-8899-aabbccddeeff";
    Guid g;
    EXPECT_FALSE(Guid::StringToGUID(full.data(), 20, g));
    std::string withNul = full;
    withNul[30] = '\0';
    EXPECT_FALSE(Guid::StringToGUID(withNul.data(), 36, g));
}

TEST(Guid, OrdersByLittleEndianSignedHalves)
{
    Guid low, high;
    // Byte 7 is the most significant byte of the first half: 0x80 there makes the half negative.
    ASSERT_TRUE(Guid::StringToGUID("00000000-0000-0080-0000-000000000000", low));
    ASSERT_TRUE(Guid::StringToGUID("01000000-0000-0000-0000-000000000000", high));
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_FALSE(low < low);
}
