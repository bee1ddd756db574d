// CoreVideo pixel buffers: their memory (own or the caller's), attachments, and the pixel moves between
// them and FFmpeg pictures. '32 ARGB', '2vuy' and 'yuvs' are FFmpeg layouts as they are; 'b64a' (big-endian
// 16-bit ARGB) goes through FFmpeg's big-endian RGBA with the words reordered; 'v210' is unpacked into
// 10-bit planar 4:2:2 and packed back by hand.
#include "Core/PixelBufferRecord.h"

#include "Core/CoreFoundationObjects.h"

// Keeps a set of live pixel buffer records and converts their pixels to and from FFmpeg pictures.
// The public buffer calls look their argument up in that set before touching the record, so a
// pointer that is not in it yields null, zero or no action. Conversions between formats go through
// Scale, which takes its scaler from a cache held per thread; 'b64a' and 'v210' also pass through
// a staging frame on the way. A buffer starts with one reference, and the release that drops the
// last one takes it out of the set, lets go of its attachments, runs the owner's callback if there
// is one and deletes the record.
extern "C"
{
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace
{
// Guards gBuffers alone, not the fields of the records in it. It is not recursive, so nothing that
// can call back into this layer may run while it is held.
std::mutex gBuffersMutex;
std::unordered_set<const CVBufferRecord*> gBuffers;

// The FFmpeg layout a buffer's rows are handed to swscale in, after any repacking.
AVPixelFormat ScalerFormat(OSType format)
{
    switch (format)
    {
    case k32ARGBPixelFormat:
        return AV_PIX_FMT_ARGB;
    case k2vuyPixelFormat:
        return AV_PIX_FMT_UYVY422;
    case kYUVSPixelFormat:
        return AV_PIX_FMT_YUYV422;
    // This layout and the planar one below describe the staging frame, not the buffer's own bytes,
    // so PixelBufferToFrame must repack before scaling and FrameToPixelBuffer after it.
    case k64ARGBPixelFormat:
        return AV_PIX_FMT_RGBA64BE;
    case k422YpCbCr10CodecType:
        return AV_PIX_FMT_YUV422P10LE;
    // Callers test for AV_PIX_FMT_NONE to refuse a format before any frame is made.
    default:
        return AV_PIX_FMT_NONE;
    }
}

// An unknown format has no descriptor and counts as not Y'CbCr. The component test also leaves out
// gray layouts, which carry no RGB flag but have no chroma either.
bool IsYCbCr(AVPixelFormat format)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    return d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components >= 3;
}

// Built byte by byte, so the result does not depend on the host's byte order or on the alignment
// of p.
uint32_t LE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void PutLE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// 'v210': each 16 bytes hold six pixels as Cb Y Cr | Y Cb Y | Cr Y Cb | Y Cr Y, 10 bits each, low first.
void UnpackV210(const uint8_t* src, size_t rowBytes, size_t width, size_t height, AVFrame* out)
{
    // A width of 7 shows the bounds: block 0 yields six luma and three chroma pairs, block 1
    // yields only Y[6], U[3] and V[3], and the loop ends with luma at 7 and chroma at (7 + 1) / 2
    // = 4.
    for (size_t y = 0; y < height; ++y)
    {
        const uint8_t* row = src + y * rowBytes;
        auto* Y = reinterpret_cast<uint16_t*>(out->data[0] + y * size_t(out->linesize[0]));
        auto* U = reinterpret_cast<uint16_t*>(out->data[1] + y * size_t(out->linesize[1]));
        auto* V = reinterpret_cast<uint16_t*>(out->data[2] + y * size_t(out->linesize[2]));
        size_t luma = 0, chroma = 0;
        for (size_t block = 0; luma < width; ++block)
        {
            // The twelve samples of one block in stream order; the tables below pick luma from the
            // odd places and chroma from the even ones.
            uint16_t s[12];
            for (int w = 0; w < 4; ++w)
            {
                uint32_t word = LE32(row + block * 16 + size_t(w) * 4);
                s[w * 3] = uint16_t(word & 0x3ff);
                s[w * 3 + 1] = uint16_t((word >> 10) & 0x3ff);
                s[w * 3 + 2] = uint16_t((word >> 20) & 0x3ff);
            }
            // Sample order in the block: U0 Y0 V0 Y1 U1 Y2 V1 Y3 U2 Y4 V2 Y5.
            const int yAt[6] = {1, 3, 5, 7, 9, 11};
            const int uAt[3] = {0, 4, 8};
            const int vAt[3] = {2, 6, 10};
            for (int i = 0; i < 6 && luma < width; ++i)
                Y[luma++] = s[yAt[i]];
            // Chroma has half the luma count, rounded up for an odd width, so it needs its own
            // bound; without it the last block would write past the chroma a row needs.
            for (int i = 0; i < 3 && chroma < (width + 1) / 2; ++i)
            {
                U[chroma] = s[uAt[i]];
                V[chroma++] = s[vAt[i]];
            }
        }
    }
}

// The reverse of UnpackV210. A block is always written whole, so the row must have room for 16
// bytes per started group of six pixels, which PixelBufferMinimumRowBytes provides for.
void PackV210(const AVFrame* in, uint8_t* dst, size_t rowBytes, size_t width, size_t height)
{
    for (size_t y = 0; y < height; ++y)
    {
        uint8_t* row = dst + y * rowBytes;
        // Clears the padding behind the last block, so no old bytes stay in the row.
        std::memset(row, 0, rowBytes);
        auto* Y = reinterpret_cast<const uint16_t*>(in->data[0] + y * size_t(in->linesize[0]));
        auto* U = reinterpret_cast<const uint16_t*>(in->data[1] + y * size_t(in->linesize[1]));
        auto* V = reinterpret_cast<const uint16_t*>(in->data[2] + y * size_t(in->linesize[2]));
        size_t chromaWidth = (width + 1) / 2;
        for (size_t block = 0; block * 6 < width; ++block)
        {
            uint16_t s[12];
            // Past the right edge the last real sample is repeated. With a width of 7, block 1
            // asks for Y[6] to Y[11] and gets Y[6] each time, and its chroma index stays at 3. The
            // mask keeps a sample inside its 10 bits, so the shifts below cannot spill into a
            // neighbour.
            for (int i = 0; i < 6; ++i)
                s[1 + 2 * i] = Y[std::min(width - 1, block * 6 + size_t(i))] & 0x3ff;
            for (int i = 0; i < 3; ++i)
            {
                size_t c = std::min(chromaWidth - 1, block * 3 + size_t(i));
                s[4 * i] = U[c] & 0x3ff;
                s[4 * i + 2] = V[c] & 0x3ff;
            }
            for (int w = 0; w < 4; ++w)
                PutLE32(row + block * 16 + size_t(w) * 4,
                        uint32_t(s[w * 3]) | (uint32_t(s[w * 3 + 1]) << 10) | (uint32_t(s[w * 3 + 2]) << 20));
        }
    }
}

// 'b64a' <-> FFmpeg's big-endian RGBA: the alpha word moves from first to last.
void ARGB64ToRGBA64(const uint8_t* src, size_t srcRowBytes, uint8_t* dst, size_t dstRowBytes, size_t width,
                    size_t height, bool toRGBA)
{
    for (size_t y = 0; y < height; ++y)
    {
        const uint8_t* s = src + y * srcRowBytes;
        uint8_t* d = dst + y * dstRowBytes;
        for (size_t x = 0; x < width; ++x, s += 8, d += 8)
        {
            // Both layouts store 16-bit words high byte first, so moving bytes is enough: A R G B
            // becomes R G B A with toRGBA set, and the other branch undoes it. Source and
            // destination must not overlap.
            if (toRGBA)
            {
                std::memcpy(d, s + 2, 6);
                std::memcpy(d + 6, s, 2);
            }
            else
            {
                std::memcpy(d, s + 6, 2);
                std::memcpy(d + 2, s, 6);
            }
        }
    }
}

// Sets the matrix and the value ranges on a scaler that is already initialised. The current
// details are read first because brightness, contrast and saturation have to be handed back
// unchanged; if they cannot be read, the scaler keeps its defaults.
void SetMatrix(SwsContext* scaler, AVPixelFormat srcFormat, AVPixelFormat dstFormat,
               QTLayer::YCbCrMatrix matrix)
{
    int space = matrix == QTLayer::YCbCrMatrix::BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    const int* coefficients = sws_getCoefficients(space);
    int* inverse = nullptr;
    int* table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(scaler, &inverse, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation) < 0)
        return;
    // Only the Y'CbCr side's matrix matters; RGB ranges are always full.
    srcRange = IsYCbCr(srcFormat) ? 0 : 1;
    // Range 0 is limited (video) range and 1 is full range. Whatever IsYCbCr turns down, gray
    // included, is passed as full.
    dstRange = IsYCbCr(dstFormat) ? 0 : 1;
    // The YUVJ layouts are Y'CbCr with full-range values, so they override the limited range
    // chosen just above.
    if (dstFormat == AV_PIX_FMT_YUVJ420P || dstFormat == AV_PIX_FMT_YUVJ422P ||
        dstFormat == AV_PIX_FMT_YUVJ444P)
        dstRange = 1;
    if (srcFormat == AV_PIX_FMT_YUVJ420P || srcFormat == AV_PIX_FMT_YUVJ422P ||
        srcFormat == AV_PIX_FMT_YUVJ444P)
        srcRange = 1;
    sws_setColorspaceDetails(scaler, coefficients, srcRange, coefficients, dstRange, brightness, contrast,
                             saturation);
}

