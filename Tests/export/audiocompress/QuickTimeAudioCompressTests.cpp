// A sound track's audio compressor: its bit-rate and pass arithmetic, its set-up of the standard audio
// compression component, and real compression of a sine into a movie's media, checked with ffprobe and by
// decoding the written movie with ffmpeg.
#include "export/QuickTimeAudioCompress.h"
#include "support/Commands.h"
#include "support/TempDir.h"

#include "QuickTime/CoreFoundation.h"
#include "QuickTime/MacMemory.h"
#include "QuickTime/Movies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace KestrelServer::Export
{
// Opens the compressor's internals to the tests. It holds a reference, so it must not outlive the
// compressor it was made from.
class QuickTimeAudioCompressTestAccess
{
public:
    explicit QuickTimeAudioCompressTestAccess(QuickTimeAudioCompress& c) : mC(c) {}
    // This and outputFramesPerPacket return references so that a test can set the two values
    // PacketsPerPass works from without running Init. The other accessors only read.
    OSType& codec() { return mC.mCodec; }
    uint32_t& outputFramesPerPacket() { return mC.mOutputFramesPerPacket; }
    uint32_t maxOutputPacketSize() const { return mC.mMaxOutputPacketSize; }
    uint32_t inputBytesPerFrame() const { return mC.mInputBytesPerFrame; }
    bool packetDescriptionsWanted() const { return mC.mPacketDescriptionsWanted; }
    // The component and the sound description belong to the compressor. Tests borrow them and must
    // not close or dispose them; after Finish both read as null.
    ComponentInstance component() const { return mC.mComponent; }
    SoundDescriptionHandle description() const { return mC.mSoundDescription; }

private:
    QuickTimeAudioCompress& mC;
};
} // namespace KestrelServer::Export

using namespace KestrelServer::Export;

namespace
{
// Takes exactly four characters and the terminating zero, so a code of another length does not
// compile. A shorter name is padded with a space, as in "aac ", and the space is part of the code.
constexpr OSType C(const char (&text)[5])
{
    return FOUR_CHAR_CODE(text);
}
constexpr double kPi = 3.14159265358979323846;

std::string Capture(const std::string& command)
{
    return kestreltest::CommandOutput(command);
}

class TempDir : public kestreltest::TempDir
{
public:
    TempDir() : kestreltest::TempDir("kestrel-compress") {}
};

// A new movie in storage with one sound track whose media is open for editing.
class SoundMovie
{
public:
    // Each step runs only if the one before succeeded, and the outcome is kept for Ready() because
    // a constructor cannot return it. Tests check Ready() before they use media().
    SoundMovie(const std::string& path, TimeScale rate) : mPath(path)
    {
        CFStringRef text = CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8);
        Handle ref = nullptr;
        OSType refType = 0;
        OSErr err = QTNewDataReferenceFromFullPathCFString(text, kQTWindowsPathStyle, 0, &ref, &refType);
        CFRelease(text);
        // The flags replace a file already at this path and keep QuickTime from making a separate
        // resource file.
        if (err == noErr)
            err = CreateMovieStorage(ref, refType, C("TVOD"), 0,
                                     createMovieFileDeleteCurFile | createMovieFileDontCreateResFile,
                                     &mStorage, &mMovie);
        // The data reference is needed only to create the storage, so it is disposed of whether or
        // not that worked.
        if (ref)
            DisposeHandle(ref);
        if (err == noErr)
        {
            // A sound track has no width or height. The volume is 8.8 fixed point, so 0x100 is
            // 1.0.
            mTrack = NewMovieTrack(mMovie, 0, 0, 0x100);
            // The sample rate is used as the media's time scale, so one unit of media time is one
            // sample frame. The duration checks further down depend on this when they count in
            // frames.
            mMedia = mTrack ? NewTrackMedia(mTrack, C("soun"), rate, nullptr, 0) : nullptr;
            if (mMedia)
                err = BeginMediaEdits(mMedia);
        }
        // A null track or media leaves err at noErr, so mMedia has to be checked as well.
        mReady = err == noErr && mMedia;
    }
    // Covers a test that ends before Save: the storage is still open then and is closed before the
    // movie is disposed of. After Save mStorage is null and only the movie is left.
    ~SoundMovie()
    {
        if (mStorage)
            CloseMovieStorage(mStorage);
        if (mMovie)
            DisposeMovie(mMovie);
    }
    bool Ready() const { return mReady; }
    Media media() const { return mMedia; }

