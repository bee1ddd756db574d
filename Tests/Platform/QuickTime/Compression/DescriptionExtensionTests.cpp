// Writing image description extensions in place: appending grows idSize, removal by type and 1-based index,
// and the walk over the types; the reading side (GetImageDescriptionExtension) sees every change.
#include "QuickTime/ICMCompression.h"
#include "QuickTime/MacMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// The parameter type takes only literals of exactly four characters plus the terminator. The
// result is a long because the extension calls and the walk pass types as long.
constexpr long T(const char (&t)[5])
{
    return long(FOUR_CHAR_CODE(t));
}

// Makes a description with no extensions: idSize equals the handle's size, so the first appended
// atom starts right after the fixed fields. The caller disposes the handle.
ImageDescriptionHandle NewDescription()
{
    auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(kImageDescriptionStoredSize));
    (*desc)->idSize = int32_t(kImageDescriptionStoredSize);
    (*desc)->cType = FOUR_CHAR_CODE("apcn");
    return desc;
}

// The temporary handle is disposed after the call, so a later Get has to find the bytes in the
// description itself. A failed ASSERT leaves only this helper, not the calling test.
void Add(ImageDescriptionHandle desc, long type, const std::string& data)
{
    Handle h = nullptr;
    ASSERT_EQ(PtrToHand(data.data(), &h, Size(data.size())), noErr);
    ASSERT_EQ(AddImageDescriptionExtension(desc, h, type), noErr);
    DisposeHandle(h);
}

std::string Get(ImageDescriptionHandle desc, long type, long index)
{
    Handle h = nullptr;
    if (GetImageDescriptionExtension(desc, &h, type, index) != noErr)
        return "<none>";
    std::string data(*h, size_t(GetHandleSize(h)));
    DisposeHandle(h);
    return data;
}

// Each call takes the previous type in `type` and replaces it with the next. Zero both starts the
// walk and marks its end, so noErr alone does not stop the loop.
std::vector<long> Types(ImageDescriptionHandle desc)
{
    std::vector<long> types;
    long type = 0;
    while (GetNextImageDescriptionExtensionType(desc, &type) == noErr && type != 0)
        types.push_back(type);
    return types;
}

TEST(DescriptionExtensions, AddingAppendsABigEndianAtomAndGrowsIdSize)
{
    ImageDescriptionHandle desc = NewDescription();
    // The explicit length is needed because the data starts with a zero byte, which would
    // otherwise end the string at once.
    Add(desc, T("gama"), std::string("\x00\x02\x33\x33", 4));
    EXPECT_EQ((*desc)->idSize, 86 + 12);
    EXPECT_EQ(GetHandleSize(reinterpret_cast<Handle>(desc)), 86 + 12);
    // The atom's size field counts its own header: 4 size bytes + 4 type bytes + 4 data bytes =
    // 12.
    const uint8_t atom[] = {0, 0, 0, 12, 'g', 'a', 'm', 'a', 0x00, 0x02, 0x33, 0x33};
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(*desc) + 86, atom, sizeof atom), 0);
    Add(desc, T("pasp"), std::string(8, 'p'));
    EXPECT_EQ((*desc)->idSize, 86 + 12 + 16);
    EXPECT_EQ((*desc)->cType, FOUR_CHAR_CODE("apcn")) << "the fixed fields stay as they were";
    EXPECT_EQ(Get(desc, T("pasp"), 1), std::string(8, 'p'));
    DisposeHandle(reinterpret_cast<Handle>(desc));
}

