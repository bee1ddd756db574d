// Pixel conversion and scaling: libswscale for the layouts it knows, our packers around it for the rest.
// Every conversion is told the real source and destination layouts; rows are never read or written past
// the width the caller gave.
#include "Pixmill/Pixmill.h"

#include "PixmillInternal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <tuple>
#include <vector>

extern "C"
{
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

using namespace PixmillDetail;

namespace
{
// Initialise calls not yet matched by a terminate call. It is atomic because callers may count
// from several threads, and PM_Terminate keeps it from going below zero.
std::atomic<int> gInitCount{0};

// The first character goes into the top byte, so "BGRA" is 0x42475241. The array parameter takes
// exactly four characters and the terminator; a literal of another length does not compile. The
// uint8_t casts keep a signed char from spreading its sign over the other bytes.
constexpr uint32_t FourCC(const char (&t)[5])
{
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) |
           (uint32_t(uint8_t(t[2])) << 8) | uint32_t(uint8_t(t[3]));
}

// The library's own enumerators lie below 0x800, so a non-zero top byte is enough to tell a
// character code from them.
bool IsFourCC(PM_PixelFormat format)
{
    return (format >> 24) != 0;
}

// Accepts a value only if its bits form a combination that exists. Bit 1 is the bottom-up origin
// and bits 9 and 10 hold the matrix: 0 for BT.601, 1 for BT.709, 2 for not known; 3 is refused.
bool IsKnownEnumerator(PM_PixelFormat format)
{
    if (IsFourCC(format) || (format & ~0x7FFu) != 0 || (format & 0x100u) != 0)
        return false;
    const uint32_t layout = LayoutOf(format);
    const bool ycbcr = IsYCbCr(format);
    if (layout == kLayoutNone || layout > kLayoutV210)
        return false;
    // Relies on the numbering of the layouts: RGB comes before kLayoutUYVY, Y'CbCr from there up
    // to kLayoutV210. A new layout has to be numbered to match, or this check turns it away.
    const bool layoutIsYCbCr = layout >= kLayoutUYVY;
    if (ycbcr != layoutIsYCbCr)
        return false;
    if (ycbcr)
        return (format & 2u) == 0 && MatrixOf(format) <= 2; // Y'CbCr is always top-down
    // RGB: no matrix; b64a has no bottom-up form.
    return MatrixOf(format) == 0 && !(layout == kLayoutB64A && (format & 2u));
}

// Layout only: the enumerator with origin and matrix bits cleared.
uint32_t LayoutKey(PM_PixelFormat canonical)
{
    return LayoutOf(canonical);
}

// An unknown matrix is chosen by picture height: 576 lines or fewer count as BT.601, so 1080 lines
// get BT.709.
int ColourspaceFor(uint32_t matrixBits, int height)
{
    if (matrixBits == 0)
        return SWS_CS_ITU601;
    if (matrixBits == 1)
        return SWS_CS_ITU709;
    return height > 576 ? SWS_CS_ITU709 : SWS_CS_ITU601;
}

// The same height rule for the public matrix enumeration; each value other than the two named ones
// counts as unknown.
int ColourspaceFor(PM_ColourMatrix matrix, int height)
{
    switch (matrix)
    {
    case PM_ColourMatrix::BT601:
        return SWS_CS_ITU601;
    case PM_ColourMatrix::BT709:
        return SWS_CS_ITU709;
    default:
        return height > 576 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

// What a buffer layout is to libswscale: its own format, or one of ours around an FFmpeg layout.
struct LayoutInfo
{
    AVPixelFormat native;       // the layout itself when libswscale knows it
    OwnKind own;                // else our packer ...
    AVPixelFormat intermediate; // ... and the layout it packs from
};

// A known layout has either a native format or a packer with its intermediate, never both. The
// deep RGB layouts go through 16-bit RGBA and v210 through planar 10-bit 4:2:2, so the
// intermediate has room for every sample bit.
LayoutInfo InfoForLayout(uint32_t layout)
{
    switch (layout)
    {
    case kLayoutBGRA8:
        return {AV_PIX_FMT_BGRA, OwnKind::None, AV_PIX_FMT_NONE};
    case kLayoutARGB8:
        return {AV_PIX_FMT_ARGB, OwnKind::None, AV_PIX_FMT_NONE};
    case kLayoutARGB15:
        return {AV_PIX_FMT_NONE, OwnKind::ARGB15, AV_PIX_FMT_RGBA64LE};
    case kLayoutPRGB15:
        return {AV_PIX_FMT_NONE, OwnKind::PRGB15, AV_PIX_FMT_RGBA64LE};
    case kLayoutARGB16:
        return {AV_PIX_FMT_NONE, OwnKind::ARGB16, AV_PIX_FMT_RGBA64LE};
    case kLayoutB64A:
        return {AV_PIX_FMT_NONE, OwnKind::ARGB16BE, AV_PIX_FMT_RGBA64LE};
    case kLayoutUYVY:
        return {AV_PIX_FMT_UYVY422, OwnKind::None, AV_PIX_FMT_NONE};
    case kLayoutYUYV:
        return {AV_PIX_FMT_YUYV422, OwnKind::None, AV_PIX_FMT_NONE};
    case kLayoutV210:
        return {AV_PIX_FMT_NONE, OwnKind::V210, AV_PIX_FMT_YUV422P10LE};
    default:
        return {AV_PIX_FMT_NONE, OwnKind::None, AV_PIX_FMT_NONE};
    }
}

struct PictureLayoutEntry
{
    PM_PictureLayout layout;
    AVPixelFormat format;
};
// Deep layouts named without a byte order are little-endian here. V210 and ARGB64BE have no entry,
// because PM_ConvertPicture handles them as buffers; a V210 picture marked full range does not
// take that road and so ends as unsupported.
const PictureLayoutEntry kPictureLayouts[] = {
    {PM_PictureLayout::YUV420P, AV_PIX_FMT_YUV420P},
    {PM_PictureLayout::YUV422P, AV_PIX_FMT_YUV422P},
    {PM_PictureLayout::YUV444P, AV_PIX_FMT_YUV444P},
    {PM_PictureLayout::YUV411P, AV_PIX_FMT_YUV411P},
    {PM_PictureLayout::YUVA420P, AV_PIX_FMT_YUVA420P},
    {PM_PictureLayout::YUVA444P, AV_PIX_FMT_YUVA444P},
    {PM_PictureLayout::YUV420P10, AV_PIX_FMT_YUV420P10LE},
    {PM_PictureLayout::YUV422P10, AV_PIX_FMT_YUV422P10LE},
    {PM_PictureLayout::YUV444P10, AV_PIX_FMT_YUV444P10LE},
    {PM_PictureLayout::YUV422P12, AV_PIX_FMT_YUV422P12LE},
    {PM_PictureLayout::YUV444P12, AV_PIX_FMT_YUV444P12LE},
    {PM_PictureLayout::YUVA422P10, AV_PIX_FMT_YUVA422P10LE},
    {PM_PictureLayout::YUVA444P10, AV_PIX_FMT_YUVA444P10LE},
    {PM_PictureLayout::YUVA444P12, AV_PIX_FMT_YUVA444P12LE},
    {PM_PictureLayout::YUV420P16, AV_PIX_FMT_YUV420P16LE},
    {PM_PictureLayout::YUV444P16, AV_PIX_FMT_YUV444P16LE},
    {PM_PictureLayout::NV12, AV_PIX_FMT_NV12},
    {PM_PictureLayout::UYVY422, AV_PIX_FMT_UYVY422},
    {PM_PictureLayout::YUYV422, AV_PIX_FMT_YUYV422},
    {PM_PictureLayout::RGB24, AV_PIX_FMT_RGB24},
    {PM_PictureLayout::BGR24, AV_PIX_FMT_BGR24},
    {PM_PictureLayout::RGBA, AV_PIX_FMT_RGBA},
    {PM_PictureLayout::BGRA, AV_PIX_FMT_BGRA},
    {PM_PictureLayout::ARGB, AV_PIX_FMT_ARGB},
    {PM_PictureLayout::ABGR, AV_PIX_FMT_ABGR},
    {PM_PictureLayout::RGB0, AV_PIX_FMT_RGB0},
    {PM_PictureLayout::BGR0, AV_PIX_FMT_BGR0},
    {PM_PictureLayout::RGB48BE, AV_PIX_FMT_RGB48BE},
    {PM_PictureLayout::RGB48LE, AV_PIX_FMT_RGB48LE},
    {PM_PictureLayout::RGBA64BE, AV_PIX_FMT_RGBA64BE},
    {PM_PictureLayout::RGBA64LE, AV_PIX_FMT_RGBA64LE},
    {PM_PictureLayout::GRAY8, AV_PIX_FMT_GRAY8},
    {PM_PictureLayout::GRAY16BE, AV_PIX_FMT_GRAY16BE},
    {PM_PictureLayout::GRAY16LE, AV_PIX_FMT_GRAY16LE},
    {PM_PictureLayout::GBRP, AV_PIX_FMT_GBRP},
    {PM_PictureLayout::GBRP10, AV_PIX_FMT_GBRP10LE},
    {PM_PictureLayout::GBRP12, AV_PIX_FMT_GBRP12LE},
    {PM_PictureLayout::GBRAP, AV_PIX_FMT_GBRAP},
    {PM_PictureLayout::GBRAP10, AV_PIX_FMT_GBRAP10LE},
    {PM_PictureLayout::GBRAP12, AV_PIX_FMT_GBRAP12LE},
    {PM_PictureLayout::GBRAP16, AV_PIX_FMT_GBRAP16LE},
    {PM_PictureLayout::PAL8, AV_PIX_FMT_PAL8},
};

// A layout missing from the table gives AV_PIX_FMT_NONE, which PM_ConvertPicture reports as
// unsupported.
AVPixelFormat AVFormatForPicture(PM_PictureLayout layout)
{
    for (const auto& e : kPictureLayouts)
        if (e.layout == layout)
            return e.format;
    return AV_PIX_FMT_NONE;
}

// Grey formats fail the test on component count, and the palette format is ruled out by name. The
// answer decides whether a picture's range flag is honoured.
bool IsYCbCrAV(AVPixelFormat format)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    return d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components >= 3 && format != AV_PIX_FMT_PAL8;
}

// A scratch picture owned by the calling thread, reused from call to call.
class Scratch
{
public:
    // Lays the planes of a picture out in mBytes and points the image at them. The next call may
    // move or overwrite that storage, so one Scratch can back only one live picture. Colourspace
    // and range are not touched; the caller sets them. The vector never shrinks, which spares
    // repeated allocation for frames of one size.
    bool Make(Image& image, AVPixelFormat format, int width, int height)
    {
        const int size = av_image_get_buffer_size(format, width, height, 64);
        if (size < 0)
            return false;
        if (mBytes.size() < size_t(size) + 64)
            mBytes.resize(size_t(size) + 64);
        // Rounds the start up to a multiple of 64: 0x1010 becomes 0x1040. The shift is at most 63
        // bytes, which the 64 extra bytes allocated above cover.
        uint8_t* base =
            reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mBytes.data()) + 63) & ~uintptr_t(63));
        // FFmpeg fills int strides while Image holds wider ones, hence the copy below.
        int lines[4] = {};
        if (av_image_fill_arrays(image.data, lines, base, format, width, height, 64) < 0)
            return false;
        for (int i = 0; i < 4; ++i)
            image.linesize[i] = lines[i];
        image.format = format;
        image.width = width;
        image.height = height;
        return true;
    }

