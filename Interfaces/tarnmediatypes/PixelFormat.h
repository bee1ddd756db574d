#pragma once
// Pixel formats of the media-types library: a four-character code that names the byte layout and a
// properties word that says how to read it (colour model, matrix, alpha, row order, packing, depth).
#include <cstdint>
#include <vector>

namespace tarnmediatypes
{
using PixelFormatProperties = uint32_t;

struct PixelFormat
{
    uint32_t fourcc = 0;
    PixelFormatProperties properties = 0;
    bool operator==(const PixelFormat& o) const { return fourcc == o.fourcc && properties == o.properties; }
    bool operator!=(const PixelFormat& o) const { return !(*this == o); }
};

// First character in the most significant byte: MakeFourCC('v','2','1','0') == 0x76323130.
constexpr uint32_t MakeFourCC(char a, char b, char c, char d)
{
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
           uint32_t(uint8_t(d));
}

// The properties word, from the low bits up. Bits 20 to 31 are reserved and 0.
constexpr PixelFormatProperties kPixelFormatProperties_BitsMask = 0x0000007Fu; // bits per component
constexpr PixelFormatProperties kPixelFormatProperties_LayoutMask = 0x00000380u;
constexpr PixelFormatProperties kPixelFormatProperties_RowOrderMask = 0x00000C00u;
constexpr PixelFormatProperties kPixelFormatProperties_AlphaMask = 0x00003000u;
constexpr PixelFormatProperties kPixelFormatProperties_MatrixMask = 0x0003C000u;
constexpr PixelFormatProperties kPixelFormatProperties_ModelMask = 0x000C0000u;
constexpr int kPixelFormatProperties_LayoutShift = 7;
constexpr int kPixelFormatProperties_RowOrderShift = 10;
constexpr int kPixelFormatProperties_AlphaShift = 12;
constexpr int kPixelFormatProperties_MatrixShift = 14;
constexpr int kPixelFormatProperties_ModelShift = 18;

enum ComponentLayout : uint32_t
{
    kComponentLayout_None = 0,           // no pixels: an encoded sample, or unspecified
    kComponentLayout_Interleaved4 = 1,   // four components per pixel, one after the other
    kComponentLayout_Interleaved422 = 2, // two pixels share one pair of chroma components
    kComponentLayout_Packed422_10 = 3,   // 4:2:2, three 10-bit components per 32-bit word
};
enum RowOrder : uint32_t
{
    kRowOrder_Native = 0,  // the model's own order: RGB rows bottom-up, every other model top-down
    kRowOrder_TopDown = 1, // first row at the lowest address, whatever the model
};
enum AlphaKind : uint32_t
{
    kAlpha_None = 0,
    kAlpha_Straight = 1,
    kAlpha_Premultiplied = 2,
};
enum ColourMatrix : uint32_t
{
    kColourMatrix_None = 0, // RGB: no matrix
    kColourMatrix_BT601 = 1,
    kColourMatrix_BT709 = 2,
    kColourMatrix_Unspecified = 15,
};
enum ColourModel : uint32_t
{
    kColourModel_Unspecified = 0,
    kColourModel_RGB = 1,
    kColourModel_YCbCr = 2,
    kColourModel_Encoded = 3, // the frame holds a compressed sample, not pixels
};

constexpr PixelFormatProperties MakePixelFormatProperties(ColourModel model, ColourMatrix matrix,
                                                          AlphaKind alpha, RowOrder order,
                                                          ComponentLayout layout, uint32_t bits)
{
    return (uint32_t(model) << kPixelFormatProperties_ModelShift) |
           (uint32_t(matrix) << kPixelFormatProperties_MatrixShift) |
           (uint32_t(alpha) << kPixelFormatProperties_AlphaShift) |
           (uint32_t(order) << kPixelFormatProperties_RowOrderShift) |
           (uint32_t(layout) << kPixelFormatProperties_LayoutShift) |
           (bits & kPixelFormatProperties_BitsMask);
}

// What a pixel-format object without "properties" means: nothing said about the format.
constexpr PixelFormatProperties kPixelFormatProperties_Unspecified = 0x3c000u;
// The properties of every compressed pass-through format.
constexpr PixelFormatProperties kPixelFormatProperties_Encoded = MakePixelFormatProperties(
    kColourModel_Encoded, kColourMatrix_Unspecified, kAlpha_None, kRowOrder_Native, kComponentLayout_None, 0);

namespace detail
{
constexpr PixelFormatProperties RGB(AlphaKind alpha, uint32_t bits)
{
    return MakePixelFormatProperties(kColourModel_RGB, kColourMatrix_None, alpha, kRowOrder_TopDown,
                                     kComponentLayout_Interleaved4, bits);
}
constexpr PixelFormatProperties YUV(ColourMatrix matrix, ComponentLayout layout, uint32_t bits)
{
    return MakePixelFormatProperties(kColourModel_YCbCr, matrix, kAlpha_None, kRowOrder_Native, layout, bits);
}
constexpr PixelFormatProperties DV(ColourMatrix matrix)
{
    return MakePixelFormatProperties(kColourModel_Encoded, matrix, kAlpha_None, kRowOrder_Native,
                                     kComponentLayout_None, 0);
}
} // namespace detail

// Uncompressed RGB, 8 bits per component (bytes in the order of the name).
inline constexpr PixelFormat kPixelFormat_BGRA_4444_8u{MakeFourCC('B', 'G', 'R', 'A'),
                                                       detail::RGB(kAlpha_Straight, 8)};
inline constexpr PixelFormat kPixelFormat_ARGB_4444_8u{MakeFourCC('A', 'R', 'G', 'B'),
                                                       detail::RGB(kAlpha_Straight, 8)};
// 16-bit components holding 0..32768 (32768 is full scale).
inline constexpr PixelFormat kPixelFormat_ARGB_4444_15u{MakeFourCC('A', 'R', '1', '5'),
                                                        detail::RGB(kAlpha_Straight, 15)};
inline constexpr PixelFormat kPixelFormat_PRGB_4444_15u{MakeFourCC('P', 'R', '1', '5'),
                                                        detail::RGB(kAlpha_Premultiplied, 15)};
// Uncompressed Y'CbCr 4:2:2.
inline constexpr PixelFormat kPixelFormat_UYVY_422_8u{
    MakeFourCC('U', 'Y', 'V', 'Y'), detail::YUV(kColourMatrix_BT601, kComponentLayout_Interleaved422, 8)};
inline constexpr PixelFormat kPixelFormat_UYVY_422_8u_709{
    MakeFourCC('U', 'Y', 'V', 'Y'), detail::YUV(kColourMatrix_BT709, kComponentLayout_Interleaved422, 8)};
inline constexpr PixelFormat kPixelFormat_YUYV_422_8u{
    MakeFourCC('Y', 'U', 'Y', 'V'), detail::YUV(kColourMatrix_BT601, kComponentLayout_Interleaved422, 8)};
inline constexpr PixelFormat kPixelFormat_YUYV_422_8u_709{
    MakeFourCC('Y', 'U', 'Y', 'V'), detail::YUV(kColourMatrix_BT709, kComponentLayout_Interleaved422, 8)};
inline constexpr PixelFormat kPixelFormat_V210_422_10u{
    MakeFourCC('v', '2', '1', '0'), detail::YUV(kColourMatrix_BT601, kComponentLayout_Packed422_10, 10)};
inline constexpr PixelFormat kPixelFormat_V210_422_10u_709{
    MakeFourCC('v', '2', '1', '0'), detail::YUV(kColourMatrix_BT709, kComponentLayout_Packed422_10, 10)};
// One DV frame exactly as the stream carries it, named by the movie sample type that holds it.
inline constexpr PixelFormat kPixelFormat_NTSCDV25{MakeFourCC('d', 'v', 'c', ' '),
                                                   detail::DV(kColourMatrix_BT601)};
inline constexpr PixelFormat kPixelFormat_PALDV25{MakeFourCC('d', 'v', 'c', 'p'),
                                                  detail::DV(kColourMatrix_BT601)};
inline constexpr PixelFormat kPixelFormat_NTSCDV50{MakeFourCC('d', 'v', '5', 'n'),
                                                   detail::DV(kColourMatrix_BT601)};
inline constexpr PixelFormat kPixelFormat_PALDV50{MakeFourCC('d', 'v', '5', 'p'),
                                                  detail::DV(kColourMatrix_BT601)};
inline constexpr PixelFormat kPixelFormat_NTSC_DV100_1080i{MakeFourCC('d', 'v', 'h', '6'),
                                                           detail::DV(kColourMatrix_BT709)};
inline constexpr PixelFormat kPixelFormat_PAL_DV100_1080i{MakeFourCC('d', 'v', 'h', '5'),
                                                          detail::DV(kColourMatrix_BT709)};
inline constexpr PixelFormat kPixelFormat_NTSC_DV100_720p{MakeFourCC('d', 'v', 'h', 'p'),
                                                          detail::DV(kColourMatrix_BT709)};
inline constexpr PixelFormat kPixelFormat_PAL_DV100_720p{MakeFourCC('d', 'v', 'h', 'q'),
                                                         detail::DV(kColourMatrix_BT709)};

// A format whose code ends in '@' or '_' carries a compressed sample passed through unchanged.
bool IsPassThroughPixelFormat(const PixelFormat& format);
// The frame renderer's test: RGB in the model's native row order with a known packing is bottom-up.
bool IsBottomUpPixelFormat(PixelFormatProperties properties);
// Bytes of one DV frame of a DV format, 0 for any other format.
uint32_t GetDVFrameByteSize(const PixelFormat& format);
// Smallest row stride of an uncompressed format at this width; 0 for encoded or unknown formats.
uint32_t GetMinimumRowBytes(const PixelFormat& format, uint32_t width);

// Every named format, for listings and tests.
struct NamedPixelFormat
{
    const char* name;
    PixelFormat format;
};
const std::vector<NamedPixelFormat>& GetNamedPixelFormats();
} // namespace tarnmediatypes
