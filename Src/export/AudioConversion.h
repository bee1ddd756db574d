#pragma once
// The export's uncompressed sample formats: bytes per sample of each sample-type code, the conversion of the
// client's planar float blocks into interleaved samples of a track, and the track kind a layout description
// names.
#include "tarncore/Strings.h"

#include <cstdint>
#include <vector>

namespace KestrelServer::Export
{
// Bytes of one sample of one channel: 1 and 2 -> 1; 3 and 8 -> 2; 4 and 9 -> 3; 5, 6, 10 and 11 -> 4; else 0.
// Codes 8 to 11 are the big-endian forms of 3 to 6.
uint32_t BytesPerSample(int32_t sampleType);

// Interleaves `frames` frames of `channels` channels into `out`, frame by frame; the track's channel k is the
// plane planes[channelList[k]]. Samples at or above 1.0 give the type's largest value, at or below -1.0 its
// smallest; float types pass the samples unchanged. Type 7 and unknown types write nothing. `out` must hold
// frames x channels x BytesPerSample(sampleType) bytes; every list entry must name a plane that holds
// `frames` samples.
void ConvertPlanarFloatToPCM(uint32_t frames, int32_t sampleType, uint32_t channels,
                             const std::vector<uint32_t>& channelList,
                             const std::vector<const float*>& planes, uint8_t* out);

// The sound-track kind (0 all channels in one track, 2 stereo) of the media library's layout whose
// unlocalised description equals `description`, with its layout code and channel count. The flag "d" marks
// a multichannel layout's channels discrete (code 5). A description of no known layout gives channel count 0.
uint32_t LayoutFromDescription(const tarncore::utility::UTF16String& description,
                               const tarncore::utility::UTF16String& flag, uint32_t& outLayoutCode,
                               uint32_t& outChannels);
} // namespace KestrelServer::Export
