#pragma once
// The small shared objects of the media types that replies carry (the pixel-format object is in
// ValueTreeIO.h): {"numerator", "denominator"} and {"ticksperframe"}.
#include "protocol/ValueTreeIO.h"
#include "tarnmediatypes/FrameRate.h"
#include "tarnmediatypes/PixelAspectRatio.h"

#include <vector>

namespace KestrelServer
{
boost::any ToAny(const tarnmediatypes::PixelAspectRatio& v);
boost::any ToAny(const tarnmediatypes::FrameRate& v);
// Arrays of them, in vector order (the element writers live outside this namespace's lookup of the
// generic vector writer, so these are spelled out).
boost::any ToAny(const std::vector<tarnmediatypes::PixelAspectRatio>& items);
boost::any ToAny(const std::vector<tarnmediatypes::FrameRate>& items);
} // namespace KestrelServer