private:
    std::vector<uint8_t> mBytes;
};

// libswscale contexts of the calling thread, the most recent first.
struct ScalerKey
{
    AVPixelFormat srcFormat, dstFormat;
    int srcW, srcH, dstW, dstH, flags, threads, srcCS, dstCS;
    bool srcFull, dstFull;
    // Everything that shapes a context has to be listed here. A field left out would let the cache
    // return a context built with a different setting. The tie holds references, so comparing keys
    // copies nothing.
    auto Tie() const
    {
        return std::tie(srcFormat, dstFormat, srcW, srcH, dstW, dstH, flags, threads, srcCS, dstCS, srcFull,
                        dstFull);
    }
    bool operator==(const ScalerKey& o) const { return Tie() == o.Tie(); }
};

// Owns its contexts: callers use the pointer from Get for the current pass and must not free it,
// since later misses can evict it. There is no lock, because each thread has its own instance,
// whose destructor runs when the thread ends.
class ScalerCache
{
public:
    ~ScalerCache()
    {
        for (auto& e : mEntries)
            sws_freeContext(e.second);
    }
    SwsContext* Get(const ScalerKey& key)
    {
        for (auto it = mEntries.begin(); it != mEntries.end(); ++it)
            if (it->first == key)
            {
                // Splicing relinks the node without copying it, so the iterator stays valid for
                // the return below.
                mEntries.splice(mEntries.begin(), mEntries, it);
                return it->second;
            }
        SwsContext* ctx = sws_alloc_context();
        if (!ctx)
            return nullptr;
        // The thread count is a context option, so the context is allocated, given its options and
        // only then initialised; options set after sws_init_context would come too late.
        av_opt_set_int(ctx, "srcw", key.srcW, 0);
        av_opt_set_int(ctx, "srch", key.srcH, 0);
        av_opt_set_int(ctx, "src_format", key.srcFormat, 0);
        av_opt_set_int(ctx, "dstw", key.dstW, 0);
        av_opt_set_int(ctx, "dsth", key.dstH, 0);
        av_opt_set_int(ctx, "dst_format", key.dstFormat, 0);
        av_opt_set_int(ctx, "sws_flags", key.flags, 0);
        av_opt_set_int(ctx, "threads", key.threads, 0);
        av_opt_set_int(ctx, "src_range", key.srcFull ? 1 : 0, 0);
        av_opt_set_int(ctx, "dst_range", key.dstFull ? 1 : 0, 0);
        if (sws_init_context(ctx, nullptr, nullptr) < 0)
        {
            sws_freeContext(ctx);
            return nullptr;
        }
        // Brightness 0, with contrast and saturation at 1 << 16, which is 1.0 in 16.16 fixed
        // point: the picture is left unadjusted and only matrix and range take effect.
        sws_setColorspaceDetails(ctx, sws_getCoefficients(key.srcCS), key.srcFull ? 1 : 0,
                                 sws_getCoefficients(key.dstCS), key.dstFull ? 1 : 0, 0, 1 << 16, 1 << 16);
        mEntries.emplace_front(key, ctx);
        // The seventh context pushes out the least recently used one. The new entry is at the
        // front, so it cannot be the one freed here.
        if (mEntries.size() > 6)
        {
            sws_freeContext(mEntries.back().second);
            mEntries.pop_back();
        }
        return ctx;
    }

private:
    std::list<std::pair<ScalerKey, SwsContext*>> mEntries;
};