// The scalers of the last few conversions on this thread: making one costs more than converting a small
// picture, and a session converts every frame the same way.
struct ScalerKey
{
    int width, height;       // the source's
    int dstWidth, dstHeight; // the destination's
    AVPixelFormat src, dst;
    QTLayer::YCbCrMatrix matrix;
    int threads;
    bool operator==(const ScalerKey& o) const
    {
        return width == o.width && height == o.height && dstWidth == o.dstWidth && dstHeight == o.dstHeight &&
               src == o.src && dst == o.dst && matrix == o.matrix && threads == o.threads;
    }
};

// A small list of scalers, most recently used first. The cache owns them: a pointer from Get must
// not be freed by the caller, and it may be gone once later calls to Get on the same thread have
// pushed it out.
class ScalerCache
{
public:
    ~ScalerCache()
    {
        for (auto& entry : mEntries)
            sws_freeContext(entry.second);
    }
    SwsContext* Get(const ScalerKey& key)
    {
        for (auto it = mEntries.begin(); it != mEntries.end(); ++it)
            if (it->first == key)
            {
                // Relinks the found entry at the front without copying it, which keeps the order
                // that decides what is dropped.
                mEntries.splice(mEntries.begin(), mEntries, it);
                return it->second;
            }
        SwsContext* scaler = sws_alloc_context();
        if (!scaler)
            return nullptr;
        // These options have to be in place before sws_init_context, which builds the scaler from
        // them.
        av_opt_set_int(scaler, "srcw", key.width, 0);
        av_opt_set_int(scaler, "srch", key.height, 0);
        av_opt_set_int(scaler, "src_format", key.src, 0);
        av_opt_set_int(scaler, "dstw", key.dstWidth, 0);
        av_opt_set_int(scaler, "dsth", key.dstHeight, 0);
        av_opt_set_int(scaler, "dst_format", key.dst, 0);
        av_opt_set_int(scaler, "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND, 0);
        av_opt_set_int(scaler, "threads", key.threads, 0);
        if (sws_init_context(scaler, nullptr, nullptr) < 0)
        {
            sws_freeContext(scaler);
            return nullptr;
        }
        SetMatrix(scaler, key.src, key.dst, key.matrix);
        mEntries.emplace_front(key, scaler);
        // At most four scalers are kept. A fifth key drops the one at the back, the least recently
        // used; the new entry sits at the front and so is not the one freed.
        if (mEntries.size() > 4)
        {
            sws_freeContext(mEntries.back().second);
            mEntries.pop_back();
        }
        return scaler;
    }

private:
    std::list<std::pair<ScalerKey, SwsContext*>> mEntries;
};

// One cache per thread means lookups need no lock and no scaler is shared between threads that
// convert at the same time. The scalers are freed when the thread ends.
thread_local ScalerCache tScalers;

void LentBuffer(void*, uint8_t*) {}

// A frame over the caller's planes; libswscale writes into a frame only when it has a buffer, so it is lent
// one that frees nothing.
bool WrapPlanes(AVFrame* frame, const uint8_t* const data[4], const int stride[4], AVPixelFormat format,
                int width, int height)
{
    frame->format = format;
    frame->width = width;
    frame->height = height;
    for (int i = 0; i < 4; ++i)
    {
        // The const is cast away only because AVFrame has no read-only planes; for a source frame
        // the pixels are read, not written.
        frame->data[i] = const_cast<uint8_t*>(data[i]);
        frame->linesize[i] = stride[i];
    }
    // The buffer claims a single byte and exists only to be present. Freeing the frame calls
    // LentBuffer, so the caller's pixels survive it.
    frame->buf[0] = av_buffer_create(frame->data[0], 1, LentBuffer, nullptr, 0);
    return frame->buf[0] != nullptr;
}

// libswscale takes the chroma of an odd-width picture's last column from a pixel pair, reading one pixel past
// the end of every packed row. Such rows are handed over with their last pixel repeated once.
struct EvenRows
{
    std::vector<uint8_t> bytes;
    const uint8_t* data[4] = {nullptr, nullptr, nullptr, nullptr};
    int stride[4] = {0, 0, 0, 0};
};
// True just for an odd width, a packed source with full-width chroma such as ARGB, and a
// destination with chroma at reduced width. Packed 4:2:2 sources are left out because their rows
// already hold whole pixel pairs.
bool NeedsEvenRows(AVPixelFormat src, AVPixelFormat dst, int width)
{
    const AVPixFmtDescriptor* s = av_pix_fmt_desc_get(src);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(dst);
    return (width & 1) && s && d && !(s->flags & AV_PIX_FMT_FLAG_PLANAR) && s->log2_chroma_w == 0 &&
           d->log2_chroma_w > 0;
}
// For five ARGB pixels, pixel is 4 and row is 24: 20 bytes are copied and bytes 16 to 19 are
// repeated at 20 to 23. Only plane 0 is handled, which suffices for packed formats. Height and
// width must be at least 1.
void MakeEvenRows(const uint8_t* const srcData[4], const int srcStride[4], AVPixelFormat format, int width,
                  int height, EvenRows& out)
{
    const size_t pixel = size_t(av_get_padded_bits_per_pixel(av_pix_fmt_desc_get(format)) / 8);
    const size_t row = pixel * size_t(width + 1);
    out.bytes.resize(row * size_t(height));
    for (int y = 0; y < height; ++y)
    {
        const uint8_t* from = srcData[0] + ptrdiff_t(y) * srcStride[0];
        uint8_t* to = out.bytes.data() + size_t(y) * row;
        std::memcpy(to, from, pixel * size_t(width));
        std::memcpy(to + pixel * size_t(width), from + pixel * size_t(width - 1), pixel);
    }
    out.data[0] = out.bytes.data();
    out.stride[0] = int(row);
}

// Converts a `width` x `height` picture into a `dstWidth` x `dstHeight` one (bicubic when the sizes differ).
bool Scale(const uint8_t* const srcData[4], const int srcStride[4], AVPixelFormat srcFormat,
           uint8_t* const dstData[4], const int dstStride[4], AVPixelFormat dstFormat, int width, int height,
           int dstWidth, int dstHeight, QTLayer::YCbCrMatrix matrix)
{
    if (NeedsEvenRows(srcFormat, dstFormat, width))
    {
        // Declared in this block so that it lives until sws_scale returns. The scaler is still
        // asked for the true odd width; the added pixel is there to be read, not to be converted
        // as a column of its own.
        EvenRows even;
        MakeEvenRows(srcData, srcStride, srcFormat, width, height, even);
        srcData = even.data;
        srcStride = even.stride;
        const int threads = 1;
        SwsContext* scaler =
            tScalers.Get({width, height, dstWidth, dstHeight, srcFormat, dstFormat, matrix, threads});
        return scaler && sws_scale(scaler, srcData, srcStride, 0, height, dstData, dstStride) == dstHeight;
    }
    // Large pictures are converted in slices on several threads; small ones do not repay them.
    const int threads = int64_t(width) * height >= 640 * 480
                            ? int(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1u, 8u))
                            : 1;
    SwsContext* scaler =
        tScalers.Get({width, height, dstWidth, dstHeight, srcFormat, dstFormat, matrix, threads});
    if (!scaler)
        return false;
    // sws_scale returns the number of rows it put out, so anything but the full destination height
    // is a failure.
    if (threads == 1)
        return sws_scale(scaler, srcData, srcStride, 0, height, dstData, dstStride) == dstHeight;
    // The slice threads are used through the frame call, so the bare planes are wrapped in frames
    // first. av_frame_free accepts null, which lets one exit path cover a failed allocation too.
    AVFrame* in = av_frame_alloc();
    AVFrame* out = av_frame_alloc();
    bool done = in && out && WrapPlanes(in, srcData, srcStride, srcFormat, width, height) &&
                WrapPlanes(out, dstData, dstStride, dstFormat, dstWidth, dstHeight) &&
                sws_scale_frame(scaler, out, in) >= 0;
    av_frame_free(&in);
    av_frame_free(&out);
    return done;
}

