/*
 * Checks the readers that pull typed values out of serialized object trees, and the writers that
 * turn scalars back into such trees. Field readers run through one table-driven helper that stores
 * a case value in a fresh object, calls the reader on it and expects either a result or
 * boost::bad_any_cast. A missing key gives the reader's default, while a present value of the
 * wrong kind throws. The pixel format reader takes a whole value, so its test calls it directly,
 * and writer results are compared as trees against hand-built ones.
 */
#include "Trees.h"
#include "protocol/ValueTreeIO.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace KestrelServer;
using namespace trees;

namespace
{
// A present value (or none: the key is absent) and the field it must read as (or none: bad argument).
template <class T> struct Case
{
    std::optional<boost::any> value;
    std::optional<T> expected;
};

// The reader must return exactly T, since the function pointer types have to match; a reader whose
// return width changes stops compiling here instead of being converted quietly.
template <class T>
void RunCases(const char* name, T (*reader)(const Object&, const char*), const std::vector<Case<T>>& cases)
{
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case<T>& c = cases[i];
        Object object;
        // An unrelated entry keeps the object from being empty, so an absent "field" is tested as
        // a missing key beside other data. A numeric reader that took whatever entry it found
        // would return 1234, not its default.
        object["other"] = tarncore::serialization::MakeValue(U(1234));
        if (c.value)
            object["field"] = tarncore::serialization::MakeValue(*c.value);
        // The index counts from 0 in the order of the case list, and the printed value tells apart
        // cases that expect the same result.
        const std::string what = std::string(name) + " case " + std::to_string(i) + ": " +
                                 (c.value ? tarncore::serialization::DescribeValue(*c.value) : "absent");
        if (c.expected)
            EXPECT_EQ(reader(object, "field"), *c.expected) << what;
        else
            EXPECT_THROW(reader(object, "field"), boost::bad_any_cast) << what;
    }
}

const boost::any kObject = Obj({});
const boost::any kArray = Arr({});
} // namespace

// Integers of either signedness are cut to their low 32 bits without a range check: 2^32 + 5 reads
// as 5, and INT64_MIN reads as 0 because its low half is zero. A double throws even when it is
// whole, as 2.0 is.
TEST(FieldReaders, ThirtyTwoBitFieldsKeepTheLowBitsOfAnyInteger)
{
    RunCases<int32_t>("GetInt32InObject", &GetInt32InObject,
                      {{std::nullopt, 0},
                       {U(4294967295u), -1},
                       {U(4294967296u), 0},
                       {U(7), 7},
                       {I(-1), -1},
                       {I((int64_t(1) << 32) + 5), 5},
                       {I(INT64_MIN), 0},
                       {D(2.0), std::nullopt},
                       {B(true), std::nullopt},
                       {S("2"), std::nullopt},
                       {kObject, std::nullopt},
                       {kArray, std::nullopt}});
    RunCases<uint32_t>("GetUInt32InObject", &GetUInt32InObject,
                       {{std::nullopt, 0u},
                        {I(-1), 0xFFFFFFFFu},
                        {U(4294967296u + 9), 9u},
                        {U(0x76696465), 0x76696465u},
                        {D(1.0), std::nullopt},
                        {B(false), std::nullopt},
                        {S(""), std::nullopt}});
    // The default here is 0x3c000 and not 0, so an absent key and a stored 0 must stay
    // distinguishable.
    RunCases<uint32_t>("GetPixelFormatPropertiesInObject", &GetPixelFormatPropertiesInObject,
                       {{std::nullopt, 0x3c000u}, {U(0), 0u}, {I(-1), 0xFFFFFFFFu}, {D(0.0), std::nullopt}});
}

// Reading across signedness keeps the bit pattern, so UINT64_MAX reads as -1 and -1 as UINT64_MAX.
// 5000000000 does not fit in 32 bits and would expose a narrowing step.
TEST(FieldReaders, SixtyFourBitFieldsKeepEveryBit)
{
    RunCases<int64_t>("GetInt64InObject", &GetInt64InObject,
                      {{std::nullopt, 0},
                       {U(UINT64_MAX), -1},
                       {I(-254016000000), -254016000000},
                       {U(5000000000u), 5000000000},
                       {D(5.0), std::nullopt},
                       {B(true), std::nullopt}});
    RunCases<uint64_t>(
        "GetUInt64InObject", &GetUInt64InObject,
        {{std::nullopt, 0u}, {I(-1), UINT64_MAX}, {U(5000000000u), 5000000000u}, {D(5.0), std::nullopt}});
}

