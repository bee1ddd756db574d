// Video decompression over libavcodec. A session feeds one track's samples in decode order with their
// display times as timestamps, and takes pictures out in display order; it remembers where its decoder
// is, so a run of requests in display order costs one decode per sample.
//
// Decoding ahead: after two requests in a row that follow on from the one before (the next picture in
// display order, or the same again), a thread of the session carries on with the decoder until it has the
// next picture, while the caller converts this one (not for frame-threaded decoders, which are ahead
// already).
// It drives the decoder exactly as the next request would (receive; on "again" send the next sample) and
// writes down every outcome; requests replay those outcomes before they touch the decoder themselves, so
// whatever is asked next gets the same answer as without the thread. The thread touches only the decoder,
// the outcomes and packets the caller's thread read for it beforehand (never the sample table, which the
// movie may rebuild between requests); every call waits for it, stopping it first unless the call asks
// for the picture it is making.
#include "MovieFile/ElementaryStreams.h"
#include "QuickTime/ImageDecompression.h"

#include "Core/CodecTable.h"
#include "Movies/ProgramStreamVideo.h"
#include "QuickTime/MovieToolbox.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace QTLayer
{
namespace
{
constexpr OSType Code(const char (&t)[5])
{
    return FOUR_CHAR_CODE(t);
}

// FFmpeg's picture layouts and ours.
struct LayoutEntry
{
    AVPixelFormat format;
    PM_PictureLayout layout;
    bool fullRange; // the JPEG forms say their range by name
};
const LayoutEntry kLayouts[] = {
    {AV_PIX_FMT_YUV420P, PM_PictureLayout::YUV420P, false},
    {AV_PIX_FMT_YUVJ420P, PM_PictureLayout::YUV420P, true},
    {AV_PIX_FMT_YUV422P, PM_PictureLayout::YUV422P, false},
    {AV_PIX_FMT_YUVJ422P, PM_PictureLayout::YUV422P, true},
    {AV_PIX_FMT_YUV444P, PM_PictureLayout::YUV444P, false},
    {AV_PIX_FMT_YUVJ444P, PM_PictureLayout::YUV444P, true},
    {AV_PIX_FMT_YUV411P, PM_PictureLayout::YUV411P, false},
    {AV_PIX_FMT_YUVJ411P, PM_PictureLayout::YUV411P, true},
    {AV_PIX_FMT_YUVA420P, PM_PictureLayout::YUVA420P, false},
    {AV_PIX_FMT_YUVA444P, PM_PictureLayout::YUVA444P, false},
    {AV_PIX_FMT_YUV420P10LE, PM_PictureLayout::YUV420P10, false},
    {AV_PIX_FMT_YUV422P10LE, PM_PictureLayout::YUV422P10, false},
    {AV_PIX_FMT_YUV444P10LE, PM_PictureLayout::YUV444P10, false},
    {AV_PIX_FMT_YUV422P12LE, PM_PictureLayout::YUV422P12, false},
    {AV_PIX_FMT_YUV444P12LE, PM_PictureLayout::YUV444P12, false},
    {AV_PIX_FMT_YUVA422P10LE, PM_PictureLayout::YUVA422P10, false},
    {AV_PIX_FMT_YUVA444P10LE, PM_PictureLayout::YUVA444P10, false},
    {AV_PIX_FMT_YUVA444P12LE, PM_PictureLayout::YUVA444P12, false},
    {AV_PIX_FMT_YUV420P16LE, PM_PictureLayout::YUV420P16, false},
    {AV_PIX_FMT_YUV444P16LE, PM_PictureLayout::YUV444P16, false},
    {AV_PIX_FMT_NV12, PM_PictureLayout::NV12, false},
    {AV_PIX_FMT_UYVY422, PM_PictureLayout::UYVY422, false},
    {AV_PIX_FMT_YUYV422, PM_PictureLayout::YUYV422, false},
    {AV_PIX_FMT_RGB24, PM_PictureLayout::RGB24, false},
    {AV_PIX_FMT_BGR24, PM_PictureLayout::BGR24, false},
    {AV_PIX_FMT_RGBA, PM_PictureLayout::RGBA, false},
    {AV_PIX_FMT_BGRA, PM_PictureLayout::BGRA, false},
    {AV_PIX_FMT_ARGB, PM_PictureLayout::ARGB, false},
    {AV_PIX_FMT_ABGR, PM_PictureLayout::ABGR, false},
    {AV_PIX_FMT_RGB0, PM_PictureLayout::RGB0, false},
    {AV_PIX_FMT_BGR0, PM_PictureLayout::BGR0, false},
    {AV_PIX_FMT_RGB48BE, PM_PictureLayout::RGB48BE, false},
    {AV_PIX_FMT_RGB48LE, PM_PictureLayout::RGB48LE, false},
    {AV_PIX_FMT_RGBA64BE, PM_PictureLayout::RGBA64BE, false},
    {AV_PIX_FMT_RGBA64LE, PM_PictureLayout::RGBA64LE, false},
    {AV_PIX_FMT_GRAY8, PM_PictureLayout::GRAY8, false},
    {AV_PIX_FMT_GRAY16BE, PM_PictureLayout::GRAY16BE, false},
    {AV_PIX_FMT_GRAY16LE, PM_PictureLayout::GRAY16LE, false},
    {AV_PIX_FMT_GBRP, PM_PictureLayout::GBRP, false},
    {AV_PIX_FMT_GBRP10LE, PM_PictureLayout::GBRP10, false},
    {AV_PIX_FMT_GBRP12LE, PM_PictureLayout::GBRP12, false},
    {AV_PIX_FMT_GBRAP, PM_PictureLayout::GBRAP, false},
    {AV_PIX_FMT_GBRAP10LE, PM_PictureLayout::GBRAP10, false},
    {AV_PIX_FMT_GBRAP12LE, PM_PictureLayout::GBRAP12, false},
    {AV_PIX_FMT_GBRAP16LE, PM_PictureLayout::GBRAP16, false},
    {AV_PIX_FMT_PAL8, PM_PictureLayout::PAL8, false},
};

const LayoutEntry* FindLayout(int format)
{
    for (const auto& e : kLayouts)
        if (e.format == format)
            return &e;
    return nullptr;
}

// Uncompressed codes handed out as stored.
struct RawCode
{
    OSType code;
    PM_PictureLayout layout;
};
const RawCode kRawCodes[] = {
    {Code("2vuy"), PM_PictureLayout::UYVY422},  {Code("UYVY"), PM_PictureLayout::UYVY422},
    {Code("yuvs"), PM_PictureLayout::YUYV422},  {Code("v210"), PM_PictureLayout::V210},
    {Code("b64a"), PM_PictureLayout::ARGB64BE},
};

uint32_t MinimumRawRowBytes(PM_PictureLayout layout, uint32_t width)
{
    switch (layout)
    {
    case PM_PictureLayout::V210:
        return (width + 47) / 48 * 128;
    case PM_PictureLayout::ARGB64BE:
        return width * 8;
    default:
        return 2 * (width + (width & 1));
    }
}

struct DisplayEntry
{
    int64_t displayTime;
    uint32_t sample;
};

int DefaultThreads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return int(std::min(16u, std::max(1u, n)));
}

// One step the look-ahead took with the decoder, in the order it took them.
struct Outcome
{
    enum class Kind
    {
        Received, // avcodec_receive_frame gave `code` (and `frame` when 0)
        Sent,     // sample `number` was sent (or could not be read): `result`
    } kind = Kind::Received;
    int code = 0;
    AVFrame* frame = nullptr;
    uint32_t number = 0;
    OSErr result = noErr;
    bool counted = false; // the sample reached the decoder
};

// A sample read for the decoder before it is sent.
struct ReadyPacket
{
    uint32_t number = 0;
    OSErr err = noErr; // what reading it gave; the packet holds it only when noErr
    AVPacket* packet = nullptr;
};

// How far a look-ahead may go: samples read for it, pictures held, steps written down.
constexpr size_t kReadyPackets = 3;
constexpr size_t kHeldFrames = 2;
constexpr size_t kOutcomes = 2 * (kReadyPackets + kHeldFrames) + 2;

} // namespace

