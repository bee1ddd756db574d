/*
 * Checks how the typed handlers turn loosely typed RPC arguments into C++ parameters, and what
 * they do when an argument doesn't fit. RunRequest sends a list of values through a
 * FunctionRequestHandler with a recording channel, then returns the replies and whether the
 * function ran. Bad request arguments must give exactly one error reply and no call, while bad
 * notifications are dropped in silence. Error texts are compared character by character, including
 * the long type names, so those names are part of the protocol.
 */
#include "RecordingReplyChannel.h"
#include "server/MessageHandlers.h"

#include <gtest/gtest.h>

using namespace KestrelServer;
using tarncore::serialization::Array;
using tarncore::serialization::ArgumentVector;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
using tarncore::utility::Guid;

namespace
{
// The name under which a string argument is reported in an error text. It is fixed text and not
// the name this platform's compiler gives the type.
const char* kStringKind = "class std::basic_string<unsigned char,struct std::char_traits<unsigned char>,class "
                          "tarncore::utility::SmallBlockAllocator::STLAllocator<unsigned char> >";
const char* kObjectKind =
    "class tarncore::utility::SmallBlockAllocator::map<class std::basic_string<unsigned char,struct "
    "std::char_traits<unsigned char>,class tarncore::utility::SmallBlockAllocator::STLAllocator<unsigned char> "
    ">,class boost::shared_ptr<class boost::any>,struct std::less<class std::basic_string<unsigned char,struct "
    "std::char_traits<unsigned char>,class tarncore::utility::SmallBlockAllocator::STLAllocator<unsigned char> > > "
    ">";

// Each value keeps the exact C++ type it was written with, which is why the tests spell out
// int64_t or std::string: the type decides both the conversion and the reported name.
ArgumentVector Args(std::initializer_list<boost::any> values)
{
    ArgumentVector args;
    for (const auto& v : values)
        args.push_back(MakeValue(v));
    return args;
}

// Runs a request handler over the arguments; returns the replies and whether the function ran.
template <class... A, class F>
std::vector<RecordedReply> RunRequest(const ArgumentVector& args, F onCall, bool& called)
{
    // Tests use one flag for several runs, so it must not keep the answer of the run before.
    called = false;
    auto channel = boost::make_shared<RecordingReplyChannel>();
    tarnmarshal::FunctionRequestHandler<A...> handler([&](tarnmarshal::Responder&, const A&... a) {
        called = true;
        onCall(a...);
    });
    tarnmarshal::Responder responder = MakeResponder(channel, 1);
    try
    {
        handler.HandleRequest(responder, args);
    }
    catch (...)
    {
        // The bad-argument exception leaves the handler to the RPC library.
    }
    return channel->Replies();
}

// Positions in the error text start at 1.
std::string Expected(int n, const std::string& type, const std::string& found)
{
    return "Argument " + std::to_string(n) + " expected convertible to " + type + " found " + found;
}
} // namespace

TEST(ArgumentDecoding, BadScalarArgumentsAreAnsweredWithTheirPositionTypeAndKind)
{
    struct Case
    {
        const char* what;
        ArgumentVector args;
        std::string text;
    };
    // Strings, doubles and bools are not converted to an integer, not even "3". A missing argument
    // is reported as found "void".
    const Case cases[] = {
        {"double for int", Args({3.5}), Expected(1, "int", "double")},
        {"string for int", Args({std::string("3")}), Expected(1, "int", kStringKind)},
        {"bool for int", Args({true}), Expected(1, "int", "bool")},
        {"no argument at all", ArgumentVector{}, Expected(1, "int", "void")},
        {"array for int", Args({Array{}}), Expected(1, "int",
                                                      "class tarncore::utility::SmallBlockAllocator::vector<class "
                                                      "boost::shared_ptr<class boost::any> >")},
    };
    for (const auto& c : cases)
    {
        bool called = false;
        auto replies = RunRequest<int32_t>(c.args, [](int32_t) {}, called);
        EXPECT_FALSE(called) << c.what;
        // Fatal, because the lines below index the first reply.
        ASSERT_EQ(replies.size(), 1u) << c.what;
        EXPECT_TRUE(replies[0].isError);
        EXPECT_EQ(replies[0].code, -10004) << c.what;
        EXPECT_EQ(replies[0].text, c.text) << c.what;
    }
}

TEST(ArgumentDecoding, IntegersKeepTheirLowBits)
{
    bool called = false;
    uint32_t u = 0;
    // Integers are cut to the target's width and not range-checked: -1 becomes 0xFFFFFFFF, which
    // is 4294967295.
    RunRequest<uint32_t>(Args({int64_t(-1)}), [&](uint32_t v) { u = v; }, called);
    EXPECT_TRUE(called);
    EXPECT_EQ(u, 4294967295u);

    int32_t i = 0;
    // 2^32 + 5 loses its upper half and leaves 5. In the next call 4294967295 has all 32 low bits
    // set, so it reads as -1 when signed.
    RunRequest<int32_t>(Args({int64_t((1ll << 32) + 5)}), [&](int32_t v) { i = v; }, called);
    EXPECT_EQ(i, 5);
    RunRequest<int32_t>(Args({uint64_t(4294967295u)}), [&](int32_t v) { i = v; }, called);
    EXPECT_EQ(i, -1);

    uint64_t big = 0;
    RunRequest<uint64_t>(Args({int64_t(-2)}), [&](uint64_t v) { big = v; }, called);
    EXPECT_EQ(big, 0xFFFFFFFFFFFFFFFEull);
}

