#pragma once
// A video frame of the video-frame library and the two interfaces its data is reached through. Frames are
// counted objects (Plinth::PlinthUnknown); hold them in Plinth::InterfaceRef.
#include "Pixmill/Pixmill.h"
#include "Plinth/PlinthUnknown.h"
#include "tarncore/Guid.h"
#include "tarnmediatypes/PixelAspectRatio.h"
#include "tarnmediatypes/PixelFormat.h"

#include <cstdint>

namespace LC
{
struct FrameBounds
{
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

class IVideoFrame : public Plinth::PlinthUnknown
{
public:
    // left, top, right, bottom; width = right - left, height = bottom - top.
    virtual FrameBounds GetBounds() const = 0;
    // Bytes of the frame's data: pixels (row bytes x height) or the encoded sample.
    virtual uint64_t GetDataSize() const = 0;
    virtual tarnmediatypes::PixelAspectRatio GetPixelAspectRatio() const = 0;
    virtual void SetPixelAspectRatio(const tarnmediatypes::PixelAspectRatio& ratio) = 0;
    virtual tarnmediatypes::PixelFormat GetPixelFormat() const = 0;
    // True when the frame's data is a block that came from another process (a wrapped published block):
    // a writer that must not change what it was given converts it into a frame of its own first.
    virtual bool IsSharedBlock() const = 0;
    // The Guid the frame was published under or wrapped from; the null Guid for neither.
    virtual tarncore::utility::Guid GetGuid() const = 0;
    // The frame's format as the image-conversion library names it (what PM_Motion and PM_Convert take);
    // kPMPixelFormat_Invalid for a format it has no name for.
    virtual PM_PixelFormat GetPMPixelFormat() const = 0;
};
} // namespace LC

// The frame's data.
class FrameBufferInterface : public Plinth::PlinthUnknown
{
public:
    static constexpr Plinth::InterfaceID kIID{
        0x58D1D4D6, 0xE9FB, 0x4FE0, {0xA8, 0xBC, 0x3A, 0x3C, 0x76, 0x34, 0xEB, 0x3B}};
    // Address of the first byte of the frame's data (the top row of a top-down frame).
    virtual uint8_t* GetBuffer() = 0;
    // Bytes of that data; frames above 4 GiB are never made.
    virtual uint32_t GetBufferSize() = 0;
};

// The frame's row stride.
class FrameRowBytesInterface : public Plinth::PlinthUnknown
{
public:
    static constexpr Plinth::InterfaceID kIID{
        0x282D21CF, 0xD8DA, 0x4E4F, {0x82, 0xBE, 0x6E, 0x9C, 0x17, 0x6C, 0xA7, 0x96}};
    // Rows of pixels in the data (0 for an encoded sample).
    virtual int32_t GetRowCount() = 0;
    // Bytes from the start of one pixel row to the next (0 for an encoded sample).
    virtual uint32_t GetRowBytes() = 0;
};
