// Every message of the protocol reaches the server and is decoded as its handler declares: a request with
// a badly typed argument is answered -10004 with the exact text, one whose work is not part of the server
// yet is answered -10000, and notifications are never answered.
#include "ServerHarness.h"

#include "tarnmarshal/WireCodec.h"
#include "tarncore/Guid.h"

namespace KestrelE2E
{
namespace
{
using KestrelClient::WireClient;
using tarncore::serialization::Array;
using tarncore::serialization::DescribeValue;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
namespace wire = tarnmarshal::wire;

using MessageSurface = ServerProcessTest;

// Expected and found types are compared letter for letter, so the spelling matters down to the
// space in "> >". This is the name the error text gives for a narrow string argument.
const std::string kStringKind = "class std::basic_string<unsigned char,struct std::char_traits<unsigned char>,class "
                                "tarncore::utility::SmallBlockAllocator::STLAllocator<unsigned char> >";
// The name an argument built by O() gets in the error text: a map from string to shared
// boost::any. An object can carry the right kind and still fail, as in the StartExport row, where
// an empty map is refused under this name.
const std::string kObjectKind =
    "class tarncore::utility::SmallBlockAllocator::map<class std::basic_string<unsigned char,struct "
    "std::char_traits<unsigned char>,class tarncore::utility::SmallBlockAllocator::STLAllocator<unsigned char> "
    ">,class boost::shared_ptr<class boost::any>,struct std::less<class std::basic_string<unsigned char,struct "
    "std::char_traits<unsigned char>,class tarncore::utility::SmallBlockAllocator::STLAllocator<unsigned char> > > "
    ">";
// A path parameter can be declared as a wide string although the tests send narrow ones.
// GetExternalReferencesList names this type as the expected one when it is given a bool.
const std::string kWideString = "class std::basic_string<unsigned short,struct std::char_traits<unsigned short>,class "
                                "tarncore::utility::SmallBlockAllocator::STLAllocator<unsigned short> >";

// A fresh identifier on each call, sent as text. It has the right form but names no movie the test
// has opened, so it passes decoding and leaves the lookup to fail.
tarncore::serialization::ValuePtr Guid() { return MakeValue(tarncore::utility::Guid::CreateUnique().AsUTF8String()); }
tarncore::serialization::ValuePtr S(const std::string& s) { return MakeValue(s); }
// Signed and unsigned integers keep separate helpers because the error text tells them apart: I(1)
// is reported as "__int64" and U(1) as "unsigned __int64".
tarncore::serialization::ValuePtr I(int64_t v) { return MakeValue(v); }
tarncore::serialization::ValuePtr U(uint64_t v) { return MakeValue(v); }
tarncore::serialization::ValuePtr B(bool v) { return MakeValue(v); }
tarncore::serialization::ValuePtr O(Object o = Object()) { return MakeValue(o); }

// The two arrays may be empty but have to be present: with them StartExport decodes its second
// argument, while the bad row sends an object without them and expects -10004 for argument 2.
Object StartExportData()
{
    Object o;
    o["inStartExportData.mExportMarkers"] = MakeValue(Array());
    o["inStartExportData.mExportCaptions"] = MakeValue(Array());
    return o;
}

// One row drives both request tests. The good arguments lead to one of three outcomes, tested in
// this order: builtErrorText set means -10004 with that text, an empty unbuiltName means a result,
// and anything else means -10000.
struct RequestCase
{
    const char* method;
    Array goodArguments;
    // With the good arguments: the -10000 text's name when the server sends nothing itself (work not part
    // of the server yet, or an export request for an export that does not exist), or empty when the server
    // answers with a result.
    const char* unbuiltName;
    // Not sent when badText is empty, so rows for requests without arguments leave it empty too.
    Array badArguments;
    std::string badText; // the -10004 text for the bad arguments; empty: the request takes no arguments
    // With the good arguments: the -10004 text the built request answers (an unknown movie), or empty.
    std::string builtErrorText = "";
};

// Argument numbers count from 1. Bad(5, "bool", "__int64") gives "Argument 5 expected convertible
// to bool found __int64".
std::string Bad(int n, const std::string& type, const std::string& found)
{
    return "Argument " + std::to_string(n) + " expected convertible to " + type + " found " + found;
}

// This answer shares the code -10004 with decoding errors but comes from a well-formed identifier
// that matches no open movie, so only the text tells the two apart.
const std::string kMovieNotOpen = "The Movie Identifier is not currently open.";

// Built anew on each call, so the two tests send different identifiers. Each row reads: method,
// good arguments, name for the -10000 text, bad arguments, their error text and, where needed, the
// text a well-formed request is refused with.
std::vector<RequestCase> Requests()
{
    const std::string guidType = "class tarncore::utility::Guid";
    // Conversions are strict in these rows: a double is no int, an integer is no bool and a bool
    // is no int. An argument left out is reported as found "void", as when OpenMovieFromFile gets
    // three of its four. GetMovieAudio sends two wrong ones and expects the first to be named.
    return {
        {"IsQuicktimePresent", {}, "", {}, ""},
        {"GetQuicktimeImportCodecs", {}, "", {}, ""},
        {"GetQuicktimeExportVideoCodecs", {}, "", {}, ""},
        {"GetQuicktimeExportAudioCodecs", {}, "", {}, ""},
        {"GetKestrelHostProcessID", {}, "", {}, ""},
        {"GetQuicktimeCodecName", {I(0x61706366)}, "", {MakeValue(3.5)},
         Bad(1, "int", "double")},
        {"GetQuicktimeCodecChunkingInfo", {O()}, "",
         {O(Object{{"QTCodecChunkingInfoRequest.mInWidth", S("wide")}})},
         Bad(1, "struct KestrelServer::QTCodecChunkingInfoRequest", kObjectKind)},
        {"DisplayVideoCodecPrefsDialog", {O()}, "", {S("x")},
         Bad(1, "struct KestrelServer::KestrelVideoCodecDialogData", kStringKind)},
        {"ConvertQTAtomContainerSettingsToCodecSettings", {O()}, "",
         {O(Object{{"inConvertSettings.mInQTAtomContainer", S("A===")}})},
         Bad(1, "struct KestrelServer::KestrelConvertCodecSettingsData", kObjectKind)},
        {"StartExport", {Guid(), O(StartExportData())}, "", {Guid(), O()},
         Bad(2, "struct KestrelServer::QTStartExportData", kObjectKind)},
        {"CompressAndWriteFrame", {Guid(), Guid(), U(0), U(1), B(false)}, "CompressAndWriteFrame",
         {Guid(), Guid(), U(0), U(1), I(0)}, Bad(5, "bool", "__int64")},
        {"CompressAndWriteAudio", {Guid(), Guid(), U(0), U(1024)}, "CompressAndWriteAudio",
         {Guid(), Guid(), U(0), MakeValue(1024.0)}, Bad(4, "unsigned __int64", "double")},
        {"ExportServerProgressPulse", {Guid()}, "ExportServerProgressPulse", {S("not-a-guid")},
         Bad(1, guidType, kStringKind)},
        {"ExportCompleted", {Guid(), I(0)}, "ExportCompleted", {Guid(), B(true)}, Bad(2, "int", "bool")},
        {"OpenMovieFromFile", {S("/nonexistent.mov"), B(false), B(false), B(false)}, "",
         {S("/nonexistent.mov"), B(false), B(false)}, Bad(4, "bool", "void")},
        {"QuietMovie", {Guid()}, "", {I(1)}, Bad(1, guidType, "__int64"), kMovieNotOpen},
        {"UnquietMovie", {Guid()}, "", {U(1)}, Bad(1, guidType, "unsigned __int64"), kMovieNotOpen},
        {"CloseMovie", {Guid()}, "", {O()}, Bad(1, guidType, kObjectKind), kMovieNotOpen},
        {"GetMovieVideo", {Guid(), Guid(), I(0), O(), I(16), I(16)}, "",
         {Guid(), Guid(), I(0), S("2vuy"), I(16), I(16)}, Bad(4, "struct tarnmediatypes::PixelFormat", kStringKind),
         kMovieNotOpen},
        {"GetMovieAudio", {Guid(), Guid()}, "", {I(1), I(2)}, Bad(1, guidType, "__int64"), kMovieNotOpen},
        {"RestartMovieAudio", {Guid()}, "", {}, Bad(1, guidType, "void"), kMovieNotOpen},
        {"TrimMovie", {O()}, "", {O(Object{{"TrimIn", MakeValue(1.0)}})},
         Bad(1, "struct KestrelServer::TrimMovieParams", kObjectKind)},
        {"QTGetImportableFileExtensions", {}, "", {}, ""},
        {"GetExternalReferencesList", {S("/nonexistent.mov")}, "", {B(true)},
         Bad(1, kWideString, "bool")},
    };
}

// Waits up to ten seconds for the reply with this id. A failed read is recorded with the server's
// log but does not stop the caller, which still gets whatever message the read holds.
wire::Message ReadReply(WireClient& client, uint64_t id, const ServerUnderTest& server)
{
    auto read = client.ReadResponse(id, 10s);
    EXPECT_EQ(read.status, WireClient::ReadStatus::Message) << read.problem << "; log:\n" << server.Log();
    return read.message;
}

// [code, text] of an error reply.
std::pair<int64_t, std::string> ErrorOf(const wire::Message& reply)
{
    // Callers check errorIsNil first: any_cast to a reference throws when the value is not an
    // Array, and at() throws when an element is absent. The code has to be held as int64_t
    // exactly, since any_cast does no numeric conversion.
    const auto& error = boost::any_cast<const Array&>(reply.error);
    return {boost::any_cast<int64_t>(*error.at(0)), boost::any_cast<const std::string&>(*error.at(1))};
}
} // namespace

// The whole table runs on one server and one connection, so a refused request also has to leave
// both usable for the next row.
TEST_F(MessageSurface, BadArgumentsOfEveryRequestAreAnsweredWithTheirExactText)
{
    ServerUnderTest server(NamedServer("bad arguments"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    for (const auto& c : Requests())
    {
        if (c.badText.empty())
            continue;
        SCOPED_TRACE(c.method);
        uint64_t id = client->SendRequest(c.method, c.badArguments);
        wire::Message reply = ReadReply(*client, id, server);
        // Fatal, because ErrorOf would throw on a reply that carries no error. The result is
        // printed to show what the server accepted.
        ASSERT_FALSE(reply.errorIsNil) << DescribeValue(reply.result);
        auto [code, text] = ErrorOf(reply);
        EXPECT_EQ(code, -10004);
        EXPECT_EQ(text, c.badText);
        // Exactly one reply: the next message on the connection is the next test's.
    }
    // A plain request closes the sequence. ReadMessage takes the next message without asking for
    // an id, so a leftover reply to the last bad request would be read here and show a different
    // msgid.
    uint64_t id = client->SendRequest("GetKestrelHostProcessID", {});
    auto read = client->ReadMessage(10s);
    ASSERT_EQ(read.status, WireClient::ReadStatus::Message);
    EXPECT_EQ(read.message.msgid, id) << "a bad argument got a second reply";
}

// Sends the good arguments of each row over one connection and checks which of the three outcomes
// comes back, with a few methods checked further for the value they return.
TEST_F(MessageSurface, RequestsWhoseWorkIsNotBuiltAreAnsweredNoResponseAndTheOthersWithAResult)
{
    ServerUnderTest server(NamedServer("surface"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    for (const auto& c : Requests())
    {
        SCOPED_TRACE(c.method);
        uint64_t id = client->SendRequest(c.method, c.goodArguments);
        wire::Message reply = ReadReply(*client, id, server);
        // Tested before unbuiltName because the rows with this text leave unbuiltName empty and
        // would otherwise be taken for requests that answer with a result.
        if (!c.builtErrorText.empty())
        {
            ASSERT_FALSE(reply.errorIsNil);
            auto [code, text] = ErrorOf(reply);
            EXPECT_EQ(code, -10004);
            EXPECT_EQ(text, c.builtErrorText);
        }
        else if (std::string(c.unbuiltName).empty())
        {
            EXPECT_TRUE(reply.errorIsNil) << DescribeValue(reply.error);
            // A result is an object whose answer sits under "value", whether that is a number or a
            // nested record.
            const auto& value = boost::any_cast<const Object&>(reply.result);
            // Fatal, since the checks below reach into the value with at(), which throws when the
            // key is missing.
            ASSERT_EQ(value.count("value"), 1u);
            // An empty conversion record reads as "not a video codec".
            if (std::string(c.method) == "ConvertQTAtomContainerSettingsToCodecSettings")
            {
                // The answer here is a record, so the code is one level deeper than the plain
                // numbers of StartExport and TrimMovie.
                const auto& record = boost::any_cast<const Object&>(*value.at("value"));
                EXPECT_EQ(boost::any_cast<int64_t>(*record.at("inConvertSettings.mOutConvertSettingsResultCode")), 1);
            }
            // An export without a file path fails its start with 3.
            if (std::string(c.method) == "StartExport")
            {
                EXPECT_EQ(boost::any_cast<int64_t>(*value.at("value")), 3);
            }
            // A trim without a source answers 2; a missing movie has no external references.
            if (std::string(c.method) == "TrimMovie")
            {
                EXPECT_EQ(boost::any_cast<int64_t>(*value.at("value")), 2);
            }
            // The list has to be present and empty. A missing key would throw from at() rather
            // than count as an empty list.
            if (std::string(c.method) == "GetExternalReferencesList")
            {
                const auto& record = boost::any_cast<const Object&>(*value.at("value"));
                EXPECT_TRUE(boost::any_cast<const Array&>(*record.at("inExternalFileList")).empty());
            }
            // A movie that is not there: its result code and the default (empty) properties, no identifier.
            if (std::string(c.method) == "OpenMovieFromFile")
            {
                // Failing to open the file is not an error reply: the request succeeds and the
                // record carries the failure as a result code.
                const auto& record = boost::any_cast<const Object&>(*value.at("value"));
                EXPECT_EQ(record.count("MovieIdentifier"), 0u);
                EXPECT_EQ(boost::any_cast<int64_t>(*record.at("ImporterSDKErrorResult")), 10);
                EXPECT_TRUE(boost::any_cast<const Object&>(*record.at("MovieProperties")).empty());
            }
        }
        else
        {
            ASSERT_FALSE(reply.errorIsNil);
            auto [code, text] = ErrorOf(reply);
            EXPECT_EQ(code, -10000);
            // For the ExportCompleted row the full text is "KestrelServer no response was sent for
            // - ExportCompleted".
            EXPECT_EQ(text, std::string("KestrelServer no response was sent for - ") + c.unbuiltName);
        }
    }
}

// A notification has no id to wait for, so silence is proved indirectly: a request is sent last
// and its reply has to be the first message to arrive.
TEST_F(MessageSurface, NotificationsAreNeverAnswered)
{
    ServerUnderTest server(NamedServer("notifications"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    // The methods sent twice go out in two forms, differing in type or count: an integer and then
    // a string, an identifier and then a number, two identifiers and then one. The malformed form
    // must not draw a -10004 either.
    client->SendNotification("SetQTFlushIterval", {I(1000)});
    client->SendNotification("SetQTFlushIterval", {S("1000")});
    client->SendNotification("BringVideoCodecDialogToForeground", {});
    client->SendNotification("ExportServerShouldCancel", {Guid()});
    client->SendNotification("ExportServerShouldCancel", {I(3)});
    client->SendNotification("CancelMovieVideo", {Guid(), Guid()});
    client->SendNotification("CancelMovieVideo", {Guid()});
    // Sent on the same connection after the notifications, so an answer to one of them would be
    // waiting ahead of this reply.
    uint64_t id = client->SendRequest("GetKestrelHostProcessID", {});
    auto read = client->ReadMessage(10s);
    ASSERT_EQ(read.status, WireClient::ReadStatus::Message);
    EXPECT_EQ(read.message.msgid, id) << "a notification was answered";
}
} // namespace KestrelE2E