    // The order matters: the edits must end before the media's samples are placed in the track,
    // and the movie written to the storage must already contain that track. Needs a movie that was
    // Ready(), and is called once, after the compressor has finished.
    OSErr Save()
    {
        OSErr err = EndMediaEdits(mMedia);
        if (err == noErr)
            err = InsertMediaIntoTrack(mTrack, 0, 0, TimeValue(GetMediaDuration(mMedia)), 0x10000);
        if (err == noErr)
            err = AddMovieToStorage(mMovie, mStorage);
        // The storage is closed even when an earlier step failed, and then set to null so that the
        // destructor does not close it again. The first error is the one returned; the result of
        // closing counts only if all else went well.
        OSErr closed = CloseMovieStorage(mStorage);
        mStorage = nullptr;
        return err != noErr ? err : closed;
    }

private:
    std::string mPath;
    DataHandler mStorage = nullptr;
    Movie mMovie = nullptr;
    Track mTrack = nullptr;
    Media mMedia = nullptr;
    bool mReady = false;
};

// `frames` frames of a 1 kHz sine (channel k at 0.5 / (k + 1)) in the export's sample type, as the
// pending-audio writer converts them.
std::vector<uint8_t> SineBlock(int32_t sampleType, uint32_t channels, double rate, size_t first,
                               size_t frames)
{
    // Samples are interleaved, all channels of a frame together, with the low byte first. The
    // phase comes from the absolute frame number, so blocks made with first = 0, 4096, 8192 join
    // without a jump and can be compared with one continuous sine after decoding.
    std::vector<uint8_t> out;
    for (size_t f = first; f < first + frames; ++f)
        for (uint32_t k = 0; k < channels; ++k)
        {
            float s = float(0.5 / (k + 1) * std::sin(2 * kPi * 1000.0 * double(f) / rate));
            // A sample type with no case here adds no bytes, so the block comes back empty.
            switch (sampleType)
            {
            // Unsigned 8-bit samples are centred on 128: 0.5 becomes 192, -0.5 becomes 64 and
            // silence is 128.
            case 1:
                out.push_back(uint8_t(int(s * 128) + 128));
                break;
            case 3:
            {
                // 0.5 becomes 16384, or 0x4000, written as the bytes 00 40.
                int16_t v = int16_t(s * 32768);
                out.push_back(uint8_t(v));
                out.push_back(uint8_t(v >> 8));
                break;
            }
            case 4:
            {
                // Full scale is 2 to the 23rd, so 0.5 becomes 0x400000 and is written as 00 00 40.
                // The value is turned into an unsigned one before the shift, so negative samples
                // give their two's complement bytes.
                int32_t v = int32_t(double(s) * 8388608.0);
                for (int b = 0; b < 3; ++b)
                    out.push_back(uint8_t(uint32_t(v) >> (8 * b)));
                break;
            }
            case 5:
            {
                // The product is formed in double because float cannot hold 32-bit values exactly.
                // The amplitude of at most 0.5 keeps it inside the range of int32_t.
                int32_t v = int32_t(double(s) * 2147483648.0);
                for (int b = 0; b < 4; ++b)
                    out.push_back(uint8_t(uint32_t(v) >> (8 * b)));
                break;
            }
            case 6:
            {
                uint32_t bits;
                // Copies the bit pattern of the float, not its value, and then writes it low byte
                // first like the integer types.
                std::memcpy(&bits, &s, 4);
                for (int b = 0; b < 4; ++b)
                    out.push_back(uint8_t(bits >> (8 * b)));
                break;
            }
            }
        }
    return out;
}

// Returns the layout cut to the bytes the component filled in, so its length has a meaning: 12
// bytes for a bare head (tag, bitmap, count) and 32 for a head with one 20-byte description. The
// 64-byte buffer has room for two descriptions.
std::vector<uint8_t> ComponentLayout(ComponentInstance ci)
{
    std::vector<uint8_t> layout(64);
    ByteCount used = 0;
    EXPECT_EQ(QTGetComponentProperty(ci, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_ChannelLayout,
                                     layout.size(), layout.data(), &used),
              noErr);
    layout.resize(used);
    return layout;
}

