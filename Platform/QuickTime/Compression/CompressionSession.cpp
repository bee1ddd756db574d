// Image compression sessions over libavcodec: one encoder per session, chosen through the codec table.
// The encoder opens at the first frame, so the first pixel buffer's attachments (colour matrix, gamma)
// can still reach it; every packet it gives is handed to the output callback before EncodeFrame or
// CompleteFrames returns. Times are in the session's time scale throughout (the encoder's time base).
// From standard definition up, the buffers are converted into the encoder's pictures on the conveyor's
// workers while the encoder takes the ones before: the pictures reach the encoder in the order the frames
// came, on the caller's thread, with the caller's packets.
#include "Compression/PictureConveyor.h"
#include "Core/PixelBufferRecord.h"

#include "Core/CodecTable.h"
#include "Core/CoreFoundationObjects.h"
#include "Core/LiveObjects.h"
#include "QuickTime/ComponentRegistry.h"
#include "QuickTime/ImageDecompression.h"
#include "QuickTime/MacMemory.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ICMCompressionSessionOptionsRecord
{
    bool allowTemporalCompression = false;
    bool allowFrameReordering = false;
    int32_t maxKeyFrameInterval = 0;
    std::optional<int32_t> maxFrameDelayCount;
    bool durationsNeeded = false;
    std::optional<std::vector<char>> compressorSettings;
    std::optional<CodecQ> quality;
    std::optional<int32_t> depth;
    std::optional<OSType> multiPass; // kept, not acted on: encoding is single pass
    std::optional<std::pair<uint32_t, uint32_t>> pixelAspect;
    std::optional<int32_t> averageDataRate; // bytes per second
    std::optional<int64_t> frameDuration;   // in the session's time scale
};

struct ICMCompressionFrameOptionsRecord
{
    ICMCompressionSessionRef session = nullptr;
};

struct ICMEncodedFrameRecord
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    TimeValue64 decodeDuration = 0;
    TimeValue64 displayOffset = 0;
    MediaSampleFlags flags = 0;
    ImageDescriptionHandle description = nullptr;
};

struct ICMCompressionSessionRecord
{
    int32_t width = 0; // of the buffers the session is given
    int32_t height = 0;
    // Of the pictures it codes, which its descriptions give: the buffers' own size except where a DV system
    // codes a display size narrower (DVCPRO HD).
    int32_t codedWidth = 0;
    int32_t codedHeight = 0;
    CodecType cType = 0;
    TimeScale timescale = 0;
    ICMCompressionSessionOptionsRecord options;
    ICMEncodedFrameOutputRecord output;
    const QTLayer::CodecTableEntry* entry = nullptr;
    const AVCodec* codec = nullptr;
    QTLayer::CodecOptions settings;
    AVCodecContext* ctx = nullptr;
    AVFrame* picture = nullptr;
    // The pictures' memory, kept: an encoder that still holds the last picture (frame threads, look-ahead)
    // gives its buffer back here, and the next picture takes memory already in use rather than new pages.
    AVBufferPool* pool = nullptr;
    int poolSize = 0;
    AVPacket* packet = nullptr;
    bool drained = false;                 // the encoder was flushed: the next frame opens a new one
    // Samples are decoded in the order the frames came in and each decode step lasts what the frame that
    // came in at that place lasts, so the i-th sample out is decoded when the i-th frame in is shown. Its
    // display offset is where its own frame is shown (frames laid end to end in the order they came) less
    // that decode time: the first frame's offset is 0, B-frames' negative, and frames of different durations
    // (held stills) keep their places with or without reordering.
    std::deque<int64_t> inputDurations; // of the frames whose packets are not out yet, in the order they came
    std::map<int64_t, std::deque<int64_t>> shownAt; // encoder time stamp -> where its frame is shown
    int64_t inputEnd = 0;                           // where the next frame in is shown
    int64_t decodeTime = 0;                         // the decode time of the next packet out
    int64_t nextTimeStamp = 0;
    std::vector<uint8_t> setup; // 'avcC' / 'esds' contents once known
    bool annexB = false;        // H.264 packets come with start codes and are rewritten length-prefixed
    std::vector<uint8_t> sampleBytes;
    // Uncompressed pixel-buffer layouts are packed by the layer itself, rows at their shortest.
    bool packed = false;
    // Time stamps reach the encoder in units of the first frame's duration (its time base is one frame), so
    // that rate control counts frames, not ticks of the time scale.
    int64_t frameUnit = 1;
    // The matrix the samples are coded in, for Y'CbCr codings: what their 'colr' extension says.
    std::optional<QTLayer::YCbCrMatrix> codedMatrix;
    // Frames whose pictures are being made on the conveyor, oldest first: display time and duration.
    std::unique_ptr<QTLayer::PictureConveyor> conveyor;
    std::deque<std::pair<int64_t, int64_t>> conveyed;

    ~ICMCompressionSessionRecord()
    {
        conveyor.reset();
        avcodec_free_context(&ctx);
        av_frame_free(&picture);
        av_buffer_pool_uninit(&pool);
        av_packet_free(&packet);
    }
};

