#include "kestrel-client/PngWriter.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <fstream>
#include <memory>

namespace KestrelClient
{
namespace
{
struct ContextFree
{
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree
{
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree
{
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
} // namespace

bool WriteRgbaPng(const std::string& path, const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height)
{
    const size_t rowBytes = size_t(width) * 4;
    if (width == 0 || height == 0 || rgba.size() != rowBytes * height)
        return false;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    std::unique_ptr<AVCodecContext, ContextFree> context(codec ? avcodec_alloc_context3(codec) : nullptr);
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!context || !frame || !packet)
        return false;
    context->width = int(width);
    context->height = int(height);
    context->pix_fmt = AV_PIX_FMT_RGBA;
    context->time_base = AVRational{1, 1};
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        return false;

    // The encoder copies a frame whose data it does not own; ours is only read.
    frame->format = AV_PIX_FMT_RGBA;
    frame->width = int(width);
    frame->height = int(height);
    frame->data[0] = const_cast<uint8_t*>(rgba.data());
    frame->linesize[0] = int(rowBytes);
    if (avcodec_send_frame(context.get(), frame.get()) < 0 ||
        avcodec_send_frame(context.get(), nullptr) < 0 ||
        avcodec_receive_packet(context.get(), packet.get()) < 0)
        return false;

    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(packet->data), std::streamsize(packet->size));
    return bool(file);
}
} // namespace KestrelClient