// The "current value" of a parameter of the component's CodecConverter settings, or -1.
int32_t CurrentSetting(ComponentInstance ci, const char* key)
{
    CFArrayRef settings = nullptr;
    EXPECT_EQ(QTGetComponentProperty(ci, kQTPropertyClass_SCAudio,
                                     kQTSCAudioPropertyID_CodecSpecificSettingsArray, sizeof settings,
                                     &settings, nullptr),
              noErr);
    // Stays -1 if no parameter has the key. The search does not stop at a match, so if the key
    // occurred twice the last value would be returned.
    int32_t value = -1;
    for (CFIndex i = 0; i < CFArrayGetCount(settings); ++i)
    {
        // The dictionaries, arrays and strings taken out below are borrowed from settings, so only
        // the array itself is released, and only after the last of them has been used.
        auto dict = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(settings, i));
        auto parameters = static_cast<CFArrayRef>(CFDictionaryGetValue(dict, CFSTR("parameters")));
        for (CFIndex p = 0; p < CFArrayGetCount(parameters); ++p)
        {
            auto parameter = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(parameters, p));
            if (CFStringCompare(static_cast<CFStringRef>(CFDictionaryGetValue(parameter, CFSTR("key"))),
                                __CFStringMakeConstantString(key), 0) == kCFCompareEqualTo)
                CFNumberGetValue(
                    static_cast<CFNumberRef>(CFDictionaryGetValue(parameter, CFSTR("current value"))),
                    kCFNumberSInt32Type, &value);
        }
    }
    CFRelease(settings);
    return value;
}
} // namespace

TEST(AudioCompressArithmetic, BitRateToMenuIndex)
{
    struct Case
    {
        int32_t bitRate, channels, index;
    };
    // With two or more channels the index depends on the rate per channel: 160 for 2 and 480 for 6
    // are both 80 each and give 16. Mono sits three places lower at the same rate per channel, so
    // 80 for 1 gives 13. A rate that is not in the menu is not rounded to its neighbour but falls
    // back to the entry for 64 per channel: 100 gives 14 in stereo and 11 in mono. Zero channels
    // must not divide and also gives 14.
    const Case cases[] = {
        {128, 2, 14}, {144, 2, 15}, {160, 2, 16}, {192, 2, 17}, {224, 2, 18}, {256, 2, 19},
        {288, 2, 20}, {320, 2, 21}, {100, 2, 14}, {0, 2, 14},   {64, 1, 11},  {72, 1, 12},
        {80, 1, 13},  {96, 1, 14},  {112, 1, 15}, {128, 1, 16}, {144, 1, 17}, {160, 1, 18},
        {100, 1, 11}, {384, 6, 14}, {480, 6, 16}, {960, 6, 21}, {128, 0, 14},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BitRateToMenuIndex(c.bitRate, c.channels), c.index) << c.bitRate << " kbps, " << c.channels;
}

TEST(AudioCompressArithmetic, SampleTypeToBits)
{
    // Zero means the compressor has no width for the type, and Init refuses such a type. Type 2 is
    // among them, although an uncompressed track accepts it as signed 8-bit.
    const std::pair<int32_t, uint32_t> cases[] = {{1, 8},  {2, 0}, {3, 16}, {4, 24}, {5, 32},
                                                  {6, 32}, {7, 0}, {8, 0},  {0, 0},  {-1, 0}};
    for (auto [type, bits] : cases)
        EXPECT_EQ(SampleTypeToBits(type), bits) << type;
}

TEST(AudioCompressArithmetic, PacketsPerPass)
{
    struct Case
    {
        OSType codec;
        uint32_t framesPerPacket;
        uint32_t packets;
    };
    // A pass asks for as many whole packets as fit one 4096-frame block, kept between 1 and 64. So
    // 1024 frames per packet give 4, 3000 give 1, 8192 would give 0 and is raised to 1, and 1
    // would give 4096 and is cut to 64. When the packet length is 0 nothing can be divided, and
    // the count is 5, as it is for "QDM2" whatever its packet length.
    const Case cases[] = {
        {C("aac "), 1024, 4}, {C("aac "), 1, 64},   {C("aac "), 8192, 1}, {C("aac "), 0, 5},
        {C("QDM2"), 1024, 5}, {C("aac "), 4096, 1}, {C("aac "), 3000, 1}, {C("ima4"), 64, 64},
    };
    for (const Case& c : cases)
    {
        // A new compressor for each row, with the two inputs set directly. Init is left out
        // because it would fill in the codec's own packet length.
        QuickTimeAudioCompress compressor(4096);
        QuickTimeAudioCompressTestAccess access(compressor);
        access.codec() = c.codec;
        access.outputFramesPerPacket() = c.framesPerPacket;
        EXPECT_EQ(compressor.PacketsPerPass(), c.packets) << c.framesPerPacket;
    }
}

