/*
 * Answers questions about a pixel format from its two parts, the fourcc and the packed property
 * bits. Row order and row size are worked out from the property bits, while the pass-through test
 * and the DV frame size look at the fourcc alone. The size functions return 0 for formats they do
 * not cover, so callers must handle that value.
 */
#include "tarnmediatypes/PixelFormat.h"

namespace tarnmediatypes
{
namespace
{
uint32_t Field(PixelFormatProperties properties, PixelFormatProperties mask, int shift)
{
    return (properties & mask) >> shift;
}
} // namespace

// Only the low byte of the fourcc decides.
bool IsPassThroughPixelFormat(const PixelFormat& format)
{
    const uint32_t last = format.fourcc & 0xFFu;
    return last == '@' || last == '_';
}

// Row order bits of zero mean bottom-up only for an RGB model with a nonzero layout; other models,
// or a format with no layout set, give false.
bool IsBottomUpPixelFormat(PixelFormatProperties properties)
{
    return (properties & kPixelFormatProperties_ModelMask) ==
               (uint32_t(kColourModel_RGB) << kPixelFormatProperties_ModelShift) &&
           (properties & kPixelFormatProperties_RowOrderMask) == 0 &&
           (properties & kPixelFormatProperties_LayoutMask) != 0;
}

// As a check on the table, 10 sequences * 150 blocks * 80 bytes is 120000 for one 525-line
// channel, and four channels give 480000.
uint32_t GetDVFrameByteSize(const PixelFormat& format)
{
    struct Entry
    {
        PixelFormat format;
        uint32_t bytes;
    };
    // 10 (525-line) or 12 (625-line) DIF sequences of 150 blocks of 80 bytes per channel; DV50 has two
    // channels, DV100 four at 1080 lines and two at 720.
    static const Entry kSizes[] = {
        {kPixelFormat_NTSCDV25, 120000},         {kPixelFormat_PALDV25, 144000},
        {kPixelFormat_NTSCDV50, 240000},         {kPixelFormat_PALDV50, 288000},
        {kPixelFormat_NTSC_DV100_1080i, 480000}, {kPixelFormat_PAL_DV100_1080i, 576000},
        {kPixelFormat_NTSC_DV100_720p, 240000},  {kPixelFormat_PAL_DV100_720p, 288000},
    };
    // Properties are ignored in the match, so formats sharing a fourcc get the same size.
    for (const Entry& entry : kSizes)
        if (entry.format.fourcc == format.fourcc)
            return entry.bytes;
    return 0;
}

uint32_t GetMinimumRowBytes(const PixelFormat& format, uint32_t width)
{
    const uint32_t bits = format.properties & kPixelFormatProperties_BitsMask;
    // Components deeper than 8 bits take two whole bytes each.
    const uint32_t bytesPerComponent = bits <= 8 ? 1 : 2;
    switch (Field(format.properties, kPixelFormatProperties_LayoutMask, kPixelFormatProperties_LayoutShift))
    {
    case kComponentLayout_Interleaved4:
        return 4 * bytesPerComponent * width;
    case kComponentLayout_Interleaved422:
        // Two pixels share one chroma pair, so an odd width is rounded up: 5 pixels at 8 bits need
        // 2 * 6 = 12 bytes.
        return 2 * bytesPerComponent * (width + (width & 1));
    case kComponentLayout_Packed422_10:
        // 48 pixels in 128 bytes; rows are whole groups.
        return (width + 47) / 48 * 128;
    // Layouts without a per-row size here end up with 0.
    default:
        return 0;
    }
}

// The table is built on the first call and lives until program exit, so the returned reference
// stays valid between calls. Each string repeats the spelling of its constant and must be kept in
// step by hand.
const std::vector<NamedPixelFormat>& GetNamedPixelFormats()
{
    static const std::vector<NamedPixelFormat> kFormats = {
        {"kPixelFormat_BGRA_4444_8u", kPixelFormat_BGRA_4444_8u},
        {"kPixelFormat_ARGB_4444_8u", kPixelFormat_ARGB_4444_8u},
        {"kPixelFormat_ARGB_4444_15u", kPixelFormat_ARGB_4444_15u},
        {"kPixelFormat_PRGB_4444_15u", kPixelFormat_PRGB_4444_15u},
        {"kPixelFormat_UYVY_422_8u", kPixelFormat_UYVY_422_8u},
        {"kPixelFormat_UYVY_422_8u_709", kPixelFormat_UYVY_422_8u_709},
        {"kPixelFormat_YUYV_422_8u", kPixelFormat_YUYV_422_8u},
        {"kPixelFormat_YUYV_422_8u_709", kPixelFormat_YUYV_422_8u_709},
        {"kPixelFormat_V210_422_10u", kPixelFormat_V210_422_10u},
        {"kPixelFormat_V210_422_10u_709", kPixelFormat_V210_422_10u_709},
        {"kPixelFormat_NTSCDV25", kPixelFormat_NTSCDV25},
        {"kPixelFormat_PALDV25", kPixelFormat_PALDV25},
        {"kPixelFormat_NTSCDV50", kPixelFormat_NTSCDV50},
        {"kPixelFormat_PALDV50", kPixelFormat_PALDV50},
        {"kPixelFormat_NTSC_DV100_1080i", kPixelFormat_NTSC_DV100_1080i},
        {"kPixelFormat_PAL_DV100_1080i", kPixelFormat_PAL_DV100_1080i},
        {"kPixelFormat_NTSC_DV100_720p", kPixelFormat_NTSC_DV100_720p},
        {"kPixelFormat_PAL_DV100_720p", kPixelFormat_PAL_DV100_720p},
    };
    return kFormats;
}
} // namespace tarnmediatypes
