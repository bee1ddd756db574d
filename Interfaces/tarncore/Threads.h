#pragma once
// Threads of the core library: the main thread and its event loop, gates, ids and tick counts.
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace tarncore::threads
{
// The event loop of the main thread: runs posted closures and timers, one at a time, until stopped.
// An exception that leaves a closure or a timer is traced and the loop goes on.
class AsyncEventLoopAdaptor
{
public:
    using Closure = boost::function<void()>;
    using TimerID = uint64_t;

    void Post(Closure closure);
    // Repeats every `interval` until cancelled; the first firing is one interval from now.
    TimerID StartTimer(std::chrono::milliseconds interval, Closure closure);
    void CancelTimer(TimerID id);
    // Runs until Stop; returns at once when Stop came first. Work still queued when it stops is dropped
    // (on this thread) without running: a stopping process answers nothing more.
    void Run();
    void Stop();
    bool IsStopped() const;

private:
    struct Timer
    {
        std::chrono::steady_clock::time_point due;
        std::chrono::milliseconds interval;
        Closure closure;
    };
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<Closure> mQueue;
    std::map<TimerID, Timer> mTimers;
    TimerID mNextTimer = 1;
    bool mStopped = false;
};

boost::shared_ptr<AsyncEventLoopAdaptor> RegisterCurrentThreadAsMainThread();
// The adaptor of the registered main thread, or empty when none is registered.
boost::shared_ptr<AsyncEventLoopAdaptor> GetRegisteredMainThread();
bool IsMainThread();
// Runs the main thread's loop; must be called on the registered main thread.
void RunPlatformEventLoop();

// SIGTERM, SIGINT and SIGHUP are taken from the process's default handling and reported to `onSignal`,
// once per signal, on a thread of their own. Call before any other thread starts, so that every thread
// leaves those signals to that one. StopWatchingTerminationSignals ends the thread (and is idempotent).
void WatchTerminationSignals(boost::function<void(int signal)> onSignal);
void StopWatchingTerminationSignals();

uint32_t GetCurrentThreadID();
uint32_t GetCurrentProcessID();
// Milliseconds since an arbitrary fixed point.
uint64_t GetTickCount();

// A gate that one side opens and the other waits on; Wait returns false when the time ran out.
class Gate
{
public:
    void Open();
    void Close();
    bool Wait(std::chrono::milliseconds timeout);
    // Waits at most `milliseconds` for the gate to open; false when the time ran out.
    bool PassThrough(int32_t milliseconds) { return Wait(std::chrono::milliseconds(milliseconds)); }
    bool IsOpen() const;

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
};

// A mutex the same thread may take again while it holds it.
class RecursiveMutex
{
public:
    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }
    bool try_lock() { return mMutex.try_lock(); }

private:
    std::recursive_mutex mMutex;
};
using RecursiveLock = std::lock_guard<RecursiveMutex>;
} // namespace tarncore::threads

namespace tarncore::utility
{
// A monotonic clock in milliseconds.
class HighPrecisionTime
{
public:
    static uint64_t GetTickCount();
};

// Time since it was started (or reset), in seconds; a stopped timer reads 0.
class Timer
{
public:
    void Start();
    void Stop();
    void Reset();
    bool IsRunning() const { return mRunning; }
    double LapSeconds() const;

private:
    bool mRunning = false;
    std::chrono::steady_clock::time_point mStart;
};
} // namespace tarncore::utility