struct FrameDeleter
{
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Returns a frame with its own planes, or null when any allocation fails. FFmpeg picks the line
// sizes, so readers must use linesize and not assume tightly packed rows.
FramePtr NewFrame(AVPixelFormat format, size_t width, size_t height)
{
    FramePtr frame(av_frame_alloc());
    if (!frame)
        return nullptr;
    frame->format = format;
    frame->width = int(width);
    frame->height = int(height);
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    return frame;
}
} // namespace

namespace QTLayer
{
// Only compares the pointer with the set and never reads through it, so a stale or null pointer
// can be asked about. The lock is gone on return: the caller's own reference is what keeps the
// record alive afterwards.
CVBufferRecord* LivePixelBuffer(CVPixelBufferRef buffer)
{
    std::lock_guard<std::mutex> lock(gBuffersMutex);
    return gBuffers.count(buffer) ? buffer : nullptr;
}

size_t PixelBufferMinimumRowBytes(OSType format, size_t width)
{
    switch (format)
    {
    case k32ARGBPixelFormat:
        return width * 4;
    case k2vuyPixelFormat:
    case kYUVSPixelFormat:
        // Two pixels share four bytes, so an odd width is rounded up to a whole pair: five pixels
        // need 2 * (5 + 1) = 12 bytes.
        return 2 * (width + (width & 1));
    case k64ARGBPixelFormat:
        return width * 8;
    case k422YpCbCr10CodecType:
        // Rows come in units of 48 pixels, which are eight 16-byte blocks or 128 bytes. A width of
        // 1920 gives 40 units and 5120 bytes; a width of 50 starts a second unit and gives 256.
        return (width + 47) / 48 * 128;
    default:
        return 0;
    }
}

std::string AttachmentText(CFTypeRef value)
{
    std::string text;
    if (CFGetTypeID(value) == CFStringGetTypeID())
        StringText(static_cast<CFStringRef>(value), &text);
    return text;
}

bool PixelBufferToFrame(const CVBufferRecord& buffer, AVFrame* picture, YCbCrMatrix bufferMatrix,
                        YCbCrMatrix pictureMatrix)
{
    const AVPixelFormat bufferFormat = ScalerFormat(buffer.format);
    // The detour through RGB is needed only if both sides are Y'CbCr and their matrices differ. A
    // null picture or an unsupported buffer format also goes to the other overload, which refuses
    // it.
    if (!picture || bufferMatrix == pictureMatrix || !IsYCbCr(bufferFormat) ||
        !IsYCbCr(AVPixelFormat(picture->format)))
        return PixelBufferToFrame(buffer, picture, pictureMatrix);
    // libswscale keeps Y'CbCr values between two Y'CbCr layouts: the matrix changes through RGB.
    FramePtr between = NewFrame(AV_PIX_FMT_RGBA64LE, buffer.width, buffer.height);
    return between && PixelBufferToFrame(buffer, between.get(), bufferMatrix) &&
           Scale(between->data, between->linesize, AV_PIX_FMT_RGBA64LE, picture->data, picture->linesize,
                 AVPixelFormat(picture->format), int(buffer.width), int(buffer.height), picture->width,
                 picture->height, pictureMatrix);
}

bool PixelBufferToFrame(const CVBufferRecord& buffer, AVFrame* picture, YCbCrMatrix matrix)
{
    if (!picture || picture->width <= 0 || picture->height <= 0 || buffer.width == 0 || buffer.height == 0)
        return false;
    AVPixelFormat srcFormat = ScalerFormat(buffer.format);
    if (srcFormat == AV_PIX_FMT_NONE)
        return false;
    // Declared outside the branch because srcData points into this frame until Scale has finished.
    FramePtr repacked;
    const uint8_t* srcData[4] = {buffer.base, nullptr, nullptr, nullptr};
    int srcStride[4] = {int(buffer.rowBytes), 0, 0, 0};
    // These two formats need their bytes rearranged first. The others are read straight from the
    // buffer's memory, with no copy made here.
    if (buffer.format == k422YpCbCr10CodecType || buffer.format == k64ARGBPixelFormat)
    {
        repacked = NewFrame(srcFormat, buffer.width, buffer.height);
        if (!repacked)
            return false;
        if (buffer.format == k422YpCbCr10CodecType)
            UnpackV210(buffer.base, buffer.rowBytes, buffer.width, buffer.height, repacked.get());
        else
            ARGB64ToRGBA64(buffer.base, buffer.rowBytes, repacked->data[0], size_t(repacked->linesize[0]),
                           buffer.width, buffer.height, true);
        for (int i = 0; i < 4; ++i)
        {
            srcData[i] = repacked->data[i];
            srcStride[i] = repacked->linesize[i];
        }
    }
    return Scale(srcData, srcStride, srcFormat, picture->data, picture->linesize,
                 AVPixelFormat(picture->format), int(buffer.width), int(buffer.height), picture->width,
                 picture->height, matrix);
}

bool FrameToPixelBuffer(const AVFrame* picture, CVBufferRecord& buffer, YCbCrMatrix matrix)
{
    // Unlike PixelBufferToFrame this direction does not resize, so both dimensions must match
    // exactly.
    if (!picture || size_t(picture->width) != buffer.width || size_t(picture->height) != buffer.height)
        return false;
    AVPixelFormat dstFormat = ScalerFormat(buffer.format);
    if (dstFormat == AV_PIX_FMT_NONE)
        return false;
    if (buffer.format == k422YpCbCr10CodecType || buffer.format == k64ARGBPixelFormat)
    {
        // The picture is converted into the staging frame first and repacked from there; if
        // scaling fails, the buffer has not been touched.
        FramePtr staging = NewFrame(dstFormat, buffer.width, buffer.height);
        if (!staging || !Scale(picture->data, picture->linesize, AVPixelFormat(picture->format),
                               staging->data, staging->linesize, dstFormat, int(buffer.width),
                               int(buffer.height), int(buffer.width), int(buffer.height), matrix))
            return false;
        if (buffer.format == k422YpCbCr10CodecType)
            PackV210(staging.get(), buffer.base, buffer.rowBytes, buffer.width, buffer.height);
        else
            ARGB64ToRGBA64(staging->data[0], size_t(staging->linesize[0]), buffer.base, buffer.rowBytes,
                           buffer.width, buffer.height, false);
        return true;
    }
    uint8_t* dstData[4] = {buffer.base, nullptr, nullptr, nullptr};
    int dstStride[4] = {int(buffer.rowBytes), 0, 0, 0};
    return Scale(picture->data, picture->linesize, AVPixelFormat(picture->format), dstData, dstStride,
                 dstFormat, int(buffer.width), int(buffer.height), int(buffer.width), int(buffer.height),
                 matrix);
}
bool ConvertPixelBuffer(const CVBufferRecord& source, CVBufferRecord& destination, YCbCrMatrix matrix)
{
    if (source.width != destination.width || source.height != destination.height)
        return false;
    if (source.format == destination.format)
    {
        // The two buffers may pad their rows differently, so each keeps its own step and only the
        // bytes both rows have are copied.
        size_t row = std::min(source.rowBytes, destination.rowBytes);
        for (size_t y = 0; y < source.height; ++y)
            std::memcpy(destination.base + y * destination.rowBytes, source.base + y * source.rowBytes, row);
        return true;
    }
    // The picture in between already has the destination's scaler layout. The conversion thus
    // happens in the first call, and the second merely moves pixels into the buffer, repacking
    // them if needed.
    AVPixelFormat between = ScalerFormat(destination.format);
    if (between == AV_PIX_FMT_NONE)
        return false;
    FramePtr picture = NewFrame(between, source.width, source.height);
    return picture && PixelBufferToFrame(source, picture.get(), matrix) &&
           FrameToPixelBuffer(picture.get(), destination, matrix);
}
} // namespace QTLayer

