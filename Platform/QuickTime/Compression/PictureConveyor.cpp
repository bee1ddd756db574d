/*
 * Runs pixel buffer conversions on background threads and gives the results back in the order they
 * were submitted. Submit puts one shared job both in the process-wide queue and in the conveyor's
 * own list; a worker fills the job in, and TakeOldest waits on the job at the front, so the order
 * holds even when a later job finishes first. Where two locks are held together, the conveyor's
 * mutex is taken before the job's.
 */
#include "Compression/PictureConveyor.h"

extern "C"
{
#include <libavutil/frame.h>
}

#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace QTLayer
{
namespace
{
constexpr int kWorkers = 2;

// The workers: first in, first begun. Never destroyed, so that a worker still converting at exit never
// meets a destroyed queue; each keeps its scalers (made once for a size and layout) from session to session.
class Workers
{
public:
    static Workers& Get()
    {
        static Workers* workers = new Workers;
        return *workers;
    }

    // Starts the threads on the first call and returns false only when not even one could be
    // started; the task is then not queued.
    bool Post(std::function<void()> task)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mThreads.empty())
        {
            try
            {
                for (int i = 0; i < kWorkers; ++i)
                    mThreads.emplace_back([this] { Run(); });
            }
            catch (const std::system_error&)
            {
                // One thread is enough to go on with. The list is then no longer empty, so no
                // later call tries to add the second.
                if (mThreads.empty())
                    return false;
            }
            for (std::thread& thread : mThreads)
                thread.detach();
        }
        mTasks.push_back(std::move(task));
        mWake.notify_one();
        return true;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;)
        {
            mWake.wait(lock, [this] { return !mTasks.empty(); });
            std::function<void()> task = std::move(mTasks.front());
            mTasks.pop_front();
            // Unlocked during the conversion, so that Post does not wait for it and the other
            // worker can take the next task.
            lock.unlock();
            task();
            // Lets go of the job before the lock is retaken: if this was the last reference, ~Job
            // frees the picture without holding up the queue.
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mTasks;
    std::vector<std::thread> mThreads;
};
} // namespace

// What a worker and the conveyor share: the worker fills it in and says so; a conveyor gone before the
// worker began leaves it cancelled.
struct PictureConveyor::Job
{
    std::mutex mutex;
    std::condition_variable done;
    CVBufferRecord* buffer = nullptr;
    AVFrame* picture = nullptr;
    YCbCrMatrix bufferMatrix = YCbCrMatrix::BT601;
    YCbCrMatrix pictureMatrix = YCbCrMatrix::BT601;
    bool finished = false;
    bool converted = false;
    bool cancelled = false;

    // Frees a picture nobody took; TakeOldest leaves null here, which av_frame_free accepts.
    ~Job() { av_frame_free(&picture); }

    void Convert()
    {
        bool cancel = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            cancel = cancelled;
        }
        const bool ok = !cancel && PixelBufferToFrame(*buffer, picture, bufferMatrix, pictureMatrix);
        CVPixelBufferRelease(buffer); // the client's memory goes here, off the caller's thread
        buffer = nullptr;
        // The result and the flag change under one lock, so a waiter that sees finished can rely
        // on converted and picture.
        std::lock_guard<std::mutex> lock(mutex);
        converted = ok;
        finished = true;
        done.notify_all();
    }
};

PictureConveyor::~PictureConveyor()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::shared_ptr<Job>& job : mJobs)
    {
        std::lock_guard<std::mutex> jobLock(job->mutex);
        job->cancelled = true;
    }
    // A job still queued lives on through its task's reference, until a worker reaches it and
    // releases its buffer.
    mJobs.clear();
}

bool PictureConveyor::Submit(CVBufferRecord* buffer, AVFrame* picture, YCbCrMatrix bufferMatrix,
                             YCbCrMatrix pictureMatrix)
{
    std::shared_ptr<Job> job;
    try
    {
        job = std::make_shared<Job>();
    }
    catch (const std::bad_alloc&)
    {
        av_frame_free(&picture);
        return false;
    }
    job->buffer = CVPixelBufferRetain(buffer);
    job->picture = picture;
    job->bufferMatrix = bufferMatrix;
    job->pictureMatrix = pictureMatrix;
    // Without a worker the retain above has to be undone here; the picture goes with the last
    // reference to the job.
    if (!Workers::Get().Post([job] { job->Convert(); }))
    {
        CVPixelBufferRelease(job->buffer);
        job->buffer = nullptr;
        return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mJobs.push_back(std::move(job));
    return true;
}

size_t PictureConveyor::Waiting() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mJobs.size();
}

bool PictureConveyor::OldestReady() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mJobs.empty())
        return false;
    std::lock_guard<std::mutex> jobLock(mJobs.front()->mutex);
    return mJobs.front()->finished;
}

AVFrame* PictureConveyor::TakeOldest()
{
    std::shared_ptr<Job> job;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mJobs.empty())
            return nullptr;
        job = std::move(mJobs.front());
        mJobs.pop_front();
    }
    // The conveyor's mutex is already released, so Submit and Waiting are not blocked during this
    // wait.
    std::unique_lock<std::mutex> lock(job->mutex);
    job->done.wait(lock, [&] { return job->finished; });
    if (!job->converted)
        return nullptr;
    AVFrame* picture = job->picture;
    job->picture = nullptr;
    return picture;
}
} // namespace QTLayer
