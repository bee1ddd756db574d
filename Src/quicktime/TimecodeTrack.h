#pragma once
// The timecode track of a movie the server writes: exactly one, starting at frame 0, running for the whole
// movie, and referred to by every other track.
#include "QuickTime/MovieToolbox.h"

namespace KestrelServer
{
// Replaces the movie's first timecode track with a fresh one. Nothing is reported: a step that fails
// leaves the rest undone or the track empty, never the movie damaged.
void AddTimecodeTrack(Movie movie);
} // namespace KestrelServer