struct VideoDecompressionSession::Impl
{
    const QTFile::MediaModel* media = nullptr;
    const QTFile::SampleTableIndex* index = nullptr;
    std::vector<std::shared_ptr<const QTFile::ByteSource>> sources;
    DecompressionOptions options;
    std::vector<DisplayEntry> display; // by display time
    std::vector<uint32_t> syncSamples; // ascending
    bool allSync = true;

    // The decoder, for one sample description at a time.
    uint32_t openDescription = 0;
    AVCodecContext* ctx = nullptr;
    const RawCode* raw = nullptr;
    uint32_t nextFeed = 0; // next sample to send; 0: nothing sent since the last flush
    bool draining = false;
    bool atEnd = false; // the decoder gave its last picture: only a flush brings it back
    int64_t lastOutput = std::numeric_limits<int64_t>::min();
    std::deque<AVFrame*> pending; // pictures out of the decoder, not yet asked for, by display time
    AVFrame* current = nullptr;   // the picture last handed out
    AVFrame* converted = nullptr; // `current` in a layout of ours, when the decoder's is not one
    SwsContext* scaler = nullptr;
    std::vector<uint8_t> rawBytes;
    AVPacket* packet = nullptr;
    uint64_t sent = 0;
    // Muxed MPEG: the program stream is read on from the sample the decoder started at.
    bool muxed = false;
    ProgramStreamVideo demux;
    uint32_t muxNext = 0; // the sample the demuxer's next frame belongs to; 0: not started
    std::vector<uint8_t> muxFrame;