namespace
{
constexpr OSType Code(const char (&t)[5])
{
    return FOUR_CHAR_CODE(t);
}

void Append32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

bool IsProRes(const QTLayer::CodecTableEntry& entry)
{
    return entry.profile >= 0 && entry.decoders[0] && std::strcmp(entry.decoders[0], "prores") == 0;
}

// The DV encoder picks its system from the coded size, the sampling and the frame time (720p50 and 720p60
// are the same size); each code names one system. DVCPRO HD shows its pictures wider than it codes them:
// buffers of the display size are scaled to the coded size, buffers of the coded size are coded as they are,
// and no other size is one the code can write.
struct DVSystem
{
    OSType code;
    AVPixelFormat format;
    int32_t codedWidth, codedHeight;
    int32_t displayWidth;
    AVRational frameTime;
};
constexpr DVSystem kDVSystems[] = {
    {Code("dvc "), AV_PIX_FMT_YUV411P, 720, 480, 720, {1001, 30000}},
    {Code("dvcp"), AV_PIX_FMT_YUV420P, 720, 576, 720, {1, 25}},
    {Code("dvpp"), AV_PIX_FMT_YUV411P, 720, 576, 720, {1, 25}},
    {Code("dv5n"), AV_PIX_FMT_YUV422P, 720, 480, 720, {1001, 30000}},
    {Code("dv5p"), AV_PIX_FMT_YUV422P, 720, 576, 720, {1, 25}},
    {Code("dvh2"), AV_PIX_FMT_YUV422P, 1440, 1080, 1920, {1, 25}},
    {Code("dvh3"), AV_PIX_FMT_YUV422P, 1280, 1080, 1920, {1001, 30000}},
    {Code("dvh5"), AV_PIX_FMT_YUV422P, 1440, 1080, 1920, {1, 25}},
    {Code("dvh6"), AV_PIX_FMT_YUV422P, 1280, 1080, 1920, {1001, 30000}},
    {Code("dvhp"), AV_PIX_FMT_YUV422P, 960, 720, 1280, {1001, 60000}},
    {Code("dvhq"), AV_PIX_FMT_YUV422P, 960, 720, 1280, {1, 50}},
};

const DVSystem* FindDVSystem(CodecType cType)
{
    for (const DVSystem& system : kDVSystems)
        if (system.code == cType)
            return &system;
    return nullptr;
}

bool DVSystemTakes(const DVSystem& system, int32_t width, int32_t height)
{
    return height == system.codedHeight && (width == system.codedWidth || width == system.displayWidth);
}

bool FormatHasAlpha(AVPixelFormat format)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
}

// What the depth option asks of the encoder's pictures.
struct WantedDepth
{
    bool alpha = false;
    bool deep = false;    // more than 8 bits a component ('b48r', 'b64a')
    bool sixteen = false; // 16-bit RGB (5 bits a component)
};

WantedDepth WantedDepthOf(const ICMCompressionSessionRecord& s)
{
    WantedDepth wanted;
    if (!s.options.depth)
        return wanted;
    const int32_t depth = *s.options.depth;
    wanted.alpha = depth == 32 || OSType(depth) == Code("b64a");
    wanted.deep = OSType(depth) == Code("b48r") || OSType(depth) == Code("b64a");
    wanted.sixteen = depth == 16;
    return wanted;
}

int ComponentDepth(AVPixelFormat format)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    return d ? d->comp[0].depth : 0;
}

