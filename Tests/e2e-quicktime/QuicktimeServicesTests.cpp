// The server started with a private preferences folder and a console FIFO, answering its QuickTime
// requests over a real socket.
#include "kestrel-client/LinkManagerStub.h"
#include "kestrel-client/ServerProcess.h"
#include "kestrel-client/WireClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
using KestrelClient::WireClient;
using tarncore::serialization::Array;
using tarncore::serialization::Object;

// A path compiled in through the macro wins over the environment variable of the same name. With
// neither, the result is empty, and SetUp takes that as the sign to skip.
std::string ServerProgram()
{
#ifdef KESTREL_SERVER_BIN
    return KESTREL_SERVER_BIN;
#else
    // getenv returns null for an unset variable, and a std::string must not be built from null,
    // hence the empty text in its place.
    const char* fromEnvironment = std::getenv("KESTREL_SERVER_BIN");
    return fromEnvironment ? fromEnvironment : "";
#endif
}

// Packs four characters into a number, the first in the highest byte: "apcn" becomes 0x6170636e.
// The array length of 5 is four characters and the terminator, so a shorter code must be padded,
// as in "dvc ". Going through uint8_t keeps a character above 0x7f from spreading its sign over
// the higher bytes.
uint32_t C(const char (&t)[5])
{
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) |
           (uint32_t(uint8_t(t[2])) << 8) | uint32_t(uint8_t(t[3]));
}

// Gives each test its own link manager, folder, server process and connection, so no preferences
// or console output carry over from one test to the next.
class QuicktimeServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip ends SetUp here and the test body does not run, but TearDown still does. That is
        // why TearDown must cope with an empty folder and null pointers.
        if (ServerProgram().empty())
            GTEST_SKIP()
                << "no KestrelServer program (build the KestrelServer target or set KESTREL_SERVER_BIN)";
        // A writable array, because mkdtemp puts the real name in place of the X characters.
        char pattern[] = "/tmp/kestrel-e2e-qt-XXXXXX";
        folder = ::mkdtemp(pattern);
        KestrelClient::ProcessOptions options;
        options.program = ServerProgram();
        options.arguments = {"e2e quicktime " + std::to_string(::getpid())};
        // The stub was constructed with the fixture, so its address is known before the server
        // starts.
        options.environment[KestrelClient::kManagerAddressVariable] = manager.GetAddress();
        // The configuration, the console FIFO and both output files all lie inside the private
        // folder, where the tests find them and TearDown removes them.
        options.environment["XDG_CONFIG_HOME"] = folder + "/config";
        options.environment["KESTREL_CONSOLE_FIFO"] = folder + "/console";
        options.stdoutPath = folder + "/stdout.txt";
        options.stderrPath = folder + "/stderr.txt";
        server = std::make_unique<KestrelClient::ServerProcess>(options);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        std::optional<KestrelClient::ListeningEndpoint> endpoint;
        // Polls the captured stderr until the listening line shows up. A server that has died ends
        // the wait at once instead of using up the 10 s.
        while (!endpoint && !server->HasExited() && std::chrono::steady_clock::now() < deadline)
        {
            endpoint = KestrelClient::FindListeningLine(server->ReadCapturedStderr());
            std::this_thread::sleep_for(10ms);
        }
        // Fatal on purpose: the endpoint is dereferenced below and would be empty here.
        ASSERT_TRUE(endpoint) << "the server never listened; it " << server->DescribeExit() << "\n"
                              << server->ReadCapturedStderr();
        client = std::make_unique<WireClient>(endpoint->address, endpoint->port);
    }
    void TearDown() override
    {
        // The connection closes first, then the server gets up to 5 s to end by itself before its
        // process object is destroyed. The folder goes last, since the server's files are in it.
        client.reset();
        if (server && !server->HasExited())
            server->WaitForExit(5s);
        server.reset();
        // With an error code the removal reports trouble instead of throwing, so leftover files
        // cannot fail a test.
        std::error_code ignored;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ignored);
    }

    // The "value" of the reply to a request without arguments.
    boost::any Ask(const std::string& method)
    {
        uint64_t msgid = client->SendRequest(method, Array());
        auto read = client->ReadResponse(msgid, 10s);
        // EXPECT rather than ASSERT, because the fatal form cannot be used in a function that
        // returns a value.
        EXPECT_EQ(read.status, WireClient::ReadStatus::Message) << method << ": " << read.problem;
        EXPECT_TRUE(read.message.errorIsNil)
            << method << ": " << tarncore::serialization::DescribeValue(read.message.error);
        // The pointer form of any_cast gives null for another type, so an unexpected reply is
        // printed below instead of ending in an exception.
        auto* object = boost::any_cast<Object>(&read.message.result);
        if (!object || !object->count("value"))
        {
            ADD_FAILURE() << method << " answered "
                          << tarncore::serialization::DescribeValue(read.message.result);
            // An empty value makes a caller's pointer cast give null and its reference cast throw,
            // so the test fails either way.
            return boost::any();
        }
        return *object->at("value");
    }

    // Declared first and therefore destroyed last: the link manager outlives the server that was
    // given its address.
    KestrelClient::LinkManagerStub manager;
    std::string folder;
    std::unique_ptr<KestrelClient::ServerProcess> server;
    std::unique_ptr<WireClient> client;
};
} // namespace

