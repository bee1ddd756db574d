// The deep RGB layouts (16-bit ARGB in either byte order, 15-bit straight and premultiplied ARGB): planar
// Y'CbCr drawn straight into them, and conversions among them, a band of rows per thread and a run of
// pixels at a time in fixed-size blocks that the compiler turns into vector code.
//
// The Y'CbCr road gives the very words libswscale gives for the same picture at the same size (with the
// settings Pixmill gives it: bicubic, the source's matrix and range), packed as PackRGBA64 packs them: the
// samples widened to its 19 bits, the chroma taken to the output by filters made as it makes them (none
// for 4:4:4 and even-width 4:2:2, whose pixel pairs share a sample; down for 4:2:0; across for odd widths
// and 4:1:1), then its 16-bit fixed-point matrix with the same rounding. The one form it rounds another way
// (a two-tap vertical filter, at heights of 7 and 8 in 4:2:0) keeps the libswscale road.
#include "PixmillInternal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C"
{
#include <libavutil/pixdesc.h>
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
__attribute__((always_inline)) inline void UnpackWords(OwnKind from, const uint8_t* src, uint16_t* out,
                                                       int words)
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

__attribute__((always_inline)) inline void DeepRows(OwnKind from, OwnKind to, const uint8_t* src,
                                                    ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                                                    int width, int y0, int y1)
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
    return {RoundToInt16(oy * (1 << 9)),   RoundToInt16(cy * (1 << 13)),  RoundToInt16(crv * (1 << 13)),
            RoundToInt16(cgv * (1 << 13)), RoundToInt16(cgu * (1 << 13)), RoundToInt16(cbu * (1 << 13))};
}

struct PlanarForm
{
    int depth = 0;                // bits per sample
    int chromaW = 0, chromaH = 0; // log2 of the chroma subsampling across and down
    bool alpha = false;
};

// Planar Y'CbCr of 8 to 16 bits in host-order words, three or four planes.
bool FormOf(AVPixelFormat format, PlanarForm& form)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    if (!d ||
        (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_FLOAT |
                     AV_PIX_FMT_FLAG_BITSTREAM)) ||
        !(d->flags & AV_PIX_FMT_FLAG_PLANAR) || d->nb_components < 3 || d->log2_chroma_w > 2 ||
        d->log2_chroma_h > 1)
        return false;
    const int depth = d->comp[0].depth;
    for (int i = 0; i < d->nb_components; ++i)
        if (d->comp[i].plane != i || d->comp[i].depth != depth || d->comp[i].shift != 0 ||
            d->comp[i].step != (depth > 8 ? 2 : 1))
            return false;
    if (depth < 8 || depth > 16)
        return false;
    form = {depth, d->log2_chroma_w, d->log2_chroma_h, d->nb_components == 4};
    return true;
}

// A scaling filter as libswscale makes it for its bicubic scaler (its own steps, in its own order, so that
// every coefficient and position is the same): `one` is the coefficients' sum, `align` what libswscale
// rounds the tap count up to on this machine.
struct Filter
{
    int size = 1;
    std::vector<int32_t> pos;   // first source sample of each output sample
    std::vector<int16_t> coeff; // `size` a sample
    // True when every output sample is its own source sample, whole (at the ends the one tap that
    // weighs may not be the first).
    bool Identity(int one) const
    {
        for (size_t i = 0; i < pos.size(); ++i)
            for (int j = 0; j < size; ++j)
                if (coeff[i * size_t(size) + size_t(j)] != (pos[i] + j == int32_t(i) ? one : 0))
                    return false;
        return true;
    }
};

int Log2(unsigned v)
{
    int n = 0;
    while (v >>= 1)
        ++n;
    return n;
}

