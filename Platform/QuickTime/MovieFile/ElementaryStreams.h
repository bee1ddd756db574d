#pragma once
// MPEG-4 elementary stream descriptors ('esds'), as MPEG-4 video and AAC sound descriptions carry them.
#include <cstdint>
#include <vector>

namespace QTLayer
{
// The decoder-specific information (the codec's setup bytes) of an 'esds' payload, starting at its version and
// flags; empty when the descriptor holds none or is damaged.
std::vector<uint8_t> DecoderSpecificInfo(const std::vector<uint8_t>& esds);
} // namespace QTLayer
