#pragma once
// Pixel formats of the media-types library: a four-character code and a properties word.
#include <cstdint>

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
} // namespace tarnmediatypes
