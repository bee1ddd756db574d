// Compression sessions over the machine's encoders: real frames (ffmpeg's test picture) encoded with every
// encodable codec, checked for their sizes, flags and descriptions, then decoded back by a decompression
// session and compared with the source.
#include "CompressionTestSupport.h"

#include "QuickTime/MacMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

namespace
{
using namespace CompressionTest;

// Holds copies of what the output callback can read from a frame, so the tests can look at it
// after the session has been released. The description is kept as plain bytes and turned back into
// a handle by HandleOf when a decoder needs it.
struct Encoded
{
    std::vector<uint8_t> data;
    TimeValue64 decodeDuration = 0;
    TimeValue64 displayOffset = 0;
    MediaSampleFlags flags = 0;
    std::vector<uint8_t> description; // the handle's bytes
};

// Output callback of the compression sessions. The refCon is the test's vector, and samples are
// appended in the order the session emits them, which is decode order. It uses EXPECT checks
// because gtest's ASSERT macros need a function that returns void.
OSStatus Collect(void* refCon, ICMCompressionSessionRef, OSStatus error, ICMEncodedFrameRef frame, void*)
{
    EXPECT_EQ(error, noErr);
    auto* out = static_cast<std::vector<Encoded>*>(refCon);
    Encoded e;
    const UInt8* data = ICMEncodedFrameGetDataPtr(frame);
    e.data.assign(data, data + ICMEncodedFrameGetDataSize(frame));
    e.decodeDuration = ICMEncodedFrameGetDecodeDuration(frame);
    e.displayOffset = ICMEncodedFrameGetDisplayOffset(frame);
    e.flags = ICMEncodedFrameGetMediaSampleFlags(frame);
    ImageDescriptionHandle desc = nullptr;
    EXPECT_EQ(ICMEncodedFrameGetImageDescription(frame, &desc), noErr);
    if (desc)
    {
        // The handle is longer than the fixed structure when extensions follow it, so the length
        // comes from GetHandleSize and not from sizeof. The handle is only read here and not
        // disposed.
        const char* bytes = reinterpret_cast<const char*>(*desc);
        e.description.assign(bytes, bytes + GetHandleSize(reinterpret_cast<Handle>(desc)));
    }
    out->push_back(std::move(e));
    return noErr;
}

using OptionSetter = std::function<void(ICMCompressionSessionOptionsRef)>;

// Time units per second. With a frame duration of 100 units this gives 2500 / 100 = 25 frames a
// second.
constexpr TimeScale kScale = 2500;
constexpr TimeValue64 kFrameDuration = 100;

// Encodes `count` frames from consecutive pictures of `pixels` (32-bit ARGB rows of 4 x width bytes).
OSStatus EncodeFrames(CodecType codec, int width, int height, const std::vector<uint8_t>& pixels, int count,
                      const OptionSetter& setOptions, std::vector<Encoded>& out,
                      OSType bufferFormat = k32ARGBPixelFormat, size_t rowBytes = 0)
{
    // Zero stands for tightly packed 32-bit rows. Callers with another layout or with padded rows
    // must pass the real row length, because the frame offsets below are computed from it.
    if (!rowBytes)
        rowBytes = size_t(width) * 4;
    ICMCompressionSessionOptionsRef options = nullptr;
    EXPECT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &options), noErr);
    // Passing nullptr for the setter gives an empty std::function, which tests false, so the
    // session then runs with the default options.
    if (setOptions)
        setOptions(options);
    ICMEncodedFrameOutputRecord output;
    output.encodedFrameOutputCallback = Collect;
    output.encodedFrameOutputRefCon = &out;
    ICMCompressionSessionRef session = nullptr;
    OSStatus result = ICMCompressionSessionCreate(nullptr, width, height, codec, kScale, options, nullptr,
                                                  &output, &session);
    // Released before the result is looked at, so the failure path does not leak the options. The
    // session has to go on working without the caller's reference.
    ICMCompressionSessionOptionsRelease(options);
    if (result != noErr)
        return result;
    const size_t frameBytes = rowBytes * size_t(height);
    for (int i = 0; i < count && result == noErr; ++i)
    {
        CVPixelBufferRef buffer = nullptr;
        // The offset wraps, so fewer pictures than frames are reused from the start: with one 320
        // x 240 ARGB picture of 307200 bytes, frame 1 starts at 307200 % 307200 = 0. The vector
        // must not be empty and must hold whole frames, or the remainder fails or a frame runs
        // past the end. The cast is there because the pixel buffer takes a non-const address.
        auto* base = const_cast<uint8_t*>(pixels.data() + (size_t(i) * frameBytes) % pixels.size());
        EXPECT_EQ(CVPixelBufferCreateWithBytes(nullptr, size_t(width), size_t(height), bufferFormat, base,
                                               rowBytes, nullptr, nullptr, nullptr, &buffer),
                  kCVReturnSuccess);
        ICMCompressionFrameOptionsRef frameOptions = nullptr;
        ICMCompressionFrameOptionsCreate(nullptr, session, &frameOptions);
        // Frame i is shown at i * 100 for 100 units, and the two flags say that both values are to
        // be believed. Frame 3, for example, is shown from 300 to 400.
        result = ICMCompressionSessionEncodeFrame(session, buffer, i * kFrameDuration, kFrameDuration,
                                                  kICMValidTime_DisplayTimeStampIsValid |
                                                      kICMValidTime_DisplayDurationIsValid,
                                                  frameOptions, nullptr, nullptr);
        ICMCompressionFrameOptionsRelease(frameOptions);
        // The caller's reference goes straight after the call, even when the encoder still has the
        // frame pending, so the session must hold on to what it needs.
        CVPixelBufferRelease(buffer);
    }
    // An encoder may keep frames back, so the output vector is complete only after this drain. It
    // is skipped after a failed frame, so that the first error is the one returned. The session is
    // released either way.
    if (result == noErr)
        result = ICMCompressionSessionCompleteFrames(session, true, 0, 0);
    ICMCompressionSessionRelease(session);
    return result;
}

// A picture copied out of the tracking callback. The row length is stored with it because decoded
// rows may be padded, and comparisons have to step through them by that length and not by width x
// 4.
struct Decoded
{
    TimeValue64 displayTime;
    UInt32 flags;
    UInt32 validTimeFlags;
    size_t rowBytes;
    std::vector<uint8_t> argb;
};

void CollectDecoded(void* refCon, OSStatus result, UInt32 flags, CVPixelBufferRef buffer,
                    TimeValue64 displayTime, TimeValue64, UInt32 validTimeFlags, void*, void*)
{
    EXPECT_EQ(result, noErr);
    // A callback without a picture adds nothing, so the number of entries equals the number of
    // pictures emitted.
    if (!buffer)
        return;
    auto* out = static_cast<std::vector<Decoded>*>(refCon);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), k32ARGBPixelFormat);
    const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    size_t rowBytes = CVPixelBufferGetBytesPerRow(buffer);
    // Copies whole rows with their padding, row length x height bytes, since the buffer is not
    // retained for use after the callback.
    out->push_back({displayTime, flags, validTimeFlags, rowBytes,
                    std::vector<uint8_t>(base, base + rowBytes * CVPixelBufferGetHeight(buffer))});
}

