#pragma once
// The full path of the file a track takes its media from.
#include "QuickTime/MovieToolbox.h"
#include "tarncore/Strings.h"

#include <cstdint>

namespace QTSpecific
{
// The path of the first data reference of the media of track `trackIndex` (0-based): 0, -1 when the movie
// has no such track, or the QuickTime error of reading the reference or its path (a reference into the
// movie's own file has no path).
int32_t TrackDataReferencePath(Movie movie, long trackIndex, tarncore::utility::UTF16String& outPath);
} // namespace QTSpecific
