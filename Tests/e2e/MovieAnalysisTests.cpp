// What OpenMovieFromFile reports over the socket for movies made by ffmpeg: frame rate, durations, pixel
// aspect ratio, display size, field order, DV metadata and timecode, agreeing with ffprobe.
#include "MovieFixtures.h"
#include "MovieSession.h"
#include "ServerHarness.h"

#include <sstream>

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

using MovieAnalysis = ServerProcessTest;

// Opens the movie and hands back its property record. An error reply is recorded as a failure and
// gives an empty object, which the caller then stops on when it finds no "Video" part.
Object OpenProperties(WireClient& client, const ServerUnderTest& server, const std::string& path)
{
    uint64_t id = client.SendRequest("OpenMovieFromFile",
                                     {MakeValue(path), MakeValue(false), MakeValue(false), MakeValue(false)});
    auto read = client.ReadResponse(id, 20s);
    EXPECT_EQ(read.status, WireClient::ReadStatus::Message) << read.problem << "; log:\n" << server.Log();
    EXPECT_TRUE(read.message.errorIsNil) << DescribeValue(read.message.error);
    if (!read.message.errorIsNil)
        return {};
    // The casts walk from the result to "value". The reference points into read.message, which
    // dies with this function, so the properties are returned by value.
    const auto& value =
        boost::any_cast<const Object&>(*boost::any_cast<const Object&>(read.message.result).at("value"));
    EXPECT_EQ(value.count("MovieIdentifier"), 1u) << DescribeValue(read.message.result);
    return boost::any_cast<const Object&>(*value.at("MovieProperties"));
}

// A missing key becomes "<absent>", so the comparison fails with a readable text. A key holding
// something other than a string throws.
std::string Text(const Object& part, const char* key)
{
    auto found = part.find(key);
    return found == part.end() ? std::string("<absent>")
                               : boost::any_cast<const std::string&>(*found->second);
}

// Joins the terms as they were sent, without reducing them, so 648:720 does not pass for 9:10.
std::string Ratio(const Object& video)
{
    const Object& par = Part(video, "PAR");
    return std::to_string(Int(par, "numerator")) + ":" + std::to_string(Int(par, "denominator"));
}

// Asks about the first video stream. The csv output can end in a comma or a newline, and both are
// stripped so that the text compares directly with an expected word or ratio.
std::string Probe(const std::string& path, const std::string& entries)
{
    std::string text = ImportTest::CommandOutput("ffprobe -v error -select_streams v:0 -show_entries " +
                                                 entries + " -of csv=p=0 " + ImportTest::Quoted(path));
    while (!text.empty() && (text.back() == '\n' || text.back() == ','))
        text.pop_back();
    return text;
}

// One ffmpeg recipe and the properties its movie must report. Numbers below the real range switch
// single checks off.
struct WireCase
{
    const char* name;
    const char* arguments;
    int64_t scale, sampleSize; // -1: ffprobe's rate only
    const char* par;           // the terms as sent
    int64_t width, height;
    // From 0 up, compared and also used as an index into ffprobe's names. At -1 the value is
    // compared but ffprobe is not asked, and at -2 nothing is compared.
    int64_t fieldType;
    const char* timecode; // empty: no "Timecode" part
};