// Makes a new handle with a copy of the bytes. The caller owns it and must dispose of it.
ImageDescriptionHandle HandleOf(const std::vector<uint8_t>& bytes)
{
    Handle h = nullptr;
    PtrToHand(bytes.data(), &h, Size(bytes.size()));
    return reinterpret_cast<ImageDescriptionHandle>(h);
}

// Decodes the samples in order, frame numbers 0, 1, ...
OSStatus DecodeFrames(const std::vector<Encoded>& samples, std::vector<Decoded>& out)
{
    // The first sample's description serves the whole run, so the vector must hold at least one
    // sample.
    ImageDescriptionHandle desc = HandleOf(samples.front().description);
    ICMDecompressionTrackingCallbackRecord tracking;
    tracking.decompressionTrackingCallback = CollectDecoded;
    tracking.decompressionTrackingRefCon = &out;
    ICMDecompressionSessionRef session = nullptr;
    OSStatus result = ICMDecompressionSessionCreate(nullptr, desc, nullptr, nullptr, &tracking, &session);
    // Disposed before the first sample is decoded and on the failure path as well. The session
    // must not depend on this handle afterwards.
    DisposeHandle(reinterpret_cast<Handle>(desc));
    if (result != noErr)
        return result;
    for (size_t i = 0; i < samples.size() && result == noErr; ++i)
    {
        // Fields other than the size and the frame number stay zero. The codec test then sees
        // display times 0, 1, 2, so it is the frame number that comes back through the callback.
        ICMFrameTimeRecord time{};
        time.recordSize = sizeof time;
        time.frameNumber = int32_t(i);
        result = ICMDecompressionSessionDecodeFrame(session, samples[i].data.data(), samples[i].data.size(),
                                                    nullptr, &time, nullptr);
    }
    // Pictures still held by the decoder are delivered before this returns. Without it a test
    // could count too few.
    if (result == noErr)
        result = ICMDecompressionSessionFlush(session);
    ICMDecompressionSessionRelease(session);
    return result;
}

// Walks the extensions behind the 86 fixed bytes of an image description. Each starts with a
// big-endian 32-bit size that includes its own 8-byte header, followed by a four-character type.
// For 120 bytes holding an 18-byte 'colr' and a 16-byte 'pasp', the walk stops at 86, 104 and 120
// and returns the two types in that order.
std::vector<OSType> ExtensionTypes(const std::vector<uint8_t>& description)
{
    std::vector<OSType> types;
    for (size_t at = 86; at + 8 <= description.size();)
    {
        uint32_t size = (uint32_t(description[at]) << 24) | (uint32_t(description[at + 1]) << 16) |
                        (uint32_t(description[at + 2]) << 8) | description[at + 3];
        // A size below the header's own 8 bytes cannot be stepped over. A size of zero would keep
        // the loop at the same place for ever.
        if (size < 8)
            break;
        types.push_back((OSType(description[at + 4]) << 24) | (OSType(description[at + 5]) << 16) |
                        (OSType(description[at + 6]) << 8) | description[at + 7]);
        at += size;
    }
    return types;
}

struct CodecCase
{
    // Also becomes the suffix of the generated test name, so it has to be unique and made of
    // characters that gtest accepts there, such as letters and digits.
    const char* name;
    OSType codec;
    const char* encoder; // the ffmpeg encoder that must be present
    int width, height;
    // Lowest accepted likeness to the source, in decibels, where higher is closer. The lossy rows
    // allow for the codec's own error, while 99 asks for a picture that is as good as identical.
    double minimumPSNR;
    const char* compressorName;
    OSType setupExtension; // 0: none expected
    bool colour;           // coded as Y'CbCr: the description says its matrix in 'colr'
};

// One row for each codec under test. The compressor name must match the description's name
// exactly, and the last two columns together give the full list of extensions that is expected, so
// a codec that gains or loses an extension needs its row changed.
const CodecCase kCodecs[] = {
    {"ProRes422Proxy", C("apco"), "prores_ks", 320, 240, 27, "ProRes 422 Proxy", 0, true},
    {"ProRes422LT", C("apcs"), "prores_ks", 320, 240, 33, "ProRes 422 LT", 0, true},
    {"ProRes422", C("apcn"), "prores_ks", 320, 240, 35, "ProRes 422", 0, true},
    {"ProRes422HQ", C("apch"), "prores_ks", 320, 240, 35, "ProRes 422 HQ", 0, true},
    {"ProRes4444", C("ap4h"), "prores_ks", 320, 240, 38, "ProRes 4444", 0, true},
    {"DVNTSC", C("dvc "), "dvvideo", 720, 480, 26, "DV - NTSC", 0, true},
    {"DVPAL", C("dvcp"), "dvvideo", 720, 576, 26, "DV - PAL", 0, true},
    {"DVCPROPAL", C("dvpp"), "dvvideo", 720, 576, 26, "DVCPRO - PAL", 0, true},
    {"DVCPRO50PAL", C("dv5p"), "dvvideo", 720, 576, 30, "DVCPRO50 - PAL", 0, true},
    {"PhotoJPEG", C("jpeg"), "mjpeg", 320, 240, 28, "Photo - JPEG", 0, true},
    {"MPEG4", C("mp4v"), "mpeg4", 320, 240, 24, "MPEG-4 Video", C("esds"), true},
    {"H264", C("avc1"), "libx264", 320, 240, 30, "H.264", C("avcC"), true},
    {"PNG", C("png "), "png", 320, 240, 99, "PNG", 0, false},
    {"Animation", C("rle "), "qtrle", 320, 240, 99, "Animation", 0, false},
    {"Uncompressed2vuy", C("2vuy"), "rawvideo", 320, 240, 33, "Component Video - CCIR-601 uyvy", 0, true},
    {"Uncompressedyuvs", C("yuvs"), "rawvideo", 320, 240, 33, "Component Video - yuvs", 0, true},
    {"Uncompressedv210", C("v210"), "rawvideo", 320, 240, 33, "10-bit YUV 4:2:2", 0, true},
    {"Uncompressedb64a", C("b64a"), "rawvideo", 320, 240, 99, "RGB 16-bit", 0, false},
    {"None", C("raw "), "rawvideo", 320, 240, 99, "None", 0, false},
    {"MotionJPEGA", C("mjpa"), "mjpeg", 320, 240, 28, "Motion JPEG A", 0, true},
    {"DNxHR", C("AVdn"), "dnxhd", 1280, 720, 35, "DNxHD", 0, true},
    {"CineForm", C("CFHD"), "cfhd", 320, 240, 35, "CineForm", 0, true},
    {"SorensonVideo", C("SVQ1"), "svq1", 320, 240, 22, "Sorenson Video", 0, true},
    {"Cinepak", C("cvid"), "cinepak", 320, 240, 20, "Cinepak", 0, false},
    {"Video", C("rpza"), "rpza", 320, 240, 20, "Video", 0, false},
    {"TIFF", C("tiff"), "tiff", 320, 240, 99, "TIFF", 0, false},
    {"TGA", C("tga "), "targa", 320, 240, 99, "TGA", 0, false},
    {"Hap", C("Hap1"), "hap", 320, 240, 25, "Hap", 0, false},
    {"v308", C("v308"), "v308", 320, 240, 40, "8-bit YUV 4:4:4", 0, true},
    {"v410", C("v410"), "v410", 320, 240, 40, "10-bit YUV 4:4:4", 0, true},
    {"r210", C("r210"), "r210", 320, 240, 99, "10-bit RGB", 0, false},
};

