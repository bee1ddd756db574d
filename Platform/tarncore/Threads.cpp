/*
 * Runs posted closures and repeating timers on one thread, turns termination signals into ordinary
 * calls on a watcher thread, and offers a gate, thread ids and clocks. Other threads hand work to
 * the loop through a mutex-guarded queue and a condition variable, and closures run with that
 * mutex released so that they may post, cancel or stop. The registered main loop is a shared
 * global that RunPlatformEventLoop runs on the calling thread. Termination signals should be
 * watched before other threads start, because the signal mask is inherited.
 */
#include "tarncore/Threads.h"
#include "tarncore/Debug.h"

#include <atomic>
#include <boost/make_shared.hpp>
#include <csignal>
#include <ctime>
#include <exception>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace tarncore::threads
{
namespace
{
// Guards the loop and the thread id together, so that a reader never sees one without the other.
std::mutex gMainMutex;
boost::shared_ptr<AsyncEventLoopAdaptor> gMainLoop;
std::thread::id gMainThread;

// Keeps an exception from a closure from ending the loop: it is traced and the loop goes on. An
// empty closure is skipped.
void RunGuarded(const AsyncEventLoopAdaptor::Closure& closure)
{
    try
    {
        if (closure)
            closure();
    }
    catch (const std::exception& e)
    {
        debug::Trace("Halvex KestrelServer", 0, std::string("event loop: a posted call threw: ") + e.what());
    }
    catch (...)
    {
        debug::Trace("Halvex KestrelServer", 0, "event loop: a posted call threw an unknown exception");
    }
}
} // namespace

void AsyncEventLoopAdaptor::Post(Closure closure)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(std::move(closure));
    }
    // Notified after the lock is released, so the woken loop does not at once block on it.
    mWake.notify_one();
}

AsyncEventLoopAdaptor::TimerID AsyncEventLoopAdaptor::StartTimer(std::chrono::milliseconds interval, Closure closure)
{
    // A zero or negative interval would leave the timer due on every pass, and posted work would
    // never get its turn.
    if (interval.count() < 1)
        interval = std::chrono::milliseconds(1);
    TimerID id;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Run uses 0 to mean that no timer is due, so a timer's id must not be 0.
        id = mNextTimer++;
        mTimers[id] = Timer{std::chrono::steady_clock::now() + interval, interval, std::move(closure)};
    }
    // The loop may be asleep until a later timer, or with no deadline at all, and must work out
    // its wait again.
    mWake.notify_one();
    return id;
}

void AsyncEventLoopAdaptor::CancelTimer(TimerID id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // An unknown id does nothing. A call already under way is not waited for, as Run works on its
    // own copy of the closure; a timer may therefore cancel itself.
    mTimers.erase(id);
}

void AsyncEventLoopAdaptor::Run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Tested again after each closure, so a stop takes effect between closures. If Stop came
    // before Run, nothing is run and the queue is only dropped.
    while (!mStopped)
    {
        auto now = std::chrono::steady_clock::now();
        // Timers that are due run before more posted work, so a busy queue cannot starve them.
        TimerID dueTimer = 0;
        auto earliest = std::chrono::steady_clock::time_point::max();
        for (auto& [id, timer] : mTimers)
        {
            if (timer.due <= now)
            {
                dueTimer = id;
                break;
            }
            earliest = std::min(earliest, timer.due);
        }
        if (dueTimer != 0)
        {
            Timer& timer = mTimers[dueTimer];
            // Counted from now and not from the missed time, so delays do not pile up calls. With
            // an interval of 100 ms, a timer due at 1000 but seen at 1250 runs once and is next
            // due at 1350.
            timer.due = now + timer.interval;
            // Copied because the closure may cancel this timer once the lock is released, which
            // would destroy the stored one. The reference is not used after that point for the
            // same reason.
            Closure closure = timer.closure;
            lock.unlock();
            RunGuarded(closure);
            lock.lock();
            continue;
        }
        if (!mQueue.empty())
        {
            Closure closure = std::move(mQueue.front());
            mQueue.pop_front();
            lock.unlock();
            RunGuarded(closure);
            closure.clear(); // the closure's copies go before the next one runs
            lock.lock();
            continue;
        }
        // The maximum still stands when there are no timers, so only a notification can bring
        // work. An early or spurious wake-up is harmless because the loop examines everything
        // again.
        if (earliest == std::chrono::steady_clock::time_point::max())
            mWake.wait(lock);
        else
            mWake.wait_until(lock, earliest);
    }
    // Dropped here, not at the adaptor's end: the closures may hold objects that must go on this thread
    // while the libraries are still up.
    std::deque<Closure> dropped;
    // Swapped out under the lock but destroyed without it: a destructor that posts or cancels
    // would otherwise deadlock on mMutex.
    dropped.swap(mQueue);
    lock.unlock();
    dropped.clear();
}

void AsyncEventLoopAdaptor::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopped = true;
    }
    mWake.notify_all();
}

bool AsyncEventLoopAdaptor::IsStopped() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mStopped;
}

boost::shared_ptr<AsyncEventLoopAdaptor> RegisterCurrentThreadAsMainThread()
{
    std::lock_guard<std::mutex> lock(gMainMutex);
    // A second registration replaces the loop. Holders of the former pointer keep that loop alive,
    // but it is no longer returned as the main one.
    gMainLoop = boost::make_shared<AsyncEventLoopAdaptor>();
    gMainThread = std::this_thread::get_id();
    return gMainLoop;
}

