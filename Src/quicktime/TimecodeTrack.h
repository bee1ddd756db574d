#pragma once
// The timecode track of a movie the server writes: exactly one, starting at frame 0, running for the whole
// movie, and referred to by every other track.
#include "QuickTime/MovieToolbox.h"

namespace KestrelServer
{
// Replaces the movie's first timecode track with a fresh one. Nothing is reported: a step that fails
// leaves the rest undone or the track empty, never the movie damaged. Given the length of one video frame
// in the movie's time scale, the timecode counts at that frame rate: a whole rate at that rate, a
// 1000/1001 rate as its NTSC form; otherwise the rate is read from the movie's time scale alone.
void AddTimecodeTrack(Movie movie, TimeValue frameDuration = 0);
} // namespace KestrelServer
