// Writing one video frame of the export: passed-through compressed frames, native samples and frames for
// the compression session, with the conversion into the export's pixel format when the frame needs one.
#include "export/ExportVideo.h"

#include "Loomcraft/PixelFormats.h"
#include "QuickTime/MacMemory.h"
#include "export/ImageDescriptions.h"
#include "export/KestrelExport.h"
#include "import/CDVFrame.h"
#include "tarnmediatypes/PixelAspectRatio.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace KestrelServer::Export
{
namespace
{
using BufferRef = Plinth::InterfaceRef<FrameBufferInterface, FrameBufferInterface>;
using RowBytesRef = Plinth::InterfaceRef<FrameRowBytesInterface, FrameRowBytesInterface>;

constexpr double kWideDisplayAspect = 1.15;
constexpr int kDVDisplayMode4x3 = 0;
constexpr int kDVDisplayMode16x9 = 2;
constexpr int32_t kConvertThreads = 4;
constexpr uint16_t kFirstFrameAlpha = 65534;

bool IsPassThroughFormat(const tarnmediatypes::PixelFormat& format)
{
    const char last = char(format.fourcc & 0xFF);
    return last == '@' || last == '_';
}

// A passed-through format names its codec by the codec's last three characters in reverse order (the
// first of them dropped for the marker): 'apcn' comes as 'ncp@'.
bool PassesThroughCodec(const tarnmediatypes::PixelFormat& format, OSType codec)
{
    const uint32_t named = format.fourcc >> 8;
    const uint32_t tail = ((codec & 0xFF) << 16) | (((codec >> 8) & 0xFF) << 8) | ((codec >> 16) & 0xFF);
    return named == tail;
}

bool PassesThroughProRes(const tarnmediatypes::PixelFormat& format)
{
    for (OSType proRes : {FOUR_CHAR_CODE("apch"), FOUR_CHAR_CODE("apcn"), FOUR_CHAR_CODE("apcs"),
                          FOUR_CHAR_CODE("apco"), FOUR_CHAR_CODE("ap4h"), FOUR_CHAR_CODE("ap4x")})
        if (PassesThroughCodec(format, proRes))
            return true;
    return false;
}

OSType PixelBufferFormat(int32_t codecPixelFormat)
{
    switch (codecPixelFormat)
    {
    case 1:
        return k2vuyPixelFormat;
    case 2:
        return kYUVSPixelFormat;
    case 3:
    case 4:
        return k64ARGBPixelFormat;
    case 5:
        return k422YpCbCr10CodecType;
    default:
        return k32ARGBPixelFormat;
    }
}

// Bytes from one row to the next; a frame without pixel rows (an encoded sample) gives its whole size, which
// is what the conversion copies for such a frame.
uint32_t StrideOf(const FW::VideoFrameRef& frame, BufferRef& buffer)
{
    RowBytesRef rows(frame);
    if (rows && rows->GetRowBytes() != 0)
        return rows->GetRowBytes();
    return buffer->GetBufferSize();
}

bool HasRows(const FW::VideoFrameRef& frame)
{
    RowBytesRef rows(frame);
    return rows && rows->GetRowBytes() != 0;
}

// A frame whose pixel rows do not cover `height` rows of `stride` bytes cannot be read as the export's size.
bool CoversRows(uint32_t bufferSize, uint32_t stride, int32_t height)
{
    return height >= 0 && uint64_t(stride) * uint64_t(height) <= uint64_t(bufferSize);
}

// The layout of the compressor's pixel buffers, as the image-conversion library names it. 16-bit buffers
// are made as 16-bit ARGB and put into big-endian order in place.
PM_PixelFormat CompressorFormat(const QTStartExportData& params)
{
    const bool bt709 = ExportIsBT709(params);
    switch (params.mQTPixelFormat)
    {
    case 1:
        return bt709 ? kPMPixelFormat_UYVY_8u_709 : kPMPixelFormat_UYVY_8u_601;
    case 2:
        return bt709 ? kPMPixelFormat_YUYV_8u_709 : kPMPixelFormat_YUYV_8u_601;
    case 3:
    case 4:
        return kPMPixelFormat_ARGB_16u;
    case 5:
        return bt709 ? kPMPixelFormat_V210_709 : kPMPixelFormat_V210_601;
    default:
        return kPMPixelFormat_ARGB_8u;
    }
}

bool IsYCbCrCompressorFormat(int32_t codecPixelFormat)
{
    return codecPixelFormat == 1 || codecPixelFormat == 2 || codecPixelFormat == 5;
}

// The top-down form of an enumerated format; a four-character code as it is.
PM_PixelFormat TopDown(PM_PixelFormat format)
{
    return (format >> 24) == 0 ? (format & ~PM_PixelFormat(2)) : format;
}

// The pixel buffer's hold on the frame whose pixels it wraps.
void ReleaseHeldFrame(void* refCon, const void*)
{
    delete static_cast<FW::VideoFrameRef*>(refCon);
}

void SetNumber(CFMutableDictionaryRef dictionary, CFStringRef key, int32_t value)
{
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &value);
    if (number == nullptr)
        return;
    CFDictionarySetValue(dictionary, key, number);
    CFRelease(number);
}
} // namespace

