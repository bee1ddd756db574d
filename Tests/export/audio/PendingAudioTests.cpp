// Audio blocks published by the client, requested through the session, queued until due, answered and
// written into the sound tracks.
#include "AudioSession.h"

#include <gtest/gtest.h>

using namespace audiotest;

namespace
{
class PendingAudio : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(processcoordination::InitializeClient()); }
    void TearDown() override { processcoordination::UninitializeClient(); }

    // Asks the session for a published block, as the CompressAndWriteAudio request does.
    tarncore::utility::Guid Request(Session& session, const std::vector<std::vector<float>>& planes,
                                    uint64_t startSample, uint64_t count)
    {
        // The Guid is handed back so that a test can tell which block a reply belongs to.
        const tarncore::utility::Guid block = PublishPlanes(planes);
        RequestPublished(session, block, startSample, count);
        return block;
    }

    // Separate from Request so that a test can publish a block first and change the conditions
    // before asking for it.
    void RequestPublished(Session& session, const tarncore::utility::Guid& block, uint64_t startSample,
                          uint64_t count)
    {
        session->CompressAndWriteAudio(MakeResponder(mChannel, ++mNextId, "CompressAndWriteAudio"), block,
                                       startSample, count);
    }

    // Returns the replies since the test began, in the order recorded; the channel is not emptied
    // between calls. Tests that loop over cases therefore compare with the count taken beforehand.
    std::vector<AudioReply> Replies()
    {
        std::vector<AudioReply> out;
        for (const RecordedReply& reply : mChannel->Replies())
        {
            EXPECT_FALSE(reply.isError);
            out.push_back(ParseAudioReply(reply));
        }
        return out;
    }

    // Hides the layout function of the same name inside this fixture, which is why the tests write
    // audiotest::Stereo() when they mean the layout text.
    static std::vector<std::vector<float>> Stereo(uint32_t samples)
    {
        // Dividing by 32768 makes each value a whole 16-bit step: frame 5 is 5 in the first
        // channel and 10 in the second.
        return Planes(2, samples,
                      [](uint32_t c, uint32_t f) { return float(c + 1) * float(f % 100) / 32768.0f; });
    }

    TempDir mDir;
    boost::shared_ptr<RecordingReplyChannel> mChannel = boost::make_shared<RecordingReplyChannel>();
    uint64_t mNextId = 0;
};

// With no video to wait for, the request itself answers and writes the block, so the checks can
// follow it directly.
TEST_F(PendingAudio, WithoutVideoEachBlockIsAnsweredAndWrittenByItsOwnRequest)
{
    Session session(mDir.File("novideo.mov"), AudioSettings(audiotest::Stereo() + u";x", 3, 1000));
    ASSERT_EQ(session.createResult(), noErr);
    ASSERT_EQ(session.StartAudio(), 0);
    tarncore::utility::Guid instance;
    session->GetInstanceID(instance);

    const auto first = Request(session, Stereo(1000), 0, 1000);
    auto replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].instance, instance.AsUTF8String());
    EXPECT_EQ(replies[0].block, first.AsUTF8String());
    EXPECT_EQ(replies[0].start, 0u);
    EXPECT_EQ(replies[0].count, 1000u);
    EXPECT_EQ(replies[0].result, 0);
    // The media's duration counts samples, so it can be compared with the block length as it
    // stands.
    EXPECT_EQ(GetMediaDuration(session.access().soundMedia()[0]), 1000);

    const auto second = Request(session, Stereo(600), 1000, 600);
    replies = Replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].block, second.AsUTF8String());
    EXPECT_EQ(replies[1].start, 1000u);
    EXPECT_EQ(replies[1].count, 600u);
    EXPECT_EQ(GetMediaDuration(session.access().soundMedia()[0]), 1600);
    // The position has moved by both blocks, 1000 + 600.
    EXPECT_EQ(session.access().audioPosition(), 1600u);
    EXPECT_TRUE(session.access().pendingAudio().empty());
    EXPECT_EQ(session->ResultCode(), 0);
}

