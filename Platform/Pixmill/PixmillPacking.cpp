// The layouts libswscale has no name for: 'v210', the 15-bit and premultiplied forms, host- and
// big-endian 16-bit ARGB. Each is packed from, and unpacked into, a layout that libswscale does know.
#include "PixmillInternal.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace PixmillDetail
{
namespace
{
inline uint32_t Clip10(uint32_t v)
{
    return std::min<uint32_t>(std::max<uint32_t>(v, 4), 1019);
}

inline void PutLE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t GetBE16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}
inline void PutBE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

#if defined(__SSE2__)
// Clip10 on eight words at once, exact for every 16-bit value: saturating steps take v to 4..1019.
inline __m128i Clip10x8(__m128i v)
{
    const __m128i low = _mm_set1_epi16(4), span = _mm_set1_epi16(1019 - 4);
    v = _mm_subs_epu16(v, low);
    v = _mm_sub_epi16(v, _mm_subs_epu16(v, span));
    return _mm_add_epi16(v, low);
}
#endif

// The whole groups of a row: the components clipped and laid out in the group's order (Cb Y Cr Y for
// each pair, eight pairs at a time where the vector unit does it), then three to a word.
void PackV210Groups(const uint16_t* y, const uint16_t* cb, const uint16_t* cr, int groups, uint8_t* p)
{
    constexpr int kChunkPairs = 96; // a multiple of both the eight pairs of a step and the three of a group
    uint16_t ordered[kChunkPairs * 4];
    for (int first = 0; first < groups * 3; first += kChunkPairs)
    {
        const int pairs = std::min(kChunkPairs, groups * 3 - first);
        const uint16_t* cy = y + first * 2;
        const uint16_t* ccb = cb + first;
        const uint16_t* ccr = cr + first;
        uint16_t* o = ordered;
        int i = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128(), lowHalf = _mm_set1_epi32(0xFFFF);
        for (; i + 8 <= pairs; i += 8, o += 32)
        {
            const __m128i b8 = Clip10x8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ccb + i)));
            const __m128i r8 = Clip10x8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ccr + i)));
            const __m128i ys[2] = {Clip10x8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cy + 2 * i))),
                                   Clip10x8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cy + 2 * i + 8)))};
            const __m128i bs[2] = {_mm_unpacklo_epi16(b8, zero), _mm_unpackhi_epi16(b8, zero)};
            const __m128i rs[2] = {_mm_unpacklo_epi16(r8, zero), _mm_unpackhi_epi16(r8, zero)};
            for (int h = 0; h < 2; ++h)
            {
                // 32-bit lanes of (Cb, first Y) and (Cr, second Y), interleaved into Cb Y Cr Y.
                const __m128i cbY = _mm_or_si128(bs[h], _mm_slli_epi32(_mm_and_si128(ys[h], lowHalf), 16));
                const __m128i crY = _mm_or_si128(rs[h], _mm_andnot_si128(lowHalf, ys[h]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * h), _mm_unpacklo_epi32(cbY, crY));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * h + 8), _mm_unpackhi_epi32(cbY, crY));
            }
        }
#endif
        for (; i < pairs; ++i, o += 4)
        {
            o[0] = uint16_t(Clip10(ccb[i]));
            o[1] = uint16_t(Clip10(cy[2 * i]));
            o[2] = uint16_t(Clip10(ccr[i]));
            o[3] = uint16_t(Clip10(cy[2 * i + 1]));
        }
        const uint16_t* q = ordered;
        for (int w = 0; w < pairs * 4 / 3; ++w, q += 3, p += 4)
            PutLE32(p, uint32_t(q[0]) | (uint32_t(q[1]) << 10) | (uint32_t(q[2]) << 20));
    }
}
} // namespace