    // Decoding ahead. While `busy`, the worker owns `ctx`, `outcomes` and `ready`; otherwise the caller's
    // thread does. Requests take outcomes from `outcomeAt` on, then ready packets from the front.
    std::vector<uint32_t> displayPosition; // by sample number - 1: its place in `display`
    std::thread worker;
    std::mutex lock;
    std::condition_variable wake, idle;
    bool busy = false, quit = false;
    std::atomic<bool> stop{false};
    int64_t aheadUntil = 0; // the worker stops at a picture shown at or after this
    uint32_t aheadFor = 0;  // the sample it decodes ahead for; 0: none
    bool aheadPays = false; // decoding ahead is asked for and the open decoder is not frame-threaded
    uint32_t lastShown = 0; // the sample of the last picture handed out; 0: none or a failure
    uint32_t runLength = 0; // requests in a row that followed on from the one before
    uint64_t decodedAhead = 0;
    std::vector<Outcome> outcomes; // never grows past kOutcomes, so the worker never allocates for it
    size_t outcomeAt = 0;
    std::deque<ReadyPacket> ready; // the samples from `nextFeed` on (the worker's next send), in order
    std::vector<AVPacket*> spare;  // packets for `ready`, kReadyPackets in all

    ~Impl()
    {
        Settle(true);
        {
            std::lock_guard<std::mutex> hold(lock);
            quit = true;
        }
        wake.notify_all();
        if (worker.joinable())
            worker.join();
        Close();
        for (AVPacket*& p : spare)
            av_packet_free(&p);
        av_packet_free(&packet);
        av_frame_free(&current);
        av_frame_free(&converted);
        sws_freeContext(scaler);
    }

    // Waits until the worker is idle, stopping it first when `cancel` (its outcomes so far stay good).
    void Settle(bool cancel)
    {
        std::unique_lock<std::mutex> hold(lock);
        if (!busy)
            return;
        if (cancel)
            stop.store(true);
        idle.wait(hold, [this] { return !busy; });
        stop.store(false);
    }

    void ClearAhead()
    {
        for (size_t i = outcomeAt; i < outcomes.size(); ++i)
            av_frame_free(&outcomes[i].frame);
        outcomes.clear();
        outcomeAt = 0;
        while (!ready.empty())
            Recycle();
        aheadFor = 0;
    }
    void Recycle()
    {
        av_packet_unref(ready.front().packet);
        spare.push_back(ready.front().packet);
        ready.pop_front();
    }

    void ClearPending()
    {
        for (AVFrame* f : pending)
            av_frame_free(&f);
        pending.clear();
    }
    void Close()
    {
        ClearAhead();
        ClearPending();
        avcodec_free_context(&ctx);
        raw = nullptr;
        aheadPays = false;
        muxed = false;
        muxNext = 0;
        openDescription = 0;
        nextFeed = 0;
        draining = false;
        atEnd = false;
        lastOutput = std::numeric_limits<int64_t>::min();
    }
    void Flush()
    {
        ClearAhead();
        ClearPending();
        if (ctx)
            avcodec_flush_buffers(ctx);
        muxNext = 0;
        nextFeed = 0;
        draining = false;
        atEnd = false;
        lastOutput = std::numeric_limits<int64_t>::min();
    }

