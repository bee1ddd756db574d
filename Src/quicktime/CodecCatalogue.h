#pragma once
// The codec catalogue: the export video and audio codecs with their capabilities, an audio format's name,
// and a codec's preferred chunk and largest frame.
#include "QuickTime/Components.h"
#include "protocol/CatalogueRecords.h"
#include "protocol/CodecSettingsRecords.h"
#include "tarnmarshal/Responder.h"

#include <cstdint>
#include <vector>

namespace KestrelServer
{
// Both lists are built on the first request after QuickTime has started and then kept; a build that
// found nothing is tried again on the next request.
void GetQuicktimeExportVideoCodecsBody(tarnmarshal::Responder responder);
void GetQuicktimeExportAudioCodecsBody(tarnmarshal::Responder responder);
void BuildExportVideoCodecList(std::vector<CodecData>& list);
void BuildExportAudioCodecList(std::vector<AudioCodecData>& list);

// Whether the format's encoder has options of its own.
bool HasAudioCodecSetup(OSType format);
// A standard audio compression instance set to produce the format; the caller closes it.
bool OpenAudioCompressorForFormat(OSType format, ComponentInstance& outInstance);

void GetQuicktimeCodecNameBody(int32_t codec, tarnmarshal::Responder responder);
void GetQuicktimeCodecChunkingInfoBody(QTCodecChunkingInfoRequest request, tarnmarshal::Responder responder);

// The frame rate, as QuickTime's 16.16 fixed-point number, of a frame lasting ticksPerFrame ticks
// (254016000000 per second). 0 (no rate) for durations of 0 or below and for the largest value; rates
// beyond the fixed-point range are clamped to its largest value. Chunking and the export's sample-table
// sizing both use it.
Fixed FixedFrameRateFromTicks(int64_t ticksPerFrame);

// Tests: forget both cached lists.
void ResetCodecCatalogueForTesting();
} // namespace KestrelServer
