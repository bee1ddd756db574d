// An audio-only export written into a real movie file: what ffprobe sees, and the samples ffmpeg reads back.
#include "AudioSession.h"
#include "export/QuickTimeAudioCompress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace audiotest;

namespace
{
struct FileCase
{
    const char* name;
    int32_t sampleType;
    UTF16String layouts;
    // Must agree with the layout, since both the planes fed to the session and the expected bytes
    // are built from this count.
    uint32_t channels;
    const char* codec;
    // Serves three purposes: the file's base name, ffmpeg's raw output format and, after "pcm_",
    // its encoder name.
    const char* rawFormat;
    uint32_t bytesPerSample;
};

// A different tone per channel, at 0.6 of full scale; each channel's first sample lies beyond full scale
// downwards and its second upwards, so clipping shows in the file too.
float Signal(uint32_t channel, uint64_t frame)
{
    if (frame == 0)
        return -1.5f;
    if (frame == 1)
        return 1.25f;
    // Channel 0 gets 300 Hz, channel 1 450 Hz and channel 5 1050 Hz, so swapped channels change
    // the bytes. The value depends on nothing but channel and absolute frame, which lets the
    // expected data be computed again after the file is written.
    const double hz = 300.0 + 150.0 * channel;
    return float(0.6 * std::sin(2.0 * M_PI * hz * double(frame) / 48000.0));
}

// The stored little-endian integer of a sample: full scale at and beyond +-1, truncated in between; the
// 24-bit form is the top three bytes of the 32-bit one.
std::vector<uint8_t> Stored(float s, uint32_t bytes)
{
    const uint32_t width = bytes == 3 ? 4 : bytes;
    const double top = std::ldexp(1.0, int(8 * width - 1));
    // Clamping comes before scaling, so for 16 bits 1.25 gives 32767 and -1.5 gives -32768. The
    // 64-bit type holds 2^31, which the 32-bit width needs before 1 is subtracted.
    int64_t value = s >= 1.0f    ? int64_t(top) - 1
                    : s <= -1.0f ? -int64_t(top)
                                 : int64_t(std::trunc(double(s) * top));
    // The shift rounds negative values down, where the 16-bit path truncates toward zero. A sample
    // of -3.5 / 2^23 is -896 at 32 bits and becomes -4 here; scaling straight to 24 bits and
    // truncating would give -3.
    if (bytes == 3)
        value >>= 8;
    std::vector<uint8_t> out(bytes);
    // The unsigned cast gives the two's complement pattern, so -32768 is emitted as 00 80, low
    // byte first.
    for (uint32_t i = 0; i < bytes; ++i)
        out[i] = uint8_t(uint64_t(value) >> (8 * i));
    return out;
}

std::string Probe(const std::string& path, const char* entry)
{
    // The default writer's nw and nk options drop the section wrappers and the key, leaving the
    // bare value. The line ending is stripped below so that callers can compare the text directly.
    std::string text =
        CommandOutput("ffprobe -v error -select_streams a:0 -show_entries stream=" + std::string(entry) +
                      " -of default=nw=1:nk=1 '" + path + "'");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

class AudioMovieFile : public ::testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
    void SetUp() override { ASSERT_TRUE(processcoordination::InitializeClient()); }
    void TearDown() override { processcoordination::UninitializeClient(); }
    // As a fixture member, the directory is new for each test and outlives the sessions created in
    // the test body.
    TempDir mDir;
};

TEST_F(AudioMovieFile, SixteenBitStereoAndTwentyFourBitSurroundPlayBackAsWritten)
{
    const FileCase cases[] = {
        {"16-bit stereo", 3, Stereo() + u";x", 2, "pcm_s16le", "s16le", 2},
        {"24-bit broadcast 5.1", 4, Broadcast51() + u";x", 6, "pcm_s24le", "s24le", 3},
    };
    constexpr uint32_t kBlock = 4800;
    // Three blocks of 4800 frames are 14400 frames, the 0.3 s at 48000 Hz checked below.
    constexpr uint32_t kBlocks = 3;
    for (const FileCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = mDir.File(std::string(c.rawFormat) + ".mov");
        auto channel = boost::make_shared<RecordingReplyChannel>();
        {
            // The inner scope ends the session before ffprobe and ffmpeg open the file, after
            // SaveAndClose has finished it.
            Session session(path, AudioSettings(c.layouts, c.sampleType, kBlock));
            ASSERT_EQ(session.createResult(), noErr);
            ASSERT_EQ(session.StartAudio(), 0);
            ASSERT_EQ(session.access().soundTracks().size(), 1u);
            for (uint32_t b = 0; b < kBlocks; ++b)
            {
                // The lambda turns the frame within the block into a frame of the whole export, so
                // the tones continue across block borders and the two out-of-range frames occur
                // only in the first block.
                const auto planes = Planes(
                    c.channels, kBlock, [&](uint32_t ch, uint32_t f) { return Signal(ch, b * kBlock + f); });
                session->CompressAndWriteAudio(MakeResponder(channel, b + 1), PublishPlanes(planes),
                                               uint64_t(b) * kBlock, kBlock);
            }
            ASSERT_EQ(channel->Replies().size(), size_t(kBlocks));
            for (const RecordedReply& reply : channel->Replies())
                EXPECT_EQ(ParseAudioReply(reply).result, 0);
            ASSERT_EQ(session->ResultCode(), 0);
            ASSERT_EQ(session.SaveAndClose(), noErr);
        }

        EXPECT_EQ(Probe(path, "codec_name"), c.codec);
        EXPECT_EQ(Probe(path, "channels"), std::to_string(c.channels));
        EXPECT_EQ(Probe(path, "sample_rate"), "48000");
        // The leading "0" leaves a number unchanged but turns empty ffprobe output into 0, so the
        // check fails normally instead of std::stod throwing.
        EXPECT_NEAR(std::stod("0" + Probe(path, "duration")), 0.3, 1e-6);

        // The output uses the same sample format as the stored track, so decoding does not
        // requantise the samples. Input from /dev/null keeps ffmpeg from reading the test's
        // standard input.
        const std::string raw = CommandOutput("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f " +
                                              c.rawFormat + " -c:a pcm_" + c.rawFormat + " - </dev/null");
        std::string expected;
        // Frames form the outer loop and channels the inner, matching interleaved storage. The
        // stereo case comes to 14400 * 2 * 2 = 57600 bytes.
        for (uint64_t f = 0; f < uint64_t(kBlock) * kBlocks; ++f)
            for (uint32_t ch = 0; ch < c.channels; ++ch)
                for (uint8_t byte : Stored(Signal(ch, f), c.bytesPerSample))
                    expected.push_back(char(byte));
        ASSERT_EQ(raw.size(), expected.size());
        // Counting up to the first difference makes a failure report a position: in 16-bit stereo
        // a frame takes 4 bytes, so offset 10 is frame 2, channel 1. The size check above keeps
        // both indexes in range.
        size_t mismatch = 0;
        while (mismatch < raw.size() && raw[mismatch] == expected[mismatch])
            ++mismatch;
        EXPECT_EQ(mismatch, raw.size()) << "first differing byte";
    }
}
} // namespace

