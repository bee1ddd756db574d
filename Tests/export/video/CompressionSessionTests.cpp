// The compression session of an export: the option values taken from the export settings, the session made
// over the machine's encoders, and how the codec's own settings decide whether the session is made.
#include "VideoTestSupport.h"

#include "QuickTime/Components.h"

namespace
{
using namespace VideoTest;
using KestrelServer::QTStartExportData;
using namespace KestrelServer::Export;

// Builds export settings, varies them, and compares what the option and session makers give back.
// Settings supplies the common starting values. The first tests read plain numbers from
// MakeCompressionOptionValues and need no session. The later ones call MakeCompressionSession,
// which fills in an options reference and a session reference that the test releases itself.
// Encoded frames come back through CountFrames, which appends their sizes to the vector named in
// the output record, so that vector has to outlive the session.
QTStartExportData Settings(OSType codec, int32_t width, int32_t height)
{
    QTStartExportData params;
    params.mVideoCodecFourCC = codec;
    params.mFramewellWidth = width;
    params.mFramewellHeight = height;
    // One frame lasts 100 units of a 2500 scale, which is 25 frames per second; the encode call
    // below passes the same 100 as its duration.
    params.mQTVideoTimescale = 2500;
    params.mQTVideoSampleSize = 100;
    params.mVideoCodecQuality = 50;
    params.mVideoBitDepth = 2;
    params.mPixelAspectNum = 1;
    params.mPixelAspectDen = 1;
    return params;
}

struct QualityCase
{
    OSType codec;
    int32_t quality;
    uint32_t expected;
};

// Quality runs from 0 to 100 in the settings and is scaled by 1024 / 100 with the fraction
// dropped: 33 gives 337.92, so 337. The ProRes codes stop at 1023 for quality 100 but follow the
// same scale at 50, where 'jpeg' and 'apch' both give 512.
TEST(CompressionOptionValues, QualityIsScaledTo1024WithProResKeptBelowLossless)
{
    const QualityCase cases[] = {
        {C("jpeg"), 100, 1024}, {C("avc1"), 100, 1024}, {C("apcn"), 100, 1023},
        {C("ap4h"), 100, 1023}, {C("jpeg"), 50, 512},   {C("apch"), 50, 512},
        {C("jpeg"), 75, 768},   {C("jpeg"), 33, 337},   {C("jpeg"), 0, 0},
    };
    for (const QualityCase& c : cases)
    {
        QTStartExportData params = Settings(c.codec, 720, 486);
        params.mVideoCodecQuality = c.quality;
        EXPECT_EQ(MakeCompressionOptionValues(params).mQuality, c.expected) << c.quality;
    }
}

// Codes 0 to 5 have a depth of their own; 6 and -1 show that a code outside that range falls back
// to 32. Codes 4 and 5 give a pixel format code stored as a number, not a bit count.
TEST(CompressionOptionValues, DepthFollowsTheDepthCodeAndGrayscaleOverridesIt)
{
    const std::pair<int32_t, int32_t> cases[] = {
        {0, 8},  {1, 16},  {2, 24}, {3, 32}, {4, int32_t(C("b48r"))}, {5, int32_t(C("b64a"))},
        {6, 32}, {-1, 32},
    };
    for (const auto& [code, depth] : cases)
    {
        QTStartExportData params = Settings(C("jpeg"), 720, 486);
        params.mVideoBitDepth = code;
        EXPECT_EQ(MakeCompressionOptionValues(params).mDepth, depth) << code;
        params.mUse8BitGrayscale = true;
        EXPECT_EQ(MakeCompressionOptionValues(params).mDepth, 40) << code;
    }
}

struct SpacingCase
{
    OSType codec;
    int32_t width, num, den;
    int32_t h, v;
};

// The general rule is width * num / den, truncated, over width: 720 at 10/11 gives 654 over 720.
// For ProRes the same row gives 10 over 11, which is the aspect itself, since dividing 654 and 720
// by their common factor 6 would give 109 over 120. The 59/54 row keeps 786 over 720 under 'apcn',
// so a ProRes code alone does not bring the short form.
TEST(CompressionOptionValues, PixelSpacingIsTheAspectTimesTheWidthReducedOnlyForProRes)
{
    const SpacingCase cases[] = {
        {C("jpeg"), 720, 10, 11, 654, 720}, {C("avc1"), 720, 10, 11, 654, 720},
        {C("apcn"), 720, 10, 11, 10, 11},   {C("apch"), 720, 40, 33, 40, 33},
        {C("jpeg"), 720, 40, 33, 872, 720}, {C("ap4h"), 1280, 1, 1, 1, 1},
        {C("apcn"), 720, 59, 54, 786, 720}, {C("apcn"), 1920, 1, 1, 1, 1},
        {C("apcn"), 1280, 3, 2, 3, 2},      {C("jpeg"), 1280, 3, 2, 1920, 1280},
    };
    for (const SpacingCase& c : cases)
    {
        QTStartExportData params = Settings(c.codec, c.width, 480);
        params.mPixelAspectNum = c.num;
        params.mPixelAspectDen = c.den;
        const CompressionOptionValues values = MakeCompressionOptionValues(params);
        EXPECT_EQ(values.mHSpacing, c.h) << c.width << " " << c.num << "/" << c.den;
        EXPECT_EQ(values.mVSpacing, c.v) << c.width << " " << c.num << "/" << c.den;
    }
}

// A kilobit is 1000 bits or 125 bytes, so 800 kilobits become 100000 bytes. The bitrate stays in
// the settings when mDoBitrate is cleared, which shows that the flag alone decides whether a rate
// is present.
TEST(CompressionOptionValues, AverageRateIsKilobitsTimes125OnlyWithBitrate)
{
    for (double kbits : {1.0, 800.0, 5000.0, 120000.0})
    {
        QTStartExportData params = Settings(C("avc1"), 320, 240);
        params.mMaxBitrate = kbits;
        params.mDoBitrate = true;
        const CompressionOptionValues values = MakeCompressionOptionValues(params);
        EXPECT_TRUE(values.mHasAverageRate);
        EXPECT_EQ(values.mAverageRate, int32_t(kbits) * 125);
        params.mDoBitrate = false;
        EXPECT_FALSE(MakeCompressionOptionValues(params).mHasAverageRate);
    }
}

OSStatus CountFrames(void* refCon, ICMCompressionSessionRef, OSStatus, ICMEncodedFrameRef frame, void*)
{
    auto* sizes = static_cast<std::vector<size_t>*>(refCon);
    sizes->push_back(ICMEncodedFrameGetDataSize(frame));
    return noErr;
}

// The settings the machine's compressor of `codec` makes for itself.
LC::BinaryData CompressorSettings(OSType codec)
{
    ComponentInstance compressor = nullptr;
    if (OpenADefaultComponent(compressorComponentType, codec, &compressor) != noErr || !compressor)
        return {};
    // Starts empty because the codec sizes the handle to fit its settings.
    Handle settings = NewHandle(0);
    LC::BinaryData data;
    if (ImageCodecGetSettings(compressor, settings) == noErr && GetHandleSize(settings) > 0)
        data = LC::BinaryData(*settings, size_t(GetHandleSize(settings)));
    DisposeHandle(settings);
    CloseComponent(compressor);
    return data;
}

TEST(MakeCompressionSession, MakesASessionThatEncodesFramesOfTheExportSize)
{
    TempDir folder;
    for (OSType codec : {C("jpeg"), C("apcn")})
    {
        QTStartExportData params = Settings(codec, 320, 240);
        std::vector<size_t> sizes;
        ICMEncodedFrameOutputRecord output;
        output.encodedFrameOutputCallback = CountFrames;
        output.encodedFrameOutputRefCon = &sizes;
        ICMCompressionSessionOptionsRef options = nullptr;
        ICMCompressionSessionRef session = nullptr;
        ASSERT_EQ(MakeCompressionSession(LC::BinaryData(), output, options, session, params), 0);
        ASSERT_NE(session, nullptr);
        ASSERT_NE(options, nullptr);
        CVPixelBufferRef buffer = nullptr;
        ASSERT_EQ(CVPixelBufferCreate(nullptr, 320, 240, k32ARGBPixelFormat, nullptr, &buffer),
                  kCVReturnSuccess);
        EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, buffer, 0, 100, 3, nullptr, nullptr, nullptr),
                  noErr);
        // Forces out frames the encoder may still hold; without it the size list could be empty
        // when it is read below.
        ICMCompressionSessionCompleteFrames(session, true, 0, 0);
        CVPixelBufferRelease(buffer);
        ICMCompressionSessionRelease(session);
        ICMCompressionSessionOptionsRelease(options);
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_GT(sizes[0], 0u);
    }
}