bool ExportIsBT709(const QTStartExportData& params)
{
    return (params.mPMPixelFormat & 0x601) == 0x201 || params.mFramewellHeight > 576;
}

void AttachExportMatrix(CVPixelBufferRef buffer, const QTStartExportData& params)
{
    // The buffer's pixels were put into the export's matrix (CompressVideoFrame); the tag says which.
    if (!params.mUsingYUVPixelFormat && !IsYCbCrCompressorFormat(params.mQTPixelFormat))
        return;
    CVBufferSetAttachment(buffer, CFSTR("CVImageBufferYCbCrMatrix"),
                          ExportIsBT709(params) ? CFSTR("CVImageBufferYCbCrMatrix_ITU_R_709_2")
                                                : CFSTR("CVImageBufferYCbCrMatrix_ITU_R_601_4"),
                          kCVAttachmentMode_ShouldPropagate);
}

void ConvertDeepFrameToB64A(FW::VideoFrameRef frame, bool firstFrameAlpha, bool keepFirstWord)
{
    if (!frame)
        return;
    const tarnmediatypes::PixelFormat format = frame->GetPixelFormat();
    if (format != LC::kPixelFormat_ARGB_4444_16u && format != tarnmediatypes::kPixelFormat_PRGB_4444_15u)
        return;
    const LC::FrameBounds bounds = frame->GetBounds();
    const int32_t width = bounds.right - bounds.left;
    const int32_t height = bounds.bottom - bounds.top;
    RowBytesRef rows(frame);
    BufferRef buffer(frame);
    const uint32_t stride = rows->GetRowBytes();
    uint8_t* data = buffer->GetBuffer();
    if (width <= 0 || height <= 0 || data == nullptr || uint64_t(width) * 8 > stride ||
        uint64_t(stride) * uint64_t(height - 1) + uint64_t(width) * 8 > buffer->GetBufferSize())
        return;

    // 'AR16' already holds the whole 16-bit range; the premultiplied 15-bit form is scaled up to it.
    const bool fifteenBit = format == tarnmediatypes::kPixelFormat_PRGB_4444_15u;
    const uint16_t opaque = fifteenBit ? 0x8000 : 0xFFFF;
    bool sawTransparent = false;
    for (int32_t y = 0; y < height; ++y)
    {
        uint8_t* pixel = data + size_t(y) * stride;
        for (int32_t x = 0; x < width; ++x, pixel += 8)
        {
            for (int c = 0; c < 4; ++c)
            {
                uint16_t value;
                std::memcpy(&value, pixel + 2 * c, 2);
                if (c == 0 && value < opaque)
                    sawTransparent = true;
                const uint16_t out =
                    fifteenBit ? uint16_t(std::min((float(value) + 0.5f) * 65535.0f / 32768.0f, 65535.0f))
                               : value;
                if (c == 0 && keepFirstWord)
                    std::memcpy(pixel, &out, 2);
                else
                {
                    pixel[2 * c] = uint8_t(out >> 8);
                    pixel[2 * c + 1] = uint8_t(out);
                }
            }
        }
    }
    // An all-opaque first frame would make the codec drop its alpha channel for the whole movie.
    if (firstFrameAlpha && !sawTransparent)
    {
        if (keepFirstWord)
            std::memcpy(data, &kFirstFrameAlpha, 2);
        else
        {
            data[0] = uint8_t(kFirstFrameAlpha >> 8);
            data[1] = uint8_t(kFirstFrameAlpha);
        }
    }
}

