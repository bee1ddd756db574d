#pragma once
// What the parts of the image-conversion library share: the layout table, FFmpeg's names for our layouts,
// the packers for the layouts libswscale does not know, and a row-parallel loop.
#include "Pixmill/Pixmill.h"

#include <functional>

extern "C"
{
#include <libavutil/pixfmt.h>
}

namespace PixmillDetail
{
// The layouts of the enumerators (bits 2-7).
enum Layout : uint32_t
{
    kLayoutNone = 0,
    kLayoutBGRA8 = 1,
    kLayoutARGB8 = 2,
    kLayoutARGB15 = 3,
    kLayoutPRGB15 = 4,
    kLayoutARGB16 = 5,
    kLayoutB64A = 6,
    kLayoutUYVY = 7,
    kLayoutYUYV = 8,
    kLayoutV210 = 9,
};

inline uint32_t LayoutOf(PM_PixelFormat canonical)
{
    return (canonical >> 2) & 0x3F;
}
inline bool IsYCbCr(PM_PixelFormat canonical)
{
    return (canonical & 1) != 0;
}
// 0 BT.601, 1 BT.709, 2 not known.
inline uint32_t MatrixOf(PM_PixelFormat canonical)
{
    return (canonical >> 9) & 3;
}

// Our own layouts, which libswscale lacks, and the FFmpeg layout each is unpacked into and packed from.
enum class OwnKind
{
    None,
    V210,     // <-> yuv422p10le
    ARGB15,   // <-> rgba64le
    PRGB15,   // <-> rgba64le
    ARGB16,   // <-> rgba64le
    ARGB16BE, // <-> rgba64le
    // Handled by libswscale when it converts, but packed by us between RGB layouts, where our rounding
    // makes 8 -> 16 -> 8 bits exact.
    BGRA8,
    ARGB8,
};

// 0..65535 <-> 0..32768, exactly inverse on the 15-bit side.
inline uint16_t To15(uint32_t v16)
{
    return uint16_t((v16 * 32768u + 32767u) / 65535u);
}
inline uint8_t To8(uint32_t v16)
{
    return uint8_t((v16 * 255u + 32767u) / 65535u);
}
inline uint16_t From15(uint32_t v15)
{
    v15 = v15 < 32768u ? v15 : 32768u;
    return uint16_t((v15 * 65535u + 16384u) / 32768u);
}
// A 16-bit colour times its 16-bit alpha, rounded once into the 15-bit range.
inline uint16_t Premultiply15(uint32_t c16, uint32_t a16)
{
    const uint64_t full = 65535ull * 65535ull;
    return uint16_t((uint64_t(c16) * a16 * 32768ull + full / 2) / full);
}
// A premultiplied 15-bit colour back to 16 bits straight, by its 15-bit alpha (both read as at most 32768).
inline uint16_t Unpremultiply15(uint32_t c15, uint32_t a15)
{
    a15 = a15 < 32768u ? a15 : 32768u;
    if (a15 == 0)
        return 0;
    c15 = c15 < a15 ? c15 : a15;
    const uint64_t v = (uint64_t(c15) * 65535u * 2 + a15) / (2ull * a15);
    return uint16_t(v < 65535u ? v : 65535u);
}

// A picture as libswscale sees it.
struct Image
{
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    uint8_t* data[4] = {nullptr, nullptr, nullptr, nullptr};
    ptrdiff_t linesize[4] = {0, 0, 0, 0};
    int colourspace = 0; // SWS_CS_ITU601 or SWS_CS_ITU709
    bool fullRange = false;
};

// Runs body(firstRow, endRow) over [0, rows) on up to `threads` threads (bands of whole `granule`s).
void ParallelRows(int rows, int threads, int granule, const std::function<void(int, int)>& body);

// Packers. Rows [y0, y1) of `width` pixels.
void PackV210(const Image& planar, uint8_t* dst, ptrdiff_t dstStride, int width, int y0, int y1);
void UnpackV210(const uint8_t* src, ptrdiff_t srcStride, const Image& planar, int width, int y0, int y1);
void PackRGBA64(OwnKind kind, const Image& rgba64, uint8_t* dst, ptrdiff_t dstStride, int width, int y0,
                int y1);
void UnpackRGBA64(OwnKind kind, const uint8_t* src, ptrdiff_t srcStride, const Image& rgba64, int width,
                  int y0, int y1);

// One row of v210 to 10-bit planar values and back (used by the flips and the rotation).
void UnpackV210Row(const uint8_t* src, int width, uint16_t* y, uint16_t* cb, uint16_t* cr);
void PackV210Row(const uint16_t* y, const uint16_t* cb, const uint16_t* cr, int width, uint8_t* dst);

// Planar Y'CbCr of the picture's size straight into a deep RGB layout (16-bit ARGB either way round, 15-bit
// ARGB or PRGB), with libswscale's words; false, having done nothing, for the forms it does not take.
bool YCbCrToDeepRGB(const Image& src, OwnKind kind, uint8_t* dst, ptrdiff_t dstStride, int threads);
// Between two deep RGB layouts, with the words of UnpackRGBA64 then PackRGBA64; false for other layouts.
bool DeepToDeep(OwnKind from, OwnKind to, const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
                ptrdiff_t dstStride, int width, int height, int threads);

// Bytes per pixel of a four-component layout; 0 for the 4:2:2 layouts.
int BytesPerPixel(uint32_t layout);
} // namespace PixmillDetail
