// The export's sound tracks: the track list from the client's layout text or, without one, from the track
// shape and channel count; each track's description, read back from the description QuickTime made.
#include "AudioSession.h"

#include <gtest/gtest.h>

using namespace audiotest;
using KestrelServer::Export::AudioTrackLayout;

namespace
{
// Numbers expected in the label field of a channel description. The rows below list them in the
// order the channels must have in the track, so the same six speakers in another order are a
// different expectation.
constexpr UInt32 L = 1, R = 2, C = 3, LFE = 4, Ls = 5, Rs = 6, Lt = 38, Rt = 39, Mono = 42;
// A layout tag carries its channel count in the low 16 bits: 0x640001 is a one-channel layout and
// 0x650002 a two-channel one. Where a row gives tag 0 instead, the layout is spelled out by its
// channel descriptions.
constexpr UInt32 kTagMono = 0x640001, kTagStereo = 0x650002;

// What one sound description says about its track, copied out so that it can be compared field by
// field. hasLayout is separate from tag because 0 is a valid tag and could not also stand for a
// description without a layout.
struct TrackSeen
{
    UInt32 channels = 0;
    UInt32 bits = 0;
    UInt32 flags = 0;
    UInt32 bytesPerFrame = 0;
    bool hasLayout = false;
    UInt32 tag = 0;
    std::vector<UInt32> labels;
};

// Reads the stream format, which must be present, and then the channel layout, which may be
// missing. A missing layout is not a failure here; the caller decides from hasLayout whether the
// track needed one.
TrackSeen ReadDescription(SoundDescriptionHandle description)
{
    TrackSeen seen;
    AudioStreamBasicDescription asbd;
    EXPECT_EQ(QTSoundDescriptionGetProperty(description, kQTPropertyClass_SoundDescription,
                                            kQTSoundDescriptionPropertyID_AudioStreamBasicDescription,
                                            sizeof asbd, &asbd, nullptr),
              0);
    seen.channels = asbd.mChannelsPerFrame;
    seen.bits = asbd.mBitsPerChannel;
    seen.flags = asbd.mFormatFlags;
    seen.bytesPerFrame = asbd.mBytesPerFrame;
    ByteCount size = 0;
    // The size is asked for first because a layout grows with its channel descriptions. A layout
    // smaller than its fixed head is treated as none, so the reads of words[0] and words[2] below
    // stay inside the buffer.
    if (QTSoundDescriptionGetPropertyInfo(description, kQTPropertyClass_SoundDescription,
                                          kQTSoundDescriptionPropertyID_AudioChannelLayout, nullptr, &size,
                                          nullptr) == 0 &&
        size >= kAudioChannelLayoutHeadSize)
    {
        // The byte count is rounded up to whole 32-bit words, so the buffer holds at least size
        // bytes: 132 bytes give 33 words, 133 would give 34.
        std::vector<UInt32> words((size + 3) / 4);
        EXPECT_EQ(QTSoundDescriptionGetProperty(description, kQTPropertyClass_SoundDescription,
                                                kQTSoundDescriptionPropertyID_AudioChannelLayout, size,
                                                words.data(), nullptr),
                  0);
        seen.hasLayout = true;
        seen.tag = words[0];
        // The head is three words (tag, bitmap, description count) and each description five, with
        // the label first, so labels sit at words 3, 8, 13 and so on. Six channels take 3 + 6 * 5
        // = 33 words, with the last label at word 28. The second condition stops the loop if the
        // count promises more descriptions than the property holds.
        for (UInt32 i = 0; i < words[2] && 3 + 5 * i < words.size(); ++i)
            seen.labels.push_back(words[3 + 5 * i]);
    }
    return seen;
}

// One track a case must produce. kind and code are compared with the export's own track layout,
// the rest with the description QuickTime holds. The code matters by itself: broadcast 5.1 (code
// 1) and standard 5.1 (code 6) have the same six labels and differ in nothing else here.
struct ExpectedTrack
{
    uint32_t kind;
    uint32_t code;
    UInt32 channels;
    UInt32 tag;
    std::vector<UInt32> labels; // empty: the tag alone says it
};

struct TrackCase
{
    const char* name;
    UTF16String layouts;
    int32_t trackShape;    // used when the text names no track
    int32_t channelCount;  // the same
    int32_t channelLayout; // the same
    std::vector<ExpectedTrack> tracks;
};

// Labels for channels that have a number but no speaker position. They count up from 0x10000, so
// Discrete(8) runs from 0x10000 to 0x10007.
std::vector<UInt32> Discrete(UInt32 n)
{
    std::vector<UInt32> labels;
    for (UInt32 i = 0; i < n; ++i)
        labels.push_back(0x10000 + i);
    return labels;
}

std::vector<TrackCase> TrackCases()
{
    using namespace tarnmediatypes;
    // Shared by two rows that differ in the flag after the description: "d" must give layout code
    // 5 and eight numbered labels, "n" layout code 0 and the Mono label eight times.
    const UTF16String eight = Describe(CreateMultichannelLayout(8));
    // A row is the name, the text, then shape, channel count and layout code, then the expected
    // tracks. The text is a run of "description;flag;" pairs, one track per pair, and an empty
    // flag still takes its place between the semicolons. In the rows without text, shape 2 divides
    // the channels by two and drops a remainder: five channels make two stereo tracks, and the
    // fifth goes nowhere.
    return {
        {"stereo text", Stereo() + u";x", 0, 0, 0, {{2, 0, 2, kTagStereo, {}}}},
        {"mono text", Describe(CreateMonoChannelLayout()) + u";x", 0, 0, 0, {{0, 0, 1, kTagMono, {}}}},
        {"broadcast 5.1 text", Broadcast51() + u";x", 0, 0, 0, {{0, 1, 6, 0, {L, R, C, LFE, Ls, Rs}}}},
        {"L C R Ls Rs LFE text", LCRLsRsLFE() + u";x", 0, 0, 0, {{0, 2, 6, 0, {L, C, R, Ls, Rs, LFE}}}},
        {"legacy 5.1 text",
         Describe(CreateLegacy51ChannelLayout()) + u";x",
         0,
         0,
         0,
         {{0, 3, 6, 0, {L, R, Ls, Rs, C, LFE}}}},
        {"SMPTE DTV text",
         Describe(CreateSmpteDtvChannelLayout()) + u";x",
         0,
         0,
         0,
         {{0, 4, 8, 0, {L, R, C, LFE, Ls, Rs, Lt, Rt}}}},
        {"8 channels discrete", eight + u";d", 0, 0, 0, {{0, 5, 8, 0, Discrete(8)}}},
        {"8 channels not discrete", eight + u";n", 0, 0, 0, {{0, 0, 8, 0, std::vector<UInt32>(8, Mono)}}},
        {"two tracks",
         Stereo() + u";x;" + Broadcast51() + u";x",
         0,
         0,
         0,
         {{2, 0, 2, kTagStereo, {}}, {0, 1, 6, 0, {L, R, C, LFE, Ls, Rs}}}},
        {"standard 5.1 text",
         Describe(Create51ChannelLayout()) + u";x",
         0,
         0,
         0,
         {{0, 6, 6, 0, {L, R, C, LFE, Ls, Rs}}}},
        {"description with no flag", Stereo() + u";", 0, 0, 0, {{2, 0, 2, kTagStereo, {}}}},
        {"description with an empty flag before another",
         Stereo() + u";;" + Broadcast51() + u";x",
         0,
         0,
         0,
         {{2, 0, 2, kTagStereo, {}}, {0, 1, 6, 0, {L, R, C, LFE, Ls, Rs}}}},
        // Without a usable text: the track shape, the channel count and the layout code of the settings.
        {"shape 0, six channels, broadcast", u"", 0, 6, 1, {{0, 1, 6, 0, {L, R, C, LFE, Ls, Rs}}}},
        {"shape 1, three mono tracks",
         u"",
         1,
         3,
         0,
         {{1, 0, 1, kTagMono, {}}, {1, 0, 1, kTagMono, {}}, {1, 0, 1, kTagMono, {}}}},
        {"shape 3 is mono too", u"", 3, 2, 0, {{1, 0, 1, kTagMono, {}}, {1, 0, 1, kTagMono, {}}}},
        {"shape 2, five channels: two stereo tracks",
         u"",
         2,
         5,
         0,
         {{2, 0, 2, kTagStereo, {}}, {2, 0, 2, kTagStereo, {}}}},
        {"one channel is one track whatever the shape", u"", 2, 1, 5, {{0, 5, 1, 0, {0x10000}}}},
        {"one channel without a layout code is mono", u"", 0, 1, 0, {{0, 0, 1, kTagMono, {}}}},
    };
}

class SoundTracks : public ::testing::Test
{
protected:
    // Each test gets a fixture of its own and so a directory of its own. It outlives the sessions,
    // which are locals of the test bodies.
    TempDir mDir;
};

TEST_F(SoundTracks, LayoutTextOrSettingsMakeTheTracksAndTheirDescriptions)
{
    // Numbers the movie files, because all cases of the test share one directory.
    int index = 0;
    for (const TrackCase& c : TrackCases())
    {
        SCOPED_TRACE(c.name);
        // Sample type 3 is signed 16-bit and 1024 is the samples per buffer; the buffer size and
        // format checks below rest on these two values.
        auto params = AudioSettings(c.layouts, 3, 1024);
        params.mAudioTrackLayout = c.trackShape;
        params.mAudioNumChannels = c.channelCount;
        params.mChannelLayout = c.channelLayout;
        Session session(mDir.File("tracks" + std::to_string(index++) + ".mov"), params);
        ASSERT_EQ(session.createResult(), noErr);
        ASSERT_EQ(session.StartAudio(), 0);

        auto& a = session.access();
        // These lists run in parallel, with one entry per track. The sizes are asserted, not just
        // expected, because the loop below indexes each list with the same t.
        ASSERT_EQ(a.trackLayouts().size(), c.tracks.size());
        ASSERT_EQ(a.soundDescriptions().size(), c.tracks.size());
        ASSERT_EQ(a.soundTracks().size(), c.tracks.size());
        ASSERT_EQ(a.soundMedia().size(), c.tracks.size());
        ASSERT_EQ(a.audioBuffers().size(), c.tracks.size());
        EXPECT_TRUE(a.audioCompressors().empty());
        EXPECT_FALSE(a.compressingAudio());
        for (size_t t = 0; t < c.tracks.size(); ++t)
        {
            SCOPED_TRACE("track " + std::to_string(t));
            const ExpectedTrack& want = c.tracks[t];
            EXPECT_EQ(a.trackLayouts()[t].mTrackKind, want.kind);
            EXPECT_EQ(a.trackLayouts()[t].mLayoutCode, want.code);
            // Two bytes per sample, 1024 samples, times the channels: 4096 bytes for a stereo
            // track, 12288 for 5.1.
            EXPECT_EQ(a.audioBuffers()[t].size(), 2u * 1024u * a.trackLayouts()[t].mChannelCount);
            // The media counts time in sample frames, so its time scale has to equal the sample
            // rate.
            EXPECT_EQ(GetMediaTimeScale(a.soundMedia()[t]), 48000);

            const TrackSeen seen = ReadDescription(a.soundDescriptions()[t]);
            EXPECT_EQ(seen.channels, want.channels);
            EXPECT_EQ(seen.bits, 16u);
            EXPECT_EQ(seen.bytesPerFrame, 2u * want.channels);
            EXPECT_TRUE(seen.flags & kAudioFormatFlagIsSignedInteger);
            EXPECT_FALSE(seen.flags & kAudioFormatFlagIsBigEndian);
            if (want.labels.empty())
            {
                // Plain mono and stereo need no layout of their own; one that is kept says so by its tag.
                if (seen.hasLayout)
                {
                    EXPECT_EQ(seen.tag, want.tag);
                }
            }
            else
            {
                // Labels can be compared only if a layout was read, so a missing one ends the test
                // here. The vector comparison checks order as well as content, which tells L R C
                // LFE Ls Rs from L C R Ls Rs LFE.
                ASSERT_TRUE(seen.hasLayout);
                EXPECT_EQ(seen.tag, want.tag);
                EXPECT_EQ(seen.labels, want.labels);
            }
        }
    }
}

struct FormatCase
{
    int32_t type;
    UInt32 bits;
    bool isFloat;
    bool isSigned;
};

// Types 1 and 2 are both 8 bits wide and differ only in the signed flag. Type 6 is 32 bits like
// type 5, but float, and must not carry the signed integer flag.
TEST_F(SoundTracks, SampleTypeFixesTheUncompressedFormat)
{
    const FormatCase cases[] = {
        {1, 8, false, false}, {2, 8, false, true},  {3, 16, false, true},
        {4, 24, false, true}, {5, 32, false, true}, {6, 32, true, false},
    };
    for (const FormatCase& c : cases)
    {
        SCOPED_TRACE("sample type " + std::to_string(c.type));
        Session session(mDir.File("format" + std::to_string(c.type) + ".mov"),
                        AudioSettings(Stereo() + u";x", c.type, 256));
        ASSERT_EQ(session.createResult(), noErr);
        ASSERT_EQ(session.StartAudio(), 0);
        const auto& format = session.access().audioFormat();
        EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
        EXPECT_EQ(format.mSampleRate, 48000.0);
        EXPECT_EQ(format.mBitsPerChannel, c.bits);
        // The export's own format counts the bytes of one channel's sample, while the track's
        // description below counts a whole frame. For 24-bit stereo that is 3 here and 6 there.
        EXPECT_EQ(format.mBytesPerPacket, c.bits / 8);
        EXPECT_EQ(bool(format.mFormatFlags & kAudioFormatFlagIsFloat), c.isFloat);
        EXPECT_EQ(bool(format.mFormatFlags & kAudioFormatFlagIsSignedInteger), c.isSigned);

        ASSERT_EQ(session.access().soundDescriptions().size(), 1u);
        const TrackSeen seen = ReadDescription(session.access().soundDescriptions()[0]);
        EXPECT_EQ(seen.channels, 2u);
        EXPECT_EQ(seen.bits, c.bits);
        EXPECT_EQ(seen.bytesPerFrame, 2 * c.bits / 8);
        EXPECT_EQ(bool(seen.flags & kAudioFormatFlagIsFloat), c.isFloat);
        // Two channels of 256 samples: with 24 bits that is 2 * 256 * 24 / 8 = 1536 bytes.
        EXPECT_EQ(session.access().audioBuffers()[0].size(), 2u * 256u * c.bits / 8);
    }
}

// The movie itself is created without error in the first group of cases; it is StartAudio that
// must return 6 and leave no sound track behind.
TEST_F(SoundTracks, SetUpThatCannotWorkFailsTheStart)
{
    struct FailCase
    {
        const char* name;
        int32_t type;
        int32_t samplesPerBuffer;
        // The default lets a row leave the rate out, so only the last row, which is about the
        // rate, names one.
        int32_t rate = 48000;
    };
    const FailCase cases[] = {
        {"sample type without a width", 7, 1024},
        {"unknown sample type", 12, 1024},
        {"no samples per buffer", 3, 0},
        {"no sample rate", 3, 1024, 0},
    };
    int index = 0;
    for (const FailCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto params = AudioSettings(Stereo() + u";x", c.type, c.samplesPerBuffer);
        params.mAudioFrameRate = c.rate;
        Session session(mDir.File("fail" + std::to_string(index++) + ".mov"), params);
        ASSERT_EQ(session.createResult(), noErr);
        EXPECT_EQ(session.StartAudio(), 6);
        EXPECT_TRUE(session.access().soundTracks().empty());
    }

    // Without a movie the track cannot be made.
    auto session = boost::make_shared<KestrelExport>();
    session->SetParams(tarncore::utility::Guid::CreateUnique(), AudioSettings(Stereo() + u";x", 3, 1024));
    EXPECT_EQ(session->StartAudio(), 6);

    // Sound with no track to go to would be answered and never written: a layout text that names a layout
    // the server does not know, or neither a text nor a usable channel count, refuses the start.
    struct LayoutCase
    {
        const char* name;
        tarncore::utility::UTF16String text;
        int32_t shape;
        int32_t channels;
    };
    // One unknown description refuses the whole text: the first row yields no track at all, not
    // its two stereo ones. The channel count replaces only an empty text. With shape 1 and three
    // channels an empty text makes three mono tracks in TrackCases, while "Nonsense;x" with the
    // same numbers is refused.
    const LayoutCase layouts[] = {
        {"unknown description between known ones", Stereo() + u";x;Nonsense;d;" + Stereo() + u";x", 0, 2},
        {"text in other letters", u"stereo;f;", 0, 2},
        {"unknown text even with a channel count", u"Nonsense;x", 1, 3},
        {"empty text and no channels", u"", 0, 0},
        {"unknown shape", u"", 7, 4},
        {"absurd channel count", u"", 0, 100000},
    };
    for (const LayoutCase& c : layouts)
    {
        SCOPED_TRACE(c.name);
        auto params = AudioSettings(c.text, 3, 1024);
        params.mAudioTrackLayout = c.shape;
        params.mAudioNumChannels = c.channels;
        Session refused(mDir.File("refused" + std::to_string(index++) + ".mov"), params);
        EXPECT_EQ(refused.StartAudio(), 6);
        EXPECT_TRUE(refused.access().soundTracks().empty());
    }
}
} // namespace
