#pragma once
// What the layer's image codecs answer, shared by the Component Manager and the codec calls.
#include "Core/Registry.h"

#include <optional>
#include <string>
#include <vector>

namespace QTLayer
{
// A compressor's source pixel formats (the 'cpix' resource), or nullopt when it publishes none.
std::optional<std::vector<OSType>> CompressorPixelFormats(const ComponentRecord& component);

// The largest compressed frame of a codec at a size, or 0 when the codec has no true upper bound.
long FrameSizeBound(const ComponentRecord& component, long width, long height);

// The bytes of a compressor's settings for these options, and the options back from such bytes (nullopt
// for bytes that are not settings of this codec, are damaged, or hold options the encoder refuses).
std::vector<char> EncodeCodecSettings(const ComponentRecord& component, const CodecOptions& options);
std::optional<CodecOptions> DecodeCodecSettings(const ComponentRecord& component, const char* bytes,
                                                size_t size);
// Whether the encoder behind the component takes every option with its value.
bool EncoderAcceptsOptions(const ComponentRecord& component, const CodecOptions& options);
} // namespace QTLayer
