/*
 * Converts between ticks, frame numbers, seconds and time-scale units. A frame rate is held as a
 * whole number of ticks per frame, so frame conversions are integer divisions and multiplications
 * by that number. Products that could overflow are formed in 128 bits and then clamped to the
 * 64-bit range.
 */
#include "tarnmediatypes/FrameRate.h"

#include <cmath>
#include <limits>

namespace tarnmediatypes
{
namespace
{
int64_t Saturate(__int128 value)
{
    if (value > INT64_MAX)
        return INT64_MAX;
    if (value < INT64_MIN)
        return INT64_MIN;
    return int64_t(value);
}

// Floor division; the divisor is positive.
int64_t FloorDivide(int64_t value, int64_t divisor)
{
    // C++ division truncates towards zero, so negative inexact results need one less: -1 / 10
    // gives 0, corrected to -1. Times just before zero thus fall in frame -1, not frame 0.
    int64_t q = value / divisor;
    if (value % divisor != 0 && value < 0)
        --q;
    return q;
}
} // namespace

FrameRate FrameRate::FromRatio(int64_t numerator, int64_t denominator)
{
    if (numerator <= 0 || denominator <= 0)
        return kFrameRate_Zero;
    // ticks per frame = ticks per second * denominator / numerator, rounded to the nearest tick.
    const __int128 scaled = __int128(kTicksPerSecond) * denominator;
    // Adding half the divisor first turns truncation into rounding to nearest.
    return FrameRate(Saturate((scaled + numerator / 2) / numerator));
}

double FrameRate::AsDouble() const
{
    // INT64_MAX is what a clamped, overlong frame duration looks like, so it reports 0.0 as well.
    if (mTicksPerFrame <= 0 || mTicksPerFrame == INT64_MAX)
        return 0.0;
    return double(kTicksPerSecond) / double(mTicksPerFrame);
}

int64_t TickTime::ToFrame64(int64_t ticks, const FrameRate& rate)
{
    const int64_t perFrame = rate.GetTicksPerFrame();
    return perFrame <= 0 ? 0 : FloorDivide(ticks, perFrame);
}

int32_t TickTime::ToFrame32(int64_t ticks, const FrameRate& rate)
{
    const int64_t frame = ToFrame64(ticks, rate);
    if (frame > INT32_MAX)
        return INT32_MAX;
    if (frame < INT32_MIN)
        return INT32_MIN;
    return int32_t(frame);
}

int64_t TickTime::AlignToFrame(int64_t ticks, const FrameRate& rate)
{
    const int64_t perFrame = rate.GetTicksPerFrame();
    if (perFrame <= 0)
        return ticks;
    // For ticks near INT64_MIN the frame start can lie below the 64-bit range, hence the wide
    // product.
    return Saturate(__int128(FloorDivide(ticks, perFrame)) * perFrame);
}

int64_t TickTime::FromFrame(int64_t frame, const FrameRate& rate)
{
    return Saturate(__int128(frame) * rate.GetTicksPerFrame());
}

double TickTime::ToSeconds(int64_t ticks)
{
    return double(ticks) / double(kTicksPerSecond);
}

int64_t TickTime::FromSeconds(double seconds)
{
    const double ticks = std::round(seconds * double(kTicksPerSecond));
    // Written as a negation so that NaN, which fails every comparison, also enters this branch.
    // The limit sits just under INT64_MAX, keeping the final cast in range.
    if (!(ticks < 9.2e18))
        return std::isnan(ticks) ? 0 : INT64_MAX;
    if (ticks < -9.2e18)
        return INT64_MIN;
    return int64_t(ticks);
}

int64_t TickTime::FromTimeScale(int64_t value, int32_t scale)
{
    if (scale <= 0)
        return 0;
    // Multiplying before dividing keeps the fraction; the division truncates towards zero.
    return Saturate(__int128(value) * kTicksPerSecond / scale);
}
} // namespace tarnmediatypes