// Source and destination have separate scratch pictures because Pipeline can need both at once.
// Row workers must reach them through a captured Image: naming these variables inside a worker
// would pick that thread's own instance.
thread_local ScalerCache tScalers;
thread_local Scratch tSourceScratch;
thread_local Scratch tDestScratch;

// The release callback for lent buffers does nothing, because the pixels belong to the caller or
// to a scratch picture.
void NoFree(void*, uint8_t*) {}

// Describes the image as a frame without copying pixels. Freeing the frame later drops only the
// buffer reference made here. On false the frame may be half filled, and the caller still has to
// free it.
bool FillFrame(AVFrame* frame, const Image& image)
{
    frame->format = image.format;
    frame->width = image.width;
    frame->height = image.height;
    for (int i = 0; i < 4; ++i)
    {
        frame->data[i] = image.data[i];
        // AVFrame strides are int; a wider one is refused instead of being cut short.
        if (image.linesize[i] > INT32_MAX || image.linesize[i] < INT32_MIN)
            return false;
        frame->linesize[i] = int(image.linesize[i]);
    }
    // libswscale writes into a frame it believes it owns only when it has a buffer; lend it ours.
    frame->buf[0] = av_buffer_create(image.data[0], 1, NoFree, nullptr, 0);
    return frame->buf[0] != nullptr;
}

// libswscale takes the chroma of an odd-width picture's last column from a pixel pair, reading one pixel past
// the end of every packed row: such rows go over with their last pixel repeated once.
bool NeedsEvenRows(const Image& src, const Image& dst)
{
    const AVPixFmtDescriptor* s = av_pix_fmt_desc_get(src.format);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(dst.format);
    // Concerns only packed sources with full-width chroma going to a layout with narrower chroma.
    // A BGRA picture 1919 wide going to UYVY qualifies; one 1920 wide does not, nor does a YUYV
    // source, whose chroma is already halved.
    return (src.width & 1) && s && d && !(s->flags & AV_PIX_FMT_FLAG_PLANAR) && s->log2_chroma_w == 0 &&
           d->log2_chroma_w > 0;
}

PM_Result ScaleImages(const Image& src, const Image& dst, PM_ScaleQuality quality, int threads);

