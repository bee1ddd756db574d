#pragma once
// What a CoreVideo pixel buffer is inside the layer, and how the compression and decompression sessions
// move pixels between buffers and FFmpeg pictures.
#include "QuickTime/ICMCompression.h"

#include <atomic>
#include <string>
#include <vector>

struct AVFrame;

struct CVBufferRecord
{
    std::atomic<int> references{1};
    size_t width = 0;
    size_t height = 0;
    OSType format = 0;
    size_t rowBytes = 0;
    uint8_t* base = nullptr;
    std::vector<uint8_t> owned; // the pixels of a buffer that made its own memory
    void (*releaseCallback)(void*, const void*) = nullptr;
    void* releaseRefCon = nullptr;
    struct Attachment
    {
        CFStringRef key; // retained
        CFTypeRef value; // retained
        UInt32 mode;
    };
    std::vector<Attachment> attachments;
};

namespace QTLayer
{
// A live pixel buffer of this layer, or null.
CVBufferRecord* LivePixelBuffer(CVPixelBufferRef buffer);
// Bytes of the shortest row of a pixel buffer format; 0 for a format pixel buffers do not hold.
size_t PixelBufferMinimumRowBytes(OSType format, size_t width);

enum class YCbCrMatrix
{
    BT601,
    BT709,
};
// Converts the buffer's pixels into `picture` (allocated, of its own format and size), scaled to the
// picture's size when it is not the buffer's. False when the formats do not convert.
bool PixelBufferToFrame(const CVBufferRecord& buffer, AVFrame* picture, YCbCrMatrix matrix);
// The same, a Y'CbCr buffer of `bufferMatrix` made into a Y'CbCr picture of `pictureMatrix`.
bool PixelBufferToFrame(const CVBufferRecord& buffer, AVFrame* picture, YCbCrMatrix bufferMatrix,
                        YCbCrMatrix pictureMatrix);
// Converts a decoded picture into the buffer (same size). False when the formats do not convert.
bool FrameToPixelBuffer(const AVFrame* picture, CVBufferRecord& buffer, YCbCrMatrix matrix);
// Converts one buffer's pixels into another of the same size (any two pixel-buffer formats).
bool ConvertPixelBuffer(const CVBufferRecord& source, CVBufferRecord& destination, YCbCrMatrix matrix);
// Text of a constant or made string, "" for anything else.
std::string AttachmentText(CFTypeRef value);
} // namespace QTLayer