class EveryEncodableCodec : public ::testing::TestWithParam<CodecCase>
{
};

// Runs one codec through the whole path: three pictures are encoded with default options, the
// samples and their descriptions are checked, and the samples are then decoded from those
// descriptions alone and measured against the source.
TEST_P(EveryEncodableCodec, EncodesFramesThatDecodeBackToTheSourcePicture)
{
    const CodecCase& c = GetParam();
    if (!HasEncoder(c.encoder))
        GTEST_SKIP() << c.encoder << " is not on this machine";
    const int frames = 3;
    std::vector<uint8_t> source = FixtureFrames(c.width, c.height, frames, "-pix_fmt argb");
    // Three frames of 320 x 240 make 921600 bytes. A short fixture has to stop the test here,
    // because the encoding and comparison steps index into it by frame.
    ASSERT_EQ(source.size(), size_t(c.width) * size_t(c.height) * 4 * frames);

    std::vector<Encoded> encoded;
    ASSERT_EQ(EncodeFrames(c.codec, c.width, c.height, source, frames, nullptr, encoded), noErr);
    ASSERT_EQ(encoded.size(), size_t(frames));
    for (const Encoded& e : encoded)
    {
        EXPECT_GT(e.data.size(), 100u);
        EXPECT_EQ(e.decodeDuration, kFrameDuration);
        EXPECT_EQ(e.displayOffset, 0);
        EXPECT_EQ(e.flags, 0u) << "temporal compression is off by default: every frame is a key frame";
        // Must be an ASSERT, since the copy below reads 86 bytes.
        ASSERT_GE(e.description.size(), 86u);
        ImageDescription d;
        // Copies just the fixed part of the description, whose 86 bytes are not a multiple of
        // four, so sizeof the structure is not relied on. The idSize field counts the extensions
        // too and is therefore compared with the length of the whole handle.
        std::memcpy(static_cast<void*>(&d), e.description.data(), 86);
        EXPECT_EQ(size_t(d.idSize), e.description.size());
        EXPECT_EQ(d.cType, c.codec);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        // Resolutions are 16.16 fixed-point numbers, so 72 dots per inch is stored as 72 x 65536 =
        // 4718592.
        EXPECT_EQ(d.hRes, 72 << 16);
        EXPECT_EQ(d.vRes, 72 << 16);
        EXPECT_EQ(d.frameCount, 1);
        // Minus one says that the description carries no colour table.
        EXPECT_EQ(d.clutID, -1);
        EXPECT_EQ(d.depth, c.codec == C("b64a") ? 32 : c.codec == C("rpza") ? 16 : 24);
        // The name is a Pascal string: byte 0 holds the length and the text starts at byte 1.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.name) + 1, d.name[0]), c.compressorName);
        // The order matters as well as the content: setup data comes first and 'colr' second. For
        // H.264 the list is 'avcC', 'colr'; for PNG it is empty, and any extension at all would
        // fail the comparison.
        std::vector<OSType> expected;
        if (c.setupExtension)
            expected.push_back(c.setupExtension);
        if (c.colour)
            expected.push_back(C("colr"));
        EXPECT_EQ(ExtensionTypes(e.description), expected);
    }
    if (c.codec == C("2vuy") || c.codec == C("yuvs"))
    {
        // Two bytes a pixel without padding: 320 x 2 x 240 = 153600 bytes.
        EXPECT_EQ(encoded[0].data.size(), size_t(c.width) * 2 * size_t(c.height));
    }
    if (c.codec == C("v210"))
    {
        // Rows of v210 come in blocks of 48 pixels and 128 bytes, rounded up. For 320 pixels, (320
        // + 47) / 48 = 7 blocks, which makes 896 bytes a row and 215040 for the picture.
        EXPECT_EQ(encoded[0].data.size(), size_t((c.width + 47) / 48 * 128) * size_t(c.height));
    }

    std::vector<Decoded> decoded;
    ASSERT_EQ(DecodeFrames(encoded, decoded), noErr);
    ASSERT_EQ(decoded.size(), size_t(frames));
    for (int i = 0; i < frames; ++i)
    {
        EXPECT_EQ(decoded[size_t(i)].displayTime, i);
        // Both bits arrive in a single callback: the sample was decoded and its picture was
        // emitted at once, with no wait for later samples.
        EXPECT_EQ(decoded[size_t(i)].flags,
                  kICMDecompressionTracking_EmittingFrame | kICMDecompressionTracking_FrameDecoded);
        EXPECT_EQ(decoded[size_t(i)].validTimeFlags,
                  kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid);
        // Source frames are tightly packed, so frame i starts at i x width x height x 4, which is
        // 307200 bytes a frame at 320 x 240. The decoded side is stepped by its own row length.
        double psnr =
            ArgbPSNR(source.data() + size_t(i) * size_t(c.width * c.height * 4),
                     decoded[size_t(i)].argb.data(), decoded[size_t(i)].rowBytes, c.width, c.height);
        EXPECT_GE(psnr, c.minimumPSNR) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, EveryEncodableCodec, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

// The 32 ARGB reference as each source layout ffmpeg writes, encoded to ProRes 422 HQ and compared.
struct SourceCase
{
    const char* name;
    OSType format;
    const char* ffmpegOutput;
    size_t rowBytes; // for 320 pixels
};

// The same picture goes in as several layouts and is measured against one ARGB reference. Swapped
// channels, a wrong byte order or a misread row length would spoil the picture and push the result
// below the floor.
TEST(CompressionSessionSources, EverySourceLayoutReachesTheEncoderWithItsPicture)
{
    if (!HasEncoder("prores_ks"))
        GTEST_SKIP();
    const int w = 320, h = 240;
    std::vector<uint8_t> reference = FixtureFrames(w, h, 1, "-pix_fmt argb");
    ASSERT_EQ(reference.size(), size_t(w * h * 4));
    const SourceCase cases[] = {
        {"32 ARGB", k32ARGBPixelFormat, "-pix_fmt argb", size_t(w) * 4},
        {"2vuy", k2vuyPixelFormat, "-pix_fmt uyvy422", size_t(w) * 2},
        {"yuvs", kYUVSPixelFormat, "-pix_fmt yuyv422", size_t(w) * 2},
        {"v210", k422YpCbCr10CodecType, "-c:v v210", size_t((w + 47) / 48 * 128)},
    };
    for (const SourceCase& c : cases)
    {
        std::vector<uint8_t> pixels = FixtureFrames(w, h, 1, c.ffmpegOutput);
        // Also confirms that the row length in the table agrees with what ffmpeg wrote, before
        // that length is used to address the pixels.
        ASSERT_EQ(pixels.size(), c.rowBytes * h) << c.name;
        std::vector<Encoded> encoded;
        ASSERT_EQ(EncodeFrames(C("apch"), w, h, pixels, 1, nullptr, encoded, c.format, c.rowBytes), noErr)
            << c.name;
        std::vector<Decoded> decoded;
        ASSERT_EQ(DecodeFrames(encoded, decoded), noErr) << c.name;
        ASSERT_EQ(decoded.size(), 1u) << c.name;
        EXPECT_GE(ArgbPSNR(reference.data(), decoded[0].argb.data(), decoded[0].rowBytes, w, h), 32)
            << c.name;
    }
    // 'b64a': the same picture at 16 bits a channel (each byte repeated), big-endian, alpha first.
    std::vector<uint8_t> deep(reference.size() * 2);
    // Repeating the byte multiplies it by 257, so the full range is kept: 0 stays 0, 0x80 becomes
    // 0x8080 and 255 becomes 65535. Shifting by eight bits would leave white slightly below full
    // scale.
    for (size_t i = 0; i < reference.size(); ++i)
        deep[2 * i] = deep[2 * i + 1] = reference[i];
    std::vector<Encoded> encoded;
    ASSERT_EQ(EncodeFrames(C("apch"), w, h, deep, 1, nullptr, encoded, k64ARGBPixelFormat, size_t(w) * 8),
              noErr);
    std::vector<Decoded> decoded;
    ASSERT_EQ(DecodeFrames(encoded, decoded), noErr);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_GE(ArgbPSNR(reference.data(), decoded[0].argb.data(), decoded[0].rowBytes, w, h), 35);
}

TEST(CompressionSessionSources, DepthThirtyTwoKeepsAlphaThroughProRes4444)
{
    if (!HasEncoder("prores_ks"))
        GTEST_SKIP();
    const int w = 320, h = 240;
    std::vector<uint8_t> source = FixtureFrames(w, h, 1, "-pix_fmt argb");
    ASSERT_EQ(source.size(), size_t(w * h * 4));
    // Byte 0 of each pixel is alpha. The ramp is x * 255 / 319 in whole numbers: 0 at the left
    // edge, 127 at x = 160 and 255 at the right edge, so a constant alpha cannot pass for the
    // source.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            source[(size_t(y) * w + size_t(x)) * 4] = uint8_t(x * 255 / (w - 1)); // alpha ramps left to right
    // Encodes the same source with a chosen depth, so that the depth option is the one difference
    // between the two runs. The 4 passed with the property is the byte size of the int32_t.
    auto encodeWithDepth = [&](int32_t depth, std::vector<Encoded>& encoded)
    {
        return EncodeFrames(
            C("ap4h"), w, h, source, 1,
            [depth](ICMCompressionSessionOptionsRef o)
            {
                ICMCompressionSessionOptionsSetProperty(o, kQTPropertyClass_ICMCompressionSessionOptions,
                                                        kICMCompressionSessionOptionsPropertyID_Depth, 4,
                                                        &depth);
            },
            encoded);
    };
    std::vector<Encoded> withAlpha, without;
    ASSERT_EQ(encodeWithDepth(32, withAlpha), noErr);
    ASSERT_EQ(encodeWithDepth(24, without), noErr);
    ImageDescription d;
    std::memcpy(static_cast<void*>(&d), withAlpha[0].description.data(), 86);
    EXPECT_EQ(d.depth, 32);
    std::memcpy(static_cast<void*>(&d), without[0].description.data(), 86);
    EXPECT_EQ(d.depth, 24);
    std::vector<Decoded> decoded;
    ASSERT_EQ(DecodeFrames(withAlpha, decoded), noErr);
    ASSERT_EQ(decoded.size(), 1u);
    // Largest alpha difference over the whole picture. A mean would hide a few badly wrong pixels.
    // The decoded rows are addressed by their own length, the source rows by the width.
    int worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            worst = std::max(worst,
                             std::abs(int(decoded[0].argb[size_t(y) * decoded[0].rowBytes + size_t(x) * 4]) -
                                      int(source[(size_t(y) * w + size_t(x)) * 4])));
    EXPECT_LE(worst, 2) << "alpha survives the round trip";
    // CollectDecoded appends, so without this the check below would look at the picture from the
    // run with alpha.
    decoded.clear();
    ASSERT_EQ(DecodeFrames(without, decoded), noErr);
    // The source has alpha 0 in this corner, so 255 shows that the ramp was dropped and not
    // carried along.
    EXPECT_EQ(decoded[0].argb[0], 255) << "without alpha the picture is opaque";
}

// Nine frames with a key frame interval of three should give key frames at 0, 3 and 6, whose flags
// are 0. The other six carry mediaSampleNotSync.
TEST(CompressionSessionTiming, TemporalCompressionMarksNonKeyFramesAndKeepsTheKeyFrameInterval)
{
    const int w = 320, h = 240, frames = 9;
    std::vector<uint8_t> source = FixtureFrames(w, h, frames, "-pix_fmt argb");
    std::vector<Encoded> encoded;
    ASSERT_EQ(EncodeFrames(
                  C("mp4v"), w, h, source, frames,
                  [](ICMCompressionSessionOptionsRef o)
                  {
                      ICMCompressionSessionOptionsSetAllowTemporalCompression(o, true);
                      ICMCompressionSessionOptionsSetMaxKeyFrameInterval(o, 3);
                  },
                  encoded),
              noErr);
    ASSERT_EQ(encoded.size(), size_t(frames));
    for (int i = 0; i < frames; ++i)
    {
        EXPECT_EQ(encoded[size_t(i)].flags, i % 3 == 0 ? 0u : MediaSampleFlags(mediaSampleNotSync)) << i;
        EXPECT_EQ(encoded[size_t(i)].displayOffset, 0) << "no reordering was allowed";
    }
    std::vector<Decoded> decoded;
    ASSERT_EQ(DecodeFrames(encoded, decoded), noErr);
    ASSERT_EQ(decoded.size(), size_t(frames));
    // Measures the last frame, the third of the group that starts at frame 6, so an error carried
    // along through the dependent frames would show here.
    EXPECT_GE(
        ArgbPSNR(source.data() + size_t(8 * w * h * 4), decoded[8].argb.data(), decoded[8].rowBytes, w, h),
        24);
}

TEST(CompressionSessionTiming, AReorderingCodecGivesDisplayOffsetsThatRestoreDisplayOrder)
{
    const int w = 320, h = 240, frames = 10;
    std::vector<uint8_t> source = FixtureFrames(w, h, frames, "-pix_fmt argb");
    std::vector<Encoded> encoded;
    ASSERT_EQ(EncodeFrames(
                  C("mp4v"), w, h, source, frames,
                  [](ICMCompressionSessionOptionsRef o)
                  {
                      ICMCompressionSessionOptionsSetAllowTemporalCompression(o, true);
                      ICMCompressionSessionOptionsSetAllowFrameReordering(o, true);
                      // Longer than the ten frames of the run, so the interval itself does not
                      // force a second key frame that would cut the reordering short.
                      ICMCompressionSessionOptionsSetMaxKeyFrameInterval(o, 30);
                  },
                  encoded),
              noErr);
    ASSERT_EQ(encoded.size(), size_t(frames));
    // Decode times run on by each frame's duration; decode time + offset must give every display time
    // 0, 100, ... once.
    std::vector<TimeValue64> displayTimes;
    // Starting the decode clock at minus the first offset puts the first picture at 0. With
    // offsets 100, 200, 0, for example, the decode times are -100, 0, 100 and the pictures are
    // shown at 0, 200, 100: the third sample belongs between the first two.
    TimeValue64 decodeTime = -encoded[0].displayOffset; // the first frame shows at 0
    bool reordered = false;
    for (const Encoded& e : encoded)
    {
        EXPECT_EQ(e.decodeDuration, kFrameDuration);
        displayTimes.push_back(decodeTime + e.displayOffset);
        // Equal offsets merely delay the whole run. An offset that differs from the first one
        // means that a picture changes its place.
        reordered = reordered || e.displayOffset != encoded[0].displayOffset;
        decodeTime += e.decodeDuration;
    }
    EXPECT_TRUE(reordered) << "B-frames were allowed; some frame must be shown out of decode order";
    // After sorting, comparing with 0, 100, ... 900 finds gaps as well as two frames that claim
    // the same time.
    std::sort(displayTimes.begin(), displayTimes.end());
    for (int i = 0; i < frames; ++i)
        EXPECT_EQ(displayTimes[size_t(i)], i * kFrameDuration);
}

// From standard definition up, pictures are made on the conveyor's workers while the encoder takes the frames
// before. A session that may hold no frame makes them on the caller's thread, as every session once did: the
// samples of encoders whose bytes do not depend on how they are threaded must be the same either way, for
// every source layout, odd sizes and padded rows, frame by frame and in the same order.
struct ConveyorCase
{
    const char* name;
    OSType codec;
    const char* encoder;
    OSType layout;
    int width, height;
    size_t padding; // bytes after each row's pixels
};

// Rows of pseudo-random bytes: every value a layout can hold, nothing the conversions could smooth over.
std::vector<uint8_t> NoiseFrames(size_t rowBytes, int height, int frames, uint32_t seed)
{
    // Covers the padding at the row ends as well as the pixels. The sequence runs on from one
    // frame to the next without a restart, so the frames differ, which the conveyor test relies
    // on.
    std::vector<uint8_t> bytes(rowBytes * size_t(height) * size_t(frames));
    for (uint8_t& b : bytes)
    {
        // The unsigned product wraps at 32 bits, which is well defined, so a seed gives the same
        // bytes on every run. The top byte is taken because the low bits of such a generator
        // repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return bytes;
}

// Encodes each noise source twice, once with the default frame delay and once with a delay of
// zero, and expects the two runs to give the same samples at the same positions.
TEST(CompressionSessionConveyor, PicturesMadeOnTheWorkersEqualThoseMadeOnTheCallersThread)
{
    const ConveyorCase cases[] = {
        {"v308 from 32 ARGB, odd height", C("v308"), "v308", k32ARGBPixelFormat, 642, 481, 0},
        {"v308 from 2vuy, odd height, padded", C("v308"), "v308", k2vuyPixelFormat, 646, 483, 36},
        {"v308 from yuvs", C("v308"), "v308", kYUVSPixelFormat, 720, 486, 0},
        {"v410 from v210, odd height", C("v410"), "v410", k422YpCbCr10CodecType, 644, 481, 0},
        {"v410 from b64a, padded", C("v410"), "v410", k64ARGBPixelFormat, 722, 480, 16},
        {"PNG from 32 ARGB, odd, padded", C("png "), "png", k32ARGBPixelFormat, 641, 481, 12},
        {"PNG from b64a, odd", C("png "), "png", k64ARGBPixelFormat, 645, 481, 0},
        {"H.264 from 32 ARGB", C("avc1"), "libx264", k32ARGBPixelFormat, 642, 482, 0},
        {"H.264 from 2vuy, padded", C("avc1"), "libx264", k2vuyPixelFormat, 722, 576, 64},
        {"H.264 from v210", C("avc1"), "libx264", k422YpCbCr10CodecType, 1282, 722, 0},
        {"ProRes 422 from 32 ARGB, odd", C("apcn"), "prores_ks", k32ARGBPixelFormat, 641, 481, 0},
        {"ProRes 4444 from b64a", C("ap4h"), "prores_ks", k64ARGBPixelFormat, 640, 480, 8},
    };
    const int frames = 5;
    for (const ConveyorCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A missing encoder leaves out this row only; the remaining cases still run.
        if (!HasEncoder(c.encoder))
            continue;
        size_t minimum = 0;
        switch (c.layout)
        {
        case k32ARGBPixelFormat:
            minimum = size_t(c.width) * 4;
            break;
        case k64ARGBPixelFormat:
            minimum = size_t(c.width) * 8;
            break;
        case k422YpCbCr10CodecType:
            // Rounds up to whole 48-pixel blocks of 128 bytes: 644 pixels need 14 blocks, or 1792
            // bytes, and 1282 pixels need 27, or 3456 bytes.
            minimum = size_t(c.width + 47) / 48 * 128;
            break;
        default:
            // The remaining layouts, 2vuy and yuvs, store pixels in pairs of four bytes, so an odd
            // width is rounded up: 641 would need 642 x 2 = 1284 bytes.
            minimum = 2 * size_t(c.width + (c.width & 1));
        }
        const size_t rowBytes = minimum + c.padding;
        // The seed depends on nothing but the case, so a failure can be repeated with the same
        // picture. Both runs read this one vector, and the differences they show cannot come from
        // the input.
        const std::vector<uint8_t> source =
            NoiseFrames(rowBytes, c.height, frames, uint32_t(c.width * 7 + c.layout));
        std::vector<Encoded> conveyed, here;
        ASSERT_EQ(
            EncodeFrames(c.codec, c.width, c.height, source, frames, nullptr, conveyed, c.layout, rowBytes),
            noErr);
        // The second run differs in one option alone: a delay count of zero forbids the session to
        // hold a frame back.
        ASSERT_EQ(EncodeFrames(
                      c.codec, c.width, c.height, source, frames,
                      [](ICMCompressionSessionOptionsRef o)
                      { ASSERT_EQ(ICMCompressionSessionOptionsSetMaxFrameDelayCount(o, 0), noErr); },
                      here, c.layout, rowBytes),
                  noErr);
        // These have to stop the test on a short run, because the loop below indexes both vectors
        // by frame.
        ASSERT_EQ(conveyed.size(), size_t(frames));
        ASSERT_EQ(here.size(), size_t(frames));
        for (int i = 0; i < frames; ++i)
        {
            EXPECT_EQ(conveyed[i].data, here[i].data) << "frame " << i;
            EXPECT_EQ(conveyed[i].description, here[i].description) << "frame " << i;
            EXPECT_EQ(conveyed[i].decodeDuration, here[i].decodeDuration) << "frame " << i;
            EXPECT_EQ(conveyed[i].flags, here[i].flags) << "frame " << i;
        }
        // The frames differ from one another: a sample out of its place would have been seen.
        EXPECT_NE(conveyed[0].data, conveyed[1].data);
    }
}

// A session that may hold no frame hands each one out before EncodeFrame returns, even a large picture with
// an encoder that has frame threads.
TEST(CompressionSessionConveyor, NoFrameDelayCodesEveryFrameBeforeEncodeFrameReturns)
{
    // Drives the session by hand instead of through EncodeFrames, because that helper drains the
    // session before returning and would hide whether a sample came out during the encode call or
    // afterwards.
    const int w = 1280, h = 720;
    std::vector<uint8_t> source = FixtureFrames(w, h, 3, "-pix_fmt argb");
    ASSERT_EQ(source.size(), size_t(w) * h * 4 * 3);
    for (OSType codec : {C("apcn"), C("jpeg")})
    {
        ICMCompressionSessionOptionsRef options = nullptr;
        ASSERT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &options), noErr);
        // A negative count is refused, and the options object must stay usable, since the next
        // call sets the value that this test needs.
        EXPECT_EQ(ICMCompressionSessionOptionsSetMaxFrameDelayCount(options, -1), paramErr);
        ASSERT_EQ(ICMCompressionSessionOptionsSetMaxFrameDelayCount(options, 0), noErr);
        std::vector<Encoded> encoded;
        ICMEncodedFrameOutputRecord output;
        output.encodedFrameOutputCallback = Collect;
        output.encodedFrameOutputRefCon = &encoded;
        ICMCompressionSessionRef session = nullptr;
        ASSERT_EQ(
            ICMCompressionSessionCreate(nullptr, w, h, codec, kScale, options, nullptr, &output, &session),
            noErr);
        ICMCompressionSessionOptionsRelease(options);
        for (int i = 0; i < 3; ++i)
        {
            CVPixelBufferRef buffer = nullptr;
            ASSERT_EQ(CVPixelBufferCreateWithBytes(nullptr, w, h, k32ARGBPixelFormat,
                                                   source.data() + size_t(i) * w * h * 4, size_t(w) * 4,
                                                   nullptr, nullptr, nullptr, &buffer),
                      kCVReturnSuccess);
            EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, buffer, i * kFrameDuration, kFrameDuration,
                                                       kICMValidTime_DisplayTimeStampIsValid |
                                                           kICMValidTime_DisplayDurationIsValid,
                                                       nullptr, nullptr, nullptr),
                      noErr);
            CVPixelBufferRelease(buffer);
            // The point of the test: the callback has already run for this frame, before any
            // request to complete. After frame 0 there is one sample, after frame 1 there are two.
            EXPECT_EQ(encoded.size(), size_t(i + 1)) << "frame " << i;
        }
        EXPECT_EQ(ICMCompressionSessionCompleteFrames(session, true, 0, 0), noErr);
        // Still three, so the drain found nothing left to emit and repeated nothing.
        EXPECT_EQ(encoded.size(), 3u);
        ICMCompressionSessionRelease(session);
    }
}