TEST(AudioCompressInit, SetsUpTheComponentForTheTrack)
{
    QuickTimeAudioCompress compressor(4096);
    QuickTimeAudioCompressTestAccess access(compressor);
    // After the codec and its saved settings, here empty, the arguments are the track number,
    // channels, sample type, sample rate, bit rate and whether the layout is discrete. Most later
    // tests vary just one or two of these.
    ASSERT_EQ(compressor.Init(C("aac "), LC::BinaryData(), 0, 2, 3, 48000, 0, false), 0);
    // AAC packets differ in size, so the media needs a description for each of them.
    EXPECT_TRUE(access.packetDescriptionsWanted());
    EXPECT_EQ(access.outputFramesPerPacket(), 1024u);
    EXPECT_GE(access.maxOutputPacketSize(), 1536u);
    // The input side is still PCM: two channels of two bytes each.
    EXPECT_EQ(access.inputBytesPerFrame(), 4u);

    SoundDescriptionHandle desc = nullptr;
    compressor.GetSoundDescription(desc);
    ASSERT_NE(desc, nullptr);
    // The movie's name for the data is "mp4a", while the stream format inside the same description
    // says "aac ". Both are right in their place, so the two checks are not interchangeable.
    EXPECT_EQ(OSType((*desc)->dataFormat), C("mp4a"));
    AudioStreamBasicDescription stream;
    ASSERT_EQ(QTSoundDescriptionGetProperty(desc, kQTPropertyClass_SoundDescription,
                                            kQTSoundDescriptionPropertyID_AudioStreamBasicDescription,
                                            sizeof stream, &stream, nullptr),
              noErr);
    EXPECT_EQ(stream.mFormatID, C("aac "));
    EXPECT_EQ(stream.mChannelsPerFrame, 2u);
    EXPECT_EQ(stream.mSampleRate, 48000.0);
    EXPECT_EQ(stream.mFramesPerPacket, 1024u);
    // The description carries the encoder's configuration and is the one the component keeps.
    std::vector<uint8_t> cookie(16);
    ByteCount cookieSize = 0;
    ASSERT_EQ(QTSoundDescriptionGetProperty(desc, kQTPropertyClass_SoundDescription,
                                            kQTSoundDescriptionPropertyID_MagicCookie, cookie.size(),
                                            cookie.data(), &cookieSize),
              noErr);
    ASSERT_GE(cookieSize, 2u);
    // The first 13 bits hold the object type 2 in five bits (00010), the rate index 3 in four
    // (0011) and the channel configuration 2 in four (0010). With three zero bits after them this
    // reads 00010001 10010000, or 0x11 0x90.
    EXPECT_EQ(cookie[0], 0x11);
    EXPECT_EQ(cookie[1], 0x90) << "AAC LC, 48000 Hz, two channels";
    SoundDescriptionHandle kept = nullptr;
    ASSERT_EQ(QTGetComponentProperty(access.component(), kQTPropertyClass_SCAudio,
                                     kQTSCAudioPropertyID_OutputSoundDescriptionHandle, sizeof kept, &kept,
                                     nullptr),
              noErr);
    // The same handle, not an equal copy: the caller of GetSoundDescription receives the
    // compressor's own description and must not dispose of it.
    EXPECT_EQ(kept, desc);
    // Stereo is tagged as such.
    std::vector<uint8_t> layout = ComponentLayout(access.component());
    // Only the 12-byte head, so the tag alone describes the channels.
    ASSERT_EQ(layout.size(), 12u);
    UInt32 tag;
    std::memcpy(&tag, layout.data(), 4);
    EXPECT_EQ(tag, UInt32(kAudioChannelLayoutTag_Stereo));
}

TEST(AudioCompressInit, DeclaresTheInputAsTheWriterConvertsIt)
{
    struct Case
    {
        int32_t sampleType;
        UInt32 flags;
        UInt32 bits;
    };
    // Type 1 has no signed flag because its samples are centred on 128. No row has the big-endian
    // flag, since the samples are written low byte first. A wrong flag here would not fail Init;
    // the encoder would read the right bytes as the wrong values.
    const Case cases[] = {
        {1, kAudioFormatFlagIsPacked, 8},
        {3, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 16},
        {4, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 24},
        {5, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 32},
        {6, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32},
    };
    for (const Case& c : cases)
    {
        QuickTimeAudioCompress compressor(4096);
        QuickTimeAudioCompressTestAccess access(compressor);
        ASSERT_EQ(compressor.Init(C("aac "), LC::BinaryData(), 0, 1, c.sampleType, 44100, 0, false), 0);
        AudioStreamBasicDescription input;
        ASSERT_EQ(QTGetComponentProperty(access.component(), kQTPropertyClass_SCAudio,
                                         kQTSCAudioPropertyID_InputBasicDescription, sizeof input, &input,
                                         nullptr),
                  noErr);
        EXPECT_EQ(input.mFormatFlags, c.flags) << c.sampleType;
        EXPECT_EQ(input.mBitsPerChannel, c.bits) << c.sampleType;
        // The track is mono, so a frame is a single sample: 3 bytes for 24 bits.
        EXPECT_EQ(input.mBytesPerFrame, c.bits / 8) << c.sampleType;
    }
    // Sample types without a width, no channels, and codecs that cannot encode are refused.
    for (int32_t type : {2, 7, 99})
    {
        QuickTimeAudioCompress compressor(4096);
        EXPECT_EQ(compressor.Init(C("aac "), LC::BinaryData(), 0, 2, type, 48000, 0, false),
                  kAudioCompressFailed)
            << type;
    }
    QuickTimeAudioCompress noChannels(4096);
    EXPECT_EQ(noChannels.Init(C("aac "), LC::BinaryData(), 0, 0, 3, 48000, 0, false), kAudioCompressFailed);
    QuickTimeAudioCompress noEncoder(4096);
    EXPECT_EQ(noEncoder.Init(C("QDM2"), LC::BinaryData(), 0, 2, 3, 48000, 0, false), kAudioCompressFailed);
}