    OSErr Open(uint32_t descriptionIndex)
    {
        Close();
        const auto& descriptions = media->sampleTable.descriptions;
        if (descriptionIndex < 1 || descriptionIndex > descriptions.size())
            return invalidSampleDescIndex;
        const QTFile::SampleDescription& d = descriptions[descriptionIndex - 1];
        for (const auto& r : kRawCodes)
            if (r.code == d.format)
            {
                raw = &r;
                openDescription = descriptionIndex;
                return noErr;
            }
        const CodecTableEntry* entry = FindCodecEntry(MediaKind::Video, d.format);
        const AVCodec* codec = entry ? FindDecoder(*entry) : nullptr;
        if (!codec)
            return noCodecErr;
        muxed = d.format == Code("m1s ");
        ctx = avcodec_alloc_context3(codec);
        if (!ctx)
            return memFullErr;
        ctx->width = d.video.width;
        ctx->height = d.video.height;
        ctx->coded_width = d.video.width;
        ctx->coded_height = d.video.height;
        // FFmpeg's tags put the first character in the lowest byte.
        ctx->codec_tag =
            (d.format >> 24) | ((d.format >> 8) & 0xFF00) | ((d.format << 8) & 0xFF0000) | (d.format << 24);
        ctx->bits_per_coded_sample = d.video.depth;
        ctx->pkt_timebase =
            AVRational{1, int(std::max<uint32_t>(1, std::min<uint32_t>(media->header.timeScale, INT32_MAX)))};
        if (entry->rawFormat)
        {
            AVPixelFormat format = av_get_pix_fmt(entry->rawFormat);
            if (d.format == Code("raw ") && d.video.depth == 32)
                format = AV_PIX_FMT_ARGB;
            ctx->pix_fmt = format;
        }
        std::vector<uint8_t> extra;
        for (OSType type : {Code("avcC"), Code("hvcC"), Code("av1C"), Code("glbl")})
            if (const QTFile::DescriptionExtension* e = d.FindExtension(type))
            {
                extra = e->data;
                break;
            }
        if (extra.empty())
            if (const QTFile::DescriptionExtension* e = d.FindExtension(Code("esds")))
                extra = QTLayer::DecoderSpecificInfo(e->data);
        // Samples of foreign containers carry a 40-byte bitmap header, then the codec's setup bytes.
        if (extra.empty())
            if (const QTFile::DescriptionExtension* e = d.FindExtension(Code("strf")))
                if (e->data.size() > 40)
                    extra.assign(e->data.begin() + 40, e->data.end());
        if (!extra.empty())
        {
            ctx->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!ctx->extradata)
                return memFullErr;
            std::copy(extra.begin(), extra.end(), ctx->extradata);
            ctx->extradata_size = int(extra.size());
        }
        ctx->thread_count = options.threads > 0 ? std::min(options.threads, 16) : DefaultThreads();
        // Intra-frame codecs that split a frame into slices (ProRes, DV) keep every thread busy on one
        // frame: as fast in order, faster out of order, and no picture buffer per thread. Others decode
        // several frames at once, which a run of requests in order keeps busy.
        const bool sliceCapable = (codec->capabilities & AV_CODEC_CAP_SLICE_THREADS) != 0;
        ctx->thread_type = (options.sliceThreadsOnly || (allSync && sliceCapable))
                               ? FF_THREAD_SLICE
                               : (FF_THREAD_FRAME | FF_THREAD_SLICE);
        if (avcodec_open2(ctx, codec, nullptr) < 0)
        {
            avcodec_free_context(&ctx);
            return codecErr;
        }
        // A decoder on frame threads is decoding the next frames already: a look-ahead adds nothing there
        // but a thread and a picture.
        aheadPays = options.decodeAhead && !(ctx->active_thread_type & FF_THREAD_FRAME);
        openDescription = descriptionIndex;
        return noErr;
    }

    OSErr ReadSample(const QTFile::SampleInfo& info, uint8_t* into)
    {
        const auto& descriptions = media->sampleTable.descriptions;
        if (info.descriptionIndex < 1 || info.descriptionIndex > descriptions.size())
            return invalidSampleDescIndex;
        const uint16_t ref = descriptions[info.descriptionIndex - 1].dataRefIndex;
        if (ref < 1 || ref > sources.size())
            return badDataRefIndex;
        const auto& source = sources[ref - 1];
        if (!source)
            return couldNotResolveDataRef;
        return source->Read(info.fileOffset, into, info.size) ? OSErr(noErr) : OSErr(eofErr);
    }

    OSErr Send(uint32_t number)
    {
        if (!packet && !(packet = av_packet_alloc()))
            return memFullErr;
        const OSErr err = Prepare(number, packet);
        return (err != noErr || !packet->data) ? err : Submit(packet);
    }

    // The decoder's answer to a sample, as a request sees it.
    static OSErr SendResult(int r)
    {
        // A damaged sample is the decoder's to conceal; the pictures after it still come.
        return (r < 0 && r != AVERROR_INVALIDDATA) ? OSErr(codecErr) : OSErr(noErr);
    }
    OSErr Submit(AVPacket* p)
    {
        ++sent;
        return SendResult(avcodec_send_packet(ctx, p));
    }

    // Reads sample `number` into `into`, ready to send (nothing to send when it is left without data).
    OSErr Prepare(uint32_t number, AVPacket* into)
    {
        QTFile::SampleInfo info;
        if (!index->Sample(number, info))
            return invalidSampleNum;
        av_packet_unref(into);
        if (muxed)
            return PrepareMuxed(number, info, into);
        if (info.size > uint32_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) ||
            av_new_packet(into, int(info.size)) < 0)
            return memFullErr;
        const OSErr err = ReadSample(info, into->data);
        if (err != noErr)
            return err;
        into->pts = int64_t(info.decodeTime) + info.compositionOffset;
        into->dts = int64_t(info.decodeTime);
        into->duration = info.duration;
        if (info.isSync)
            into->flags |= AV_PKT_FLAG_KEY;
        return noErr;
    }

    // The frame of muxed sample `number`, demuxed from the program stream. Samples that begin in the
    // same pack share a start, so a fresh start counts off the frames before the wanted one there.
    OSErr PrepareMuxed(uint32_t number, const QTFile::SampleInfo& info, AVPacket* packet)
    {
        if (number != muxNext)
        {
            const auto& descriptions = media->sampleTable.descriptions;
            if (info.descriptionIndex < 1 || info.descriptionIndex > descriptions.size())
                return invalidSampleDescIndex;
            const uint16_t ref = descriptions[info.descriptionIndex - 1].dataRefIndex;
            if (ref < 1 || ref > sources.size())
                return badDataRefIndex;
            if (!sources[ref - 1])
                return couldNotResolveDataRef;
            uint32_t first = number;
            QTFile::SampleInfo before;
            while (first > 1 && index->Sample(first - 1, before) && before.fileOffset == info.fileOffset)
                --first;
            const OSErr err = demux.Start(sources[ref - 1], info.fileOffset, number - first);
            if (err != noErr)
                return err;
        }
        muxNext = number + 1;
        OSErr err = noErr;
        if (!demux.Next(muxFrame, err))
            // The stream holds fewer frames than the track: what is sent so far is all there is.
            return err;
        if (muxFrame.size() > size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) ||
            av_new_packet(packet, int(muxFrame.size())) < 0)
            return memFullErr;
        std::copy(muxFrame.begin(), muxFrame.end(), packet->data);
        packet->pts = int64_t(info.decodeTime) + info.compositionOffset;
        packet->dts = int64_t(info.decodeTime);
        packet->duration = info.duration;
        if (info.isSync)
            packet->flags |= AV_PKT_FLAG_KEY;
        return noErr;
    }

    // The decoder as a request drives it: the look-ahead's outcomes first, in order, then the decoder.
    int Receive(AVFrame* frame)
    {
        if (outcomeAt < outcomes.size())
        {
            Outcome& o = outcomes[outcomeAt++];
            if (o.kind != Outcome::Kind::Received)
                return AVERROR_BUG; // cannot happen: the worker writes a send only after an "again"
            if (o.frame)
            {
                av_frame_unref(frame);
                av_frame_move_ref(frame, o.frame);
                av_frame_free(&o.frame);
            }
            return o.code;
        }
        return avcodec_receive_frame(ctx, frame);
    }
    OSErr SendNext()
    {
        const uint32_t number = nextFeed++;
        if (outcomeAt < outcomes.size())
        {
            const Outcome& o = outcomes[outcomeAt++];
            if (o.kind != Outcome::Kind::Sent || o.number != number)
                return codecErr; // cannot happen: the worker sends the samples in the order a request would
            if (o.counted)
                ++sent;
            return o.result;
        }
        if (!ready.empty() && ready.front().number == number)
        {
            const OSErr err = ready.front().err;
            const OSErr result =
                (err != noErr || !ready.front().packet->data) ? err : Submit(ready.front().packet);
            Recycle();
            return result;
        }
        while (!ready.empty()) // cannot happen: read for other samples
            Recycle();
        return Send(number);
    }

    int64_t DisplayTimeOf(uint32_t number) const
    {
        QTFile::SampleInfo info;
        if (!index->Sample(number, info))
            return std::numeric_limits<int64_t>::min();
        return int64_t(info.decodeTime) + info.compositionOffset;
    }

    static int64_t TimeOf(const AVFrame* f)
    {
        return f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
    }

    uint32_t KeyFor(uint32_t target, int64_t targetTime) const
    {
        auto sync = std::upper_bound(syncSamples.begin(), syncSamples.end(), target);
        // A picture shown before its sync sample (a B-frame that leads an open group) refers to the group
        // before: start from the sync sample before that one.
        while (sync != syncSamples.begin() && sync - 1 != syncSamples.begin() &&
               targetTime < DisplayTimeOf(*(sync - 1)))
            --sync;
        return sync == syncSamples.begin() ? 1 : *(sync - 1);
    }

    // Whether a request for `target`, with the pictures before it already out of `pending`, starts the
    // decoder again from a sync sample.
    bool MustRestart(uint32_t target, int64_t targetTime) const
    {
        const bool passed = targetTime <= lastOutput || !pending.empty();
        return nextFeed == 0 || nextFeed < KeyFor(target, targetTime) || passed || (atEnd && pending.empty());
    }

    // Takes the picture with display time `target` out of the decoder (or the one nearest before it
    // when that time never comes out).
    OSErr Decode(uint32_t target, int64_t targetTime, AVFrame*& out)
    {
        out = nullptr;
        while (!pending.empty() && TimeOf(pending.front()) < targetTime)
        {
            av_frame_free(&pending.front());
            pending.pop_front();
        }
        if (!pending.empty() && TimeOf(pending.front()) == targetTime)
        {
            out = pending.front();
            pending.pop_front();
            return noErr;
        }
        // Where to start: the sync sample at or before the target, unless the decoder is already on the
        // way there and has not passed it.
        if (MustRestart(target, targetTime))
        {
            Flush();
            nextFeed = KeyFor(target, targetTime);
        }
        AVFrame* best = nullptr;
        AVFrame* frame = av_frame_alloc();
        if (!frame)
            return memFullErr;
        OSErr result = noErr;
        for (;;)
        {
            const int r = Receive(frame);
            if (r == 0)
            {
                const int64_t t = TimeOf(frame);
                lastOutput = std::max(lastOutput, t);
                if (t == targetTime)
                {
                    av_frame_free(&best);
                    out = frame;
                    frame = nullptr;
                    break;
                }
                if (t < targetTime)
                {
                    av_frame_free(&best);
                    best = frame;
                    frame = av_frame_alloc();
                    if (!frame)
                    {
                        result = memFullErr;
                        break;
                    }
                    continue;
                }
                // Past the target: it is not coming. Show the nearest picture before it, keep this one.
                pending.push_back(frame);
                frame = nullptr;
                if (best)
                {
                    out = best;
                    best = nullptr;
                }
                else
                {
                    out = pending.front();
                    pending.pop_front();
                }
                break;
            }
            if (r == AVERROR_EOF)
            {
                atEnd = true;
                out = best;
                best = nullptr;
                if (!out)
                    result = codecErr;
                break;
            }
            if (r != AVERROR(EAGAIN))
            {
                result = codecErr;
                break;
            }
            if (nextFeed <= index->SampleCount())
            {
                result = SendNext();
                if (result != noErr)
                    break;
            }
            else if (!draining)
            {
                draining = true;
                if (avcodec_send_packet(ctx, nullptr) < 0)
                {
                    result = codecErr;
                    break;
                }
            }
            else
            {
                result = codecErr;
                break;
            }
        }
        av_frame_free(&frame);
        av_frame_free(&best);
        if (result != noErr)
        {
            av_frame_free(&out);
            Flush();
        }
        return result;
    }

    // The picture of a decoded frame in one of our layouts.
    OSErr Describe(AVFrame* frame, PM_Picture& picture)
    {
        const LayoutEntry* entry = FindLayout(frame->format);
        const AVFrame* shown = frame;
        if (!entry)
        {
            // A layout we do not name: carried over in a deep one of ours.
            const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
            if (!desc)
                return codecErr;
            const bool rgb = (desc->flags & AV_PIX_FMT_FLAG_RGB) != 0;
            const AVPixelFormat target =
                rgb ? AV_PIX_FMT_RGBA64LE
                    : ((desc->flags & AV_PIX_FMT_FLAG_ALPHA) ? AV_PIX_FMT_YUVA444P12LE
                                                             : AV_PIX_FMT_YUV444P16LE);
            if (!converted && !(converted = av_frame_alloc()))
                return memFullErr;
            av_frame_unref(converted);
            converted->format = target;
            converted->width = frame->width;
            converted->height = frame->height;
            if (av_frame_get_buffer(converted, 64) < 0)
                return memFullErr;
            scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format),
                                          frame->width, frame->height, target, SWS_BICUBIC, nullptr, nullptr,
                                          nullptr);
            if (!scaler || sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, converted->data,
                                     converted->linesize) != frame->height)
                return codecErr;
            entry = FindLayout(target);
            shown = converted;
        }
        picture.layout = entry->layout;
        picture.width = shown->width;
        picture.height = shown->height;
        for (int i = 0; i < 4; ++i)
        {
            picture.planes[i] = shown->data[i];
            picture.strides[i] = shown->linesize[i];
        }
        picture.fullRange = entry->fullRange || frame->color_range == AVCOL_RANGE_JPEG;
        switch (frame->colorspace)
        {
        case AVCOL_SPC_BT709:
            picture.matrix = PM_ColourMatrix::BT709;
            break;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            picture.matrix = PM_ColourMatrix::BT601;
            break;
        default:
            picture.matrix = PM_ColourMatrix::Unspecified;
            break;
        }
        return noErr;
    }

    // Whether a request for `number` after one for `previous` follows on from it.
    bool FollowsOn(uint32_t previous, uint32_t number) const
    {
        if (previous == 0 || previous > displayPosition.size())
            return false;
        const size_t next = size_t(displayPosition[previous - 1]) + 1;
        return number == previous || (next < display.size() && display[next].sample == number);
    }

    // Starts the worker on the picture after sample `number` in display order, when the request for it
    // would carry on with the decoder from where it is now.
    void DecodeAhead(uint32_t number)
    {
        if (!aheadPays || !ctx || outcomeAt < outcomes.size() || number > displayPosition.size())
            return;
        const size_t at = size_t(displayPosition[number - 1]) + 1;
        if (at >= display.size())
            return;
        const uint32_t next = display[at].sample;
        const int64_t nextTime = display[at].displayTime;
        // The request drops the pictures before its own; one left over is either its own or says the
        // decoder has passed it.
        for (AVFrame* f : pending)
            if (TimeOf(f) >= nextTime)
                return;
        if (nextFeed == 0 || nextFeed < KeyFor(next, nextTime) || nextTime <= lastOutput || atEnd)
            return;
        if (!ready.empty() && ready.front().number != nextFeed)
            return; // cannot happen: the requests have sent what was read ahead in order
        uint32_t n = ready.empty() ? nextFeed : ready.back().number + 1;
        try
        {
            if (outcomes.capacity() < kOutcomes)
                outcomes.reserve(kOutcomes);
            outcomes.clear();
            outcomeAt = 0;
            while (spare.size() + ready.size() < kReadyPackets)
            {
                AVPacket* p = av_packet_alloc();
                if (!p)
                    return;
                spare.push_back(p);
            }
            spare.reserve(kReadyPackets);
            if (!worker.joinable())
                worker = std::thread([this] { Work(); });
            // The samples the decoder may ask for, read here: the worker never reads the sample table.
            while (!spare.empty() && n <= index->SampleCount() &&
                   (ready.empty() || ready.back().err == noErr))
            {
                ReadyPacket r;
                r.number = n;
                r.packet = spare.back();
                r.err = Prepare(r.number, r.packet);
                ready.push_back(r);
                spare.pop_back();
                ++n;
            }
        }
        catch (const std::exception&)
        {
            return;
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            aheadUntil = nextTime;
            aheadFor = next;
            busy = true;
        }
        wake.notify_one();
    }

    void Work()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;)
        {
            wake.wait(hold, [this] { return busy || quit; });
            if (quit)
                return;
            const int64_t until = aheadUntil;
            hold.unlock();
            RunAhead(until);
            hold.lock();
            busy = false;
            idle.notify_all();
        }
    }

    // What the next request would do with the decoder, written down step by step, until the picture at
    // `until` (or a later one) is out, the decoder ends or fails, or the look-ahead is stopped or full.
    void RunAhead(int64_t until)
    {
        size_t held = 0;
        while (!stop.load() && outcomes.size() + 2 <= kOutcomes)
        {
            AVFrame* frame = av_frame_alloc();
            if (!frame)
                return;
            Outcome received;
            received.code = avcodec_receive_frame(ctx, frame);
            if (received.code == 0)
                received.frame = frame;
            else
                av_frame_free(&frame);
            outcomes.push_back(received);
            if (received.code == 0)
            {
                if (TimeOf(received.frame) >= until || ++held >= kHeldFrames)
                    return;
                continue;
            }
            // The end of the stream is the requests' to send: the table may have grown by then.
            if (received.code != AVERROR(EAGAIN) || ready.empty())
                return;
            Outcome sentOne;
            sentOne.kind = Outcome::Kind::Sent;
            sentOne.number = ready.front().number;
            sentOne.result = ready.front().err;
            if (sentOne.result == noErr && ready.front().packet->data)
            {
                sentOne.counted = true;
                sentOne.result = SendResult(avcodec_send_packet(ctx, ready.front().packet));
            }
            Recycle();
            outcomes.push_back(sentOne);
            if (sentOne.result != noErr)
                return;
        }
    }

    OSErr DecodeSample(uint32_t number, DecodedVideoFrame& out)
    {
        Settle(number != aheadFor);
        const bool wasAhead = number == aheadFor && outcomeAt < outcomes.size();
        aheadFor = 0;
        const uint32_t previous = lastShown;
        lastShown = 0;
        const OSErr err = DecodeNow(number, out);
        if (err == noErr)
        {
            decodedAhead += wasAhead;
            lastShown = number;
            runLength = FollowsOn(previous, number) ? runLength + 1 : 0;
            // Two in a row: a pair of neighbours between jumps (scrubbing) is not worth a picture nobody
            // asks for.
            if (runLength >= 2)
                DecodeAhead(number);
        }
        else
            runLength = 0;
        return err;
    }

    OSErr DecodeNow(uint32_t number, DecodedVideoFrame& out)
    {
        QTFile::SampleInfo info;
        if (!index->Sample(number, info))
            return invalidSampleNum;
        if (info.descriptionIndex != openDescription)
        {
            const OSErr err = Open(info.descriptionIndex);
            if (err != noErr)
                return err;
        }
        out = DecodedVideoFrame{};
        out.sampleNumber = number;
        out.displayTime = int64_t(info.decodeTime) + info.compositionOffset;
        out.duration = info.duration;
        out.isSync = info.isSync;
        if (raw)
        {
            const QTFile::SampleDescription& d = media->sampleTable.descriptions[info.descriptionIndex - 1];
            const uint32_t width = d.video.width, height = d.video.height;
            const uint32_t minimum = MinimumRawRowBytes(raw->layout, width);
            if (width == 0 || height == 0 || info.size / height < minimum)
                return codecErr;
            try
            {
                rawBytes.resize(info.size);
            }
            catch (const std::bad_alloc&)
            {
                return memFullErr;
            }
            const OSErr err = ReadSample(info, rawBytes.data());
            if (err != noErr)
                return err;
            ++sent;
            out.picture.layout = raw->layout;
            out.picture.width = int32_t(width);
            out.picture.height = int32_t(height);
            out.picture.planes[0] = rawBytes.data();
            out.picture.strides[0] = ptrdiff_t(info.size / height);
            return noErr;
        }
        AVFrame* frame = nullptr;
        const OSErr err = Decode(number, out.displayTime, frame);
        if (err != noErr)
            return err;
        av_frame_free(&current);
        current = frame;
        return Describe(current, out.picture);
    }
};

