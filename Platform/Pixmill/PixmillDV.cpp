// The DV field merge. DV codes a frame's two fields together, so fields cannot be swapped in the bit
// stream: both frames are decoded, their fields interleaved, and the picture coded again. Only the video
// DIF blocks of the result are kept; header, subcode, auxiliary and audio blocks are the first frame's.
#include "Pixmill/Pixmill.h"

#include <cstring>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace
{
constexpr size_t kDIFBlock = 80;

struct CodecContext
{
    AVCodecContext* ctx = nullptr;
    ~CodecContext() { avcodec_free_context(&ctx); }
};
struct Frame
{
    AVFrame* frame = av_frame_alloc();
    ~Frame() { av_frame_free(&frame); }
};
struct Packet
{
    AVPacket* packet = av_packet_alloc();
    ~Packet() { av_packet_free(&packet); }
};

bool Decode(const void* bytes, size_t size, AVFrame* out, int threads)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DVVIDEO);
    CodecContext c;
    if (!codec || !(c.ctx = avcodec_alloc_context3(codec)))
        return false;
    c.ctx->thread_count = threads > 0 ? threads : 1;
    c.ctx->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(c.ctx, codec, nullptr) < 0)
        return false;
    Packet p;
    if (!p.packet || av_new_packet(p.packet, int(size)) < 0)
        return false;
    std::memcpy(p.packet->data, bytes, size);
    if (avcodec_send_packet(c.ctx, p.packet) < 0 || avcodec_send_packet(c.ctx, nullptr) < 0)
        return false;
    return avcodec_receive_frame(c.ctx, out) == 0;
}

bool IsVideoBlock(const uint8_t* block)
{
    return (block[0] >> 5) == 4;
}
} // namespace

void* PM_MergeDV(const void* first, const void* second, void* target, size_t bytes, int32_t threads)
{
    if (!first || !second || !target || bytes == 0 || bytes % kDIFBlock != 0 || bytes > (1u << 24))
        return nullptr;
    Frame a, b;
    if (!a.frame || !b.frame || !Decode(first, bytes, a.frame, threads) ||
        !Decode(second, bytes, b.frame, threads))
        return nullptr;
    if (a.frame->format != b.frame->format || a.frame->width != b.frame->width ||
        a.frame->height != b.frame->height)
        return nullptr;

    // The lower field (odd rows) is sent first: it comes from the first frame, the upper from the second.
    Frame merged;
    merged.frame->format = a.frame->format;
    merged.frame->width = a.frame->width;
    merged.frame->height = a.frame->height;
    if (av_frame_get_buffer(merged.frame, 0) < 0)
        return nullptr;
    const AVPixelFormat format = AVPixelFormat(a.frame->format);
    int chromaShiftY = 0, chromaShiftX = 0;
    av_pix_fmt_get_chroma_sub_sample(format, &chromaShiftX, &chromaShiftY);
    for (int plane = 0; plane < 3; ++plane)
    {
        const int rows = plane == 0 ? a.frame->height : (a.frame->height >> chromaShiftY);
        const int rowBytes = plane == 0 ? a.frame->width : (a.frame->width >> chromaShiftX);
        for (int y = 0; y < rows; ++y)
        {
            const AVFrame* from = (y & 1) ? a.frame : b.frame;
            std::memcpy(merged.frame->data[plane] + y * merged.frame->linesize[plane],
                        from->data[plane] + y * from->linesize[plane], size_t(rowBytes));
        }
    }
    merged.frame->interlaced_frame = 1;
    merged.frame->top_field_first = 0;

    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_DVVIDEO);
    CodecContext e;
    if (!encoder || !(e.ctx = avcodec_alloc_context3(encoder)))
        return nullptr;
    e.ctx->width = a.frame->width;
    e.ctx->height = a.frame->height;
    e.ctx->pix_fmt = format;
    e.ctx->sample_aspect_ratio = a.frame->sample_aspect_ratio;
    e.ctx->flags |= AV_CODEC_FLAG_INTERLACED_DCT;
    e.ctx->field_order = AV_FIELD_BB;
    // The frame rate picks the DV profile: 525-line frames at 30000/1001, 625-line ones at 25.
    e.ctx->time_base = a.frame->height == 480 ? AVRational{1001, 30000} : AVRational{1, 25};
    if (a.frame->height >= 720)
        e.ctx->time_base = bytes == 576000 || bytes == 288000 ? AVRational{1, 25} : AVRational{1001, 30000};
    e.ctx->thread_count = threads > 0 ? threads : 1;
    e.ctx->thread_type = FF_THREAD_SLICE; // one frame in, one out: no frame-thread delay
    if (avcodec_open2(e.ctx, encoder, nullptr) < 0)
        return nullptr;
    Packet out;
    if (avcodec_send_frame(e.ctx, merged.frame) < 0 || avcodec_receive_packet(e.ctx, out.packet) < 0 ||
        size_t(out.packet->size) != bytes)
        return nullptr;

    uint8_t* t = static_cast<uint8_t*>(target);
    if (t != first)
        std::memmove(t, first, bytes);
    for (size_t offset = 0; offset < bytes; offset += kDIFBlock)
        if (IsVideoBlock(out.packet->data + offset) && IsVideoBlock(t + offset))
            std::memcpy(t + offset, out.packet->data + offset, kDIFBlock);
    return target;
}
