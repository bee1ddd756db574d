// CoreVideo pixel buffers: their own memory and the caller's, the release callback, and attachments.
#include "QuickTime/ICMCompression.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
TEST(PixelBuffer, MadeBuffersHaveRowsLongEnoughForTheirLayoutPaddedTo16Bytes)
{
    // rowBytes is the length the layout needs, rounded up to 16. ARGB at width 101 needs 404 bytes
    // and gets 416; '2vuy' stores pixels in pairs, so 101 counts as 102, needs 204 and gets 208.
    // The 10-bit 4:2:2 rows come in groups of 48 pixels in 128 bytes: 1280 pixels take 27 groups,
    // which is 3456 bytes.
    struct Case
    {
        OSType format;
        size_t width;
        size_t rowBytes;
    } cases[] = {
        {k32ARGBPixelFormat, 100, 400},   {k32ARGBPixelFormat, 101, 416}, {k2vuyPixelFormat, 101, 208},
        {kYUVSPixelFormat, 720, 1440},    {k64ARGBPixelFormat, 3, 32},    {k422YpCbCr10CodecType, 1280, 3456},
        {k422YpCbCr10CodecType, 48, 128},
    };
    for (const Case& c : cases)
    {
        CVPixelBufferRef buffer = nullptr;
        ASSERT_EQ(CVPixelBufferCreate(nullptr, c.width, 10, c.format, nullptr, &buffer), kCVReturnSuccess);
        EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer), c.rowBytes) << c.width;
        EXPECT_EQ(CVPixelBufferGetWidth(buffer), c.width);
        EXPECT_EQ(CVPixelBufferGetHeight(buffer), 10u);
        EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), c.format);
        ASSERT_NE(CVPixelBufferGetBaseAddress(buffer), nullptr);
        // The whole buffer is writable.
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer))[c.rowBytes * 10 - 1] = 1;
        CVPixelBufferRelease(buffer);
    }
}

TEST(PixelBuffer, UnknownFormatsEmptySizesAndShortRowsAreRefused)
{
    // Starts as a non-null value so that the check below can show that a failed create sets the
    // result to null.
    CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(1);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 10, 10, FOUR_CHAR_CODE("zzzz"), nullptr, &buffer),
              kCVReturnInvalidPixelFormat);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 0, 10, k32ARGBPixelFormat, nullptr, &buffer),
              kCVReturnInvalidSize);
    std::vector<uint8_t> bytes(40 * 10);
    // Eleven ARGB pixels need 44 bytes, four more than the row length given.
    EXPECT_EQ(CVPixelBufferCreateWithBytes(nullptr, 11, 10, k32ARGBPixelFormat, bytes.data(), 40, nullptr,
                                           nullptr, nullptr, &buffer),
              kCVReturnInvalidArgument);
    // Ten pixels fit the 40 bytes exactly, which leaves the null base address as the reason for
    // the refusal.
    EXPECT_EQ(CVPixelBufferCreateWithBytes(nullptr, 10, 10, k32ARGBPixelFormat, nullptr, 40, nullptr, nullptr,
                                           nullptr, &buffer),
              kCVReturnInvalidArgument);
    // Calls on something that is not a buffer answer nothing and do nothing.
    EXPECT_EQ(CVPixelBufferGetWidth(reinterpret_cast<CVPixelBufferRef>(&bytes)), 0u);
    CVPixelBufferRelease(reinterpret_cast<CVPixelBufferRef>(&bytes));
}

// Reaches the callback through its refCon, so the test can count releases without globals.
struct ReleaseLog
{
    int calls = 0;
    const void* address = nullptr;
};

// Only takes notes and frees nothing, because the vector in the test owns the bytes.
void NoteRelease(void* refCon, const void* base)
{
    auto* log = static_cast<ReleaseLog*>(refCon);
    ++log->calls;
    log->address = base;
}

TEST(PixelBuffer, ABufferOverTheCallersBytesUsesThemAndReleasesThemOnceAtTheLastRelease)
{
    // Four rows of 64 bytes. Ten ARGB pixels use 40 of them, so the buffer must keep the caller's
    // longer row and not work out its own.
    std::vector<uint8_t> bytes(64 * 4, 7);
    ReleaseLog log;
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferCreateWithBytes(nullptr, 10, 4, k32ARGBPixelFormat, bytes.data(), 64, NoteRelease,
                                           &log, nullptr, &buffer),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer), bytes.data());
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer), 64u);
    // Creation gave one reference and this adds a second, so the first release below must not run
    // the callback and the second must.
    EXPECT_EQ(CVPixelBufferRetain(buffer), buffer);
    CVPixelBufferRelease(buffer);
    EXPECT_EQ(log.calls, 0);
    CVPixelBufferRelease(buffer);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.address, bytes.data());
    EXPECT_EQ(bytes[0], 7) << "the caller's bytes are not touched";
}

TEST(PixelBufferAttachments, AreRetainedReplacedAndRemovedByKey)
{
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 4, 4, k32ARGBPixelFormat, nullptr, &buffer), kCVReturnSuccess);
    int32_t ten = 10, eleven = 11;
    CFNumberRef h = CFNumberCreate(nullptr, kCFNumberIntType, &ten);
    CVBufferSetAttachment(buffer, CFSTR("Spacing"), h, kCVAttachmentMode_ShouldPropagate);
    CFRelease(h); // the buffer holds its own reference
    // A value unlike the expected mode, so the check below proves that the call wrote it.
    UInt32 mode = 99;
    // The result is borrowed from the buffer, so the test does not release it.
    CFTypeRef got = CVBufferGetAttachment(buffer, CFSTR("Spacing"), &mode);
    int32_t value = 0;
    ASSERT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(got), kCFNumberSInt32Type, &value));
    EXPECT_EQ(value, 10);
    EXPECT_EQ(mode, UInt32(kCVAttachmentMode_ShouldPropagate));

    // A key made at run time finds the attachment set under the constant of the same text.
    const UniChar text[] = {'S', 'p', 'a', 'c', 'i', 'n', 'g'};
    // The 7 is the number of characters; the array has no terminator.
    CFStringRef key = CFStringCreateWithCharacters(nullptr, text, 7);
    CFNumberRef other = CFNumberCreate(nullptr, kCFNumberIntType, &eleven);
    // The key's text is the same, so this replaces both the number and the mode and adds no second
    // entry.
    CVBufferSetAttachment(buffer, key, other, kCVAttachmentMode_ShouldNotPropagate);
    ASSERT_TRUE(
        CFNumberGetValue(static_cast<CFNumberRef>(CVBufferGetAttachment(buffer, CFSTR("Spacing"), &mode)),
                         kCFNumberSInt32Type, &value));
    EXPECT_EQ(value, 11);
    EXPECT_EQ(mode, UInt32(kCVAttachmentMode_ShouldNotPropagate));

    // A null value removes the attachment, again found by the key's text, and the lookup by the
    // constant then gives null.
    CVBufferSetAttachment(buffer, key, nullptr, 0);
    EXPECT_EQ(CVBufferGetAttachment(buffer, CFSTR("Spacing"), nullptr), nullptr);
    EXPECT_EQ(CVBufferGetAttachment(buffer, CFSTR("Other"), nullptr), nullptr);
    // The test still holds the references it got from the two create calls, whatever the buffer
    // has let go of.
    CFRelease(other);
    CFRelease(key);
    CVPixelBufferRelease(buffer);
}
} // namespace