VideoDecompressionSession::VideoDecompressionSession(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}
VideoDecompressionSession::~VideoDecompressionSession() = default;

OSErr VideoDecompressionSession::Create(const QTFile::MediaModel& media,
                                        const QTFile::SampleTableIndex& index,
                                        const std::vector<std::string>& dataFiles,
                                        const DecompressionOptions& options,
                                        std::unique_ptr<VideoDecompressionSession>& outSession)
{
    std::vector<std::shared_ptr<const QTFile::ByteSource>> sources;
    for (const std::string& path : dataFiles)
    {
        QTFile::MovieFileError error;
        std::unique_ptr<QTFile::ByteSource> source =
            path.empty() ? nullptr : QTFile::OpenFileByteSource(path, error);
        sources.emplace_back(std::move(source));
    }
    return Create(media, index, std::move(sources), options, outSession);
}

OSErr VideoDecompressionSession::Create(const QTFile::MediaModel& media,
                                        const QTFile::SampleTableIndex& index,
                                        std::vector<std::shared_ptr<const QTFile::ByteSource>> dataSources,
                                        const DecompressionOptions& options,
                                        std::unique_ptr<VideoDecompressionSession>& outSession)
{
    outSession.reset();
    const uint32_t count = index.SampleCount();
    if (count == 0)
        return invalidTime;
    auto impl = std::make_unique<Impl>();
    impl->media = &media;
    impl->index = &index;
    impl->sources = std::move(dataSources);
    impl->options = options;
    try
    {
        impl->display.reserve(count);
        for (uint32_t n = 1; n <= count; ++n)
        {
            QTFile::SampleInfo info;
            if (!index.Sample(n, info))
                return invalidSampleTable;
            impl->display.push_back({int64_t(info.decodeTime) + info.compositionOffset, n});
            if (info.isSync)
                impl->syncSamples.push_back(n);
            else
                impl->allSync = false;
        }
    }
    catch (const std::bad_alloc&)
    {
        return memFullErr;
    }
    std::stable_sort(impl->display.begin(), impl->display.end(),
                     [](const DisplayEntry& a, const DisplayEntry& b)
                     { return a.displayTime < b.displayTime; });
    try
    {
        impl->displayPosition.resize(count);
    }
    catch (const std::bad_alloc&)
    {
        return memFullErr;
    }
    for (size_t i = 0; i < impl->display.size(); ++i)
        impl->displayPosition[impl->display[i].sample - 1] = uint32_t(i);
    // The first description must be decodable here, so a session that cannot work is refused at once.
    QTFile::SampleInfo first;
    index.Sample(1, first);
    const OSErr err = impl->Open(first.descriptionIndex);
    if (err != noErr)
        return err;
    outSession.reset(new VideoDecompressionSession(std::move(impl)));
    return noErr;
}

