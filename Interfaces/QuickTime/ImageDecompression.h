#pragma once
// Video decompression sessions: the decoded picture of a video track at a media time.
//
// Keep one session per (movie, video track) for as long as the movie is open: a session keeps its decoder
// between requests, so asking for frames in order decodes each sample once; a request that goes backwards
// or far forwards restarts from the sync sample at or before the wanted one. Times are display times
// (decode time plus composition offset), so codecs that reorder frames (B-frames) give the picture shown
// at that time. Uncompressed '2vuy', 'yuvs', 'v210' and 'b64a' samples are handed out as they are stored.
//
// Typical use by a renderer:
//     std::unique_ptr<QTLayer::VideoDecompressionSession> session;
//     QTLayer::VideoDecompressionSession::Create(media, index, dataFiles, {}, session);
//     QTLayer::DecodedVideoFrame decoded;
//     if (session->DecodeFrameAtTime(mediaTime, decoded) == noErr)
//         PM_ConvertPicture(decoded.picture, frameBase, frameRowBytes, framePMFormat, width, height,
//                           kPM_ScaleHighQuality, 4);
// The picture's planes stay valid until the session's next call or its destruction. A session is used by
// one thread at a time (it may decode ahead on a thread of its own, which every call waits for or stops).
#include "Pixmill/Pixmill.h"
#include "QuickTime/MacTypes.h"
#include "QuickTime/MovieFile/ByteSource.h"
#include "QuickTime/MovieFile/MovieModel.h"
#include "QuickTime/MovieFile/SampleTableIndex.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum : OSErr
{
    codecErr = -8960,
};

namespace QTLayer
{
struct DecompressionOptions
{
    // Decoder threads; 0 picks one per core (at most 16). Intra-frame codecs with slices (ProRes, DV)
    // split each frame across the threads; others decode several frames at once (the fastest for frames
    // asked for in order, at the cost of a picture buffer per thread).
    int32_t threads = 0;
    // Split frames across the threads whatever the codec: least memory and no frames held in flight.
    bool sliceThreadsOnly = false;
    // After requests that follow on from the ones before (the next frame, or the same one again), decode
    // the next frame on a thread of the session while the caller works on this one; only for decoders that
    // do not decode several frames at once already (intra-frame codecs with slices, MPEG-2, any codec under
    // `sliceThreadsOnly`). The pictures are the same either way; it costs one or two more in memory.
    bool decodeAhead = true;
};

struct DecodedVideoFrame
{
    PM_Picture picture;
    uint32_t sampleNumber = 0; // 1-based, in decode order
    int64_t displayTime = 0;   // media time units
    uint32_t duration = 0;     // media time units
    bool isSync = false;
};

// Errors: noCodecErr (no decoder for the codec on this machine), badDataRefIndex / couldNotResolveDataRef
// (the samples' file cannot be had), invalidTime (no samples), codecErr (-8960, the decoder refused the
// sample or gave no picture), memFullErr.
class VideoDecompressionSession
{
public:
    // `media` and `index` must outlive the session. `dataFiles[i]` is the file of data reference i + 1.
    static OSErr Create(const QTFile::MediaModel& media, const QTFile::SampleTableIndex& index,
                        const std::vector<std::string>& dataFiles, const DecompressionOptions& options,
                        std::unique_ptr<VideoDecompressionSession>& outSession);
    // The same with the data references' bytes already open (null for one that is not used).
    static OSErr Create(const QTFile::MediaModel& media, const QTFile::SampleTableIndex& index,
                        std::vector<std::shared_ptr<const QTFile::ByteSource>> dataSources,
                        const DecompressionOptions& options,
                        std::unique_ptr<VideoDecompressionSession>& outSession);
    ~VideoDecompressionSession();
    VideoDecompressionSession(const VideoDecompressionSession&) = delete;
    VideoDecompressionSession& operator=(const VideoDecompressionSession&) = delete;

    // The picture on display at `mediaTime`: the sample whose display time is the latest at or before it
    // (the first sample before the first display time; the last one past the end).
    OSErr DecodeFrameAtTime(int64_t mediaTime, DecodedVideoFrame& out);
    // The picture of one sample (1-based, decode order).
    OSErr DecodeSample(uint32_t sampleNumber, DecodedVideoFrame& out);
    // The sample DecodeFrameAtTime would show at `mediaTime`.
    uint32_t SampleNumberForDisplayTime(int64_t mediaTime) const;

    // Lets go of the decoder and its buffered pictures; the next request opens it again.
    void Reset();

    // Samples handed to the decoder since the session was made (each decoded sample counts once per
    // time it is sent), for callers that watch the cost of their access pattern. A sample the look-ahead
    // sent counts when a request takes what it decoded, so the count is the same with or without it.
    uint64_t SamplesSentToDecoder() const;
    // Pictures handed out that the session had begun decoding ahead, before they were asked for.
    uint64_t FramesDecodedAhead() const;

private:
    struct Impl;
    explicit VideoDecompressionSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
};
} // namespace QTLayer
