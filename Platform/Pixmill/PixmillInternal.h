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

// Bytes per pixel of a four-component layout; 0 for the 4:2:2 layouts.
int BytesPerPixel(uint32_t layout);
} // namespace PixmillDetail