TEST(ArgumentDecoding, BoolArgumentHoldingANumberIsBad)
{
    bool called = false;
    // The first four arguments are good, so the error must name position 5. Unlike the integer
    // types, bool accepts no number, not even 1. An int64_t is reported as "__int64".
    auto replies = RunRequest<Guid, Guid, uint32_t, uint32_t, bool>(
        Args({Guid::CreateUnique().AsUTF8String(), Guid::CreateUnique().AsUTF8String(), uint64_t(1), uint64_t(1),
              int64_t(1)}),
        [](auto&&...) {}, called);
    EXPECT_FALSE(called);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text, Expected(5, "bool", "__int64"));
}

TEST(ArgumentDecoding, GuidArgumentsMustBeTheirTextForm)
{
    const std::string guidType = "class tarncore::utility::Guid";
    bool called = false;
    auto replies = RunRequest<Guid, Guid>(Args({int64_t(1), int64_t(2)}), [](const Guid&, const Guid&) {}, called);
    ASSERT_EQ(replies.size(), 1u) << "only the first bad argument is answered";
    EXPECT_EQ(replies[0].text, Expected(1, guidType, "__int64"));

    // The text has the right type but doesn't parse as a Guid. The answer is the same kind of
    // error, with the string type as what was found.
    replies = RunRequest<Guid>(Args({std::string("not-a-guid")}), [](const Guid&) {}, called);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text, Expected(1, guidType, kStringKind));

    Guid seen;
    Guid sent = Guid::CreateUnique();
    replies = RunRequest<Guid>(Args({sent.AsUTF8String()}), [&](const Guid& g) { seen = g; }, called);
    EXPECT_TRUE(called);
    // After a good decode the handler sends nothing itself; replying is left to the function it
    // called.
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(seen, sent);
}

TEST(ArgumentDecoding, PixelFormatDefaultsAndRecordKindNamesTheWholeArgument)
{
    bool called = false;
    // Starts with values that differ from the defaults, so the checks below prove that an empty
    // object was decoded into default fields.
    tarnmediatypes::PixelFormat format{1, 1};
    RunRequest<tarnmediatypes::PixelFormat>(Args({Object{}}), [&](const tarnmediatypes::PixelFormat& f) { format = f; },
                                            called);
    EXPECT_TRUE(called);
    EXPECT_EQ(format.fourcc, 0u);
    EXPECT_EQ(format.properties, 0x3c000u);

    // A string in an integer field makes the record a bad argument named by the record's own kind.
    Object withBadField;
    // Record fields are looked up under the record's name, a dot and the member's name.
    withBadField["QTCodecChunkingInfoRequest.mInWidth"] = MakeValue(std::string("wide"));
    auto replies = RunRequest<QTCodecChunkingInfoRequest>(Args({withBadField}), [](auto&&) {}, called);
    EXPECT_FALSE(called);
    ASSERT_EQ(replies.size(), 1u);
    // The error names the whole object as what was found, not the string inside it that caused the
    // failure.
    EXPECT_EQ(replies[0].text, Expected(1, "struct KestrelServer::QTCodecChunkingInfoRequest", kObjectKind));
}

TEST(ArgumentDecoding, NotificationsWithBadArgumentsAreDroppedWithoutAReply)
{
    bool called = false;
    tarnmarshal::FunctionNotificationHandler<int32_t> handler([&](const int32_t&) { called = true; });
    // There is no channel to answer on, so a bad argument can only be dropped. The string "10" is
    // not read as a number.
    handler.HandleNotification(nullptr, Args({std::string("10")}));
    EXPECT_FALSE(called);
    handler.HandleNotification(nullptr, ArgumentVector{});
    EXPECT_FALSE(called);
    // The good call comes last because nothing clears the flag between calls.
    handler.HandleNotification(nullptr, Args({int64_t(10)}));
    EXPECT_TRUE(called);
}

TEST(ArgumentDecoding, HandlersReportTheirKindAndCount)
{
    int calls = 0;
    // The count comes from the handler's template parameters, six here, so it can be asked without
    // running the function.
    tarnmarshal::FunctionRequestHandler<Guid, Guid, int32_t, tarnmediatypes::PixelFormat, int32_t, int32_t> video(
        [&calls](auto&&...) { ++calls; });
    EXPECT_EQ(video.GetArgumentCount(), 6);
    EXPECT_TRUE(video.IsRequest());
    EXPECT_FALSE(video.IsNotification());
    tarnmarshal::FunctionNotificationHandler<> bring([&calls] { ++calls; });
    EXPECT_EQ(bring.GetArgumentCount(), 0);
    EXPECT_TRUE(bring.IsNotification());
}
