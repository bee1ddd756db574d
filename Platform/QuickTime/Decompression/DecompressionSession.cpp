// Image decompression sessions over libavcodec: a decoder made from an image description (its codec type
// and setup extensions), fed one sample at a time. Each picture the decoder completes goes to the tracking
// callback in a new pixel buffer before DecodeFrame (or Flush) returns. The display time reported is the
// frame number of the sample's frame time record (the sample's own when it was decoded out of order), with
// a duration of one frame; both are marked valid.
#include "MovieFile/ElementaryStreams.h"
#include "Core/PixelBufferRecord.h"

#include "Core/CodecTable.h"
#include "Core/LiveObjects.h"
#include "QuickTime/ImageDecompression.h"
#include "QuickTime/MacMemory.h"

// Turns compressed or raw samples into pixel buffers and hands them to a callback. Create checks
// the description, settles the output format and either notes a raw layout or opens a decoder.
// DecodeFrame then takes one of two paths: a raw sample is converted through a staging frame,
// while any other goes to the decoder as a packet and DrainDecoder collects what comes out; both
// end in Emit. Flush draws out the pictures the decoder still holds, so it belongs before Release
// when they are wanted. A session's packet and picture are reused from call to call.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

struct ICMDecompressionSessionRecord
{
    ICMDecompressionTrackingCallbackRecord tracking;
    OSType destinationFormat = k32ARGBPixelFormat;
    int32_t width = 0;
    int32_t height = 0;
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* picture = nullptr;
    // Uncompressed samples are pixel-buffer layouts already: they are converted without a decoder.
    OSType rawFormat = 0;

    // Copes with a half-built session: these free functions accept null pointers, so an early
    // return in Create can drop it at any stage. ctx stays null for raw samples.
    ~ICMDecompressionSessionRecord()
    {
        avcodec_free_context(&ctx);
        av_packet_free(&packet);
        av_frame_free(&picture);
    }
};

namespace
{
constexpr OSType Code(const char (&t)[5])
{
    return FOUR_CHAR_CODE(t);
}

// The codec's setup bytes from the description's extensions.
std::vector<uint8_t> SetupBytes(ImageDescriptionHandle desc)
{
    // The first of these found wins, and its payload is used unchanged as the decoder's setup
    // data.
    for (OSType type : {Code("avcC"), Code("hvcC"), Code("glbl")})
    {
        Handle extension = nullptr;
        if (GetImageDescriptionExtension(desc, &extension, long(type), 1) == noErr && extension)
        {
            std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(*extension),
                                       reinterpret_cast<uint8_t*>(*extension) + GetHandleSize(extension));
            DisposeHandle(extension);
            return bytes;
        }
    }
    // An esds extension wraps the setup bytes in MPEG-4 descriptors, so they are extracted rather
    // than passed on whole.
    Handle extension = nullptr;
    if (GetImageDescriptionExtension(desc, &extension, long(Code("esds")), 1) == noErr && extension)
    {
        std::vector<uint8_t> esds(reinterpret_cast<uint8_t*>(*extension),
                                  reinterpret_cast<uint8_t*>(*extension) + GetHandleSize(extension));
        DisposeHandle(extension);
        return QTLayer::DecoderSpecificInfo(esds);
    }
    return {};
}

// A frame marked with none of these colour spaces is judged by its height: 576 lines count as
// BT.601, 720 as BT.709.
QTLayer::YCbCrMatrix MatrixOf(const AVFrame* frame, int32_t height)
{
    if (frame->colorspace == AVCOL_SPC_BT709)
        return QTLayer::YCbCrMatrix::BT709;
    if (frame->colorspace == AVCOL_SPC_SMPTE170M || frame->colorspace == AVCOL_SPC_BT470BG)
        return QTLayer::YCbCrMatrix::BT601;
    return height > 576 ? QTLayer::YCbCrMatrix::BT709 : QTLayer::YCbCrMatrix::BT601;
}

