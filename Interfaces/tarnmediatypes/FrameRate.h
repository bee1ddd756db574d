#pragma once
// A video frame rate, held as the length of one frame in ticks (254016000000 ticks per second, a number
// that every common rate divides exactly).
#include "tarnmediatypes/TickTime.h"
#include <cstdint>

namespace tarnmediatypes
{
class FrameRate
{
public:
    constexpr FrameRate() = default;
    constexpr explicit FrameRate(int64_t ticksPerFrame) : mTicksPerFrame(ticksPerFrame) {}
    // numerator / denominator frames per second, e.g. (24000, 1001); a zero numerator gives kFrameRate_Zero.
    static FrameRate FromRatio(int64_t numerator, int64_t denominator);

    constexpr int64_t GetTicksPerFrame() const { return mTicksPerFrame; }
    // Frames per second: 254016000000 / ticks per frame; 0.0 for kFrameRate_Zero and any rate of 0 or
    // fewer ticks.
    double AsDouble() const;

    constexpr bool operator==(const FrameRate& o) const { return mTicksPerFrame == o.mTicksPerFrame; }
    constexpr bool operator!=(const FrameRate& o) const { return !(*this == o); }

private:
    int64_t mTicksPerFrame = INT64_MAX;
};

// No frames at all: one frame lasts for ever.
inline constexpr FrameRate kFrameRate_Zero{INT64_MAX};
inline constexpr FrameRate kFrameRate_23976{kTicksPerSecond * 1001 / 24000}; // 24000/1001
inline constexpr FrameRate kFrameRate_24{kTicksPerSecond / 24};
inline constexpr FrameRate kFrameRate_VideoPAL{kTicksPerSecond / 25};
inline constexpr FrameRate kFrameRate_VideoNTSC{kTicksPerSecond * 1001 / 30000}; // 30000/1001
inline constexpr FrameRate kFrameRate_30{kTicksPerSecond / 30};
inline constexpr FrameRate kFrameRate_VideoPAL_HD{kTicksPerSecond / 50};
inline constexpr FrameRate kFrameRate_VideoNTSC_HD{kTicksPerSecond * 1001 / 60000}; // 60000/1001
inline constexpr FrameRate kFrameRate_60{kTicksPerSecond / 60};
} // namespace tarnmediatypes
