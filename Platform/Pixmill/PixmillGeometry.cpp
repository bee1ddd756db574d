// Flips and rotation. Four-component layouts move whole pixels; the 4:2:2 layouts move pixel pairs and
// swap the two lumas of a pair, so chroma stays with the pixels it belongs to.
#include "Pixmill/Pixmill.h"

#include "PixmillInternal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace PixmillDetail;

namespace
{
// Only the magnitude of the stride has to cover a row, so a negative stride is accepted. A minimum
// of zero is refused, even though every stride would cover it.
bool StrideOK(ptrdiff_t stride, uint32_t minimum)
{
    const ptrdiff_t m = stride < 0 ? -stride : stride;
    return minimum > 0 && m >= ptrdiff_t(minimum);
}

// Reverses the pixels of one row in place.
void MirrorRow(uint8_t* row, int width, uint32_t layout)
{
    const int bpp = BytesPerPixel(layout);
    if (bpp > 0)
    {
        // Holds one pixel, so BytesPerPixel must not return more than 8.
        uint8_t tmp[8];
        // Stops before the indices meet: with width 5 it swaps 0 with 4 and 1 with 3, and pixel 2
        // stays put.
        for (int a = 0, b = width - 1; a < b; ++a, --b)
        {
            std::memcpy(tmp, row + a * bpp, size_t(bpp));
            std::memcpy(row + a * bpp, row + b * bpp, size_t(bpp));
            std::memcpy(row + b * bpp, tmp, size_t(bpp));
        }
        return;
    }
    if (layout == kLayoutUYVY || layout == kLayoutYUYV)
    {
        const int pairs = (width + 1) / 2;
        // Luma offsets within a 4-byte pair.
        const int y0 = layout == kLayoutUYVY ? 1 : 0, y1 = y0 + 2;
        for (int a = 0, b = pairs - 1; a <= b; ++a, --b)
        {
            // Both pairs are copied out before either is written back, because the row is its own
            // destination.
            uint8_t pa[4], pb[4];
            std::memcpy(pa, row + 4 * a, 4);
            std::memcpy(pb, row + 4 * b, 4);
            std::swap(pa[y0], pa[y1]);
            if (a != b)
                std::swap(pb[y0], pb[y1]);
            std::memcpy(row + 4 * a, pb, 4);
            if (a != b)
                std::memcpy(row + 4 * b, pa, 4);
        }
        return;
    }
    if (layout == kLayoutV210)
    {
        const int pairs = (width + 1) / 2;
        // v210 packs six pixels, with three Cb and three Cr samples, into each 16-byte group. The
        // buffers carry one group of slack beyond the row.
        std::vector<uint16_t> y(size_t(pairs * 2) + 6), cb(size_t(pairs) + 3), cr(size_t(pairs) + 3);
        UnpackV210Row(row, width, y.data(), cb.data(), cr.data());
        // Only the row's own samples are reversed, so the slack never moves into the picture. For
        // width 4, lumas 0 1 2 3 become 3 2 1 0 and chroma 0 1 becomes 1 0, so lumas 3 and 2 still
        // share chroma 1.
        std::reverse(y.begin(), y.begin() + width);
        std::reverse(cb.begin(), cb.begin() + pairs);
        std::reverse(cr.begin(), cr.begin() + pairs);
        PackV210Row(y.data(), cb.data(), cr.data(), width, row);
    }
}
} // namespace

// The vertical pass exchanges whole rows and the horizontal pass then mirrors each row, so both
// flags together give a half turn. With neither flag set, valid arguments succeed and the buffer
// is unchanged.
PM_Result PM_FlipInPlace(void* buffer, ptrdiff_t rowBytes, int32_t width, int32_t height,
                         PM_PixelFormat format, uint32_t flipFlags)
{
    const PM_PixelFormat c = PM_CanonicalPixelFormat(format);
    if (!buffer || width <= 0 || height <= 0)
        return kPM_ParamError;
    if (c == kPMPixelFormat_Invalid)
        return kPM_UnsupportedError;
    const uint32_t minimum = PM_MinimumRowBytes(c, uint32_t(width));
    if (!StrideOK(rowBytes, minimum))
        return kPM_ParamError;
    const uint32_t layout = LayoutOf(c);
    // 4:2:2 rows move in pairs: an odd width has no mirror image of its last pixel's pair.
    if ((flipFlags & kPM_FlipHorizontal) && BytesPerPixel(layout) == 0 && (width & 1))
        return kPM_UnsupportedError;
    uint8_t* base = static_cast<uint8_t*>(buffer);
    if (flipFlags & kPM_FlipVertical)
    {
        // One row of scratch is enough for the exchange. Only the minimum row bytes are moved, so
        // any padding beyond them stays where it was.
        std::vector<uint8_t> tmp(minimum);
        for (int a = 0, b = height - 1; a < b; ++a, --b)
        {
            uint8_t* ra = base + a * rowBytes;
            uint8_t* rb = base + b * rowBytes;
            std::memcpy(tmp.data(), ra, minimum);
            std::memcpy(ra, rb, minimum);
            std::memcpy(rb, tmp.data(), minimum);
        }
    }
    if (flipFlags & kPM_FlipHorizontal)
        for (int y = 0; y < height; ++y)
            MirrorRow(base + y * rowBytes, width, layout);
    return kPM_NoError;
}

