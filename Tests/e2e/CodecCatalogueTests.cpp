// The codec catalogue and codec settings requests answered by the server as a process, over its socket,
// from this machine's real codecs.
#include "ServerHarness.h"

#include "Loomcraft/BinaryData.h"
#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/ImageCompression.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/QuickTimeComponents.h"
#include "tarnmarshal/WireCodec.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <limits>
#include <set>

namespace KestrelE2E
{
namespace
{
using KestrelClient::WireClient;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;

// The array reference of length 5 accepts exactly four characters plus the terminator, so a
// literal such as "aac" without its trailing space does not compile. Codes shorter than four
// letters are padded with spaces, as in C("aac ").
constexpr uint32_t C(const char (&text)[5])
{
    return FOUR_CHAR_CODE(text);
}

using CodecCatalogue = ServerProcessTest;

// The "value" of the reply to one request.
boost::any Ask(WireClient& client, const ServerUnderTest& server, const std::string& method,
               Array params = {})
{
    // The reply is awaited by the id that sending returned, for up to 30 seconds. The server's log
    // goes into the failure message, since the other process's output is otherwise out of sight
    // here.
    uint64_t id = client.SendRequest(method, params);
    auto read = client.ReadResponse(id, 30s);
    EXPECT_EQ(read.status, WireClient::ReadStatus::Message) << read.problem << "\n" << server.Log();
    EXPECT_TRUE(read.message.errorIsNil) << DescribeValue(read.message.error);
    // EXPECT only records a failure and carries on, so the function has to leave by itself before
    // it touches a result that did not arrive. The caller then holds an empty any, and its own
    // cast throws boost::bad_any_cast, which ends the test as failed.
    if (read.status != WireClient::ReadStatus::Message || !read.message.errorIsNil)
        return boost::any();
    const auto& reply = boost::any_cast<const Object&>(read.message.result);
    // This returns a copy of the any, because the message it was read from is a local that dies
    // here. Callers that cast the answer to a const reference must first keep it in a named
    // variable, or the reference would dangle.
    return *reply.at("value");
}

// Finds the first record whose field `key` equals `code`, or gives nullptr. The pointer refers
// into `list`, so it is good only as long as the any that owns the list.
const Object* FindRecord(const Array& list, const std::string& key, uint32_t code)
{
    for (const auto& item : list)
    {
        const auto& record = boost::any_cast<const Object&>(*item);
        const boost::any& value = *record.at(key);
        // any_cast needs the exact stored type, and codes arrive as signed in the video list but
        // unsigned in the audio list, so the type is looked at first. Both widen to int64_t
        // without loss for a 32-bit code: "avc1" is 0x61766331 either way. A field of any other
        // type throws.
        int64_t number = value.type() == typeid(uint64_t) ? int64_t(boost::any_cast<uint64_t>(value))
                                                          : boost::any_cast<int64_t>(value);
        if (number == int64_t(code))
            return &record;
    }
    return nullptr;
}

// Gives the text form in which binary settings travel in requests and replies; the encoder reports
// success as 0.
std::string Text(const LC::BinaryData& data)
{
    std::string text;
    EXPECT_EQ(LC::EncodeBinaryDataToUTF8String(data, text), 0);
    return text;
}
} // namespace

TEST_F(CodecCatalogue, VideoCodecsArriveWithEveryKeyInItsKindAndWithoutTheExcludedCodes)
{
    ServerUnderTest server(NamedServer("video codecs"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    boost::any listValue = Ask(*client, server, "GetQuicktimeExportVideoCodecs");
    const auto& list = boost::any_cast<const Array&>(listValue);
    // An empty list would let the loop over records and the search for excluded codes pass without
    // checking anything, so the test stops here.
    ASSERT_FALSE(list.empty());
    const std::set<std::string> unsignedKeys = {"inCodecData.codecPixelFormat"};
    const std::set<std::string> signedKeys = {
        "inCodecData.subType",   "inCodecData.vendor",         "inCodecData.fixedFieldType",
        "inCodecData.minWidth",  "inCodecData.minHeight",      "inCodecData.maxWidth",
        "inCodecData.maxHeight", "inCodecData.defaultQuality", "inCodecData.defaultKeyFrameRate"};
    for (const auto& item : list)
    {
        const auto& record = boost::any_cast<const Object&>(*item);
        // The exact count catches a key that was added or dropped even when none of the checks
        // below names it.
        EXPECT_EQ(record.size(), 22u);
        // Comparing type() is stricter than comparing values: a uint64_t holding the right number
        // still fails here.
        for (const auto& key : signedKeys)
            EXPECT_EQ(record.at(key)->type(), typeid(int64_t)) << key;
        for (const auto& key : unsignedKeys)
            EXPECT_EQ(record.at(key)->type(), typeid(uint64_t)) << key;
        for (const auto& depth : boost::any_cast<const Array&>(*record.at("inCodecData.videoDepthsArray")))
            EXPECT_EQ(depth->type(), typeid(int64_t));
        EXPECT_TRUE(boost::any_cast<const Array&>(*record.at("inCodecData.fixedPARs")).empty());
        EXPECT_TRUE(boost::any_cast<const Array&>(*record.at("inCodecData.fixedFrameRates")).empty());
        EXPECT_EQ(boost::any_cast<int64_t>(*record.at("inCodecData.fixedFieldType")), 4);
        EXPECT_GE(boost::any_cast<int64_t>(*record.at("inCodecData.minWidth")), 4);
    }
    for (const char* excluded : {"2vuy", "v210", "dvc ", "dvcp", "dvpp", "dv5n", "dv5p", "dvh2", "dvh3",
                                 "dvh5", "dvh6", "dvhp", "dvhq"})
    {
        // C() takes only a literal, and `excluded` is a pointer, so the code is built byte by byte
        // with the first character highest: "dvc " becomes 0x64766320. Each char goes through
        // uint8_t first so that a negative char could not spread its sign over the higher bits.
        uint32_t code = (uint32_t(uint8_t(excluded[0])) << 24) | (uint32_t(uint8_t(excluded[1])) << 16) |
                        (uint32_t(uint8_t(excluded[2])) << 8) | uint32_t(uint8_t(excluded[3]));
        EXPECT_EQ(FindRecord(list, "inCodecData.subType", code), nullptr) << excluded;
    }

    // The lookups that follow use ASSERT because the pointer is dereferenced on the next lines.
    const Object* h264 = FindRecord(list, "inCodecData.subType", C("avc1"));
    ASSERT_NE(h264, nullptr);
    EXPECT_EQ(boost::any_cast<std::string>(*h264->at("inCodecData.name")), "H.264");
    EXPECT_EQ(boost::any_cast<int64_t>(*h264->at("inCodecData.maxWidth")), 0) << "no maximum the encoder lacks";
    EXPECT_TRUE(boost::any_cast<bool>(*h264->at("inCodecData.canDelta")));
    EXPECT_TRUE(boost::any_cast<bool>(*h264->at("inCodecData.doesReorder")));
    EXPECT_FALSE(boost::any_cast<bool>(*h264->at("inCodecData.hasSetup"))) << "no dialog on a server";
    const Object* prores = FindRecord(list, "inCodecData.subType", C("apcn"));
    ASSERT_NE(prores, nullptr);
    EXPECT_FALSE(boost::any_cast<bool>(*prores->at("inCodecData.canDelta")));
    EXPECT_EQ(boost::any_cast<uint64_t>(*prores->at("inCodecData.codecPixelFormat")), 5u) << "v210";
    const Object* raw = FindRecord(list, "inCodecData.subType", C("raw "));
    ASSERT_NE(raw, nullptr);
    EXPECT_FALSE(boost::any_cast<bool>(*raw->at("inCodecData.canDoQuality")));

    // Asked again, the same list.
    auto again = Ask(*client, server, "GetQuicktimeExportVideoCodecs");
    // boost::any has no equality operator, so the two answers are compared through their textual
    // descriptions, which also makes the order of records count.
    EXPECT_EQ(DescribeValue(again), DescribeValue(list));
}

TEST_F(CodecCatalogue, AudioCodecsArriveWithTheirRatesAndLayouts)
{
    ServerUnderTest server(NamedServer("audio codecs"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    boost::any listValue = Ask(*client, server, "GetQuicktimeExportAudioCodecs");
    const auto& list = boost::any_cast<const Array&>(listValue);
    const Object* aac = FindRecord(list, "inAudioCodecData.codecID", C("aac "));
    // This also guards the exclusion loop at the end: an empty list fails here rather than passing
    // as one without the excluded codecs.
    ASSERT_NE(aac, nullptr);
    EXPECT_EQ(aac->at("inAudioCodecData.codecID")->type(), typeid(uint64_t));
    EXPECT_EQ(boost::any_cast<std::string>(*aac->at("inAudioCodecData.codecName")), "AAC");
    EXPECT_EQ(boost::any_cast<double>(*aac->at("inAudioCodecData.supportedSampleRateMin")), 8000.0);
    EXPECT_EQ(boost::any_cast<double>(*aac->at("inAudioCodecData.supportedSampleRateMax")), 48000.0);
    const auto& layouts = boost::any_cast<const Array&>(*aac->at("inAudioCodecData.audioChannelsArray"));
    // The size is asserted before the elements are indexed, and the order of the two layouts is
    // part of what is expected.
    ASSERT_EQ(layouts.size(), 2u);
    EXPECT_EQ(boost::any_cast<int64_t>(*layouts[0]), 0x640001);
    EXPECT_EQ(boost::any_cast<int64_t>(*layouts[1]), 0x650002);
    EXPECT_NE(FindRecord(list, "inAudioCodecData.codecID", C("alac")), nullptr);
    EXPECT_NE(FindRecord(list, "inAudioCodecData.codecID", C("ima4")), nullptr);
    for (uint32_t excluded : {C("lpcm"), C("ulaw"), C("alaw")})
        EXPECT_EQ(FindRecord(list, "inAudioCodecData.codecID", excluded), nullptr);
}

TEST_F(CodecCatalogue, CodecNamesAndChunkingInformation)
{
    ServerUnderTest server(NamedServer("names and chunking"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    // The codes are int64_t so that -1, which is no 32-bit code, can be sent as well. Both it and
    // the unknown "zzzz" must yield an empty name in a normal reply, since Ask would fail on an
    // error.
    const std::pair<int64_t, std::string> names[] = {
        {C("aac "), "AAC"}, {C("ima4"), "IMA 4:1"}, {C("zzzz"), ""}, {-1, ""}};
    for (const auto& [code, name] : names)
        EXPECT_EQ(
            boost::any_cast<std::string>(Ask(*client, server, "GetQuicktimeCodecName", {MakeValue(code)})),
            name);

    // Asks for a 320 by 240 picture and returns the pair (maximum chunk size, maximum frame size).
    // The ticks come as an any so that each call picks the integer kind it sends.
    auto chunking = [&](uint32_t codec, boost::any ticks)
    {
        Object request;
        request["QTCodecChunkingInfoRequest.mInCodecFourCC"] = MakeValue(int64_t(codec));
        // An empty any leaves the key out altogether, which is a different request from one
        // carrying a null or a zero.
        if (!ticks.empty())
            request["QTCodecChunkingInfoRequest.mInFrameRateTicks"] = boost::make_shared<boost::any>(ticks);
        request["QTCodecChunkingInfoRequest.mInWidth"] = MakeValue(int64_t(320));
        request["QTCodecChunkingInfoRequest.mInHeight"] = MakeValue(int64_t(240));
        boost::any answerValue = Ask(*client, server, "GetQuicktimeCodecChunkingInfo", {MakeValue(request)});
        const auto& answer = boost::any_cast<const Object&>(answerValue);
        EXPECT_EQ(answer.size(), 2u);
        return std::make_pair(
            boost::any_cast<int64_t>(*answer.at("QTCodecChunkingInfoResponse.mOutMaximumChunkSize")),
            boost::any_cast<int64_t>(*answer.at("QTCodecChunkingInfoResponse.mOutMaximumFrameSize")));
    };
    // The largest int64_t stands for "no rate". The frame size found here is not compared with a
    // fixed number, only required to exceed 320 * 240 = 76800, and then serves as the base for the
    // later expectations.
    auto [chunk, frame] = chunking(C("apcn"), boost::any(std::numeric_limits<int64_t>::max()));
    EXPECT_GT(frame, 320 * 240);
    EXPECT_EQ(chunk, frame) << "no rate: one frame";
    EXPECT_EQ(chunking(C("apcn"), boost::any()), std::make_pair(frame, frame)) << "absent ticks: no rate";
    // 254016000000 / 25 is 10160640000 ticks per frame, for which the chunk must hold 25 frames
    // while the frame size stays the same. The ticks go out unsigned here and signed in the next
    // call, so both kinds must be accepted.
    EXPECT_EQ(chunking(C("apcn"), boost::any(uint64_t(254016000000 / 25))),
              std::make_pair(25 * frame, frame));
    // For this codec both sizes are zero even though a rate is given, the same answer as for the
    // unknown code below.
    EXPECT_EQ(chunking(C("avc1"), boost::any(int64_t(254016000000 / 25))),
              std::make_pair(int64_t(0), int64_t(0)));
    EXPECT_EQ(chunking(C("zzzz"), boost::any(int64_t(1))), std::make_pair(int64_t(0), int64_t(0)));
}

TEST_F(CodecCatalogue, TheSettingsDialogCancelsAndTheForegroundNotificationIsNotAnswered)
{
    ServerUnderTest server(NamedServer("dialog"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    Object request;
    request["inVideoCodecDialogData.mVideoCodecFourCC"] = MakeValue(int64_t(C("avc1")));
    // Sent as false so that the true expected in the reply cannot be a mere echo. The code
    // likewise has to change from "avc1" to 0, while the private data must come back untouched.
    request["inVideoCodecDialogData.mWasCancelled"] = MakeValue(false);
    request["inVideoCodecDialogData.mVideoCodecPrivateData"] = MakeValue(std::string("AAEC"));
    boost::any replyValue = Ask(*client, server, "DisplayVideoCodecPrefsDialog", {MakeValue(request)});
    const auto& reply = boost::any_cast<const Object&>(replyValue);
    EXPECT_EQ(boost::any_cast<int64_t>(*reply.at("inVideoCodecDialogData.mVideoCodecFourCC")), 0);
    EXPECT_TRUE(boost::any_cast<bool>(*reply.at("inVideoCodecDialogData.mWasCancelled")));
    EXPECT_EQ(boost::any_cast<std::string>(*reply.at("inVideoCodecDialogData.mVideoCodecPrivateData")),
              "AAEC");

    // The notification goes first and a request with a known answer follows. ReadMessage takes
    // whatever arrives next, so a reply to the notification would turn up ahead of the expected
    // one and its id would not match.
    client->SendNotification("BringVideoCodecDialogToForeground", {});
    uint64_t id = client->SendRequest("GetKestrelHostProcessID", {});
    auto read = client->ReadMessage(10s);
    ASSERT_EQ(read.status, WireClient::ReadStatus::Message);
    EXPECT_EQ(read.message.msgid, id) << "the notification was answered";
}

TEST_F(CodecCatalogue, StoredSettingsConvertIntoTheCompressorsOwn)
{
    // Settings and container made here by the same layer the server runs on.
    QTLayer::SetSettingsDialogScript(
        [](const QTLayer::SettingsDialogRequest&)
        {
            return QTLayer::SettingsDialogOutcome{
                QTLayer::SettingsDialogAnswer::ConfirmWith, {{"crf", "20"}}, noErr};
        });
    ComponentInstance compressor = OpenDefaultComponent(compressorComponentType, C("avc1"));
    // The handle starts empty and the compressor fills it, so its size is meaningful only after
    // the request has succeeded.
    Handle settings = NewHandle(0);
    ASSERT_EQ(ImageCodecRequestSettings(compressor, settings, nullptr, nullptr), noErr);
    CloseComponent(compressor);
    QTLayer::ClearSettingsDialogScript();
    LC::BinaryData codecSettings(*settings, size_t(GetHandleSize(settings)));
    ComponentInstance writer = OpenDefaultComponent(StandardCompressionType, StandardCompressionSubType);
    SCSpatialSettings spatial;
    spatial.codecType = C("avc1");
    // The codec type is set before the codec's own settings, since those bytes mean something only
    // to that codec.
    ASSERT_EQ(SCSetInfo(writer, scSpatialSettingsType, &spatial), noErr);
    ASSERT_EQ(SCSetInfo(writer, scCodecSettingsType, &settings), noErr);
    QTAtomContainer container = nullptr;
    ASSERT_EQ(SCGetSettingsAsAtomContainer(writer, &container), noErr);
    LC::BinaryData containerBytes(*container, size_t(GetHandleSize(container)));
    QTDisposeAtomContainer(container);
    CloseComponent(writer);
    // The settings handle is released only now because the writer was given it and built the
    // container from it.
    DisposeHandle(settings);

    ServerUnderTest server(NamedServer("conversion"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    struct ConvertCase
    {
        bool isVideo;
        std::string container;
        // `carried` is what the request puts in the result code field, and it differs from the
        // expected `code` in every case (2 against 0, 0 against 1, 0 against 2, 0 against 2). A
        // server that merely returned the field would fail each one.
        int64_t carried;
        int64_t code;
        std::string out;
    };
    // The cases in turn: a real container gives back the compressor's settings with code 0; the
    // same container marked as not video gives 1; an empty container, and text that does not hold
    // a usable one, both give 2. Output is empty whenever the code is not 0.
    const ConvertCase cases[] = {
        {true, Text(containerBytes), 2, 0, Text(codecSettings)},
        {false, Text(containerBytes), 0, 1, ""},
        {true, "", 0, 2, ""},
        {true, "AAECAwQFBgcICQoL", 0, 2, ""},
    };
    for (const ConvertCase& c : cases)
    {
        Object request;
        request["inConvertSettings.mInIsVideoCodec"] = MakeValue(c.isVideo);
        request["inConvertSettings.mInCodecFourCC"] = MakeValue(int64_t(C("avc1")));
        request["inConvertSettings.mInQTAtomContainer"] = MakeValue(c.container);
        request["inConvertSettings.mOutConvertSettingsResultCode"] = MakeValue(c.carried);
        boost::any replyValue =
            Ask(*client, server, "ConvertQTAtomContainerSettingsToCodecSettings", {MakeValue(request)});
        const auto& reply = boost::any_cast<const Object&>(replyValue);
        // Five fields are the four that were sent plus mOutCodecSettings, which only the reply
        // carries.
        EXPECT_EQ(reply.size(), 5u);
        EXPECT_EQ(boost::any_cast<int64_t>(*reply.at("inConvertSettings.mOutConvertSettingsResultCode")),
                  c.code);
        EXPECT_EQ(boost::any_cast<std::string>(*reply.at("inConvertSettings.mOutCodecSettings")), c.out);
        EXPECT_EQ(boost::any_cast<std::string>(*reply.at("inConvertSettings.mInQTAtomContainer")),
                  c.container);
        EXPECT_EQ(boost::any_cast<bool>(*reply.at("inConvertSettings.mInIsVideoCodec")), c.isVideo);
    }
}
} // namespace KestrelE2E