namespace
{
// Hands the record over from the unique_ptr to the set of live buffers. The count starts at 1, and
// that reference belongs to the caller.
CVReturn Register(std::unique_ptr<CVBufferRecord> record, CVPixelBufferRef* pixelBufferOut)
{
    std::lock_guard<std::mutex> lock(gBuffersMutex);
    *pixelBufferOut = record.get();
    gBuffers.insert(record.release());
    return kCVReturnSuccess;
}
} // namespace

CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef, CVPixelBufferRef* pixelBufferOut)
{
    if (!pixelBufferOut)
        return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    // Both sides may run from 1 to 32768, which also keeps the later casts of width and height to
    // int in range.
    if (width == 0 || height == 0 || width > 32768 || height > 32768)
        return kCVReturnInvalidSize;
    size_t minimum = QTLayer::PixelBufferMinimumRowBytes(pixelFormatType, width);
    if (!minimum)
        return kCVReturnInvalidPixelFormat;
    auto record = std::make_unique<CVBufferRecord>();
    record->width = width;
    record->height = height;
    record->format = pixelFormatType;
    // Rounds the row up to a multiple of 16: five '32 ARGB' pixels take 20 bytes and get 32.
    // Callers must therefore step by the reported bytes per row, not by the width.
    record->rowBytes = (minimum + 15) / 16 * 16;
    try
    {
        // The pixels start out as zero bytes. A failed allocation is returned as an error code,
        // with the record freed by its unique_ptr and the caller's pointer still null.
        record->owned.assign(record->rowBytes * height, 0);
    }
    catch (const std::bad_alloc&)
    {
        return kCVReturnAllocationFailed;
    }
    record->base = record->owned.data();
    return Register(std::move(record), pixelBufferOut);
}