void MarkDVFrameAspect(uint8_t* data, uint32_t size, OSType codec, int32_t pixelAspectNum,
                       int32_t pixelAspectDen)
{
    if (data == nullptr || !IsDVCodec(codec))
        return;
    CDVFrame dv(data, size);
    const double aspect = double(pixelAspectNum) / double(pixelAspectDen);
    dv.SetDisplayMode(aspect >= kWideDisplayAspect ? kDVDisplayMode16x9 : kDVDisplayMode4x3);
}

int32_t KestrelExport::EncodeFrame(FW::VideoFrameRef frame, uint32_t frameNumber, uint32_t multiplier)
{
    const OSType format = PixelBufferFormat(mParams.mQTPixelFormat);
    RowBytesRef rows(frame);
    BufferRef buffer(frame);
    const uint32_t stride = rows->GetRowBytes();
    uint8_t* data = buffer->GetBuffer();
    if (!CoversRows(buffer->GetBufferSize(), stride, mParams.mFramewellHeight))
        return 1;

    // No copy here: the buffer holds the frame until the session has taken the pixels into a picture of its
    // own (on its conversion threads, while the encoder takes the frames before), and lets it go then,
    // whenever the encoder emits.
    auto* held = new (std::nothrow) FW::VideoFrameRef(frame);
    if (held == nullptr)
        return 1;
    CVPixelBufferRef pixelBuffer = nullptr;
    if (CVPixelBufferCreateWithBytes(nullptr, size_t(mParams.mFramewellWidth),
                                     size_t(mParams.mFramewellHeight), format, data, stride, ReleaseHeldFrame,
                                     held, nullptr, &pixelBuffer) != kCVReturnSuccess ||
        pixelBuffer == nullptr)
    {
        delete held;
        return 1;
    }

    const tarnmediatypes::PixelAspectRatio aspect(uint32_t(mParams.mPixelAspectNum),
                                                  uint32_t(mParams.mPixelAspectDen));
    CFMutableDictionaryRef spacing = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
    if (spacing != nullptr)
    {
        SetNumber(spacing, CFSTR("HorizontalSpacing"), int32_t(aspect.GetNumerator()));
        SetNumber(spacing, CFSTR("VerticalSpacing"), int32_t(aspect.GetDenominator()));
        CVBufferSetAttachment(pixelBuffer, CFSTR("CVPixelAspectRatio"), spacing,
                              kCVAttachmentMode_ShouldPropagate);
        CFRelease(spacing);
    }
    AttachExportMatrix(pixelBuffer, mParams);
    if (!mLegacyGamma && mGammaRule.mCVBufferTag != 0.0f)
    {
        const float gamma = mGammaRule.mCVBufferTag;
        CFNumberRef number = CFNumberCreate(nullptr, kCFNumberFloatType, &gamma);
        if (number != nullptr)
        {
            CVBufferSetAttachment(pixelBuffer, CFSTR("CVImageBufferGammaLevel"), number,
                                  kCVAttachmentMode_ShouldPropagate);
            CFRelease(number);
        }
    }

    const TimeValue64 displayTime = TimeValue64(frameNumber * uint32_t(mParams.mQTVideoSampleSize));
    const TimeValue64 displayDuration = TimeValue64(mParams.mQTVideoSampleSize) * TimeValue64(multiplier);
    ICMCompressionFrameOptionsRef options = nullptr;
    ICMCompressionFrameOptionsCreate(nullptr, mCompressionSession, &options);
    const OSStatus err = ICMCompressionSessionEncodeFrame(
        mCompressionSession, pixelBuffer, displayTime, displayDuration,
        kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid, options, nullptr,
        nullptr);
    if (options != nullptr)
        ICMCompressionFrameOptionsRelease(options);
    CVPixelBufferRelease(pixelBuffer);
    return err != noErr ? 1 : 0;
}

