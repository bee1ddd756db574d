/*
 * Gives a pixel aspect ratio as a double or in lowest terms.
 */
#include "tarnmediatypes/PixelAspectRatio.h"

#include <boost/rational.hpp>
#include <cstdint>

namespace tarnmediatypes
{
double PixelAspectRatio::AsDouble() const
{
    return mDenominator == 0 ? 0.0 : double(mNumerator) / double(mDenominator);
}

PixelAspectRatio PixelAspectRatio::Reduced() const
{
    // boost::rational throws on a zero denominator, and larger values would not fit its int parts,
    // so such ratios come back unchanged.
    if (mNumerator == 0 || mDenominator == 0 || mNumerator > uint32_t(INT32_MAX) ||
        mDenominator > uint32_t(INT32_MAX))
        return *this;
    const boost::rational<int> ratio(static_cast<int>(mNumerator), static_cast<int>(mDenominator));
    return PixelAspectRatio(uint32_t(ratio.numerator()), uint32_t(ratio.denominator()));
}
} // namespace tarnmediatypes