TEST(CompressionSessionOptions, QualityAndDataRateChangeTheEncodedSize)
{
    const int w = 320, h = 240;
    std::vector<uint8_t> source = FixtureFrames(w, h, 1, "-pix_fmt argb");
    // Returns the size of the single sample, or 0 when none came out, so a failed encode is
    // reported by the checks without reading an empty vector.
    auto sizeWith = [&](CodecType codec, const OptionSetter& set)
    {
        std::vector<Encoded> encoded;
        EXPECT_EQ(EncodeFrames(codec, w, h, source, 1, set, encoded), noErr);
        return encoded.empty() ? size_t(0) : encoded[0].data.size();
    };
    // Builds a setter for one quality value. The value is captured by copy because the setter runs
    // later, inside EncodeFrames, after this lambda has returned.
    auto quality = [](CodecQ q)
    {
        return [q](ICMCompressionSessionOptionsRef o)
        {
            ICMCompressionSessionOptionsSetProperty(o, kQTPropertyClass_ICMCompressionSessionOptions,
                                                    kICMCompressionSessionOptionsPropertyID_Quality, 4, &q);
        };
    };
    // The scale ends at 1024; the property test below sees 1025 refused. JPEG at the top of the
    // scale has to be more than twice as large as at 100, so a quality value that is ignored
    // cannot pass.
    EXPECT_GT(sizeWith(C("jpeg"), quality(1024)), 2 * sizeWith(C("jpeg"), quality(100)));
    EXPECT_GT(sizeWith(C("mp4v"), quality(900)), sizeWith(C("mp4v"), quality(200)));
    // The data rate steers a run of frames: 25 frames a second, bytes per second as asked.
    std::vector<uint8_t> run = FixtureFrames(w, h, 25, "-pix_fmt argb");
    // Adds up the samples of 25 frames at 25 frames a second. The run lasts exactly one second, so
    // the total can be compared directly with a rate in bytes per second.
    auto bytesAt = [&](int32_t bytesPerSecond)
    {
        std::vector<Encoded> encoded;
        EXPECT_EQ(EncodeFrames(
                      C("mp4v"), w, h, run, 25,
                      [bytesPerSecond](ICMCompressionSessionOptionsRef o)
                      {
                          ICMCompressionSessionOptionsSetAllowTemporalCompression(o, true);
                          ICMCompressionSessionOptionsSetProperty(
                              o, kQTPropertyClass_ICMCompressionSessionOptions,
                              kICMCompressionSessionOptionsPropertyID_AverageDataRate, 4, &bytesPerSecond);
                      },
                      encoded),
                  noErr);
        size_t total = 0;
        for (const Encoded& e : encoded)
            total += e.data.size();
        return total;
    };
    // A starved rate drives the encoder to its coarsest quantiser; a generous one to fine ones.
    size_t high = bytesAt(250000), low = bytesAt(10000);
    // The requested rates are 25 to 1 apart, but a factor of 1.5 is enough here, because the
    // encoder's quantiser range limits how far the sizes can follow the request.
    EXPECT_GT(double(high), 1.5 * double(low)) << high << " " << low;
    EXPECT_LT(high, size_t(250000)) << "a second of frames stays within a second's budget";
}

