#pragma once
// Pixel formats the media framework adds to the media-types library's own.
#include "tarnmediatypes/PixelFormat.h"

namespace LC
{
// ARGB, 16-bit components over the whole 0..65535 range (host byte order).
inline constexpr tarnmediatypes::PixelFormat kPixelFormat_ARGB_4444_16u{
    tarnmediatypes::MakeFourCC('A', 'R', '1', '6'),
    tarnmediatypes::MakePixelFormatProperties(
        tarnmediatypes::kColourModel_RGB, tarnmediatypes::kColourMatrix_None, tarnmediatypes::kAlpha_Straight,
        tarnmediatypes::kRowOrder_TopDown, tarnmediatypes::kComponentLayout_Interleaved4, 16)};
} // namespace LC
