#pragma once
// A movie's audio as one stream made of its usable sound tracks: what it reports, and the channel map
// that puts the extraction's buffers into the order left, right, centre, LFE, left surround, right surround.
#include "QuickTime/MovieAudioExtraction.h"
#include "protocol/Records.h"

#include <cstdint>
#include <vector>

namespace QTSpecific
{
// The most output channels a movie's audio has.
constexpr int32_t kMaximumAudioChannels = 256;

// Fills the audio part of the properties from the sound tracks (1-based indexes). Durations are rounded
// up to a multiple of videoSampleSize when it is above 1. outLayout receives the first track's channel
// layout when it was accepted (more than two channels, in a form the channel map follows), else empty.
OSErr AnalyzeAudio(Movie movie, int32_t videoSampleSize, const std::vector<int32_t>& soundTracks,
                   KestrelServer::MovieAudioProperties& out, std::vector<uint8_t>& outLayout);

// 0, 1 (a QuickTime error or an unreadable description) or -1 (a track of zero duration). With outLayout
// the track's layout is handed out when it has more than two channels and has one.
int32_t ReadSoundTrackFormat(Movie movie, int32_t trackIndex, std::vector<uint8_t>* outLayout,
                             bool& outAccepted, AudioStreamBasicDescription& outFormat, int64_t& outDuration);

// Entry i names the buffer that feeds output channel i (negative: silent); empty when there is no map.
void BuildChannelMap(const AudioChannelLayout& layout, std::vector<int32_t>& outMap);

// The sample-type code of a stream description.
int32_t SampleTypeOf(const AudioStreamBasicDescription& format);
} // namespace QTSpecific
