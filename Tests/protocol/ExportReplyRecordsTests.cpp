#include "Trees.h"
#include "protocol/Records.h"

#include <gtest/gtest.h>

using namespace KestrelServer;
using namespace trees;

namespace
{
tarncore::utility::Guid GuidOf(const char* text)
{
    tarncore::utility::Guid guid;
    // 36 is the length of the dashed text form: 32 hex digits and 4 dashes. An ASSERT macro would
    // not compile here, because it needs a function returning void.
    EXPECT_TRUE(tarncore::utility::Guid::StringToGUID(text, 36, guid));
    return guid;
}
const char* const kExport = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const kBlock = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
} // namespace

TEST(ExportReplyWriters, FrameReceivedKeysAndKinds)
{
    FrameReceivedData frame;
    frame.mExporterInstanceID = GuidOf(kExport);
    frame.mPublishedFrameIdentifier = GuidOf(kExport); // equal Guids are still two strings
    frame.mFrameNumber = 0xFFFFFFFFu;
    frame.mExporterResultCode = -1;
    EXPECT_TRUE(TreesEqual(ToAny(frame), Obj({{"inFrameReceivedData.mExporterInstanceID", S(kExport)},
                                              {"inFrameReceivedData.mPublishedFrameIdentifier", S(kExport)},
                                              {"inFrameReceivedData.mFrameNumber", U(4294967295u)},
                                              {"inFrameReceivedData.mExporterResultCode", I(-1)}})));
}

TEST(ExportReplyWriters, AudioReceivedCountsAreWholeSixtyFourBitNumbers)
{
    AudioDataReceived audio;
    audio.mExporterInstanceID = GuidOf(kExport);
    audio.mPublishedAudioDataIdentifier = GuidOf(kBlock);
    audio.mStartingAudioSample = 48000;
    // Above the 32-bit limit of 4294967295; cut to 32 bits it would arrive as 705032704.
    audio.mNumAudioSamples = 5000000000u;
    audio.mExporterResultCode = 11;
    EXPECT_TRUE(
        TreesEqual(ToAny(audio), Obj({{"inAudioDataReceived.mExporterInstanceID", S(kExport)},
                                      {"inAudioDataReceived.mPublishedAudioDataIdentifier", S(kBlock)},
                                      {"inAudioDataReceived.mStartingAudioSample", U(48000)},
                                      {"inAudioDataReceived.mNumAudioSamples", U(5000000000u)},
                                      {"inAudioDataReceived.mExporterResultCode", I(11)}})));
}

TEST(ExportReplyWriters, CompletedIsSentUnderValue)
{
    ExportCompletedData done;
    done.mExporterInstanceID = GuidOf(kBlock);
    done.mServerResultCode = -4;
    EXPECT_TRUE(TreesEqual(SentReply(done),
                           Obj({{"value", Obj({{"inExportCompletedData.mExporterInstanceID", S(kBlock)},
                                               {"inExportCompletedData.mServerResultCode", I(-4)}})}})));
    // A bare result code has no record keys, so the number itself sits under "value".
    EXPECT_TRUE(TreesEqual(SentReply(int32_t(-1)), Obj({{"value", I(-1)}})));
}
