#pragma once
// What a sound description says about its stream, read from its bytes: the one reading behind the 'sdes'
// properties and the extraction's decoders.
#include "QuickTime/MovieAudioExtraction.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QTLayer
{
// More channels than this in one description is taken for a damaged file.
constexpr uint32_t kMaximumSoundChannels = 64;

struct SoundFormat
{
    OSType format = 0;    // as stored
    uint16_t version = 0; // of the description
    uint32_t channels = 0;
    double sampleRate = 0;
    // Uncompressed forms: their linear PCM flags and bits per channel.
    bool linearPCM = false;
    UInt32 pcmFlags = 0;
    UInt32 bitsPerChannel = 0;
    // Packets as the description states them (0 when unknown).
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerPacket = 0; // all channels
    // The decoder's configuration ('esds' decoder-specific info, the whole 'alac' atom), or empty.
    std::vector<uint8_t> decoderConfig;
    // An 'mp4a' entry's stream object type ('esds'), which says whether it holds AAC or MP3; else 0.
    uint8_t objectType = 0;
    // The 'chan' payload: version and flags, then the layout as stored (big-endian), or empty.
    std::vector<uint8_t> layout;
};

// `fields` are the description's bytes after its 16-byte head, `format` its data format. False for
// descriptions too short for their version or with 0 or more than kMaximumSoundChannels channels.
bool ReadSoundFormat(OSType format, const uint8_t* fields, size_t size, SoundFormat& out);

// The stored 'chan' payload as an AudioChannelLayout in this machine's byte order; empty when malformed.
std::vector<uint8_t> ChannelLayoutInMemory(const std::vector<uint8_t>& chanPayload);

// The stream description the 'asbd' property reports.
AudioStreamBasicDescription StreamDescriptionOf(const SoundFormat& format);
} // namespace QTLayer