uint32_t VideoDecompressionSession::SampleNumberForDisplayTime(int64_t mediaTime) const
{
    const auto& display = mImpl->display;
    auto it = std::upper_bound(display.begin(), display.end(), mediaTime,
                               [](int64_t t, const DisplayEntry& e) { return t < e.displayTime; });
    if (it == display.begin())
        return display.front().sample;
    return (it - 1)->sample;
}

OSErr VideoDecompressionSession::DecodeFrameAtTime(int64_t mediaTime, DecodedVideoFrame& out)
{
    return mImpl->DecodeSample(SampleNumberForDisplayTime(mediaTime), out);
}

OSErr VideoDecompressionSession::DecodeSample(uint32_t sampleNumber, DecodedVideoFrame& out)
{
    return mImpl->DecodeSample(sampleNumber, out);
}

void VideoDecompressionSession::Reset()
{
    mImpl->Settle(true);
    mImpl->lastShown = 0;
    mImpl->runLength = 0;
    mImpl->Close();
    av_frame_free(&mImpl->current);
    av_frame_free(&mImpl->converted);
}

uint64_t VideoDecompressionSession::SamplesSentToDecoder() const
{
    return mImpl->sent;
}

uint64_t VideoDecompressionSession::FramesDecodedAhead() const
{
    return mImpl->decodedAhead;
}
} // namespace QTLayer
