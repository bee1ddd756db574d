#pragma once
// What the importer reads from a DV movie's first frame: pulldown, recording timecode, date and time, and
// the display mode behind the pixel aspect ratio.
#include "QuickTime/MovieToolbox.h"
#include "protocol/ImportRecords.h"
#include "tarnmediatypes/PixelAspectRatio.h"

#include <cstdint>

class CDVFrame;

namespace QTSpecific
{
struct DVTimecode
{
    bool valid = false;
    bool dropFrame = false;
    int32_t hours = 0;
    int32_t minutes = 0;
    int32_t seconds = 0;
    int32_t frames = 0;
    int32_t frameBase = 0; // 30 for the 525-line system, 25 for the 625-line system
};

// Pulldown from the movie's '24dv' item when it has one, else from the frame; then the frame's timecode.
void ReadDVMetadata(Movie movie, CDVFrame& frame, bool& outHasPulldown, bool& outIsAdvancedPulldown,
                    int32_t& outPulldownStartIndex, DVTimecode& outTimecode);

// ReadDVMetadata on the first sample of the video media, then the recording date and time of that frame
// into the creation fields (each left 0 when its vote fails). Nothing when the sample cannot be read.
void ReadDVMetadataFromFirstSample(Movie movie, Track videoTrack, KestrelServer::MovieVideoProperties& video,
                                   DVTimecode& outTimecode);

// The DV ratio for the first video sample's display mode: wide or normal, 525- or 625-line by codec;
// any other mode (or no readable sample) leaves the ratio as it is.
void DVAspectFromFirstSample(Movie movie, OSType codec, tarnmediatypes::PixelAspectRatio& inOutPAR);
} // namespace QTSpecific
