#pragma once
// The one map between QuickTime's four-character codec codes and FFmpeg's codecs. Every part of the
// layer that decodes, encodes or names a codec goes through it.
#include "QuickTime/MacTypes.h"

#include <cstddef>
#include <vector>

struct AVCodec;

namespace QTLayer
{
enum class MediaKind
{
    Video,
    Sound,
};

struct CodecTableEntry
{
    MediaKind kind;
    OSType code;
    // FFmpeg codec names, most wanted first; null ends the list.
    const char* decoders[3];
    const char* encoders[3];
    // For uncompressed codes: FFmpeg's pixel format (video) or sample format (sound) name, else null.
    const char* rawFormat;
    // Encoder profile number where one codec serves several codes (the ProRes family), else -1.
    int profile;
    // The codec's name as QuickTime lists it (at most 31 bytes of UTF-8).
    const char* typeName;
};

const std::vector<CodecTableEntry>& CodecTable();
// The entry of a code of one kind, or null.
const CodecTableEntry* FindCodecEntry(MediaKind kind, OSType code);
// The first of the entry's decoders (encoders) that this machine's libavcodec has, or null.
const AVCodec* FindDecoder(const CodecTableEntry& entry);
const AVCodec* FindEncoder(const CodecTableEntry& entry);
} // namespace QTLayer
