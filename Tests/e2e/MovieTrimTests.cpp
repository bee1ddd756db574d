// Trimming and external references over the socket: a trimmed ffmpeg movie is a new file that ffprobe
// reads with the kept frames and one timecode track; a reference movie written by our writer lists its
// shared media file once per track.
#include "ExportClient.h"
#include "MovieFixtures.h"
#include "ServerHarness.h"

#include "QuickTime/MacMemory.h"
#include "QuickTime/MovieStorage.h"

#include <cstring>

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
using ImportTest::CommandOutput;
using ImportTest::Quoted;

using MovieTrim = ServerProcessTest;

// The wait is up to 30 seconds, and the call blocks until then. A timeout is recorded as a failure
// without ending the test, so callers test errorIsNil before they use ValueOf.
wire::Message Ask(WireClient& client, const ServerUnderTest& server, const std::string& method,
                  const Array& args)
{
    uint64_t id = client.SendRequest(method, args);
    auto read = client.ReadResponse(id, 30s);
    EXPECT_EQ(read.status, WireClient::ReadStatus::Message) << read.problem << "; log:\n" << server.Log();
    return read.message;
}

// The returned reference points into reply, which must stay alive while it is used. On an error
// reply the cast would throw, so errorIsNil has to be checked first.
const boost::any& ValueOf(const wire::Message& reply)
{
    return *boost::any_cast<const Object&>(reply.result).at("value");
}

// Times count in units of 1/scale second. The return is the server's result code, or -1 along with
// a failed expectation when the reply is an error.
int64_t TrimOverSocket(WireClient& client, const ServerUnderTest& server, const std::string& source,
                       const std::string& destination, int64_t trimIn, int64_t duration, int64_t scale)
{
    // SampleSize stays 1001 whatever scale is passed. The explicit int64_t makes the literal the
    // same 64-bit type as the other numbers.
    Object params{{"TrimIn", MakeValue(trimIn)}, {"Duration", MakeValue(duration)},
                  {"Scale", MakeValue(scale)},   {"SampleSize", MakeValue(int64_t(1001))},
                  {"Source", MakeValue(source)}, {"Destination", MakeValue(destination)}};
    wire::Message reply = Ask(client, server, "TrimMovie", {MakeValue(params)});
    EXPECT_TRUE(reply.errorIsNil) << DescribeValue(reply.error);
    return reply.errorIsNil ? boost::any_cast<int64_t>(ValueOf(reply)) : -1;
}

// Makes 20 ProRes frames at 30000/1001 with a timecode starting at one hour, so a trimmed file
// that restarts at zero can be told from its source. An empty string means that ffmpeg failed.
std::string MakeSource(const ImportTest::TempDir& folder)
{
    std::string path = folder.File("source.mov");
    int status =
        ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                        "testsrc=size=320x240:rate=30000/1001 -frames:v 20 -c:v prores_ks -profile:v 0 "
                        "-timecode 01:00:00:00 " +
                        Quoted(path) + " </dev/null");
    return status == 0 ? path : std::string();
}

TEST_F(MovieTrim, ATrimmedMovieHoldsTheKeptFramesAndOneFreshTimecodeTrack)
{
    ImportTest::TempDir folder;
    std::string source = MakeSource(folder);
    ASSERT_FALSE(source.empty());
    ServerUnderTest server(NamedServer("trim"));
    auto client = server.Connect();
    ASSERT_TRUE(client);

    std::string destination = folder.File("trimmed.mov");
    // One frame lasts 1001 units of 1/30000 second, so this skips the first frame and keeps 10010
    // / 1001 = 10 frames.
    EXPECT_EQ(TrimOverSocket(*client, server, source, destination, 1001, 10010, 30000), 0);
    // ffprobe prints fields in its own order, not the order asked for: the duration of 10010 comes
    // before the count of 10 frames.
    EXPECT_EQ(
        CommandOutput("ffprobe -v error -select_streams v:0 -show_entries stream=codec_tag_string,nb_frames,"
                      "duration_ts -of csv=p=0 " +
                      Quoted(destination)),
        "apco,10010,10\n");
    // Selecting all data streams makes a second timecode track show up as another line, which
    // would break the comparison.
    EXPECT_EQ(
        CommandOutput("ffprobe -v error -select_streams d -show_entries stream=codec_tag_string:stream_tags="
                      "timecode -of csv=p=0 " +
                      Quoted(destination)),
        "tmcd,00:00:00:00\n");
    // The source keeps its own timecode track and every frame.
    EXPECT_EQ(CommandOutput("ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames:stream_tags="
                            "timecode -of csv=p=0 " +
                            Quoted(source)),
              "20,01:00:00:00\n");

    // A destination that makes no URL, and a source that does not open.
    EXPECT_EQ(TrimOverSocket(*client, server, source, "", 0, 1001, 30000), 31);
    // The source is missing, so the answer is 2, and the check after it makes sure that no
    // destination file was left behind.
    EXPECT_EQ(
        TrimOverSocket(*client, server, folder.File("missing.mov"), folder.File("never.mov"), 0, 1001, 30000),
        2);
    EXPECT_FALSE(std::filesystem::exists(folder.File("never.mov")));
}

