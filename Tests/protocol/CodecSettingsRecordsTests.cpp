#include "RecordingErrorManager.h"
#include "Trees.h"
#include "protocol/Records.h"

#include <gtest/gtest.h>

using namespace KestrelServer;
using namespace trees;

namespace
{
LC::BinaryData Bytes(std::vector<unsigned char> bytes)
{
    return LC::BinaryData(bytes.data(), bytes.size());
}
} // namespace

TEST(ConvertSettingsRecord, AbsentKeysTakeTheReadersDefaultsNotTheConstructedOnes)
{
    const KestrelConvertCodecSettingsData constructed;
    EXPECT_TRUE(constructed.mInIsVideoCodec);
    EXPECT_EQ(constructed.mOutConvertSettingsResultCode, 2);

    const KestrelConvertCodecSettingsData read =
        KestrelConvertCodecSettingsDataFromAny(Obj({{"inConvertSettings.mInCodecFourCC", U(0x61766331)}}));
    EXPECT_FALSE(read.mInIsVideoCodec);
    EXPECT_EQ(read.mInCodecFourCC, 0x61766331);
    EXPECT_TRUE(read.mInQTAtomContainer.IsEmpty());
    EXPECT_TRUE(read.mOutCodecSettings.IsEmpty());
    EXPECT_EQ(read.mOutConvertSettingsResultCode, 0);
}

TEST(ConvertSettingsRecord, ReplyEchoesTheRequestNextToTheOutput)
{
    const boost::any request = Obj({{"inConvertSettings.mInIsVideoCodec", B(true)},
                                    {"inConvertSettings.mInCodecFourCC", I(-2)},
                                    {"inConvertSettings.mInQTAtomContainer", S("AAEC")}});
    KestrelConvertCodecSettingsData data = KestrelConvertCodecSettingsDataFromAny(request);
    EXPECT_EQ(data.mInQTAtomContainer, Bytes({0, 1, 2}));
    data.mOutCodecSettings = Bytes({0xFF, 0xFE});
    data.mOutConvertSettingsResultCode = -1;
    const boost::any written = ToAny(data);
    EXPECT_TRUE(TreesEqual(written, Obj({{"inConvertSettings.mInIsVideoCodec", B(true)},
                                         {"inConvertSettings.mInCodecFourCC", I(-2)},
                                         {"inConvertSettings.mInQTAtomContainer", S("AAEC")},
                                         {"inConvertSettings.mOutCodecSettings", S("//4=")},
                                         {"inConvertSettings.mOutConvertSettingsResultCode", I(-1)}})));
    const KestrelConvertCodecSettingsData back = KestrelConvertCodecSettingsDataFromAny(written);
    EXPECT_EQ(back.mInIsVideoCodec, data.mInIsVideoCodec);
    EXPECT_EQ(back.mInCodecFourCC, data.mInCodecFourCC);
    EXPECT_EQ(back.mInQTAtomContainer, data.mInQTAtomContainer);
    EXPECT_EQ(back.mOutCodecSettings, data.mOutCodecSettings);
    EXPECT_EQ(back.mOutConvertSettingsResultCode, data.mOutConvertSettingsResultCode);
}

TEST(ConvertSettingsRecord, EmptyBlocksAreStillWritten)
{
    EXPECT_TRUE(
        TreesEqual(SentReply(KestrelConvertCodecSettingsData()),
                   Obj({{"value", Obj({{"inConvertSettings.mInIsVideoCodec", B(true)},
                                       {"inConvertSettings.mInCodecFourCC", I(0)},
                                       {"inConvertSettings.mInQTAtomContainer", S("")},
                                       {"inConvertSettings.mOutCodecSettings", S("")},
                                       {"inConvertSettings.mOutConvertSettingsResultCode", I(2)}})}})));
}

TEST(VideoCodecDialogRecord, EmptyRequestReadsAsCodecZeroNotCancelled)
{
    const KestrelVideoCodecDialogData read = KestrelVideoCodecDialogDataFromAny(Obj({}));
    EXPECT_EQ(read.mVideoCodecFourCC, 0);
    EXPECT_FALSE(read.mWasCancelled);
    EXPECT_TRUE(read.mVideoCodecPrivateData.IsEmpty());

    const KestrelVideoCodecDialogData full = KestrelVideoCodecDialogDataFromAny(
        Obj({{"inVideoCodecDialogData.mVideoCodecFourCC", U(0x61766331)},
             {"inVideoCodecDialogData.mWasCancelled", B(true)},
             {"inVideoCodecDialogData.mVideoCodecPrivateData", S("AA==")}}));
    EXPECT_EQ(full.mVideoCodecFourCC, 0x61766331);
    EXPECT_TRUE(full.mWasCancelled);
    EXPECT_EQ(full.mVideoCodecPrivateData, Bytes({0}));
}