PM_Result Scale(const Image& src, const Image& dst, PM_ScaleQuality quality, int threads)
{
    if (!NeedsEvenRows(src, dst))
        return ScaleImages(src, dst, quality, threads);
    // Kept per thread to save allocation; it must stay untouched until ScaleImages returns,
    // because the padded image points into it.
    thread_local std::vector<uint8_t> even;
    const size_t pixel = size_t(av_get_padded_bits_per_pixel(av_pix_fmt_desc_get(src.format)) / 8);
    // Three BGRA pixels make a row of 16 bytes: 12 are copied, and bytes 8 to 11 are repeated at
    // 12 to 15.
    const size_t row = pixel * size_t(src.width + 1);
    even.resize(row * size_t(src.height));
    for (int y = 0; y < src.height; ++y)
    {
        const uint8_t* from = src.data[0] + ptrdiff_t(y) * src.linesize[0];
        uint8_t* to = even.data() + size_t(y) * row;
        std::memcpy(to, from, pixel * size_t(src.width));
        std::memcpy(to + pixel * size_t(src.width), from + pixel * size_t(src.width - 1), pixel);
    }
    // The width stays the true one. The extra pixel is there only to be read, so the geometry of
    // the result does not change.
    Image padded = src;
    padded.data[0] = even.data();
    padded.linesize[0] = ptrdiff_t(row);
    return ScaleImages(padded, dst, quality, threads);
}

// Runs one libswscale pass. Both images must already be in formats it knows, with colourspace and
// range filled in, since those become part of the cache key.
PM_Result ScaleImages(const Image& src, const Image& dst, PM_ScaleQuality quality, int threads)
{
    const bool sameSize = src.width == dst.width && src.height == dst.height;
    // The values follow the field order of ScalerKey. At equal sizes the filter is bicubic
    // whatever the quality; bilinear is left for real resizing below high quality. The thread
    // count is held to 1 to 16, so zero or a negative request means one thread.
    ScalerKey key{src.format,
                  dst.format,
                  src.width,
                  src.height,
                  dst.width,
                  dst.height,
                  (sameSize || quality == kPM_ScaleHighQuality) ? SWS_BICUBIC : SWS_BILINEAR,
                  std::max(1, std::min(threads, 16)),
                  src.colourspace,
                  dst.colourspace,
                  src.fullRange,
                  dst.fullRange};
    // Small pictures do not repay the threads.
    if (int64_t(dst.width) * dst.height < 256 * 256)
        key.threads = 1;
    // Looked up only after the thread count is final, because that count is part of the key.
    SwsContext* ctx = tScalers.Get(key);
    if (!ctx)
        return kPM_UnsupportedError;
    // The plain call returns the number of rows written, and anything but the full height counts
    // as failure. Strides of caller buffers were already held to 32 bits, by StrideFits or by
    // PM_ConvertPicture, so the casts below keep their values.
    if (key.threads == 1)
    {
        const uint8_t* const srcData[4] = {src.data[0], src.data[1], src.data[2], src.data[3]};
        int srcLines[4], dstLines[4];
        for (int i = 0; i < 4; ++i)
        {
            srcLines[i] = int(src.linesize[i]);
            dstLines[i] = int(dst.linesize[i]);
        }
        return sws_scale(ctx, srcData, srcLines, 0, src.height, dst.data, dstLines) == dst.height
                   ? kPM_NoError
                   : kPM_InternalError;
    }
    AVFrame* in = av_frame_alloc();
    AVFrame* out = av_frame_alloc();
    PM_Result result = kPM_InternalError;
    // The chain stops at the first failure, and av_frame_free accepts a null frame, so one cleanup
    // path serves every outcome.
    if (in && out && FillFrame(in, src) && FillFrame(out, dst))
        result = sws_scale_frame(ctx, out, in) >= 0 ? kPM_NoError : kPM_InternalError;
    av_frame_free(&in);
    av_frame_free(&out);
    return result;
}

// Copies rows of `rowBytes` bytes.
void CopyRows(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride, size_t rowBytes,
              int height, int threads)
{
    // Rows do not depend on each other, so the bands may run in any order. Only rowBytes of each
    // row are written, which leaves the padding between destination rows as it was.
    ParallelRows(height, threads, 16,
                 [&](int y0, int y1)
                 {
                     for (int y = y0; y < y1; ++y)
                         std::memcpy(dst + y * dstStride, src + y * srcStride, rowBytes);
                 });
}

// A buffer of one of our layouts, described for the pipeline.
struct BufferSide
{
    // Row y starts at base + y * stride, and the stride may be negative. The format must come from
    // PM_CanonicalPixelFormat, because layout and matrix are read straight from its bits. The
    // struct owns nothing, and a source described by it is only read.
    uint8_t* base;
    ptrdiff_t stride;
    PM_PixelFormat canonical;
    int width, height;
};

// Either sign is allowed, but the magnitude must hold a whole row: for BGRA at width 1920 both
// 7680 and -7680 pass, 7679 does not. The upper limit keeps strides within the int that libswscale
// takes.
bool StrideFits(ptrdiff_t stride, uint32_t minimum)
{
    const ptrdiff_t magnitude = stride < 0 ? -stride : stride;
    return magnitude >= ptrdiff_t(minimum) && magnitude <= INT32_MAX;
}