CVReturn CVPixelBufferCreateWithBytes(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                                      void* baseAddress, size_t bytesPerRow,
                                      void (*releaseCallback)(void*, const void*), void* releaseRefCon,
                                      CFDictionaryRef, CVPixelBufferRef* pixelBufferOut)
{
    if (!pixelBufferOut)
        return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    if (!baseAddress)
        return kCVReturnInvalidArgument;
    if (width == 0 || height == 0 || width > 32768 || height > 32768)
        return kCVReturnInvalidSize;
    size_t minimum = QTLayer::PixelBufferMinimumRowBytes(pixelFormatType, width);
    if (!minimum)
        return kCVReturnInvalidPixelFormat;
    // Rows shorter than the width would have the sessions read past the caller's memory.
    if (bytesPerRow < minimum)
        return kCVReturnInvalidArgument;
    auto record = std::make_unique<CVBufferRecord>();
    record->width = width;
    record->height = height;
    record->format = pixelFormatType;
    record->rowBytes = bytesPerRow;
    // The pixels are used in place, not copied, so the memory must stay valid until the buffer's
    // last reference is released. On the error returns above, the release callback is not called.
    record->base = static_cast<uint8_t*>(baseAddress);
    record->releaseCallback = releaseCallback;
    record->releaseRefCon = releaseRefCon;
    return Register(std::move(record), pixelBufferOut);
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef pixelBuffer)
{
    // The argument is returned even when it is not a live buffer; in that case nothing is counted.
    if (CVBufferRecord* record = QTLayer::LivePixelBuffer(pixelBuffer))
        record->references.fetch_add(1);
    return pixelBuffer;
}