TEST(AudioCompressInit, MonoTrackOfADiscreteLayoutIsLabelledWithItsTrackNumber)
{
    for (bool discrete : {true, false})
    {
        QuickTimeAudioCompress compressor(4096);
        QuickTimeAudioCompressTestAccess access(compressor);
        // Track number 2 with one channel. Being mono, the track cannot show its place among the
        // others by channel order, so a discrete layout puts the number into the label.
        ASSERT_EQ(compressor.Init(C("aac "), LC::BinaryData(), 2, 1, 3, 48000, 0, discrete), 0);
        std::vector<uint8_t> layout = ComponentLayout(access.component());
        // Three 32-bit words: the tag, the bitmap and the number of channel descriptions that
        // follow.
        UInt32 head[3];
        ASSERT_GE(layout.size(), 12u);
        std::memcpy(head, layout.data(), 12);
        EXPECT_EQ(head[0], UInt32(kAudioChannelLayoutTag_Mono));
        if (discrete)
        {
            ASSERT_EQ(head[2], 1u);
            // The 12-byte head and one 20-byte description. The label is the first field of that
            // description, at byte 12, and is 0x10000 plus the track number 2.
            ASSERT_EQ(layout.size(), 32u);
            UInt32 label;
            std::memcpy(&label, layout.data() + 12, 4);
            EXPECT_EQ(label, 0x10002u);
        }
        else
            EXPECT_EQ(head[2], 0u);
    }
}

TEST(AudioCompressInit, BitRateChoosesFromTheMenuAndZeroLeavesTheCodecsSettings)
{
    QuickTimeAudioCompress untouched(4096);
    ASSERT_EQ(untouched.Init(C("aac "), LC::BinaryData(), 0, 2, 3, 48000, 0, false), 0);
    // A component opened by the test itself and given the same formats as the compressor's. The
    // expected settings are read from it, so the check asks whether Init left the codec's defaults
    // alone and does not depend on what those defaults are.
    ComponentInstance fresh = nullptr;
    ASSERT_EQ(OpenADefaultComponent(StandardCompressionType, StandardCompressionSubTypeAudio, &fresh), noErr);
    AudioStreamBasicDescription in;
    in.mSampleRate = 48000;
    in.mFormatID = kAudioFormatLinearPCM;
    in.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    in.mBitsPerChannel = 16;
    in.mChannelsPerFrame = 2;
    in.mFramesPerPacket = 1;
    // Two channels of two bytes. Uncompressed audio has one frame per packet, so both sizes are
    // equal.
    in.mBytesPerFrame = in.mBytesPerPacket = 4;
    AudioStreamBasicDescription out;
    out.mSampleRate = 48000;
    out.mFormatID = C("aac ");
    out.mChannelsPerFrame = 2;
    QTSetComponentProperty(fresh, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_InputBasicDescription,
                           sizeof in, &in);
    QTSetComponentProperty(fresh, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_BasicDescription, sizeof out,
                           &out);
    QuickTimeAudioCompressTestAccess untouchedAccess(untouched);
    EXPECT_EQ(CurrentSetting(untouchedAccess.component(), "Bit Rate"), CurrentSetting(fresh, "Bit Rate"));
    EXPECT_EQ(CurrentSetting(untouchedAccess.component(), "Target Format"),
              CurrentSetting(fresh, "Target Format"));
    // The test opened this component and has to close it; the one reached through untouchedAccess
    // belongs to the compressor.
    CloseComponent(fresh);

    struct Case
    {
        uint32_t bitRate, channels;
        int32_t index;
    };
    // The indexes are those of BitRateToMenuIndex: 320 and 128 in stereo give 21 and 14, and 160
    // in mono gives 18. With a bit rate named, "Target Format" must also read 3 in each case.
    for (const Case& c : {Case{320, 2, 21}, Case{128, 2, 14}, Case{160, 1, 18}})
    {
        QuickTimeAudioCompress compressor(4096);
        QuickTimeAudioCompressTestAccess access(compressor);
        ASSERT_EQ(compressor.Init(C("aac "), LC::BinaryData(), 0, c.channels, 3, 48000, c.bitRate, false), 0);
        EXPECT_EQ(CurrentSetting(access.component(), "Bit Rate"), c.index) << c.bitRate;
        EXPECT_EQ(CurrentSetting(access.component(), "Target Format"), 3) << c.bitRate;
    }
}

