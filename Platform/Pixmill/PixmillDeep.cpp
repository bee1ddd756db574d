// The deep RGB layouts (16-bit ARGB in either byte order, 15-bit straight and premultiplied ARGB): planar
// Y'CbCr drawn straight into them, and conversions among them, a band of rows per thread and a run of
// pixels at a time in fixed-size blocks that the compiler turns into vector code.
//
// The Y'CbCr road gives the very words libswscale gives for the same picture at the same size (and the
// contexts Pixmill makes: bicubic, the source's matrix and range), packed as PackRGBA64 packs them: the
// samples are widened to 19 bits, brought to 17, and go through its 16-bit fixed-point matrix with the
// same rounding, each pixel pair of a 4:2:2 row sharing its chroma sample as libswscale's packed RGB
// output does. Only the forms whose chroma libswscale takes without filtering come here (4:4:4, and 4:2:2
// of even width); the rest keep the libswscale road.
#include "PixmillInternal.h"

#include <algorithm>
#include <cstring>

extern "C"
{
#include <libswscale/swscale.h>
}

namespace PixmillDetail
{
namespace
{
constexpr int kBlock = 128; // pixels per block: four blocks of words stay in the first-level cache

bool IsDeep(OwnKind kind)
{
    return kind == OwnKind::ARGB16 || kind == OwnKind::ARGB16BE || kind == OwnKind::ARGB15 ||
           kind == OwnKind::PRGB15;
}

// The fast forms of To15 and From15, the same for every 16-bit word (the tests go through all of them).
inline uint16_t To15Fast(uint16_t v)
{
    return uint16_t((uint32_t(v) + 1) >> 1);
}
inline uint16_t From15Fast(uint16_t v)
{
    const uint16_t c = v < 32768 ? v : 32768;
    return uint16_t(2 * c - (c > 16384 ? 1 : 0)); // 65536 - 1 wraps to 65535
}
inline uint16_t Swap16(uint16_t v)
{
    return uint16_t((v >> 8) | (v << 8));
}

// Host-order 16-bit ARGB words from `words` words of a deep layout. Premultiplied pixels are first read as
// if opaque (where that is what they are, the same words), then the others are done one by one.
__attribute__((always_inline)) inline void UnpackWords(OwnKind from, const uint8_t* src, uint16_t* out, int words)
{
    std::memcpy(out, src, size_t(words) * 2);
    switch (from)
    {
    case OwnKind::ARGB16BE:
        for (int i = 0; i < kBlock * 4; ++i)
            out[i] = Swap16(out[i]);
        break;
    case OwnKind::ARGB15:
    case OwnKind::PRGB15:
        for (int i = 0; i < kBlock * 4; ++i)
            out[i] = From15Fast(out[i]);
        break;
    default:
        break;
    }
    if (from == OwnKind::PRGB15)
    {
        const uint8_t* p = src;
        for (int i = 0; i < words; i += 4, p += 8)
        {
            uint16_t s[4];
            std::memcpy(s, p, 8);
            if (s[0] >= 32768)
                continue;
            out[i + 1] = Unpremultiply15(s[1], s[0]);
            out[i + 2] = Unpremultiply15(s[2], s[0]);
            out[i + 3] = Unpremultiply15(s[3], s[0]);
        }
    }
}

// Host-order 16-bit ARGB words (a whole block of them, of which `words` are stored) into a deep layout.
__attribute__((always_inline)) inline void PackWords(OwnKind to, uint16_t* in, uint8_t* dst, int words)
{
    alignas(64) uint16_t out[kBlock * 4];
    switch (to)
    {
    case OwnKind::ARGB16BE:
        for (int i = 0; i < kBlock * 4; ++i)
            out[i] = Swap16(in[i]);
        break;
    case OwnKind::ARGB15:
    case OwnKind::PRGB15:
        for (int i = 0; i < kBlock * 4; ++i)
            out[i] = To15Fast(in[i]);
        break;
    default:
        std::memcpy(dst, in, size_t(words) * 2);
        return;
    }
    if (to == OwnKind::PRGB15)
        for (int i = 0; i < words; i += 4)
            if (in[i] != 65535)
            {
                out[i + 1] = Premultiply15(in[i + 1], in[i]);
                out[i + 2] = Premultiply15(in[i + 2], in[i]);
                out[i + 3] = Premultiply15(in[i + 3], in[i]);
            }
    std::memcpy(dst, out, size_t(words) * 2);
}

__attribute__((always_inline)) inline void DeepRows(OwnKind from, OwnKind to, const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
              ptrdiff_t dstStride, int width, int y0, int y1)
{
    alignas(64) uint16_t words[kBlock * 4] = {};
    for (int y = y0; y < y1; ++y)
    {
        const uint8_t* in = src + y * srcStride;
        uint8_t* out = dst + y * dstStride;
        for (int x = 0; x < width; x += kBlock)
        {
            const int n = std::min(kBlock, width - x) * 4;
            UnpackWords(from, in + ptrdiff_t(x) * 8, words, n);
            PackWords(to, words, out + ptrdiff_t(x) * 8, n);
        }
    }
}

// libswscale's fixed-point Y'CbCr to RGB matrix for a source matrix and range (no brightness, contrast or
// saturation change), as its 16-bit output code applies it to 17-bit samples.
struct Matrix
{
    int32_t yOffset, yCoeff, v2r, v2g, u2g, u2b;
};

int16_t RoundToInt16(int64_t f)
{
    const int r = int((f + (1 << 15)) >> 16);
    return int16_t(r < -0x7FFF ? -0x8000 : r > 0x7FFF ? 0x7FFF : r);
}

Matrix MatrixFor(int colourspace, bool fullRange)
{
    const int* table = sws_getCoefficients(colourspace);
    int64_t crv = table[0], cbu = table[1], cgu = -table[2], cgv = -table[3];
    int64_t cy = 1 << 16, oy = 0;
    if (!fullRange)
    {
        cy = (cy * 255) / 219;
        oy = 16 << 16;
    }
    else
    {
        crv = (crv * 224) / 255;
        cbu = (cbu * 224) / 255;
        cgu = (cgu * 224) / 255;
        cgv = (cgv * 224) / 255;
    }
    return {RoundToInt16(oy * (1 << 9)),  RoundToInt16(cy * (1 << 13)),  RoundToInt16(crv * (1 << 13)),
            RoundToInt16(cgv * (1 << 13)), RoundToInt16(cgu * (1 << 13)), RoundToInt16(cbu * (1 << 13))};
}

struct PlanarForm
{
    int depth = 0;       // bits per sample
    int chromaShift = 0; // 1: 4:2:2, 0: 4:4:4
    bool alpha = false;
};

bool FormOf(AVPixelFormat format, PlanarForm& form)
{
    switch (format)
    {
    case AV_PIX_FMT_YUV444P:
        form = {8, 0, false};
        return true;
    case AV_PIX_FMT_YUV422P:
        form = {8, 1, false};
        return true;
    case AV_PIX_FMT_YUVA444P:
        form = {8, 0, true};
        return true;
    case AV_PIX_FMT_YUV422P10LE:
        form = {10, 1, false};
        return true;
    case AV_PIX_FMT_YUV444P10LE:
        form = {10, 0, false};
        return true;
    case AV_PIX_FMT_YUV422P12LE:
        form = {12, 1, false};
        return true;
    case AV_PIX_FMT_YUV444P12LE:
        form = {12, 0, false};
        return true;
    case AV_PIX_FMT_YUVA422P10LE:
        form = {10, 1, true};
        return true;
    case AV_PIX_FMT_YUVA444P10LE:
        form = {10, 0, true};
        return true;
    case AV_PIX_FMT_YUVA444P12LE:
        form = {12, 0, true};
        return true;
    case AV_PIX_FMT_YUV444P16LE:
        form = {16, 0, false};
        return true;
    default:
        return false;
    }
}

struct RowJob
{
    const Image* src;
    PlanarForm form;
    Matrix m;
    OwnKind kind;
    uint8_t* dst;
    ptrdiff_t dstStride;
};

template <typename Sample>
inline void LoadBlock(const Sample* p, int n, int shift, int32_t* out)
{
    for (int i = 0; i < n; ++i)
        out[i] = int32_t(p[i]) << shift;
}

// One row of Y'CbCr samples of type `Sample` to deep RGB words, a block at a time.
template <typename Sample>
__attribute__((always_inline)) inline void YCbCrRowT(const RowJob& job, int y)
{
    const Image& s = *job.src;
    const int shift = 17 - job.form.depth; // the 19-bit samples of libswscale's scaler, less two bits
    const int cs = job.form.chromaShift;
    const Matrix m = job.m;
    const Sample* lumaRow = reinterpret_cast<const Sample*>(s.data[0] + y * s.linesize[0]);
    const Sample* cbRow = reinterpret_cast<const Sample*>(s.data[1] + y * s.linesize[1]);
    const Sample* crRow = reinterpret_cast<const Sample*>(s.data[2] + y * s.linesize[2]);
    const Sample* alphaRow =
        job.form.alpha ? reinterpret_cast<const Sample*>(s.data[3] + y * s.linesize[3]) : nullptr;
    uint8_t* out = job.dst + y * job.dstStride;

    alignas(64) int32_t luma[kBlock], cb[kBlock], cr[kBlock];
    alignas(64) int32_t chromaR[kBlock], chromaG[kBlock], chromaB[kBlock];
    alignas(64) int32_t pixelR[kBlock], pixelG[kBlock], pixelB[kBlock];
    alignas(64) uint16_t alpha[kBlock];
    alignas(64) uint16_t words[kBlock * 4];
    std::fill(std::begin(luma), std::end(luma), 0);
    std::fill(std::begin(cb), std::end(cb), 0);
    std::fill(std::begin(cr), std::end(cr), 0);
    const uint32_t yBias = uint32_t((1 << 13) - (1 << 29));
    const int alphaShift = 16 - job.form.depth;
    for (int x = 0; x < s.width; x += kBlock)
    {
        const int n = std::min(kBlock, s.width - x);
        const int chroma = cs ? n / 2 : n; // 4:2:2 rows here are of even width
        LoadBlock(lumaRow + x, n, shift, luma);
        LoadBlock(cbRow + (x >> cs), chroma, shift, cb);
        LoadBlock(crRow + (x >> cs), chroma, shift, cr);
        for (int i = 0; i < kBlock; ++i)
        {
            const int32_t u = cb[i] - 65536, v = cr[i] - 65536;
            chromaR[i] = v * m.v2r;
            chromaG[i] = v * m.v2g + u * m.u2g;
            chromaB[i] = u * m.u2b;
        }
        if (cs)
        {
            for (int i = 0; i < kBlock / 2; ++i)
            {
                pixelR[2 * i] = pixelR[2 * i + 1] = chromaR[i];
                pixelG[2 * i] = pixelG[2 * i + 1] = chromaG[i];
                pixelB[2 * i] = pixelB[2 * i + 1] = chromaB[i];
            }
        }
        else
        {
            std::memcpy(pixelR, chromaR, sizeof pixelR);
            std::memcpy(pixelG, chromaG, sizeof pixelG);
            std::memcpy(pixelB, chromaB, sizeof pixelB);
        }
        if (alphaRow)
        {
            for (int i = 0; i < n; ++i)
                alpha[i] = uint16_t(alphaRow[x + i] << alphaShift);
        }
        for (int i = 0; i < kBlock; ++i)
        {
            // Unsigned, as libswscale sums them: the sums may pass 2^31 and are read back as signed.
            const uint32_t yc = uint32_t(luma[i] - m.yOffset) * uint32_t(m.yCoeff) + yBias;
            const int32_t r = (int32_t(uint32_t(pixelR[i]) + yc) >> 14) + 32768;
            const int32_t g = (int32_t(uint32_t(pixelG[i]) + yc) >> 14) + 32768;
            const int32_t b = (int32_t(uint32_t(pixelB[i]) + yc) >> 14) + 32768;
            words[4 * i] = alphaRow ? alpha[i] : uint16_t(65535);
            words[4 * i + 1] = uint16_t(std::min(std::max(r, 0), 65535));
            words[4 * i + 2] = uint16_t(std::min(std::max(g, 0), 65535));
            words[4 * i + 3] = uint16_t(std::min(std::max(b, 0), 65535));
        }
        PackWords(job.kind, words, out + ptrdiff_t(x) * 8, n * 4);
    }
}

void YCbCrRowsDefault(const RowJob& job, int y0, int y1)
{
    for (int y = y0; y < y1; ++y)
        job.form.depth > 8 ? YCbCrRowT<uint16_t>(job, y) : YCbCrRowT<uint8_t>(job, y);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void YCbCrRowsAVX2(const RowJob& job, int y0, int y1)
{
    for (int y = y0; y < y1; ++y)
        job.form.depth > 8 ? YCbCrRowT<uint16_t>(job, y) : YCbCrRowT<uint8_t>(job, y);
}
__attribute__((target("avx2"))) void DeepRowsAVX2(OwnKind from, OwnKind to, const uint8_t* src,
                                                  ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                                  int width, int y0, int y1)
{
    DeepRows(from, to, src, srcStride, dst, dstStride, width, y0, y1);
}
void DeepRowsDefault(OwnKind from, OwnKind to, const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
                     ptrdiff_t dstStride, int width, int y0, int y1)
{
    DeepRows(from, to, src, srcStride, dst, dstStride, width, y0, y1);
}
bool HasAVX2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif
} // namespace

bool YCbCrToDeepRGB(const Image& src, OwnKind kind, uint8_t* dst, ptrdiff_t dstStride, int threads)
{
    PlanarForm form;
    if (!IsDeep(kind) || !FormOf(src.format, form) || (form.chromaShift && (src.width & 1)))
        return false;
    const RowJob job{&src, form, MatrixFor(src.colourspace, src.fullRange), kind, dst, dstStride};
    ParallelRows(src.height, threads, 4,
                 [&](int y0, int y1)
                 {
#if defined(__x86_64__) && defined(__GNUC__)
                     if (HasAVX2())
                         return YCbCrRowsAVX2(job, y0, y1);
#endif
                     YCbCrRowsDefault(job, y0, y1);
                 });
    return true;
}

bool DeepToDeep(OwnKind from, OwnKind to, const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst,
                ptrdiff_t dstStride, int width, int height, int threads)
{
    if (!IsDeep(from) || !IsDeep(to))
        return false;
    ParallelRows(height, threads, 4,
                 [&](int y0, int y1)
                 {
#if defined(__x86_64__) && defined(__GNUC__)
                     if (HasAVX2())
                         return DeepRowsAVX2(from, to, src, srcStride, dst, dstStride, width, y0, y1);
#endif
                     DeepRowsDefault(from, to, src, srcStride, dst, dstStride, width, y0, y1);
                 });
    return true;
}
} // namespace PixmillDetail
