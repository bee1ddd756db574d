/*
 * Checks the value trees written for an opened movie: the open result, its movie properties with
 * their video, audio and timecode parts, and the list of external files. Records are filled by
 * hand, converted with ToAny or sent with SentReply, and compared with literal trees. Much of the
 * checking is about what is left out: parts that do not qualify and an identifier after a failed
 * open have no key, while empty lists are still written as empty arrays.
 */
#include "Trees.h"
#include "protocol/Records.h"

#include <gtest/gtest.h>

using namespace KestrelServer;
using namespace trees;

namespace
{
const char* const kMovie = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

MovieAudioProperties StereoLPCM()
{
    MovieAudioProperties audio;
    audio.TrackCount = 1;
    audio.ChannelCount = 2;
    // Needs more than 32 bits, so a narrowed duration would show up in the comparison.
    audio.Duration = 5000000000;
    audio.SampleRate = 48000.0;
    audio.SDKSampleType = 3;
    audio.QTFormatID = 0x6C70636Du; // 'lpcm'
    audio.ChannelLayout = {1, 2};
    return audio;
}

// The tree that StereoLPCM must turn into; two tests share the pair, so change both functions
// together. QTFormatID is the same number in decimal: 0x6C70636D is 1819304813.
boost::any StereoLPCMTree()
{
    return Obj({{"TrackCount", I(1)},
                {"ChannelCount", I(2)},
                {"Duration", I(5000000000)},
                {"SampleRate", D(48000.0)},
                {"SDKSampleType", I(3)},
                {"QTFormatID", I(1819304813)},
                {"ChannelLayout", Arr({I(1), I(2)})}});
}
} // namespace

// Any code set here replaces the identifier, whether positive (9) or negative (-1).
// MovieProperties stays as an empty object, so a client can look it up without first checking that
// the open succeeded.
TEST(OpenMovieResultWriter, FailedOpenCarriesTheCodeAndNoIdentifier)
{
    OpenMovieResult result;
    result.mImporterSDKErrorResult = 9;
    EXPECT_TRUE(
        TreesEqual(ToAny(result), Obj({{"ImporterSDKErrorResult", I(9)}, {"MovieProperties", Obj({})}})));
    result.mImporterSDKErrorResult = -1;
    EXPECT_TRUE(
        TreesEqual(ToAny(result), Obj({{"ImporterSDKErrorResult", I(-1)}, {"MovieProperties", Obj({})}})));
}

TEST(OpenMovieResultWriter, AudioOnlyMovieHasAudioAndNoVideo)
{
    OpenMovieResult result;
    tarncore::utility::Guid::StringToGUID(kMovie, 36, result.mMovieIdentifier);
    result.mMovieProperties.mAudio = StereoLPCM();
    result.mMovieProperties.mVideo.Width = 640; // no height: no video part
    // With the error code left alone the tree has MovieIdentifier and no ImporterSDKErrorResult,
    // the reverse of a failed open.
    EXPECT_TRUE(TreesEqual(SentReply(result),
                           Obj({{"value", Obj({{"MovieIdentifier", S(kMovie)},
                                               {"MovieProperties", Obj({{"Audio", StereoLPCMTree()}})}})}})));
}

// Video needs both width and height above zero, audio a track count above zero, and timecode its
// flag. Negative sizes and counts are in the table because a test for "not zero" would let them
// through: -720 by -480 even has a positive area.
TEST(MoviePropertiesWriter, EachPartOnlyWhenItQualifies)
{
    const struct
    {
        const char* what;
        int32_t width, height, tracks;
        bool timecode;
        // Expected keys in the order in which Object iterates. The vectors are compared element by
        // element, so list a new part in its sorted place, as in Audio, Timecode, Video.
        std::vector<const char*> keys;
    } cases[] = {
        {"nothing", 0, 0, 0, false, {}},
        {"video", 1, 1, 0, false, {"Video"}},
        {"negative size", -720, -480, 0, false, {}},
        {"zero height", 720, 0, 0, false, {}},
        {"negative track count", 0, 0, -1, false, {}},
        {"audio and timecode", 0, 0, 2, true, {"Audio", "Timecode"}},
        {"all", 720, 480, 1, true, {"Audio", "Timecode", "Video"}},
    };
    for (const auto& c : cases)
    {
        MovieProperties p;
        p.mVideo.Width = c.width;
        p.mVideo.Height = c.height;
        p.mAudio.TrackCount = c.tracks;
        p.mTimecode.HasTimecode = c.timecode;
        const boost::any tree = ToAny(p);
        // The cast to a reference looks into tree without copying the object, so tree has to be a
        // named variable that outlives written.
        const Object& written = boost::any_cast<const Object&>(tree);
        std::vector<std::string> keys;
        for (const auto& entry : written)
            keys.push_back(entry.first);
        EXPECT_EQ(keys, std::vector<std::string>(c.keys.begin(), c.keys.end())) << c.what;
    }
}

