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
// sound...); 0 when the descriptor is missing or damaged.
uint8_t ObjectTypeIndication(const std::vector<uint8_t>& esds);

// Object types of MPEG-1 and MPEG-2 sound (layers I to III), as 'mp4a' entries of MP3 in MPEG-4 files name
// it.
constexpr bool IsMpegLayerSoundObjectType(uint8_t objectType)
{
    return objectType == 0x69 || objectType == 0x6B;
}
} // namespace QTLayer
