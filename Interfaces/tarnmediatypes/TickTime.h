#pragma once
// Media time in ticks: 254016000000 per second, signed 64-bit.
#include <cstdint>

namespace tarnmediatypes
{
class FrameRate;

inline constexpr int64_t kTicksPerSecond = 254016000000LL;
inline constexpr int64_t kTime_Zero = 0;
inline constexpr int64_t kTime_Max = INT64_MAX;

class TickTime
{
public:
    // The frame that contains the time: ticks / ticks per frame rounded towards minus infinity. A rate of
    // 0 or fewer ticks per frame gives frame 0. ToFrame32 keeps the result within the 32-bit range.
    static int64_t ToFrame64(int64_t ticks, const FrameRate& rate);
    static int32_t ToFrame32(int64_t ticks, const FrameRate& rate);
    // The start of that frame: ToFrame64(ticks) * ticks per frame (saturating at the 64-bit range).
    static int64_t AlignToFrame(int64_t ticks, const FrameRate& rate);
    // frame * ticks per frame, saturating at the 64-bit range.
    static int64_t FromFrame(int64_t frame, const FrameRate& rate);
    // Seconds <-> ticks; ticks from seconds are rounded to the nearest tick.
    static double ToSeconds(int64_t ticks);
    static int64_t FromSeconds(double seconds);
    // A time in a QuickTime-style time scale (value / scale seconds) as ticks, exact when the scale divides
    // 254016000000; 0 for a scale of 0 or less.
    static int64_t FromTimeScale(int64_t value, int32_t scale);
};
} // namespace tarnmediatypes