// The general road: source into something libswscale reads, scale/convert, pack into the destination.
PM_Result Pipeline(const Image& sourceNative, const BufferSide* sourceOwn, const BufferSide& dst,
                   PM_ScaleQuality quality, int threads)
{
    const LayoutInfo dstInfo = InfoForLayout(LayoutOf(dst.canonical));
    const int dstCS = ColourspaceFor(MatrixOf(dst.canonical), dst.height);

    // There is one real source: when sourceOwn is given, sourceNative is a placeholder, and its
    // fields are replaced by those of the unpacked scratch picture.
    Image src = sourceNative;
    if (sourceOwn)
    {
        const LayoutInfo info = InfoForLayout(LayoutOf(sourceOwn->canonical));
        if (!tSourceScratch.Make(src, info.intermediate, sourceOwn->width, sourceOwn->height))
            return kPM_InternalError;
        // Set after Make, which leaves these two fields alone. Buffer formats carry no range flag,
        // so their Y'CbCr is read as video range.
        src.colourspace = ColourspaceFor(MatrixOf(sourceOwn->canonical), sourceOwn->height);
        src.fullRange = false;
        const BufferSide s = *sourceOwn;
        ParallelRows(s.height, threads, 2,
                     [&](int y0, int y1)
                     {
                         // The unpacker has to match the intermediate from InfoForLayout: planar
                         // 10-bit 4:2:2 for v210, 16-bit RGBA for the others.
                         if (info.own == OwnKind::V210)
                             UnpackV210(s.base, s.stride, src, s.width, y0, y1);
                         else
                             UnpackRGBA64(info.own, s.base, s.stride, src, s.width, y0, y1);
                     });
    }

    // Planar Y'CbCr into a deep RGB layout at its own size: our own row loops, with libswscale's words.
    if (src.width == dst.width && src.height == dst.height &&
        YCbCrToDeepRGB(src, dstInfo.own, dst.base, dst.stride,
                       int64_t(dst.width) * dst.height < 256 * 256 ? 1 : threads))
        return kPM_NoError;

    // From here libswscale or a packer does the work. The target of the pass is the caller's
    // buffer, a widened scratch picture or the packer's intermediate, depending on the destination
    // layout and width.
    Image out;
    out.width = dst.width;
    out.height = dst.height;
    out.colourspace = dstCS;
    out.fullRange = false;
    const bool own = dstInfo.own != OwnKind::None;
    // libswscale's vector code writes whole groups of pixels: at widths that are not a multiple of 16 it
    // can write past the row, so it writes into scratch and the rows are copied.
    const bool padded = !own && dst.width % 16 != 0;
    if (!own && !padded)
    {
        out.format = dstInfo.native;
        out.data[0] = dst.base;
        out.linesize[0] = dst.stride;
    }
    else if (padded)
    {
        // The 16 extra pixels take the overrun. At width 1917 the scratch rows are laid out for
        // 1933, and the width is then set back so that the conversion itself still covers 1917.
        if (!tDestScratch.Make(out, dstInfo.native, dst.width + 16, dst.height))
            return kPM_InternalError;
        out.width = dst.width;
    }
    else if (src.format == dstInfo.intermediate && src.width == dst.width && src.height == dst.height)
    {
        // Copies the plane pointers, not the pixels; the equal data pointer is what skips the
        // Scale call below. A YUV422P10 picture going to v210 at its own size comes this way.
        out = src; // already in the layout the packer reads: no libswscale pass
    }
    else if (!tDestScratch.Make(out, dstInfo.intermediate, dst.width, dst.height))
        return kPM_InternalError;
    // Set again because taking over the source image also took over its colourspace.
    out.colourspace = dstCS;

    if (out.data[0] != src.data[0])
    {
        const PM_Result r = Scale(src, out, quality, threads);
        if (r != kPM_NoError)
            return r;
    }
    // Copies just the bytes the row needs, so neither the overrun in scratch nor the caller's row
    // padding is involved.
    if (padded)
        CopyRows(out.data[0], out.linesize[0], dst.base, dst.stride,
                 PM_MinimumRowBytes(dst.canonical, uint32_t(dst.width)), dst.height, threads);
    // Packing comes last, since it reads the intermediate that the pass above has filled.
    if (own)
    {
        ParallelRows(dst.height, threads, 2,
                     [&](int y0, int y1)
                     {
                         if (dstInfo.own == OwnKind::V210)
                             PackV210(out, dst.base, dst.stride, dst.width, y0, y1);
                         else
                             PackRGBA64(dstInfo.own, out, dst.base, dst.stride, dst.width, y0, y1);
                     });
    }
    return kPM_NoError;
}

// libswscale handles the two 8-bit layouts natively, so InfoForLayout gives them no packer kind.
// RGBToRGB does without libswscale and needs one for them too.
OwnKind RGBKind(uint32_t layout)
{
    switch (layout)
    {
    case kLayoutBGRA8:
        return OwnKind::BGRA8;
    case kLayoutARGB8:
        return OwnKind::ARGB8;
    default:
        return InfoForLayout(layout).own;
    }
}

// Between two RGB layouts of one size: through 16-bit RGBA with our own rounding, exact both ways.
PM_Result RGBToRGB(const void* src, ptrdiff_t srcRowBytes, PM_PixelFormat s, const BufferSide& dst,
                   int threads)
{
    const OwnKind from = RGBKind(LayoutOf(s)), to = RGBKind(LayoutOf(dst.canonical));
    const uint8_t* base = static_cast<const uint8_t*>(src);
    // 8-bit ARGB and BGRA are each other's bytes in reverse order: the trip through 16 bits gives the
    // same bytes.
    const bool eightBit = (from == OwnKind::ARGB8 || from == OwnKind::BGRA8) &&
                          (to == OwnKind::ARGB8 || to == OwnKind::BGRA8) && from != to;
    if (eightBit)
    {
        ParallelRows(dst.height, threads, 8,
                     [&](int y0, int y1)
                     {
                         for (int y = y0; y < y1; ++y)
                         {
                             const uint8_t* in = base + y * srcRowBytes;
                             uint8_t* out = dst.base + y * dst.stride;
                             for (int x = 0; x < dst.width; ++x, in += 4, out += 4)
                             {
                                 uint32_t v;
                                 std::memcpy(&v, in, 4);
                                 // Reversing the four bytes serves both directions and does not
                                 // depend on the host's byte order: 10 20 30 FF becomes FF 30 20
                                 // 10. The memcpy calls allow rows that are not aligned to four
                                 // bytes.
                                 v = __builtin_bswap32(v);
                                 std::memcpy(out, &v, 4);
                             }
                         }
                     });
        return kPM_NoError;
    }
    // False means this pair has no direct routine, and the two-step road through scratch below
    // takes over.
    if (DeepToDeep(from, to, base, srcRowBytes, dst.base, dst.stride, dst.width, dst.height, threads))
        return kPM_NoError;
    Image rgba;
    if (!tSourceScratch.Make(rgba, AV_PIX_FMT_RGBA64LE, dst.width, dst.height))
        return kPM_InternalError;
    // Each band unpacks its own rows before packing them, so bands share the scratch picture
    // without touching each other's rows.
    ParallelRows(dst.height, threads, 8,
                 [&](int y0, int y1)
                 {
                     UnpackRGBA64(from, base, srcRowBytes, rgba, dst.width, y0, y1);
                     PackRGBA64(to, rgba, dst.base, dst.stride, dst.width, y0, y1);
                 });
    return kPM_NoError;
}