TEST(CompressionSessionOptions, ThePixelAspectOptionAloneGivesTheDescriptionAPaspExtension)
{
    const int w = 320, h = 240;
    std::vector<uint8_t> source = FixtureFrames(w, h, 1, "-pix_fmt argb");
    std::vector<Encoded> plain, withAspect;
    ASSERT_EQ(EncodeFrames(C("apcn"), w, h, source, 1, nullptr, plain), noErr);
    ASSERT_EQ(EncodeFrames(
                  C("apcn"), w, h, source, 1,
                  [](ICMCompressionSessionOptionsRef o)
                  {
                      // Horizontal spacing first, then vertical, as two native 32-bit integers,
                      // eight bytes in all. The description must hold them in big-endian order.
                      const uint32_t spacing[2] = {10, 11};
                      EXPECT_EQ(ICMCompressionSessionOptionsSetProperty(
                                    o, kQTPropertyClass_ICMCompressionSessionOptions,
                                    kICMCompressionSessionOptionsPropertyID_PixelAspectRatio, 8, spacing),
                                noErr);
                  },
                  withAspect),
              noErr);
    // The ProRes stream's colour, BT.601 at this size, is the only extension without the option.
    EXPECT_EQ(ExtensionTypes(plain[0].description), std::vector<OSType>{C("colr")});
    const std::vector<uint8_t>& d = withAspect[0].description;
    // 86 fixed bytes, 18 for 'colr' and 16 for 'pasp' make 120. Anything else in the description
    // would change this sum.
    ASSERT_EQ(d.size(), 86u + 18 + 16);
    // An 18-byte atom of kind 'nclc', followed by three big-endian 16-bit codes for primaries,
    // transfer function and matrix: 6, 1 and 6.
    const uint8_t colr[] = {0, 0, 0, 18, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'c', 0, 6, 0, 1, 0, 6};
    EXPECT_EQ(std::memcmp(d.data() + 86, colr, 18), 0);
    const uint8_t expected[] = {0, 0, 0, 16, 'p', 'a', 's', 'p', 0, 0, 0, 10, 0, 0, 0, 11};
    // The aspect extension starts at 86 + 18 = 104, behind the colour one, so the option adds to
    // the description without moving what was there.
    EXPECT_EQ(std::memcmp(d.data() + 86 + 18, expected, 16), 0);
}

