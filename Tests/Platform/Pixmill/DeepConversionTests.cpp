// The deep RGB layouts: planar Y'CbCr pictures drawn into them against libswscale's own words for the same
// picture (converted here with the settings Pixmill gives it, then packed by the documented formulas), and
// every conversion among them against the documented formulas, word by word.
#include "Pixmill/Pixmill.h"

extern "C"
{
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
// The documented packing of 16-bit RGBA words into each deep layout.
uint16_t To15(uint32_t v)
{
    // Rounds to nearest: 1 gives 65535 / 65535 = 1, and 65535 gives 32768, the full value of the
    // 15-bit scale. The largest numerator is 2^31 - 1, so 32 bits are enough.
    return uint16_t((v * 32768u + 32767u) / 65535u);
}
uint16_t From15(uint32_t v)
{
    // Words above 32768 count as full. Without the limit 32769 would come out as 65537 and wrap to
    // 1 in the 16-bit result.
    v = std::min<uint32_t>(v, 32768);
    return uint16_t((v * 65535u + 16384u) / 32768u);
}
uint16_t Premul(uint32_t c, uint32_t a)
{
    // Multiplying by alpha and scaling to 32768 share one division, so rounding happens once.
    // Colour and alpha both 32768 give 8192.25, which becomes 8192. The product reaches about
    // 1.4e14 and needs 64 bits.
    const uint64_t full = 65535ull * 65535ull;
    return uint16_t((uint64_t(c) * a * 32768ull + full / 2) / full);
}
uint16_t Unpremul(uint32_t c15, uint32_t a15)
{
    // Alpha above 32768 is taken as full, as in From15, and zero alpha gives zero colour, which
    // also keeps the division below from dividing by zero.
    a15 = std::min<uint32_t>(a15, 32768);
    if (a15 == 0)
        return 0;
    // A colour larger than its alpha is treated as equal to it, so the quotient stays within
    // 65535. Doubling both sides rounds halves up: colour 1 at alpha 2 is (131070 + 2) / 4 =
    // 32768.
    const uint64_t v = (uint64_t(std::min(c15, a15)) * 65535u * 2 + a15) / (2ull * a15);
    return uint16_t(std::min<uint64_t>(v, 65535));
}

struct DeepFormat
{
    const char* name;
    PM_PixelFormat format;
};
// The tests loop over this table for their target layouts, and the pair test for its sources too.
// PackPixel and UnpackPixel treat a format without its own case as premultiplied 15-bit, so a new
// row of another kind needs a case in both.
const DeepFormat kDeepFormats[] = {
    {"ARGB16", kPMPixelFormat_ARGB_16u},
    {"b64a", kPMPixelFormat_ARGB_16u_BE},
    {"ARGB15", kPMPixelFormat_ARGB_15u},
    {"PRGB15", kPMPixelFormat_PRGB_15u},
};

// One pixel's A, R, G, B (16-bit, straight) as the layout's four words, in memory order.
void PackPixel(PM_PixelFormat f, const uint16_t argb[4], uint8_t* out)
{
    uint16_t w[4];
    switch (f)
    {
    case kPMPixelFormat_ARGB_16u:
        std::copy(argb, argb + 4, w);
        break;
    case kPMPixelFormat_ARGB_16u_BE:
        // Written byte by byte, high byte first, so the result does not depend on the machine:
        // 0x1234 is stored as 0x12, 0x34. The return skips the final copy, because w was never
        // filled.
        for (int i = 0; i < 4; ++i)
        {
            out[2 * i] = uint8_t(argb[i] >> 8);
            out[2 * i + 1] = uint8_t(argb[i]);
        }
        return;
    case kPMPixelFormat_ARGB_15u:
        for (int i = 0; i < 4; ++i)
            w[i] = To15(argb[i]);
        break;
    default: // premultiplied
        // Alpha itself is only scaled. The colours are multiplied by the 16-bit alpha and not by
        // the already rounded w[0], which would round twice and could change the last bit.
        w[0] = To15(argb[0]);
        for (int i = 1; i < 4; ++i)
            w[i] = Premul(argb[i], argb[0]);
        break;
    }
    std::memcpy(out, w, 8);
}
void UnpackPixel(PM_PixelFormat f, const uint8_t* in, uint16_t argb[4])
{
    uint16_t w[4];
    // Copying avoids any demand on the alignment of the input; the words are then read in the
    // machine's own order, matching the copy at the end of PackPixel.
    std::memcpy(w, in, 8);
    switch (f)
    {
    case kPMPixelFormat_ARGB_16u:
        std::copy(w, w + 4, argb);
        break;
    case kPMPixelFormat_ARGB_16u_BE:
        for (int i = 0; i < 4; ++i)
            argb[i] = uint16_t((in[2 * i] << 8) | in[2 * i + 1]);
        break;
    case kPMPixelFormat_ARGB_15u:
        for (int i = 0; i < 4; ++i)
            argb[i] = From15(w[i]);
        break;
    default:
        // The colours are divided by the stored 15-bit alpha, not by the widened argb[0], because
        // Unpremul expects both values on the 32768 scale.
        argb[0] = From15(w[0]);
        for (int i = 1; i < 4; ++i)
            argb[i] = Unpremul(w[i], w[0]);
        break;
    }
}

// Pairs a Pixmill layout with the libswscale format for the same memory. Both converters read the
// same planes, so depth, subsampling and plane order must agree, or the comparison means nothing.
struct PlanarRow
{
    const char* name;
    PM_PictureLayout layout;
    AVPixelFormat av;
};
const PlanarRow kPlanar[] = {
    {"yuv420p", PM_PictureLayout::YUV420P, AV_PIX_FMT_YUV420P},
    {"yuv422p", PM_PictureLayout::YUV422P, AV_PIX_FMT_YUV422P},
    {"yuv444p", PM_PictureLayout::YUV444P, AV_PIX_FMT_YUV444P},
    {"yuv411p", PM_PictureLayout::YUV411P, AV_PIX_FMT_YUV411P},
    {"yuva420p", PM_PictureLayout::YUVA420P, AV_PIX_FMT_YUVA420P},
    {"yuva444p", PM_PictureLayout::YUVA444P, AV_PIX_FMT_YUVA444P},
    {"yuv420p10", PM_PictureLayout::YUV420P10, AV_PIX_FMT_YUV420P10LE},
    {"yuv422p10", PM_PictureLayout::YUV422P10, AV_PIX_FMT_YUV422P10LE},
    {"yuv444p10", PM_PictureLayout::YUV444P10, AV_PIX_FMT_YUV444P10LE},
    {"yuv422p12", PM_PictureLayout::YUV422P12, AV_PIX_FMT_YUV422P12LE},
    {"yuv444p12", PM_PictureLayout::YUV444P12, AV_PIX_FMT_YUV444P12LE},
    {"yuva422p10", PM_PictureLayout::YUVA422P10, AV_PIX_FMT_YUVA422P10LE},
    {"yuva444p10", PM_PictureLayout::YUVA444P10, AV_PIX_FMT_YUVA444P10LE},
    {"yuva444p12", PM_PictureLayout::YUVA444P12, AV_PIX_FMT_YUVA444P12LE},
    {"yuv420p16", PM_PictureLayout::YUV420P16, AV_PIX_FMT_YUV420P16LE},
    {"yuv444p16", PM_PictureLayout::YUV444P16, AV_PIX_FMT_YUV444P16LE},
};

// A planar picture whose samples are ramps across the row, the extreme codes (0, the legal limits, the
// largest code) in runs, and noise, differently on each row and plane.
struct Planes
{
    // These vectors own the samples and the picture points into them. Moving a Planes keeps the
    // pointers good, since the heap blocks move along; a copy's picture would still point into the
    // original's vectors.
    std::vector<std::vector<uint8_t>> bytes;
    PM_Picture picture;
};
Planes MakePlanes(const PlanarRow& row, int width, int height, PM_ColourMatrix matrix, bool full, int seed)
{
    // Depth and chroma shifts come from libavutil's descriptor, so a new row in kPlanar needs no
    // extra numbers here. Samples deeper than 8 bits take two bytes; at 10 bits the largest code,
    // top, is 1023.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(row.av);
    const int depth = d->comp[0].depth;
    const int wide = depth > 8 ? 2 : 1;
    const uint32_t top = (1u << depth) - 1;
    // The 8-bit limits are shifted up to the depth: at 10 bits 16, 235 and 240 become 64, 940 and
    // 960. The list has eight entries, which the % 8 below relies on.
    const uint32_t extremes[] = {
        0, top,    16u << (depth - 8), 235u << (depth - 8), 240u << (depth - 8), 128u << (depth - 8),
        1, top - 1};
    std::mt19937 random{uint32_t(seed)};
    Planes p;
    p.picture.layout = row.layout;
    p.picture.width = width;
    p.picture.height = height;
    p.picture.matrix = matrix;
    p.picture.fullRange = full;
    const int planes = av_pix_fmt_count_planes(row.av);
    p.bytes.resize(size_t(planes));
    for (int i = 0; i < planes; ++i)
    {
        const bool chroma = i == 1 || i == 2;
        // Negating around the shift rounds up, so a partly covered chroma sample is kept: width 37
        // with shift 1 gives 19, where a plain shift would give 18 and lose the last column.
        const int w = chroma ? -((-width) >> d->log2_chroma_w) : width;
        const int h = chroma ? -((-height) >> d->log2_chroma_h) : height;
        // The planes get different amounts of padding, filled with 0xA5, so code that assumes
        // tight rows or reuses another plane's stride reads wrong samples. For two-byte samples
        // the stride stays even, which lets the 'v210' test walk a plane as words.
        const ptrdiff_t stride = ptrdiff_t(w * wide + 16 + 2 * i); // not a multiple of anything
        p.bytes[size_t(i)].assign(size_t(stride * h), 0xA5);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
            {
                uint32_t v;
                // Adding the plane number shifts the pattern, so one row mixes them: in row 0 the
                // luma is a ramp, the first chroma plane holds extremes and the second is noise.
                switch ((y + i) % 3)
                {
                case 0:
                    // The ramp goes from 0 at the first sample to top at the last. The max keeps a
                    // plane one sample wide from dividing by zero.
                    v = uint32_t(uint64_t(x) * top / uint64_t(std::max(w - 1, 1)));
                    break;
                case 1:
                    v = extremes[(x / 3 + i) % 8];
                    break;
                default:
                    // top has all its low bits set, so the mask keeps the noise within the valid
                    // codes.
                    v = random() & top;
                    break;
                }
                uint8_t* at = p.bytes[size_t(i)].data() + y * stride + x * wide;
                if (wide == 2)
                {
                    const uint16_t w16 = uint16_t(v);
                    std::memcpy(at, &w16, 2);
                }
                else
                    *at = uint8_t(v);
            }
        p.picture.planes[i] = p.bytes[size_t(i)].data();
        p.picture.strides[i] = stride;
    }
    return p;
}

// libswscale's 16-bit RGBA for the picture, made as Pixmill makes it for the same size.
std::vector<uint16_t> SwscaleRGBA64(const Planes& p, AVPixelFormat format)
{
    const int width = p.picture.width, height = p.picture.height;
    // An unspecified matrix is chosen by height: above 576 rows BT.709, otherwise BT.601. The
    // unspecified cases below are 2 and 3 rows high, so they take BT.601.
    const int cs = p.picture.matrix == PM_ColourMatrix::BT601   ? SWS_CS_ITU601
                   : p.picture.matrix == PM_ColourMatrix::BT709 ? SWS_CS_ITU709
                   : height > 576                               ? SWS_CS_ITU709
                                                                : SWS_CS_ITU601;
    // The options must be set before sws_init_context, which builds the conversion from them.
    // Source and destination have the same size, so the picture itself is not resized; only
    // subsampled chroma has to be brought up to full width and height.
    SwsContext* ctx = sws_alloc_context();
    av_opt_set_int(ctx, "srcw", width, 0);
    av_opt_set_int(ctx, "srch", height, 0);
    av_opt_set_int(ctx, "src_format", format, 0);
    av_opt_set_int(ctx, "dstw", width, 0);
    av_opt_set_int(ctx, "dsth", height, 0);
    av_opt_set_int(ctx, "dst_format", AV_PIX_FMT_RGBA64LE, 0);
    av_opt_set_int(ctx, "sws_flags", SWS_BICUBIC, 0);
    av_opt_set_int(ctx, "threads", 1, 0);
    av_opt_set_int(ctx, "src_range", p.picture.fullRange ? 1 : 0, 0);
    av_opt_set_int(ctx, "dst_range", 0, 0);
    std::vector<uint16_t> out;
    // If the context cannot be set up, out stays empty. Callers assert that it is not empty before
    // indexing it.
    if (sws_init_context(ctx, nullptr, nullptr) >= 0)
    {
        // The matrix and range of the source are given here; brightness 0 and contrast and
        // saturation of 1 << 16, which is 1.0 in 16.16 fixed point, leave the colours otherwise
        // unchanged.
        sws_setColorspaceDetails(ctx, sws_getCoefficients(cs), p.picture.fullRange ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_ITU601), 0, 0, 1 << 16, 1 << 16);
        out.assign(size_t(width) * 4 * size_t(height) + 64, 0);
        const uint8_t* src[4] = {p.picture.planes[0], p.picture.planes[1], p.picture.planes[2],
                                 p.picture.planes[3]};
        int srcLines[4] = {int(p.picture.strides[0]), int(p.picture.strides[1]), int(p.picture.strides[2]),
                           int(p.picture.strides[3])};
        uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(out.data()), nullptr, nullptr, nullptr};
        // Four 16-bit words make 8 bytes a pixel with no padding between rows, so callers find
        // pixel x, y at word (y * width + x) * 4. The 64 extra words in out lie after the picture.
        int dstLines[4] = {width * 8, 0, 0, 0};
        // sws_scale returns the number of rows it produced; a short result is thrown away so that
        // it cannot pass for a reference picture.
        if (sws_scale(ctx, src, srcLines, 0, height, dst, dstLines) != height)
            out.clear();
    }
    sws_freeContext(ctx);
    return out;
}

