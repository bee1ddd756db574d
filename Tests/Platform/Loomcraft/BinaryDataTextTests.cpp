/*
 * Pins down the padded Base64 text form of BinaryData in both directions. Encoding and decoding
 * return 0 on success and fill an output argument; a refusal is a negative code that names its
 * reason. Fixed pairs come first, then malformed text, then random blocks taken through both
 * calls. The first two tests give the target earlier contents, to show that success replaces them
 * and refusal keeps them.
 */
#include "Loomcraft/BinaryData.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using LC::BinaryData;

namespace
{
// An empty vector may still hand out a non-null data(), and the constructor reports a non-null
// pointer with size zero, so empty input takes the default constructor.
BinaryData Bytes(const std::vector<unsigned char>& bytes)
{
    return bytes.empty() ? BinaryData() : BinaryData(bytes.data(), bytes.size());
}
std::vector<unsigned char> Contents(const BinaryData& data)
{
    return data.IsEmpty() ? std::vector<unsigned char>()
                          : std::vector<unsigned char>(data.GetData(), data.GetData() + data.GetSize());
}
} // namespace

TEST(BinaryDataText, KnownVectorsBothWays)
{
    const struct
    {
        const char* text;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"", {}},
        {"AA==", {0x00}},
        {"AAE=", {0x00, 0x01}},
        {"AAEC", {0x00, 0x01, 0x02}},
        {"//4=", {0xFF, 0xFE}},
        {"Zm9vYmFy", {'f', 'o', 'o', 'b', 'a', 'r'}},
        {"Zm9vYg==", {'f', 'o', 'o', 'b'}},
        {"+/+/", {0xFB, 0xFF, 0xBF}},
    };
    for (const auto& c : cases)
    {
        // Old contents show that encoding replaces the string instead of appending to it.
        std::string text = "previous";
        ASSERT_EQ(LC::EncodeBinaryDataToUTF8String(Bytes(c.bytes), text), 0);
        EXPECT_EQ(text, c.text);

        BinaryData decoded = Bytes({0xAA});
        ASSERT_EQ(LC::DecodeBinaryDataFromUTF8String(c.text, decoded), 0) << c.text;
        EXPECT_EQ(Contents(decoded), c.bytes) << c.text;
    }
}

TEST(BinaryDataText, MalformedTextIsRefusedAndLeavesTheTargetAlone)
{
    // The length is judged first: the ten characters with a line break inside give BadLength, not
    // BadCharacter. In "AB==" the B stands for 000001; two of its bits finish the byte and the
    // remaining 0001 is not zero, hence BadPadding.
    const struct
    {
        std::string text;
        int result;
    } cases[] = {
        {"A", LC::kBinaryDataText_BadLength},
        {"AA=", LC::kBinaryDataText_BadLength},
        {"AAAAA", LC::kBinaryDataText_BadLength},
        {"A===", LC::kBinaryDataText_BadPadding},
        {"====", LC::kBinaryDataText_BadPadding},
        {"AA==AA==", LC::kBinaryDataText_BadCharacter},
        {"A=AA", LC::kBinaryDataText_BadCharacter},
        {"AB==", LC::kBinaryDataText_BadPadding}, // bits under the padding
        {"AAB=", LC::kBinaryDataText_BadPadding},
        {" AAA", LC::kBinaryDataText_BadCharacter},
        {"AAA\n", LC::kBinaryDataText_BadCharacter},
        {"AA-_", LC::kBinaryDataText_BadCharacter}, // the URL alphabet is not ours
        {std::string("AA\0A", 4), LC::kBinaryDataText_BadCharacter},
        {"AAAA\r\nAAAA", LC::kBinaryDataText_BadLength},
        {"\xC3\xA9\xC3\xA9", LC::kBinaryDataText_BadCharacter},
    };
    for (const auto& c : cases)
    {
        BinaryData target = Bytes({1, 2, 3});
        const int result = LC::DecodeBinaryDataFromUTF8String(c.text, target);
        EXPECT_LT(result, 0) << c.text;
        EXPECT_EQ(result, c.result) << c.text;
        EXPECT_EQ(Contents(target), (std::vector<unsigned char>{1, 2, 3})) << c.text;
    }
}

TEST(BinaryDataText, RandomBlocksOfManySizesSurviveTheRoundTrip)
{
    std::mt19937 random(20240611);
    std::vector<size_t> sizes;
    // These sizes meet each remainder modulo 3 many times, so no padding, one sign and two signs
    // all occur.
    for (size_t s = 0; s <= 70; ++s)
        sizes.push_back(s);
    for (size_t s : {255, 256, 257, 1000, 4095, 4096, 65537, 1 << 20})
        sizes.push_back(s);
    for (size_t size : sizes)
    {
        std::vector<unsigned char> bytes(size);
        for (auto& b : bytes)
            b = static_cast<unsigned char>(random());
        const BinaryData original = Bytes(bytes);
        std::string text;
        ASSERT_EQ(LC::EncodeBinaryDataToUTF8String(original, text), 0);
        // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8.
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        BinaryData decoded;
        ASSERT_EQ(LC::DecodeBinaryDataFromUTF8String(text, decoded), 0) << size;
        EXPECT_EQ(decoded, original) << size;
    }
}