// Goes through a table of settings on one options object. A refused row must leave the object able
// to take the next one, since accepted and refused values are mixed.
TEST(CompressionSessionOptions, PropertiesOfTheWrongClassSizeOrRangeAreRefused)
{
    ICMCompressionSessionOptionsRef o = nullptr;
    ASSERT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &o), noErr);
    // 512 lies inside the quality range, and 1025 is one step above its upper end.
    const uint32_t value = 512, tooHigh = 1025;
    // Eight zero bytes serve two rows: as a quality value of the wrong size, and as a pixel aspect
    // ratio of 0:0 whose size is right but whose content is not.
    const uint64_t eight = 0;
    // Stands in as an unknown property class, as an unknown property ID and, in the last row, as a
    // manufacturer code, which is accepted when it is set.
    const OSType other = C("xxxx");
    struct Case
    {
        ComponentPropertyClass cls;
        ComponentPropertyID id;
        ByteCount size;
        const void* data;
        OSStatus expected;
    } cases[] = {
        {kQTPropertyClass_ICMCompressionSessionOptions, kICMCompressionSessionOptionsPropertyID_Quality, 4,
         &value, noErr},
        {kQTPropertyClass_ICMCompressionSessionOptions, kICMCompressionSessionOptionsPropertyID_Quality, 4,
         &tooHigh, paramErr},
        {kQTPropertyClass_ICMCompressionSessionOptions, kICMCompressionSessionOptionsPropertyID_Quality, 8,
         &eight, paramErr},
        {other, kICMCompressionSessionOptionsPropertyID_Quality, 4, &value, paramErr},
        {kQTPropertyClass_ICMCompressionSessionOptions, other, 4, &value, paramErr},
        {kQTPropertyClass_ICMCompressionSessionOptions,
         kICMCompressionSessionOptionsPropertyID_PixelAspectRatio, 8, &eight, paramErr}, // a zero spacing
        {kQTPropertyClass_ICMCompressionSessionOptions, kICMCompressionSessionOptionsPropertyID_MACS, 4,
         &other, noErr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ICMCompressionSessionOptionsSetProperty(o, c.cls, c.id, c.size, c.data), c.expected);
    EXPECT_EQ(ICMCompressionSessionOptionsSetMaxKeyFrameInterval(o, -1), paramErr);
    ICMCompressionSessionOptionsRelease(o);
}

