#pragma once
// MPEG-4 elementary stream descriptors ('esds'), as MPEG-4 video and AAC sound descriptions carry them.
#include <cstdint>
#include <vector>

namespace QTLayer
{
// The decoder-specific information (the codec's setup bytes) of an 'esds' payload, starting at its version
// and flags; empty when the descriptor holds none or is damaged.
std::vector<uint8_t> DecoderSpecificInfo(const std::vector<uint8_t>& esds);

// The stream's object type (0x40 MPEG-4 audio, 0x66-0x68 MPEG-2 AAC, 0x69 and 0x6B MPEG-1/2 layer I-III
// sound, 0xDD Vorbis...); 0 when the descriptor is missing or damaged.
uint8_t ObjectTypeIndication(const std::vector<uint8_t>& esds);

// Object types of MPEG-1 and MPEG-2 sound (layers I to III), as 'mp4a' entries of MP3 in MPEG-4 files name
// it.
constexpr bool IsMpegLayerSoundObjectType(uint8_t objectType)
{
    return objectType == 0x69 || objectType == 0x6B;
}

// The object type of Vorbis sound in an 'mp4a' entry, as ffmpeg writes it; the decoder-specific info holds
// the three Vorbis headers in Xiph lacing.
constexpr bool IsVorbisObjectType(uint8_t objectType)
{
    return objectType == 0xDD;
}

// The sound format an 'mp4a' entry of this object type holds: '.mp3', 'vorb' or (any other) 'aac '.
constexpr uint32_t MpegSoundFormatOf(uint8_t objectType)
{
    return IsMpegLayerSoundObjectType(objectType) ? 0x2E6D7033u  // '.mp3'
           : IsVorbisObjectType(objectType)       ? 0x766F7262u  // 'vorb'
                                                  : 0x61616320u; // 'aac '
}

// The channel count of the identification header that leads Xiph-laced Vorbis headers; 0 when they are
// not that.
uint32_t ChannelsOfVorbisHeaders(const std::vector<uint8_t>& laced);
} // namespace QTLayer
