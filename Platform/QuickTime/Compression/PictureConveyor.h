#pragma once
// Pixel buffers converted into an encoder's pictures on worker threads, handed back in the order they came,
// so that the next frame's conversion runs while the encoder takes the last one. The workers (two, shared by
// every session, never ended) do nothing but the conversion; the caller sends the pictures and receives the
// packets on its own thread. A buffer is retained until its picture is made, then released on the worker.
#include "Core/PixelBufferRecord.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

struct AVFrame;

namespace QTLayer
{
class PictureConveyor
{
public:
    PictureConveyor() = default;
    // Conversions not yet begun are dropped; one under way finishes on its worker with nobody waiting.
    ~PictureConveyor();
    PictureConveyor(const PictureConveyor&) = delete;
    PictureConveyor& operator=(const PictureConveyor&) = delete;

    // Starts converting `buffer` into `picture` (allocated, of the encoder's format and size; the conveyor
    // owns it from here), as PixelBufferToFrame does with the two matrices. False (and nothing kept) when no
    // worker can be had.
    bool Submit(CVBufferRecord* buffer, AVFrame* picture, YCbCrMatrix bufferMatrix,
                YCbCrMatrix pictureMatrix);
    // Frames submitted and not yet taken.
    size_t Waiting() const;
    // Whether the oldest frame's picture is made.
    bool OldestReady() const;
    // Waits for the oldest frame's picture and hands it over (the caller frees it): null when it could not
    // be converted or nothing waits.
    AVFrame* TakeOldest();

private:
    struct Job;
    mutable std::mutex mMutex;
    std::deque<std::shared_ptr<Job>> mJobs;
};
} // namespace QTLayer
