#include "RecordingErrorManager.h"
#include "Trees.h"
#include "protocol/BinaryDataIO.h"

#include <gtest/gtest.h>

using namespace KestrelServer;
using namespace trees;

namespace
{
LC::BinaryData Bytes(std::vector<unsigned char> bytes)
{
    return LC::BinaryData(bytes.data(), bytes.size());
}
} // namespace

TEST(BinaryDataFields, TextDecodesIntoTheBlock)
{
    RecordingErrorManager manager;
    const Object object = boost::any_cast<Object>(Obj({{"a", S("AAEC")}, {"b", S("")}, {"c", S("//4=")}}));
    EXPECT_EQ(GetBinaryDataInObject(object, "a"), Bytes({0, 1, 2}));
    EXPECT_TRUE(GetBinaryDataInObject(object, "b").IsEmpty());
    EXPECT_EQ(GetBinaryDataInObject(object, "c"), Bytes({0xFF, 0xFE}));
    EXPECT_TRUE(GetBinaryDataInObject(object, "absent").IsEmpty());
    EXPECT_TRUE(manager.reports.empty());
}

TEST(BinaryDataFields, ANonStringIsABadArgumentWithoutAReport)
{
    RecordingErrorManager manager;
    for (const boost::any& value : {U(1), I(-1), D(1.0), B(true), Obj({}), Arr({S("AA==")})})
    {
        const Object object = boost::any_cast<Object>(Obj({{"k", value}}));
        EXPECT_THROW(GetBinaryDataInObject(object, "k"), boost::bad_any_cast)
            << tarncore::serialization::DescribeValue(value);
    }
    EXPECT_TRUE(manager.reports.empty());
}

TEST(BinaryDataFields, UndecodableTextIsReportedAndThenABadArgument)
{
    for (const char* text : {"A", "AA=", "A===", "AA==AA==", "AB==", " AAA"})
    {
        RecordingErrorManager manager;
        const Object object = boost::any_cast<Object>(Obj({{"k", S(text)}}));
        EXPECT_THROW(GetBinaryDataInObject(object, "k"), boost::bad_any_cast) << text;
        ASSERT_EQ(manager.reports.size(), 1u) << text;
        EXPECT_EQ(manager.reports[0].message, kInputContractMessage);
        EXPECT_EQ(manager.reports[0].number1, 105u);
        EXPECT_EQ(manager.reports[0].number2, 25);
    }
}

TEST(BinaryDataFields, BlocksAreWrittenAsTheirText)
{
    EXPECT_TRUE(TreesEqual(ToAny(LC::BinaryData()), S("")));
    EXPECT_TRUE(TreesEqual(ToAny(Bytes({0})), S("AA==")));
    EXPECT_TRUE(TreesEqual(ToAny(Bytes({0xFF, 0xFE})), S("//4=")));
    const LC::BinaryData block = Bytes({9, 8, 7, 6, 5});
    EXPECT_EQ(BinaryDataFromAny(ToAny(block)), block);
}
