/*
 * Checks the atom container calls, both through their results and through the raw bytes they leave
 * in the handle. A container is one flat block: a 12-byte header, a 20-byte root atom and then the
 * children, each with its own 20-byte header before its data or its children. An atom is named by
 * its byte offset in that block, so the first child sits at 32, and a change of size can shift the
 * atoms behind it. The tests build a small container, change or damage it, and then look atoms up
 * again by type, index or id.
 */
#include "QuickTime/MacMemory.h"
#include "QuickTime/QTAtoms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr QTAtomType kText = QTAtomType(FOUR_CHAR_CODE("text"));
constexpr QTAtomType kList = QTAtomType(FOUR_CHAR_CODE("list"));

std::vector<uint8_t> Bytes(Handle h)
{
    auto* p = reinterpret_cast<uint8_t*>(*h);
    return std::vector<uint8_t>(p, p + GetHandleSize(h));
}

// The copy call sizes the handle to the atom's data, so the length comes from the handle and the
// data needs no terminating zero.
std::string DataOf(QTAtomContainer c, QTAtom atom)
{
    Handle h = NewHandle(0);
    EXPECT_EQ(QTCopyAtomDataToHandle(c, atom, h), noErr);
    std::string text(*h, size_t(GetHandleSize(h)));
    DisposeHandle(h);
    return text;
}

// Owns a container for the length of a scope, so it is disposed of even when an ASSERT leaves the
// test early. The constructor uses EXPECT because ASSERT cannot be used in one.
struct Container
{
    Container() { EXPECT_EQ(QTNewAtomContainer(&c), noErr); }
    ~Container() { QTDisposeAtomContainer(c); }
    QTAtomContainer c = nullptr;
};
} // namespace

TEST(AtomContainer, LaysOutHeaderRootAndLeafInQuickTimeByteOrder)
{
    Container box;
    ASSERT_EQ(Bytes(box.c),
              (std::vector<uint8_t>{0, 0, 0, 0,  0,   0,   0,   0,   0, 0, 0, 0, // container header
                                    0, 0, 0, 20, 's', 'e', 'a', 'n', 0, 0, 0, 1, // root
                                    0, 0, 0, 0,  0,   0,   0,   0}));
    // The leaf takes 20 header bytes and 2 data bytes, giving size 22, and the root grows from 20
    // to 42. Sizes, ids and counts are stored big-endian.
    ASSERT_EQ(QTInsertChild(box.c, kParentAtomIsContainer, kText, 7, 0, 2, "hi", nullptr), noErr);
    EXPECT_EQ(Bytes(box.c), (std::vector<uint8_t>{0, 0, 0, 0,  0,   0,   0,   0,   0,   0,   0,
                                                  0, 0, 0, 0,  42,  's', 'e', 'a', 'n', 0,   0,
                                                  0, 1, 0, 0,  0,   1,   0,   0,   0,   0, // root: one child
                                                  0, 0, 0, 22, 't', 'e', 'x', 't', 0,   0,   0,
                                                  7, 0, 0, 0,  0,   0,   0,   0,   0,   'h', 'i'}));
}

TEST(AtomContainer, FindsChildrenByIndexAndIdAmongOtherTypes)
{
    Container box;
    // Text and list atoms alternate, so positions within a type differ from positions overall:
    // "two" is the third child but the second text atom.
    for (const char* word : {"one", "two", "three"})
    {
        ASSERT_EQ(
            QTInsertChild(box.c, kParentAtomIsContainer, kText, 0, 0, long(std::strlen(word)), word, nullptr),
            noErr);
        ASSERT_EQ(QTInsertChild(box.c, kParentAtomIsContainer, kList, 0, 0, 0, nullptr, nullptr), noErr);
    }
    EXPECT_EQ(QTCountChildren(box.c, kParentAtomIsContainer), 6);
    EXPECT_EQ(QTCountChildrenOfType(box.c, kParentAtomIsContainer, kText), 3);
    QTAtomID id = 0;
    QTAtom second = QTFindChildByIndex(box.c, kParentAtomIsContainer, kText, 2, &id);
    ASSERT_NE(second, 0);
    EXPECT_EQ(id, 2); // ids given in order when 0 is asked for
    EXPECT_EQ(DataOf(box.c, second), "two");
    short index = 0;
    QTAtom third = QTFindChildByID(box.c, kParentAtomIsContainer, kText, 3, &index);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(DataOf(box.c, third), "three");
    // Indexes start at 1, so both 0 and one past the last of three find nothing, which is reported
    // as offset 0.
    EXPECT_EQ(QTFindChildByIndex(box.c, kParentAtomIsContainer, kText, 4, nullptr), 0);
    EXPECT_EQ(QTFindChildByIndex(box.c, kParentAtomIsContainer, kText, 0, nullptr), 0);
    // Id 2 already belongs to "two", and a type and id pair may occur only once under a parent.
    EXPECT_EQ(QTInsertChild(box.c, kParentAtomIsContainer, kText, 2, 0, 0, nullptr, nullptr),
              duplicateAtomTypeAndIDErr);
}

