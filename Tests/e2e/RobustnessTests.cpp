// What no client may do to the server: crash it, freeze it, make it take memory without bound, or make it
// write where it was not asked to; and how the process ends: on its last client and on a signal, at once,
// with nothing of its own left in /dev/shm.
#include "ExportClient.h"
#include "MovieFixtures.h"
#include "MovieSession.h"
#include "ServerHarness.h"

#include "tarnmarshal/WireCodec.h"

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

namespace KestrelE2E
{
namespace
{
using tarncore::serialization::Array;
using tarncore::serialization::MakeValue;
using tarncore::serialization::Object;
using tarnmarshal::wire::Message;

using Robustness = ServerProcessTest;

// One test movie for the requests that need one: small MJPEG, one second.
const std::string& FixtureMovie()
{
    static ImportTest::TempDir folder;
    static const std::string path = [&]
    {
        const std::string p = folder.File("fixture.mov");
        return ImportTest::Run("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 1 -c:v mjpeg " +
                               ImportTest::Quoted(p) + " </dev/null") == 0
                   ? p
                   : std::string();
    }();
    return path;
}

int64_t ReplyValue(ExportClient& client, const Message& reply)
{
    EXPECT_TRUE(reply.errorIsNil) << tarncore::serialization::DescribeValue(reply.error);
    if (!reply.errorIsNil)
        return INT64_MIN;
    return AnyInteger(client.Value(reply));
}

// The entries of /dev/shm whose names contain `part`.
std::vector<std::string> SharedEntries(const std::string& part)
{
    std::vector<std::string> found;
    if (DIR* directory = opendir("/dev/shm"))
    {
        while (dirent* entry = readdir(directory))
            if (std::string(entry->d_name).find(part) != std::string::npos)
                found.push_back(entry->d_name);
        closedir(directory);
    }
    return found;
}

// The server answers a main-thread request from a new client within `timeout`.
bool AnswersOnItsMainThread(ServerUnderTest& server, std::chrono::milliseconds timeout)
{
    auto other = server.Connect();
    if (!other)
        return false;
    auto read = other->ReadResponse(other->SendRequest("IsQuicktimePresent", Array()), timeout);
    return read.status == KestrelClient::WireClient::ReadStatus::Message && read.message.errorIsNil;
}

size_t ResidentBytes(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return size_t(std::stoull(line.substr(6))) * 1024;
    return 0;
}
} // namespace

// A publisher that shrinks its block (the descriptor it kept) while the server reads it: the server lives,
// and the export reports the frame as failed instead of storing zeros as the client's picture.
TEST_F(Robustness, APublisherThatShrinksItsBlockFailsTheExportAndNotTheServer)
{
    ServerUnderTest server(NamedServer("shrinking block"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const int width = 1280, height = 720, repeats = 200;
    const std::string instance = NewGuid();
    ASSERT_EQ(client.Start(instance, VideoSettings(folder.File("shrunk.mov"), FourCC("jpeg"), width, height,
                                                   repeats)),
              0);
    const std::string guid = NewGuid();
    const std::vector<uint8_t> block = FrameBlock(kARGBFourCC, kARGBProperties, width, height, width * 4,
                                                  TestPicture(width, height, 0));
    // Published as Publish does, but with the descriptor kept.
    const std::string temporary = "/dev/shm/tether-tmp-test-" + NewGuid();
    int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, block.data(), block.size()), ssize_t(block.size()));
    ASSERT_EQ(::link(temporary.c_str(), ("/dev/shm/tether-" + guid).c_str()), 0);
    ::unlink(temporary.c_str());
    // Answered once the block is taken and before the repeats are encoded from it.
    auto reply = client.Frame(instance, guid, 0, repeats);
    EXPECT_EQ(reply.first, 0);
    ASSERT_EQ(::ftruncate(fd, 64), 0);
    ::close(fd);
    EXPECT_EQ(client.Complete(instance, 0), 3) << server.Log();
    EXPECT_FALSE(server.Process().HasExited()) << server.Process().DescribeExit();
    EXPECT_EQ(AskProcessId(client.Wire()), uint64_t(server.Pid()));
}

// A movie whose 'dref' box is damaged opens; trimming it is refused, not a crash.
TEST_F(Robustness, TrimmingAMovieWithADamagedDataReferenceBoxIsRefused)
{
    ASSERT_FALSE(FixtureMovie().empty());
    ImportTest::TempDir folder;
    std::vector<uint8_t> bytes = ReadAll(FixtureMovie());
    const std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find("dref");
    ASSERT_NE(at, std::string::npos);
    std::memset(&bytes[at], 0, 4);
    const std::string damaged = folder.File("damaged.mov");
    std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    MovieSession session("damaged dref");
    ASSERT_TRUE(session.Connected());
    Object params;
    params["TrimIn"] = MakeValue(int64_t(0));
    params["Duration"] = MakeValue(int64_t(10));
    params["Scale"] = MakeValue(int64_t(25));
    params["SampleSize"] = MakeValue(int64_t(1));
    params["Source"] = MakeValue(damaged);
    params["Destination"] = MakeValue(folder.File("trimmed.mov"));
    Message reply = session.Ask("TrimMovie", {MakeValue(params)});
    ASSERT_TRUE(reply.errorIsNil) << session.Server().Log();
    EXPECT_NE(AnyInteger(*boost::any_cast<const Object&>(reply.result).at("value")), 0);
    EXPECT_FALSE(session.Server().Process().HasExited()) << session.Server().Process().DescribeExit();
    EXPECT_EQ(AskProcessId(session.Client()), uint64_t(session.Server().Pid()));
}

// A frame count that reaches past the export's end (a client's -1) writes up to the end only, at once, and
// is answered with 3; the export reports it.
TEST_F(Robustness, AFrameCountPastTheEndWritesUpToTheEndAndIsAnswered3)
{
    ServerUnderTest server(NamedServer("count past end"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string path = folder.File("counted.mov");
    const std::string instance = NewGuid();
    ASSERT_EQ(client.Start(instance, VideoSettings(path, FourCC("jpeg"), 64, 48, 5)), 0);
    const std::string frame = NewGuid();
    ASSERT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, 64, 48, 64 * 4, TestPicture(64, 48, 0))));
    const auto started = std::chrono::steady_clock::now();
    auto reply = client.Frame(instance, frame, 0, 0xFFFFFFFFu);
    EXPECT_EQ(reply.first, 3);
    EXPECT_TRUE(AnswersOnItsMainThread(server, 5s));
    EXPECT_EQ(client.Complete(instance, 0), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=nb_frames", path), "5");
}

// A FIFO under a block's name is refused at once: nobody waits on it, least of all the main thread.
TEST_F(Robustness, AFifoUnderABlockNameIsRefusedWithoutBlocking)
{
    ServerUnderTest server(NamedServer("fifo block"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string instance = NewGuid();
    ASSERT_EQ(client.Start(instance, VideoSettings(folder.File("fifo.mov"), FourCC("jpeg"), 64, 48, 5)), 0);
    const std::string guid = NewGuid();
    const std::string fifo = "/dev/shm/tether-" + guid;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    auto reply = client.Frame(instance, guid, 0);
    EXPECT_EQ(reply.first, 6);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(AnswersOnItsMainThread(server, 3s));
    ::unlink(fifo.c_str());
}

// A path holding a NUL is refused with each request's own code for a path it cannot use; the file the cut
// name would name is left alone.
TEST_F(Robustness, APathWithAnEmbeddedNulIsRefusedByEveryRequest)
{
    ASSERT_FALSE(FixtureMovie().empty());
    ServerUnderTest server(NamedServer("nul paths"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string kept = folder.File("a.mov");
    std::ofstream(kept) << "keep me";
    const std::string nul("\0.x", 3);

    EXPECT_EQ(client.Start(NewGuid(), VideoSettings(kept + nul, FourCC("jpeg"), 64, 48, 1)), 11);
    EXPECT_EQ(ReadAll(kept).size(), 7u);

    Message open = client.Call("OpenMovieFromFile",
                               {MakeValue(FixtureMovie() + nul), MakeValue(false), MakeValue(false), MakeValue(false)});
    ASSERT_TRUE(open.errorIsNil);
    const boost::any value = client.Value(open);
    const auto& result = boost::any_cast<const Object&>(value);
    EXPECT_EQ(AnyInteger(*result.at("ImporterSDKErrorResult")), 10);

    Object trim;
    trim["TrimIn"] = MakeValue(int64_t(0));
    trim["Duration"] = MakeValue(int64_t(10));
    trim["Scale"] = MakeValue(int64_t(25));
    trim["SampleSize"] = MakeValue(int64_t(1));
    trim["Source"] = MakeValue(FixtureMovie() + nul);
    trim["Destination"] = MakeValue(folder.File("t.mov"));
    EXPECT_EQ(ReplyValue(client, client.Call("TrimMovie", {MakeValue(trim)})), 2);
    trim["Source"] = MakeValue(FixtureMovie());
    trim["Destination"] = MakeValue(folder.File("t.mov") + nul);
    EXPECT_EQ(ReplyValue(client, client.Call("TrimMovie", {MakeValue(trim)})), 31);
    EXPECT_FALSE(std::filesystem::exists(folder.File("t.mov")));
}

// A passed-through sample of another codec is not stored under the export's codec.
TEST_F(Robustness, APassedThroughSampleOfAnotherCodecIsRefused)
{
    ServerUnderTest server(NamedServer("other codec"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const std::string instance = NewGuid();
    ASSERT_EQ(client.Start(instance, VideoSettings(folder.File("prores.mov"), FourCC("apcn"), 64, 48, 2)), 0);
    const std::string frame = NewGuid();
    // 'apch' passed through ('hcp@') into a 'apcn' export.
    ASSERT_TRUE(Publish(frame, FrameBlock(FourCC("hcp@"), 0x000FC000, 64, 48, 0, std::vector<uint8_t>(4096, 7))));
    EXPECT_EQ(client.Frame(instance, frame, 0).first, 0); // answered before it is looked at
    EXPECT_EQ(client.Complete(instance, 0), 3);
}

// Requests beyond the documented limits are refused before anything is made.
TEST_F(Robustness, RequestsBeyondTheLimitsAreRefused)
{
    ASSERT_FALSE(FixtureMovie().empty());
    ServerUnderTest server(NamedServer("limits"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    Settings sound = VideoSettings(folder.File("sound.mov"), FourCC("jpeg"), 64, 48, 5);
    WithStereoAudio(sound, 48000, 0x7FFFFFFF, kTicksPerSecond / 5);
    EXPECT_EQ(client.Start(NewGuid(), sound), 6);
    EXPECT_EQ(client.Start(NewGuid(), VideoSettings(folder.File("huge.mov"), FourCC("jpeg"), 20000, 20000, 1)), 19);
    EXPECT_FALSE(std::filesystem::exists(folder.File("sound.mov")));
    EXPECT_FALSE(std::filesystem::exists(folder.File("huge.mov")));

    Message open = client.Call("OpenMovieFromFile",
                               {MakeValue(FixtureMovie()), MakeValue(false), MakeValue(false), MakeValue(false)});
    const boost::any value = client.Value(open);
    const auto& result = boost::any_cast<const Object&>(value);
    ASSERT_EQ(result.count("ImporterSDKErrorResult"), 0u); // written only when not 0
    const std::string movie = boost::any_cast<const std::string&>(*result.at("MovieIdentifier"));
    Object argb;
    argb["fourcc"] = MakeValue(uint64_t(kARGBFourCC));
    argb["properties"] = MakeValue(uint64_t(kARGBProperties));
    // Too large a frame, and a DV frame of a movie that has none: 4, the code of a frame that cannot be made.
    EXPECT_EQ(ReplyValue(client, client.Call("GetMovieVideo", {MakeValue(movie), MakeValue(NewGuid()),
                                                               MakeValue(int64_t(0)), MakeValue(argb),
                                                               MakeValue(int64_t(20000)), MakeValue(int64_t(20000))})),
              4);
    Object dv;
    dv["fourcc"] = MakeValue(uint64_t(FourCC("dvc ")));
    dv["properties"] = MakeValue(uint64_t(0x000C4000));
    EXPECT_EQ(ReplyValue(client, client.Call("GetMovieVideo", {MakeValue(movie), MakeValue(NewGuid()),
                                                               MakeValue(int64_t(0)), MakeValue(dv),
                                                               MakeValue(int64_t(720)), MakeValue(int64_t(480))})),
              4);
    // A DV movie whose frames cannot be handed out as they are (48 NTSC frames do not fill whole units of its
    // millisecond time scale): its DV frames are drawn, or the request answered with a code, never an
    // exception.
    const std::string ntsc = folder.File("ntsc-dv.mov");
    ASSERT_EQ(kestreltest::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=720x480:rate=30000/1001 -frames:v 48 "
                         "-c:v dvvideo -pix_fmt yuv411p -video_track_timescale 1000 " +
                                      kestreltest::Quoted(ntsc)),
              0);
    Message openDV = client.Call("OpenMovieFromFile",
                                 {MakeValue(ntsc), MakeValue(false), MakeValue(false), MakeValue(false)});
    const boost::any dvValue = client.Value(openDV);
    const auto& dvResult = boost::any_cast<const Object&>(dvValue);
    ASSERT_EQ(dvResult.count("ImporterSDKErrorResult"), 0u);
    const std::string dvMovie = boost::any_cast<const std::string&>(*dvResult.at("MovieIdentifier"));
    const std::string dvFrame = NewGuid();
    Message dvReply = client.Call("GetMovieVideo", {MakeValue(dvMovie), MakeValue(dvFrame), MakeValue(int64_t(0)),
                                                    MakeValue(dv), MakeValue(int64_t(720)), MakeValue(int64_t(480))});
    ASSERT_TRUE(dvReply.errorIsNil) << tarncore::serialization::DescribeValue(dvReply.error) << "\n" << server.Log();
    const int64_t code = ReplyValue(client, dvReply);
    EXPECT_TRUE(code == 0 || code == 4) << code;
    ::unlink(("/dev/shm/tether-" + dvFrame).c_str());
}

// The memory kept for frames of a size in use goes back once only small frames are asked for (within a few
// seconds of the last large frame): the server's own memory falls by at least one large frame's worth.
TEST_F(Robustness, TheMemoryKeptForLargeFramesGoesBackOnceSmallFramesAreAsked)
{
    ASSERT_FALSE(FixtureMovie().empty());
    MovieSession session("frame memory");
    ASSERT_TRUE(session.Connected());
    Object properties;
    const std::string movie = session.Open(FixtureMovie(), properties);
    ASSERT_FALSE(movie.empty());
    Object argb;
    argb["fourcc"] = MakeValue(uint64_t(kARGBFourCC));
    argb["properties"] = MakeValue(uint64_t(kARGBProperties));
    const std::string status = "/proc/" + std::to_string(session.Server().Pid()) + "/status";
    auto anonymousBytes = [&]
    {
        std::ifstream in(status);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("RssAnon:", 0) == 0)
                return uint64_t(std::stoull(line.substr(8))) * 1024;
        return uint64_t(0);
    };
    auto frame = [&](int width, int height)
    {
        const std::string guid = NewGuid();
        Message reply = session.Ask("GetMovieVideo", {MakeValue(movie), MakeValue(guid), MakeValue(int64_t(0)),
                                                      MakeValue(argb), MakeValue(int64_t(width)),
                                                      MakeValue(int64_t(height))});
        ASSERT_TRUE(reply.errorIsNil);
        EXPECT_EQ(AnyInteger(*boost::any_cast<const Object&>(reply.result).at("value")), 0);
        ::unlink(("/dev/shm/tether-" + guid).c_str()); // taken by us
    };
    const uint64_t large = uint64_t(3840) * 2160 * 4;
    for (int i = 0; i < 3; ++i)
        frame(3840, 2160);
    const uint64_t peak = anonymousBytes();
    ASSERT_GT(peak, large);
    uint64_t now = peak;
    for (int i = 0; i < 300 && now + large > peak; ++i, std::this_thread::sleep_for(20ms))
    {
        if (i % 25 == 0)
            frame(64, 48);
        now = anonymousBytes();
    }
    EXPECT_LE(now + large, peak) << "peak " << peak << " now " << now;
}

// Completing an export takes time in proportion to its markers: ten times as many take about ten times as
// long, not a hundred. Every chapter is in the file.
TEST_F(Robustness, CompletionTimeGrowsLinearlyWithTheMarkers)
{
    ServerUnderTest server(NamedServer("many markers"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    ImportTest::TempDir folder;
    const int64_t frameTicks = kTicksPerSecond / 25;
    auto complete = [&](int markers)
    {
        const std::string path = folder.File("markers" + std::to_string(markers) + ".mov");
        Settings settings = VideoSettings(path, FourCC("jpeg"), 64, 48, markers);
        Array list;
        for (int i = 0; i < markers; ++i)
        {
            Object marker;
            marker["ExportMarkerData.mTime"] = MakeValue(frameTicks * i);
            marker["ExportMarkerData.mChapterStr"] = MakeValue("c" + std::to_string(i));
            marker["ExportMarkerData.mHREFStr"] = MakeValue("h" + std::to_string(i));
            list.push_back(MakeValue(marker));
        }
        settings.Set("mExportMarkers", MakeValue(list));
        const std::string instance = NewGuid();
        EXPECT_EQ(client.Start(instance, settings), 0);
        const std::string frame = NewGuid();
        EXPECT_TRUE(Publish(frame, FrameBlock(kARGBFourCC, kARGBProperties, 64, 48, 64 * 4, TestPicture(64, 48, 0))));
        EXPECT_EQ(client.Frame(instance, frame, 0, uint32_t(markers)).first, 0);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(client.Complete(instance, 0), 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(Probe("-show_chapters -show_entries chapter=id -of csv=p=0", path).empty(), false);
        return seconds;
    };
    const double few = complete(1000);
    const double many = complete(10000);
    std::printf("completion: 1000 markers %.3f s, 10000 markers %.3f s\n", few, many);
    EXPECT_LT(many, 20 * few + 0.1);
}

// A client that sends and never reads: the server stops reading it once its unread answers pass the
// bound, so its memory stays bounded; and every answer still arrives once the client reads.
TEST_F(Robustness, UnreadRepliesStayBoundedAndAllArrive)
{
    ServerUnderTest server(NamedServer("unread replies"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    const size_t before = ResidentBytes(server.Pid());
    const int requests = 16000; // some 340 MB of answers, were they all held
    std::string burst;
    for (int i = 0; i < requests; ++i)
        burst += tarnmarshal::wire::EncodeRequest(uint64_t(i + 1), "GetQuicktimeExportVideoCodecs", Array());
    std::thread writer([&] { client->SendRaw(burst); });
    std::this_thread::sleep_for(3s);
    const size_t during = ResidentBytes(server.Pid());
    EXPECT_LT(during, before + 200u * 1024 * 1024) << before << " then " << during;
    int answered = 0;
    while (answered < requests)
    {
        auto read = client->ReadMessage(30s);
        ASSERT_EQ(read.status, KestrelClient::WireClient::ReadStatus::Message) << read.problem;
        EXPECT_EQ(read.message.msgid, uint64_t(answered + 1));
        ++answered;
    }
    writer.join();
}

// Messages still arriving are bounded in total: the connection whose unfinished message passes the bound is
// closed; the others, and new connections, are served.
TEST_F(Robustness, UnfinishedMessagesAreBoundedInTotal)
{
    ServerUnderTest server(NamedServer("partial messages"));
    const size_t part = 60u * 1024 * 1024;
    // The start of a request whose method name (a str 32 of `part` bytes) never ends.
    std::string start = {char(0x94), char(0x00), char(0x01), char(0xdb)};
    for (int shift = 24; shift >= 0; shift -= 8)
        start += char(((part + 1024) >> shift) & 0xFF);
    const std::string unfinished = start + std::string(part, 'x');
    std::vector<std::unique_ptr<KestrelClient::WireClient>> clients;
    std::vector<bool> refused;
    for (int i = 0; i < 5; ++i)
    {
        clients.push_back(server.Connect());
        ASSERT_TRUE(clients.back());
        try
        {
            clients.back()->SendRaw(unfinished);
            refused.push_back(false);
        }
        catch (const std::exception&)
        {
            refused.push_back(true); // closed while it was still sending
        }
    }
    // 5 x 60 MiB is past 256 MiB: one of the last two (whichever grew past the bound) is closed; the
    // first three, 180 MiB together, are held.
    bool closed = false;
    for (size_t i = 3; i < clients.size(); ++i)
        closed = closed || refused[i] || clients[i]->WaitForClose(2s);
    EXPECT_TRUE(closed);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_FALSE(refused[i] || clients[i]->WaitForClose(200ms)) << i;
    auto fresh = server.Connect();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(AskProcessId(*fresh), uint64_t(server.Pid()));
}

// An unknown method whose name is not UTF-8 is answered with valid text.
TEST_F(Robustness, AnUnknownMethodNameThatIsNotUtf8IsAnsweredAsValidText)
{
    ServerUnderTest server(NamedServer("bad method name"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    auto read = client->ReadResponse(client->SendRequest(std::string("Get\xff\xfe", 5), Array()), 10s);
    ASSERT_EQ(read.status, KestrelClient::WireClient::ReadStatus::Message) << read.problem;
    const auto& error = boost::any_cast<const Array&>(read.message.error);
    EXPECT_EQ(AnyInteger(*error.at(0)), -32601);
    EXPECT_EQ(boost::any_cast<const std::string&>(*error.at(1)), "unknown method: Get\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The last client leaving stops the server at once: frame requests waiting for blocks and a trim behind
// them are dropped, nothing is written for the gone client, and the exit status is 0.
TEST_F(Robustness, TheLastClientLeavingStopsAtOnceWithQueuedWorkUndone)
{
    ASSERT_FALSE(FixtureMovie().empty());
    ImportTest::TempDir folder;
    ServerUnderTest server(NamedServer("stop at once"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    const std::string instance = NewGuid();
    Settings settings = VideoSettings(folder.File("left.mov"), FourCC("jpeg"), 64, 48, 5);
    // The export is running before the frames that wait for it are sent (a slow start under a sanitizer or a
    // loaded machine must not let the frames be refused and the trim behind them run while the client is
    // still there).
    auto started = client->ReadResponse(client->SendRequest("StartExport", {MakeValue(instance), settings.Value()}),
                                        30s);
    ASSERT_EQ(started.status, KestrelClient::WireClient::ReadStatus::Message) << started.problem;
    ASSERT_TRUE(started.message.errorIsNil);
    const auto& startReply = boost::any_cast<const Object&>(started.message.result);
    ASSERT_EQ(AnyInteger(*startReply.at("value")), 0) << server.Log();
    for (int i = 0; i < 4; ++i)
        client->SendRequest("CompressAndWriteFrame", {MakeValue(instance), MakeValue(NewGuid()),
                                                      MakeValue(uint64_t(i)), MakeValue(uint64_t(1)),
                                                      MakeValue(false)});
    Object trim;
    trim["TrimIn"] = MakeValue(int64_t(0));
    trim["Duration"] = MakeValue(int64_t(10));
    trim["Scale"] = MakeValue(int64_t(25));
    trim["SampleSize"] = MakeValue(int64_t(1));
    trim["Source"] = MakeValue(FixtureMovie());
    trim["Destination"] = MakeValue(folder.File("trimmed.mov"));
    client->SendRequest("TrimMovie", {MakeValue(trim)});
    // An answer the client leaves unread (the process id is answered at once) makes its going a reset, not
    // a shut sending side: a client that shuts only its sending side is still answered what it asked.
    client->SendRequest("GetKestrelHostProcessID", {});
    std::this_thread::sleep_for(300ms); // the first frame request is waiting for its block
    const auto left = std::chrono::steady_clock::now();
    client.reset();
    ASSERT_TRUE(server.Process().WaitForExit(5s)) << "still running after its last client left";
    EXPECT_LT(std::chrono::steady_clock::now() - left, 5s);
    EXPECT_TRUE(server.Process().ExitedNormally()) << server.Process().DescribeExit();
    EXPECT_EQ(server.Process().GetExitCode(), 0);
    EXPECT_FALSE(std::filesystem::exists(folder.File("trimmed.mov")));
}

// SIGTERM, SIGINT and SIGHUP end the server as its last client leaving would: exit 0, and the blocks it
// made (a frame nobody took, its pool) are gone from /dev/shm.
TEST_F(Robustness, TerminationSignalsEndTheServerCleanlyWithNothingLeftInSharedMemory)
{
    ASSERT_FALSE(FixtureMovie().empty());
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
    {
        SCOPED_TRACE(signal);
        MovieSession session("signal " + std::to_string(signal));
        ASSERT_TRUE(session.Connected());
        Object properties;
        const std::string movie = session.Open(FixtureMovie(), properties);
        ASSERT_FALSE(movie.empty());
        Object argb;
        argb["fourcc"] = MakeValue(uint64_t(kARGBFourCC));
        argb["properties"] = MakeValue(uint64_t(kARGBProperties));
        const std::string frame = NewGuid();
        Message got = session.Ask("GetMovieVideo", {MakeValue(movie), MakeValue(frame), MakeValue(int64_t(0)),
                                                    MakeValue(argb), MakeValue(int64_t(640)), MakeValue(int64_t(480))});
        ASSERT_TRUE(got.errorIsNil);
        const int pid = session.Server().Pid();
        ASSERT_FALSE(SharedEntries(frame).empty()); // published, not taken
        ASSERT_EQ(::kill(pid, signal), 0);
        ASSERT_TRUE(session.Server().Process().WaitForExit(5s));
        EXPECT_TRUE(session.Server().Process().ExitedNormally()) << session.Server().Process().DescribeExit();
        EXPECT_EQ(session.Server().Process().GetExitCode(), 0);
        EXPECT_TRUE(SharedEntries(frame).empty());
        EXPECT_TRUE(SharedEntries("tether-tmp-" + std::to_string(pid) + "-").empty());
    }
}

// A starting server removes the unpublished blocks of processes that no longer run, and only those.
TEST_F(Robustness, AStartingServerRemovesTheTemporariesOfEndedProcesses)
{
    pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const std::string gone = "/dev/shm/tether-tmp-" + std::to_string(ended) + "-" + NewGuid();
    const std::string alive = "/dev/shm/tether-tmp-" + std::to_string(::getpid()) + "-" + NewGuid();
    for (const std::string& path : {gone, alive})
        ::close(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    {
        ServerUnderTest server(NamedServer("reclaim"));
        ASSERT_TRUE(server.Connect());
    }
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(std::filesystem::exists(alive));
    ::unlink(alive.c_str());
    ::unlink(gone.c_str());
}

// A client that shuts its sending side after its requests still gets every answer.
TEST_F(Robustness, AHalfClosedClientGetsTheAnswersToWhatItSent)
{
    ASSERT_FALSE(FixtureMovie().empty());
    ServerUnderTest server(NamedServer("half close"));
    auto endpoint = server.WaitForListening();
    ASSERT_TRUE(endpoint);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint->port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string requests =
        tarnmarshal::wire::EncodeRequest(1, "OpenMovieFromFile", {MakeValue(FixtureMovie()), MakeValue(false),
                                                                 MakeValue(false), MakeValue(false)}) +
        tarnmarshal::wire::EncodeRequest(2, "GetQuicktimeExportVideoCodecs", Array()) +
        tarnmarshal::wire::EncodeRequest(3, "GetKestrelHostProcessID", Array());
    ASSERT_EQ(::write(fd, requests.data(), requests.size()), ssize_t(requests.size()));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    tarnmarshal::wire::StreamDecoder decoder;
    std::vector<uint64_t> answered;
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        decoder.Feed(buffer, size_t(n));
        Message message;
        bool hasMsgid = false;
        std::string problem;
        while (decoder.Next(message, hasMsgid, problem) == tarnmarshal::wire::StreamDecoder::Status::Message)
        {
            EXPECT_TRUE(message.errorIsNil) << message.msgid;
            answered.push_back(message.msgid);
        }
    }
    ::close(fd);
    std::sort(answered.begin(), answered.end()); // the process id is answered without the main thread
    EXPECT_EQ(answered, (std::vector<uint64_t>{1, 2, 3}));
    ASSERT_TRUE(server.Process().WaitForExit(10s));
    EXPECT_EQ(server.Process().GetExitCode(), 0);
}

// Movies damaged at random, mostly in their movie box, through every request that reads one: opening,
// frames, audio, trim, external references. The server answers each and lives. Runs for
// $KESTREL_FUZZ_SECONDS (5 by default; CI gives a sanitizer build longer); a movie that takes the server
// down is kept as fuzz-crash-N.mov in the working folder.
TEST_F(Robustness, RandomlyDamagedMoviesAreAnsweredThroughEveryRequestThatReadsThem)
{
    const char* setting = std::getenv("KESTREL_FUZZ_SECONDS");
    const double seconds = setting ? std::atof(setting) : 5.0;
    const char* seedSetting = std::getenv("KESTREL_FUZZ_SEED");
    const uint32_t seed = seedSetting ? uint32_t(std::strtoul(seedSetting, nullptr, 10)) : std::random_device()();
    std::printf("fuzz: seed %u for %.0f s\n", seed, seconds);
    std::mt19937 random(seed);

    ImportTest::TempDir folder;
    const std::vector<std::string> recipes = {
        "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.4 -c:v mjpeg -c:a pcm_s16le",
        "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=sample_rate=44100 -t 0.4 -c:v libx264 -bf 2 "
        "-pix_fmt yuv420p -c:a aac",
        "-f lavfi -i testsrc=size=64x48:rate=25 -t 0.3 -c:v prores_ks -timecode 01:00:00:00",
        "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -t 0.1 -c:v dvvideo -pix_fmt yuv411p",
    };
    std::vector<std::vector<uint8_t>> seeds;
    for (size_t i = 0; i < recipes.size(); ++i)
    {
        const std::string path = folder.File("seed" + std::to_string(i) + ".mov");
        ASSERT_EQ(ImportTest::Run("ffmpeg -v error -y " + recipes[i] + " " + ImportTest::Quoted(path) + " </dev/null"), 0);
        seeds.push_back(ReadAll(path));
    }

    ServerUnderTest server(NamedServer("request fuzz"));
    ExportClient client(server);
    ASSERT_TRUE(client.Connected());
    Object argb;
    argb["fourcc"] = MakeValue(uint64_t(kARGBFourCC));
    argb["properties"] = MakeValue(uint64_t(kARGBProperties));
    const uint32_t interesting[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF, 8, 0x10000};
    const std::string path = folder.File("mutant.mov");
    const std::string trimmed = folder.File("trimmed.mov");
    int mutants = 0, opened = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end)
    {
        std::vector<uint8_t> bytes = seeds[random() % seeds.size()];
        const std::string text(bytes.begin(), bytes.end());
        size_t from = 0, to = bytes.size();
        const size_t moov = text.find("moov");
        if (moov != std::string::npos && moov >= 4 && random() % 4 != 0)
            from = moov - 4; // mostly the movie box, where the model comes from
        for (int n = 1 + int(random() % 3); n > 0 && to - from > 8; --n)
        {
            const size_t at = from + random() % (to - from - 4);
            const uint32_t value = random() % 2 ? interesting[random() % std::size(interesting)] : uint32_t(random());
            switch (random() % 4)
            {
            case 0:
                bytes[at] ^= uint8_t(1u << (random() % 8));
                break;
            case 1:
                bytes.resize(std::max<size_t>(at, 16));
                to = bytes.size();
                break;
            default:
                for (int k = 0; k < 4; ++k)
                    bytes[at + size_t(k)] = uint8_t(value >> (24 - 8 * k));
            }
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        ++mutants;

        std::vector<Message> replies;
        Message open = client.Call("OpenMovieFromFile", {MakeValue(path), MakeValue(random() % 2 == 0),
                                                         MakeValue(false), MakeValue(false)});
        replies.push_back(open);
        const boost::any value = open.errorIsNil ? client.Value(open) : boost::any();
        const auto* result = boost::any_cast<Object>(&value);
        if (result && result->count("MovieIdentifier"))
        {
            ++opened;
            const std::string movie = boost::any_cast<const std::string&>(*result->at("MovieIdentifier"));
            for (int64_t time : {int64_t(0), int64_t(random() % 20000)})
            {
                const std::string frame = NewGuid();
                replies.push_back(client.Call("GetMovieVideo", {MakeValue(movie), MakeValue(frame), MakeValue(time),
                                                                MakeValue(argb), MakeValue(int64_t(64)),
                                                                MakeValue(int64_t(48))}));
                ::unlink(("/dev/shm/tether-" + frame).c_str());
            }
            for (int i = 0; i < 2; ++i)
            {
                const std::string audio = NewGuid();
                replies.push_back(client.Call("GetMovieAudio", {MakeValue(movie), MakeValue(audio)}));
                ::unlink(("/dev/shm/tether-" + audio).c_str());
            }
            replies.push_back(client.Call("CloseMovie", {MakeValue(movie)}));
        }
        Object trim;
        trim["TrimIn"] = MakeValue(int64_t(random() % 10));
        trim["Duration"] = MakeValue(int64_t(random() % 20));
        trim["Scale"] = MakeValue(int64_t(25));
        trim["SampleSize"] = MakeValue(int64_t(1));
        trim["Source"] = MakeValue(path);
        trim["Destination"] = MakeValue(trimmed);
        replies.push_back(client.Call("TrimMovie", {MakeValue(trim)}));
        replies.push_back(client.Call("GetExternalReferencesList", {MakeValue(path)}));

        // Every request answered (a reply, not a closed connection or a time-out), the process still there.
        bool answered = !server.Process().HasExited();
        for (const Message& reply : replies)
            answered = answered && reply.type == tarnmarshal::wire::MessageType::Response;
        if (!answered)
        {
            const std::string kept = "fuzz-crash-" + std::to_string(mutants) + ".mov";
            std::filesystem::copy_file(path, kept, std::filesystem::copy_options::overwrite_existing);
            FAIL() << "the server did not answer a damaged movie, kept as " << kept << " (seed " << seed << "): "
                   << server.Process().DescribeExit() << "\n" << server.Log();
        }
    }
    std::printf("fuzz: %d damaged movies, %d of them opened\n", mutants, opened);
    EXPECT_GT(mutants, 0);
}
} // namespace KestrelE2E
