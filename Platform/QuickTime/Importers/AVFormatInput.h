#pragma once
// A libavformat demuxer over one file, for the importers: open, read packets, close, without leaks on
// any path.
#include "Importers/AVFormatLibrary.h"

#include "QuickTime/MovieFile/MovieModel.h"

#include <memory>
#include <string>

namespace QTLayer::importers
{

struct AVFormatCloser
{
    void operator()(AVFormatContext* context) const { avformat::CloseInput(&context); }
};
struct AVPacketFreer
{
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using AVFormatPtr = std::unique_ptr<AVFormatContext, AVFormatCloser>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketFreer>;

// Opens `path` with the named demuxer (or by probing, when `formatName` is null) and reads its stream
// information; null with `error` set on failure.
AVFormatPtr OpenAVInput(const std::string& path, const char* formatName, bool findStreamInfo,
                        std::string& error);

// The sound description of a demuxed stream. Formats without a QuickTime code of their own take the 'ms'
// code of their wave format tag, and their wave format (with the codec's setup bytes) rides in a 'wave'
// atom. `bytesPerFrame` is set for uncompressed sound. False when the stream has no code.
bool SoundDescriptionOf(const AVCodecParameters& codec, QTFile::SampleDescription& out,
                        uint32_t& bytesPerFrame);

// libavformat's error text.
std::string AVErrorText(int code);

} // namespace QTLayer::importers
