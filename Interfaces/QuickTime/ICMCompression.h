#pragma once
// Image Compression Manager sessions: compression sessions that turn pixel buffers into encoded frames,
// their options and frame options, and decompression sessions that turn samples back into pixel buffers;
// plus the CoreVideo pixel buffers and attachments they exchange.
#include "QuickTime/CoreFoundation.h"
#include "QuickTime/ImageCompression.h"
#include "QuickTime/MovieToolbox.h"

#include <cstddef>
#include <cstdint>

struct ICMCompressionSessionRecord;
struct ICMCompressionSessionOptionsRecord;
struct ICMCompressionFrameOptionsRecord;
struct ICMEncodedFrameRecord;
struct ICMDecompressionSessionRecord;
struct CVBufferRecord;
using ICMCompressionSessionRef = ICMCompressionSessionRecord*;
using ICMCompressionSessionOptionsRef = ICMCompressionSessionOptionsRecord*;
using ICMCompressionFrameOptionsRef = ICMCompressionFrameOptionsRecord*;
using ICMEncodedFrameRef = ICMEncodedFrameRecord*;
using ICMMutableEncodedFrameRef = ICMEncodedFrameRecord*;
using ICMDecompressionSessionRef = ICMDecompressionSessionRecord*;
using CVBufferRef = CVBufferRecord*;
using CVImageBufferRef = CVBufferRecord*;
using CVPixelBufferRef = CVBufferRecord*;

using UInt8 = uint8_t;
using MediaSampleFlags =
    uint32_t; // mediaSampleNotSync (MovieToolbox.h) marks a frame that is not a key frame
using CVReturn = int32_t;

enum : CVReturn
{
    kCVReturnSuccess = 0,
    kCVReturnError = -6660,
    kCVReturnInvalidArgument = -6661,
    kCVReturnAllocationFailed = -6662,
    kCVReturnInvalidPixelFormat = -6680,
    kCVReturnInvalidSize = -6681,
};

// ---- Compression session options

constexpr ComponentPropertyClass kQTPropertyClass_ICMCompressionSessionOptions = FOUR_CHAR_CODE("icso");
// A Handle of compressor settings (as ImageCodecGetSettings makes them).
constexpr ComponentPropertyID kICMCompressionSessionOptionsPropertyID_CompressorSettings =
    FOUR_CHAR_CODE("cost");
// CodecQ, 0 (least) to 1024 (lossless).
constexpr ComponentPropertyID kICMCompressionSessionOptionsPropertyID_Quality = FOUR_CHAR_CODE("qual");
// SInt32 depth of the source (24, or 32 with alpha).
constexpr ComponentPropertyID kICMCompressionSessionOptionsPropertyID_Depth = FOUR_CHAR_CODE("deep");
// A four-character code naming the multi-pass mode; kept, not acted on: encoding is single pass.
constexpr ComponentPropertyID kICMCompressionSessionOptionsPropertyID_MACS = FOUR_CHAR_CODE("macs");
// Two UInt32 in this machine's order: horizontal spacing, vertical spacing. Also becomes the encoded
// descriptions' 'pasp' extension.
constexpr ComponentPropertyID kICMCompressionSessionOptionsPropertyID_PixelAspectRatio =
    FOUR_CHAR_CODE("pasp");
// SInt32 bytes per second.
constexpr ComponentPropertyID kICMCompressionSessionOptionsPropertyID_AverageDataRate =
    FOUR_CHAR_CODE("aver");
// SInt64 length of one frame in the session's time scale: the unit the encoder counts its time stamps in, so
// that a frame shown for several frames' time (a held still) lasts several units. Without it the first
// frame's display duration is the unit.
constexpr ComponentPropertyID kICMCompressionSessionOptionsPropertyID_FrameDuration = FOUR_CHAR_CODE("fdur");

enum : UInt32
{
    kICMValidTime_DisplayTimeStampIsValid = 1,
    kICMValidTime_DisplayDurationIsValid = 2,
};

// Where a compression session hands its encoded frames; called synchronously from EncodeFrame and
// CompleteFrames. The frame is valid only during the call.
struct ICMEncodedFrameOutputRecord
{
    OSStatus (*encodedFrameOutputCallback)(void* refCon, ICMCompressionSessionRef session, OSStatus error,
                                           ICMEncodedFrameRef frame, void* reserved) = nullptr;
    void* encodedFrameOutputRefCon = nullptr;
    void* frameDataAllocator = nullptr;
};

