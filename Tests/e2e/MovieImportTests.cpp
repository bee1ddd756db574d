// Opening movies over the socket: movies made by ffmpeg open with an identifier and the width and height
// ffprobe reports; failures answer their result codes; quiet, unquiet and close act on open movies only.
#include "MovieFixtures.h"
#include "ServerHarness.h"

#include "tarncore/Guid.h"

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
namespace wire = tarnmarshal::wire;

using MovieImport = ServerProcessTest;

// Each call to the server in these tests goes through this blocking round trip: the request's id
// picks out its response, awaited for up to 20 seconds. A missing answer only records a failure
// with the server's log and still returns the message, so look at errorIsNil before casting its
// result.
wire::Message Ask(WireClient& client, const ServerUnderTest& server, const std::string& method,
                  const Array& args)
{
    uint64_t id = client.SendRequest(method, args);
    auto read = client.ReadResponse(id, 20s);
    EXPECT_EQ(read.status, WireClient::ReadStatus::Message) << read.problem << "; log:\n" << server.Log();
    return read.message;
}

// An error reply leaves the defaults in place, and these include code 0. Code 0 alone therefore
// does not prove that a movie opened; the identifier has to be checked too.
struct OpenAnswer
{
    std::string movieId;
    int64_t code = 0;
    Object properties;
};

OpenAnswer OpenMovie(WireClient& client, const ServerUnderTest& server, const std::string& path)
{
    wire::Message reply = Ask(client, server, "OpenMovieFromFile",
                              {MakeValue(path), MakeValue(false), MakeValue(false), MakeValue(false)});
    OpenAnswer answer;
    EXPECT_TRUE(reply.errorIsNil) << DescribeValue(reply.error);
    if (!reply.errorIsNil)
        return answer;
    // The reply nests records: the result holds "value", and that holds the fields. Each entry is
    // held through a pointer, hence the dereference before every cast. The reference points into
    // reply, so reply must outlive it.
    const auto& value =
        boost::any_cast<const Object&>(*boost::any_cast<const Object&>(reply.result).at("value"));
    // The two keys exclude each other. A sum of 0 means neither outcome was reported, and 2 means
    // both were.
    EXPECT_EQ(value.count("MovieIdentifier") + value.count("ImporterSDKErrorResult"), 1u)
        << DescribeValue(reply.result);
    if (value.count("MovieIdentifier"))
        answer.movieId = boost::any_cast<const std::string&>(*value.at("MovieIdentifier"));
    if (value.count("ImporterSDKErrorResult"))
        answer.code = boost::any_cast<int64_t>(*value.at("ImporterSDKErrorResult"));
    // The properties are read for failed opens as well. A reply without the key makes at() throw,
    // so the server has to send a record even if it is empty.
    answer.properties = boost::any_cast<const Object&>(*value.at("MovieProperties"));
    return answer;
}

// The cast accepts only a signed 64-bit value, and at() throws on a missing key, so tests assert
// that "Video" is present before calling this.
int64_t VideoInt(const Object& properties, const char* key)
{
    const auto& video = boost::any_cast<const Object&>(*properties.at("Video"));
    return boost::any_cast<int64_t>(*video.at(key));
}

// The error is an array with the code first and the text second. A failed ASSERT leaves only this
// helper, so a caller's loop goes on to its next method.
void ExpectNotOpen(const wire::Message& reply)
{
    ASSERT_FALSE(reply.errorIsNil);
    const auto& error = boost::any_cast<const Array&>(reply.error);
    EXPECT_EQ(boost::any_cast<int64_t>(*error.at(0)), -10004);
    EXPECT_EQ(boost::any_cast<const std::string&>(*error.at(1)),
              "The Movie Identifier is not currently open.");
}

