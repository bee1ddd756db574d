#pragma once
// The records and samples the export writes besides frames and audio when a movie is finished: the field
// order and alpha interpretation as movie user data, and the CEA-608 caption samples.
#include "QuickTime/MovieStorage.h"

#include <cstddef>
#include <cstdint>

namespace KestrelServer::Export
{
constexpr size_t kFieldInfoRecordSize = 18;
constexpr size_t kAlphaInfoRecordSize = 10;
constexpr size_t kCaptionSampleSize = 20;
constexpr size_t kCaptionDataSize = 4;
constexpr int32_t kCaptionDescriptionSize = 16;
constexpr OSType kFieldInfoUserDataType = FOUR_CHAR_CODE("FIEL");
constexpr OSType kAlphaInfoUserDataType = FOUR_CHAR_CODE("ALFA");
constexpr OSType kClosedCaptionMediaType = FOUR_CHAR_CODE("clcp");
constexpr OSType kCEA608CaptionFormat = FOUR_CHAR_CODE("c608");

// 'FIEL': the tag, version 1, interlaced (field type 1 or 2) and field order (field type 2), big-endian.
void MakeFieldInfoRecord(uint8_t (&record)[kFieldInfoRecordSize], int32_t fieldType);
// 'ALFA': version bytes, the flags (bit 0 premultiplied, bit 1 inverted), the matte colour's three low bytes
// from the lowest up and a premultiplied marker; the colour is written only for premultiplied alpha.
void MakeAlphaInfoRecord(uint8_t (&record)[kAlphaInfoRecordSize], bool premultiplied, bool inverted,
                         uint32_t matteColor);
// Adds one caption sample of the given duration holding the two field byte pairs of the four caption bytes
// ('cdat' and 'cdt2' atoms). Adds nothing (paramErr) unless there are exactly four bytes and the duration is
// positive; otherwise the result of adding the sample.
OSErr BuildCaptionSample(Media media, SampleDescriptionHandle description, TimeValue64 duration,
                         const uint8_t* data, size_t size);
} // namespace KestrelServer::Export