void CVPixelBufferRelease(CVPixelBufferRef pixelBuffer)
{
    CVBufferRecord* record = QTLayer::LivePixelBuffer(pixelBuffer);
    // fetch_sub returns the count before the subtraction, so 1 means this call dropped the last
    // reference and must clean up.
    if (!record || record->references.fetch_sub(1) != 1)
        return;
    {
        // The record leaves the set first, so lookups stop finding it before it is taken apart.
        // The lock ends with this block because the callback below may call back into this layer,
        // which would lock the same mutex again.
        std::lock_guard<std::mutex> lock(gBuffersMutex);
        gBuffers.erase(record);
    }
    for (const auto& attachment : record->attachments)
    {
        CFRelease(attachment.key);
        CFRelease(attachment.value);
    }
    // Runs before the delete since it needs the record's fields. Buffers with their own memory
    // have no callback; their pixels go with the record.
    if (record->releaseCallback)
        record->releaseCallback(record->releaseRefCon, record->base);
    delete record;
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer)
{
    CVBufferRecord* record = QTLayer::LivePixelBuffer(pixelBuffer);
    return record ? record->width : 0;
}
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer)
{
    CVBufferRecord* record = QTLayer::LivePixelBuffer(pixelBuffer);
    return record ? record->height : 0;
}
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer)
{
    CVBufferRecord* record = QTLayer::LivePixelBuffer(pixelBuffer);
    return record ? record->rowBytes : 0;
}
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer)
{
    CVBufferRecord* record = QTLayer::LivePixelBuffer(pixelBuffer);
    return record ? record->format : 0;
}
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer)
{
    CVBufferRecord* record = QTLayer::LivePixelBuffer(pixelBuffer);
    return record ? record->base : nullptr;
}