TEST(VideoCodecDialogRecord, ReplyIsANewRecordWithTheOutcome)
{
    KestrelVideoCodecDialogData reply;
    reply.mWasCancelled = false;
    reply.mVideoCodecPrivateData = Bytes({0, 1, 2});
    EXPECT_TRUE(
        TreesEqual(ToAny(reply), Obj({{"inVideoCodecDialogData.mVideoCodecFourCC", I(0)},
                                      {"inVideoCodecDialogData.mWasCancelled", B(false)},
                                      {"inVideoCodecDialogData.mVideoCodecPrivateData", S("AAEC")}})));
    EXPECT_TRUE(TreesEqual(ToAny(KestrelVideoCodecDialogData()),
                           Obj({{"inVideoCodecDialogData.mVideoCodecFourCC", I(0)},
                                {"inVideoCodecDialogData.mWasCancelled", B(true)},
                                {"inVideoCodecDialogData.mVideoCodecPrivateData", S("")}})));
}

TEST(ChunkingRequestRecord, FourKeysAndTheirKinds)
{
    for (const boost::any& ticks : {I(10594584000), U(10594584000)})
    {
        const QTCodecChunkingInfoRequest r = QTCodecChunkingInfoRequestFromAny(
            Obj({{"QTCodecChunkingInfoRequest.mInCodecFourCC", U(0x61706368)},
                 {"QTCodecChunkingInfoRequest.mInFrameRateTicks", ticks},
                 {"QTCodecChunkingInfoRequest.mInWidth", I(1920)},
                 {"QTCodecChunkingInfoRequest.mInHeight", U(1080)}}));
        EXPECT_EQ(r.mInCodecFourCC, 0x61706368);
        EXPECT_EQ(r.mInFrameRateTicks, 10594584000);
        EXPECT_EQ(r.mInWidth, 1920);
        EXPECT_EQ(r.mInHeight, 1080);
    }
    const QTCodecChunkingInfoRequest empty = QTCodecChunkingInfoRequestFromAny(Obj({}));
    EXPECT_EQ(empty.mInCodecFourCC, 0);
    EXPECT_EQ(empty.mInFrameRateTicks, 0);
    EXPECT_EQ(empty.mInWidth, 0);
    EXPECT_EQ(empty.mInHeight, 0);
}

TEST(TrimRecord, BareKeysAndMissingDestination)
{
    const TrimMovieParams p = TrimMovieParamsFromAny(Obj({{"TrimIn", I(100)},
                                                          {"Duration", U(2000)},
                                                          {"Scale", I(600)},
                                                          {"SampleSize", I(20)},
                                                          {"Source", S("/m/in\xC3\xA9.mov")}}));
    EXPECT_EQ(p.TrimIn, 100);
    EXPECT_EQ(p.Duration, 2000);
    EXPECT_EQ(p.Scale, 600);
    EXPECT_EQ(p.SampleSize, 20);
    EXPECT_EQ(p.Source, u"/m/in\u00e9.mov");
    EXPECT_TRUE(p.Destination.empty());
    EXPECT_EQ(TrimMovieParamsFromAny(Obj({{"Destination", S("/o.mov")}})).Destination, u"/o.mov");
}

TEST(CodecRequestReaders, BadArguments)
{
    const struct
    {
        const char* what;
        void (*read)(const boost::any&);
        boost::any value;
    } cases[] = {
        {"convert: not an object", [](const boost::any& v) { KestrelConvertCodecSettingsDataFromAny(v); },
         Arr({})},
        {"convert: bool as number", [](const boost::any& v) { KestrelConvertCodecSettingsDataFromAny(v); },
         Obj({{"inConvertSettings.mInIsVideoCodec", I(1)}})},
        {"convert: container as number",
         [](const boost::any& v) { KestrelConvertCodecSettingsDataFromAny(v); },
         Obj({{"inConvertSettings.mInQTAtomContainer", U(3)}})},
        {"convert: container text undecodable",
         [](const boost::any& v) { KestrelConvertCodecSettingsDataFromAny(v); },
         Obj({{"inConvertSettings.mInQTAtomContainer", S("AB==")}})},
        {"dialog: not an object", [](const boost::any& v) { KestrelVideoCodecDialogDataFromAny(v); }, S("x")},
        {"dialog: codec as double", [](const boost::any& v) { KestrelVideoCodecDialogDataFromAny(v); },
         Obj({{"inVideoCodecDialogData.mVideoCodecFourCC", D(1.0)}})},
        {"chunking: ticks as double", [](const boost::any& v) { QTCodecChunkingInfoRequestFromAny(v); },
         Obj({{"QTCodecChunkingInfoRequest.mInFrameRateTicks", D(10594584000.0)}})},
        {"chunking: width as string", [](const boost::any& v) { QTCodecChunkingInfoRequestFromAny(v); },
         Obj({{"QTCodecChunkingInfoRequest.mInWidth", S("1920")}})},
        {"chunking: no value", [](const boost::any& v) { QTCodecChunkingInfoRequestFromAny(v); },
         boost::any()},
        {"trim: not an object", [](const boost::any& v) { TrimMovieParamsFromAny(v); }, I(1)},
        {"trim: source as number", [](const boost::any& v) { TrimMovieParamsFromAny(v); },
         Obj({{"Source", I(1)}})},
    };
    RecordingErrorManager manager;
    for (const auto& c : cases)
        EXPECT_THROW(c.read(c.value), boost::bad_any_cast) << c.what;
    EXPECT_EQ(manager.reports.size(), 1u) << "only the undecodable text is reported";
}
