#pragma once
// The frame rate (Scale / SampleSize) of an opened movie by the rule of its container, durations and
// poster rounded to whole frames, and the video analysis that runs the other video rules in order.
#include "QuickTime/MovieToolbox.h"
#include "import/DVMetadata.h"
#include "protocol/ImportRecords.h"
#include "quicktime/QTGammaRules.h"
#include "tarncore/Strings.h"

#include <cstddef>
#include <cstdint>

namespace QTSpecific
{
OSErr AnalyzeVideoTrack(Movie movie, const tarncore::utility::UTF16String& path, int32_t videoTrackIndex,
                        bool hasMPEG, KestrelServer::MovieVideoProperties& outVideo,
                        KestrelServer::QTGammaRule& inOutGammaRule, int32_t& outEncodedWidth,
                        int32_t& outEncodedHeight, int32_t& inOutMovieTimeScale, DVTimecode& outDVTimecode,
                        bool& outDrawsMidFrame);

void FrameRateFromSamples(Movie movie, int32_t& outScale, int32_t& outSampleSize);
void FrameRateFromMovieSteps(Movie movie, int32_t& outScale, int32_t& outSampleSize);
void FrameRateForWindowsMedia(Movie movie, int32_t& outScale, int32_t& outSampleSize, Track videoTrack);
void FrameRateForAvi(Movie movie, int32_t& outScale, int32_t& outSampleSize, Track videoTrack,
                     int32_t& inOutMovieTimeScale);
// Sample times rounded to a coarse scale (a millisecond scale from a Matroska or WebM remux: 33, 34, 33 ms)
// stand for the standard rate they round: where every start lies within one unit of that rate's grid, the
// rate is that one and the movie is set to count in its scale. False (nothing changed) otherwise. Frames
// of such a movie are drawn at the middle of their slot, since a rounded start may lie just after it.
bool SnapRoundedFrameRate(Movie movie, Track videoTrack, int32_t& inOutScale, int32_t& inOutSampleSize,
                          int32_t& inOutMovieTimeScale);
void ReadMpegFrameRate(const tarncore::utility::UTF16String& path, int32_t& outScale, int32_t& outSampleSize);

// The frame_rate_code of the first MPEG video sequence header in `bytes`, or 0. A start code with fewer
// than 8 bytes after it gives 0.
int FindMpegFrameRateCode(const uint8_t* bytes, size_t size);
// Rounds a duration to the nearest whole frame (halves up).
int32_t RoundToWholeFrames(int32_t duration, int32_t sampleSize);
} // namespace QTSpecific