void PackV210Row(const uint16_t* y, const uint16_t* cb, const uint16_t* cr, int width, uint8_t* dst)
{
    const int groups = width / 6;
    PackV210Groups(y, cb, cr, groups, dst);
    y += groups * 6;
    cb += groups * 3;
    cr += groups * 3;
    uint8_t* p = dst + ptrdiff_t(groups) * 16;
    // A last, partial group: the components past the width stay 0, as does the rest of the row.
    const int rest = width - groups * 6;
    const int rowBytes = (width + 47) / 48 * 128;
    uint8_t* end = dst + rowBytes;
    if (rest > 0)
    {
        const int pairs = (rest + 1) / 2;
        uint32_t c[12] = {};
        // Component order within a group: Cb0 Y0 Cr0 Y1 Cb1 Y2 Cr1 Y3 Cb2 Y4 Cr2 Y5.
        for (int i = 0; i < pairs; ++i)
        {
            c[i * 4 + 0] = Clip10(cb[i]);
            c[i * 4 + 1] = Clip10(y[i * 2]);
            c[i * 4 + 2] = Clip10(cr[i]);
            c[i * 4 + 3] = (i * 2 + 1 < rest) ? Clip10(y[i * 2 + 1]) : Clip10(y[i * 2]);
        }
        const int used = pairs * 4;
        for (int w = 0; w < 4; ++w)
        {
            uint32_t word = 0;
            for (int k = 0; k < 3; ++k)
                if (w * 3 + k < used)
                    word |= c[w * 3 + k] << (10 * k);
            PutLE32(p, word);
            p += 4;
        }
    }
    if (p < end)
        std::memset(p, 0, size_t(end - p));
}

void UnpackV210Row(const uint8_t* src, int width, uint16_t* y, uint16_t* cb, uint16_t* cr)
{
    const int groups = (width + 5) / 6;
    const int pairs = (width + 1) / 2;
    uint16_t gy[6], gcb[3], gcr[3];
    for (int g = 0; g < groups; ++g, src += 16)
    {
        const uint32_t w0 = GetLE32(src), w1 = GetLE32(src + 4), w2 = GetLE32(src + 8),
                       w3 = GetLE32(src + 12);
        gcb[0] = w0 & 0x3FF, gy[0] = (w0 >> 10) & 0x3FF, gcr[0] = (w0 >> 20) & 0x3FF;
        gy[1] = w1 & 0x3FF, gcb[1] = (w1 >> 10) & 0x3FF, gy[2] = (w1 >> 20) & 0x3FF;
        gcr[1] = w2 & 0x3FF, gy[3] = (w2 >> 10) & 0x3FF, gcb[2] = (w2 >> 20) & 0x3FF;
        gy[4] = w3 & 0x3FF, gcr[2] = (w3 >> 10) & 0x3FF, gy[5] = (w3 >> 20) & 0x3FF;
        for (int i = 0; i < 6 && g * 6 + i < width; ++i)
            y[g * 6 + i] = gy[i];
        for (int i = 0; i < 3 && g * 3 + i < pairs; ++i)
        {
            cb[g * 3 + i] = gcb[i];
            cr[g * 3 + i] = gcr[i];
        }
    }
}

void PackV210(const Image& planar, uint8_t* dst, ptrdiff_t dstStride, int width, int y0, int y1)
{
    for (int row = y0; row < y1; ++row)
        PackV210Row(reinterpret_cast<const uint16_t*>(planar.data[0] + row * planar.linesize[0]),
                    reinterpret_cast<const uint16_t*>(planar.data[1] + row * planar.linesize[1]),
                    reinterpret_cast<const uint16_t*>(planar.data[2] + row * planar.linesize[2]), width,
                    dst + row * dstStride);
}

void UnpackV210(const uint8_t* src, ptrdiff_t srcStride, const Image& planar, int width, int y0, int y1)
{
    for (int row = y0; row < y1; ++row)
        UnpackV210Row(src + row * srcStride, width,
                      reinterpret_cast<uint16_t*>(planar.data[0] + row * planar.linesize[0]),
                      reinterpret_cast<uint16_t*>(planar.data[1] + row * planar.linesize[1]),
                      reinterpret_cast<uint16_t*>(planar.data[2] + row * planar.linesize[2]));
}

