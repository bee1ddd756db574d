#pragma once
// Turning a path into an open QuickTime movie, and the first pass over its tracks.
#include "QuickTime/MovieToolbox.h"
#include "tarncore/Strings.h"

#include <cstdint>
#include <vector>

namespace QTSpecific
{
// Opens the movie at `path`. On success sets notMpeg4Family when the path's extension is not of the
// MPEG-4 family (it never clears it). With outDataRef the caller receives the data reference and
// disposes it; otherwise it is disposed here. -1 when the path is not well-formed UTF-16.
OSErr OpenMovieFromPath(const tarncore::utility::UTF16String& path, Movie& outMovie, bool& notMpeg4Family,
                        Handle* outDataRef = nullptr, OSType* outDataRefType = nullptr);

// True when the path's extension, lower-cased, contains "mp4", "3gp" or "3g2".
bool IsMpeg4FamilyPath(const tarncore::utility::UTF16String& path);

// Which track is the video, which sound tracks feed the audio, the movie time scale the importer works in
// and the movie's size; switches sprite tracks and chapter text tracks off. The caller clears hasMPEG;
// outSwitchedOff receives the 1-based indexes of the tracks switched off.
void ScanMovieTracks(Movie movie, int32_t& outWidth, int32_t& outHeight, int32_t& outVideoTrackIndex,
                     std::vector<int32_t>& inOutSoundTracks, int32_t& outMovieTimeScale, bool& hasMPEG,
                     std::vector<int32_t>& outSwitchedOff);

// The smallest doubling of `scale` that is at least 600; 0 stays 0.
int32_t ChooseMovieTimeScale(int32_t largestVideoScale);

// Whether QuickTime can make a 'v210' offscreen world; probed once per process.
bool ProbeV210Support();
} // namespace QTSpecific