TEST_F(PendingAudio, WithVideoABlockWaitsUntilTheVideoIsOneBufferAhead)
{
    // 1920 samples at 48000 per second are exactly one frame at 25 per second.
    auto params = AudioSettings(audiotest::Stereo() + u";x", 3, 1920);
    // Exporting video is what makes requests queue instead of being written at once.
    params.mExportVideo = true;
    Session session(mDir.File("video.mov"), params);
    ASSERT_EQ(session.StartAudio(), 0);
    auto& a = session.access();
    // No video is started here, so the test moves the frame counter by hand in place of frame
    // writes.
    a.frameCounter() = 0;
    a.endFrame() = 25;

    const auto first = Request(session, Stereo(1920), 0, 1920);
    const auto second = Request(session, Stereo(1920), 1920, 1920);
    // At frame 0 the video is not ahead of either block, so neither is answered yet.
    EXPECT_TRUE(Replies().empty());
    EXPECT_EQ(a.pendingAudio().size(), 2u);
    EXPECT_EQ(GetMediaDuration(a.soundMedia()[0]), 0);

    // The frame write that brings the video to one frame takes the first block only: the second is one
    // buffer further on.
    a.frameCounter() = 1;
    session->WritePendingAudio(false);
    auto replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].block, first.AsUTF8String());
    EXPECT_EQ(replies[0].count, 1920u);
    EXPECT_EQ(GetMediaDuration(a.soundMedia()[0]), 1920);
    EXPECT_EQ(a.pendingAudio().size(), 1u);

    // Two frames put the video at sample 3840, one buffer of 1920 past the second block's start.
    a.frameCounter() = 2;
    session->WritePendingAudio(false);
    replies = Replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].block, second.AsUTF8String());
    EXPECT_EQ(replies[1].start, 1920u);
    EXPECT_EQ(GetMediaDuration(a.soundMedia()[0]), 3840);

    // At the last frame everything queued is due.
    Request(session, Stereo(1920), 3840, 1920);
    Request(session, Stereo(1920), 5760, 1920);
    // The video still stands at sample 3840, level with the first of these blocks and behind the
    // second, so both wait.
    EXPECT_EQ(Replies().size(), 2u);
    a.frameCounter() = 25;
    session->WritePendingAudio(false);
    EXPECT_EQ(Replies().size(), 4u);
    EXPECT_EQ(GetMediaDuration(a.soundMedia()[0]), 4 * 1920);

    // A flushing run writes what is queued whatever the video.
    a.frameCounter() = 3;
    Request(session, Stereo(100), 7680, 100);
    EXPECT_EQ(Replies().size(), 4u);
    session->WritePendingAudio(true);
    EXPECT_EQ(Replies().size(), 5u);
    EXPECT_EQ(GetMediaDuration(a.soundMedia()[0]), 4 * 1920 + 100);
}

TEST_F(PendingAudio, TheEndSampleCutsTheLastBlockAndLaterBlocksStayQueued)
{
    Session session(mDir.File("end.mov"), AudioSettings(audiotest::Stereo() + u";x", 3, 1000));
    ASSERT_EQ(session.StartAudio(), 0);
    auto& a = session.access();
    // Set after StartAudio, which works out the end from the export time and would overwrite an
    // earlier value.
    a.audioEndSample() = 1500;

    // 2000 samples, longer than the conversion buffer too, with 1500 left before the end.
    Request(session, Stereo(2000), 0, 2000);
    auto replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    // The reply gives the block's full length although just 1500 samples go into the track, so the
    // count does not tell how much was written.
    EXPECT_EQ(replies[0].count, 2000u);
    EXPECT_EQ(replies[0].result, 0);
    EXPECT_EQ(GetMediaDuration(a.soundMedia()[0]), 1500);
    EXPECT_EQ(a.audioPosition(), 1500u);

    // A block past the end has no place in the export: it is refused at once, never left unanswered.
    Request(session, Stereo(500), 2000, 500);
    session->WritePendingAudio(true);
    replies = Replies();
    ASSERT_EQ(replies.size(), 2u);
    // The refusal is the second reply, and the queue is empty afterwards, so the flushing run has
    // nothing to write.
    EXPECT_EQ(replies[1].result, 6);
    EXPECT_TRUE(a.pendingAudio().empty());
    EXPECT_EQ(GetMediaDuration(a.soundMedia()[0]), 1500);
}