TEST(MovieVideoPropertiesWriter, EveryKeyWithItsKind)
{
    MovieVideoProperties v;
    v.Duration = 3000;
    v.Scale = 30000;
    v.SampleSize = 1001;
    // Written as the two separate numbers 648 and 720, a ratio of 0.9, and not as one fraction.
    v.PAR = tarnmediatypes::kPixelAspectRatio_DVNTSC;
    v.FieldType = -1;
    v.Width = 720;
    v.Height = 480;
    v.PixelDepth = 24;
    v.PosterFrame = 0;
    v.CodecFourCC = 0x80706F6Fu; // top bit set: still unsigned
    v.SupportedPixelFormats = {tarnmediatypes::kPixelFormat_NTSCDV25,
                               tarnmediatypes::kPixelFormat_BGRA_4444_8u};
    v.CanBeReadAsNativePixelFormat = true;
    v.HasPulldown = true;
    v.PulldownStartIndex = 2;
    v.CreationHours = 13;
    v.CreationMinutes = 14;
    v.CreationSeconds = 15;
    v.CreationDay = 28;
    v.CreationMonth = 2;
    v.CreationYear = 2024;
    EXPECT_TRUE(TreesEqual(
        ToAny(v),
        Obj({{"Duration", I(3000)},
             {"Scale", I(30000)},
             {"SampleSize", I(1001)},
             {"PAR", Obj({{"numerator", U(648)}, {"denominator", U(720)}})},
             {"FieldType", I(-1)},
             {"Width", I(720)},
             {"Height", I(480)},
             {"PixelDepth", I(24)},
             {"PosterFrame", I(0)},
             {"CodecFourCC", U(0x80706F6F)},
             {"SupportedPixelFormats", Arr({Obj({{"fourcc", U(0x64766320)}, {"properties", U(0xC4000)}}),
                                            Obj({{"fourcc", U(0x42475241)}, {"properties", U(0x41488)}})})},
             {"CanBeReadAsNativePixelFormat", B(true)},
             {"VideoCodecNotFound", B(false)},
             {"HasPulldown", B(true)},
             {"IsAdvancedPulldown", B(false)},
             {"PulldownStartIndex", I(2)},
             {"CreationHours", I(13)},
             {"CreationMinutes", I(14)},
             {"CreationSeconds", I(15)},
             {"CreationDay", I(28)},
             {"CreationMonth", I(2)},
             {"CreationYear", I(2024)}})));
    // An empty format list keeps its key and becomes an empty array.
    v.SupportedPixelFormats.clear();
    const boost::any rewritten = ToAny(v);
    EXPECT_TRUE(TreesEqual(*boost::any_cast<const Object&>(rewritten).at("SupportedPixelFormats"), Arr({})));
}

TEST(MovieAudioPropertiesWriter, FormatIdIsSigned)
{
    EXPECT_TRUE(TreesEqual(ToAny(StereoLPCM()), StereoLPCMTree()));
    MovieAudioProperties high;
    // Unlike the video CodecFourCC, this id is written as a signed 32-bit value. 0x80000001 is
    // 2147483649 unsigned, and less 4294967296 that gives -2147483647.
    high.QTFormatID = 0x80000001u;
    const boost::any tree = ToAny(high);
    const Object& written = boost::any_cast<const Object&>(tree);
    EXPECT_TRUE(TreesEqual(*written.at("QTFormatID"), I(-2147483647)));
    EXPECT_TRUE(TreesEqual(*written.at("ChannelLayout"), Arr({})));
}

TEST(MovieTimecodePropertiesWriter, TextAndNumbersOnlyWithTimecode)
{
    MovieTimecodeProperties t;
    // The text is set while HasTimecode is still false, which proves that the flag decides and not
    // the content of the fields.
    t.OriginalTime = "01:00:00;00";
    EXPECT_TRUE(TreesEqual(ToAny(t), Obj({{"HasTimecode", B(false)}})));
    t.HasTimecode = true;
    t.OriginalScale = 30000;
    t.OriginalSampleSize = 1001;
    t.AlternateTime = "00:59:56:12";
    t.AlternateScale = 24;
    t.AlternateSampleSize = 1;
    t.OriginalReel = "Reel \xC3\xA9";
    t.LogComment = "ok";
    // Once the flag is set, every key is written: AlternateReel was never filled and still appears
    // as an empty string.
    EXPECT_TRUE(TreesEqual(ToAny(t), Obj({{"HasTimecode", B(true)},
                                          {"OriginalTime", S("01:00:00;00")},
                                          {"OriginalScale", I(30000)},
                                          {"OriginalSampleSize", I(1001)},
                                          {"AlternateTime", S("00:59:56:12")},
                                          {"AlternateScale", I(24)},
                                          {"AlternateSampleSize", I(1)},
                                          {"OriginalReel", S("Reel \xC3\xA9")},
                                          {"AlternateReel", S("")},
                                          {"LogComment", S("ok")}})));
}

TEST(ExternalReferencesWriter, PathsAsUTF8InOrder)
{
    EXPECT_TRUE(TreesEqual(ToAny(ExternalReferencesList()), Obj({{"inExternalFileList", Arr({})}})));
    ExternalReferencesList list;
    // The paths are deliberately not in alphabetical order, so sorting them would fail the test.
    // The one UTF-16 unit 00E9 must come out as the two UTF-8 bytes C3 A9.
    list.mExternalFileList = {u"/b/z.mov", u"/a/caf\u00e9.wav"};
    EXPECT_TRUE(TreesEqual(
        SentReply(list),
        Obj({{"value", Obj({{"inExternalFileList", Arr({S("/b/z.mov"), S("/a/caf\xC3\xA9.wav")})}})}})));
}