TEST_F(QuicktimeServer, AnswersThatQuickTimeIsPresent)
{
    boost::any value = Ask("IsQuicktimePresent");
    // Checked before the cast by value below, which would throw on any other type.
    ASSERT_NE(boost::any_cast<bool>(&value), nullptr);
    EXPECT_TRUE(boost::any_cast<bool>(value));
}

TEST_F(QuicktimeServer, ImportCodecsAreTheDecodersOfThisLibavcodec)
{
    boost::any value = Ask("GetQuicktimeImportCodecs");
    std::vector<uint64_t> codes;
    // The codes must arrive as unsigned 64-bit integers; a signed one makes the cast throw and
    // fails the test.
    for (const auto& item : boost::any_cast<const Array&>(value))
        codes.push_back(boost::any_cast<uint64_t>(*item));
    for (uint32_t code : {C("apcn"), C("apch"), C("dvc "), C("avc1"), C("jpeg"), C("v210")})
        EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << std::hex << code;
    // A code that must not be found, so a list that simply held everything would not pass.
    EXPECT_EQ(std::find(codes.begin(), codes.end(), C("zzzz")), codes.end());
}

TEST_F(QuicktimeServer, ImportableExtensionsComeFromTheImportersThatCanOpenThem)
{
    boost::any value = Ask("QTGetImportableFileExtensions");
    const auto* items = boost::any_cast<Array>(&value);
    ASSERT_NE(items, nullptr);
    std::vector<std::string> seen;
    for (const auto& item : *items)
    {
        const auto& object = boost::any_cast<const Object&>(*item);
        // Exactly the two fields read below; an added field fails here and has to be given a check
        // of its own.
        ASSERT_EQ(object.size(), 2u);
        std::string extension =
            boost::any_cast<std::string>(*object.at("inImportableFileExtensionItem.extension"));
        EXPECT_FALSE(
            boost::any_cast<std::string>(*object.at("inImportableFileExtensionItem.description")).empty());
        EXPECT_EQ(std::find(seen.begin(), seen.end(), extension), seen.end())
            << "listed twice: " << extension;
        // Added after the search above, or each extension would find itself and count as listed
        // twice.
        seen.push_back(extension);
    }
    // A movie of QuickTime's own needs no importer.
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "mov"), seen.end());
}

TEST_F(QuicktimeServer, WritesTheRulesFileAndListsTheRulesOnTheConsole)
{
    // The path begins at the folder given as XDG_CONFIG_HOME. The file is looked for without
    // waiting, so the server must have written it by the time it announces that it listens.
    std::string rulesFile = folder + "/config/Halvex/Common/StrandQTCodecRules11.1.xml";
    ASSERT_TRUE(std::filesystem::exists(rulesFile)) << server->ReadCapturedStderr();
    // The exact byte count, so any change to the written rules has to be matched here.
    EXPECT_EQ(std::filesystem::file_size(rulesFile), 45446u);

    // Without O_NONBLOCK, opening a FIFO for writing hangs until somebody reads it. With it the
    // open fails at once when there is no reader, so a good descriptor also shows that the server
    // has its console open.
    int fd = ::open((folder + "/console").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "no console FIFO";
    const char line[] = "qt.listgamma\n";
    // sizeof counts the terminating null, which must not be sent: 14 bytes in the array, 13 on the
    // console.
    ASSERT_EQ(::write(fd, line, sizeof line - 1), ssize_t(sizeof line - 1));
    ::close(fd);

    std::string printed;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The "dvc " row is taken as the sign that the listing has come far enough. On a timeout the
    // loop just ends, and the expectations below fail with whatever was printed.
    while (std::chrono::steady_clock::now() < deadline && printed.find("Codec =dvc ") == std::string::npos)
    {
        std::this_thread::sleep_for(20ms);
        printed = server->ReadCapturedStdout();
    }
    EXPECT_NE(printed.find(
                  "\r\n------------------------\r\nQuickTime Gamma Taggin\r\n------------------------\r\n"),
              std::string::npos)
        << printed;
    // The ProRes decoder's rule carries the built-in row: its versions widened to all, no tagging.
    EXPECT_NE(printed.find("\r\nCodec =apcn  Vendor = "), std::string::npos) << printed;
    EXPECT_NE(printed.find(
                  "Direction = Decode  VersionLow = 0x0  VersionHigh = 0xffffff  Status = Don't Tag Gamma"),
              std::string::npos)
        << printed;
}