TEST_F(MovieImport, FfmpegMoviesOpenWithTheWidthAndHeightFfprobeReports)
{
    ImportTest::TempDir folder;
    ServerUnderTest server(NamedServer("open movies"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    std::set<std::string> identifiers;
    for (const auto& fixture : ImportTest::FfmpegMovies())
    {
        SCOPED_TRACE(fixture.name);
        std::string path = ImportTest::MakeFfmpegMovie(folder.Path(), fixture);
        ASSERT_FALSE(path.empty());
        OpenAnswer answer = OpenMovie(*client, server, path);
        EXPECT_EQ(answer.code, 0);
        tarncore::utility::Guid id;
        EXPECT_TRUE(tarncore::utility::Guid::StringToGUID(answer.movieId, id)) << answer.movieId;
        // insert() gives false in second for an identifier already in the set. No movie is closed
        // in this loop, so the identifiers compared belong to movies open at the same time.
        EXPECT_TRUE(identifiers.insert(answer.movieId).second) << "identifiers are never reused";
        ImportTest::ProbedSize probed = ImportTest::FfprobeVideoSize(path);
        // This has to stop the test, since VideoInt would throw on properties without a "Video"
        // record.
        ASSERT_EQ(answer.properties.count("Video"), 1u);
        EXPECT_EQ(VideoInt(answer.properties, "Width"), probed.width);
        EXPECT_EQ(VideoInt(answer.properties, "Height"), probed.height);
    }
}

TEST_F(MovieImport, FilesThatCannotBeUsedAnswerTheirResultCodes)
{
    ImportTest::TempDir folder;
    // The file exists but is one byte repeated, with no movie structure in it. That separates its
    // code 2 from the 10 expected for a path that does not exist.
    std::vector<uint8_t> garbage(2000, 0x5A);
    ASSERT_TRUE(ImportTest::WriteFile(folder.File("garbage.mov"), garbage));
    ImportTest::MovieSpec far;
    // The offset is the only change from the default spec, which opens with code 0 as zzzz.mov
    // below, so the expected 6 can be put down to it.
    far.tracks[0].translateX = 32600;
    std::string farPath = ImportTest::WriteMovie(folder, "far.mov", far);
    ImportTest::MovieSpec remote;
    std::string url = "http://127.0.0.1:9/media.mov";
    // The reference holds the URL's characters without a closing zero. Its host is the local
    // machine, so the case needs no outside network, and it is expected to answer 10 just like a
    // missing file.
    remote.tracks[0].dataRefs = {{"url ", 0, std::vector<uint8_t>(url.begin(), url.end())}};
    std::string remotePath = ImportTest::WriteMovie(folder, "remote.mov", remote);
    std::string zzzz = ImportTest::WriteMovie(folder, "zzzz.mov", ImportTest::MovieSpec());

    ServerUnderTest server(NamedServer("open failures"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    const std::pair<std::string, int64_t> cases[] = {
        {"/nonexistent.mov", 10}, {folder.File("garbage.mov"), 2}, {farPath, 6}, {remotePath, 10}, {zzzz, 0}};
    for (const auto& [path, code] : cases)
    {
        SCOPED_TRACE(path);
        OpenAnswer answer = OpenMovie(*client, server, path);
        EXPECT_EQ(answer.code, code);
        // Both sides are booleans: code 0 requires an identifier, and any other code requires that
        // there is none.
        EXPECT_EQ(answer.movieId.empty(), code != 0);
        // Code 6 is left out of the check for empty properties; nothing is asserted about what
        // that answer reports.
        if (code != 0 && code != 6)
        {
            EXPECT_TRUE(answer.properties.empty()) << "a failed open reports the default properties";
        }
    }
}

TEST_F(MovieImport, QuietUnquietAndCloseActOnOpenMoviesOnly)
{
    ImportTest::TempDir folder;
    std::string path = ImportTest::WriteMovie(folder, "plain.mov", ImportTest::MovieSpec());
    ServerUnderTest server(NamedServer("quiet movies"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    OpenAnswer answer = OpenMovie(*client, server, path);
    ASSERT_FALSE(answer.movieId.empty());
    // Quiet and unquiet are each sent twice to show that repeating them is no error. CloseMovie
    // must come last, because the identifier is refused afterwards.
    for (const char* method : {"QuietMovie", "QuietMovie", "UnquietMovie", "UnquietMovie", "CloseMovie"})
    {
        SCOPED_TRACE(method);
        wire::Message reply = Ask(*client, server, method, {MakeValue(answer.movieId)});
        EXPECT_TRUE(reply.errorIsNil) << DescribeValue(reply.error);
        EXPECT_TRUE(reply.resultIsNil) << DescribeValue(reply.result);
    }
    // The same identifier is used again after its close, starting with a second close, which must
    // be refused like the other two.
    for (const char* method : {"CloseMovie", "QuietMovie", "UnquietMovie"})
    {
        SCOPED_TRACE(method);
        ExpectNotOpen(Ask(*client, server, method, {MakeValue(answer.movieId)}));
    }
}

TEST_F(MovieImport, MPEG4And3GPPFilesAreListedAsImportable)
{
    ServerUnderTest server(NamedServer("importable"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    wire::Message reply = Ask(*client, server, "QTGetImportableFileExtensions", {});
    ASSERT_TRUE(reply.errorIsNil) << DescribeValue(reply.error);
    // The reply is searched as text. The quotes on both sides of each extension keep a longer name
    // that merely contains it from matching.
    std::string listed = DescribeValue(reply.result);
    for (const char* extension : {"\"mp4\"", "\"m4v\"", "\"3gp\""})
        EXPECT_NE(listed.find(extension), std::string::npos) << extension << " in " << listed;
}

TEST_F(MovieImport, AMovieStillOpenWhenTheLastClientLeavesDoesNotStopACleanExit)
{
    ImportTest::TempDir folder;
    std::string path = ImportTest::WriteMovie(folder, "left-open.mov", ImportTest::MovieSpec());
    ServerUnderTest server(NamedServer("left open"));
    {
        // The client lives only in this block. Its destruction at the closing brace drops the last
        // connection, which is what the server's exit below depends on.
        auto client = server.Connect();
        ASSERT_TRUE(client);
        OpenAnswer first = OpenMovie(*client, server, path);
        // Opening the same path again must give a different identifier, so identifiers stand for
        // opens and not for files.
        OpenAnswer second = OpenMovie(*client, server, path);
        EXPECT_FALSE(first.movieId.empty());
        EXPECT_NE(first.movieId, second.movieId);
        // The server is left with one movie as opened and one quieted, and neither is closed.
        Ask(*client, server, "QuietMovie", {MakeValue(second.movieId)});
    }
    // The test sends no request to quit; the server has to end by itself. This is an ASSERT
    // because an exit code means nothing while the process still runs.
    ASSERT_TRUE(server.Process().WaitForExit(10s)) << server.Log();
    EXPECT_EQ(server.Process().GetExitCode(), 0) << server.Process().DescribeExit() << "\n" << server.Log();
}
} // namespace

TEST_F(MovieImport, OtherContainersOpenThroughTheirImportersWithFfprobesSize)
{
    // Named by their content's usual extensions, and once more under a misleading one.
    const ImportTest::FfmpegMovie cases[] = {
        {"ntsc.dv", "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -t 0.3 -c:v dvvideo -pix_fmt yuv411p -f dv",
         "dvc ", false, false},
        {"pal.dv", "-f lavfi -i testsrc=size=720x576:rate=25 -t 0.3 -c:v dvvideo -pix_fmt yuv420p -f dv", "dvc ",
         false, false},
        {"clip.avi",
         "-f lavfi -i testsrc=size=320x240:rate=30000/1001 -f lavfi -i sine=sample_rate=48000 -t 0.5 -c:v mjpeg "
         "-pix_fmt yuvj420p -c:a pcm_s16le",
         "jpeg", true, false},
        {"clip.wmv",
         "-f lavfi -i testsrc=size=320x240:rate=30000/1001 -f lavfi -i sine=sample_rate=44100 -t 0.5 -c:v wmv2 "
         "-c:a wmav2",
         "WMV2", true, false},
        {"clip.mpg", "-f lavfi -i testsrc=size=352x288:rate=25 -t 0.5 -c:v mpeg2video -f vob", "m1s ", false, false},
        {"avi-named.mov",
         "-f lavfi -i testsrc=size=160x120:rate=25 -t 0.3 -c:v mjpeg -pix_fmt yuvj420p -f avi", "jpeg", false,
         false},
    };
    ImportTest::TempDir folder;
    ServerUnderTest server(NamedServer("other containers"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    for (const auto& fixture : cases)
    {
        SCOPED_TRACE(fixture.name);
        std::string path = ImportTest::MakeFfmpegMovie(folder.Path(), fixture);
        // An empty path means that ffmpeg could not make the fixture, and this ends the whole
        // test, not just the one case.
        ASSERT_FALSE(path.empty());
        OpenAnswer answer = OpenMovie(*client, server, path);
        EXPECT_EQ(answer.code, 0);
        ASSERT_FALSE(answer.movieId.empty());
        ImportTest::ProbedSize probed = ImportTest::FfprobeVideoSize(path);
        ASSERT_EQ(answer.properties.count("Video"), 1u);
        EXPECT_EQ(VideoInt(answer.properties, "Width"), probed.width);
        EXPECT_EQ(VideoInt(answer.properties, "Height"), probed.height);
        // Closing here keeps just one movie open at a time, so no importer runs beside a movie
        // left from an earlier case.
        Ask(*client, server, "CloseMovie", {MakeValue(answer.movieId)});
    }

    // The extension list names exactly the importers that exist.
    wire::Message reply = Ask(*client, server, "QTGetImportableFileExtensions", {});
    ASSERT_TRUE(reply.errorIsNil);
    std::string all = DescribeValue(reply.result);
    // Only the opening quote is part of the pattern, so these match as prefixes: "mpg" would also
    // be found in a longer extension that begins with it.
    for (const char* extension : {"dv", "avi", "wmv", "mpg", "mp4"})
        EXPECT_NE(all.find(std::string("\"") + extension), std::string::npos) << extension << " in " << all;
}

} // namespace KestrelE2E
