#pragma once
// The free functions of the export's video path: the compression session and its options, the codec's
// largest encoded frame, the session's output callbacks, and the in-place frame fix-ups done before a frame
// is written or compressed.
#include "Framewell/Framewell.h"
#include "Loomcraft/BinaryData.h"
#include "QuickTime/ICMCompression.h"
#include "protocol/StartExportRecords.h"

#include <cstdint>

namespace KestrelServer::Export
{
// The values MakeCompressionSession gives the session's options, from the export settings.
struct CompressionOptionValues
{
    uint32_t mQuality = 0; // 'qual', 0..1024
    int32_t mDepth = 0;    // 'deep'
    int32_t mHSpacing = 0; // 'pasp' horizontal spacing
    int32_t mVSpacing = 0; // 'pasp' vertical spacing
    bool mHasAverageRate = false;
    int32_t mAverageRate = 0; // 'aver', bytes per second
};
CompressionOptionValues MakeCompressionOptionValues(const QTStartExportData& params);

// 0, or 6 with nothing left behind when any step fails. A `maxFrameDelayCount` of 0 or more limits the frames
// the encoder may hold (the trial session, which codes one frame, holds none); a negative one leaves the
// encoder its own.
int32_t MakeCompressionSession(const LC::BinaryData& settings, const ICMEncodedFrameOutputRecord& output,
                               ICMCompressionSessionOptionsRef& outOptions,
                               ICMCompressionSessionRef& outSession, const QTStartExportData& params,
                               int32_t maxFrameDelayCount = -1);

// The largest encoded frame of width x height the codec can make, in bytes; 0 when it cannot say.
int32_t GetMaxCompressedFrameSize(OSType codec, int32_t width, int32_t height);

// The session outputs QuickTime calls; the refcon is the export session.
OSStatus EncodedFrameOutput(void* refCon, ICMCompressionSessionRef session, OSStatus error,
                            ICMEncodedFrameRef frame, void* reserved);
OSStatus TrialEncodedFrameOutput(void* refCon, ICMCompressionSessionRef session, OSStatus error,
                                 ICMEncodedFrameRef frame, void* reserved);

// The export's Y'CbCr matrix: BT.709 when its pixel format says so or its pictures are over 576 lines.
bool ExportIsBT709(const QTStartExportData& params);
// Tags a buffer for the compressor with the export's matrix when the compressor's buffers are Y'CbCr.
void AttachExportMatrix(CVPixelBufferRef buffer, const QTStartExportData& params);

// 16-bit ARGB (0..65535) or premultiplied 15-bit ARGB (0..32768) rewritten in place as big-endian 'b64a'.
// With `firstFrameAlpha`, an all-opaque picture gets alpha 65534 in its first pixel so that the codec keeps
// its alpha channel. Frames of any other format are left alone.
void ConvertDeepFrameToB64A(FW::VideoFrameRef frame, bool firstFrameAlpha, bool keepFirstWord);

// Stamps a DV frame's display mode (16:9 from a pixel aspect of 1.15 upwards, else 4:3) into its bytes;
// frames of other codecs are left alone.
void MarkDVFrameAspect(uint8_t* data, uint32_t size, OSType codec, int32_t pixelAspectNum,
                       int32_t pixelAspectDen);
} // namespace KestrelServer::Export