// A width of 0 makes the session impossible. Both references start null and must still be null
// after result 6, so the caller has nothing to release.
TEST(MakeCompressionSession, FailsWith6AndHandsOutNothingWhenTheSessionCannotBeMade)
{
    QTStartExportData params = Settings(C("jpeg"), 0, 240); // no picture to encode
    ICMEncodedFrameOutputRecord output;
    output.encodedFrameOutputCallback = CountFrames;
    ICMCompressionSessionOptionsRef options = nullptr;
    ICMCompressionSessionRef session = nullptr;
    EXPECT_EQ(MakeCompressionSession(LC::BinaryData(), output, options, session, params), 6);
    EXPECT_EQ(options, nullptr);
    EXPECT_EQ(session, nullptr);
}

struct SettingsCase
{
    const char* name;
    bool earlierStepFails;
    int settings; // 0 none, 1 the compressor's own, 2 damaged
    int32_t expected;
};

// Without codec settings, a failed key-frame interval decides the result and gives 6. With
// settings, their own outcome replaces it: the compressor's own give 0 even after the failure, and
// damaged ones give 6 even when nothing failed before.
TEST(MakeCompressionSession, TheCodecSettingsDecideAfterAnEarlierOptionFailed)
{
    const SettingsCase cases[] = {
        {"no failure, no settings", false, 0, 0},
        {"no failure, own settings", false, 1, 0},
        {"no failure, damaged settings", false, 2, 6},
        {"failed key-frame interval, no settings", true, 0, 6},
        {"failed key-frame interval, own settings", true, 1, 0},
        {"failed key-frame interval, damaged settings", true, 2, 6},
    };
    const LC::BinaryData own = CompressorSettings(C("jpeg"));
    // Empty data here would turn the own-settings rows into no-settings rows, so the test stops
    // first.
    ASSERT_FALSE(own.IsEmpty());
    const uint8_t junk[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
    for (const SettingsCase& c : cases)
    {
        QTStartExportData params = Settings(C("jpeg"), 160, 120);
        params.mDoKeyframes = true;
        // An interval of -1 is the step made to fail; 10 lets it pass.
        params.mKeyframeEveryNFrames = c.earlierStepFails ? -1 : 10;
        const LC::BinaryData settings = c.settings == 0   ? LC::BinaryData()
                                        : c.settings == 1 ? own
                                                          : LC::BinaryData(junk, sizeof(junk));
        std::vector<size_t> sizes;
        ICMEncodedFrameOutputRecord output;
        output.encodedFrameOutputCallback = CountFrames;
        output.encodedFrameOutputRefCon = &sizes;
        ICMCompressionSessionOptionsRef options = nullptr;
        ICMCompressionSessionRef session = nullptr;
        EXPECT_EQ(MakeCompressionSession(settings, output, options, session, params), c.expected) << c.name;
        EXPECT_EQ(session != nullptr, c.expected == 0) << c.name;
        if (session)
            ICMCompressionSessionRelease(session);
        if (options)
            ICMCompressionSessionOptionsRelease(options);
    }
}
} // namespace
