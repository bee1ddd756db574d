/*
 * Builds value-tree objects for pixel aspect ratios and frame rates, and arrays of those objects.
 * The vector overloads call the single-value overloads for each element.
 */
#include "protocol/MediaTypeObjects.h"

namespace KestrelServer
{
using tarncore::serialization::AddToObject;
using tarncore::serialization::AppendToArray;

boost::any ToAny(const tarnmediatypes::PixelAspectRatio& v)
{
    // The value must already hold an Object before AddToObject can put keys into it.
    boost::any object = Object();
    AddToObject(object, "numerator", ToAny(v.GetNumerator()));
    AddToObject(object, "denominator", ToAny(v.GetDenominator()));
    return object;
}

boost::any ToAny(const tarnmediatypes::FrameRate& v)
{
    boost::any object = Object();
    AddToObject(object, "ticksperframe", ToAny(v.GetTicksPerFrame()));
    return object;
}

boost::any ToAny(const std::vector<tarnmediatypes::PixelAspectRatio>& items)
{
    // Starting from an Array means an empty vector still gives an empty array.
    boost::any array = Array();
    for (const auto& item : items)
        AppendToArray(array, ToAny(item));
    return array;
}

boost::any ToAny(const std::vector<tarnmediatypes::FrameRate>& items)
{
    boost::any array = Array();
    for (const auto& item : items)
        AppendToArray(array, ToAny(item));
    return array;
}
} // namespace KestrelServer