AVPixelFormat EncoderFormat(const ICMCompressionSessionRecord& s, bool wantAlpha)
{
    const WantedDepth wanted = WantedDepthOf(s);
    const QTLayer::CodecTableEntry& entry = *s.entry;
    if (entry.rawFormat && s.codec->id == AV_CODEC_ID_RAWVIDEO)
    {
        if (s.cType == Code("raw ") && wantAlpha)
            return AV_PIX_FMT_ARGB;
        return av_get_pix_fmt(entry.rawFormat);
    }
    if (s.codec->id == AV_CODEC_ID_DVVIDEO)
    {
        const DVSystem* system = FindDVSystem(s.cType);
        return system ? system->format : AV_PIX_FMT_NONE;
    }
    if (IsProRes(entry))
        return entry.profile >= 4 ? (wantAlpha ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_YUV444P10LE)
                                  : AV_PIX_FMT_YUV422P10LE;
    if (!s.codec->pix_fmts)
        return AV_PIX_FMT_NONE;
    std::vector<AVPixelFormat> formats;
    for (const AVPixelFormat* f = s.codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
        formats.push_back(*f);
    // Palette pictures are never made here.
    formats.erase(std::remove_if(formats.begin(), formats.end(),
                                 [](AVPixelFormat f)
                                 {
                                     const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
                                     return !d || (d->flags & AV_PIX_FMT_FLAG_PAL);
                                 }),
                  formats.end());
    if (formats.empty())
        return AV_PIX_FMT_NONE;
    // The depth asked for, where the encoder has a format of it: 16-bit RGB, or more than 8 bits a
    // component (DNxHR's 10-bit profile, TIFF's and PNG's 16-bit RGB).
    if (wanted.sixteen)
        for (AVPixelFormat f : formats)
            if (ComponentDepth(f) == 5)
                return f;
    if (wanted.deep)
        for (AVPixelFormat f : formats)
            if (ComponentDepth(f) > 8 && FormatHasAlpha(f) == wantAlpha)
                return f;
    // Alpha only when the caller asked for it; otherwise the first 8-bit format the encoder lists (its own
    // preference: 4:2:0 for H.264 and MPEG-4, full-range 4:2:0 for JPEG).
    for (AVPixelFormat f : formats)
        if (FormatHasAlpha(f) == wantAlpha && ComponentDepth(f) == 8)
            return f;
    for (AVPixelFormat f : formats)
        if (FormatHasAlpha(f) == wantAlpha)
            return f;
    return formats.front();
}

// libavcodec's quality scale, 1 (best) to 31, from the Image Compression Manager's 0..1024.
int QScale(CodecQ quality)
{
    double q = std::clamp(double(quality) / 1024.0, 0.0, 1.0);
    return std::clamp(int(std::lround(31.0 - 30.0 * q)), 1, 31);
}

// Annex B (start codes) -> the NAL units.
std::vector<std::pair<const uint8_t*, size_t>> NalUnits(const uint8_t* data, size_t size)
{
    std::vector<std::pair<const uint8_t*, size_t>> units;
    size_t i = 0, start = SIZE_MAX;
    auto close = [&](size_t end)
    {
        if (start == SIZE_MAX)
            return;
        while (end > start && data[end - 1] == 0)
            --end;
        if (end > start)
            units.emplace_back(data + start, end - start);
    };
    while (i + 3 <= size)
    {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
        {
            close(i);
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    close(size);
    return units;
}

std::vector<uint8_t> AvcConfiguration(const uint8_t* extradata, size_t size)
{
    std::vector<std::vector<uint8_t>> sps, pps;
    for (auto [nal, length] : NalUnits(extradata, size))
    {
        int type = nal[0] & 0x1f;
        if (type == 7 && length >= 4)
            sps.emplace_back(nal, nal + length);
        else if (type == 8)
            pps.emplace_back(nal, nal + length);
    }
    if (sps.empty() || pps.empty())
        return {};
    std::vector<uint8_t> avcC = {1, sps[0][1], sps[0][2], sps[0][3], 0xff, uint8_t(0xe0 | sps.size())};
    for (const auto& set : sps)
    {
        avcC.push_back(uint8_t(set.size() >> 8));
        avcC.push_back(uint8_t(set.size()));
        avcC.insert(avcC.end(), set.begin(), set.end());
    }
    avcC.push_back(uint8_t(pps.size()));
    for (const auto& set : pps)
    {
        avcC.push_back(uint8_t(set.size() >> 8));
        avcC.push_back(uint8_t(set.size()));
        avcC.insert(avcC.end(), set.begin(), set.end());
    }
    return avcC;
}

// An elementary stream descriptor for MPEG-4 Visual with the stream's setup bytes.
std::vector<uint8_t> EsdsFor(const std::vector<uint8_t>& config, int64_t bitRate)
{
    auto descriptor = [](uint8_t tag, const std::vector<uint8_t>& body)
    {
        std::vector<uint8_t> out = {tag, uint8_t(0x80 | ((body.size() >> 21) & 0x7f)),
                                    uint8_t(0x80 | ((body.size() >> 14) & 0x7f)),
                                    uint8_t(0x80 | ((body.size() >> 7) & 0x7f)), uint8_t(body.size() & 0x7f)};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    std::vector<uint8_t> decoderConfig = {0x20, 0x11, 0, 0, 0}; // MPEG-4 Visual, video stream, buffer size
    uint32_t rate = uint32_t(std::clamp<int64_t>(bitRate, 0, INT32_MAX));
    Append32(decoderConfig, rate);
    Append32(decoderConfig, rate);
    std::vector<uint8_t> specific = descriptor(0x05, config);
    decoderConfig.insert(decoderConfig.end(), specific.begin(), specific.end());
    std::vector<uint8_t> es = {0, 1, 0}; // ES id 1, no flags
    std::vector<uint8_t> dc = descriptor(0x04, decoderConfig);
    es.insert(es.end(), dc.begin(), dc.end());
    std::vector<uint8_t> sl = descriptor(0x06, {0x02});
    es.insert(es.end(), sl.begin(), sl.end());
    std::vector<uint8_t> out = {0, 0, 0, 0}; // version and flags
    std::vector<uint8_t> esd = descriptor(0x03, es);
    out.insert(out.end(), esd.begin(), esd.end());
    return out;
}

// The headers before the first picture of an MPEG-4 Visual key frame (VOS, VO, VOL).
std::vector<uint8_t> Mpeg4Headers(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i + 4 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xb6)
            return std::vector<uint8_t>(data, data + i);
    return {};
}

std::optional<QTLayer::CodecOptions> SettingsOptions(CodecType cType, const std::vector<char>& bytes)
{
    ComponentInstance ci = nullptr;
    if (OpenADefaultComponent(compressorComponentType, cType, &ci) != noErr || !ci)
        return std::nullopt;
    Handle h = nullptr;
    std::optional<QTLayer::CodecOptions> options;
    if (PtrToHand(bytes.data(), &h, Size(bytes.size())) == noErr)
    {
        if (ImageCodecSetSettings(ci, h) == noErr)
            options = QTLayer::CompressorOptions(ci);
        DisposeHandle(h);
    }
    CloseComponent(ci);
    return options;
}

QTLayer::YCbCrMatrix MatrixOf(const CVBufferRecord& buffer)
{
    CFTypeRef value = CVBufferGetAttachment(const_cast<CVBufferRecord*>(&buffer),
                                            CFSTR("CVImageBufferYCbCrMatrix"), nullptr);
    std::string text = QTLayer::AttachmentText(value);
    if (text == "CVImageBufferYCbCrMatrix_ITU_R_709_2")
        return QTLayer::YCbCrMatrix::BT709;
    if (text.empty())
        return buffer.height > 576 ? QTLayer::YCbCrMatrix::BT709 : QTLayer::YCbCrMatrix::BT601;
    return QTLayer::YCbCrMatrix::BT601;
}

// The "CVPixelAspectRatio" attachment's spacing, or (0, 0).
std::pair<int32_t, int32_t> BufferPixelAspect(const CVBufferRecord& buffer)
{
    CFTypeRef value =
        CVBufferGetAttachment(const_cast<CVBufferRecord*>(&buffer), CFSTR("CVPixelAspectRatio"), nullptr);
    if (CFGetTypeID(value) != CFDictionaryGetTypeID())
        return {0, 0};
    auto dictionary = static_cast<CFDictionaryRef>(value);
    int32_t h = 0, v = 0;
    if (!CFNumberGetValue(
            static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, CFSTR("HorizontalSpacing"))),
            kCFNumberSInt32Type, &h) ||
        !CFNumberGetValue(
            static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, CFSTR("VerticalSpacing"))),
            kCFNumberSInt32Type, &v) ||
        h <= 0 || v <= 0)
        return {0, 0};
    return {h, v};
}

constexpr int64_t kFrameThreadedPixels = 640 * 480;

// JPEG pictures are BT.601 Y'CbCr whatever their size (that is how every JPEG reader takes them), and DNxHD
// streams say BT.709 whatever theirs; the other codecs follow the buffers.
QTLayer::YCbCrMatrix SessionMatrix(const ICMCompressionSessionRecord& s, const CVBufferRecord& buffer)
{
    if (s.codec && (s.codec->id == AV_CODEC_ID_MJPEG || s.codec->id == AV_CODEC_ID_MJPEGB))
        return QTLayer::YCbCrMatrix::BT601;
    if (s.codec && s.codec->id == AV_CODEC_ID_DNXHD)
        return QTLayer::YCbCrMatrix::BT709;
    return MatrixOf(buffer);
}

bool IsYCbCrFormat(AVPixelFormat format)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    return d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && !(d->flags & AV_PIX_FMT_FLAG_PAL) &&
           d->nb_components >= 3;
}

// The colour description of samples coded in `matrix`, as 'colr' stores it: BT.709 primaries with the
// BT.709 matrix; otherwise PAL primaries for 720 x 576 pictures and SMPTE 170M ones for the rest. The
// transfer is always BT.709's (BT.601 has the same curve).
struct ColourTags
{
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
    AVColorSpace space;
};
ColourTags TagsFor(QTLayer::YCbCrMatrix matrix, int32_t width, int32_t height)
{
    if (matrix == QTLayer::YCbCrMatrix::BT709)
        return {AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709};
    const bool pal = width == 720 && height == 576;
    return {pal ? AVCOL_PRI_BT470BG : AVCOL_PRI_SMPTE170M, AVCOL_TRC_BT709, AVCOL_SPC_SMPTE170M};
}