// With a buffer of 1000 samples the block goes out in pieces of 1000, 1000 and 500, and each piece
// overwrites the buffer from its start.
TEST_F(PendingAudio, ABlockLongerThanTheBufferIsWrittenWhole)
{
    Session session(mDir.File("long.mov"), AudioSettings(audiotest::Stereo() + u";x", 3, 1000));
    ASSERT_EQ(session.StartAudio(), 0);
    const auto planes = Stereo(2500);
    Request(session, planes, 0, 2500);
    ASSERT_EQ(Replies().size(), 1u);
    auto& a = session.access();
    EXPECT_EQ(GetMediaDuration(a.soundMedia()[0]), 2500);
    // The last piece (500 frames) is what the buffer holds now.
    const auto& buffer = a.audioBuffers()[0];
    for (uint32_t f = 0; f < 500; ++f)
        for (uint32_t c = 0; c < 2; ++c)
        {
            // Scaling by 32768 undoes the division in Stereo exactly, as it is a power of two.
            // Frame 0 of the last piece is sample 2000 of the block.
            const int16_t expected = int16_t(planes[c][2000 + f] * 32768.0f);
            // The buffer is interleaved 16-bit data with the low byte first: frame 1, second
            // channel, sits at bytes 6 and 7.
            const int16_t got = int16_t(buffer[(f * 2 + c) * 2] | (buffer[(f * 2 + c) * 2 + 1] << 8));
            ASSERT_EQ(got, expected) << "frame " << f << " channel " << c;
        }
}

TEST_F(PendingAudio, AFailedSessionAnswersEveryQueuedBlockWithItsCode)
{
    auto params = AudioSettings(audiotest::Stereo() + u";x", 3, 1920);
    params.mExportVideo = true;
    Session session(mDir.File("failed.mov"), params);
    ASSERT_EQ(session.StartAudio(), 0);
    auto& a = session.access();
    // The end frame is placed ahead because at the last frame whatever is queued becomes due, and
    // these blocks have to wait.
    a.endFrame() = 25;
    const auto first = Request(session, Stereo(1000), 0, 1000);
    const auto second = Request(session, Stereo(1000), 1000, 1000);
    ASSERT_TRUE(Replies().empty());

    // Sets the failure directly, so the test does not depend on how a session comes to fail.
    a.resultCode() = 4;
    // Not a flushing run, yet the queue is emptied: once the session has failed, blocks are
    // answered whether due or not.
    session->WritePendingAudio(false);
    auto replies = Replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].block, first.AsUTF8String());
    EXPECT_EQ(replies[1].block, second.AsUTF8String());
    for (const AudioReply& reply : replies)
    {
        // Start and count are zero because nothing was taken; the block's Guid still tells the
        // client which request is meant.
        EXPECT_EQ(reply.start, 0u);
        EXPECT_EQ(reply.count, 0u);
        EXPECT_EQ(reply.result, 4);
    }
    EXPECT_TRUE(a.pendingAudio().empty());
    EXPECT_EQ(GetMediaDuration(a.soundMedia()[0]), 0);

    // A request after the failure is answered at once with the code.
    Request(session, Stereo(10), 2000, 10);
    replies = Replies();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[2].result, 4);
    EXPECT_EQ(replies[2].count, 0u);
}

