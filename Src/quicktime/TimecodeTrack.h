#pragma once
// The timecode track of a movie the server writes: exactly one, starting at frame 0, running for the whole
// movie, and referred to by every other track.
#include "QuickTime/MovieToolbox.h"

namespace KestrelServer
{
// Replaces the movie's first timecode track with a fresh one. It counts at the movie's frame rate,
// frameScale / frameDuration frames a second: a whole rate at that rate, a 1000/1001 rate (23.976, 29.97,
// 59.94) as its NTSC definition. A rate not given (0) or neither of those counts by the movie's time scale.
// Nothing is reported: a step that fails leaves the rest undone or the track empty, never the movie damaged.
void AddTimecodeTrack(Movie movie, TimeScale frameScale = 0, TimeValue frameDuration = 0);
} // namespace KestrelServer