// The spacing of the coded pixels, from that of the buffers' pixels: wider by as much as the coded picture is
// narrower.
std::pair<int64_t, int64_t> CodedPixelAspect(const ICMCompressionSessionRecord& s, int64_t h, int64_t v)
{
    return {h * s.width * s.codedHeight, v * s.codedWidth * s.height};
}

// A picture in the encoder's layout, on memory from the session's pool.
bool FillPicture(ICMCompressionSessionRecord& s, AVFrame* picture)
{
    constexpr int kAlign = 32;
    const AVPixelFormat format = s.ctx->pix_fmt;
    const int size = av_image_get_buffer_size(format, s.ctx->width, s.ctx->height, kAlign);
    if (size <= 0)
        return false;
    if (!s.pool || s.poolSize != size)
    {
        av_buffer_pool_uninit(&s.pool);
        s.pool = av_buffer_pool_init(size_t(size), nullptr);
        s.poolSize = size;
        if (!s.pool)
            return false;
    }
    av_frame_unref(picture);
    picture->format = format;
    picture->width = s.ctx->width;
    picture->height = s.ctx->height;
    picture->buf[0] = av_buffer_pool_get(s.pool);
    return picture->buf[0] && av_image_fill_arrays(picture->data, picture->linesize, picture->buf[0]->data,
                                                   format, s.ctx->width, s.ctx->height, kAlign) >= 0;
}

bool NewPicture(ICMCompressionSessionRecord& s)
{
    return FillPicture(s, s.picture);
}

// `frameDuration` is the first frame's display duration in the session's time scale (0 when not given).
OSStatus OpenEncoder(ICMCompressionSessionRecord& s, const CVBufferRecord& first, int64_t frameDuration)
{
    avcodec_free_context(&s.ctx);
    av_frame_free(&s.picture);
    s.drained = false;
    s.ctx = avcodec_alloc_context3(s.codec);
    s.picture = av_frame_alloc();
    if (!s.ctx || !s.picture)
        return memFullErr;
    const auto& o = s.options;
    AVCodecContext* c = s.ctx;
    const DVSystem* dv = s.codec->id == AV_CODEC_ID_DVVIDEO ? FindDVSystem(s.cType) : nullptr;
    if (s.codec->id == AV_CODEC_ID_DVVIDEO && (!dv || !DVSystemTakes(*dv, s.width, s.height)))
        return codecErr;
    s.codedWidth = dv ? dv->codedWidth : s.width;
    s.codedHeight = dv ? dv->codedHeight : s.height;
    c->width = s.codedWidth;
    c->height = s.codedHeight;
    // Rate control spreads the data rate over the frames of a second: counted in ticks of the time scale it
    // would give every frame a tick's share.
    s.frameUnit = 1;
    c->time_base = AVRational{1, s.timescale};
    if (s.options.frameDuration)
        frameDuration = *s.options.frameDuration;
    if (frameDuration > 0 && frameDuration <= INT32_MAX)
    {
        s.frameUnit = frameDuration;
        av_reduce(&c->time_base.num, &c->time_base.den, frameDuration, s.timescale, INT32_MAX);
        c->framerate = AVRational{c->time_base.den, c->time_base.num};
    }
    c->pkt_timebase = c->time_base;
    // The DV encoder reads its time base only to pick the system, which is the code's whatever the export's
    // rate.
    if (dv)
        c->time_base = dv->frameTime;
    bool wantAlpha = o.depth && (*o.depth == 32 || OSType(*o.depth) == Code("b64a"));
    c->pix_fmt = EncoderFormat(s, wantAlpha);
    if (c->pix_fmt == AV_PIX_FMT_NONE)
        return noCodecErr;
    // From standard definition up, encoders with frame threads use them: a frame handed over comes back at
    // once and the caller goes on (the export decodes its next frame meanwhile); their packets leave a few
    // frames later, in order, and CompleteFrames hands out the rest. Smaller pictures gain nothing from it
    // and are answered before EncodeFrame returns, as are the encoders without frame threads.
    // A session that may hold no frame codes each one at once: on slices, JPEG (whose slices cost more than
    // they save on one frame) on one thread. Encoders with threads of their own (H.264) keep them: their
    // options, written into the stream, say how many.
    c->thread_count = 0;
    c->thread_type = FF_THREAD_SLICE;
    const bool ownThreads = (s.codec->capabilities & AV_CODEC_CAP_OTHER_THREADS) != 0;
    const bool holdsNone = o.maxFrameDelayCount && *o.maxFrameDelayCount == 0 && !ownThreads;
    if (int64_t(s.codedWidth) * s.codedHeight >= kFrameThreadedPixels && !holdsNone)
        c->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (holdsNone && s.codec->id == AV_CODEC_ID_MJPEG)
        c->thread_count = 1;
    AVDictionary* dict = nullptr;
    if (IsProRes(*s.entry))
        av_dict_set_int(&dict, "profile", s.entry->profile, 0);
    // DNxHD proper takes only its listed sizes and rates; DNxHR codes any size, in 10 bits (HQX) when a deep
    // depth was asked for.
    if (s.codec->id == AV_CODEC_ID_DNXHD && !(o.averageDataRate && *o.averageDataRate > 0))
        av_dict_set(&dict, "profile", ComponentDepth(c->pix_fmt) > 8 ? "dnxhr_hqx" : "dnxhr_hq", 0);
    bool temporal = o.allowTemporalCompression &&
                    !(avcodec_descriptor_get(s.codec->id) &&
                      (avcodec_descriptor_get(s.codec->id)->props & AV_CODEC_PROP_INTRA_ONLY));
    if (!temporal)
        c->gop_size = 1;
    else if (o.maxKeyFrameInterval > 0)
        c->gop_size = o.maxKeyFrameInterval;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(s.codec->id);
    bool reorders = descriptor && (descriptor->props & AV_CODEC_PROP_REORDER);
    if (temporal && o.allowFrameReordering && reorders)
        c->max_b_frames = 2;
    else
        c->max_b_frames = 0;
    if (o.averageDataRate && *o.averageDataRate > 0)
    {
        c->bit_rate = int64_t(*o.averageDataRate) * 8;
        c->rc_max_rate = 0;
    }
    else if (o.quality)
    {
        if (s.codec->id == AV_CODEC_ID_H264)
            av_dict_set_int(&dict, "crf",
                            std::clamp(int(std::lround(51.0 * (1.0 - *o.quality / 1024.0))), 1, 51), 0);
        else if (s.codec->id == AV_CODEC_ID_MJPEG || s.codec->id == AV_CODEC_ID_MPEG4 ||
                 s.codec->id == AV_CODEC_ID_SVQ1)
        {
            c->flags |= AV_CODEC_FLAG_QSCALE;
            c->global_quality = FF_QP2LAMBDA * QScale(*o.quality);
        }
    }
    if (s.codec->id == AV_CODEC_ID_H264)
    {
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        s.annexB = true;
    }
    // The pixel aspect for encoders that carry one in the stream: the first buffer's own, else the option's
    // spacing.
    std::pair<int32_t, int32_t> aspect = BufferPixelAspect(first);
    if (!aspect.first && o.pixelAspect)
        aspect = {int32_t(std::min<uint32_t>(o.pixelAspect->first, INT32_MAX)),
                  int32_t(std::min<uint32_t>(o.pixelAspect->second, INT32_MAX))};
    if (aspect.first > 0 && aspect.second > 0)
    {
        const std::pair<int64_t, int64_t> coded = CodedPixelAspect(s, aspect.first, aspect.second);
        av_reduce(&c->sample_aspect_ratio.num, &c->sample_aspect_ratio.den, coded.first, coded.second,
                  INT32_MAX);
    }
    // The stream's own colour fields say what the description's 'colr' says; a display gamma travels in the
    // description's 'gama'.
    const QTLayer::YCbCrMatrix matrix = SessionMatrix(s, first);
    const ColourTags tags = TagsFor(matrix, s.codedWidth, s.codedHeight);
    c->colorspace = tags.space;
    c->color_primaries = tags.primaries;
    c->color_trc = tags.transfer;
    s.codedMatrix.reset();
    if (IsYCbCrFormat(c->pix_fmt))
        s.codedMatrix = matrix;
    for (const auto& [name, value] : s.settings)
        av_dict_set(&dict, name.c_str(), value.c_str(), 0);
    int opened = avcodec_open2(c, s.codec, &dict);
    av_dict_free(&dict);
    if (opened < 0)
        return codecErr;
    if (!NewPicture(s))
        return memFullErr;
    if (s.codec->id == AV_CODEC_ID_H264 && c->extradata_size > 0)
    {
        s.setup = AvcConfiguration(c->extradata, size_t(c->extradata_size));
        if (s.setup.empty())
            return codecErr;
    }
    return noErr;
}