int32_t KestrelExport::CompressVideoFrame(FW::VideoFrameRef frame, uint32_t frameNumber, uint32_t frameCount)
{
    const PM_PixelFormat exportFormat = mParams.mPMPixelFormat;
    const OSType codec = mParams.mVideoCodecFourCC;

    const tarnmediatypes::PixelFormat frameFormat = frame->GetPixelFormat();
    const PM_PixelFormat framePMFormat = FW::BEPixelFormatToPMPixelFormat(frameFormat);
    const bool passThrough = IsPassThroughFormat(frameFormat);
    const bool native = mParams.mUsingKnNativeFormat;
    const bool enumeratedFormat = (exportFormat >> 24) == 0;
    const bool isDV = IsDVCodec(codec);
    const bool forced = !enumeratedFormat && frame->IsSharedBlock() && (isDV || mParams.m24pCompile);
    const bool frameBottomUp = PM_IsOriginBottomLeft(framePMFormat);

    // Native samples are stored top-down in the export's own layout, rows without padding; the compressor
    // reads top-down buffers of its own layout in the export's matrix. A frame in any other layout, row
    // order, matrix or stride is converted first.
    const tarnmediatypes::PixelFormat wantedFormat =
        FW::PMPixelFormatToBEPixelFormat(native ? TopDown(exportFormat) : CompressorFormat(mParams));
    const PM_PixelFormat wanted = FW::BEPixelFormatToPMPixelFormat(wantedFormat);
    const bool otherFormat = framePMFormat != wanted;
    const bool padded =
        native && HasRows(frame) &&
        RowBytesRef(frame)->GetRowBytes() != PM_MinimumRowBytes(wanted, uint32_t(mParams.mFramewellWidth));

    if (!passThrough && (frameBottomUp || otherFormat || padded || forced))
    {
        FW::VideoFrameRef converted;
        const tarnmediatypes::PixelAspectRatio aspect(uint32_t(mParams.mPixelAspectNum),
                                                      uint32_t(mParams.mPixelAspectDen));
        if (FW::CreateVideoFrame(converted, wantedFormat, mParams.mFramewellWidth, mParams.mFramewellHeight,
                                 aspect, false, false) < 0 ||
            !converted)
            return kExportFailed;
        BufferRef source(frame);
        BufferRef target(converted);
        const uint32_t sourceStride = StrideOf(frame, source);
        const uint32_t targetStride = StrideOf(converted, target);
        if (HasRows(frame) && !CoversRows(source->GetBufferSize(), sourceStride, mParams.mFramewellHeight))
            return kExportFailed;
        // A bottom-up frame is read from its last row up.
        const uint8_t* sourceData = source->GetBuffer();
        ptrdiff_t sourceRowBytes = ptrdiff_t(sourceStride);
        if (frameBottomUp && mParams.mFramewellHeight > 0)
        {
            sourceData += ptrdiff_t(mParams.mFramewellHeight - 1) * sourceRowBytes;
            sourceRowBytes = -sourceRowBytes;
        }
        if (PM_Convert(sourceData, sourceRowBytes, framePMFormat, target->GetBuffer(),
                       ptrdiff_t(targetStride), wanted, mParams.mFramewellWidth, mParams.mFramewellHeight,
                       kConvertThreads) != kPM_NoError)
            return kExportFailed;
        frame = converted;
    }

    uint32_t count = std::max<uint32_t>(frameCount, 1);
    uint32_t multiplier = 1;
    if (mParams.mExpandStills && count > 1)
    {
        multiplier = count; // one sample lasting all the frames
        count = 1;
    }

    int32_t cancelled = mCancelRequested.load();
    BufferRef buffer(frame);
    uint8_t* data = buffer->GetBuffer();
    const uint32_t dataSize = buffer->GetBufferSize();
    const TimeValue64 sampleDuration = TimeValue64(mParams.mQTVideoSampleSize) * TimeValue64(multiplier);

    int32_t result = kExportOK;
    ImageDescriptionHandle embedded = nullptr;
    const ImageDescriptionHandle decoderDescriptionBefore = mDecompressionDescription;

    const auto writeNative = [&](uint8_t* sample, uint32_t sampleSize, ImageDescriptionHandle description)
    {
        MarkDVFrameAspect(sample, sampleSize, codec, mParams.mPixelAspectNum, mParams.mPixelAspectDen);
        for (uint32_t i = 0; i < count; ++i)
        {
            cancelled = mCancelRequested.load();
            if (cancelled != 0)
                continue;
            const int32_t r = WriteDVFrame(sample, sampleSize, 0, sampleDuration, description, 0);
            if (r != kExportOK)
                return r;
            mFrameCounter.fetch_add(int32_t(multiplier));
        }
        return kExportOK;
    };

    // A ProRes sample comes bare: stored only in a track of its own codec, as any other codec's sample
    // would be stored under a description that does not describe it.
    if (passThrough && IsProResCodec(codec) != PassesThroughProRes(frameFormat))
        return kExportFailed;
    if (passThrough && IsProResCodec(codec) && !PassesThroughCodec(frameFormat, codec))
        return kExportFailed;
    if (passThrough && IsProResCodec(codec))
        result = writeNative(data, dataSize, mVideoDescription);
    else if (passThrough)
    {
        // The sample follows the description it was made with.
        int32_t descriptionSize = 0;
        if (data != nullptr && dataSize >= sizeof(int32_t))
            std::memcpy(&descriptionSize, data, sizeof(int32_t));
        if (descriptionSize < int32_t(kImageDescriptionStoredSize) || uint32_t(descriptionSize) > dataSize)
            return kExportFailed;
        embedded = reinterpret_cast<ImageDescriptionHandle>(NewHandle(descriptionSize));
        if (embedded == nullptr)
            return kExportFailed;
        BlockMoveData(data, *reinterpret_cast<Handle>(embedded), descriptionSize);
        uint8_t* sample = data + descriptionSize;
        const uint32_t sampleSize = dataSize - uint32_t(descriptionSize);
        // Samples of the export's own codec are stored as they are, with the description they came with;
        // a native export has no compressor to take anything else.
        if (SameImageDescription(mVideoDescription, embedded) || OSType((*embedded)->cType) == codec)
            result = writeNative(sample, sampleSize, embedded);
        else if (mCompressionSession == nullptr ||
                 DecodeAndReencode(sample, sampleSize, embedded, uint32_t(mFrameCounter.load())) != kExportOK)
            result = kExportFailed;
        else
            mFrameCounter.fetch_add(int32_t(multiplier)); // decoded once, whatever the count
    }
    else if (mParams.mUsingKnNativeFormat)
        result = writeNative(data, dataSize, mVideoDescription);
    else
    {
        if (frame->GetPixelFormat() == LC::kPixelFormat_ARGB_4444_16u &&
            PixelBufferFormat(mParams.mQTPixelFormat) == k64ARGBPixelFormat)
            ConvertDeepFrameToB64A(frame,
                                   int64_t(frameNumber) == int64_t(mStartFrame) &&
                                       codec == FOUR_CHAR_CODE("ap4h") && mParams.mQTPixelFormat == 4,
                                   false);
        for (uint32_t i = 0; i < count; ++i)
        {
            cancelled = mCancelRequested.load();
            if (cancelled != 0)
                continue;
            // Frames are written one after another as they come, whatever numbers they carry (as native
            // samples are): the encoder is given the frame's place in the track, so that a repeated or
            // out-of-order number never gives it a time stamp it already has or one out of order.
            if (EncodeFrame(frame, uint32_t(mFrameCounter.load()), multiplier) != 0)
            {
                result = kExportFailed;
                break;
            }
            mFrameCounter.fetch_add(int32_t(multiplier));
            if (mResultCode != kExportOK)
            {
                result = mResultCode;
                break;
            }
        }
    }

    // The decoder keeps the description it was made for; the one it replaced, or an unused copy, goes.
    if (mDecompressionDescription != decoderDescriptionBefore && decoderDescriptionBefore != nullptr &&
        decoderDescriptionBefore != embedded)
        DisposeHandle(reinterpret_cast<Handle>(decoderDescriptionBefore));
    if (embedded != nullptr && mDecompressionDescription != embedded)
        DisposeHandle(reinterpret_cast<Handle>(embedded));

    if (result == kExportOK && cancelled == 0 && mParams.mExportAudio)
    {
        WritePendingAudio(false);
        if (mResultCode != kExportOK)
            result = mResultCode;
    }
    return result;
}
} // namespace KestrelServer::Export
