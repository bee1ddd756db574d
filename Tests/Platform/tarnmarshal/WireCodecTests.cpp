/*
 * Pins down the msgpack wire format in both directions: values to exact bytes and back, whole RPC
 * messages, and a stream decoder fed in arbitrary pieces. Expected bytes are written as hex text
 * and converted by small helpers, while other helpers build nested value trees briefly. The stream
 * tests rest on three outcomes besides a decoded message: wait for more bytes, skip one badly
 * shaped message and go on, or give up on the stream for good.
 */
#include "tarnmarshal/WireCodec.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tarnmarshal::wire;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
using tarncore::serialization::ValuesEqual;

namespace
{
std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a negative char such as 0xff would shift to a negative index into
    // digits.
    for (unsigned char c : bytes)
    {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The inverse of Hex. An empty text gives no bytes, which the "empty input" case relies on.
std::string Bytes(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i < hex.size();)
    {
        if (hex[i] == ' ')
        {
            ++i;
            continue;
        }
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Boxes the values with MakeValue, as the tree holds pointers to values. A key given twice keeps
// its last value, so a repeated map key can't be built here and has to be written as hex.
boost::any Obj(std::initializer_list<std::pair<const char*, boost::any>> items)
{
    Object o;
    for (auto& [k, v] : items)
        o[k] = MakeValue(v);
    return o;
}

boost::any Arr(std::initializer_list<boost::any> items)
{
    Array a;
    for (auto& v : items)
        a.push_back(MakeValue(v));
    return a;
}

// Counts the innermost empty array as level one: Nested(1) is [] and Nested(3) is [[[]]].
boost::any Nested(int levels)
{
    boost::any v = Array();
    for (int i = 1; i < levels; ++i)
        v = Arr({v});
    return v;
}

struct FormCase
{
    const char* name;
    boost::any value;
    std::string hex;
};

// Each kind with its exact byte form; both directions must agree.
const std::vector<FormCase>& FormCases()
{
    // Signedness is part of a value's kind and must survive the trip. A bare 05 reads back as
    // unsigned, so signed 5 is written as d0 05, while -1 may use the one-byte ff because negative
    // fixints can't be unsigned. Boundary pairs such as 127 and 128 show where the next wider
    // format starts. Doubles stay float64 even when integral, so 2.0 doesn't come back as an
    // integer.
    static const std::vector<FormCase> cases = {
        {"signed zero uses int8", int64_t(0), "d0 00"},
        {"signed small positive uses int8", int64_t(5), "d0 05"},
        {"signed 127 uses int8", int64_t(127), "d0 7f"},
        {"signed 128 uses int16", int64_t(128), "d1 00 80"},
        {"signed -1 uses negative fixint", int64_t(-1), "ff"},
        {"signed -32 uses negative fixint", int64_t(-32), "e0"},
        {"signed -33 uses int8", int64_t(-33), "d0 df"},
        {"signed -128 uses int8", int64_t(-128), "d0 80"},
        {"signed -129 uses int16", int64_t(-129), "d1 ff 7f"},
        {"signed 32767 uses int16", int64_t(32767), "d1 7f ff"},
        {"signed 32768 uses int32", int64_t(32768), "d2 00 00 80 00"},
        {"signed 2^31 uses int64", int64_t(2147483648LL), "d3 00 00 00 00 80 00 00 00"},
        {"signed minimum", std::numeric_limits<int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
        {"signed maximum", std::numeric_limits<int64_t>::max(), "d3 7f ff ff ff ff ff ff ff"},
        {"unsigned zero uses positive fixint", uint64_t(0), "00"},
        {"unsigned 127 uses positive fixint", uint64_t(127), "7f"},
        {"unsigned 128 uses uint8", uint64_t(128), "cc 80"},
        {"unsigned 256 uses uint16", uint64_t(256), "cd 01 00"},
        {"unsigned 65536 uses uint32", uint64_t(65536), "ce 00 01 00 00"},
        {"unsigned 2^32 uses uint64", uint64_t(4294967296ULL), "cf 00 00 00 01 00 00 00 00"},
        {"unsigned maximum", std::numeric_limits<uint64_t>::max(), "cf ff ff ff ff ff ff ff ff"},
        {"double is float64", 1.5, "cb 3f f8 00 00 00 00 00 00"},
        {"integral double stays float64", 2.0, "cb 40 00 00 00 00 00 00 00"},
        {"double zero stays float64", 0.0, "cb 00 00 00 00 00 00 00 00"},
        {"negative double", -2.0, "cb c0 00 00 00 00 00 00 00"},
        {"true", true, "c3"},
        {"false", false, "c2"},
        {"empty string", std::string(), "a0"},
        {"short string", std::string("abc"), "a3 61 62 63"},
        {"utf-8 string keeps its bytes", std::string("\xc3\xa9"), "a2 c3 a9"},
        {"empty object", Object(), "80"},
        {"empty array", Array(), "90"},
        {"object with signed value", Obj({{"a", int64_t(1)}}), "81 a1 61 d0 01"},
        {"object keys in order", Obj({{"b", true}, {"a", uint64_t(2)}}), "82 a1 61 02 a1 62 c3"},
        {"nested array and object", Arr({Arr({uint64_t(1)}), Obj({{"k", Array()}})}), "92 91 01 81 a1 6b 90"},
    };
    return cases;
}
} // namespace

TEST(WireValueForms, EncodesEachKindInItsExactFormat)
{
    for (const auto& c : FormCases())
        EXPECT_EQ(Hex(EncodeValue(c.value)), c.hex) << c.name;
}

TEST(WireValueForms, DecodesEachFormToItsKind)
{
    for (const auto& c : FormCases())
    {
        std::string problem;
        auto value = DecodeValue(Bytes(c.hex), &problem);
        // Must be an ASSERT: the next line dereferences value, which is empty after a failed
        // decode.
        ASSERT_TRUE(value.has_value()) << c.name << ": " << problem;
        EXPECT_TRUE(ValuesEqual(*value, c.value))
            << c.name << ": got " << DescribeValue(*value) << ", want " << DescribeValue(c.value);
    }
}

TEST(WireValueForms, ReadsOtherIntegerAndFloatFormsWithTheirSignedness)
{
    // Forms the encoder wouldn't choose but another peer may send. The format decides the kind,
    // not the number: cc 05 gives an unsigned 5 and d3 with the same number a signed one. Headers
    // wider than needed, such as str8 for three characters, are accepted too.
    struct Case
    {
        const char* hex;
        boost::any expected;
    } cases[] = {
        {"05", uint64_t(5)},                              // positive fixint is unsigned
        {"d0 05", int64_t(5)},                            // int8 is signed even when non-negative
        {"d1 00 05", int64_t(5)},                         // int16
        {"d2 00 00 00 05", int64_t(5)},                   // int32
        {"d3 00 00 00 00 00 00 00 05", int64_t(5)},       // int64
        {"cc 05", uint64_t(5)},                           // uint8 holding a small number
        {"ce ff ff ff ff", uint64_t(4294967295ULL)},      // uint32
        {"d2 ff ff ff ff", int64_t(-1)},                  // int32 -1
        {"ca 3f c0 00 00", 1.5},                          // float32 becomes double
        {"d9 03 61 62 63", std::string("abc")},           // str8 for a short string
        {"dc 00 01 c3", Arr({true})},                     // array16
        {"de 00 01 a1 78 ff", Obj({{"x", int64_t(-1)}})}, // map16
    };
    for (const auto& c : cases)
    {
        std::string problem;
        auto value = DecodeValue(Bytes(c.hex), &problem);
        ASSERT_TRUE(value.has_value()) << c.hex << ": " << problem;
        EXPECT_TRUE(ValuesEqual(*value, c.expected))
            << c.hex << ": got " << DescribeValue(*value) << ", want " << DescribeValue(c.expected);
    }
}

TEST(WireValueForms, LongStringsAndArraysUseTheWiderHeaders)
{
    // 31 is the longest string whose length fits in the type byte: a0 plus 1f gives bf. At 32 the
    // length moves to a byte of its own, at 256 to two bytes and at 65536 to four. The prefix
    // lengths count hex text, so three bytes take 8 characters with their spaces.
    EXPECT_EQ(Hex(EncodeValue(std::string(31, 'x'))).substr(0, 2), "bf");
    EXPECT_EQ(Hex(EncodeValue(std::string(32, 'x'))).substr(0, 5), "d9 20");
    EXPECT_EQ(Hex(EncodeValue(std::string(256, 'x'))).substr(0, 8), "da 01 00");
    EXPECT_EQ(Hex(EncodeValue(std::string(65536, 'x'))).substr(0, 14), "db 00 01 00 00");
    // Arrays and maps have no one-byte count: 15 entries fit in the type byte and 16 go straight
    // to a two-byte count, 00 10.
    Array sixteen(16, MakeValue(true));
    EXPECT_EQ(Hex(EncodeValue(sixteen)).substr(0, 8), "dc 00 10");
    Object big;
    for (int i = 0; i < 16; ++i)
        big["k" + std::to_string(100 + i)] = MakeValue(uint64_t(i));
    EXPECT_EQ(Hex(EncodeValue(big)).substr(0, 8), "de 00 10");
    // Checks that the decoder agrees with the wide headers; 70000 characters need the four-byte
    // length.
    for (const boost::any& v : {boost::any(std::string(70000, 'y')), boost::any(sixteen), boost::any(big)})
    {
        auto back = DecodeValue(EncodeValue(v));
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(ValuesEqual(*back, v));
    }
}

// An empty any, a type outside the value tree and a null pointer inside an array must all throw
// rather than produce bytes. The int32_t case shows that integers have to be int64_t or uint64_t;
// there is no silent widening.
TEST(WireValueForms, RefusesToEncodeWhatTheTreeCannotHold)
{
    EXPECT_THROW(EncodeValue(boost::any()), std::invalid_argument);
    EXPECT_THROW(EncodeValue(boost::any(int32_t(3))), std::invalid_argument);
    Array withHole{tarncore::serialization::ValuePtr()};
    EXPECT_THROW(EncodeValue(withHole), std::invalid_argument);
}

// Here the input is the entire value, so missing bytes are an error, where the stream decoder
// would wait for more. Bytes left over after the value are an error as well.
TEST(WireValueForms, RejectsMalformedValues)
{
    struct Case
    {
        const char* name;
        const char* hex;
        const char* problemContains;
    } cases[] = {
        {"nil alone", "c0", "nil"},
        {"nil inside an array", "92 01 c0", "nil"},
        {"nil as a map value", "81 a1 61 c0", "nil"},
        {"bin", "c4 01 00", "binary"},
        {"bin inside an array", "91 c4 00", "binary"},
        {"fixext", "d4 01 00", "extension"},
        {"ext8", "c7 01 05 00", "extension"},
        {"ext16", "c8 00 02 05 00 00", "extension"},
        {"fixext 16", "92 d8 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", "extension"},
        {"bin16 inside a map", "81 a1 61 c5 00 01 00", "binary"},
        {"integer map key", "81 01 01", "key"},
        {"array map key", "81 90 01", "key"},
        {"repeated map key", "82 a1 61 01 a1 61 02", "repeated"},
        {"reserved type byte", "c1", "not msgpack"},
        {"string longer than its bytes", "a3 61", "beyond"},
        {"float cut short", "cb 3f f8", "beyond"},
        {"array with fewer items than its count", "93 01 02", "beyond"},
        {"string longer than the bytes given", "db 7f ff ff ff 61", "beyond"},
        {"array count beyond the bytes given", "dd ff ff ff ff 01", "beyond"},
        {"map count beyond the bytes given", "df 00 00 00 02 a1 61 01", "beyond"},
        {"trailing bytes", "01 02", "after"},
        {"empty input", "", "truncated"},
    };
    for (const auto& c : cases)
    {
        std::string problem;
        EXPECT_FALSE(DecodeValue(Bytes(c.hex), &problem).has_value()) << c.name;
        EXPECT_NE(problem.find(c.problemContains), std::string::npos) << c.name << ": " << problem;
    }
}

TEST(WireValueForms, NestingIsLimitedTo64Levels)
{
    const boost::any deepest = Nested(64);
    auto back = DecodeValue(EncodeValue(deepest));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(ValuesEqual(*back, deepest));

    // 64 one-element arrays around an empty one make 65 levels. The closing 90 makes the bytes
    // complete, so the refusal can come from the depth alone and not from truncation.
    std::string tooDeep(65, char(0x91));
    tooDeep.back() = char(0x90);
    std::string problem;
    EXPECT_FALSE(DecodeValue(tooDeep, &problem).has_value());
    EXPECT_NE(problem.find("nested"), std::string::npos) << problem;
    // The encoder keeps the same limit, so it can't produce a value that the decoder would refuse
    // for its depth.
    EXPECT_THROW(EncodeValue(Nested(65)), std::invalid_argument);
}

TEST(WireMessages, EncodesTheThreeMessageForms)
{
    Array params{MakeValue(int64_t(1)), MakeValue(std::string("x"))};
    // A request is an array of type 0, msgid, method and params; a notification has type 2 and no
    // msgid, hence 93 instead of 94. The msgid is written unsigned, 07, while the signed parameter
    // 1 becomes d0 01.
    EXPECT_EQ(Hex(EncodeRequest(7, "Go", params)), "94 00 07 a2 47 6f 92 d0 01 a1 78");
    EXPECT_EQ(Hex(EncodeNotification("Go", Array())), "93 02 a2 47 6f 90");
    // An empty any stands for nil in the error and result slots, although EncodeValue throws on
    // it.
    EXPECT_EQ(Hex(EncodeResponse(7, boost::any(), boost::any())), "94 01 07 c0 c0");
    EXPECT_EQ(Hex(EncodeResponse(300, boost::any(), Obj({{"value", true}}))),
              "94 01 cd 01 2c c0 81 a5 76 61 6c 75 65 c3");
    // -32601 is written as int16, 80 a7 in two's complement. Result stays nil when error is set.
    EXPECT_EQ(Hex(EncodeResponse(1, Arr({int64_t(-32601), std::string("no")}), boost::any())),
              "94 01 01 92 d1 80 a7 a2 6e 6f c0");
}

TEST(WireMessages, DecodesRequestsNotificationsAndResponses)
{
    StreamDecoder decoder;
    std::string stream = EncodeRequest(9, "Open", Array{MakeValue(std::string("p")), MakeValue(true)}) +
                         EncodeNotification("Cancel", Array{MakeValue(uint64_t(3))}) +
                         EncodeResponse(4, boost::any(), Obj({{"value", int64_t(-5)}})) +
                         EncodeResponse(5, Arr({int64_t(-1), std::string("bad")}), boost::any());
    // All four messages arrive in one feed, so Next has to stop at each boundary and keep the
    // remainder for the following call.
    decoder.Feed(stream.data(), stream.size());
    Message m;
    bool hasMsgid = false;
    std::string problem;

    ASSERT_EQ(decoder.Next(m, hasMsgid, problem), StreamDecoder::Status::Message) << problem;
    EXPECT_EQ(m.type, MessageType::Request);
    EXPECT_EQ(m.msgid, 9u);
    EXPECT_EQ(m.method, "Open");
    EXPECT_TRUE(ValuesEqual(m.params, Arr({std::string("p"), true})));

    ASSERT_EQ(decoder.Next(m, hasMsgid, problem), StreamDecoder::Status::Message) << problem;
    EXPECT_EQ(m.type, MessageType::Notification);
    EXPECT_EQ(m.method, "Cancel");
    EXPECT_TRUE(ValuesEqual(m.params, Arr({uint64_t(3)})));

    ASSERT_EQ(decoder.Next(m, hasMsgid, problem), StreamDecoder::Status::Message) << problem;
    EXPECT_EQ(m.type, MessageType::Response);
    EXPECT_EQ(m.msgid, 4u);
    // The same Message object is reused throughout, so Next has to set both nil flags again for
    // each response: they swap between msgid 4 and msgid 5.
    EXPECT_TRUE(m.errorIsNil);
    EXPECT_FALSE(m.resultIsNil);
    EXPECT_TRUE(ValuesEqual(m.result, Obj({{"value", int64_t(-5)}})));

    ASSERT_EQ(decoder.Next(m, hasMsgid, problem), StreamDecoder::Status::Message) << problem;
    EXPECT_EQ(m.msgid, 5u);
    EXPECT_FALSE(m.errorIsNil);
    EXPECT_TRUE(m.resultIsNil);
    EXPECT_TRUE(ValuesEqual(m.error, Arr({int64_t(-1), std::string("bad")})));

    EXPECT_EQ(decoder.Next(m, hasMsgid, problem), StreamDecoder::Status::NeedMore);
    // Nothing may linger after the last message, or it would be taken for the start of the next
    // one.
    EXPECT_EQ(decoder.Buffered(), 0u);
}

TEST(WireMessages, IncompleteMessageWaitsForTheRestOfItsBytes)
{
    const std::string bytes = EncodeRequest(1, "Method", Array{MakeValue(Obj({{"k", 1.25}}))});
    StreamDecoder decoder;
    Message m;
    bool hasMsgid = false;
    std::string problem;
    // Tries every cut point short of the full message. A prefix must give NeedMore, not an error,
    // and the bytes already fed must still be there on the next call.
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
    {
        decoder.Feed(&bytes[i], 1);
        ASSERT_EQ(decoder.Next(m, hasMsgid, problem), StreamDecoder::Status::NeedMore) << "after byte " << i;
    }
    decoder.Feed(&bytes.back(), 1);
    ASSERT_EQ(decoder.Next(m, hasMsgid, problem), StreamDecoder::Status::Message) << problem;
    EXPECT_EQ(m.method, "Method");
    EXPECT_TRUE(ValuesEqual(m.params, Arr({Obj({{"k", 1.25}})})));
}

// 2000 strings of 500 characters take 503 bytes apiece with their headers, about 1 MB in total and
// some 246 pieces of 4096 bytes. Next runs after each piece and may report the message only with
// the last one.
TEST(WireMessages, LargeMessageArrivingInPiecesIsDecodedOnce)
{
    Array params;
    for (int i = 0; i < 2000; ++i)
        params.push_back(MakeValue(std::string(500, char('a' + i % 26))));
    const std::string bytes = EncodeRequest(2, "Big", params);
    StreamDecoder decoder;
    Message m;
    bool hasMsgid = false;
    std::string problem;
    size_t fed = 0;
    while (fed < bytes.size())
    {
        size_t n = std::min<size_t>(4096, bytes.size() - fed);
        decoder.Feed(bytes.data() + fed, n);
        fed += n;
        auto status = decoder.Next(m, hasMsgid, problem);
        if (fed < bytes.size())
        {
            ASSERT_EQ(status, StreamDecoder::Status::NeedMore);
        }
        else
        {
            ASSERT_EQ(status, StreamDecoder::Status::Message) << problem;
        }
    }
    ASSERT_EQ(m.params.size(), 2000u);
    EXPECT_TRUE(ValuesEqual(m.params, params));
}

TEST(WireMessages, WrongShapesAreReportedWithTheirMsgidAndTheStreamGoesOn)
{
    // These are valid msgpack but not valid messages. The msgid is reported for requests whose id
    // could be read, so that the caller can answer them; for notifications, responses and
    // unreadable ids hasMsgid stays false. A signed d0 0e still counts as msgid 14, whereas ff,
    // which is -1, doesn't.
    struct Case
    {
        const char* name;
        const char* hex;
        bool hasMsgid;
        uint64_t msgid;
        const char* problemContains;
    } cases[] = {
        {"nil inside params", "94 00 07 a1 6d 91 c0", true, 7, "nil"},
        {"bin inside params", "94 00 08 a1 6d 91 c4 01 00", true, 8, "binary"},
        {"ext8 inside params", "94 00 0f a1 6d 92 c7 02 05 00 00 01", true, 15, "extension"},
        {"fixext 4 inside params", "94 00 10 a1 6d 92 d6 05 00 00 00 00 01", true, 16, "extension"},
        {"bin32 inside params", "94 00 11 a1 6d 92 c6 00 00 00 01 00 01", true, 17, "binary"},
        {"non-string key inside params", "94 00 09 a1 6d 91 81 01 02", true, 9, "key"},
        {"params not an array", "94 00 0a a1 6d 80", true, 10, "params"},
        {"method not a string", "94 00 0b 05 90", true, 11, "method"},
        {"request too short", "93 00 0c a1 6d", true, 12, "elements"},
        {"request too long", "95 00 0d a1 6d 90 90", true, 13, "elements"},
        {"msgid in a signed format", "93 00 d0 0e a1 6d", true, 14, "elements"},
        {"not an array", "a5 68 65 6c 6c 6f", false, 0, "not an array"},
        {"empty array", "90", false, 0, "empty"},
        {"unknown message type", "94 09 01 a1 6d 90", false, 0, "type"},
        {"msgid not a number", "94 00 a1 78 a1 6d 90", false, 0, "msgid"},
        {"negative msgid", "94 00 ff a1 6d 90", false, 0, "msgid"},
        {"notification with bin", "93 02 a1 6d 91 c4 00", false, 0, "binary"},
        {"notification params not an array", "93 02 a1 6d 01", false, 0, "params"},
        {"response with nil inside its result", "94 01 01 c0 91 c0", false, 0, "result"},
    };
    const std::string good = EncodeNotification("after", Array());
    for (const auto& c : cases)
    {
        StreamDecoder decoder;
        // The good message directly behind the bad one proves that exactly the bad one was
        // consumed. In the ext and bin cases a wrongly skipped payload would shift the boundary
        // and "after" wouldn't decode.
        std::string bytes = Bytes(c.hex) + good;
        decoder.Feed(bytes.data(), bytes.size());
        Message m;
        bool hasMsgid = false;
        std::string problem;
        ASSERT_EQ(decoder.Next(m, hasMsgid, problem), StreamDecoder::Status::BadShape) << c.name;
        EXPECT_EQ(hasMsgid, c.hasMsgid) << c.name;
        if (c.hasMsgid)
        {
            // Compared just when an id was reported; otherwise the case's 0 is only a filler.
            EXPECT_EQ(m.msgid, c.msgid) << c.name;
        }
        EXPECT_NE(problem.find(c.problemContains), std::string::npos) << c.name << ": " << problem;
        ASSERT_EQ(decoder.Next(m, hasMsgid, problem), StreamDecoder::Status::Message) << c.name;
        EXPECT_EQ(m.method, "after") << c.name;
    }
}

TEST(WireMessages, BytesThatAreNotMsgpackOrBeyondTheLimitsEndTheStream)
{
    // Unlike a bad shape, these leave no reliable place to resume. The small limit of 1024 bytes
    // lets short inputs exceed it: the map header announces 0x1000 = 4096 entries, which can't
    // fit. The 2000-character case is fully present and still refused, so the limit also holds for
    // complete messages.
    struct Case
    {
        const char* name;
        std::string bytes;
        size_t limit;
    } cases[] = {
        {"reserved type byte", Bytes("c1"), 1024},
        {"reserved byte inside a message", Bytes("94 00 01 a1 6d 91 c1"), 1024},
        // The decoder must refuse these at once, from the header alone, not wait for gigabytes.
        {"string length beyond the limit", Bytes("94 00 01 a1 6d 91 db ff ff ff ff"), 1024},
        {"array count beyond the limit", Bytes("dd ff ff ff ff"), 1024},
        {"map count beyond the limit", Bytes("df 00 00 10 00"), 1024},
        {"whole message beyond the limit", EncodeNotification("m", Array{MakeValue(std::string(2000, 'x'))}),
         1024},
        {"nesting beyond 64", std::string(65, char(0x91)), 1024},
    };
    for (const auto& c : cases)
    {
        StreamDecoder decoder(c.limit);
        decoder.Feed(c.bytes.data(), c.bytes.size());
        Message m;
        bool hasMsgid = false;
        std::string problem;
        EXPECT_EQ(decoder.Next(m, hasMsgid, problem), StreamDecoder::Status::Malformed) << c.name;
        EXPECT_FALSE(problem.empty()) << c.name;
        // Once broken, the stream stays broken: later good bytes are not trusted.
        const std::string good = EncodeNotification("after", Array());
        decoder.Feed(good.data(), good.size());
        EXPECT_EQ(decoder.Next(m, hasMsgid, problem), StreamDecoder::Status::Malformed) << c.name;
    }
}

TEST(WireMessages, DefaultLimitIs64MiB)
{
    // A str32 header announcing just over 64 MiB inside a request is refused before its body arrives.
    StreamDecoder decoder;
    // The length 04 00 00 01 is 67108865, one byte more than 64 MiB.
    std::string header = Bytes("94 00 01 a1 6d 91 db 04 00 00 01");
    decoder.Feed(header.data(), header.size());
    Message m;
    bool hasMsgid = false;
    std::string problem;
    EXPECT_EQ(decoder.Next(m, hasMsgid, problem), StreamDecoder::Status::Malformed);

    // One just under the limit waits for its bytes.
    StreamDecoder waiting;
    // The length 03 ff ff 00 is 67108608, 256 below 64 MiB. That leaves room for the 11 bytes up
    // to the end of the header, so the whole message stays within the limit.
    std::string fits = Bytes("94 00 01 a1 6d 91 db 03 ff ff 00");
    waiting.Feed(fits.data(), fits.size());
    EXPECT_EQ(waiting.Next(m, hasMsgid, problem), StreamDecoder::Status::NeedMore);
}
