#pragma once
// The pixel aspect ratio, the frame size that frames are rendered at, and the field order of a movie's
// video track.
#include "QuickTime/MovieToolbox.h"
#include "protocol/ImportRecords.h"
#include "tarncore/Strings.h"
#include "tarnmediatypes/PixelAspectRatio.h"

#include <cstdint>

namespace QTSpecific
{
// DV and DVCPRO codecs whose pixel shapes come from their own rules.
bool IsDVFamilyCodec(OSType codec);

void DeterminePixelAspectRatio(Movie movie, ImageDescriptionHandle description, int32_t scale,
                               int32_t sampleSize, tarnmediatypes::PixelAspectRatio& outPAR);
// Known spellings of the DV shapes become the terms the system uses; anything else is reduced to lowest
// terms and brought to terms of at most 32767. A zero term is left as it is.
void NormalizeAspectTerms(uint32_t& inOutNumerator, uint32_t& inOutDenominator);

void ReadEncodedSize(ImageDescriptionHandle description, int32_t& outWidth, int32_t& outHeight);
bool EncodedSizeMatchesDisplay(Track videoTrack, tarnmediatypes::PixelAspectRatio& inOutPAR,
                               int32_t encodedWidth, int32_t encodedHeight, bool isWindowsMedia);
void ApplyEncodedSize(Movie movie, const tarncore::utility::UTF16String& path, int32_t videoTrackIndex,
                      KestrelServer::MovieVideoProperties& inOutVideo, int32_t encodedWidth,
                      int32_t encodedHeight);
void FixDvcproHdWidth(KestrelServer::MovieVideoProperties& inOutVideo);
// After ApplyEncodedSize: true when frames are rendered at the encoded size (non-zero, equal to Width and
// Height) and the video media has exactly one sample description.
bool RendersAtSingleEncodedSize(Movie movie, int32_t videoTrackIndex,
                                const KestrelServer::MovieVideoProperties& video, int32_t encodedWidth,
                                int32_t encodedHeight);

bool ReadFieldOrderFromUserData(Movie movie, int32_t& outFieldType);
void ReadFieldOrderFromDescription(ImageDescriptionHandle description, int32_t& outFieldType);

// True when the path's extension, lower-cased, contains `needle` (ASCII).
bool ExtensionContains(const tarncore::utility::UTF16String& path, const char* needle);
} // namespace QTSpecific
