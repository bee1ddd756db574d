#pragma once
// The video-frame library: frames, published to the client as video frame blocks (a 64-byte header, then
// the data), and published blocks seen as frames.
// Every result is negative on failure.
#include "Framewell/VideoFrame.h"
#include "tether/ProcessCoordination.h"

#include <functional>

namespace FW
{
using VideoFrameRef = Plinth::InterfaceRef<LC::IVideoFrame, LC::IVideoFrame>;

constexpr int kResultOK = 0;
constexpr int kResultBadArgument = -1;  // sizes, formats or a null Guid that make no frame
constexpr int kResultNoMemory = -2;     // neither a shared block nor private memory could be had
constexpr int kResultNotPublished = -3; // the block could not be made or named (already there, no library)
constexpr int kResultBadBlock = -4;     // a block that is not a well-formed video frame block

constexpr uint32_t kVideoFrameBlockHeaderSize = 64;

// Frames made from now on are to be published: their data lives in memory kept for such frames and used
// again, which starts zeroed as a new block does.
void SetCreatePublishableVideoFrames(bool publishable);
bool GetCreatePublishableVideoFrames();

// A frame of `format` (an uncompressed layout), width x height pixels, rows at the format's minimum row
// bytes, top row first. `clearPixels`: start black and transparent rather than unwritten (frames to be
// published start zeroed anyway). `privateMemory`: keep the data out of shared memory even when frames are
// publishable.
int CreateVideoFrame(VideoFrameRef& outFrame, const tarnmediatypes::PixelFormat& format, int32_t width,
                     int32_t height, const tarnmediatypes::PixelAspectRatio& pixelAspectRatio,
                     bool clearPixels, bool privateMemory);
// A frame holding `byteSize` bytes of encoded data (a DV frame, a passed-through sample); row bytes 0.
int CreateCustomVideoFrame(VideoFrameRef& outFrame, const tarnmediatypes::PixelFormat& format, int32_t width,
                           int32_t height, uint32_t byteSize,
                           const tarnmediatypes::PixelAspectRatio& pixelAspectRatio);

// A new writable shared block of `size` bytes for data that is not a frame (sound), taken from the blocks
// made ahead on another thread when the size repeats; empty when none can be had. Hand it back to
// LetGoOfBlock once published (or not wanted), so that unmapping it is done off the caller's thread too.
processcoordination::WritableBinaryReferencePtr TakeWritableBlock(uint64_t size);
void LetGoOfBlock(processcoordination::WritableBinaryReferencePtr block);

// Publishes the frame under `guid` as a video frame block: its header and data are written into a new block,
// named once complete. A block already published under that Guid is never replaced: the result is
// kResultNotPublished.
int PublishVideoFrame(const VideoFrameRef& frame, const tarncore::utility::Guid& guid);
// PublishVideoFrame on one of the library's own threads, then `done` with its result on that thread. The
// calls to `done` run one at a time, in the order the frames were handed over. The frame is not written
// after it is handed over. Waits while several publications are still to be made, so that the memory they
// hold stays bounded.
void PublishVideoFrameInTurn(const VideoFrameRef& frame, const tarncore::utility::Guid& guid,
                             std::function<void(int)> done);
// Returns once every publication handed over before the call has been made and its `done` has run.
void WaitForPublications();

// A published video frame block seen as a frame, without copying its data. The header must say 64 bytes,
// "FWVF", and a data size and row bytes that fit the block; the block stays mapped while the frame lives.
int WrapVideoFrameAroundBinaryReference(const processcoordination::BinaryReferencePtr& reference,
                                        const tarncore::utility::Guid& guid, VideoFrameRef& outFrame);

// The media-types format of an image-conversion format and back; a format without a counterpart maps to
// the zero format (PM -> media types) or kPMPixelFormat_Invalid (media types -> PM). Encoded
// four-character codes (DV, pass-through) map to themselves.
tarnmediatypes::PixelFormat PMPixelFormatToBEPixelFormat(PM_PixelFormat format);
PM_PixelFormat BEPixelFormatToPMPixelFormat(const tarnmediatypes::PixelFormat& format);
} // namespace FW