struct PictureCase
{
    int width, height;
    PM_ColourMatrix matrix;
    bool full;
};

// Every planar form, at even and odd widths, in both ranges and each matrix, into every deep layout:
// the words libswscale's road gives, exactly.
TEST(DeepConversions, PlanarYCbCrGivesLibswscalesWordsInEveryDeepLayout)
{
    // Widths such as 1, 5, 7 and 37 end in a chroma sample that covers fewer pixels than usual,
    // and heights such as 1, 3 and 5 do the same for vertically subsampled forms.
    const PictureCase cases[] = {
        {64, 6, PM_ColourMatrix::BT709, false},        {130, 5, PM_ColourMatrix::BT601, false},
        {37, 4, PM_ColourMatrix::BT709, true},         {1, 3, PM_ColourMatrix::BT601, true},
        {258, 3, PM_ColourMatrix::Unspecified, false}, {7, 2, PM_ColourMatrix::Unspecified, true},
        {65, 17, PM_ColourMatrix::BT601, false},       {33, 12, PM_ColourMatrix::BT709, true},
        {130, 21, PM_ColourMatrix::BT709, false},      {2, 9, PM_ColourMatrix::BT601, false},
        {48, 8, PM_ColourMatrix::BT709, false},        {5, 1, PM_ColourMatrix::BT601, false},
        {320, 240, PM_ColourMatrix::BT709, false}, // large enough for several threads
    };
    av_log_set_level(AV_LOG_ERROR); // libswscale says at every context that it has no vector code for these
    int seed = 1;
    for (const PlanarRow& row : kPlanar)
        for (const PictureCase& c : cases)
        {
            // A new seed for each picture changes the noise from case to case while keeping it the
            // same from run to run, so a failure can be repeated.
            const Planes p = MakePlanes(row, c.width, c.height, c.matrix, c.full, seed++);
            const std::vector<uint16_t> rgba = SwscaleRGBA64(p, row.av);
            ASSERT_FALSE(rgba.empty()) << row.name;
            for (const DeepFormat& f : kDeepFormats)
            {
                SCOPED_TRACE(std::string(row.name) + " " + std::to_string(c.width) + "x" +
                             std::to_string(c.height) + (c.full ? " full range " : " video range ") +
                             "matrix " + std::to_string(int(c.matrix)) + " to " + f.name);
                // The 24 spare bytes in each row hold 0x5A and are checked after the conversion,
                // to catch writes beyond the last pixel.
                const ptrdiff_t rowBytes = ptrdiff_t(c.width) * 8 + 24;
                std::vector<uint8_t> ours(size_t(rowBytes) * size_t(c.height), 0x5A);
                ASSERT_EQ(PM_ConvertPicture(p.picture, ours.data(), rowBytes, f.format, c.width, c.height,
                                            kPM_ScaleHighQuality, 8),
                          kPM_NoError);
                int differences = 0, worst = 0;
                for (int y = 0; y < c.height; ++y)
                {
                    for (int x = 0; x < c.width; ++x)
                    {
                        const uint16_t* s = &rgba[(size_t(y) * size_t(c.width) + size_t(x)) * 4];
                        // libswscale's words are R, G, B, A while PackPixel wants A, R, G, B, so
                        // alpha moves from the last place to the first.
                        const uint16_t argb[4] = {s[3], s[0], s[1], s[2]};
                        uint8_t want[8];
                        PackPixel(f.format, argb, want);
                        const uint8_t* got = &ours[size_t(y * rowBytes + x * 8)];
                        for (int k = 0; k < 4; ++k)
                        {
                            uint16_t a, b;
                            std::memcpy(&a, want + 2 * k, 2);
                            std::memcpy(&b, got + 2 * k, 2);
                            if (a != b)
                            {
                                // Only the first three differences are printed, but all are
                                // counted, and the largest is reported at the end.
                                if (differences++ < 3)
                                    ADD_FAILURE() << "pixel " << x << "," << y << " word " << k << ": " << b
                                                  << " where libswscale gives " << a;
                                worst = std::max(worst, std::abs(int(a) - int(b)));
                            }
                        }
                    }
                    // Nothing past the row's pixels is written.
                    for (ptrdiff_t i = ptrdiff_t(c.width) * 8; i < rowBytes; ++i)
                        ASSERT_EQ(ours[size_t(y * rowBytes + i)], 0x5A);
                }
                EXPECT_EQ(differences, 0) << "largest difference " << worst;
            }
        }
}