// rgba64le holds R, G, B, A little-endian; ours hold A, R, G, B.
void PackRGBA64(OwnKind kind, const Image& rgba64, uint8_t* dst, ptrdiff_t dstStride, int width, int y0,
                int y1)
{
    for (int row = y0; row < y1; ++row)
    {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(rgba64.data[0] + row * rgba64.linesize[0]);
        uint8_t* d8 = dst + row * dstStride;
        uint16_t* d = reinterpret_cast<uint16_t*>(d8);
        for (int x = 0; x < width; ++x, s += 4)
        {
            const uint16_t r = s[0], g = s[1], b = s[2], a = s[3];
            switch (kind)
            {
            case OwnKind::BGRA8:
                d8[4 * x] = To8(b), d8[4 * x + 1] = To8(g), d8[4 * x + 2] = To8(r), d8[4 * x + 3] = To8(a);
                break;
            case OwnKind::ARGB8:
                d8[4 * x] = To8(a), d8[4 * x + 1] = To8(r), d8[4 * x + 2] = To8(g), d8[4 * x + 3] = To8(b);
                break;
            case OwnKind::ARGB16:
                d[4 * x] = a, d[4 * x + 1] = r, d[4 * x + 2] = g, d[4 * x + 3] = b;
                break;
            case OwnKind::ARGB16BE:
                PutBE16(d8 + 8 * x, a), PutBE16(d8 + 8 * x + 2, r), PutBE16(d8 + 8 * x + 4, g),
                    PutBE16(d8 + 8 * x + 6, b);
                break;
            case OwnKind::ARGB15:
                d[4 * x] = To15(a), d[4 * x + 1] = To15(r), d[4 * x + 2] = To15(g), d[4 * x + 3] = To15(b);
                break;
            case OwnKind::PRGB15:
                d[4 * x] = To15(a), d[4 * x + 1] = Premultiply15(r, a), d[4 * x + 2] = Premultiply15(g, a),
                      d[4 * x + 3] = Premultiply15(b, a);
                break;
            default:
                break;
            }
        }
    }
}

void UnpackRGBA64(OwnKind kind, const uint8_t* src, ptrdiff_t srcStride, const Image& rgba64, int width,
                  int y0, int y1)
{
    for (int row = y0; row < y1; ++row)
    {
        const uint8_t* s8 = src + row * srcStride;
        const uint16_t* s = reinterpret_cast<const uint16_t*>(s8);
        uint16_t* d = reinterpret_cast<uint16_t*>(rgba64.data[0] + row * rgba64.linesize[0]);
        for (int x = 0; x < width; ++x, d += 4)
        {
            uint16_t a = 0, r = 0, g = 0, b = 0;
            switch (kind)
            {
            case OwnKind::BGRA8:
                b = uint16_t(s8[4 * x] * 257), g = uint16_t(s8[4 * x + 1] * 257),
                r = uint16_t(s8[4 * x + 2] * 257), a = uint16_t(s8[4 * x + 3] * 257);
                break;
            case OwnKind::ARGB8:
                a = uint16_t(s8[4 * x] * 257), r = uint16_t(s8[4 * x + 1] * 257),
                g = uint16_t(s8[4 * x + 2] * 257), b = uint16_t(s8[4 * x + 3] * 257);
                break;
            case OwnKind::ARGB16:
                a = s[4 * x], r = s[4 * x + 1], g = s[4 * x + 2], b = s[4 * x + 3];
                break;
            case OwnKind::ARGB16BE:
                a = GetBE16(s8 + 8 * x), r = GetBE16(s8 + 8 * x + 2), g = GetBE16(s8 + 8 * x + 4),
                b = GetBE16(s8 + 8 * x + 6);
                break;
            case OwnKind::ARGB15:
                a = From15(s[4 * x]), r = From15(s[4 * x + 1]), g = From15(s[4 * x + 2]),
                b = From15(s[4 * x + 3]);
                break;
            case OwnKind::PRGB15:
                a = From15(s[4 * x]);
                r = Unpremultiply15(s[4 * x + 1], s[4 * x]), g = Unpremultiply15(s[4 * x + 2], s[4 * x]),
                b = Unpremultiply15(s[4 * x + 3], s[4 * x]);
                break;
            default:
                break;
            }
            d[0] = r, d[1] = g, d[2] = b, d[3] = a;
        }
    }
}