void CVBufferSetAttachment(CVBufferRef buffer, CFStringRef key, CFTypeRef value, UInt32 attachmentMode)
{
    CVBufferRecord* record = QTLayer::LivePixelBuffer(buffer);
    if (!record || CFGetTypeID(key) != CFStringGetTypeID())
        return;
    auto& list = record->attachments;
    // Keys match by CFEqual, that is by content, so a different string object with the same text
    // finds the same entry.
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& a) { return CFEqual(a.key, key); });
    // Setting a null value, or one whose type id is 0, removes the attachment; if there is none,
    // nothing happens.
    if (!value || !CFGetTypeID(value))
    {
        if (found != list.end())
        {
            CFRelease(found->key);
            CFRelease(found->value);
            list.erase(found);
        }
        return;
    }
    // Retained before the old value is released, because both may be the same object and the
    // release could otherwise destroy it.
    CFRetain(value);
    if (found != list.end())
    {
        CFRelease(found->value);
        found->value = value;
        found->mode = attachmentMode;
        return;
    }
    // Only a new entry retains the key; a replaced value keeps the key object already stored.
    CFRetain(key);
    list.push_back({key, value, attachmentMode});
}

CFTypeRef CVBufferGetAttachment(CVBufferRef buffer, CFStringRef key, UInt32* attachmentMode)
{
    CVBufferRecord* record = QTLayer::LivePixelBuffer(buffer);
    if (!record)
        return nullptr;
    for (const auto& attachment : record->attachments)
        if (CFEqual(attachment.key, key))
        {
            if (attachmentMode)
                *attachmentMode = attachment.mode;
            // The value is returned without an added reference. It stays the buffer's, so a caller
            // that needs it beyond a replacement, a removal or the buffer's end must retain it.
            // The mode is written only when the key is found.
            return attachment.value;
        }
    return nullptr;
}
