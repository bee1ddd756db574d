#pragma once
// Timecode text: a tick time shown as hours, minutes, seconds and frames of a counting rate.
#include "tarnmediatypes/FrameRate.h"

#include <cstdint>
#include <string>

namespace tarnmediatypes
{
// How a time is shown. The numbers are those of the wire protocol's timecode texts.
enum TimeDisplay : int32_t
{
    kTimeDisplay_24Timecode = 100,
    kTimeDisplay_25Timecode = 101,
    kTimeDisplay_30Timecode = 102,
    kTimeDisplay_30DropTimecode = 103,
    kTimeDisplay_50Timecode = 104,
    kTimeDisplay_60Timecode = 105,
    kTimeDisplay_60DropTimecode = 106,
};

// No flags: the plain form.
enum TimecodeFlags : uint32_t
{
    kTimecodeFlags_None = 0,
};

// The display that counts frames of `rate`: 23.976 and 24 count 24, 25 counts 25, 29.97 and 30 count 30,
// 50 counts 50, 59.94 and 60 count 60; the 30 and 60 counts are drop-frame when `dropFrame` is set. A rate
// within 0.05 percent of one of those counts as it. Any other rate gets `fallback`. `preferFeet` and
// `preferSeconds` ask for forms this layer does not have; they change nothing.
TimeDisplay GetTimeDisplayForFrameRate(const FrameRate& rate, bool dropFrame, bool preferFeet,
                                       TimeDisplay fallback, bool preferSeconds);

// The frame counting base of a display (24, 25, 30, 50 or 60) and whether it counts drop-frame.
int32_t TimeDisplayFrameBase(TimeDisplay display);
bool TimeDisplayIsDropFrame(TimeDisplay display);

// "HH:MM:SS:FF", with ";" before the frames of a drop-frame display, of the frame of `rate` that contains
// `ticks`, counted in the display's base; a negative time gets a leading "-". Hours are not wrapped. A
// rate of no frames shows frame 0.
std::u16string TimeToTimecode(int64_t ticks, const FrameRate& rate, TimeDisplay display,
                              uint32_t flags = kTimecodeFlags_None);
} // namespace tarnmediatypes