// The first case that fits wins, so the order matters: encoded samples, then format and stride
// checks, change of matrix, plain copy, RGB to RGB, and the general pipeline. Encoded samples must
// come first because they have no canonical format and would be refused by the later check.
PM_Result ConvertBuffers(const void* src, ptrdiff_t srcRowBytes, PM_PixelFormat srcFormat, int srcW, int srcH,
                         void* dst, ptrdiff_t dstRowBytes, PM_PixelFormat dstFormat, int dstW, int dstH,
                         PM_ScaleQuality quality, int threads)
{
    if (!src || !dst || srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0)
        return kPM_ParamError;
    // Encoded samples are bytes, not pixels: the same code copies, nothing else does.
    if (PM_IsEncodedPixelFormat(srcFormat) || PM_IsEncodedPixelFormat(dstFormat))
    {
        // The "row" of an encoded sample is the whole sample: a frame without rows gives its size.
        if (srcFormat != dstFormat || srcW != dstW || srcH != dstH)
            return kPM_UnsupportedError;
        // Here the source stride is the byte count of the whole sample, so it must be positive and
        // the destination must have room for it.
        if (srcRowBytes <= 0 || dstRowBytes < srcRowBytes)
            return kPM_ParamError;
        std::memcpy(dst, src, size_t(srcRowBytes));
        return kPM_NoError;
    }
    // Character codes become enumerators here, so the steps below can read layout and matrix from
    // the bits: "2vuy" turns into UYVY with an unknown matrix.
    const PM_PixelFormat s = PM_CanonicalPixelFormat(srcFormat);
    const PM_PixelFormat d = PM_CanonicalPixelFormat(dstFormat);
    if (s == kPMPixelFormat_Invalid || d == kPMPixelFormat_Invalid)
        return kPM_UnsupportedError;
    const uint32_t srcMin = PM_MinimumRowBytes(s, uint32_t(srcW));
    const uint32_t dstMin = PM_MinimumRowBytes(d, uint32_t(dstW));
    if (!StrideFits(srcRowBytes, srcMin) || !StrideFits(dstRowBytes, dstMin))
        return kPM_ParamError;
    // Y'CbCr of one known matrix into another: libswscale keeps Y'CbCr values as they are, so the picture
    // goes through 16-bit RGB at the source's size.
    if (IsYCbCr(s) && IsYCbCr(d) && MatrixOf(s) != 2 && MatrixOf(d) != 2 && MatrixOf(s) != MatrixOf(d))
    {
        // The recursion goes one level deep. Each inner call has an RGB side, so it cannot enter
        // this branch again and overwrite the buffer while it is in use.
        thread_local std::vector<uint8_t> between;
        const size_t rowBytes = size_t(srcW) * 8;
        between.resize(rowBytes * size_t(srcH));
        const PM_Result toRGB =
            ConvertBuffers(src, srcRowBytes, s, srcW, srcH, between.data(), ptrdiff_t(rowBytes),
                           kPMPixelFormat_ARGB_16u, srcW, srcH, quality, threads);
        if (toRGB != kPM_NoError)
            return toRGB;
        // Any resizing happens in this second step; the first one kept the source's size.
        return ConvertBuffers(between.data(), ptrdiff_t(rowBytes), kPMPixelFormat_ARGB_16u, srcW, srcH, dst,
                              dstRowBytes, d, dstW, dstH, quality, threads);
    }
    // Reached with equal matrices or with one unknown, since two different known ones were handled
    // above. So "2vuy" into UYVY marked BT.709 is a plain copy of the samples. The minimum row
    // size is the same on both sides here.
    if (LayoutKey(s) == LayoutKey(d) && srcW == dstW && srcH == dstH)
    {
        CopyRows(static_cast<const uint8_t*>(src), srcRowBytes, static_cast<uint8_t*>(dst), dstRowBytes,
                 dstMin, srcH, threads);
        return kPM_NoError;
    }
    BufferSide dstSide{static_cast<uint8_t*>(dst), dstRowBytes, d, dstW, dstH};
    // RGB at one size needs neither a matrix nor a filter, so it stays out of libswscale.
    if (!IsYCbCr(s) && !IsYCbCr(d) && srcW == dstW && srcH == dstH)
        return RGBToRGB(src, srcRowBytes, s, dstSide, threads);
    const LayoutInfo srcInfo = InfoForLayout(LayoutOf(s));
    // Layouts that libswscale cannot read are passed as a BufferSide for Pipeline to unpack; the
    // native ones go in directly as an Image.
    if (srcInfo.own != OwnKind::None)
    {
        BufferSide srcSide{const_cast<uint8_t*>(static_cast<const uint8_t*>(src)), srcRowBytes, s, srcW,
                           srcH};
        return Pipeline(Image{}, &srcSide, dstSide, quality, threads);
    }
    Image image;
    image.format = srcInfo.native;
    image.width = srcW;
    image.height = srcH;
    image.data[0] = const_cast<uint8_t*>(static_cast<const uint8_t*>(src));
    // The native buffer layouts are packed, so one plane and one stride describe the whole
    // picture.
    image.linesize[0] = srcRowBytes;
    image.colourspace = ColourspaceFor(MatrixOf(s), srcH);
    return Pipeline(image, nullptr, dstSide, quality, threads);
}
} // namespace