ImageDescriptionHandle NewDescription(const ICMCompressionSessionRecord& s)
{
    std::vector<std::pair<OSType, std::vector<uint8_t>>> extensions;
    if (s.codec && s.codec->id == AV_CODEC_ID_H264 && !s.setup.empty())
        extensions.emplace_back(Code("avcC"), s.setup);
    if (s.codec && s.codec->id == AV_CODEC_ID_MPEG4 && !s.setup.empty())
        extensions.emplace_back(Code("esds"), EsdsFor(s.setup, s.ctx ? s.ctx->bit_rate : 0));
    if (s.codedMatrix)
    {
        const ColourTags tags = TagsFor(*s.codedMatrix, s.codedWidth, s.codedHeight);
        std::vector<uint8_t> colr = {'n', 'c',
                                     'l', 'c',
                                     0,   uint8_t(tags.primaries),
                                     0,   uint8_t(tags.transfer),
                                     0,   uint8_t(tags.space)};
        extensions.emplace_back(Code("colr"), colr);
    }
    if (s.options.pixelAspect)
    {
        uint32_t h = s.options.pixelAspect->first, v = s.options.pixelAspect->second;
        if (s.codedWidth != s.width || s.codedHeight != s.height)
        {
            const std::pair<int64_t, int64_t> coded = CodedPixelAspect(s, h, v);
            int num = 0, den = 0;
            av_reduce(&num, &den, coded.first, coded.second, INT32_MAX);
            h = uint32_t(num);
            v = uint32_t(den);
        }
        std::vector<uint8_t> pasp;
        Append32(pasp, h);
        Append32(pasp, v);
        extensions.emplace_back(Code("pasp"), pasp);
    }
    size_t size = size_t(kImageDescriptionStoredSize);
    for (const auto& e : extensions)
        size += 8 + e.second.size();
    Handle h = NewHandleClear(Size(size));
    if (!h)
        return nullptr;
    auto desc = reinterpret_cast<ImageDescriptionHandle>(h);
    ImageDescription& d = **desc;
    d.idSize = int32_t(size);
    d.cType = s.cType;
    d.version = 0;
    d.revisionLevel = 0;
    d.vendor = int32_t(Code("appl"));
    CodecQ quality = s.options.quality.value_or(0x200);
    d.temporalQuality = s.options.allowTemporalCompression ? quality : 0;
    d.spatialQuality = quality;
    d.width = int16_t(s.codedWidth);
    d.height = int16_t(s.codedHeight);
    d.hRes = d.vRes = Fixed(72 << 16);
    d.dataSize = 0;
    d.frameCount = 1;
    const char* name = s.entry->typeName ? s.entry->typeName : "";
    size_t length = std::min<size_t>(std::strlen(name), 31);
    d.name[0] = uint8_t(length);
    std::memcpy(d.name + 1, name, length);
    // 32 when alpha was asked for (the depth option) and the encoder keeps it; 'b64a' always carries it.
    bool wantAlpha = s.options.depth && (*s.options.depth == 32 || OSType(*s.options.depth) == Code("b64a"));
    bool alpha = s.packed ? s.cType == Code("b64a") : (wantAlpha && s.ctx && FormatHasAlpha(s.ctx->pix_fmt));
    d.depth = int16_t(alpha ? 32 : 24);
    // 16-bit RGB pictures say so: decoders of the Animation codec take the depth from the description.
    if (!s.packed && s.ctx && ComponentDepth(s.ctx->pix_fmt) == 5)
        d.depth = 16;
    d.clutID = -1;
    auto* bytes = reinterpret_cast<uint8_t*>(*desc);
    size_t at = size_t(kImageDescriptionStoredSize);
    for (const auto& [type, data] : extensions)
    {
        std::vector<uint8_t> head;
        Append32(head, uint32_t(8 + data.size()));
        Append32(head, type);
        std::memcpy(bytes + at, head.data(), 8);
        if (!data.empty())
            std::memcpy(bytes + at + 8, data.data(), data.size());
        at += 8 + data.size();
    }
    return desc;
}