TEST(AudioCompressPasses, TwoBlocksWaitAndThreeCompress)
{
    // Declared before the movie, so the directory is still there when the movie's destructor
    // closes its file.
    TempDir dir;
    SoundMovie movie(dir.File("passes.mov"), 48000);
    ASSERT_TRUE(movie.Ready());
    QuickTimeAudioCompress compressor(4096);
    ASSERT_EQ(compressor.Init(C("aac "), LC::BinaryData(), 0, 2, 3, 48000, 0, false), 0);
    ASSERT_EQ(compressor.Start(), 0);
    for (int block = 0; block < 2; ++block)
    {
        // The third block starts where these two end, at frame 8192, so the encoder sees one
        // unbroken sine.
        std::vector<uint8_t> bytes = SineBlock(3, 2, 48000, size_t(block) * 4096, 4096);
        ASSERT_EQ(compressor.QueueAudio(bytes.data(), uint32_t(bytes.size()), 4096), 0);
    }
    // Having too little to compress is not an error: the call returns 0, adds no sample and leaves
    // both blocks queued for a later call.
    EXPECT_EQ(compressor.Compress(movie.media()), 0);
    EXPECT_EQ(GetMediaSampleCount(movie.media()), 0);
    EXPECT_EQ(compressor.QueuedBlocks(), 2u);

    std::vector<uint8_t> third = SineBlock(3, 2, 48000, 8192, 4096);
    ASSERT_EQ(compressor.QueueAudio(third.data(), uint32_t(third.size()), 4096), 0);
    EXPECT_EQ(compressor.Compress(movie.media()), 0);
    const long added = GetMediaSampleCount(movie.media());
    // One pass takes 4 packets, since 4096 frames of a block make four packets of 1024, so the
    // third block must bring at least one full pass.
    EXPECT_GE(added, 4);
    EXPECT_EQ(GetMediaDuration(movie.media()), added * 1024) << "one 1024-frame AAC packet per sample";
    EXPECT_LT(compressor.QueuedBlocks(), 3u);

    // Finishing compresses what is left and the encoder's tail: 12288 frames and 1024 of delay.
    EXPECT_EQ(compressor.Finish(movie.media()), 0);
    // 12288 + 1024 = 13312 frames, which is exactly 13 packets of 1024, so the last packet is
    // full.
    EXPECT_EQ(GetMediaSampleCount(movie.media()), 13);
    EXPECT_EQ(compressor.QueuedBlocks(), 0u);
    QuickTimeAudioCompressTestAccess access(compressor);
    // Finish gives up the component and the description, so a pointer or handle fetched earlier
    // must not be used after it.
    EXPECT_EQ(access.component(), nullptr);
    EXPECT_EQ(access.description(), nullptr);
    // A finished compressor fails further passes instead of using a closed component.
    EXPECT_EQ(compressor.Compress(movie.media()), kAudioCompressFailed);
}