// Only counts the call and always succeeds; each one should be paired with PM_Terminate.
PM_Result PM_Initialize()
{
    ++gInitCount;
    return kPM_NoError;
}

void PM_Terminate()
{
    int count = gInitCount.load();
    // A failed exchange reloads count, so the body can stay empty. The test for a positive count
    // is repeated each time, which makes surplus terminate calls do nothing, even when threads
    // race.
    while (count > 0 && !gInitCount.compare_exchange_weak(count, count - 1))
    {
    }
}

bool PM_IsInitialized()
{
    return gInitCount > 0;
}

// True only for RGB enumerators, as valid Y'CbCr ones never have this bit and character codes fail
// the first test. The conversions walk rows in memory order whatever the answer.
bool PM_IsOriginBottomLeft(PM_PixelFormat format)
{
    return IsKnownEnumerator(format) && (format & 2u) != 0;
}

// Gives every accepted format one form whose bits can be read. Valid enumerators pass unchanged,
// known character codes are translated, and everything else becomes kPMPixelFormat_Invalid.
PM_PixelFormat PM_CanonicalPixelFormat(PM_PixelFormat format)
{
    if (!IsFourCC(format))
        return IsKnownEnumerator(format) ? format : kPMPixelFormat_Invalid;
    // QuickTime's layouts; their matrix is not said by the code.
    struct Entry
    {
        uint32_t code;
        PM_PixelFormat canonical;
    };
    // The 601 enumerators have zero matrix bits, so OR-ing in 2u << 9 marks the matrix as unknown,
    // and ColourspaceFor then decides by height.
    static const Entry kCodes[] = {
        {FourCC("2vuy"), kPMPixelFormat_UYVY_8u_601 | (2u << 9)},
        {FourCC("UYVY"), kPMPixelFormat_UYVY_8u_601 | (2u << 9)},
        {FourCC("yuvs"), kPMPixelFormat_YUYV_8u_601 | (2u << 9)},
        {FourCC("YUYV"), kPMPixelFormat_YUYV_8u_601 | (2u << 9)},
        {FourCC("v210"), kPMPixelFormat_V210_601 | (2u << 9)},
        {FourCC("b64a"), kPMPixelFormat_ARGB_16u_BE},
        {FourCC("BGRA"), kPMPixelFormat_BGRA_8u},
        {FourCC("ARGB"), kPMPixelFormat_ARGB_8u},
    };
    for (const auto& e : kCodes)
        if (e.code == format)
            return e.canonical;
    return kPMPixelFormat_Invalid;
}

// Any character code missing from the table counts as encoded, a mistyped one included, and can
// then only be copied byte for byte. An invalid enumerator is not encoded; it is simply
// unsupported.
bool PM_IsEncodedPixelFormat(PM_PixelFormat format)
{
    return IsFourCC(format) && PM_CanonicalPixelFormat(format) == kPMPixelFormat_Invalid;
}

uint32_t PM_MinimumRowBytes(PM_PixelFormat format, uint32_t width)
{
    const PM_PixelFormat c = PM_CanonicalPixelFormat(format);
    const uint32_t layout = LayoutOf(c);
    // Zero means there is no answer. The width limit keeps the products below within 32 bits: at
    // eight bytes a pixel the largest is 2^27.
    if (c == kPMPixelFormat_Invalid || width > (1u << 24))
        return 0;
    // v210 rows come in blocks of 48 pixels and 128 bytes, rounded up: width 1920 takes 40 blocks
    // or 5120 bytes, width 1280 takes 27 blocks or 3456 bytes.
    if (layout == kLayoutV210)
        return (width + 47) / 48 * 128;
    // Two pixels share one chroma pair, so an odd width is rounded up: 3 pixels take 8 bytes.
    if (layout == kLayoutUYVY || layout == kLayoutYUYV)
        return 2 * (width + (width & 1));
    return uint32_t(BytesPerPixel(layout)) * width;
}

// Source and destination have the same size, so the quality passed on makes no difference:
// ScaleImages picks bicubic for equal sizes anyway.
PM_Result PM_Convert(const void* src, ptrdiff_t srcRowBytes, PM_PixelFormat srcFormat, void* dst,
                     ptrdiff_t dstRowBytes, PM_PixelFormat dstFormat, int32_t width, int32_t height,
                     int32_t threads)
{
    return ConvertBuffers(src, srcRowBytes, srcFormat, width, height, dst, dstRowBytes, dstFormat, width,
                          height, kPM_ScaleHighQuality, threads);
}

// One format serves both sides, so equal sizes end in a plain copy. Encoded samples cannot be
// resized and are refused before anything else is looked at.
PM_Result PM_Scale(const void* src, ptrdiff_t srcRowBytes, int32_t srcWidth, int32_t srcHeight, void* dst,
                   ptrdiff_t dstRowBytes, int32_t dstWidth, int32_t dstHeight, PM_PixelFormat format,
                   PM_ScaleQuality quality, int32_t threads)
{
    if (PM_IsEncodedPixelFormat(format) && (srcWidth != dstWidth || srcHeight != dstHeight))
        return kPM_UnsupportedError;
    return ConvertBuffers(src, srcRowBytes, format, srcWidth, srcHeight, dst, dstRowBytes, format, dstWidth,
                          dstHeight, quality, threads);
}