// Hands every packet the encoder has ready to the output callback.
OSStatus Drain(ICMCompressionSessionRecord& s)
{
    for (;;)
    {
        int got = avcodec_receive_packet(s.ctx, s.packet);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            return noErr;
        if (got < 0)
            return codecErr;
        std::optional<int64_t> shown;
        if (auto found = s.shownAt.find(s.packet->pts); found != s.shownAt.end())
        {
            shown = found->second.front();
            found->second.pop_front();
            if (found->second.empty())
                s.shownAt.erase(found);
        }
        if (s.frameUnit > 1)
        {
            if (s.packet->pts != AV_NOPTS_VALUE)
                s.packet->pts *= s.frameUnit;
            if (s.packet->dts != AV_NOPTS_VALUE)
                s.packet->dts *= s.frameUnit;
        }
        const uint8_t* data = s.packet->data;
        size_t size = size_t(s.packet->size);
        if (s.annexB)
        {
            // QuickTime's H.264 samples are length-prefixed NAL units.
            s.sampleBytes.clear();
            for (auto [nal, length] : NalUnits(data, size))
            {
                Append32(s.sampleBytes, uint32_t(length));
                s.sampleBytes.insert(s.sampleBytes.end(), nal, nal + length);
            }
            data = s.sampleBytes.data();
            size = s.sampleBytes.size();
        }
        // The RPZA encoder codes every frame alone but does not say so.
        bool key = (s.packet->flags & AV_PKT_FLAG_KEY) != 0 || s.codec->id == AV_CODEC_ID_RPZA;
        if (s.codec->id == AV_CODEC_ID_MPEG4 && s.setup.empty() && key)
            s.setup = Mpeg4Headers(data, size);
        ICMEncodedFrameRecord frame;
        frame.data = data;
        frame.size = size;
        if (!s.inputDurations.empty())
        {
            frame.decodeDuration = s.inputDurations.front();
            s.inputDurations.pop_front();
        }
        frame.displayOffset = shown ? *shown - s.decodeTime : 0;
        s.decodeTime += frame.decodeDuration;
        frame.flags = key ? 0 : MediaSampleFlags(mediaSampleNotSync);
        frame.description = NewDescription(s);
        if (!frame.description)
        {
            av_packet_unref(s.packet);
            return memFullErr;
        }
        if (s.output.encodedFrameOutputCallback)
            s.output.encodedFrameOutputCallback(s.output.encodedFrameOutputRefCon, &s, noErr, &frame,
                                                nullptr);
        DisposeHandle(reinterpret_cast<Handle>(frame.description));
        av_packet_unref(s.packet);
    }
}

// An uncompressed frame: the buffer's pixels in the codec's own layout, every frame a key frame.
OSStatus EmitPacked(ICMCompressionSessionRecord& s, const CVBufferRecord& source, int64_t pts,
                    int64_t duration)
{
    s.nextTimeStamp = pts + std::max<int64_t>(duration, 1);
    CVBufferRecord packed;
    packed.width = source.width;
    packed.height = source.height;
    packed.format = s.cType;
    packed.rowBytes = QTLayer::PixelBufferMinimumRowBytes(s.cType, source.width);
    s.sampleBytes.assign(packed.rowBytes * packed.height, 0);
    packed.base = s.sampleBytes.data();
    const QTLayer::YCbCrMatrix matrix = MatrixOf(source);
    if (!QTLayer::ConvertPixelBuffer(source, packed, matrix))
        return paramErr;
    s.codedMatrix.reset();
    if (s.cType != k64ARGBPixelFormat)
        s.codedMatrix = matrix;
    ICMEncodedFrameRecord frame;
    frame.data = s.sampleBytes.data();
    frame.size = s.sampleBytes.size();
    frame.decodeDuration = duration;
    frame.description = NewDescription(s);
    if (!frame.description)
        return memFullErr;
    s.output.encodedFrameOutputCallback(s.output.encodedFrameOutputRefCon, &s, noErr, &frame, nullptr);
    DisposeHandle(reinterpret_cast<Handle>(frame.description));
    return noErr;
}

// Hands a picture of the frame shown at `pts` for `duration` to the encoder, then its ready packets to the
// output callback.
OSStatus SendPicture(ICMCompressionSessionRecord& s, AVFrame* picture, int64_t pts, int64_t duration)
{
    // In frame units; a time between two frames goes to the nearer one.
    picture->pts = (pts + s.frameUnit / 2) / s.frameUnit;
    // Some encoders (ProRes) write the colour description of each frame rather than the stream's.
    picture->color_primaries = s.ctx->color_primaries;
    picture->color_trc = s.ctx->color_trc;
    picture->colorspace = s.ctx->colorspace;
    picture->sample_aspect_ratio = s.ctx->sample_aspect_ratio;
    // With a fixed quality scale the encoders take each frame's own quality.
    picture->quality = (s.ctx->flags & AV_CODEC_FLAG_QSCALE) ? s.ctx->global_quality : 0;
    if (avcodec_send_frame(s.ctx, picture) < 0)
        return codecErr;
    s.inputDurations.push_back(duration);
    s.shownAt[picture->pts].push_back(s.inputEnd);
    s.inputEnd += duration;
    return Drain(s);
}

// As many frames as the conveyor has workers are converted at once.
constexpr size_t kConveyedFrames = 2;

// Pictures are made on the conveyor for encoders of standard definition up, unless the session may hold no
// frame back.
bool Conveys(const ICMCompressionSessionRecord& s)
{
    return !(s.options.maxFrameDelayCount && *s.options.maxFrameDelayCount == 0) &&
           int64_t(s.codedWidth) * s.codedHeight >= kFrameThreadedPixels;
}

// Sends the conveyor's pictures in order: those made already, and any more needed to leave no more than
// `converting` frames behind. A frame whose picture could not be made is not sent: paramErr, once the rest
// have gone on.
OSStatus SendConveyed(ICMCompressionSessionRecord& s, size_t converting)
{
    OSStatus result = noErr;
    while (s.conveyor && !s.conveyed.empty() &&
           (s.conveyor->Waiting() > converting || s.conveyor->OldestReady()))
    {
        AVFrame* picture = s.conveyor->TakeOldest();
        const auto [pts, duration] = s.conveyed.front();
        s.conveyed.pop_front();
        OSStatus sent = picture ? SendPicture(s, picture, pts, duration) : OSStatus(paramErr);
        av_frame_free(&picture);
        if (result == noErr)
            result = sent;
    }
    return result;
}