Filter MakeFilter(int xInc, int srcW, int dstW, int align, int one, int srcPos, int dstPos)
{
    const int64_t fone = 1LL << (54 - std::min(Log2(unsigned(srcW / dstW)), 8));
    std::vector<int32_t> pos(static_cast<size_t>(dstW));
    std::vector<int64_t> filter;
    int filterSize;
    if (std::abs(xInc - 0x10000) < 10 && srcPos == dstPos)
    {
        filterSize = 1;
        filter.assign(size_t(dstW), fone);
        for (int i = 0; i < dstW; ++i)
            pos[size_t(i)] = i;
    }
    else
    {
        constexpr int kSizeFactor = 4; // bicubic
        filterSize = xInc <= (1 << 16) ? 1 + kSizeFactor : 1 + (kSizeFactor * srcW + dstW - 1) / dstW;
        filterSize = std::max(std::min(filterSize, srcW - 2), 1);
        filter.assign(size_t(dstW) * size_t(filterSize), 0);
        const int64_t B = 0, C = int64_t(0.6 * (1 << 24));
        int64_t xDstInSrc = ((dstPos * int64_t(xInc)) >> 7) - ((srcPos * 0x10000LL) >> 7);
        for (int i = 0; i < dstW; ++i)
        {
            int xx = int((xDstInSrc - (filterSize - 2) * (1LL << 16)) / (1 << 17));
            pos[size_t(i)] = xx;
            for (int j = 0; j < filterSize; ++j)
            {
                int64_t d = std::llabs(int64_t(xx) * (1 << 17) - xDstInSrc) << 13;
                if (xInc > 1 << 16)
                    d = d * dstW / srcW;
                int64_t coeff = 0;
                if (d < 1LL << 31)
                {
                    const int64_t dd = (d * d) >> 30;
                    const int64_t ddd = (dd * d) >> 30;
                    if (d < 1LL << 30)
                        coeff = (12 * (1 << 24) - 9 * B - 6 * C) * ddd +
                                (-18 * (1 << 24) + 12 * B + 6 * C) * dd +
                                (6 * (1 << 24) - 2 * B) * (1LL << 30);
                    else
                        coeff = (-B - 6 * C) * ddd + (6 * B + 30 * C) * dd + (-12 * B - 48 * C) * d +
                                (8 * B + 24 * C) * (1LL << 30);
                }
                coeff /= (1LL << 54) / fone;
                filter[size_t(i * filterSize + j)] = coeff;
                ++xx;
            }
            xDstInSrc += 2LL * xInc;
        }
    }

    // Near-zero taps at either end are dropped.
    int minFilterSize = 0;
    for (int i = dstW - 1; i >= 0; --i)
    {
        int64_t* f = &filter[size_t(i * filterSize)];
        int min = filterSize;
        int64_t cutOff = 0;
        for (int j = 0; j < filterSize; ++j)
        {
            cutOff += std::llabs(f[0]);
            if (double(cutOff) > 0.002 * double(fone))
                break;
            if (i < dstW - 1 && pos[size_t(i)] >= pos[size_t(i + 1)])
                break;
            for (int k = 1; k < filterSize; ++k)
                f[k - 1] = f[k];
            f[filterSize - 1] = 0;
            ++pos[size_t(i)];
        }
        cutOff = 0;
        for (int j = filterSize - 1; j > 0; --j)
        {
            cutOff += std::llabs(f[j]);
            if (double(cutOff) > 0.002 * double(fone))
                break;
            --min;
        }
        minFilterSize = std::max(minFilterSize, min);
    }
    if (minFilterSize == 1 && align == 2)
        align = 1;
    const int size = (minFilterSize + (align - 1)) & ~(align - 1);
    std::vector<int64_t> reduced(size_t(dstW) * size_t(size), 0);
    for (int i = 0; i < dstW; ++i)
        for (int j = 0; j < size && j < filterSize; ++j)
            reduced[size_t(i * size + j)] = filter[size_t(i * filterSize + j)];

    // Taps before the first sample or past the last are moved onto it.
    for (int i = 0; i < dstW; ++i)
    {
        int64_t* f = &reduced[size_t(i * size)];
        int32_t& p = pos[size_t(i)];
        if (p < 0)
        {
            for (int j = 1; j < size; ++j)
            {
                const int left = std::max(j + p, 0);
                f[left] += f[j];
                f[j] = 0;
            }
            p = 0;
        }
        if (p + size > srcW)
        {
            const int shift = p + std::min(size - srcW, 0);
            int64_t acc = 0;
            for (int j = size - 1; j >= 0; --j)
                if (p + j >= srcW)
                {
                    acc += f[j];
                    f[j] = 0;
                }
            for (int j = size - 1; j >= 0; --j)
                f[j] = j < shift ? 0 : f[j - shift];
            p -= shift;
            f[srcW - 1 - p] += acc;
        }
    }

    Filter out;
    out.size = size;
    out.pos = std::move(pos);
    out.coeff.resize(size_t(dstW) * size_t(size));
    for (int i = 0; i < dstW; ++i)
    {
        const int64_t* f = &reduced[size_t(i * size)];
        int64_t sum = 0;
        for (int j = 0; j < size; ++j)
            sum += f[j];
        sum = (sum + one / 2) / one;
        if (!sum)
            sum = 1;
        int64_t error = 0;
        for (int j = 0; j < size; ++j)
        {
            const int64_t v = f[j] + error;
            const int64_t intV = (v >= 0 ? v + (sum >> 1) : v - (sum >> 1)) / sum;
            out.coeff[size_t(i * size + j)] = int16_t(intV);
            error = v - intV * sum;
        }
    }
    return out;
}

