#pragma once
// The image-conversion library: pixel conversion between the frame formats, memory copy, scaling, flips,
// rotation and the DV field merge.
//
// A pixel format of this library (`PM_PixelFormat`) is a 32-bit word of one of two kinds:
//  - an enumerator (high byte 0), whose bits describe the layout:
//      bit 0      Y'CbCr (clear: RGB)
//      bit 1      origin bottom-left: the picture's first row is its bottom row (PM_IsOriginBottomLeft)
//      bits 2-7   layout number (the table of kPMPixelFormat_ constants below)
//      bits 9-10  colour matrix of a Y'CbCr layout: 0 BT.601, 1 BT.709, 2 not known
//    so (format & 0x601) == 0x201 says "Y'CbCr with the BT.709 matrix".
//  - a four-character code (first character in the most significant byte): a QuickTime pixel layout
//    ('2vuy', 'yuvs', 'v210', 'b64a') or an encoded sample type ('dvc ', 'AVd@', ...). Encoded types are
//    only copied, never converted.
//
// Row strides may be negative: a caller that wants rows in reverse order passes the address of the last
// row and minus the stride. The conversions themselves never reorder rows, whatever the origin bit says.
#include <cstddef>
#include <cstdint>

using PM_Result = int;
using PM_PixelFormat = uint32_t;

constexpr PM_Result kPM_NoError = 0;
constexpr PM_Result kPM_ParamError = -1;       // null buffer, bad size, a stride too short for the width
constexpr PM_Result kPM_UnsupportedError = -2; // no conversion between these formats
constexpr PM_Result kPM_InternalError = -3;    // the conversion machinery failed (memory, codec)

namespace PMDetail
{
constexpr PM_PixelFormat Enum(uint32_t layout, bool ycbcr, bool bottomUp, uint32_t matrix)
{
    return (ycbcr ? 1u : 0u) | (bottomUp ? 2u : 0u) | (layout << 2) | (matrix << 9);
}
} // namespace PMDetail

constexpr PM_PixelFormat kPMPixelFormat_Invalid = 0;
// 8-bit RGB, four bytes per pixel in the order of the name, straight alpha.
constexpr PM_PixelFormat kPMPixelFormat_BGRA_8u = PMDetail::Enum(1, false, false, 0);
constexpr PM_PixelFormat kPMPixelFormat_BGRA_8u_BottomUp = PMDetail::Enum(1, false, true, 0);
constexpr PM_PixelFormat kPMPixelFormat_ARGB_8u = PMDetail::Enum(2, false, false, 0);
constexpr PM_PixelFormat kPMPixelFormat_ARGB_8u_BottomUp = PMDetail::Enum(2, false, true, 0);
// A, R, G, B as host-order 16-bit words holding 0..32768 (32768 is full scale); straight or premultiplied.
constexpr PM_PixelFormat kPMPixelFormat_ARGB_15u = PMDetail::Enum(3, false, false, 0);
constexpr PM_PixelFormat kPMPixelFormat_ARGB_15u_BottomUp = PMDetail::Enum(3, false, true, 0);
constexpr PM_PixelFormat kPMPixelFormat_PRGB_15u = PMDetail::Enum(4, false, false, 0);
constexpr PM_PixelFormat kPMPixelFormat_PRGB_15u_BottomUp = PMDetail::Enum(4, false, true, 0);
// A, R, G, B as host-order 16-bit words holding 0..65535.
constexpr PM_PixelFormat kPMPixelFormat_ARGB_16u = PMDetail::Enum(5, false, false, 0);
constexpr PM_PixelFormat kPMPixelFormat_ARGB_16u_BottomUp = PMDetail::Enum(5, false, true, 0);
// A, R, G, B as big-endian 16-bit words holding 0..65535 (QuickTime's 'b64a').
constexpr PM_PixelFormat kPMPixelFormat_ARGB_16u_BE = PMDetail::Enum(6, false, false, 0);
// Y'CbCr 4:2:2, video range: Cb Y0 Cr Y1 ('2vuy') and Y0 Cb Y1 Cr ('yuvs').
constexpr PM_PixelFormat kPMPixelFormat_UYVY_8u_601 = PMDetail::Enum(7, true, false, 0);
constexpr PM_PixelFormat kPMPixelFormat_UYVY_8u_709 = PMDetail::Enum(7, true, false, 1);
constexpr PM_PixelFormat kPMPixelFormat_YUYV_8u_601 = PMDetail::Enum(8, true, false, 0);
constexpr PM_PixelFormat kPMPixelFormat_YUYV_8u_709 = PMDetail::Enum(8, true, false, 1);
// Y'CbCr 4:2:2 10-bit packed as 'v210', rows padded to 128 bytes per started 48 pixels.
constexpr PM_PixelFormat kPMPixelFormat_V210_601 = PMDetail::Enum(9, true, false, 0);
constexpr PM_PixelFormat kPMPixelFormat_V210_709 = PMDetail::Enum(9, true, false, 1);