TEST(AudioCompressPasses, InputProcedureRefusesABufferThatAlreadyHoldsData)
{
    QuickTimeAudioCompress compressor(4096);
    std::vector<uint8_t> bytes = SineBlock(3, 1, 48000, 0, 100);
    ASSERT_EQ(compressor.Init(C("aac "), LC::BinaryData(), 0, 1, 3, 48000, 0, false), 0);
    compressor.QueueAudio(bytes.data(), uint32_t(bytes.size()), 100);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mData = bytes.data();
    UInt32 packets = 10;
    // Calls the procedure as the component would: the last argument is the compressor, and packets
    // goes in as the number wanted and comes out as the number supplied. For PCM input one packet
    // is one frame. The refusal also sets packets to 0, so the caller cannot take the old buffer
    // for new input.
    EXPECT_EQ(QuickTimeAudioCompress::InputDataProc(nullptr, &packets, &list, nullptr, &compressor), -1);
    EXPECT_EQ(packets, 0u);
    // Asked for 30 frames of the 100 queued: 30 frames come out, 70 stay.
    list.mBuffers[0].mData = nullptr;
    packets = 30;
    EXPECT_EQ(QuickTimeAudioCompress::InputDataProc(nullptr, &packets, &list, nullptr, &compressor), 0);
    EXPECT_EQ(packets, 30u);
    // Mono 16-bit, so 30 frames are 60 bytes. The block is only partly used and therefore still
    // counts as queued in the check below.
    EXPECT_EQ(list.mBuffers[0].mDataByteSize, 60u);
    EXPECT_EQ(std::memcmp(list.mBuffers[0].mData, bytes.data(), 60), 0);
    EXPECT_EQ(compressor.QueuedBlocks(), 1u);
    // The last call left its data pointer in the list, and a list that holds data is refused, so
    // it has to be cleared before each call.
    list.mBuffers[0].mData = nullptr;
    packets = 1000;
    EXPECT_EQ(QuickTimeAudioCompress::InputDataProc(nullptr, &packets, &list, nullptr, &compressor), 0);
    // A call may supply less than it was asked for: 1000 were wanted and 70 were left. They start
    // at byte 60, where the first call stopped, and are 140 bytes long. The used-up block then
    // leaves the queue.
    EXPECT_EQ(packets, 70u);
    EXPECT_EQ(std::memcmp(list.mBuffers[0].mData, bytes.data() + 60, 140), 0);
    EXPECT_EQ(compressor.QueuedBlocks(), 0u);
    // An empty queue while the export runs is no input yet, never the end of the stream.
    list.mBuffers[0].mData = nullptr;
    packets = 1000;
    // No packets together with a result of 0 would tell the converter that the stream has ended,
    // and it would flush. A result code of its own keeps it open for the blocks still to come.
    EXPECT_EQ(QuickTimeAudioCompress::InputDataProc(nullptr, &packets, &list, nullptr, &compressor),
              kAudioCompressNoInputYet);
    EXPECT_EQ(packets, 0u);
    EXPECT_EQ(list.mBuffers[0].mDataByteSize, 0u);
}

TEST(AudioCompressMovie, SineCompressedIntoAMovieIsWhatFfmpegPlays)
{
    struct Case
    {
        OSType codec;
        const char* codecName; // as ffprobe names it
        int32_t sampleType;
        uint32_t channels;
        uint32_t rate;
        uint32_t bitRate;
        // Lowest accepted signal-to-noise ratio in dB: 20 means the noise has a hundredth of the
        // signal's power. The lossless codec has to reach 80. The 8-bit row gets 15 because its
        // input is already coarse before the encoder sees it.
        double minSnr;
    };
    const Case cases[] = {
        {C("aac "), "aac", 3, 2, 48000, 128, 20}, {C("aac "), "aac", 6, 1, 44100, 64, 20},
        {C("aac "), "aac", 5, 2, 48000, 0, 20},   {C("aac "), "aac", 1, 1, 32000, 0, 15},
        {C("aac "), "aac", 3, 6, 48000, 384, 20}, {C("alac"), "alac", 3, 2, 44100, 0, 80},
        {C("alac"), "alac", 4, 1, 48000, 0, 80},  {C("ima4"), "adpcm_ima_qt", 3, 2, 44100, 0, 20},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.codecName) + ", sample type " + std::to_string(c.sampleType) + ", " +
                     std::to_string(c.channels) + " channels");
        TempDir dir;
        const std::string path = dir.File("sine.mov");
        SoundMovie movie(path, TimeScale(c.rate));
        ASSERT_TRUE(movie.Ready());
        QuickTimeAudioCompress compressor(4096);
        ASSERT_EQ(
            compressor.Init(c.codec, LC::BinaryData(), 0, c.channels, c.sampleType, c.rate, c.bitRate, false),
            0);
        // Two seconds in blocks of at most 4096 frames, compressed as they come, the last one short.
        const size_t total = size_t(c.rate) * 2;
        // At 48000 Hz the 96000 frames make 23 full blocks and one of 1792; at 44100 Hz the 88200
        // frames make 21 and one of 2184. No rate in the table divides evenly, so each row also
        // covers a short last block.
        for (size_t at = 0; at < total; at += 4096)
        {
            size_t frames = std::min<size_t>(4096, total - at);
            std::vector<uint8_t> bytes = SineBlock(c.sampleType, c.channels, c.rate, at, frames);
            ASSERT_EQ(compressor.QueueAudio(bytes.data(), uint32_t(bytes.size()), uint32_t(frames)), 0);
            ASSERT_EQ(compressor.Compress(movie.media()), 0);
        }
        // Finish still adds samples to the media, so it must come before Save, which ends the
        // media's edits.
        ASSERT_EQ(compressor.Finish(movie.media()), 0);
        ASSERT_EQ(movie.Save(), noErr);

        std::string probe = Capture("ffprobe -v error -select_streams a:0 -show_entries "
                                    "stream=codec_name,channels,sample_rate,duration -of "
                                    "default=noprint_wrappers=1 '" +
                                    path + "'");
        EXPECT_NE(probe.find(std::string("codec_name=") + c.codecName), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=" + std::to_string(c.channels)), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << probe;
        size_t d = probe.find("duration=");
        ASSERT_NE(d, std::string::npos) << probe;
        // The 9 skips "duration=", and atof stops by itself at the end of the line.
        double duration = std::atof(probe.c_str() + d + 9);
        // Two seconds, the encoder's delay and the last packet's padding.
        EXPECT_GE(duration, 2.0);
        // Up to three packets of 1024 frames over the two seconds, which at 48000 Hz is 0.064
        // seconds.
        EXPECT_LE(duration, 2.0 + 3 * 1024.0 / c.rate);

        // ffmpeg decodes the sine back: channel 0 at amplitude 0.5, starting at most one packet late.
        std::string raw = Capture("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f f32le -ac " +
                                  std::to_string(c.channels) + " -");
        // The output is raw 32-bit floats, interleaved, with as many channels as the movie, so
        // frame f of channel 0 is at index f * channels.
        std::vector<float> decoded(raw.size() / 4);
        std::memcpy(decoded.data(), raw.data(), decoded.size() * 4);
        ASSERT_GE(decoded.size(), total * c.channels);
        double bestSnr = -1000;
        // The decoded sine may begin with the encoder's delay or have it already removed. Both
        // positions are measured and the better one counts, since a sine shifted against its
        // reference looks like noise.
        for (size_t lag : {size_t(0), size_t(1024)})
        {
            double signal = 0, noise = 0;
            // Leaves out 2048 frames at each end, where the encoder starts up and runs out. The
            // margin also keeps the shifted index in range: the last f plus 1024 is total - 1025,
            // and at least total frames were decoded.
            for (size_t f = 2048; f < total - 2048; ++f)
            {
                double r = 0.5 * std::sin(2 * kPi * 1000.0 * double(f) / c.rate);
                double v = decoded[(f + lag) * c.channels];
                signal += r * r;
                noise += (v - r) * (v - r);
            }
            // The lower bound on the noise avoids a division by zero when the decoded sine equals
            // the reference exactly.
            bestSnr = std::max(bestSnr, 10 * std::log10(signal / std::max(noise, 1e-20)));
        }
        EXPECT_GT(bestSnr, c.minSnr);
    }
}

