// The properties the importer gathers from movies made by ffmpeg (and patched where ffmpeg cannot make
// what is needed): frame rate and durations, still images, AVI- and Windows Media-style time scales,
// pixel aspect ratios and display sizes, field order, DV pulldown and recording metadata, timecode.
// Wherever ffprobe reports the same thing, the two agree.
#include "MovieFixtures.h"

#include "import/CDVFrame.h"
#include "import/FrameRateRules.h"
#include "import/SimpleImporterImpl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

namespace
{
using namespace ImportTest;
using QTSpecific::SimpleImporterImpl;
using QTSpecific::SimpleImporterRef;

// ffprobe's key=value lines for the first video stream (stream entries and its tags).
std::map<std::string, std::string> ProbeVideo(const std::string& path, const std::string& entries)
{
    std::string text = CommandOutput("ffprobe -v error -select_streams v:0 -show_entries " + entries +
                                     " -of default=noprint_wrappers=1 " + Quoted(path));
    // A key ffprobe did not print is simply missing here; the test's operator[] lookups then give
    // an empty string.
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// The start timecode ffprobe finds in any stream of the file, or empty.
std::string ProbeTimecode(const std::string& path)
{
    std::string text =
        CommandOutput("ffprobe -v error -show_entries stream_tags=timecode -of csv=p=0 " + Quoted(path));
    std::istringstream lines(text);
    std::string line;
    // Streams without a timecode tag can give blank lines, so those are passed over until a stream
    // with a value turns up.
    while (std::getline(lines, line))
        if (!line.empty())
            return line;
    return {};
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set and is neither good nor at the end, so
    // it gives false; an empty file is read successfully as no bytes.
    return bool(in.good() || in.eof());
}

// Calls `patch` on every video sample of the movie, in place, at the byte positions ffprobe reports.
bool PatchVideoSamples(const std::string& path, const std::function<void(uint8_t*, uint32_t, int)>& patch)
{
    std::string text = CommandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 " + Quoted(path));
    std::vector<uint8_t> bytes;
    if (!ReadFile(path, bytes))
        return false;
    std::istringstream lines(text);
    std::string line;
    int index = 0;
    while (std::getline(lines, line))
    {
        unsigned long long pos = 0, size = 0;
        // ffprobe prints its fields in its own order, size before pos, whatever order was asked
        // for, so size is scanned first. The range check keeps `patch` inside the buffer.
        if (std::sscanf(line.c_str(), "%llu,%llu", &size, &pos) != 2 || pos + size > bytes.size())
            return false;
        patch(bytes.data() + pos, uint32_t(size), index++);
    }
    // The file is written once, after all samples are patched, so an early return leaves it as it
    // was. A movie with no video packets counts as a failure.
    return index > 0 && WriteFile(path, bytes);
}

// Replaces the first video sample description's codec type.
bool RetagCodec(const std::string& path, const char* from, const char* to)
{
    std::vector<uint8_t> bytes;
    if (!ReadFile(path, bytes))
        return false;
    const std::string needle = "stsd";
    auto stsd = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    if (stsd == bytes.end())
        return false;
    auto codec = std::search(stsd, bytes.end(), from, from + 4);
    // The codec type lies 16 bytes after the start of 'stsd': 4 for the name, 4 for version and
    // flags, 4 for the entry count, 4 for the entry size. The limit of 32 rejects a chance match
    // further on in the file.
    if (codec == bytes.end() || codec - stsd > 32)
        return false;
    // Both types are four characters, so nothing moves and the file's sizes and offsets stay
    // valid.
    std::copy(to, to + 4, codec);
    return WriteFile(path, bytes);
}

uint32_t Pack(uint8_t pc1, uint8_t pc2, uint8_t pc3, uint8_t pc4)
{
    return uint32_t(pc1) | uint32_t(pc2) << 8 | uint32_t(pc3) << 16 | uint32_t(pc4) << 24;
}

// A camera's packs: 00:59:59;28 drop-frame, recorded 1995-03-21 at 17:30:05, 2:3 pulldown from frame 2.
void StampCameraPacks(uint8_t* sample, uint32_t size, int index)
{
    CDVFrame frame(sample, size);
    for (int s = 0; s < frame.SequenceCount(); ++s)
        for (int slot = 0; slot < CDVFrame::kSubcodeSlots; ++slot)
        {
            // 0x68 is BCD frame 28 plus the drop-frame bit 0x40. Every sample gets the same time
            // code, date and time; only the pulldown pack below changes from frame to frame.
            const int kind = slot % 3;
            frame.WritePack(CDVFrame::kSubcode, s, slot,
                            kind == 0   ? 0x13
                            : kind == 1 ? 0x62
                                        : 0x63,
                            kind == 0   ? Pack(0x68, 0x59, 0x59, 0x00)
                            : kind == 1 ? Pack(0xFF, 0x21, 0x03, 0x95)
                                        : Pack(0xFF, 0x05, 0x30, 0x17));
        }
    // Sample 0 is written as 2, sample 1 as 3 and so on, so the cadence runs on through the movie
    // and its first frame reads back as start index 2.
    frame.WritePulldownPack(index + 2, false);
}

void MakeWide(uint8_t* sample, uint32_t size, int)
{
    CDVFrame frame(sample, size);
    frame.SetDisplayMode(2);
}

struct Expected
{
    int32_t scale = -1, sampleSize = -1; // -1: only the ffprobe cross-check
    uint32_t parN = 1, parD = 1;         // ffmpeg writes a square 'pasp' unless told otherwise
    int32_t width = -1, height = -1;     // -1: ffprobe's
    int32_t fieldType = -2;              // -2: ffprobe's when the file has a 'fiel' extension, else -1
    // Null means ffprobe's tag. Otherwise exactly four characters, space-padded as in "png ",
    // because the test casts the pointer to a five-byte array that includes the terminator.
    const char* codec = nullptr;
    bool codecMissing = false; // no decompressor: reported, and the rest is still gathered
    bool hasPulldown = false;
    int32_t pulldownStart = 0;
    int32_t creationYear = 0, creationMonth = 0, creationDay = 0;
    int32_t creationHours = 0, creationMinutes = 0, creationSeconds = 0;
    bool hasTimecode = false;
    const char* originalTime = "";
    // Stays 0 when the timecode does not come from a timecode track, as in dv_ntsc.mov; the
    // ffprobe comparison is then skipped.
    int32_t timecodeScale = 0, timecodeSampleSize = 0;
};

struct AnalysisFixture
{
    const char* name;
    const char* arguments;
    std::function<bool(const std::string&)> finish; // patches ffmpeg's file; may be empty
    bool checkAspectWithFfprobe;
    Expected expected;
};

// -1, -1 leaves the rate to the ffprobe cross-check, while 0, 0 stands for a still image and turns
// that check off.
Expected Rate(int32_t scale, int32_t sampleSize, int32_t fieldType = -2)
{
    Expected e;
    e.scale = scale;
    e.sampleSize = sampleSize;
    e.fieldType = fieldType;
    return e;
}

std::vector<AnalysisFixture> Fixtures()
{
    std::vector<AnalysisFixture> list;
    const std::string src = "-f lavfi -i testsrc=size=320x240:rate=";
    auto add = [&list](const char* name, std::string args, std::function<bool(const std::string&)> finish,
                       bool aspect, Expected e)
    {
        static std::vector<std::string> keep;
        keep.push_back(std::move(args));
        list.push_back({name, keep.back().c_str(), std::move(finish), aspect, e});
    };
    add("r23976.mov", src + "24000/1001 -t 1 -c:v mpeg4", {}, true, Rate(24000, 1001));
    // Only the ratio to ffprobe's 25/1 is checked, as the scale is ffmpeg's choice: 12800 / 512
    // passes as well as 25 / 1 would.
    add("r25.mov", src + "25 -t 1 -c:v mpeg4", {}, true, Rate(-1, -1));
    add("r2997.mov", src + "30000/1001 -t 1 -c:v mpeg4", {}, true, Rate(30000, 1001));
    add("r5994.mov", src + "60000/1001 -t 1 -c:v mpeg4", {}, true, Rate(60000, 1001));
    {
        // One frame has no rate: the importer must report 0 / 0 and a duration of 0.
        Expected still = Rate(0, 0);
        still.codec = "png ";
        add("still.mov", src + "25 -frames:v 1 -c:v png", {}, true, still);
    }
    // QuickTime files with the time scales of the other containers, named as those containers.
    add("avi_style.avi", src + "30000/1001 -t 1 -c:v mpeg4 -video_track_timescale 3000000 -f mov", {}, true,
        Rate(30000, 1001));
    // Here a frame lasts 100 of 2500 units, and the pair is expected unreduced. The AVI-style file
    // has 100100 of 3000000 units a frame but is expected as 30000 / 1001.
    add("wmv_style.wmv", src + "25 -t 1 -c:v mpeg4 -video_track_timescale 2500 -f mov", {}, true,
        Rate(2500, 100));
    {
        Expected anamorphic = Rate(-1, -1);
        // 16:9 shown from 1440x1080 samples needs pixels of (16 / 9) / (1440 / 1080) = 4 / 3.
        // Width and height stay those of the stored picture.
        anamorphic.parN = 4;
        anamorphic.parD = 3;
        anamorphic.width = 1440;
        anamorphic.height = 1080;
        add("anamorphic.mov", "-f lavfi -i testsrc=size=1440x1080:rate=25 -t 0.2 -c:v mpeg4 -aspect 16:9", {},
            true, anamorphic);
    }
    // The third argument is the importer's field type: 1 for top first, 2 for bottom first, 0 for
    // progressive, the same numbers kProbeFields gives ffprobe's names.
    add("top_first.mov", src + "25 -t 0.4 -c:v prores_ks -flags +ildct -field_order tt", {}, true,
        Rate(-1, -1, 1));
    add("bottom_first.mov", src + "25 -t 0.4 -c:v prores_ks -flags +ildct -field_order bb", {}, true,
        Rate(-1, -1, 2));
    add("progressive.mov", src + "25 -t 0.4 -c:v prores_ks -field_order progressive", {}, true,
        Rate(-1, -1, 0));
    {
        Expected dv = Rate(30000, 1001);
        dv.codec = "dvc ";
        // 648 / 720 is 9 / 10; both sides are reduced before comparing. The string comparison with
        // ffprobe, which needs the reduced form, is off for this fixture.
        dv.parN = 648;
        dv.parD = 720;
        dv.hasPulldown = true;
        dv.pulldownStart = 2;
        dv.creationYear = 1995;
        dv.creationMonth = 3;
        dv.creationDay = 21;
        dv.creationHours = 17;
        dv.creationMinutes = 30;
        dv.creationSeconds = 5;
        dv.hasTimecode = true;
        dv.originalTime = "00:59:59;28";
        add(
            "dv_ntsc.mov",
            "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -t 0.3 -c:v dvvideo -pix_fmt yuv411p",
            [](const std::string& p) { return PatchVideoSamples(p, StampCameraPacks); }, false, dv);
    }
    {
        Expected dv = Rate(-1, -1);
        dv.codec = "dvcp";
        // The wide mode that MakeWide writes must win: 720 x 64 / 45 is 1024, and 1024 by 576 is
        // 16:9.
        dv.parN = 64;
        dv.parD = 45;
        add(
            "dv_pal_wide.mov",
            "-f lavfi -i testsrc=size=720x576:rate=25 -t 0.3 -c:v dvvideo -pix_fmt yuv420p",
            [](const std::string& p) { return PatchVideoSamples(p, MakeWide); }, false, dv);
    }
    {
        Expected hd = Rate(-1, -1);
        hd.codec = "dvh1";
        // 1440 x 1920 / 1440 is 1920, so the stored 1440x1080 picture shows as 16:9; the 1280-wide
        // variant below gets there with 1920 / 1280.
        hd.parN = 1920;
        hd.parD = 1440;
        hd.width = 1440;
        hd.height = 1080;
        add(
            "dvh1_25.mov", "-f lavfi -i testsrc=size=1440x1080:rate=25 -t 0.2 -c:v dvvideo -pix_fmt yuv422p",
            [](const std::string& p) { return RetagCodec(p, "dvh5", "dvh1"); }, false, hd);
        hd = Rate(30000, 1001);
        hd.codec = "dvh1";
        hd.parN = 1920;
        hd.parD = 1280;
        hd.width = 1280;
        hd.height = 1080;
        add(
            "dvh1_2997.mov",
            "-f lavfi -i testsrc=size=1280x1080:rate=30000/1001 -t 0.2 -c:v dvvideo -pix_fmt yuv422p",
            [](const std::string& p) { return RetagCodec(p, "dvh6", "dvh1"); }, false, hd);
    }
    {
        // A codec this machine cannot decode is reported, and the rest is still gathered.
        Expected unknown = Rate(-1, -1);
        unknown.codec = "qqqq";
        unknown.codecMissing = true;
        add(
            "no_decoder.mov", src + "25 -t 0.2 -c:v mpeg4",
            [](const std::string& p) { return RetagCodec(p, "mp4v", "qqqq"); }, false, unknown);
    }
    {
        Expected tc = Rate(30000, 1001);
        tc.hasTimecode = true;
        // The semicolon marks drop-frame counting; tc_nondrop.mov has the same frame rate with
        // colons, so the two show that the flag is read and not inferred from the rate.
        tc.originalTime = "01:00:00;00";
        tc.timecodeScale = 30000;
        tc.timecodeSampleSize = 1001;
        add("tc_drop.mov", src + "30000/1001 -t 0.5 -c:v mpeg4 -timecode '01:00:00;00'", {}, true, tc);
        tc = Rate(-1, -1);
        tc.hasTimecode = true;
        tc.originalTime = "10:11:12:13";
        tc.timecodeScale = 12800; // ffmpeg's 25 frames per second
        tc.timecodeSampleSize = 512;
        add("tc_25.mov", src + "25 -t 0.5 -c:v mpeg4 -timecode '10:11:12:13'", {}, true, tc);
        tc = Rate(-1, -1);
        tc.hasTimecode = true;
        tc.originalTime = "01:00:00:00";
        tc.timecodeScale = 30000;
        tc.timecodeSampleSize = 1001;
        add("tc_nondrop.mov", src + "30000/1001 -t 0.5 -c:v mpeg4 -timecode '01:00:00:00'", {}, true, tc);
        tc = Rate(-1, -1);
        tc.hasTimecode = true;
        tc.originalTime = "00:00:10;00";
        tc.timecodeScale = 60000;
        tc.timecodeSampleSize = 1001;
        add("tc_5994.mov", src + "60000/1001 -t 0.5 -c:v mpeg4 -timecode '00:00:10;00'", {}, true, tc);
    }
    return list;
}

int64_t ToInt(const std::string& text)
{
    return std::strtoll(text.c_str(), nullptr, 10);
}

TEST(MovieAnalysis, FfmpegMoviesReportTheirRateDurationsAspectFieldsAndTimecode)
{
    TempDir folder;
    for (const AnalysisFixture& fixture : Fixtures())
    {
        SCOPED_TRACE(fixture.name);
        const std::string path =
            MakeFfmpegMovie(folder.Path(), {fixture.name, fixture.arguments, "", false, false});
        // An ASSERT ends the whole test, so one fixture that cannot be made stops the later ones;
        // a failed EXPECT lets the loop go on.
        ASSERT_FALSE(path.empty());
        if (fixture.finish)
        {
            ASSERT_TRUE(fixture.finish(path));
        }
        SimpleImporterRef importer;
        ASSERT_EQ(QTSpecific::CreateSimpleImporter(tarncore::utility::UTF8to16(path), false, false, false,
                                                   importer),
                  0);
        auto* impl = dynamic_cast<SimpleImporterImpl*>(importer.Get());
        ASSERT_NE(impl, nullptr);
        KestrelServer::MovieProperties info;
        importer->GetInfo(info);
        const KestrelServer::MovieVideoProperties& v = info.mVideo;
        const Expected& e = fixture.expected;
        auto probe = ProbeVideo(
            path,
            "stream=width,height,r_frame_rate,duration,sample_aspect_ratio,field_order,codec_tag_string");

        // Frame rate and durations.
        if (e.scale >= 0)
        {
            EXPECT_EQ(v.Scale, e.scale);
            EXPECT_EQ(v.SampleSize, e.sampleSize);
        }
        if (e.sampleSize != 0)
        {
            long num = 0, den = 0;
            ASSERT_EQ(std::sscanf(probe["r_frame_rate"].c_str(), "%ld/%ld", &num, &den), 2);
            // Cross-multiplied in 64 bits to compare exactly without reducing: 12800 / 512 against
            // 25 / 1 gives 12800 on both sides.
            EXPECT_EQ(int64_t(v.Scale) * den, int64_t(v.SampleSize) * num) << probe["r_frame_rate"];
            ASSERT_GT(v.SampleSize, 0);
            EXPECT_EQ(v.Duration % v.SampleSize, 0);
            const double seconds = double(v.Duration) / impl->ChosenMovieTimeScale();
            // Durations may differ by up to half a frame, 0.5 x 1001 / 30000 or about 0.017 s at
            // 29.97 frames per second.
            EXPECT_NEAR(seconds, std::strtod(probe["duration"].c_str(), nullptr), 0.5 * den / num);
            EXPECT_EQ(v.PosterFrame, 0);
        }
        else
            EXPECT_EQ(v.Duration, 0);
        // Asks the movie itself, so the chosen scale must have been set on it and not just
        // remembered.
        EXPECT_EQ(GetMovieTimeScale(impl->GetMovie()), impl->ChosenMovieTimeScale());

        // Codec and size.
        EXPECT_EQ(v.CodecFourCC, e.codec ? FOUR_CHAR_CODE(*reinterpret_cast<const char(*)[5]>(e.codec))
                                         : FOUR_CHAR_CODE(*reinterpret_cast<const char(*)[5]>(
                                               probe["codec_tag_string"].c_str())));
        EXPECT_EQ(v.Width, e.width >= 0 ? e.width : ToInt(probe["width"]));
        EXPECT_EQ(v.Height, e.height >= 0 ? e.height : ToInt(probe["height"]));

        // Pixel aspect ratio, reduced; ffprobe's sample aspect ratio agrees where the file's own is used.
        EXPECT_EQ(v.PAR.Reduced(), tarnmediatypes::PixelAspectRatio(e.parN, e.parD).Reduced());
        if (fixture.checkAspectWithFfprobe)
        {
            // Compared as text, so fixtures that ask for this must give the ratio in lowest terms,
            // such as 4:3.
            EXPECT_EQ(probe["sample_aspect_ratio"], std::to_string(e.parN) + ":" + std::to_string(e.parD));
        }

        // Field order; ffprobe agrees where the file has a 'fiel' extension.
        static const std::map<std::string, int> kProbeFields = {{"progressive", 0}, {"tt", 1}, {"bb", 2}};
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(ReadFile(path, bytes));
        const std::string fiel = "fiel";
        // A plain byte search of the whole file, not a walk through its atoms, decides which of
        // the two field-order checks below applies.
        const bool hasFiel = std::search(bytes.begin(), bytes.end(), fiel.begin(), fiel.end()) != bytes.end();
        if (e.fieldType != -2)
        {
            EXPECT_EQ(v.FieldType, e.fieldType);
        }
        if (hasFiel)
        {
            // Checked first because at() would throw on a name that is not in the map.
            ASSERT_EQ(kProbeFields.count(probe["field_order"]), 1u) << probe["field_order"];
            EXPECT_EQ(v.FieldType, kProbeFields.at(probe["field_order"]));
        }
        else
        {
            // Without the extension the importer must say it does not know, which is -1, and not
            // guess progressive (0).
            EXPECT_EQ(v.FieldType, -1);
        }

        // DV metadata.
        EXPECT_EQ(v.HasPulldown, e.hasPulldown);
        EXPECT_FALSE(v.IsAdvancedPulldown);
        EXPECT_EQ(v.PulldownStartIndex, e.pulldownStart);
        EXPECT_EQ(std::vector<int32_t>({v.CreationYear, v.CreationMonth, v.CreationDay, v.CreationHours,
                                        v.CreationMinutes, v.CreationSeconds}),
                  std::vector<int32_t>({e.creationYear, e.creationMonth, e.creationDay, e.creationHours,
                                        e.creationMinutes, e.creationSeconds}));
        EXPECT_EQ(v.VideoCodecNotFound, e.codecMissing);

        // Timecode; ffprobe's start timecode agrees for timecode tracks.
        const KestrelServer::MovieTimecodeProperties& tc = info.mTimecode;
        EXPECT_EQ(tc.HasTimecode, e.hasTimecode);
        EXPECT_EQ(tc.OriginalTime, e.originalTime);
        EXPECT_EQ(tc.AlternateTime, e.originalTime);
        EXPECT_EQ(tc.OriginalScale, e.timecodeScale);
        EXPECT_EQ(tc.AlternateScale, e.timecodeScale);
        EXPECT_EQ(tc.OriginalSampleSize, e.timecodeSampleSize);
        EXPECT_EQ(tc.AlternateSampleSize, e.timecodeSampleSize);
        if (e.timecodeScale != 0)
        {
            EXPECT_EQ(ProbeTimecode(path), e.originalTime);
        }
    }
}
} // namespace

namespace
{
TEST(MpegFrameRate, TheFirstSequenceHeaderGivesTheRateAndNoneGivesThirty)
{
    TempDir folder;
    struct Case
    {
        const char* name;
        // Null: no file is made at all, so the reader is given a path that does not exist.
        const char* arguments; // empty: the file is written by the test
        int32_t scale, sampleSize;
    };
    // NTSC-family rates are expected as rounded decimals: 23976 / 1000, not 24000 / 1001. The
    // cases without a usable header expect 30 / 1.
    const Case cases[] = {
        {"pal.mpg", "-f lavfi -i testsrc=size=352x288:rate=25 -t 0.5 -c:v mpeg1video -f mpeg", 25, 1},
        {"film.mpg", "-f lavfi -i testsrc=size=352x240:rate=24000/1001 -t 0.5 -c:v mpeg2video -f mpeg", 23976,
         1000},
        {"ntsc.m2v", "-f lavfi -i testsrc=size=352x240:rate=30000/1001 -t 0.5 -c:v mpeg2video -f mpeg2video",
         2997, 100},
        {"hd.m2v", "-f lavfi -i testsrc=size=640x360:rate=60000/1001 -t 0.3 -c:v mpeg2video -f mpeg2video",
         5994, 100},
        {"no-header.mpg", "", 30, 1},
        {"header-across-windows.mpg", "", 50, 1},
        {"header-cut-short.mpg", "", 30, 1},
        {"header-too-late.mpg", "", 30, 1},
        {"missing.mpg", nullptr, 30, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string path = folder.File(c.name);
        if (c.arguments && *c.arguments)
        {
            path = MakeFfmpegMovie(folder.Path(), {c.name, c.arguments, "", false, false});
            ASSERT_FALSE(path.empty());
        }
        else if (c.arguments)
        {
            // The filler 0x11 holds no zero byte, so no start code can arise except the one
            // planted below.
            std::vector<uint8_t> bytes(150000, 0x11);
            // The start code 00 00 01 B3 is followed by 12 bits each of width and height, 0x160 by
            // 0x0F0 (352x240), then a byte whose low half is the frame-rate code; 6 is 50 frames
            // per second.
            const std::vector<uint8_t> header = {0x00, 0x00, 0x01, 0xB3, 0x16, 0x00, 0xF0, 0x16, 0xFF, 0xFF};
            const std::string name = c.name;
            // The start code takes up offsets 1021 to 1024 and the rate byte is at 1028, so both
            // sides of offset 1024 are needed to read the rate.
            if (name == "header-across-windows.mpg")
                std::copy(header.begin(), header.end(),
                          bytes.begin() + 1021); // start code ends the first window
            else if (name == "header-cut-short.mpg")
            {
                bytes.resize(1030);
                std::copy(header.begin(), header.begin() + 7, bytes.end() - 7); // the rate byte is missing
            }
            else if (name == "header-too-late.mpg")
                std::copy(header.begin(), header.end(), bytes.begin() + 101000);
            // The late header starts at 101000 of 150000 bytes, well inside the file, so the
            // expected 30 / 1 means the search stops before it. no-header.mpg is written as pure
            // filler.
            ASSERT_TRUE(WriteFile(path, bytes));
        }
        // -1 matches no case, so the reader has to set both values even when the file is missing.
        int32_t scale = -1, sampleSize = -1;
        QTSpecific::ReadMpegFrameRate(tarncore::utility::UTF8to16(path), scale, sampleSize);
        EXPECT_EQ(scale, c.scale);
        EXPECT_EQ(sampleSize, c.sampleSize);
    }
}
} // namespace