// Start-up and shut-down: counted, so every PM_Initialize is matched by one PM_Terminate.
PM_Result PM_Initialize();
void PM_Terminate();
bool PM_IsInitialized();

// True for an enumerator with the origin bit; a four-character code is never bottom-left.
bool PM_IsOriginBottomLeft(PM_PixelFormat format);
// The enumerator with the same layout as a four-character code ('2vuy' -> UYVY, 'b64a' -> big-endian
// ARGB, ...) or the enumerator itself; kPMPixelFormat_Invalid for encoded types and unknown values.
PM_PixelFormat PM_CanonicalPixelFormat(PM_PixelFormat format);
// True for a four-character code that is not a pixel layout: an encoded sample type.
bool PM_IsEncodedPixelFormat(PM_PixelFormat format);
// Bytes of the shortest row of `width` pixels; 0 for encoded types and unknown formats.
uint32_t PM_MinimumRowBytes(PM_PixelFormat format, uint32_t width);

// Converts width x height pixels from one buffer into another of the same size. Every pair of the pixel
// layouts above converts (Y'CbCr to RGB with the source's matrix, Y'CbCr of one known matrix into the other,
// alpha kept or made opaque, 15-bit and premultiplied forms exactly rounded); two formats of one layout and
// matrix copy the rows unchanged. An encoded sample has no rows: between two formats of the same encoded
// code the whole sample, `srcRowBytes` bytes, is copied (its size stands for the stride, as a frame without
// rows gives it), into a destination of at least as many. `threads` is the most threads the conversion may
// use (0 or 1: the calling thread alone).
PM_Result PM_Convert(const void* src, ptrdiff_t srcRowBytes, PM_PixelFormat srcFormat, void* dst,
                     ptrdiff_t dstRowBytes, PM_PixelFormat dstFormat, int32_t width, int32_t height,
                     int32_t threads);

// A decoded picture as a codec leaves it: up to four planes in one of these layouts.
enum class PM_PictureLayout : uint32_t
{
    Unknown = 0,
    // Planar Y'CbCr, 8 bits: 4:2:0, 4:2:2, 4:4:4, 4:1:1 and 4:2:0 with alpha (fourth plane).
    YUV420P,
    YUV422P,
    YUV444P,
    YUV411P,
    YUVA420P,
    YUVA444P,
    // Planar Y'CbCr in little-endian 16-bit words holding 10 or 12 significant bits.
    YUV420P10,
    YUV422P10,
    YUV444P10,
    YUV422P12,
    YUV444P12,
    YUVA422P10,
    YUVA444P10,
    YUVA444P12,
    YUV420P16,
    YUV444P16,
    // Semi-planar 4:2:0 (Y plane, then interleaved Cb Cr).
    NV12,
    // Packed layouts in one plane.
    UYVY422,
    YUYV422,
    V210,
    RGB24,
    BGR24,
    RGBA,
    BGRA,
    ARGB,
    ABGR,
    RGB0, // RGB with an unused fourth byte
    BGR0,
    RGB48BE,
    RGB48LE,
    RGBA64BE,
    RGBA64LE,
    ARGB64BE, // 'b64a'
    GRAY8,
    GRAY16BE,
    GRAY16LE,
    // Planar RGB (G, B, R planes, then alpha).
    GBRP,
    GBRP10,
    GBRP12,
    GBRAP,
    GBRAP10,
    GBRAP12,
    GBRAP16,
    PAL8, // 8-bit indices, second plane a 256-entry table of native-order 32-bit ARGB words
};