TEST(CompressionSessionCreation, BadSizesUnknownCodecsAndForeignSettingsAreRefused)
{
    ICMEncodedFrameOutputRecord output;
    output.encodedFrameOutputCallback = Collect;
    ICMCompressionSessionRef session = nullptr;
    // Each of these calls has one bad argument among good ones, so the error can be pinned to it:
    // a width of zero, an unknown codec, a time scale of zero and no output record.
    EXPECT_EQ(
        ICMCompressionSessionCreate(nullptr, 0, 240, C("jpeg"), kScale, nullptr, nullptr, &output, &session),
        paramErr);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(ICMCompressionSessionCreate(nullptr, 320, 240, C("zzzz"), kScale, nullptr, nullptr, &output,
                                          &session),
              noCodecErr);
    EXPECT_EQ(
        ICMCompressionSessionCreate(nullptr, 320, 240, C("jpeg"), 0, nullptr, nullptr, &output, &session),
        paramErr);
    EXPECT_EQ(ICMCompressionSessionCreate(nullptr, 320, 240, C("jpeg"), kScale, nullptr, nullptr, nullptr,
                                          &session),
              paramErr);

    ICMCompressionSessionOptionsRef o = nullptr;
    ICMCompressionSessionOptionsCreate(nullptr, &o);
    const char junk[] = "not the settings of any compressor";
    Handle settings = nullptr;
    PtrToHand(junk, &settings, sizeof junk);
    // The property's value is the handle itself, so the size is that of a handle and the data is
    // its address, not the text. Setting it succeeds, because the content is first judged when a
    // session is created for a particular codec.
    ASSERT_EQ(ICMCompressionSessionOptionsSetProperty(
                  o, kQTPropertyClass_ICMCompressionSessionOptions,
                  kICMCompressionSessionOptionsPropertyID_CompressorSettings, sizeof settings, &settings),
              noErr);
    // Disposed before the session is created. The options must have their own copy of the settings
    // for the creation below to find them and refuse them.
    DisposeHandle(settings);
    EXPECT_EQ(
        ICMCompressionSessionCreate(nullptr, 320, 240, C("jpeg"), kScale, o, nullptr, &output, &session),
        codecBadDataErr);
    EXPECT_EQ(session, nullptr);
    ICMCompressionSessionOptionsRelease(o);
}

TEST(CompressionSessionCreation, ReleasedSessionsAndOptionsAreRefusedAndASecondReleaseDoesNothing)
{
    ICMCompressionSessionOptionsRef o = nullptr;
    ASSERT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &o), noErr);
    ICMEncodedFrameOutputRecord output;
    output.encodedFrameOutputCallback = Collect;
    ICMCompressionSessionRef session = nullptr;
    ASSERT_EQ(ICMCompressionSessionCreate(nullptr, 64, 64, C("jpeg"), kScale, o, nullptr, &output, &session),
              noErr);
    ICMCompressionSessionOptionsRelease(o);
    // Release takes the reference by value, so the variable still holds the old one. The second
    // call has to recognise it as released and do nothing; the same holds for the session below.
    ICMCompressionSessionOptionsRelease(o);
    EXPECT_EQ(ICMCompressionSessionOptionsSetAllowTemporalCompression(o, true), paramErr);
    ICMCompressionSessionRelease(session);
    ICMCompressionSessionRelease(session);
    CVPixelBufferRef buffer = nullptr;
    // A valid buffer of the session's own size, so the refusal below can only be due to the
    // released session.
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 64, 64, k32ARGBPixelFormat, nullptr, &buffer), kCVReturnSuccess);
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, buffer, 0, 100, 3, nullptr, nullptr, nullptr),
              paramErr);
    EXPECT_EQ(ICMCompressionSessionCompleteFrames(session, true, 0, 0), paramErr);
    CVPixelBufferRelease(buffer);
}