OSStatus ICMCompressionSessionOptionsCreate(CFAllocatorRef allocator,
                                            ICMCompressionSessionOptionsRef* options);
void ICMCompressionSessionOptionsRelease(ICMCompressionSessionOptionsRef options);
OSStatus ICMCompressionSessionOptionsSetAllowTemporalCompression(ICMCompressionSessionOptionsRef options,
                                                                 Boolean allowTemporalCompression);
OSStatus ICMCompressionSessionOptionsSetAllowFrameReordering(ICMCompressionSessionOptionsRef options,
                                                             Boolean allowFrameReordering);
OSStatus ICMCompressionSessionOptionsSetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options,
                                                            int32_t maxKeyFrameInterval);
OSStatus ICMCompressionSessionOptionsSetDurationsNeeded(ICMCompressionSessionOptionsRef options,
                                                        Boolean decodeDurationsNeeded);
// How many frames the encoder may hold before it hands one out; negative counts are refused. 0 makes every
// picture on the caller's thread and codes it before EncodeFrame returns, on slice threads rather than frame
// threads (JPEG on one thread): a session that codes one frame does it at once. Encoders with threads and
// look-ahead of their own (H.264) keep them, and their delay.
OSStatus ICMCompressionSessionOptionsSetMaxFrameDelayCount(ICMCompressionSessionOptionsRef options,
                                                           int32_t maxFrameDelayCount);
OSStatus ICMCompressionSessionOptionsSetProperty(ICMCompressionSessionOptionsRef options,
                                                 ComponentPropertyClass inPropClass,
                                                 ComponentPropertyID inPropID, ByteCount inPropValueSize,
                                                 const void* inPropValueAddress);

// ---- Compression sessions

// `width` x `height` is the size of the pixel buffers the session is given. A DV codec codes its system's
// size: DVCPRO HD buffers of the size shown (1280 x 720, 1920 x 1080) are scaled to the narrower coded size,
// which the descriptions give, with the coded pixels' spacing; a size the system does not take is refused at
// the first frame.
OSStatus ICMCompressionSessionCreate(CFAllocatorRef allocator, int32_t width, int32_t height, CodecType cType,
                                     TimeScale timescale, ICMCompressionSessionOptionsRef compressionOptions,
                                     CFDictionaryRef sourcePixelBufferAttributes,
                                     const ICMEncodedFrameOutputRecord* encodedFrameOutputRecord,
                                     ICMCompressionSessionRef* compressionSessionOut);
OSStatus ICMCompressionSessionEncodeFrame(ICMCompressionSessionRef session, CVPixelBufferRef pixelBuffer,
                                          TimeValue64 displayTimeStamp, TimeValue64 displayDuration,
                                          UInt32 validTimeFlags, ICMCompressionFrameOptionsRef frameOptions,
                                          void* sourceTrackingCallback, void* sourceFrameRefCon);
// Drains the encoder: with completeAllFrames every pending frame is emitted.
OSStatus ICMCompressionSessionCompleteFrames(ICMCompressionSessionRef session, Boolean completeAllFrames,
                                             TimeValue64 completeUntilDisplayTimeStamp,
                                             TimeValue64 nextDisplayTimeStamp);
void ICMCompressionSessionRelease(ICMCompressionSessionRef session);

OSStatus ICMCompressionFrameOptionsCreate(CFAllocatorRef allocator, ICMCompressionSessionRef session,
                                          ICMCompressionFrameOptionsRef* options);
void ICMCompressionFrameOptionsRelease(ICMCompressionFrameOptionsRef options);

// ---- Encoded frames

