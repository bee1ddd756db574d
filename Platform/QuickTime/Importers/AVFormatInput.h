#pragma once
// A libavformat demuxer over one file, for the importers: open, read packets, close, without leaks on
// any path.
extern "C"
{
#include <libavformat/avformat.h>
}

#include <memory>
#include <string>

namespace QTLayer::importers
{

struct AVFormatCloser
{
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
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

// libavformat's error text.
std::string AVErrorText(int code);

} // namespace QTLayer::importers