namespace
{
TEST_F(AudioMovieFile, WithACodecTheBlocksGoThroughTheTracksCompressor)
{
    const std::string path = mDir.File("aac.mov");
    auto params = AudioSettings(Stereo() + u";x", 3, 1024);
    params.mAudioCodecFourCC = FOUR_CHAR_CODE("aac ");
    auto channel = boost::make_shared<RecordingReplyChannel>();
    constexpr uint32_t kBlock = 1024;
    constexpr uint32_t kBlocks = 12;
    {
        Session session(path, params);
        ASSERT_EQ(session.createResult(), noErr);
        ASSERT_EQ(session.StartAudio(), 0);
        auto& a = session.access();
        ASSERT_EQ(a.audioCompressors().size(), 1u);
        ASSERT_TRUE(a.audioCompressors()[0]);
        EXPECT_TRUE(a.compressingAudio());

        // The track's description is the compressed one, held by the session as its own handle.
        SoundDescriptionHandle compressed = nullptr;
        a.audioCompressors()[0]->GetSoundDescription(compressed);
        ASSERT_TRUE(compressed);
        ASSERT_TRUE(a.soundDescriptions()[0]);
        // The handles must differ while their sizes and bytes match, which shows that the session
        // holds a copy and not the compressor's own handle.
        EXPECT_NE(a.soundDescriptions()[0], compressed);
        ASSERT_EQ(GetHandleSize(Handle(a.soundDescriptions()[0])), GetHandleSize(Handle(compressed)));
        EXPECT_EQ(std::memcmp(*Handle(a.soundDescriptions()[0]), *Handle(compressed),
                              size_t(GetHandleSize(Handle(compressed)))),
                  0);
        // AAC is stored as MPEG-4 audio.
        EXPECT_EQ(OSType((*a.soundDescriptions()[0])->dataFormat), FOUR_CHAR_CODE("mp4a"));

        for (uint32_t b = 0; b < kBlocks; ++b)
        {
            // Adding 2 skips the out-of-range frames at the start of Signal, so the encoder gets
            // only the tones.
            const auto planes =
                Planes(2, kBlock, [&](uint32_t ch, uint32_t f) { return Signal(ch, b * kBlock + f + 2); });
            session->CompressAndWriteAudio(MakeResponder(channel, b + 1), PublishPlanes(planes),
                                           uint64_t(b) * kBlock, kBlock);
        }
        ASSERT_EQ(channel->Replies().size(), size_t(kBlocks));
        ASSERT_EQ(session->ResultCode(), 0);
        // Finishing drains the compressor into the media before the track is saved.
        EXPECT_GE(a.audioCompressors()[0]->Finish(a.soundMedia()[0]), 0);
        ASSERT_EQ(session.SaveAndClose(), noErr);
    }

    EXPECT_EQ(Probe(path, "codec_name"), "aac");
    EXPECT_EQ(Probe(path, "channels"), "2");
    EXPECT_EQ(Probe(path, "sample_rate"), "48000");
    // 12 blocks of 1024 frames are 12288 frames, 0.256 s. AAC is stored in whole packets, so the
    // duration is allowed to differ by 0.05 s, and being lossy its samples are not compared.
    EXPECT_NEAR(std::stod("0" + Probe(path, "duration")), double(kBlock * kBlocks) / 48000.0, 0.05);
}
} // namespace