// The index counts 16-bit samples, not bytes, so index * 2 + 1 must lie inside the buffer. The low
// byte comes first.
uint16_t Sample16(const std::vector<uint8_t>& buffer, size_t index)
{
    return uint16_t(buffer[index * 2] | (buffer[index * 2 + 1] << 8));
}

// Checks that channels are matched by label and not by position. A block carries the channels of
// its tracks one track after another, each track's part in the standard order.
TEST_F(PendingAudio, SixChannelBlocksFollowEachTracksLabels)
{
    // The block's channels in the standard order L R C LFE Ls Rs; channel c carries the value c + 1.
    struct OrderCase
    {
        const char* name;
        UTF16String layouts;
        std::vector<std::vector<uint16_t>> tracks; // per track, the block channel (+1) of each track channel
    };
    // In the first case the track's second channel is C, which is third in the block, hence 3. In
    // the fourth case the second track's part begins after the two stereo channels, so its values
    // are 1, 3, 2, 5, 6, 4 raised by 2.
    const OrderCase cases[] = {
        {"L C R Ls Rs LFE", LCRLsRsLFE() + u";x", {{1, 3, 2, 5, 6, 4}}},
        {"broadcast 5.1", Broadcast51() + u";x", {{1, 2, 3, 4, 5, 6}}},
        {"legacy 5.1", Describe(tarnmediatypes::CreateLegacy51ChannelLayout()) + u";x", {{1, 2, 5, 6, 3, 4}}},
        {"stereo then L C R Ls Rs LFE",
         audiotest::Stereo() + u";x;" + LCRLsRsLFE() + u";x",
         {{1, 2}, {3, 5, 4, 7, 8, 6}}},
        {"three mono tracks", u"", {{1}, {2}, {3}}},
    };
    int index = 0;
    for (const OrderCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto params = AudioSettings(c.layouts, 3, 64);
        // These two settings show in the last case alone, where the layout text is empty and three
        // mono tracks result. The other cases get their tracks from the text.
        params.mAudioTrackLayout = 1;
        params.mAudioNumChannels = 3;
        Session session(mDir.File("order" + std::to_string(index++) + ".mov"), params);
        ASSERT_EQ(session.StartAudio(), 0);
        auto& a = session.access();
        ASSERT_EQ(a.trackLayouts().size(), c.tracks.size());
        // The block needs the channels of all its tracks together: 2 + 6 = 8 for the fourth case.
        uint32_t channels = 0;
        for (const auto& track : c.tracks)
            channels += uint32_t(track.size());

        // Replies of earlier cases are still in the channel, so the check below is for one more
        // than before.
        const size_t before = Replies().size();
        // Channel ch becomes the 16-bit value ch + 1, so a sample found in a track names the block
        // channel it came from.
        Request(session, Planes(channels, 8, [](uint32_t ch, uint32_t) { return float(ch + 1) / 32768.0f; }),
                0, 8);
        const auto replies = Replies();
        ASSERT_EQ(replies.size(), before + 1);
        EXPECT_EQ(replies.back().result, 0);
        for (size_t t = 0; t < c.tracks.size(); ++t)
        {
            EXPECT_EQ(GetMediaDuration(a.soundMedia()[t]), 8);
            const auto& buffer = a.audioBuffers()[t];
            // Samples are interleaved by the track's own width: frame 2, channel 3 of a
            // six-channel track is sample 15.
            const size_t width = c.tracks[t].size();
            for (size_t f = 0; f < 8; ++f)
                for (size_t k = 0; k < width; ++k)
                    ASSERT_EQ(Sample16(buffer, f * width + k), c.tracks[t][k])
                        << "track " << t << " frame " << f << " channel " << k;
        }
    }
}