enum class PM_ColourMatrix : uint32_t
{
    Unspecified = 0, // BT.709 for pictures over 576 lines, BT.601 otherwise
    BT601,
    BT709,
};

struct PM_Picture
{
    PM_PictureLayout layout = PM_PictureLayout::Unknown;
    int32_t width = 0;
    int32_t height = 0;
    const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    ptrdiff_t strides[4] = {0, 0, 0, 0};
    PM_ColourMatrix matrix = PM_ColourMatrix::Unspecified;
    bool fullRange = false; // Y'CbCr at 0..255 (JPEG) rather than video range
};

enum PM_ScaleQuality : int32_t
{
    kPM_ScaleFast = 0,    // bilinear
    kPM_ScaleHighQuality, // bicubic
};

// Converts (and scales, when the sizes differ) a decoded picture into a buffer of `dstFormat`,
// `dstWidth` x `dstHeight` pixels. A Y'CbCr picture of the destination's layout and size is copied
// unchanged.
PM_Result PM_ConvertPicture(const PM_Picture& src, void* dst, ptrdiff_t dstRowBytes, PM_PixelFormat dstFormat,
                            int32_t dstWidth, int32_t dstHeight, PM_ScaleQuality quality, int32_t threads);

// Scales between two buffers of the same format (any layout above).
PM_Result PM_Scale(const void* src, ptrdiff_t srcRowBytes, int32_t srcWidth, int32_t srcHeight, void* dst,
                   ptrdiff_t dstRowBytes, int32_t dstWidth, int32_t dstHeight, PM_PixelFormat format,
                   PM_ScaleQuality quality, int32_t threads);

// 16-bit ARGB (0..65535) to the 15-bit range (0..32768) in place, each word v becoming
// (v x 32768 + 32767) / 65535. With `swapBytes` the words are read big-endian ('b64a'); they are always
// written in host order.
PM_Result PM_Scale16uBufferTo15uSIMD(void* buffer, ptrdiff_t rowBytes, int32_t width, int32_t height,
                                     int32_t swapBytes);

// Copies `bytes` bytes; the regions must not overlap.
void PM_CopyMemory(void* dst, const void* src, size_t bytes);

enum PM_FlipFlags : uint32_t
{
    kPM_FlipVertical = 1,   // rows top to bottom
    kPM_FlipHorizontal = 2, // pixels left to right
};
// Mirrors a buffer in place. Horizontal flips keep 4:2:2 chroma with its pixel pair.
PM_Result PM_FlipInPlace(void* buffer, ptrdiff_t rowBytes, int32_t width, int32_t height,
                         PM_PixelFormat format, uint32_t flipFlags);

// Draws `src` into `dst` (same format) turned by `degrees` (counter-clockwise as the picture is seen)
// about the centre (centreX, centreY), given as fractions of the picture's width and height, and
// scaled by `scale`; destination pixels that no source pixel reaches become transparent black (or
// video black). Four-component layouts turn by any angle; the 4:2:2 layouts by multiples of 180
// degrees at scale 1.
PM_Result PM_Motion(const void* src, ptrdiff_t srcRowBytes, int32_t srcWidth, int32_t srcHeight, void* dst,
                    ptrdiff_t dstRowBytes, int32_t dstWidth, int32_t dstHeight, PM_PixelFormat format,
                    double degrees, double centreX, double centreY, double scale);

// Makes in `target` one DV frame whose first field in time (the lower field, as 525- and 625-line DV
// send it) comes from `first` and whose second field comes from `second`; audio and auxiliary data are
// those of `first`. All three are whole DV frames of `bytes` bytes. Returns `target`, or null when a
// frame is not DV or cannot be coded. `threads` as for PM_Convert.
void* PM_MergeDV(const void* first, const void* second, void* target, size_t bytes, int32_t threads);