TEST(AudioCompressPasses, SmallBlocksWaitUntilAPassCannotRunDry)
{
    // 256-frame blocks: three of them are fewer frames than the encoder holds back, so a pass then would
    // run out of input and end the stream. Every frame must still arrive, in order, once finished.
    TempDir dir;
    SoundMovie movie(dir.File("small.mov"), 48000);
    ASSERT_TRUE(movie.Ready());
    // The block size is 256 here, so it takes four blocks to fill a single 1024-frame packet.
    QuickTimeAudioCompress compressor(256);
    ASSERT_EQ(compressor.Init(C("aac "), LC::BinaryData(), 0, 1, 3, 48000, 0, false), 0);
    const size_t total = 48000;
    long samplesAfterThreeBlocks = -1;
    // 48000 frames make 187 full blocks and a last one of 128 frames.
    for (size_t at = 0; at < total; at += 256)
    {
        size_t frames = std::min<size_t>(256, total - at);
        std::vector<uint8_t> bytes = SineBlock(3, 1, 48000, at, frames);
        ASSERT_EQ(compressor.QueueAudio(bytes.data(), uint32_t(bytes.size()), uint32_t(frames)), 0);
        ASSERT_EQ(compressor.Compress(movie.media()), 0);
        // The third block starts at frame 512. With 768 frames queued, the "three blocks are
        // enough" of the 4096-frame test must not hold. The starting value of -1 would show that
        // this point was not reached.
        if (at == 512)
            samplesAfterThreeBlocks = GetMediaSampleCount(movie.media());
    }
    EXPECT_EQ(samplesAfterThreeBlocks, 0);
    // Most of the 48 packets must exist before Finish; otherwise the blocks would have piled up in
    // the queue for the whole recording.
    EXPECT_GT(GetMediaSampleCount(movie.media()), 40) << "compression went on while blocks arrived";
    ASSERT_EQ(compressor.Finish(movie.media()), 0);
    // 48000 frames and 1024 of delay in 1024-frame packets: 48 packets, the last one lasting only the 896
    // frames that remain.
    EXPECT_EQ(GetMediaSampleCount(movie.media()), 48);
    // The duration tells a shortened last packet from a full one: 47 packets of 1024 and one of
    // 896 make 49024, while 48 full ones would make 49152.
    EXPECT_EQ(GetMediaDuration(movie.media()), 48000 + 1024);
    ASSERT_EQ(movie.Save(), noErr);
}
