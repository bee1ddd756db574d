#pragma once
// The pixel formats an opened movie offers and the pieces of frame rendering that need no importer state.
#include "QuickTime/MovieToolbox.h"
#include "quicktime/QTGammaRules.h"
#include "tarncore/Strings.h"
#include "tarnmediatypes/PixelFormat.h"

#include <cstdint>

namespace QTSpecific
{
bool IsProResCodec(OSType codec);
bool IsNativePassThroughCodec(OSType codec);
bool IsCompressedPassThroughCodec(OSType codec);
// The pass-through format of a codec: its characters first-to-last from the lowest byte up, the lowest
// replaced by '@'.
tarnmediatypes::PixelFormat PassThroughPixelFormatForCodec(OSType codec);
tarnmediatypes::PixelFormat NativePixelFormatForCodec(OSType codec, int32_t height, int32_t scale,
                                                      int32_t sampleSize);
// Whether samples can be handed out as they are stored: any file but a ".mov" one, or a ".mov" with one
// video track whose samples are all in the file and that plays no longer than its media (give or take one
// tick of `storedMovieTimeScale`, the scale the movie was stored in).
bool NativePassThroughFileCheck(const tarncore::utility::UTF16String& path, Movie movie,
                                int32_t storedMovieTimeScale);
// The gamma level the importer asks worlds for (16.16, 0 for none) and whether the BT.709 matrix applies.
Fixed ComputeGammaLevel(Movie movie, int32_t videoTrackIndex, const KestrelServer::QTGammaRule& rule,
                        bool& outIs709);
// The rule-based formats (deep decode, then decode) of a rule.
void AppendRuleOutputFormats(const KestrelServer::QTGammaRule& rule, bool is709, bool v210Supported,
                             std::vector<tarnmediatypes::PixelFormat>& inOutFormats);
// 16-bit ARGB in place to host-order 15-bit ARGB: each word read big-endian ('b64a'), or in host order
// when not `bigEndianWords`, the colour components (not alpha) taken from `fromGamma` to `toGamma` when
// `applyGamma` and the gammas differ, then every component brought from 0..65535 to 0..32768.
void GammaCorrect16uTo15u(void* base, long rowBytes, int32_t width, int32_t height, bool applyGamma,
                          Fixed fromGamma, Fixed toGamma, bool bigEndianWords = true);
} // namespace QTSpecific
