/*
 * Checks the handle and pointer calls of the memory manager: sizes, cleared memory, copies,
 * refusals and overlapping moves. Calls that return no result code report through MemError, so a
 * test reads it straight after the call in question, before another call can set it anew. Handles
 * are followed through their master pointer each time, and the blocks a test makes are disposed of
 * by the test itself.
 */
#include "QuickTime/MacMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(MemoryManager, NewHandleClearIsZeroedAndSized)
{
    Handle h = NewHandleClear(16);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(MemError(), noErr);
    EXPECT_EQ(GetHandleSize(h), 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ((*h)[i], 0);
    DisposeHandle(h);
    EXPECT_EQ(MemError(), noErr);
}

TEST(MemoryManager, SetHandleSizeKeepsContentsAndClearsGrowth)
{
    Handle h = NewHandle(4);
    ASSERT_NE(h, nullptr);
    std::memcpy(*h, "abcd", 4);
    // Resizing may move the block, so the contents are read through *h again and not through a
    // pointer saved earlier.
    SetHandleSize(h, 10);
    ASSERT_EQ(MemError(), noErr);
    EXPECT_EQ(GetHandleSize(h), 10);
    EXPECT_EQ(std::string(*h, 4), "abcd");
    for (int i = 4; i < 10; ++i)
        EXPECT_EQ((*h)[i], 0);
    SetHandleSize(h, 2);
    EXPECT_EQ(GetHandleSize(h), 2);
    EXPECT_EQ(std::string(*h, 2), "ab");
    DisposeHandle(h);
}

TEST(MemoryManager, ForeignStaleAndNullHandlesAreRefusedWithErrors)
{
    Handle h = NewHandle(8);
    DisposeHandle(h);
    // h keeps its old value after disposal, and the calls must recognise it as stale.
    EXPECT_EQ(GetHandleSize(h), 0);
    EXPECT_EQ(MemError(), memWZErr);
    DisposeHandle(h);
    EXPECT_EQ(MemError(), memWZErr);
    SetHandleSize(h, 4);
    EXPECT_EQ(MemError(), memWZErr);

    char block[8] = {};
    // The address of this variable has the shape of a handle, but no memory manager call made it.
    char* master = block;
    GetHandleSize(&master);
    EXPECT_EQ(MemError(), memWZErr);

    EXPECT_EQ(GetHandleSize(nullptr), 0);
    EXPECT_EQ(MemError(), nilHandleErr);
}

TEST(MemoryManager, ImpossibleSizesReportMemFull)
{
    EXPECT_EQ(NewHandle(-1), nullptr);
    EXPECT_EQ(MemError(), memFullErr);
    Handle h = NewHandle(1);
    SetHandleSize(h, -5);
    EXPECT_EQ(MemError(), memFullErr);
    EXPECT_EQ(GetHandleSize(h), 1);
    DisposeHandle(h);
    EXPECT_EQ(NewPtr(-1), nullptr);
    EXPECT_EQ(MemError(), memFullErr);
}

TEST(MemoryManager, PtrToHandCopiesBytes)
{
    const char bytes[] = {1, 2, 3, 4, 5};
    Handle h = nullptr;
    ASSERT_EQ(PtrToHand(bytes, &h, 5), noErr);
    ASSERT_EQ(GetHandleSize(h), 5);
    EXPECT_EQ(std::memcmp(*h, bytes, 5), 0);
    // HandToHand overwrites the handle it is given with the duplicate, so it works on a second
    // variable and h still names the first block.
    Handle copy = h;
    ASSERT_EQ(HandToHand(&copy), noErr);
    EXPECT_NE(copy, h);
    EXPECT_EQ(std::memcmp(*copy, bytes, 5), 0);
    DisposeHandle(copy);
    DisposeHandle(h);
    EXPECT_EQ(PtrToHand(nullptr, &h, 3), paramErr);
}

TEST(MemoryManager, PointersKnowTheirSize)
{
    Ptr p = NewPtrClear(12);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(GetPtrSize(p), 12);
    EXPECT_EQ(p[11], 0);
    DisposePtr(p);
    EXPECT_EQ(GetPtrSize(p), 0);
    EXPECT_EQ(MemError(), memWZErr);
    EXPECT_EQ(GetPtrSize(nullptr), 0);
    EXPECT_EQ(MemError(), nilHandleErr);
}

TEST(MemoryManager, BlockMoveHandlesOverlap)
{
    char text[] = "abcdefgh";
    // The source comes first, unlike in memmove. A plain forward copy would reread bytes it had
    // just written and give abababah.
    BlockMove(text, text + 2, 5);
    EXPECT_EQ(std::string(text), "ababcdeh");
    BlockMove(text + 2, text, 4);
    EXPECT_EQ(std::string(text), "abcdcdeh");
}
