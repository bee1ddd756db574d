#pragma once
// A movie's starting timecode, from its timecode track or its first DV frame, with the tape metadata that
// editing tools store beside it.
#include "QuickTime/MovieToolbox.h"
#include "import/DVMetadata.h"
#include "protocol/ImportRecords.h"

#include <cstdint>

namespace QTSpecific
{
int32_t ReadTimecodeProperties(Movie movie, int32_t videoScale, int32_t videoSampleSize,
                               const DVTimecode& dvTimecode,
                               KestrelServer::MovieTimecodeProperties& outProperties);
} // namespace QTSpecific