TEST(AtomContainer, NestedChildrenGrowEveryAncestor)
{
    Container box;
    QTAtom list = 0;
    ASSERT_EQ(QTInsertChild(box.c, kParentAtomIsContainer, kList, 1, 0, 0, nullptr, &list), noErr);
    QTAtom leaf = 0;
    ASSERT_EQ(QTInsertChild(box.c, list, kText, 1, 0, 5, "inner", &leaf), noErr);
    EXPECT_EQ(DataOf(box.c, leaf), "inner");
    EXPECT_EQ(QTCountChildren(box.c, kParentAtomIsContainer), 1);
    list = QTFindChildByIndex(box.c, kParentAtomIsContainer, kList, 1, nullptr);
    EXPECT_EQ(QTCountChildrenOfType(box.c, list, kText), 1);
    // A parent is not a leaf: it has no data of its own.
    Handle h = NewHandle(0);
    EXPECT_EQ(QTCopyAtomDataToHandle(box.c, list, h), notLeafAtomErr);
    DisposeHandle(h);
    // Leaves holding data take no children.
    EXPECT_EQ(QTInsertChild(box.c, leaf, kText, 1, 0, 0, nullptr, nullptr), notLeafAtomErr);
    // Container header, root, list, and a leaf of 20 header bytes plus the 5 of "inner": 77 bytes
    // in all.
    EXPECT_EQ(GetHandleSize(box.c), 12 + 20 + 20 + 25);
}

TEST(AtomContainer, SetAtomDataGrowsAndShrinksInPlace)
{
    Container box;
    QTAtom first = 0;
    ASSERT_EQ(QTInsertChild(box.c, kParentAtomIsContainer, kText, 1, 0, 3, "abc", &first), noErr);
    ASSERT_EQ(QTInsertChild(box.c, kParentAtomIsContainer, kText, 2, 0, 3, "xyz", nullptr), noErr);
    // Growing the first atom from 3 to 8 bytes moves the second from offset 55 to 60. That is why
    // the atoms are found again by id before they are read.
    ASSERT_EQ(QTSetAtomData(box.c, first, 8, "abcdefgh"), noErr);
    EXPECT_EQ(DataOf(box.c, QTFindChildByID(box.c, 0, kText, 1, nullptr)), "abcdefgh");
    EXPECT_EQ(DataOf(box.c, QTFindChildByID(box.c, 0, kText, 2, nullptr)), "xyz");
    ASSERT_EQ(QTSetAtomData(box.c, QTFindChildByID(box.c, 0, kText, 1, nullptr), 1, "Q"), noErr);
    EXPECT_EQ(DataOf(box.c, QTFindChildByID(box.c, 0, kText, 1, nullptr)), "Q");
    EXPECT_EQ(DataOf(box.c, QTFindChildByID(box.c, 0, kText, 2, nullptr)), "xyz");
    // After shrinking, the first atom is 20 + 1 bytes and the second is still 20 + 3.
    EXPECT_EQ(GetHandleSize(box.c), 12 + 20 + 21 + 23);
}

TEST(AtomContainer, DamagedContainersAndStrayOffsetsAreRefused)
{
    struct Case
    {
        const char* what;
        long offset; // byte to damage
        uint8_t value;
    };
    // Each row spoils one byte of a sound 54-byte container. Offset 15 is the low byte of the root
    // size (42), 16 the start of the root type, 27 the low byte of the child count, and 35 the low
    // byte of the child size (22). So 200 overruns the handle, 90 overruns the root, and 3 is less
    // than the 20-byte header.
    const Case cases[] = {
        {"root size larger than the handle", 15, 200},
        {"root of another type", 16, 'X'},
        {"child count larger than the children", 27, 5},
        {"child size past its parent", 35, 90},
        {"child size below a header", 35, 3},
    };
    for (const Case& c : cases)
    {
        Container box;
        ASSERT_EQ(QTInsertChild(box.c, 0, kText, 1, 0, 2, "ok", nullptr), noErr);
        (*box.c)[c.offset] = char(c.value);
        // Lookups have no error code to return, so they report a damaged container as having no
        // such child; only the insertion names the error.
        EXPECT_EQ(QTCountChildrenOfType(box.c, 0, kText), 0) << c.what;
        EXPECT_EQ(QTFindChildByIndex(box.c, 0, kText, 1, nullptr), 0) << c.what;
        EXPECT_EQ(QTInsertChild(box.c, 0, kText, 2, 0, 0, nullptr, nullptr), invalidAtomContainerErr)
            << c.what;
    }

    Container box;
    ASSERT_EQ(QTInsertChild(box.c, 0, kText, 1, 0, 2, "ok", nullptr), noErr);
    Handle h = NewHandle(0);
    EXPECT_EQ(QTCopyAtomDataToHandle(box.c, 33, h), invalidAtomErr); // inside an atom, not its start
    EXPECT_EQ(QTCopyAtomDataToHandle(box.c, 100000, h), invalidAtomErr);
    EXPECT_EQ(QTCopyAtomDataToHandle(box.c, 0, h), invalidAtomErr);
    EXPECT_EQ(QTCopyAtomDataToHandle(h, 32, h), invalidAtomContainerErr);
    DisposeHandle(h);

    // Three bytes cannot even hold the container header, and the count must still come back as 0.
    Handle tiny = NewHandle(3);
    EXPECT_EQ(QTCountChildren(tiny, 0), 0);
    DisposeHandle(tiny);
}