// The track needs 6 * 100 = 600 values. The first block holds 200 and the second 300, so both are
// refused and nothing is written.
TEST_F(PendingAudio, ABlockWithoutTheTracksChannelsIsRefused)
{
    Session session(mDir.File("short.mov"), AudioSettings(Broadcast51() + u";x", 3, 100));
    ASSERT_EQ(session.StartAudio(), 0);
    // Two channels where the track takes six, and fewer samples than the request names.
    Request(session, Stereo(100), 0, 100);
    Request(session, Planes(6, 50, [](uint32_t, uint32_t) { return 0.25f; }), 0, 100);
    const auto replies = Replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].result, 6);
    EXPECT_EQ(replies[1].result, 6);
    EXPECT_EQ(GetMediaDuration(session.access().soundMedia()[0]), 0);
    // A refused block does not fail the session, unlike a failed write, so later requests can
    // still succeed.
    EXPECT_EQ(session->ResultCode(), 0);
}
} // namespace

#include <csignal>
#include <sys/resource.h>

namespace
{
// Holds the process's file-size limit at `bytes` while it lives; writes beyond it fail as on a full disk.
class FileSizeLimit
{
public:
    // The limit applies to the whole process, so other files written while this object lives are
    // held to it as well.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &mSaved);
        // By default this signal ends the process. Ignoring it lets the write return an error that
        // the session can report.
        mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = mSaved;
        // Lowers the soft limit and leaves the hard one as it was, so the destructor may raise it
        // again without special rights.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // The limit goes back first, so that no write can hit it once the old signal handling is
        // restored.
        setrlimit(RLIMIT_FSIZE, &mSaved);
        std::signal(SIGXFSZ, mOldHandler);
    }

private:
    rlimit mSaved{};
    void (*mOldHandler)(int) = nullptr;
};

// Covers writes that fail after the block has been accepted: the failure shows in the session's
// code and in later replies, not in the reply to that block.
TEST_F(PendingAudio, AFailedSampleWriteFailsTheSessionWithItsCode)
{
    struct FailCase
    {
        const char* name;
        bool diskFull; // else the media's storage is gone
        int32_t code;
    };
    const FailCase cases[] = {{"disk full", true, 4}, {"storage closed", false, 6}};
    int index = 0;
    for (const FailCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = mDir.File("fail" + std::to_string(index++) + ".mov");
        Session session(path, AudioSettings(audiotest::Stereo() + u";x", 3, 1000));
        ASSERT_EQ(session.StartAudio(), 0);
        auto& a = session.access();
        const size_t before = Replies().size();
        // Published first: the shared block itself is a file that the limit would stop.
        const auto block = PublishPlanes(Stereo(1000));
        {
            // Created just for the disk-full case, and destroyed at the end of this scope so that
            // the second block below can be published.
            std::unique_ptr<FileSizeLimit> limit;
            // Leaves room for 100 more bytes, while the block needs 1000 samples * 2 channels * 2
            // bytes = 4000.
            if (c.diskFull)
                limit.reset(new FileSizeLimit(rlim_t(std::filesystem::file_size(path)) + 100));
            else
            {
                CloseMovieStorage(a.storage());
                // Cleared so that the Session destructor does not close the storage a second time.
                a.storage() = nullptr;
            }
            RequestPublished(session, block, 0, 1000);
        }
        // The block was taken (answered, counted) before its write failed.
        auto replies = Replies();
        ASSERT_EQ(replies.size(), before + 1);
        EXPECT_EQ(replies.back().result, 0);
        EXPECT_EQ(session->ResultCode(), c.code);
        // The position has moved past the block even though its samples did not reach the file.
        EXPECT_EQ(a.audioPosition(), 1000u);
        EXPECT_TRUE(a.pendingAudio().empty());

        Request(session, Stereo(1000), 1000, 1000);
        replies = Replies();
        ASSERT_EQ(replies.size(), before + 2);
        // The session keeps its code, so the next block is answered with it at once and none of
        // its samples are counted.
        EXPECT_EQ(replies.back().result, c.code);
        EXPECT_EQ(replies.back().count, 0u);
    }
}
} // namespace