// Takes pictures with up to four planes. Those that match a buffer layout are handed to
// ConvertBuffers; the rest are described as an Image and sent through Pipeline.
PM_Result PM_ConvertPicture(const PM_Picture& picture, void* dst, ptrdiff_t dstRowBytes,
                            PM_PixelFormat dstFormat, int32_t dstWidth, int32_t dstHeight,
                            PM_ScaleQuality quality, int32_t threads)
{
    if (!dst || picture.width <= 0 || picture.height <= 0 || dstWidth <= 0 || dstHeight <= 0 ||
        !picture.planes[0])
        return kPM_ParamError;
    const PM_PixelFormat d = PM_CanonicalPixelFormat(dstFormat);
    if (d == kPMPixelFormat_Invalid)
        return kPM_UnsupportedError;
    if (!StrideFits(dstRowBytes, PM_MinimumRowBytes(d, uint32_t(dstWidth))))
        return kPM_ParamError;

    // Pictures that are already one of our buffer layouts take the buffer road (and its exact copies).
    PM_PixelFormat asBuffer = kPMPixelFormat_Invalid;
    // The same numbers that the pixel format bits use, ready to be shifted into place; a matrix
    // that is neither of the two becomes 2, unknown.
    const uint32_t matrixBits = picture.matrix == PM_ColourMatrix::BT601   ? 0u
                                : picture.matrix == PM_ColourMatrix::BT709 ? 1u
                                                                           : 2u;
    switch (picture.layout)
    {
    case PM_PictureLayout::UYVY422:
        asBuffer = kPMPixelFormat_UYVY_8u_601 | (matrixBits << 9);
        break;
    case PM_PictureLayout::YUYV422:
        asBuffer = kPMPixelFormat_YUYV_8u_601 | (matrixBits << 9);
        break;
    case PM_PictureLayout::V210:
        asBuffer = kPMPixelFormat_V210_601 | (matrixBits << 9);
        break;
    case PM_PictureLayout::ARGB64BE:
        asBuffer = kPMPixelFormat_ARGB_16u_BE;
        break;
    case PM_PictureLayout::BGRA:
        asBuffer = kPMPixelFormat_BGRA_8u;
        break;
    case PM_PictureLayout::ARGB:
        asBuffer = kPMPixelFormat_ARGB_8u;
        break;
    default:
        break;
    }
    const bool rgbPicture = picture.layout == PM_PictureLayout::ARGB64BE ||
                            picture.layout == PM_PictureLayout::BGRA ||
                            picture.layout == PM_PictureLayout::ARGB;
    // Buffer formats cannot say full range, so a full-range Y'CbCr picture must take the general
    // road, where the image carries the flag. For RGB the flag does not matter.
    if (asBuffer != kPMPixelFormat_Invalid && (rgbPicture || !picture.fullRange))
        return ConvertBuffers(picture.planes[0], picture.strides[0], asBuffer, picture.width, picture.height,
                              dst, dstRowBytes, d, dstWidth, dstHeight, quality, threads);

    Image image;
    image.format = AVFormatForPicture(picture.layout);
    if (image.format == AV_PIX_FMT_NONE)
        return kPM_UnsupportedError;
    image.width = picture.width;
    image.height = picture.height;
    for (int i = 0; i < 4; ++i)
    {
        image.data[i] = const_cast<uint8_t*>(picture.planes[i]);
        image.linesize[i] = picture.strides[i];
        // Checked before any conversion starts, because the strides are later narrowed to int for
        // libswscale.
        if (picture.strides[i] > INT32_MAX || picture.strides[i] < INT32_MIN)
            return kPM_ParamError;
    }
    image.colourspace = ColourspaceFor(picture.matrix, picture.height);
    image.fullRange = picture.fullRange;
    // JPEG's own layouts say their range by name; libswscale wants the plain layout and the range apart.
    if (!IsYCbCrAV(image.format))
        image.fullRange = true;
    BufferSide dstSide{static_cast<uint8_t*>(dst), dstRowBytes, d, dstWidth, dstHeight};
    // No BufferSide for the source: the picture is already in an FFmpeg format and needs no
    // unpacking.
    return Pipeline(image, nullptr, dstSide, quality, threads);
}

// Rewrites a 16-bit ARGB buffer as 15-bit ARGB where it stands. Both take eight bytes a pixel, so
// rows and stride stay the same. A non-zero swapBytes says that the incoming samples are
// big-endian.
PM_Result PM_Scale16uBufferTo15uSIMD(void* buffer, ptrdiff_t rowBytes, int32_t width, int32_t height,
                                     int32_t swapBytes)
{
    if (!buffer || width <= 0 || height <= 0 || !StrideFits(rowBytes, uint32_t(width) * 8u))
        return kPM_ParamError;
    // In place: each block of a row is read whole before it is written.
    uint8_t* base = static_cast<uint8_t*>(buffer);
    // Source and destination are the same memory. Pictures under 65536 pixels run on one thread,
    // larger ones ask for eight.
    DeepToDeep(swapBytes ? OwnKind::ARGB16BE : OwnKind::ARGB16, OwnKind::ARGB15, base, rowBytes, base,
               rowBytes, width, height, int64_t(width) * height < 256 * 256 ? 1 : 8);
    return kPM_NoError;
}

// Null pointers or a zero size make this a no-op. The two ranges must not overlap, as memcpy
// requires.
void PM_CopyMemory(void* dst, const void* src, size_t bytes)
{
    if (dst && src && bytes)
        std::memcpy(dst, src, bytes);
}