// The buffer takes its size from the frame, not from the session's description. The reference made
// here is dropped once the callback returns, so a callback that keeps the picture must retain it.
// It must not release the session, which is still in use afterwards.
OSStatus Emit(ICMDecompressionSessionRecord& s, const AVFrame* frame, int64_t displayTime)
{
    CVPixelBufferRef buffer = nullptr;
    if (CVPixelBufferCreate(nullptr, size_t(frame->width), size_t(frame->height), s.destinationFormat,
                            nullptr, &buffer) != kCVReturnSuccess)
        return memFullErr;
    if (!QTLayer::FrameToPixelBuffer(frame, *buffer, MatrixOf(frame, frame->height)))
    {
        CVPixelBufferRelease(buffer);
        return codecErr;
    }
    if (s.tracking.decompressionTrackingCallback)
        s.tracking.decompressionTrackingCallback(
            s.tracking.decompressionTrackingRefCon, noErr,
            kICMDecompressionTracking_EmittingFrame | kICMDecompressionTracking_FrameDecoded, buffer,
            displayTime, 1, kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid,
            nullptr, nullptr);
    CVPixelBufferRelease(buffer);
    return noErr;
}

// Takes pictures until the decoder wants more input or has reached its end, as one sample may
// complete none or several. Emptying it this way also leaves it ready to accept the next packet.
OSStatus DrainDecoder(ICMDecompressionSessionRecord& s)
{
    for (;;)
    {
        int got = avcodec_receive_frame(s.ctx, s.picture);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            return noErr;
        if (got < 0)
            return codecErr;
        int64_t time = s.picture->best_effort_timestamp != AV_NOPTS_VALUE ? s.picture->best_effort_timestamp
                                                                          : s.picture->pts;
        OSStatus emitted = Emit(s, s.picture, time == AV_NOPTS_VALUE ? 0 : time);
        // Let go before the result is looked at, so a failed Emit does not leave the picture's
        // memory held.
        av_frame_unref(s.picture);
        if (emitted != noErr)
            return emitted;
    }
}

// The raw layouts a sample can be converted from directly, with FFmpeg's name for them where it has one.
struct RawLayout
{
    OSType code;
    AVPixelFormat format; // NONE: the pixel-buffer code itself is the layout
};
// A codec type listed here bypasses the decoder. A new entry also needs its own case where
// DecodeFrame chooses the staging format, since the last branch there takes whatever is left as
// YUYV.
const RawLayout kRawLayouts[] = {
    {Code("2vuy"), AV_PIX_FMT_UYVY422},
    {Code("yuvs"), AV_PIX_FMT_YUYV422},
    {Code("v210"), AV_PIX_FMT_NONE},
    {Code("b64a"), AV_PIX_FMT_NONE},
};
} // namespace

namespace
{
// Each entry point looks its session up here before using it. The list does not own the sessions:
// Release takes one out and deletes it.
QTLayer::LiveObjects<ICMDecompressionSessionRecord> gSessions;
} // namespace