TEST(CompressionSessionCreation, AFrameOfAnotherSizeIsRefusedAndTheSessionGoesOn)
{
    const int w = 320, h = 240;
    std::vector<uint8_t> source = FixtureFrames(w, h, 1, "-pix_fmt argb");
    std::vector<Encoded> encoded;
    ICMEncodedFrameOutputRecord output;
    output.encodedFrameOutputCallback = Collect;
    output.encodedFrameOutputRefCon = &encoded;
    ICMCompressionSessionRef session = nullptr;
    ASSERT_EQ(
        ICMCompressionSessionCreate(nullptr, w, h, C("jpeg"), kScale, nullptr, nullptr, &output, &session),
        noErr);
    CVPixelBufferRef small = nullptr, right = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 160, 120, k32ARGBPixelFormat, nullptr, &small), kCVReturnSuccess);
    ASSERT_EQ(CVPixelBufferCreateWithBytes(nullptr, w, h, k32ARGBPixelFormat, source.data(), size_t(w) * 4,
                                           nullptr, nullptr, nullptr, &right),
              kCVReturnSuccess);
    // A wrong size and a missing buffer are both refused at the call itself. Neither uses up its
    // display time, as the valid frame that follows is accepted at time 0 again.
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, small, 0, 100, 3, nullptr, nullptr, nullptr),
              paramErr);
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, nullptr, 0, 100, 3, nullptr, nullptr, nullptr),
              paramErr);
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, right, 0, 100, 3, nullptr, nullptr, nullptr), noErr);
    // Completing and going on: a frame after a complete drain still comes out.
    EXPECT_EQ(ICMCompressionSessionCompleteFrames(session, true, 0, 0), noErr);
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, right, 100, 100, 3, nullptr, nullptr, nullptr),
              noErr);
    EXPECT_EQ(ICMCompressionSessionCompleteFrames(session, true, 0, 0), noErr);
    // Two samples from four encode calls: the refused frames left nothing behind in the session.
    EXPECT_EQ(encoded.size(), 2u);
    CVPixelBufferRelease(small);
    CVPixelBufferRelease(right);
    ICMCompressionSessionRelease(session);
}

TEST(DecompressionSession, DamagedSamplesAreAnErrorAndUnknownCodecsAreRefused)
{
    const int w = 320, h = 240;
    std::vector<uint8_t> source = FixtureFrames(w, h, 1, "-pix_fmt argb");
    std::vector<Encoded> encoded;
    ASSERT_EQ(EncodeFrames(C("2vuy"), w, h, source, 1, nullptr, encoded), noErr);
    // Kept until the end of the test, because its codec type is changed further down to ask for a
    // second session.
    ImageDescriptionHandle desc = HandleOf(encoded[0].description);
    std::vector<Decoded> decoded;
    ICMDecompressionTrackingCallbackRecord tracking;
    tracking.decompressionTrackingCallback = CollectDecoded;
    tracking.decompressionTrackingRefCon = &decoded;
    ICMDecompressionSessionRef session = nullptr;
    ASSERT_EQ(ICMDecompressionSessionCreate(nullptr, desc, nullptr, nullptr, &tracking, &session), noErr);
    // A stored-picture sample shorter than its rows.
    EXPECT_EQ(ICMDecompressionSessionDecodeFrame(session, encoded[0].data.data(), encoded[0].data.size() / 2,
                                                 nullptr, nullptr, nullptr),
              codecBadDataErr);
    EXPECT_TRUE(decoded.empty());
    ICMDecompressionSessionRelease(session);
    (*desc)->cType = C("zzzz");
    EXPECT_EQ(ICMDecompressionSessionCreate(nullptr, desc, nullptr, nullptr, &tracking, &session),
              noCodecErr);
    DisposeHandle(reinterpret_cast<Handle>(desc));
}
// Turns a code into its four characters for trace messages, highest byte first: the shifts are 24,
// 16, 8 and 0, so 'AVdn' reads in its usual order.
std::string FourCCText(OSType code)
{
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[size_t(i)] = char((code >> (24 - 8 * i)) & 0xff);
    return text;
}

// The smallest size a compressor reports is one its encoder takes; where the layer raises it above one
// chroma block, it is the encoder's own limit (a frame one step smaller is refused).
TEST(CompressionSessionSizes, EveryCompressorEncodesAtTheMinimumItReportsAndTheRaisedOnesAreReal)
{
    struct Raised
    {
        OSType codec;
        int belowWidth, belowHeight; // a size just under the reported minimum
    };
    // The two sizes of a codec lie below its limit in one direction each. For 'AVdn', 255 x 120 is
    // too narrow and 256 x 119 is too low, so width and height are tested apart.
    const Raised raised[] = {
        {C("AVdn"), 255, 120}, {C("AVdn"), 256, 119}, {C("hvc1"), 14, 16}, {C("hvc1"), 16, 14}};
    // Keyed by codec, so a codec that is listed more than once is encoded once, with the minimum
    // read last.
    std::map<OSType, std::pair<int, int>> minimums;
    CodecNameSpecListPtr list = nullptr;
    ASSERT_EQ(GetCodecNameList(&list, 1), noErr);
    ASSERT_NE(list, nullptr);
    for (short i = 0; i < list->count; ++i)
    {
        const OSType codec = list->list[i].cType;
        // DV codes a fixed frame size each, whatever the minimum says.
        const std::string name(reinterpret_cast<const char*>(list->list[i].typeName + 1),
                               list->list[i].typeName[0]);
        // True when the name starts with "DV", since a backward search from position 0 can match
        // nowhere else.
        if (name.rfind("DV", 0) == 0)
            continue;
        ComponentInstance compressor = OpenDefaultComponent(compressorComponentType, codec);
        if (!compressor)
            continue;
        CodecInfo info;
        const ComponentResult got = ImageCodecGetCodecInfo(compressor, &info);
        // Closed before the result is asserted, so the component does not stay open when the
        // assertion ends the test.
        CloseComponent(compressor);
        ASSERT_EQ(got, noErr);
        minimums[codec] = {info.minimumWidth, info.minimumHeight};
    }
    DisposeCodecNameList(list);
    // Guards against an empty or very short list, with which the loops below would pass without
    // testing much.
    ASSERT_GT(minimums.size(), 10u);
    for (const auto& [codec, size] : minimums)
    {
        SCOPED_TRACE(FourCCText(codec));
        // Round up to the chroma blocks of the larger formats, as a client asking the minimum would.
        const int width = std::max(size.first, 4), height = std::max(size.second, 4);
        std::vector<uint8_t> source(size_t(width) * size_t(height) * 4, 0x80);
        std::vector<Encoded> encoded;
        EXPECT_EQ(EncodeFrames(codec, width, height, source, 1, nullptr, encoded), noErr);
        EXPECT_EQ(encoded.size(), 1u);
    }
    for (const Raised& r : raised)
    {
        // A codec without a compressor on this machine has no entry. The lookup has to come before
        // the indexing below, which would otherwise add a minimum of 0 x 0.
        if (!minimums.count(r.codec))
            continue;
        SCOPED_TRACE(FourCCText(r.codec) + " " + std::to_string(r.belowWidth) + "x" +
                     std::to_string(r.belowHeight));
        // Ties the table to the reported values: if a compressor started to report a lower
        // minimum, the size here would no longer lie below it and the row would have to change.
        EXPECT_TRUE(r.belowWidth < minimums[r.codec].first || r.belowHeight < minimums[r.codec].second);
        std::vector<uint8_t> source(size_t(r.belowWidth) * size_t(r.belowHeight) * 4, 0x80);
        std::vector<Encoded> encoded;
        // Any error will do, whether the session is refused at creation or the frame fails later.
        // EncodeFrames returns both through the same result.
        EXPECT_NE(EncodeFrames(r.codec, r.belowWidth, r.belowHeight, source, 1, nullptr, encoded), noErr);
    }
}
} // namespace