// 'v210' buffers reach the deep layouts by the same road as the planar pictures they hold.
TEST(DeepConversions, V210BuffersGiveLibswscalesWordsForTheirSamples)
{
    av_log_set_level(AV_LOG_ERROR);
    const PlanarRow row{"yuv422p10", PM_PictureLayout::YUV422P10, AV_PIX_FMT_YUV422P10LE};
    for (const PictureCase& c : {PictureCase{96, 12, PM_ColourMatrix::BT709, false},
                                 PictureCase{37, 9, PM_ColourMatrix::BT601, false}})
    {
        Planes p = MakePlanes(row, c.width, c.height, c.matrix, false, c.width);
        // Only the codes 'v210' keeps (4..1019), so that the planar picture is what the buffer holds.
        for (auto& plane : p.bytes)
            for (size_t i = 0; i + 1 < plane.size(); i += 2)
            {
                uint16_t v;
                std::memcpy(&v, &plane[i], 2);
                // The loop also passes over the row padding, which does no harm since it is not
                // part of the picture. A code of 0 becomes 4 and 1023 becomes 1019.
                v = uint16_t(std::clamp<int>(v & 1023, 4, 1019));
                std::memcpy(&plane[i], &v, 2);
            }
        // PM_Convert takes no matrix argument, so the matrix has to travel in the pixel format of
        // the buffer.
        const PM_PixelFormat v210 =
            c.matrix == PM_ColourMatrix::BT709 ? kPMPixelFormat_V210_709 : kPMPixelFormat_V210_601;
        const ptrdiff_t v210Bytes = ptrdiff_t(PM_MinimumRowBytes(v210, uint32_t(c.width)));
        std::vector<uint8_t> packed(size_t(v210Bytes) * size_t(c.height));
        // Pixmill packs the planes itself. The reference below is made from the same planes, so
        // the comparison holds only if packing keeps every sample, which is why the codes were
        // limited first.
        ASSERT_EQ(PM_ConvertPicture(p.picture, packed.data(), v210Bytes, v210, c.width, c.height,
                                    kPM_ScaleHighQuality, 1),
                  kPM_NoError);
        const std::vector<uint16_t> rgba = SwscaleRGBA64(p, row.av);
        ASSERT_FALSE(rgba.empty());
        for (const DeepFormat& f : kDeepFormats)
        {
            SCOPED_TRACE(std::to_string(c.width) + " wide to " + f.name);
            const ptrdiff_t rowBytes = ptrdiff_t(c.width) * 8;
            std::vector<uint8_t> ours(size_t(rowBytes) * size_t(c.height));
            ASSERT_EQ(PM_Convert(packed.data(), v210Bytes, v210, ours.data(), rowBytes, f.format, c.width,
                                 c.height, 4),
                      kPM_NoError);
            int differences = 0;
            // One index serves both buffers because neither has padding between its rows here.
            for (size_t i = 0; i < size_t(c.width) * size_t(c.height); ++i)
            {
                const uint16_t argb[4] = {rgba[4 * i + 3], rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]};
                uint8_t want[8];
                PackPixel(f.format, argb, want);
                if (std::memcmp(want, &ours[8 * i], 8) != 0 && differences++ < 3)
                    ADD_FAILURE() << "pixel " << i % size_t(c.width) << "," << i / size_t(c.width);
            }
            EXPECT_EQ(differences, 0);
        }
    }
}

