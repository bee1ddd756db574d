#pragma once
// The client's frame blocks, let go on a thread of their own once a frame is written: unmapping a large
// block and giving its pages back costs about as much as converting its pixels, and the main thread has the
// next frame to take meanwhile. At most a few wait their turn; a further one waits for room, so that blocks
// never pile up behind a slow release.
#include "Framewell/Framewell.h"
#include "tether/ProcessCoordination.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace KestrelServer::Export
{
class FrameReleaser
{
public:
    static constexpr size_t kMaxWaiting = 4;

    FrameReleaser() = default;
    // Lets go of everything still waiting, then ends the thread.
    ~FrameReleaser();
    FrameReleaser(const FrameReleaser&) = delete;
    FrameReleaser& operator=(const FrameReleaser&) = delete;

    // Takes the caller's references; the frame and its block go when the thread reaches them (at once when
    // the caller held the last references elsewhere, they go with the caller's).
    void Release(FW::VideoFrameRef frame, processcoordination::BinaryReferencePtr block);

private:
    using Item = std::pair<FW::VideoFrameRef, processcoordination::BinaryReferencePtr>;
    void Run();

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Item> mWaiting;
    bool mStopping = false;
    std::thread mThread;
};
} // namespace KestrelServer::Export