// libswscale's place of a subsampled component, in 1/256 of a sample of its own plane.
int LocalPos(int subsample)
{
    return (((128 << subsample) - 128) + 128) >> subsample;
}

// How libswscale takes a picture's chroma to its packed RGB output: across to `chromaW` samples (every
// pixel its own, or each pixel pair one), then down to one row a picture row.
struct ChromaPlan
{
    int outShift = 0; // pixel x takes chroma sample x >> outShift
    int chromaW = 0;  // chroma samples of an output row
    int sourceW = 0;  // chroma samples of a source row
    int sourceH = 0;  // chroma rows
    Filter across, down;
    bool acrossIdentity = true;
};

bool MakeChromaPlan(const PlanarForm& form, int width, int height, ChromaPlan& plan)
{
    // Packed RGB output shares a chroma sample between a pixel pair unless the width is odd or the
    // picture's chroma is not subsampled at all.
    const bool full = (width & 1) || (form.chromaW == 0 && form.chromaH == 0);
    plan.outShift = full ? 0 : 1;
    plan.sourceW = -((-width) >> form.chromaW);
    plan.chromaW = -((-width) >> plan.outShift);
    const int sourceH = plan.sourceH = -((-height) >> form.chromaH);
    const int xInc = int(((int64_t(plan.sourceW) << 16) + (plan.chromaW >> 1)) / plan.chromaW);
    const int yInc = int(((int64_t(sourceH) << 16) + (height >> 1)) / height);
    plan.across = MakeFilter(xInc, plan.sourceW, plan.chromaW, 4, 1 << 14, LocalPos(form.chromaW),
                             LocalPos(plan.outShift));
    plan.down = MakeFilter(yInc, sourceH, height, 2, 1 << 12, LocalPos(form.chromaH), LocalPos(0));
    plan.acrossIdentity = plan.across.Identity(1 << 14);
    // Two-tap vertical filters take libswscale's two-row output code, which rounds its own way.
    return plan.down.size != 2;
}

struct RowJob
{
    const Image* src;
    PlanarForm form;
    const ChromaPlan* plan;
    Matrix m;
    OwnKind kind;
    uint8_t* dst;
    ptrdiff_t dstStride;
};

// The chroma samples of one output row of one plane, centred, at libswscale's 17 bits: each source row
// widened to 19 bits (and filtered across), the rows filtered down.
template <typename Sample>
__attribute__((always_inline)) inline void ChromaRow(const RowJob& job, int plane, int y, int32_t* out,
                                                     int32_t* across, uint32_t* sum)
{
    const Image& s = *job.src;
    const ChromaPlan& plan = *job.plan;
    const int depth = job.form.depth;
    const int n = plan.chromaW;
    const int taps = plan.down.size;
    if (plan.acrossIdentity && taps == 1 && plan.down.coeff[size_t(y)] == 1 << 12)
    {
        // One whole row (4:4:4, 4:2:2): the sum below in one step.
        const Sample* row =
            reinterpret_cast<const Sample*>(s.data[plane] + plan.down.pos[size_t(y)] * s.linesize[plane]);
        for (int i = 0; i < n; ++i)
            out[i] = (int32_t(row[i]) << (17 - depth)) - 65536;
        return;
    }
    for (int i = 0; i < n; ++i)
        sum[i] = uint32_t(-(128 << 23));
    for (int t = 0; t < taps; ++t)
    {
        // Taps past the last row (or sample) weigh nothing and are not read.
        const int sourceRow = plan.down.pos[size_t(y)] + t;
        if (sourceRow >= plan.sourceH)
            break;
        const uint32_t f = uint32_t(int32_t(plan.down.coeff[size_t(y * taps + t)]));
        const Sample* row = reinterpret_cast<const Sample*>(s.data[plane] + sourceRow * s.linesize[plane]);
        if (plan.acrossIdentity)
        {
            for (int i = 0; i < n; ++i)
                sum[i] += (uint32_t(row[i]) << (19 - depth)) * f;
            continue;
        }
        const int hTaps = plan.across.size;
        for (int i = 0; i < n; ++i)
        {
            const Sample* p = row + plan.across.pos[size_t(i)];
            const int16_t* c = &plan.across.coeff[size_t(i * hTaps)];
            const int used = std::min(hTaps, plan.sourceW - plan.across.pos[size_t(i)]);
            uint32_t v = 0;
            for (int k = 0; k < used; ++k)
                v += uint32_t(p[k]) * uint32_t(int32_t(c[k]));
            across[i] = std::min(int32_t(v) >> (depth - 5), (1 << 19) - 1);
        }
        for (int i = 0; i < n; ++i)
            sum[i] += uint32_t(across[i]) * f;
    }
    for (int i = 0; i < n; ++i)
        out[i] = int32_t(sum[i]) >> 14;
}