// Every word value a deep layout can hold, at the edges and at random, through every pair of deep layouts:
// what unpacking to 16-bit RGBA and packing again by the documented formulas gives.
TEST(DeepConversions, EveryPairOfDeepLayoutsGivesTheWordsOfTheTripThroughSixteenBits)
{
    // The values lie around the half and the full value of the 15-bit scale, 16384 and 32768, and
    // at both ends of 16 bits. Those above 32768 exercise the limits in From15 and Unpremul.
    const uint16_t edges[] = {0, 1, 2, 16383, 16384, 16385, 32767, 32768, 32769, 65534, 65535};
    std::mt19937 random(7);
    // Every 16-bit value as every component, then the edges in every combination of alpha and colour,
    // then random pixels; rows of several widths so that the blocks' ends fall everywhere.
    std::vector<uint16_t> words;
    // The four components of a pixel are 9973 apart modulo 65536, so as v runs through all values
    // each component takes every one of them, next to unequal neighbours.
    for (uint32_t v = 0; v < 65536; ++v)
        for (int k = 0; k < 4; ++k)
            words.push_back(uint16_t(v + 9973u * uint32_t(k)));
    for (uint16_t a : edges)
        for (uint16_t c : edges)
            words.insert(words.end(), {a, c, uint16_t(65535 - c), c});
    // The ramps give 262144 words and the 121 edge pixels 484 more; random words fill up to
    // 300000, which makes 75000 whole pixels.
    while (words.size() % 4 != 0 || words.size() < 300000)
        words.push_back(uint16_t(random()));
    const int pixels = int(words.size() / 4);
    for (const int width : {pixels, 1, 127, 129, 1000})
    {
        // Pixels that do not fill a last row are dropped: width 127 gives 590 rows and leaves out
        // 70 pixels. The first width puts all 75000 in a single row, so none goes untested.
        const int height = pixels / width;
        for (const DeepFormat& from : kDeepFormats)
            for (const DeepFormat& to : kDeepFormats)
            {
                if (from.format == to.format)
                    continue;
                SCOPED_TRACE(std::string(from.name) + " to " + to.name + " at width " +
                             std::to_string(width));
                // Source and destination rows have different padding, so code that used one stride
                // for both would go wrong from the second row on.
                const ptrdiff_t srcRowBytes = ptrdiff_t(width) * 8 + 8;
                const ptrdiff_t dstRowBytes = ptrdiff_t(width) * 8 + 16;
                std::vector<uint8_t> src(size_t(srcRowBytes) * size_t(height));
                // The words are copied in raw, whatever the source layout, so the 15-bit layouts
                // also receive words above 32768 and colours larger than their alpha.
                for (int y = 0; y < height; ++y)
                    std::memcpy(&src[size_t(y * srcRowBytes)], &words[size_t(y) * size_t(width) * 4],
                                size_t(width) * 8);
                std::vector<uint8_t> dst(size_t(dstRowBytes) * size_t(height), 0x5A);
                ASSERT_EQ(PM_Convert(src.data(), srcRowBytes, from.format, dst.data(), dstRowBytes, to.format,
                                     width, height, 8),
                          kPM_NoError);
                int differences = 0;
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                    {
                        uint16_t argb[4];
                        // The expected pixel goes through 16-bit straight RGBA even between two
                        // 15-bit layouts, so a direct conversion has to reproduce the rounding of
                        // both steps.
                        UnpackPixel(from.format, &src[size_t(y * srcRowBytes + x * 8)], argb);
                        uint8_t want[8];
                        PackPixel(to.format, argb, want);
                        const uint8_t* got = &dst[size_t(y * dstRowBytes + x * 8)];
                        if (std::memcmp(want, got, 8) != 0 && differences++ < 3)
                            ADD_FAILURE() << "pixel " << x << "," << y;
                    }
                EXPECT_EQ(differences, 0);
                for (int y = 0; y < height; ++y)
                    for (ptrdiff_t i = ptrdiff_t(width) * 8; i < dstRowBytes; ++i)
                        ASSERT_EQ(dst[size_t(y * dstRowBytes + i)], 0x5A);
            }
    }
}
// The in-place scaling of 16-bit words to 15 bits, over a buffer big enough to be shared among threads,
// every 16-bit value in either byte order.
TEST(DeepConversions, InPlaceScalingTo15BitsTakesEveryWordOfALargeBufferByTheFormula)
{
    const int width = 321, height = 240;
    // Six spare bytes make a row 2574 bytes long, so most rows do not start on an 8-byte boundary,
    // and the padding can be checked for stray writes.
    const ptrdiff_t rowBytes = width * 8 + 6;
    for (const int swap : {0, 1})
    {
        std::vector<uint8_t> buffer(size_t(rowBytes) * height, 0x5A);
        std::vector<uint16_t> values;
        for (int y = 0; y < height; ++y)
            for (int i = 0; i < width * 4; ++i)
            {
                // Because 7 is odd, any 65536 consecutive indexes give every 16-bit value once.
                // The buffer holds 308160 words, so each value occurs at least four times, at
                // different places in the rows.
                const uint16_t v = uint16_t((y * width * 4 + i) * 7);
                values.push_back(v);
                uint8_t* at = &buffer[size_t(y * rowBytes + i * 2)];
                // With swap set the input words are stored high byte first. The result is read in
                // the machine's order in both cases, so the call has to turn the bytes as well as
                // scale them.
                if (swap)
                {
                    at[0] = uint8_t(v >> 8);
                    at[1] = uint8_t(v);
                }
                else
                    std::memcpy(at, &v, 2);
            }
        // The call overwrites its input, which is why the original words were kept in values for
        // the comparison.
        ASSERT_EQ(PM_Scale16uBufferTo15uSIMD(buffer.data(), rowBytes, width, height, swap), kPM_NoError);
        int differences = 0;
        for (int y = 0; y < height; ++y)
        {
            for (int i = 0; i < width * 4; ++i)
            {
                uint16_t got;
                std::memcpy(&got, &buffer[size_t(y * rowBytes + i * 2)], 2);
                if (got != To15(values[size_t(y * width * 4 + i)]) && differences++ < 3)
                    ADD_FAILURE() << "word " << i << " of row " << y << " with swap " << swap;
            }
            for (ptrdiff_t i = width * 8; i < rowBytes; ++i)
                ASSERT_EQ(buffer[size_t(y * rowBytes + i)], 0x5A);
        }
        EXPECT_EQ(differences, 0);
    }
}
} // namespace
