/*
 * Hands frame references to one worker thread, which the first Release starts, through a queue
 * guarded by mMutex. One condition variable serves both sides: callers wait on it for room, the
 * worker for an item or the stop.
 */
#include "export/FrameReleaser.h"

namespace KestrelServer::Export
{
FrameReleaser::~FrameReleaser()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mChanged.notify_all();
    if (mThread.joinable())
        mThread.join();
    mWaiting.clear();
}

void FrameReleaser::Release(FW::VideoFrameRef frame, processcoordination::BinaryReferencePtr block)
{
    if (!frame && !block)
        return;
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mThread.joinable())
    {
        try
        {
            mThread = std::thread([this] { Run(); });
        }
        catch (const std::system_error&)
        {
            return; // no thread to be had: the references go here, on the way out
        }
    }
    mChanged.wait(lock, [this] { return mWaiting.size() < kMaxWaiting; });
    mWaiting.emplace_back(std::move(frame), std::move(block));
    mChanged.notify_all();
}

void FrameReleaser::Run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;)
    {
        mChanged.wait(lock, [this] { return mStopping || !mWaiting.empty(); });
        // A stop alone does not end the loop; what is queued goes first.
        if (mWaiting.empty())
            return;
        Item item = std::move(mWaiting.front());
        mWaiting.pop_front();
        mChanged.notify_all();
        lock.unlock();
        // Drops the references with the mutex unlocked, so callers can queue more during a slow
        // release.
        item = Item();
        lock.lock();
    }
}
} // namespace KestrelServer::Export
