#pragma once
// The Image Compression Manager: image codecs.
#include "QuickTime/Components.h"

using CodecType = OSType;
using CodecComponent = Component;
using CodecQ = uint32_t;

constexpr OSType decompressorComponentType = FOUR_CHAR_CODE("imdc");
constexpr OSType compressorComponentType = FOUR_CHAR_CODE("imco");

constexpr CodecComponent anyCodec = nullptr;
inline const CodecComponent bestSpeedCodec = reinterpret_cast<CodecComponent>(intptr_t(-1));
inline const CodecComponent bestFidelityCodec = reinterpret_cast<CodecComponent>(intptr_t(-2));
inline const CodecComponent bestCompressionCodec = reinterpret_cast<CodecComponent>(intptr_t(-3));

// The compressor and decompressor QuickTime picks for a codec type; either out argument may be null.
OSErr FindCodec(CodecType cType, CodecComponent specCodec, CodecComponent* compressor,
                CodecComponent* decompressor);
