/*
 * Checks how BinaryData behaves as a value: what it holds when built from bytes, from null or with
 * size zero, when two values are equal, and how copies, assignments and swaps treat the block.
 * Comparing GetData() pointers shows whether a block is shared or moved rather than duplicated.
 * Tests that look at reports create a RecordingErrorManager first, because it keeps only what is
 * reported while it is installed.
 */
#include "Loomcraft/BinaryData.h"
#include "RecordingErrorManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using LC::BinaryData;

namespace
{
// The vector dies on return, so the result must hold its own copy. The lists passed here are
// non-empty; an empty one could give a non-null data() with size zero, which is reported as a
// contract violation.
BinaryData Bytes(std::vector<unsigned char> bytes)
{
    return BinaryData(bytes.data(), bytes.size());
}
} // namespace

TEST(BinaryDataConstruction, CopiesTheGivenBytes)
{
    unsigned char source[] = {1, 2, 3, 0, 255};
    BinaryData data(source, sizeof source);
    source[0] = 99; // the value owns its own copy
    ASSERT_EQ(data.GetSize(), 5u);
    ASSERT_NE(data.GetData(), nullptr);
    EXPECT_EQ(std::vector<unsigned char>(data.GetData(), data.GetData() + 5),
              (std::vector<unsigned char>{1, 2, 3, 0, 255}));
}

TEST(BinaryDataConstruction, NullDataIsEmptyWithoutAnyReport)
{
    RecordingErrorManager manager;
    // Null decides the outcome whatever the size: even a claimed 1000 bytes must not be read.
    for (size_t size : {size_t(0), size_t(1), size_t(1000)})
    {
        BinaryData data(nullptr, size);
        EXPECT_EQ(data.GetSize(), 0u);
        EXPECT_EQ(data.GetData(), nullptr);
    }
    BinaryData defaulted;
    EXPECT_TRUE(defaulted.IsEmpty());
    EXPECT_EQ(defaulted.GetData(), nullptr);
    EXPECT_TRUE(manager.reports.empty());
}

TEST(BinaryDataConstruction, DataWithSizeZeroReportsTheInputContractAndIsEmpty)
{
    RecordingErrorManager manager;
    const unsigned char byte = 7;
    // A valid pointer with size zero differs from null: the value is just as empty, but exactly
    // one report is made.
    BinaryData data(&byte, 0);
    EXPECT_TRUE(data.IsEmpty());
    EXPECT_EQ(data.GetData(), nullptr);
    ASSERT_EQ(manager.reports.size(), 1u);
    EXPECT_EQ(manager.reports[0].level, 0);
    EXPECT_EQ(manager.reports[0].message, kInputContractMessage);
    EXPECT_EQ(manager.reports[0].number1, 105u);
    EXPECT_EQ(manager.reports[0].number2, 25);
}

TEST(BinaryDataEquality, EqualSizesAndBytes)
{
    const struct
    {
        BinaryData a;
        BinaryData b;
        bool equal;
    } cases[] = {
        {BinaryData(), BinaryData(), true},
        {BinaryData(), BinaryData(nullptr, 4), true},
        {BinaryData(), Bytes({0}), false}, // empty is not one zero byte
        {Bytes({0}), Bytes({0}), true},
        {Bytes({0}), Bytes({0, 0}), false},
        {Bytes({1, 2, 3}), Bytes({1, 2, 3}), true},
        {Bytes({1, 2, 3}), Bytes({1, 2, 4}), false},
        {Bytes({1, 2, 3}), Bytes({1, 2}), false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.GetSize() << " vs " << c.b.GetSize();
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(BinaryDataSharing, CopiesShareOneBlockAndAssignmentKeepsIt)
{
    BinaryData original = Bytes({4, 5, 6});
    BinaryData copy(original);
    EXPECT_TRUE(copy.SharesBlockWith(original));
    EXPECT_EQ(copy.GetData(), original.GetData());
    EXPECT_EQ(copy, original);

    const unsigned char* block = original.GetData();
    // Assignment to itself through a reference must not release the block before taking it again.
    BinaryData& self = original;
    original = self;
    EXPECT_EQ(original.GetData(), block);
    EXPECT_EQ(original.GetSize(), 3u);

    BinaryData other = Bytes({9});
    other = original;
    EXPECT_TRUE(other.SharesBlockWith(original));

    // The block outlives the value it was made in.
    BinaryData survivor;
    {
        BinaryData temporary = Bytes({1, 1, 2, 3, 5});
        survivor = temporary;
    }
    EXPECT_EQ(survivor, Bytes({1, 1, 2, 3, 5}));
}

TEST(BinaryDataSharing, SwapExchangesTheBlocks)
{
    BinaryData a = Bytes({1});
    BinaryData b = Bytes({2, 3});
    const unsigned char* blockA = a.GetData();
    const unsigned char* blockB = b.GetData();
    std::swap(a, b);
    EXPECT_EQ(a.GetData(), blockB);
    EXPECT_EQ(b.GetData(), blockA);
    using std::swap;
    // The unqualified call can also find an overload declared beside the type, so both ways of
    // swapping are covered. This second swap puts each block back.
    swap(a, b);
    EXPECT_EQ(a.GetData(), blockA);
    EXPECT_EQ(b, Bytes({2, 3}));
}