QTLayer::LiveObjects<ICMCompressionSessionOptionsRecord> gOptions;
QTLayer::LiveObjects<ICMCompressionSessionRecord> gSessions;
QTLayer::LiveObjects<ICMCompressionFrameOptionsRecord> gFrameOptions;

ICMCompressionSessionOptionsRecord* LiveOptions(ICMCompressionSessionOptionsRef options)
{
    return gOptions.Contains(options) ? options : nullptr;
}
} // namespace

// ---- Options

OSStatus ICMCompressionSessionOptionsCreate(CFAllocatorRef, ICMCompressionSessionOptionsRef* options)
{
    if (!options)
        return paramErr;
    *options = new (std::nothrow) ICMCompressionSessionOptionsRecord;
    if (!*options)
        return memFullErr;
    gOptions.Add(*options);
    return noErr;
}

void ICMCompressionSessionOptionsRelease(ICMCompressionSessionOptionsRef options)
{
    if (gOptions.Remove(options))
        delete options;
}

OSStatus ICMCompressionSessionOptionsSetAllowTemporalCompression(ICMCompressionSessionOptionsRef options,
                                                                 Boolean allow)
{
    if (!LiveOptions(options))
        return paramErr;
    options->allowTemporalCompression = allow != 0;
    return noErr;
}

OSStatus ICMCompressionSessionOptionsSetAllowFrameReordering(ICMCompressionSessionOptionsRef options,
                                                             Boolean allow)
{
    if (!LiveOptions(options))
        return paramErr;
    options->allowFrameReordering = allow != 0;
    return noErr;
}

OSStatus ICMCompressionSessionOptionsSetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options,
                                                            int32_t interval)
{
    if (!LiveOptions(options) || interval < 0)
        return paramErr;
    options->maxKeyFrameInterval = interval;
    return noErr;
}

OSStatus ICMCompressionSessionOptionsSetMaxFrameDelayCount(ICMCompressionSessionOptionsRef options,
                                                           int32_t count)
{
    if (!LiveOptions(options) || count < 0)
        return paramErr;
    options->maxFrameDelayCount = count;
    return noErr;
}

OSStatus ICMCompressionSessionOptionsSetDurationsNeeded(ICMCompressionSessionOptionsRef options,
                                                        Boolean needed)
{
    if (!LiveOptions(options))
        return paramErr;
    options->durationsNeeded = needed != 0;
    return noErr;
}

OSStatus ICMCompressionSessionOptionsSetProperty(ICMCompressionSessionOptionsRef options,
                                                 ComponentPropertyClass inPropClass,
                                                 ComponentPropertyID inPropID, ByteCount size,
                                                 const void* value)
{
    if (!LiveOptions(options) || !value)
        return paramErr;
    if (inPropClass != kQTPropertyClass_ICMCompressionSessionOptions)
        return paramErr;
    auto u32 = [&](uint32_t& out)
    {
        if (size != 4)
            return false;
        std::memcpy(&out, value, 4);
        return true;
    };
    uint32_t v = 0;
    switch (inPropID)
    {
    case kICMCompressionSessionOptionsPropertyID_CompressorSettings:
    {
        if (size != sizeof(Handle))
            return paramErr;
        Handle settings;
        std::memcpy(&settings, value, sizeof settings);
        Size bytes = GetHandleSize(settings);
        if (MemError() != noErr || !settings)
            return paramErr;
        options->compressorSettings = std::vector<char>(*settings, *settings + bytes);
        return noErr;
    }
    case kICMCompressionSessionOptionsPropertyID_Quality:
        if (!u32(v) || v > 1024)
            return paramErr;
        options->quality = v;
        return noErr;
    case kICMCompressionSessionOptionsPropertyID_Depth:
        if (!u32(v))
            return paramErr;
        options->depth = int32_t(v);
        return noErr;
    case kICMCompressionSessionOptionsPropertyID_MACS:
        if (!u32(v))
            return paramErr;
        options->multiPass = v;
        return noErr;
    case kICMCompressionSessionOptionsPropertyID_PixelAspectRatio:
    {
        if (size != 8)
            return paramErr;
        uint32_t pair[2];
        std::memcpy(pair, value, 8);
        if (!pair[0] || !pair[1])
            return paramErr;
        options->pixelAspect = std::make_pair(pair[0], pair[1]);
        return noErr;
    }
    case kICMCompressionSessionOptionsPropertyID_AverageDataRate:
        if (!u32(v) || int32_t(v) < 0)
            return paramErr;
        options->averageDataRate = int32_t(v);
        return noErr;
    case kICMCompressionSessionOptionsPropertyID_FrameDuration:
    {
        int64_t duration = 0;
        if (size != sizeof(duration))
            return paramErr;
        std::memcpy(&duration, value, sizeof(duration));
        if (duration <= 0)
            return paramErr;
        options->frameDuration = duration;
        return noErr;
    }
    default:
        return paramErr;
    }
}

// ---- Sessions

OSStatus ICMCompressionSessionCreate(CFAllocatorRef, int32_t width, int32_t height, CodecType cType,
                                     TimeScale timescale, ICMCompressionSessionOptionsRef compressionOptions,
                                     CFDictionaryRef,
                                     const ICMEncodedFrameOutputRecord* encodedFrameOutputRecord,
                                     ICMCompressionSessionRef* compressionSessionOut)
{
    if (!compressionSessionOut)
        return paramErr;
    *compressionSessionOut = nullptr;
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767 || timescale <= 0 ||
        !encodedFrameOutputRecord || !encodedFrameOutputRecord->encodedFrameOutputCallback)
        return paramErr;
    auto session = std::make_unique<ICMCompressionSessionRecord>();
    session->width = width;
    session->height = height;
    session->codedWidth = width;
    session->codedHeight = height;
    session->cType = cType;
    session->timescale = timescale;
    if (compressionOptions)
    {
        if (!LiveOptions(compressionOptions))
            return paramErr;
        session->options = *compressionOptions;
    }
    session->output = *encodedFrameOutputRecord;
    session->entry = QTLayer::FindCodecEntry(QTLayer::MediaKind::Video, cType);
    session->codec = session->entry ? QTLayer::FindEncoder(*session->entry) : nullptr;
    session->packed = cType == k2vuyPixelFormat || cType == kYUVSPixelFormat || cType == k64ARGBPixelFormat ||
                      cType == k422YpCbCr10CodecType;
    if (!session->codec && !session->packed)
        return noCodecErr;
    if (session->options.compressorSettings && !session->options.compressorSettings->empty())
    {
        std::optional<QTLayer::CodecOptions> settings =
            SettingsOptions(cType, *session->options.compressorSettings);
        if (!settings)
            return codecBadDataErr; // settings of another codec, or damaged
        session->settings = *settings;
    }
    session->packet = av_packet_alloc();
    if (!session->packet)
        return memFullErr;
    *compressionSessionOut = gSessions.Add(session.release());
    return noErr;
}