TEST(DescriptionExtensions, RemovalTakesTheNthOfItsTypeAndLeavesTheRest)
{
    struct Case
    {
        long type;
        long index;
        OSErr result;
        std::vector<std::string> remainingColr;
        // Types left, in order of first appearance. Removing the first 'colr' from c1, g1, c2, c3
        // leaves g1 in front, so 'gama' then comes before 'colr'.
        std::vector<long> types;
    } cases[] = {
        {T("colr"), 1, noErr, {"c2", "c3"}, {T("gama"), T("colr")}},
        {T("colr"), 2, noErr, {"c1", "c3"}, {T("colr"), T("gama")}},
        {T("colr"), 3, noErr, {"c1", "c2"}, {T("colr"), T("gama")}},
        {T("colr"), 4, cannotFindAtomErr, {"c1", "c2", "c3"}, {T("colr"), T("gama")}},
        {T("gama"), 1, noErr, {"c1", "c2", "c3"}, {T("colr")}},
        {T("fiel"), 1, cannotFindAtomErr, {"c1", "c2", "c3"}, {T("colr"), T("gama")}},
        {T("colr"), 0, paramErr, {"c1", "c2", "c3"}, {T("colr"), T("gama")}},
    };
    for (const Case& c : cases)
    {
        ImageDescriptionHandle desc = NewDescription();
        Add(desc, T("colr"), "c1");
        Add(desc, T("gama"), "g1");
        Add(desc, T("colr"), "c2");
        Add(desc, T("colr"), "c3");
        int32_t before = (*desc)->idSize;
        EXPECT_EQ(RemoveImageDescriptionExtension(desc, c.type, c.index), c.result);
        // Every atom here has 8 header bytes and 2 data bytes, so a removal takes idSize from 126
        // to 116; a refused one must leave it alone.
        EXPECT_EQ((*desc)->idSize, c.result == noErr ? before - 10 : before);
        std::vector<std::string> colr;
        for (long i = 1; Get(desc, T("colr"), i) != "<none>"; ++i)
            colr.push_back(Get(desc, T("colr"), i));
        EXPECT_EQ(colr, c.remainingColr) << c.index;
        EXPECT_EQ(Types(desc), c.types);
        DisposeHandle(reinterpret_cast<Handle>(desc));
    }
}

TEST(DescriptionExtensions, TheTypeWalkGivesEachTypeOnceInOrderOfFirstAppearance)
{
    ImageDescriptionHandle desc = NewDescription();
    EXPECT_EQ(Types(desc), std::vector<long>{});
    Add(desc, T("avcC"), "a");
    Add(desc, T("pasp"), "p");
    Add(desc, T("avcC"), "b");
    Add(desc, T("colr"), "c");
    EXPECT_EQ(Types(desc), (std::vector<long>{T("avcC"), T("pasp"), T("colr")}));
    long type = T("zzzz");
    EXPECT_EQ(GetNextImageDescriptionExtensionType(desc, &type), noErr);
    EXPECT_EQ(type, 0) << "a type the description does not have ends the walk";
    DisposeHandle(reinterpret_cast<Handle>(desc));
}

TEST(DescriptionExtensions, ADamagedTailIsDroppedAndBadArgumentsAreRefused)
{
    ImageDescriptionHandle desc = NewDescription();
    Add(desc, T("gama"), "gggg");
    // An atom claiming more bytes than the description has.
    SetHandleSize(reinterpret_cast<Handle>(desc), 86 + 12 + 8);
    // Fetched after the resize, since SetHandleSize may move the block.
    auto* bytes = reinterpret_cast<uint8_t*>(*desc);
    // The big-endian size reads 256, but only 8 bytes remain from offset 98.
    const uint8_t broken[] = {0, 0, 1, 0, 'b', 'a', 'd', '!'};
    std::memcpy(bytes + 98, broken, 8);
    (*desc)->idSize = 86 + 12 + 8;
    Add(desc, T("pasp"), "pppppppp");
    // The 8 broken bytes are cut before the append: 106 goes back to 98, then 16 are added, giving
    // 114. Keeping them would give 122 and hide 'pasp' behind an atom that cannot be stepped over.
    EXPECT_EQ((*desc)->idSize, 86 + 12 + 16);
    EXPECT_EQ(Types(desc), (std::vector<long>{T("gama"), T("pasp")}));
    EXPECT_EQ(AddImageDescriptionExtension(desc, nullptr, T("pasp")), paramErr);
    EXPECT_EQ(AddImageDescriptionExtension(nullptr, nullptr, T("pasp")), paramErr);
    EXPECT_EQ(RemoveImageDescriptionExtension(nullptr, T("pasp"), 1), paramErr);
    long type = 0;
    EXPECT_EQ(GetNextImageDescriptionExtensionType(nullptr, &type), paramErr);
    DisposeHandle(reinterpret_cast<Handle>(desc));
}
} // namespace