// The frame's own description (not a copy: the caller may add extensions to it while the frame lives).
OSStatus ICMEncodedFrameGetImageDescription(ICMEncodedFrameRef frame, ImageDescriptionHandle* imageDescOut);
const UInt8* ICMEncodedFrameGetDataPtr(ICMEncodedFrameRef frame);
ByteCount ICMEncodedFrameGetDataSize(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDecodeDuration(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDisplayOffset(ICMEncodedFrameRef frame);
MediaSampleFlags ICMEncodedFrameGetMediaSampleFlags(ICMEncodedFrameRef frame);

// ---- Decompression sessions

enum : UInt32
{
    kICMDecompressionTracking_ReleaseSourceData = 1u << 0,
    kICMDecompressionTracking_FrameDecoded = 1u << 2,
    kICMDecompressionTracking_EmittingFrame = 1u << 4,
};

struct ICMDecompressionTrackingCallbackRecord
{
    void (*decompressionTrackingCallback)(void* decompressionTrackingRefCon, OSStatus result,
                                          UInt32 decompressionTrackingFlags, CVPixelBufferRef pixelBuffer,
                                          TimeValue64 displayTime, TimeValue64 displayDuration,
                                          UInt32 validTimeFlags, void* reserved,
                                          void* sourceFrameRefCon) = nullptr;
    void* decompressionTrackingRefCon = nullptr;
};

struct ICMFrameTimeRecord
{
    int64_t value = 0;
    TimeScale scale = 0;
    void* base = nullptr;
    int64_t duration = 0;
    Fixed rate = 0;
    UInt32 recordSize = 0;
    int32_t frameNumber = 0;
    UInt32 flags = 0;
    int64_t displayOffset = 0;
};
static_assert(sizeof(ICMFrameTimeRecord) == 56, "ICMFrameTimeRecord is 56 bytes");

OSStatus ICMDecompressionSessionCreate(CFAllocatorRef allocator, ImageDescriptionHandle desc,
                                       void* decompressionSessionOptions,
                                       CFDictionaryRef destinationPixelBufferAttributes,
                                       const ICMDecompressionTrackingCallbackRecord* trackingCallbackRecord,
                                       ICMDecompressionSessionRef* decompressionSessionOut);
// Decodes one sample; every picture it completes goes to the tracking callback before this returns.
OSStatus ICMDecompressionSessionDecodeFrame(ICMDecompressionSessionRef session, const UInt8* data,
                                            ByteCount dataSize, void* frameOptions,
                                            const ICMFrameTimeRecord* frameTime, void* sourceFrameRefCon);
// Emits every picture the decoder still holds.
OSStatus ICMDecompressionSessionFlush(ICMDecompressionSessionRef session);
void ICMDecompressionSessionRelease(ICMDecompressionSessionRef session);

// ---- CoreVideo pixel buffers

constexpr OSType k32ARGBPixelFormat = 0x00000020;
constexpr OSType k2vuyPixelFormat = FOUR_CHAR_CODE("2vuy");
constexpr OSType kYUVSPixelFormat = FOUR_CHAR_CODE("yuvs");
constexpr OSType k64ARGBPixelFormat = FOUR_CHAR_CODE("b64a");
constexpr OSType k422YpCbCr10CodecType = FOUR_CHAR_CODE("v210");

// A buffer of its own memory (rows padded to 16 bytes; 'v210' rows to 128).
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut);
// A buffer over the caller's bytes (no copy); releaseCallback(releaseRefCon, baseAddress) runs when the
// last reference goes.
CVReturn CVPixelBufferCreateWithBytes(CFAllocatorRef allocator, size_t width, size_t height,
                                      OSType pixelFormatType, void* baseAddress, size_t bytesPerRow,
                                      void (*releaseCallback)(void* releaseRefCon, const void* baseAddress),
                                      void* releaseRefCon, CFDictionaryRef pixelBufferAttributes,
                                      CVPixelBufferRef* pixelBufferOut);
void CVPixelBufferRelease(CVPixelBufferRef pixelBuffer);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer);

enum : UInt32
{
    kCVAttachmentMode_ShouldNotPropagate = 0,
    kCVAttachmentMode_ShouldPropagate = 1,
};
// The buffer retains the value; setting null removes the key.
void CVBufferSetAttachment(CVBufferRef buffer, CFStringRef key, CFTypeRef value, UInt32 attachmentMode);
// Not retained for the caller; null when absent.
CFTypeRef CVBufferGetAttachment(CVBufferRef buffer, CFStringRef key, UInt32* attachmentMode);

// ---- Image description extensions (writing; GetImageDescriptionExtension reads them)

// Appends the handle's bytes as an atom of type idType and grows idSize.
OSErr AddImageDescriptionExtension(ImageDescriptionHandle desc, Handle extension, long idType);
// Removes the index-th (1-based) extension of type idType; idType 0 counts every type.
OSErr RemoveImageDescriptionExtension(ImageDescriptionHandle desc, long idType, long index);
// The next extension type after *idType in the order they appear (0 starts); 0 when there is none more.
OSErr GetNextImageDescriptionExtensionType(ImageDescriptionHandle desc, long* idType);