struct RowScratch
{
    std::vector<int32_t> cb, cr, across;
    std::vector<uint32_t> sum;
};

// One row of Y'CbCr samples of type `Sample` to deep RGB words, a block at a time.
template <typename Sample>
__attribute__((always_inline)) inline void YCbCrRowT(const RowJob& job, int y, RowScratch& scratch)
{
    const Image& s = *job.src;
    const int shift = 17 - job.form.depth; // the 19-bit samples of libswscale's scaler, less two bits
    const int cs = job.plan->outShift;
    const Matrix m = job.m;
    const Sample* lumaRow = reinterpret_cast<const Sample*>(s.data[0] + y * s.linesize[0]);
    const Sample* alphaRow =
        job.form.alpha ? reinterpret_cast<const Sample*>(s.data[3] + y * s.linesize[3]) : nullptr;
    uint8_t* out = job.dst + y * job.dstStride;
    const size_t chromaW = size_t(job.plan->chromaW);
    scratch.cb.resize(chromaW + kBlock);
    scratch.cr.resize(chromaW + kBlock);
    scratch.across.resize(chromaW);
    scratch.sum.resize(chromaW);
    ChromaRow<Sample>(job, 1, y, scratch.cb.data(), scratch.across.data(), scratch.sum.data());
    ChromaRow<Sample>(job, 2, y, scratch.cr.data(), scratch.across.data(), scratch.sum.data());

    alignas(64) int32_t luma[kBlock];
    alignas(64) int32_t chromaR[kBlock], chromaG[kBlock], chromaB[kBlock];
    alignas(64) int32_t pixelR[kBlock], pixelG[kBlock], pixelB[kBlock];
    alignas(64) uint16_t alpha[kBlock] = {};
    alignas(64) uint16_t words[kBlock * 4];
    std::fill(std::begin(luma), std::end(luma), 0);
    const uint32_t yBias = uint32_t((1 << 13) - (1 << 29));
    const int alphaShift = 16 - job.form.depth;
    for (int x = 0; x < s.width; x += kBlock)
    {
        const int n = std::min(kBlock, s.width - x);
        for (int i = 0; i < n; ++i)
            luma[i] = int32_t(lumaRow[x + i]) << shift;
        const int32_t* cb = scratch.cb.data() + (x >> cs);
        const int32_t* cr = scratch.cr.data() + (x >> cs);
        for (int i = 0; i < kBlock; ++i)
        {
            chromaR[i] = cr[i] * m.v2r;
            chromaG[i] = cr[i] * m.v2g + cb[i] * m.u2g;
            chromaB[i] = cb[i] * m.u2b;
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
    RowScratch scratch;
    for (int y = y0; y < y1; ++y)
        job.form.depth > 8 ? YCbCrRowT<uint16_t>(job, y, scratch) : YCbCrRowT<uint8_t>(job, y, scratch);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void YCbCrRowsAVX2(const RowJob& job, int y0, int y1)
{
    RowScratch scratch;
    for (int y = y0; y < y1; ++y)
        job.form.depth > 8 ? YCbCrRowT<uint16_t>(job, y, scratch) : YCbCrRowT<uint8_t>(job, y, scratch);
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
    ChromaPlan plan;
    if (!IsDeep(kind) || !FormOf(src.format, form) || !MakeChromaPlan(form, src.width, src.height, plan))
        return false;
    const RowJob job{&src, form, &plan, MatrixFor(src.colourspace, src.fullRange), kind, dst, dstStride};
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