namespace
{
tarncore::utility::UTF16String Wide(const std::string& ascii)
{
    // Each byte becomes one UTF-16 unit without decoding, which is correct for ASCII input only.
    return tarncore::utility::UTF16String(ascii.begin(), ascii.end());
}

int64_t ValueOf(const RecordedReply& reply, const char* key = nullptr)
{
    using tarncore::serialization::Object;
    // Without a key, "value" must itself hold an int64_t; with one, it must hold an object. The
    // key is looked up as a single string, dots included, not as a path. A stored type other than
    // the one asked for makes any_cast throw, which fails the test.
    const auto& value = *boost::any_cast<const Object&>(*reply.result).at("value");
    if (!key)
        return boost::any_cast<int64_t>(value);
    return boost::any_cast<int64_t>(*boost::any_cast<const Object&>(value).at(key));
}

struct SessionCase
{
    const char* name;
    // 0 selects uncompressed samples, and the checks below use it to decide between exact and
    // approximate comparison.
    OSType codec;
    const char* probedCodec;
};

// The session as the client drives it: start, blocks, completion; finishing writes what is still queued.
TEST_F(AudioMovieFile, AnAudioOnlyExportFromStartToCompletion)
{
    const SessionCase cases[] = {{"uncompressed", 0, "pcm_s16le"}, {"AAC", FOUR_CHAR_CODE("aac "), "aac"}};
    // Five blocks of 2400 frames are 12000 frames, 0.25 s at 48000 Hz, the same length as the
    // export end time set below.
    constexpr uint32_t kBlock = 2400;
    constexpr uint32_t kBlocks = 5;
    for (const SessionCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = mDir.File(std::string("session-") + c.probedCodec + ".mov");
        auto params = AudioSettings(Stereo() + u";x", 3, kBlock);
        params.mFilePath = Wide(path);
        params.mAudioCodecFourCC = c.codec;
        // The export ends inside the last block: the file stops there.
        params.mExportEndTime = tarnmediatypes::kTicksPerSecond / 4;

        auto channel = boost::make_shared<RecordingReplyChannel>();
        auto session = boost::make_shared<KestrelExport>();
        session->SetParams(tarncore::utility::Guid::CreateUnique(), params);
        session->Start(MakeResponder(channel, 1, "StartExport"));
        ASSERT_EQ(channel->Replies().size(), 1u);
        ASSERT_EQ(ValueOf(channel->Replies()[0]), 0);

        for (uint32_t b = 0; b < kBlocks; ++b)
        {
            const auto planes =
                Planes(2, kBlock, [&](uint32_t ch, uint32_t f) { return Signal(ch, b * kBlock + f); });
            session->CompressAndWriteAudio(MakeResponder(channel, b + 2), PublishPlanes(planes),
                                           uint64_t(b) * kBlock, kBlock);
        }
        session->ExportCompleted(MakeResponder(channel, 100, "ExportCompleted"), 0);
        const auto replies = channel->Replies();
        // One reply for the start, five for the blocks and one for the completion make seven. The
        // start's reply is at index 0, so block b is found at b + 1.
        ASSERT_EQ(replies.size(), size_t(kBlocks + 2));
        for (uint32_t b = 0; b < kBlocks; ++b)
            EXPECT_EQ(ValueOf(replies[b + 1], "inAudioDataReceived.mExporterResultCode"), 0);
        EXPECT_EQ(ValueOf(replies.back(), "inExportCompletedData.mServerResultCode"), 0);
        // Drops the test's reference to the session before the external tools read the file.
        session.reset();

        EXPECT_EQ(Probe(path, "codec_name"), c.probedCodec);
        EXPECT_EQ(Probe(path, "channels"), "2");
        EXPECT_EQ(Probe(path, "sample_rate"), "48000");
        EXPECT_NEAR(std::stod("0" + Probe(path, "duration")), 0.25, c.codec ? 0.05 : 1e-6);
        if (c.codec == 0)
        {
            const std::string raw = CommandOutput("ffmpeg -v error -i '" + path +
                                                  "' -map 0:a:0 -f s16le -c:a pcm_s16le - </dev/null");
            // 12000 frames of two channels at two bytes each are 48000 bytes.
            ASSERT_EQ(raw.size(), 12000u * 2 * 2);
            std::string expected;
            for (uint64_t f = 0; f < 12000; ++f)
                for (uint32_t ch = 0; ch < 2; ++ch)
                    for (uint8_t byte : Stored(Signal(ch, f), 2))
                        expected.push_back(char(byte));
            // Compared as a boolean so that a mismatch does not print both binary strings.
            EXPECT_TRUE(raw == expected);
        }
    }
}
} // namespace