int BytesPerPixel(uint32_t layout)
{
    switch (layout)
    {
    case kLayoutBGRA8:
    case kLayoutARGB8:
        return 4;
    case kLayoutARGB15:
    case kLayoutPRGB15:
    case kLayoutARGB16:
    case kLayoutB64A:
        return 8;
    default:
        return 0;
    }
}

namespace
{
// Threads kept for the bands of row work, so that a conversion does not start and end threads of its own.
// A caller runs its first band itself and, while it waits for the others, any band still queued (its own
// or another caller's), so that callers from several threads, or from inside a band, never wait on a
// queue that nobody serves.
class BandWorkers
{
public:
    static BandWorkers& Get()
    {
        static BandWorkers* workers =
            new BandWorkers; // never destroyed: its threads outlive static destruction
        return *workers;
    }

    struct Job
    {
        const std::function<void(int, int)>* body;
        int left; // bands not yet finished, guarded by the workers' mutex
    };
    struct Band
    {
        Job* job;
        int y0, y1;
    };

    void Run(Job& job, const std::vector<Band>& others, int y0, int y1)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            StartThreads(others.size());
            for (const Band& band : others)
                mQueue.push_back(band);
        }
        mWork.notify_all();
        (*job.body)(y0, y1);
        std::unique_lock<std::mutex> lock(mMutex);
        while (job.left > 0)
        {
            if (!mQueue.empty())
            {
                RunOne(lock);
                continue;
            }
            mDone.wait(lock);
        }
    }

private:
    // Runs the band at the front of the queue; called and returning with the lock held.
    void RunOne(std::unique_lock<std::mutex>& lock)
    {
        const Band band = mQueue.front();
        mQueue.pop_front();
        lock.unlock();
        (*band.job->body)(band.y0, band.y1);
        lock.lock();
        if (--band.job->left == 0)
            mDone.notify_all();
    }

    void StartThreads(size_t wanted)
    {
        const size_t most = std::max(1u, std::min(15u, std::thread::hardware_concurrency()));
        while (mThreads.size() < std::min(wanted, most))
            mThreads.emplace_back(
                [this]
                {
                    std::unique_lock<std::mutex> lock(mMutex);
                    for (;;)
                    {
                        mWork.wait(lock, [this] { return !mQueue.empty(); });
                        RunOne(lock);
                    }
                });
    }

    std::mutex mMutex;
    std::condition_variable mWork, mDone;
    std::deque<Band> mQueue;
    std::vector<std::thread> mThreads;
};
} // namespace

void ParallelRows(int rows, int threads, int granule, const std::function<void(int, int)>& body)
{
    if (rows <= 0)
        return;
    granule = std::max(granule, 1);
    const int units = (rows + granule - 1) / granule;
    const int bands = std::max(1, std::min({threads, units, 16}));
    if (bands == 1)
    {
        body(0, rows);
        return;
    }
    auto bandStart = [&](int band) { return std::min(rows, int(int64_t(units) * band / bands) * granule); };
    BandWorkers::Job job{&body, bands - 1};
    std::vector<BandWorkers::Band> others;
    others.reserve(size_t(bands - 1));
    for (int band = 1; band < bands; ++band)
        others.push_back({&job, bandStart(band), bandStart(band + 1)});
    BandWorkers::Get().Run(job, others, 0, bandStart(1));
}
} // namespace PixmillDetail