// Rotates and scales about a centre given as a fraction of each picture's size, so 0.5, 0.5 is the
// middle of both even when their sizes differ. The scale test is written as a negation so that NaN
// is refused too. The source is read while the destination is written, hence the refusal of
// identical pointers.
PM_Result PM_Motion(const void* src, ptrdiff_t srcRowBytes, int32_t srcWidth, int32_t srcHeight, void* dst,
                    ptrdiff_t dstRowBytes, int32_t dstWidth, int32_t dstHeight, PM_PixelFormat format,
                    double degrees, double centreX, double centreY, double scale)
{
    const PM_PixelFormat c = PM_CanonicalPixelFormat(format);
    if (!src || !dst || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0 || !(scale > 0) ||
        !std::isfinite(degrees) || !std::isfinite(centreX) || !std::isfinite(centreY) || src == dst)
        return kPM_ParamError;
    if (c == kPMPixelFormat_Invalid)
        return kPM_UnsupportedError;
    const uint32_t layout = LayoutOf(c);
    if (!StrideOK(srcRowBytes, PM_MinimumRowBytes(c, uint32_t(srcWidth))) ||
        !StrideOK(dstRowBytes, PM_MinimumRowBytes(c, uint32_t(dstWidth))))
        return kPM_ParamError;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* d = static_cast<uint8_t*>(dst);
    const int bpp = BytesPerPixel(layout);
    // Counts half turns, not full ones: 180 degrees gives 1, 360 gives 2 and -180 gives -1. An
    // even count is the identity and an odd one is upside down.
    const double turns = degrees / 180.0;
    const bool halfTurns = std::fabs(turns - std::round(turns)) < 1e-9;

    if (bpp == 0)
    {
        // 4:2:2: whole turns copy, half turns mirror both ways; nothing else keeps chroma sited.
        if (!halfTurns || scale != 1.0 || srcWidth != dstWidth || srcHeight != dstHeight || centreX != 0.5 ||
            centreY != 0.5)
            return kPM_UnsupportedError;
        const PM_Result r = PM_Convert(src, srcRowBytes, c, dst, dstRowBytes, c, srcWidth, srcHeight, 1);
        // An odd negative count leaves a remainder of -1, so comparing with 0 treats -180 like
        // 180.
        if (r != kPM_NoError || (long long)std::llround(turns) % 2 == 0)
            return r;
        // The flips work on the copy in the destination, which leaves the source untouched.
        return PM_FlipInPlace(dst, dstRowBytes, dstWidth, dstHeight, c,
                              kPM_FlipVertical | kPM_FlipHorizontal);
    }

    // Inverse mapping, nearest source pixel: for each destination pixel centre, where it came from.
    const double radians = degrees * M_PI / 180.0;
    // Half turns get exact values below, since the sine of a rounded pi is not quite zero. That
    // residue could tip floor into the neighbouring pixel when a coordinate lands on a whole
    // number.
    double cosT = std::cos(radians), sinT = std::sin(radians);
    if (halfTurns)
    {
        cosT = (long long)std::llround(turns) % 2 == 0 ? 1.0 : -1.0;
        sinT = 0.0;
    }
    const double cxD = centreX * dstWidth, cyD = centreY * dstHeight;
    const double cxS = centreX * srcWidth, cyS = centreY * srcHeight;
    for (int y = 0; y < dstHeight; ++y)
    {
        uint8_t* out = d + y * dstRowBytes;
        for (int x = 0; x < dstWidth; ++x, out += bpp)
        {
            // The half addresses the pixel's centre. Dividing by the scale makes 2 step half a
            // source pixel per destination pixel, which enlarges the picture.
            const double dx = (x + 0.5 - cxD) / scale, dy = (y + 0.5 - cyD) / scale;
            // Counter-clockwise as seen, with rows running downwards.
            const double sx = cxS + dx * cosT - dy * sinT;
            // At 90 degrees, a destination pixel to the right of the centre (dx 1, dy 0) reads
            // from below the source centre (0, 1), so the bottom of the picture turns to the
            // right.
            const double sy = cyS + dx * sinT + dy * cosT;
            // floor matters left of and above the picture: -0.3 becomes -1 and is rejected below,
            // whereas a plain cast would give 0 and repeat the edge pixel.
            const long long ix = (long long)std::floor(sx), iy = (long long)std::floor(sy);
            if (ix < 0 || iy < 0 || ix >= srcWidth || iy >= srcHeight)
                std::memset(out, 0, size_t(bpp));
            else
                std::memcpy(out, s + iy * srcRowBytes + ix * bpp, size_t(bpp));
        }
    }
    return kPM_NoError;
}