// The trimmed movie's timecode counts at the source's frame rate, whatever time scale ffmpeg gave the file.
TEST_F(MovieTrim, ATrimmedMovieTimecodeCountsAtTheSourceFrameRate)
{
    struct RateCase
    {
        const char* rate;        // ffmpeg's
        int64_t framesPerSecond; // trim units
        const char* timeScale;   // the time scale ffmpeg writes
        const char* timecode;    // TimecodeAsProbed
    };
    // The time scale does not give the frame rate away: 12800 appears for both 25 and 50 frames
    // per second. The last row trims in whole units of 1/30 second but expects a rate of 2997/100,
    // still counting 30 frames to the second.
    const RateCase cases[] = {
        {"25", 25, "12800", "25/1,25,00:00:00:00,0"},
        {"24", 24, "12288", "24/1,24,00:00:00:00,0"},
        {"50", 50, "12800", "50/1,50,00:00:00:00,0"},
        {"30", 30, "15360", "30/1,30,00:00:00:00,0"},
        {"30000/1001", 30, "30000", "2997/100,30,00:00:00:00,0"},
    };
    ImportTest::TempDir folder;
    ServerUnderTest server(NamedServer("trim rates"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    for (const RateCase& c : cases)
    {
        SCOPED_TRACE(c.rate);
        // The address difference is the case's index, which works only because c is a reference
        // into the array. The rate itself would not do as a name, since "30000/1001" contains a
        // slash.
        const std::string source = folder.File("source-" + std::to_string(&c - cases) + ".mov");
        const std::string destination = folder.File("trimmed-" + std::to_string(&c - cases) + ".mov");
        ASSERT_EQ(
            ImportTest::Run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=" +
                            std::string(c.rate) + " -t 1 -c:v prores_ks -profile:v 0 " + Quoted(source) +
                            " </dev/null"),
            0);
        // Confirms the premise of the case before trimming: ffmpeg really wrote the time scale
        // listed in the table.
        ASSERT_EQ(KestrelE2E::Probe("-select_streams v:0 -show_entries stream=time_base", source),
                  std::string("1/") + c.timeScale);
        // Integer division gives whole frames: at 25 the trim starts at 5 and lasts 12, ending at
        // 17, well inside the one-second source.
        EXPECT_EQ(TrimOverSocket(*client, server, source, destination, c.framesPerSecond / 5,
                                 c.framesPerSecond / 2, c.framesPerSecond),
                  0);
        EXPECT_EQ(TimecodeAsProbed(destination), c.timecode);
    }
}

// The caller owns the returned handle and must dispose of it. The type is dropped here, so callers
// pass AliasDataHandlerSubType along with the handle themselves.
Handle DataRefOf(const std::string& path)
{
    Handle ref = nullptr;
    OSType type = 0;
    QTNewDataReferenceFromFullPath(path.c_str(), kQTPOSIXPathStyle, 0, &ref, &type);
    return ref;
}

// A 'url ' reference as written: a path relative to the movie, with its end mark.
Handle RelativeURLOf(const std::string& name)
{
    Handle ref = NewHandle(Size(name.size() + 1));
    // The extra byte copies the closing zero, so "media.dat" takes 10 bytes. A failed allocation
    // is handed back as null.
    if (ref)
        std::memcpy(*ref, name.c_str(), name.size() + 1);
    return ref;
}

TEST_F(MovieTrim, AReferenceMovieListsItsSharedMediaFileForEachTrackByItsFullPath)
{
    ImportTest::TempDir folder;
    std::string data = folder.File("media.dat");
    // The media file starts empty and is shared by both rounds of the loop; only the movie that
    // refers to it differs.
    ASSERT_TRUE(ImportTest::WriteFile(data, {}));
    // By full path, and by a path relative to the movie: both are listed as the full path.
    for (bool relative : {false, true})
    {
        SCOPED_TRACE(relative ? "relative 'url '" : "alias");
        std::string reference = folder.File(relative ? "relative.mov" : "reference.mov");
        {
            // The relative name is found from the working folder while the samples are written.
            const std::filesystem::path working = std::filesystem::current_path();
            // The working folder belongs to the whole process, so it is put back at the end of
            // this block, before the server is started.
            std::filesystem::current_path(folder.Path());
            Handle ref = DataRefOf(reference);
            DataHandler dh = nullptr;
            Movie movie = nullptr;
            ASSERT_EQ(CreateMovieStorage(ref, AliasDataHandlerSubType, 0, 0, createMovieFileDeleteCurFile,
                                         &dh, &movie),
                      noErr);
            DisposeHandle(ref);
            // The handle comes zeroed, so only the fields that matter are set. Both tracks use
            // this one description, and it is disposed of after the loop.
            Handle desc = NewHandleClear(kImageDescriptionStoredSize);
            auto* image = reinterpret_cast<ImageDescription*>(*desc);
            image->idSize = kImageDescriptionStoredSize;
            image->cType = FOUR_CHAR_CODE("raw ");
            image->dataRefIndex = 1;
            image->width = 2;
            image->height = 2;
            // In QuickTime, depth 40 means 8-bit grayscale, so a 2 by 2 picture takes the 4 bytes
            // passed as the sample.
            image->depth = 40;
            image->clutID = -1;
            for (int t = 0; t < 2; ++t)
            {
                // Track sizes are 16.16 fixed point, so 2 << 16 is a width of 2.0. The volume is 0
                // because the track has no sound.
                Track track = NewMovieTrack(movie, 2 << 16, 2 << 16, 0);
                Handle dataRef = relative ? RelativeURLOf("media.dat") : DataRefOf(data);
                Media media = NewTrackMedia(track, VideoMediaType, 600, dataRef,
                                            relative ? URLDataHandlerSubType : AliasDataHandlerSubType);
                DisposeHandle(dataRef);
                uint8_t pixels[4] = {1, 2, 3, 4};
                // Adds one sample lasting 20 units of the media's time scale of 600, which is 1/30
                // second.
                ASSERT_EQ(AddMediaSample2(media, pixels, 4, 20, 0,
                                          reinterpret_cast<SampleDescriptionHandle>(desc), 1, 0, nullptr),
                          noErr);
                // Adding a sample fills only the media; this edit puts it on the track's timeline,
                // from time 0 for 20 units at rate 1.0 (0x10000).
                ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, 20, 0x10000), noErr);
            }
            DisposeHandle(desc);
            // The movie has to be written while its storage is still open, so closing the storage
            // and disposing of the movie come after it.
            ASSERT_EQ(AddMovieToStorage(movie, dh), noErr);
            CloseMovieStorage(dh);
            DisposeMovie(movie);
            std::filesystem::current_path(working);
        }

        ServerUnderTest server(NamedServer("external references"));
        auto client = server.Connect();
        ASSERT_TRUE(client);
        wire::Message reply = Ask(*client, server, "GetExternalReferencesList", {MakeValue(reference)});
        ASSERT_TRUE(reply.errorIsNil) << DescribeValue(reply.error);
        const auto& record = boost::any_cast<const Object&>(ValueOf(reply));
        const auto& list = boost::any_cast<const Array&>(*record.at("inExternalFileList"));
        // Two tracks that share one file must give two entries, so the list is not reduced to
        // distinct files. The size is asserted before the entries are indexed.
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(boost::any_cast<const std::string&>(*list[0]), data);
        EXPECT_EQ(boost::any_cast<const std::string&>(*list[1]), data);
    }
}
} // namespace
} // namespace KestrelE2E