// Both integer kinds convert, but a bool throws, although C++ itself would turn true into 1.0.
TEST(FieldReaders, DoubleFieldsAcceptEveryNumberKind)
{
    RunCases<double>("GetDoubleInObject", &GetDoubleInObject,
                     {{std::nullopt, 0.0},
                      {U(2), 2.0},
                      {I(2), 2.0},
                      {D(2.0), 2.0},
                      {I(-3), -3.0},
                      {D(0.25), 0.25},
                      {B(true), std::nullopt},
                      {S("2"), std::nullopt},
                      {kObject, std::nullopt}});
}

TEST(FieldReaders, BoolFieldsAcceptOnlyBools)
{
    RunCases<bool>("GetBoolInObject", &GetBoolInObject,
                   {{std::nullopt, false},
                    {B(true), true},
                    {B(false), false},
                    {I(0), std::nullopt},
                    {I(1), std::nullopt},
                    {U(1), std::nullopt},
                    {D(1.0), std::nullopt},
                    {S("true"), std::nullopt}});
}

// Trees hold UTF-8 and the reader returns UTF-16: the bytes C3 A9 become the single unit 00E9, and
// the four bytes of U+1F3AC become the surrogate pair D83C DFAC.
TEST(FieldReaders, StringFieldsAcceptOnlyStrings)
{
    RunCases<tarncore::utility::UTF16String>(
        "GetUTF16StringInObject", &GetUTF16StringInObject,
        {{std::nullopt, u""},
         {S(""), u""},
         {S("C:\\movies\\caf\xC3\xA9.mov"), u"C:\\movies\\caf\u00e9.mov"},
         {S("\xF0\x9F\x8E\xAC"), u"\U0001F3AC"},
         {I(1), std::nullopt},
         {kArray, std::nullopt}});
}

// The two keys default independently, so an object with only "properties" still reads, with a
// fourcc of 0.
TEST(WholeValueReaders, PixelFormatObjectsDefaultTheirMissingKeys)
{
    const struct
    {
        boost::any value;
        uint32_t fourcc;
        uint32_t properties;
    } cases[] = {
        {Obj({}), 0u, 0x3c000u},
        {Obj({{"fourcc", U(0x32767579)}}), 0x32767579u, 0x3c000u},
        {Obj({{"properties", U(5)}}), 0u, 5u},
        {Obj({{"fourcc", I(-1)}, {"properties", U(0x41488)}}), 0xFFFFFFFFu, 0x41488u},
    };
    for (const auto& c : cases)
    {
        const tarnmediatypes::PixelFormat format = PixelFormatFromAny(c.value);
        EXPECT_EQ(format.fourcc, c.fourcc) << tarncore::serialization::DescribeValue(c.value);
        EXPECT_EQ(format.properties, c.properties) << tarncore::serialization::DescribeValue(c.value);
    }
    // Three ways to fail with the same exception: a value that is not an object, a key of the
    // wrong kind, and an empty any, which holds no type to cast to.
    EXPECT_THROW(PixelFormatFromAny(Arr({})), boost::bad_any_cast);
    EXPECT_THROW(PixelFormatFromAny(Obj({{"fourcc", D(1.0)}})), boost::bad_any_cast);
    EXPECT_THROW(PixelFormatFromAny(boost::any()), boost::bad_any_cast);
}

TEST(FieldWriters, ScalarsKeepTheirWidthAndSignedness)
{
    EXPECT_TRUE(TreesEqual(ToAny(int32_t(-1)), I(-1)));
    EXPECT_TRUE(TreesEqual(ToAny(uint32_t(0xFFFFFFFFu)), U(4294967295u)));
    EXPECT_TRUE(TreesEqual(ToAny(int64_t(-254016000000)), I(-254016000000)));
    EXPECT_TRUE(TreesEqual(ToAny(uint64_t(5000000000u)), U(5000000000u)));
    EXPECT_TRUE(TreesEqual(ToAny(tarncore::utility::UTF16String(u"\u00e9")), S("\xC3\xA9")));
    EXPECT_TRUE(TreesEqual(ToAny(std::vector<uint32_t>{0x76696465u, 0x736F756Eu}),
                           Arr({U(0x76696465), U(0x736F756E)})));
    // An empty vector is written as an empty array, so the value is still there to be read back.
    EXPECT_TRUE(TreesEqual(ToAny(std::vector<uint32_t>{}), Arr({})));
    EXPECT_TRUE(TreesEqual(ToAny(tarnmediatypes::PixelFormat{0x55595659u, 0x84108u}),
                           Obj({{"fourcc", U(0x55595659)}, {"properties", U(0x84108)}})));
    // Guards the comparisons above: if TreesEqual treated 1 and 1u as equal, they would pass for a
    // writer that picked the wrong signedness.
    EXPECT_FALSE(TreesEqual(ToAny(int32_t(1)), U(1))) << "signedness is part of the value";
}