boost::shared_ptr<AsyncEventLoopAdaptor> GetRegisteredMainThread()
{
    std::lock_guard<std::mutex> lock(gMainMutex);
    return gMainLoop;
}

bool IsMainThread()
{
    std::lock_guard<std::mutex> lock(gMainMutex);
    // False on every thread until one has been registered.
    return gMainLoop && gMainThread == std::this_thread::get_id();
}

void RunPlatformEventLoop()
{
    // The local pointer keeps the loop alive for the whole run, even if another is registered
    // meanwhile. With none registered the call returns at once.
    auto loop = GetRegisteredMainThread();
    if (loop)
        loop->Run();
}

namespace
{
std::mutex gSignalMutex;
std::thread gSignalThread;
std::atomic<bool> gSignalStop{false};
int gSignalWake = -1; // written to end the watcher at once, rather than at its next tick

sigset_t TerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void HandleSignal(const boost::function<void(int)>& onSignal, int signal)
{
    try
    {
        onSignal(signal);
    }
    catch (const std::exception& e)
    {
        debug::Trace("Halvex KestrelServer", 0, std::string("signal handling failed: ") + e.what());
    }
}
} // namespace

void WatchTerminationSignals(boost::function<void(int)> onSignal)
{
    std::lock_guard<std::mutex> lock(gSignalMutex);
    // A watcher is already in place, so a second call keeps the first handler and ignores the new
    // one.
    if (gSignalThread.joinable())
        return;
    sigset_t set = TerminationSignals();
    // Threads started from here on inherit the mask: only the watcher below receives these signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    gSignalStop = false;
    // signalfd delivers only signals that are blocked, so the mask above has to come first. If
    // either descriptor cannot be made, wake is -1 and the thread falls back to timed waiting.
    const int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
    const int wake = signals >= 0 ? ::eventfd(0, EFD_CLOEXEC) : -1;
    if (wake < 0 && signals >= 0)
        ::close(signals);
    gSignalWake = wake;
    gSignalThread = std::thread(
        [set, onSignal, signals, wake]
        {
            if (wake >= 0)
            {
                // Waits for a signal or the stop, so that leaving takes no extra time.
                pollfd fds[2] = {{signals, POLLIN, 0}, {wake, POLLIN, 0}};
                while (!gSignalStop)
                {
                    // An interrupted poll or a wake-up alone leads back to the loop condition,
                    // which sees the stop flag.
                    if (::poll(fds, 2, -1) <= 0 || !(fds[0].revents & POLLIN))
                        continue;
                    signalfd_siginfo info{};
                    if (::read(signals, &info, sizeof info) == ssize_t(sizeof info))
                        HandleSignal(onSignal, int(info.ssi_signo));
                }
                ::close(signals);
                return;
            }
            // The fallback has no wake descriptor, so it looks at the stop flag every 100 ms.
            const timespec tick{0, 100 * 1000 * 1000};
            while (!gSignalStop)
            {
                siginfo_t info{};
                const int signal = sigtimedwait(&set, &info, &tick);
                if (signal > 0)
                    HandleSignal(onSignal, signal);
            }
        });
}

void StopWatchingTerminationSignals()
{
    std::thread thread;
    int wake = -1;
    {
        std::lock_guard<std::mutex> lock(gSignalMutex);
        // Taken out under the lock and joined outside it, so a handler that itself needs
        // gSignalMutex cannot deadlock with the join.
        thread = std::move(gSignalThread);
        wake = gSignalWake;
        gSignalWake = -1;
    }
    // Set before the wake-up is written: the watcher must find the flag when poll returns, since
    // it does not read the wake descriptor.
    gSignalStop = true;
    if (wake >= 0)
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
    }
    // A thread cannot join itself, so a stop from inside the handler detaches instead. Otherwise
    // the join ensures that the watcher no longer polls the wake descriptor when it is closed
    // below.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
    else if (thread.joinable())
        thread.detach();
    // Stopped from its own handler, the watcher ends as that returns, without polling again.
    if (wake >= 0)
        ::close(wake);
}

// The kernel's thread id, as system tools show it, not the pthread handle.
uint32_t GetCurrentThreadID() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

uint32_t GetCurrentProcessID() { return static_cast<uint32_t>(::getpid()); }

uint64_t GetTickCount()
{
    using namespace std::chrono;
    // The steady clock has no fixed starting point and ignores changes to the wall clock, so only
    // differences between two values mean anything.
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void Gate::Open()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
    }
    // Wakes every waiter, and the gate stays open for later ones until Close.
    mChanged.notify_all();
}

void Gate::Close()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = false;
}

bool Gate::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate is tested first, so an open gate returns at once, and false means the time ran
    // out. A waiter that wakes after a quick Open and Close finds the gate shut and goes on
    // waiting.
    return mChanged.wait_for(lock, timeout, [this] { return mOpen; });
}

bool Gate::IsOpen() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpen;
}
} // namespace tarncore::threads

namespace tarncore::utility
{
uint64_t HighPrecisionTime::GetTickCount()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

void Timer::Start()
{
    mStart = std::chrono::steady_clock::now();
    mRunning = true;
}

void Timer::Stop()
{
    mRunning = false;
}

void Timer::Reset()
{
    // Moves the starting point only; a stopped timer stays stopped.
    mStart = std::chrono::steady_clock::now();
}

double Timer::LapSeconds() const
{
    // Stop keeps no elapsed time, so the lap must be read while the timer is running.
    if (!mRunning)
        return 0.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
}
} // namespace tarncore::utility