OSStatus ICMCompressionSessionEncodeFrame(ICMCompressionSessionRef session, CVPixelBufferRef pixelBuffer,
                                          TimeValue64 displayTimeStamp, TimeValue64 displayDuration,
                                          UInt32 validTimeFlags, ICMCompressionFrameOptionsRef, void*, void*)
{
    CVBufferRecord* buffer = QTLayer::LivePixelBuffer(pixelBuffer);
    if (!gSessions.Contains(session) || !buffer)
        return paramErr;
    if (buffer->width != size_t(session->width) || buffer->height != size_t(session->height))
        return paramErr;
    int64_t pts =
        (validTimeFlags & kICMValidTime_DisplayTimeStampIsValid) ? displayTimeStamp : session->nextTimeStamp;
    int64_t duration = (validTimeFlags & kICMValidTime_DisplayDurationIsValid) ? displayDuration : 0;
    if (session->packed)
        return EmitPacked(*session, *buffer, pts, duration);
    if (!session->ctx || session->drained)
        if (OSStatus opened = OpenEncoder(*session, *buffer, duration); opened != noErr)
        {
            avcodec_free_context(&session->ctx);
            return opened;
        }
    // Pixels of one matrix are converted into the matrix the stream is coded in.
    const QTLayer::YCbCrMatrix bufferMatrix = MatrixOf(*buffer);
    const QTLayer::YCbCrMatrix pictureMatrix = SessionMatrix(*session, *buffer);
    if (Conveys(*session))
    {
        if (!session->conveyor)
            session->conveyor = std::make_unique<QTLayer::PictureConveyor>();
        AVFrame* picture = av_frame_alloc();
        if (!picture || !FillPicture(*session, picture))
        {
            av_frame_free(&picture);
            return memFullErr;
        }
        if (session->conveyor->Submit(buffer, picture, bufferMatrix, pictureMatrix))
        {
            session->conveyed.emplace_back(pts, duration);
            session->nextTimeStamp = pts + std::max<int64_t>(duration, 1);
            return SendConveyed(*session, kConveyedFrames);
        }
        // No worker to be had: the picture is made here.
        if (OSStatus sent = SendConveyed(*session, 0); sent != noErr)
            return sent;
    }
    if (!av_frame_is_writable(session->picture) && !NewPicture(*session))
        return memFullErr;
    if (!QTLayer::PixelBufferToFrame(*buffer, session->picture, bufferMatrix, pictureMatrix))
        return paramErr;
    session->nextTimeStamp = pts + std::max<int64_t>(duration, 1);
    return SendPicture(*session, session->picture, pts, duration);
}

OSStatus ICMCompressionSessionCompleteFrames(ICMCompressionSessionRef session, Boolean completeAllFrames,
                                             TimeValue64, TimeValue64)
{
    if (!gSessions.Contains(session))
        return paramErr;
    // Frames come out as soon as the encoder has them: the pictures made so far go to it, and only a
    // complete drain waits for the rest and has the encoder give out what it holds.
    const OSStatus conveyed = SendConveyed(*session, completeAllFrames ? 0 : SIZE_MAX);
    if (!completeAllFrames || !session->ctx || session->drained)
        return conveyed;
    session->drained = true;
    if (avcodec_send_frame(session->ctx, nullptr) < 0)
        return codecErr;
    OSStatus result = Drain(*session);
    if (conveyed != noErr)
        result = conveyed;
    // What the encoder never gave out takes no time: the next encoder's samples follow those written.
    session->inputDurations.clear();
    session->shownAt.clear();
    session->inputEnd = session->decodeTime;
    return result;
}

void ICMCompressionSessionRelease(ICMCompressionSessionRef session)
{
    if (gSessions.Remove(session))
        delete session;
}

OSStatus ICMCompressionFrameOptionsCreate(CFAllocatorRef, ICMCompressionSessionRef session,
                                          ICMCompressionFrameOptionsRef* options)
{
    if (!options)
        return paramErr;
    *options = new (std::nothrow) ICMCompressionFrameOptionsRecord{session};
    if (!*options)
        return memFullErr;
    gFrameOptions.Add(*options);
    return noErr;
}

void ICMCompressionFrameOptionsRelease(ICMCompressionFrameOptionsRef options)
{
    if (gFrameOptions.Remove(options))
        delete options;
}

// ---- Encoded frames

OSStatus ICMEncodedFrameGetImageDescription(ICMEncodedFrameRef frame, ImageDescriptionHandle* imageDescOut)
{
    if (!frame || !imageDescOut)
        return paramErr;
    *imageDescOut = frame->description;
    return noErr;
}
const UInt8* ICMEncodedFrameGetDataPtr(ICMEncodedFrameRef frame)
{
    return frame ? frame->data : nullptr;
}
ByteCount ICMEncodedFrameGetDataSize(ICMEncodedFrameRef frame)
{
    return frame ? frame->size : 0;
}
TimeValue64 ICMEncodedFrameGetDecodeDuration(ICMEncodedFrameRef frame)
{
    return frame ? frame->decodeDuration : 0;
}
TimeValue64 ICMEncodedFrameGetDisplayOffset(ICMEncodedFrameRef frame)
{
    return frame ? frame->displayOffset : 0;
}
MediaSampleFlags ICMEncodedFrameGetMediaSampleFlags(ICMEncodedFrameRef frame)
{
    return frame ? frame->flags : 0;
}
