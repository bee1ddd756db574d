/*
 * Picks the timecode style for a frame rate and turns a tick count into hours, minutes, seconds
 * and frames as text. TimeToTimecode gets a frame number from the ticks, then splits it with the
 * base and the drop flag that the two small lookups derive from the display. Drop-frame displays
 * renumber frames and discard none; their text has a semicolon before the frames.
 */
#include "tarnmediatypes/Timecode.h"

#include "tarnmediatypes/TickTime.h"

#include <cmath>
#include <cstdio>

namespace tarnmediatypes
{
namespace
{
struct CountingRate
{
    double framesPerSecond;
    TimeDisplay display;
    TimeDisplay dropDisplay; // the same display when the rate has no drop-frame form
};

constexpr CountingRate kCountingRates[] = {
    {24000.0 / 1001.0, kTimeDisplay_24Timecode, kTimeDisplay_24Timecode},
    {24.0, kTimeDisplay_24Timecode, kTimeDisplay_24Timecode},
    {25.0, kTimeDisplay_25Timecode, kTimeDisplay_25Timecode},
    {30000.0 / 1001.0, kTimeDisplay_30Timecode, kTimeDisplay_30DropTimecode},
    {30.0, kTimeDisplay_30Timecode, kTimeDisplay_30DropTimecode},
    {50.0, kTimeDisplay_50Timecode, kTimeDisplay_50Timecode},
    {60000.0 / 1001.0, kTimeDisplay_60Timecode, kTimeDisplay_60DropTimecode},
    {60.0, kTimeDisplay_60Timecode, kTimeDisplay_60DropTimecode},
};
} // namespace

TimeDisplay GetTimeDisplayForFrameRate(const FrameRate& rate, bool dropFrame, bool, TimeDisplay fallback,
                                       bool)
{
    const double fps = rate.AsDouble();
    if (fps <= 0.0)
        return fallback;
    // The tolerance is 0.05 % of the entry, about half the 0.1 % gap between 24000/1001 and 24: a
    // rounded 23.98 is 0.004 off with 0.012 allowed, so it finds the first entry and not the
    // second.
    for (const CountingRate& entry : kCountingRates)
        if (std::fabs(fps - entry.framesPerSecond) <= entry.framesPerSecond * 0.001 * 0.5)
            return dropFrame ? entry.dropDisplay : entry.display;
    return fallback;
}

int32_t TimeDisplayFrameBase(TimeDisplay display)
{
    switch (display)
    {
    case kTimeDisplay_24Timecode:
        return 24;
    case kTimeDisplay_25Timecode:
        return 25;
    case kTimeDisplay_50Timecode:
        return 50;
    case kTimeDisplay_60Timecode:
    case kTimeDisplay_60DropTimecode:
        return 60;
    case kTimeDisplay_30Timecode:
    case kTimeDisplay_30DropTimecode:
    // Other displays count at 30 too, so the base is never zero and TimeToTimecode can divide by
    // it.
    default:
        return 30;
    }
}

bool TimeDisplayIsDropFrame(TimeDisplay display)
{
    return display == kTimeDisplay_30DropTimecode || display == kTimeDisplay_60DropTimecode;
}

std::u16string TimeToTimecode(int64_t ticks, const FrameRate& rate, TimeDisplay display, uint32_t)
{
    int64_t frame = TickTime::ToFrame64(ticks, rate);
    const bool negative = frame < 0;
    // Magnitude of a negative frame; INT64_MIN has none, so it is held one frame short.
    uint64_t count = negative ? uint64_t(-(frame + 1)) + 1 : uint64_t(frame);
    const uint64_t base = uint64_t(TimeDisplayFrameBase(display));
    const bool drop = TimeDisplayIsDropFrame(display);
    if (drop)
    {
        // Drop-frame numbers skip the first 2 (4 at 60) frame numbers of each minute but every tenth.
        const uint64_t dropped = base / 15;
        // At base 30 a minute that skips holds 1798 frames, and ten minutes hold 17982, as one of
        // them keeps its 2 numbers.
        const uint64_t perMinute = base * 60 - dropped;
        const uint64_t perTenMinutes = perMinute * 10 + dropped;
        const uint64_t tens = count / perTenMinutes;
        const uint64_t rest = count % perTenMinutes;
        // Nine of ten minutes skip: frame 17982 gets 2 * 9 added and reads 00:10:00;00.
        count += dropped * 9 * tens;
        // The first minute of each ten is longer by the kept numbers, hence the subtraction, and
        // the test keeps it from wrapping. Frame 1799 stays 00:00:59;29; frame 1800 gets (1800 -
        // 2) / 1798 = 1 skip and reads 00:01:00;02.
        if (rest > dropped)
            count += dropped * ((rest - dropped) / perMinute);
    }
    const uint64_t frames = count % base;
    const uint64_t seconds = count / base;
    char text[64];
    // Hours are not wrapped at 24.
    std::snprintf(text, sizeof text, "%s%02llu:%02llu:%02llu%c%02llu", negative ? "-" : "",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>((seconds / 60) % 60),
                  static_cast<unsigned long long>(seconds % 60), drop ? ';' : ':',
                  static_cast<unsigned long long>(frames));
    return std::u16string(text, text + std::char_traits<char>::length(text));
}
} // namespace tarnmediatypes