// A failure after the first check leaves null in the out parameter, and the unique_ptr frees
// whatever was built so far. Only a finished session enters gSessions.
OSStatus ICMDecompressionSessionCreate(CFAllocatorRef, ImageDescriptionHandle desc, void*,
                                       CFDictionaryRef destinationPixelBufferAttributes,
                                       const ICMDecompressionTrackingCallbackRecord* trackingCallbackRecord,
                                       ICMDecompressionSessionRef* decompressionSessionOut)
{
    if (!decompressionSessionOut)
        return paramErr;
    *decompressionSessionOut = nullptr;
    // The handle's size is checked before its fields are read, so a short one is refused instead
    // of being read past its end.
    if (!desc || !trackingCallbackRecord ||
        GetHandleSize(reinterpret_cast<Handle>(desc)) < kImageDescriptionStoredSize)
        return paramErr;
    const ImageDescription& d = **desc;
    if (d.width <= 0 || d.height <= 0)
        return paramErr;
    auto session = std::make_unique<ICMDecompressionSessionRecord>();
    session->tracking = *trackingCallbackRecord;
    session->width = d.width;
    session->height = d.height;
    if (destinationPixelBufferAttributes)
    {
        CFTypeRef format = CFDictionaryGetValue(destinationPixelBufferAttributes, CFSTR("PixelFormatType"));
        int32_t code = 0;
        if (format && CFNumberGetValue(static_cast<CFNumberRef>(format), kCFNumberSInt32Type, &code))
        {
            // Zero row bytes means the format has no usable layout. Asking now refuses it at
            // creation rather than at the first picture. Without a readable number the default
            // format stays.
            if (!QTLayer::PixelBufferMinimumRowBytes(OSType(code), 1))
                return paramErr;
            session->destinationFormat = OSType(code);
        }
    }
    session->packet = av_packet_alloc();
    session->picture = av_frame_alloc();
    if (!session->packet || !session->picture)
        return memFullErr;
    for (const RawLayout& raw : kRawLayouts)
        if (raw.code == d.cType)
            session->rawFormat = raw.code;
    if (!session->rawFormat)
    {
        const QTLayer::CodecTableEntry* entry = QTLayer::FindCodecEntry(QTLayer::MediaKind::Video, d.cType);
        const AVCodec* codec = entry ? QTLayer::FindDecoder(*entry) : nullptr;
        if (!codec)
            return noCodecErr;
        AVCodecContext* c = session->ctx = avcodec_alloc_context3(codec);
        if (!c)
            return memFullErr;
        c->width = c->coded_width = d.width;
        c->height = c->coded_height = d.height;
        // FFmpeg's tags hold the first character in the lowest byte, so the four bytes are
        // reversed: 'avc1', 0x61766331, becomes 0x31637661.
        c->codec_tag =
            (d.cType >> 24) | ((d.cType >> 8) & 0xff00) | ((d.cType << 8) & 0xff0000) | (d.cType << 24);
        c->bits_per_coded_sample = d.depth;
        if (entry->rawFormat)
            c->pix_fmt = av_get_pix_fmt(entry->rawFormat);
        std::vector<uint8_t> setup = SetupBytes(desc);
        if (!setup.empty())
        {
            // Allocated with FFmpeg's own allocator because avcodec_free_context frees it. The
            // zeroed padding is required, as decoders may read a little past the end of the data.
            c->extradata = static_cast<uint8_t*>(av_mallocz(setup.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!c->extradata)
                return memFullErr;
            std::memcpy(c->extradata, setup.data(), setup.size());
            c->extradata_size = int(setup.size());
        }
        // Slices only: a frame-threaded decoder would hold pictures back across calls.
        c->thread_count = 0;
        c->thread_type = FF_THREAD_SLICE;
        if (avcodec_open2(c, codec, nullptr) < 0)
            return codecErr;
    }
    *decompressionSessionOut = gSessions.Add(session.release());
    return noErr;
}

OSStatus ICMDecompressionSessionDecodeFrame(ICMDecompressionSessionRef session, const UInt8* data,
                                            ByteCount dataSize, void*, const ICMFrameTimeRecord* frameTime,
                                            void*)
{
    // The upper limit keeps the conversion to int for av_new_packet from overflowing.
    if (!gSessions.Contains(session) || !data || dataSize == 0 || dataSize > ByteCount(INT32_MAX))
        return paramErr;
    int64_t frameNumber = frameTime ? frameTime->frameNumber : 0;
    if (session->rawFormat)
    {
        // Wrap the stored rows; the sample must hold every row.
        size_t rowBytes = QTLayer::PixelBufferMinimumRowBytes(session->rawFormat, size_t(session->width));
        if (dataSize < rowBytes * size_t(session->height))
            return codecBadDataErr;
        CVPixelBufferRef source = nullptr;
        // No copy is made and no release callback given: the wrapper borrows the caller's memory
        // and is released before this call returns.
        if (CVPixelBufferCreateWithBytes(nullptr, size_t(session->width), size_t(session->height),
                                         session->rawFormat, const_cast<UInt8*>(data), rowBytes, nullptr,
                                         nullptr, nullptr, &source) != kCVReturnSuccess)
            return paramErr;
        // Emit takes an AVFrame, so the sample is staged in one. The format keeps the sample's
        // precision: 10-bit 4:2:2 goes to 10-bit planes and 64-bit ARGB to 16 bits a channel.
        AVPixelFormat staging = session->rawFormat == k422YpCbCr10CodecType ? AV_PIX_FMT_YUV422P10LE
                                : session->rawFormat == k64ARGBPixelFormat  ? AV_PIX_FMT_RGBA64BE
                                : session->rawFormat == k2vuyPixelFormat    ? AV_PIX_FMT_UYVY422
                                                                            : AV_PIX_FMT_YUYV422;
        // av_frame_get_buffer works out the planes to allocate from these three fields, so they
        // are set first.
        session->picture->format = staging;
        session->picture->width = session->width;
        session->picture->height = session->height;
        OSStatus result =
            av_frame_get_buffer(session->picture, 0) < 0 ? OSStatus(memFullErr) : OSStatus(noErr);
        if (result == noErr)
        {
            // The same split by height as in MatrixOf, which Emit consults for the way out. Keep
            // the two in step, or a conversion could go in with one matrix and out with the other.
            QTLayer::YCbCrMatrix matrix =
                session->height > 576 ? QTLayer::YCbCrMatrix::BT709 : QTLayer::YCbCrMatrix::BT601;
            result = QTLayer::PixelBufferToFrame(*source, session->picture, matrix) ? OSStatus(noErr)
                                                                                    : OSStatus(codecErr);
            if (result == noErr)
                result = Emit(*session, session->picture, frameNumber);
        }
        // Reached on success and failure alike, so the shared picture is empty again for the next
        // sample.
        av_frame_unref(session->picture);
        CVPixelBufferRelease(source);
        return result;
    }
    if (av_new_packet(session->packet, int(dataSize)) < 0)
        return memFullErr;
    std::memcpy(session->packet->data, data, dataSize);
    // The frame number travels as the timestamp and comes back with its own picture after
    // reordering: samples sent as 0, 3, 1, 2 come out as 0, 1, 2, 3.
    session->packet->pts = frameNumber;
    session->packet->dts = AV_NOPTS_VALUE;
    // The sample's sync state is not known here. Marked as a key frame, a PNG sample is decoded as the
    // whole picture it is rather than as a difference from the one before.
    session->packet->flags |= AV_PKT_FLAG_KEY;
    int sent = avcodec_send_packet(session->ctx, session->packet);
    // The decoder holds its own reference to what it accepted, so the packet can be emptied
    // whatever the answer was.
    av_packet_unref(session->packet);
    if (sent < 0 && sent != AVERROR(EAGAIN))
        return codecErr;
    return DrainDecoder(*session);
}

OSStatus ICMDecompressionSessionFlush(ICMDecompressionSessionRef session)
{
    if (!gSessions.Contains(session))
        return paramErr;
    // Raw samples are emitted within DecodeFrame, so there is nothing held back to draw out.
    if (!session->ctx)
        return noErr;
    // A null packet tells the decoder that no more input follows, which makes it give up its
    // delayed pictures until DrainDecoder meets the end of the stream.
    OSStatus result =
        avcodec_send_packet(session->ctx, nullptr) < 0 ? OSStatus(codecErr) : DrainDecoder(*session);
    // The decoder takes samples again after a flush.
    avcodec_flush_buffers(session->ctx);
    return result;
}

// A null, unknown or already released session is ignored, because only one found in the list is
// deleted. Pictures still inside the decoder are dropped without reaching the callback.
void ICMDecompressionSessionRelease(ICMDecompressionSessionRef session)
{
    if (gSessions.Remove(session))
        delete session;
}
