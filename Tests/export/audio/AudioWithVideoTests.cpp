// Sound tracks beside a video track: the frame writes decide when queued audio is taken, and the finished
// movie holds both.
#include "AudioSession.h"
#include "Framewell/Framewell.h"
#include "Framewell/VideoFrame.h"
#include "Pixmill/Pixmill.h"
#include "tarnmediatypes/PixelFormat.h"

#include <gtest/gtest.h>

using namespace audiotest;

namespace
{
constexpr int32_t kWidth = 160, kHeight = 120;

// A grey frame of the export's ARGB format.
FW::VideoFrameRef GreyFrame()
{
    FW::VideoFrameRef frame;
    // An empty reference reports the failure; the caller asserts on it before using the frame.
    if (FW::CreateVideoFrame(frame, tarnmediatypes::kPixelFormat_ARGB_4444_8u, kWidth, kHeight,
                             tarnmediatypes::PixelAspectRatio(1, 1), true, true) < 0)
        return FW::VideoFrameRef();
    Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface> buffer(frame);
    Plinth::InterfaceRef<FrameRowBytesInterface, FrameRowBytesInterface> rows(frame);
    // Fills by row bytes rather than by width, so padding at the row ends is covered too. The
    // alpha byte gets 0x80 like the colours.
    std::memset(buffer->GetBuffer(), 0x80, size_t(rows->GetRowBytes()) * kHeight);
    return frame;
}

// Reads a single field by its full key, which lets it serve both the audio replies and the
// export's completion reply.
int64_t ResultOf(const RecordedReply& reply, const char* key)
{
    using tarncore::serialization::Object;
    const auto& value = *boost::any_cast<const Object&>(*reply.result).at("value");
    const boost::any& field = *boost::any_cast<const Object&>(value).at(key);
    // Counts are unsigned on the wire, result codes signed.
    if (const uint64_t* count = boost::any_cast<uint64_t>(&field))
        return int64_t(*count);
    return boost::any_cast<int64_t>(field);
}

class AudioWithVideo : public ::testing::Test
{
protected:
    // Publishing blocks depends on this client, so a failure here stops the test before its body
    // runs.
    void SetUp() override { ASSERT_TRUE(processcoordination::InitializeClient()); }
    void TearDown() override { processcoordination::UninitializeClient(); }
    TempDir mDir;
};

// Goes through the session's own Start and ExportCompleted instead of the Session wrapper, because
// the video track and the saved file are under test as well.
TEST_F(AudioWithVideo, EachFrameWriteTakesTheAudioItBringsDue)
{
    constexpr uint32_t kFrames = 4;
    constexpr uint32_t kSamplesPerFrame = 1920; // 48000 per second at 25 frames per second
    const std::string path = mDir.File("both.mov");
    auto params = AudioSettings(Stereo() + u";x", 3, kSamplesPerFrame);
    params.mFilePath = UTF16String(path.begin(), path.end());
    params.mExportVideo = true;
    // Four frames at 25 per second last 0.16 seconds, or 7680 samples, which is exactly four
    // blocks.
    params.mExportEndTime = tarnmediatypes::kTicksPerSecond * kFrames / 25;
    params.mVideoCodecFourCC = FOUR_CHAR_CODE("jpeg");
    params.mVideoCodecQuality = 80;
    params.mVideoBitDepth = 2;
    params.mFramewellWidth = kWidth;
    params.mFramewellHeight = kHeight;
    // 2500 units per second with 100 units per frame gives the same 25 frames per second as the
    // audio settings.
    params.mQTVideoTimescale = 2500;
    params.mQTVideoSampleSize = 100;
    params.mPMPixelFormat = kPMPixelFormat_ARGB_8u;
    params.mPixelAspectNum = 1;
    params.mPixelAspectDen = 1;

    auto channel = boost::make_shared<RecordingReplyChannel>();
    auto session = boost::make_shared<KestrelExport>();
    session->SetParams(tarncore::utility::Guid::CreateUnique(), params);
    session->Start(MakeResponder(channel, 1, "StartExport"));
    // The start's answer stays in the channel as reply 0, so the counts below are one higher than
    // the number of audio answers.
    ASSERT_EQ(channel->Replies().size(), 1u);
    ASSERT_FALSE(channel->Replies()[0].isError);
    ASSERT_EQ(ReplyValueAsSigned(channel->Replies()[0]), 0);

    const FW::VideoFrameRef frame = GreyFrame();
    ASSERT_TRUE(frame);
    for (uint32_t i = 0; i < kFrames; ++i)
    {
        SCOPED_TRACE("frame " + std::to_string(i));
        // The client sends each frame's audio ahead of the frame: it waits for the frame.
        const auto planes =
            Planes(2, kSamplesPerFrame,
                   [&](uint32_t c, uint32_t f)
                   { return float(c == 0 ? 1 : -1) * float((i * kSamplesPerFrame + f) % 1000) / 32768.0f; });
        // Message ids start at 10 to stay apart from the start's 1 and the completion's 99; block
        // i begins at sample i * 1920.
        session->CompressAndWriteAudio(MakeResponder(channel, 10 + i), PublishPlanes(planes),
                                       uint64_t(i) * kSamplesPerFrame, kSamplesPerFrame);
        // The last block reaches the export's end one buffer on: nothing later can make it more due.
        const bool last = i + 1 == kFrames;
        // Before frame 2 is written there are 3 replies: the start and blocks 0 and 1. Before
        // frame 3 there are already 5, as the last block was answered by its own request.
        ASSERT_EQ(channel->Replies().size(), last ? 2 + i : 1 + i);

        ASSERT_EQ(session->CompressVideoFrame(frame, i, 1), 0);
        const auto replies = channel->Replies();
        // The total is the same for the last frame too: its block was answered earlier and the
        // frame write adds no reply.
        ASSERT_EQ(replies.size(), 2 + i);
        EXPECT_EQ(replies.back().msgid, 10 + i);
        EXPECT_EQ(ResultOf(replies.back(), "inAudioDataReceived.mStartingAudioSample"), i * kSamplesPerFrame);
        EXPECT_EQ(ResultOf(replies.back(), "inAudioDataReceived.mExporterResultCode"), 0);
    }

    session->ExportCompleted(MakeResponder(channel, 99, "ExportCompleted"), 0);
    // One start, four audio answers and one completion make six.
    ASSERT_EQ(channel->Replies().size(), kFrames + 2);
    EXPECT_EQ(ResultOf(channel->Replies().back(), "inExportCompletedData.mServerResultCode"), 0);
    // The test gives up its session before ffprobe opens the file.
    session.reset();

    const std::string streams =
        CommandOutput("ffprobe -v error -show_entries stream=codec_type,codec_name,duration "
                      "-of csv=p=0 '" +
                      path + "'");
    // ffprobe prints the codec name ahead of the type, whatever order the command asks for. Both
    // streams must last 4 / 25 = 0.16 seconds.
    EXPECT_NE(streams.find("mjpeg,video,0.160000"), std::string::npos) << streams;
    EXPECT_NE(streams.find("pcm_s16le,audio,0.160000"), std::string::npos) << streams;
}
} // namespace