TEST_F(MovieAnalysis, OpenMovieReportsRateAspectFieldsAndTimecodeAsFfprobeDoes)
{
    ImportTest::TempDir folder;
    // The anamorphic row shows where a ratio comes from: a 16:9 picture stored as 1440x1080,
    // itself 4:3, needs pixels of (16/9)/(4/3) = 4:3. The still has a rate of 0/0 because a single
    // frame gives none.
    const WireCase cases[] = {
        {"r23976.mov", "-f lavfi -i testsrc=size=320x240:rate=24000/1001 -t 1 -c:v mpeg4", 24000, 1001, "1:1",
         320, 240, -1, ""},
        {"r5994.mov", "-f lavfi -i testsrc=size=320x240:rate=60000/1001 -t 1 -c:v mpeg4", 60000, 1001, "1:1",
         320, 240, -1, ""},
        {"still.mov", "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 1 -c:v png", 0, 0, "1:1", 320, 240,
         0, ""},
        {"anamorphic.mov", "-f lavfi -i testsrc=size=1440x1080:rate=25 -t 0.2 -c:v mpeg4 -aspect 16:9", -1,
         -1, "4:3", 1440, 1080, -1, ""},
        {"interlaced.mov",
         "-f lavfi -i testsrc=size=320x240:rate=25 -t 0.4 -c:v prores_ks -flags +ildct -field_order bb", -1,
         -1, "1:1", 320, 240, 2, ""},
        {"dv_ntsc.mov",
         "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -t 0.3 -c:v dvvideo -pix_fmt yuv411p", 30000, 1001,
         "648:720", 720, 480, -2, ""},
        {"tc_drop.mov",
         "-f lavfi -i testsrc=size=320x240:rate=30000/1001 -t 0.5 -c:v mpeg4 -timecode '01:00:00;00'", 30000,
         1001, "1:1", 320, 240, -1, "01:00:00;00"},
        {"tc_nondrop.mov",
         "-f lavfi -i testsrc=size=320x240:rate=25 -t 0.5 -c:v mpeg4 -timecode '10:00:00:00'", -1, -1, "1:1",
         320, 240, -1, "10:00:00:00"},
    };
    ServerUnderTest server(NamedServer("movie analysis"));
    auto client = server.Connect();
    ASSERT_TRUE(client);
    for (const WireCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path =
            ImportTest::MakeFfmpegMovie(folder.Path(), {c.name, c.arguments, "", false, false});
        ASSERT_FALSE(path.empty());
        Object properties = OpenProperties(*client, server, path);
        const Object& video = Part(properties, "Video");
        ASSERT_FALSE(video.empty()) << DescribeValue(boost::any(properties));
        // At -1 the exact terms are left open and the comparison with ffprobe below decides.
        if (c.scale >= 0)
        {
            EXPECT_EQ(Int(video, "Scale"), c.scale);
            EXPECT_EQ(Int(video, "SampleSize"), c.sampleSize);
        }
        // The rates are compared by cross multiplication, so different terms for one rate agree:
        // 600/24 against 25/1 gives 600*1 == 24*25. The still is kept out because its rate has no
        // denominator.
        if (c.sampleSize != 0)
        {
            long num = 0, den = 0;
            // Both numbers have to be parsed. Empty ffprobe output would otherwise leave 0/0,
            // which makes the products equal for any rate.
            ASSERT_EQ(std::sscanf(Probe(path, "stream=r_frame_rate").c_str(), "%ld/%ld", &num, &den), 2);
            EXPECT_EQ(Int(video, "Scale") * den, Int(video, "SampleSize") * num);
        }
        else
        {
            EXPECT_EQ(Int(video, "Duration"), 0);
        }
        EXPECT_EQ(Ratio(video), c.par);
        EXPECT_EQ(Int(video, "Width"), c.width);
        EXPECT_EQ(Int(video, "Height"), c.height);
        if (c.fieldType >= -1)
        {
            EXPECT_EQ(Int(video, "FieldType"), c.fieldType);
        }
        if (c.fieldType >= 0)
        {
            // The interlaced row expects 2, which selects "bb", the order its encoder was told to
            // write.
            static const char* kProbeNames[] = {"progressive", "tt", "bb"};
            EXPECT_EQ(Probe(path, "stream=field_order"), kProbeNames[c.fieldType]);
        }
        const Object& timecode = Part(properties, "Timecode");
        // Tests the first character, so an empty string selects the branch without a timecode.
        if (*c.timecode)
        {
            EXPECT_EQ(Text(timecode, "OriginalTime"), c.timecode);
            EXPECT_EQ(Text(timecode, "AlternateTime"), c.timecode);
            // Probe is not used because it looks at the video stream alone, while this asks all
            // streams for the tag. The first line of the answer is enough, and substr keeps the
            // whole text when there is no newline.
            const std::string probed =
                ImportTest::CommandOutput("ffprobe -v error -show_entries stream_tags=timecode -of csv=p=0 " +
                                          ImportTest::Quoted(path));
            EXPECT_EQ(probed.substr(0, probed.find('\n')), c.timecode);
        }
        else
        {
            EXPECT_TRUE(timecode.empty()) << DescribeValue(boost::any(timecode));
        }
    }
}
} // namespace
} // namespace KestrelE2E
