#include "tether/ProcessCoordination.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace processcoordination
{
namespace
{
using tarncore::utility::Guid;

// Where shm_open keeps its objects on Linux: renames and inotify work on the file names there.
constexpr const char* kShmDirectory = "/dev/shm";
constexpr const char* kBlockPrefix = "tether-";
constexpr const char* kTemporaryPrefix = "tether-tmp-";
constexpr mode_t kBlockMode = 0600;

std::string DirectoryPath(const std::string& shmName)
{
    return std::string(kShmDirectory) + shmName;
}

struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
};

// The mapped ranges of taken blocks, readable from the SIGBUS handler: a publisher that shrinks its object
// after we mapped it makes our reads past its new end fault. The handler puts zero pages over the block
// and marks it, so the read goes on and its user refuses the result: the way display servers survive
// client buffers. A slot is in use while `used` is set; `start` is set last and cleared first.
struct GuardSlot
{
    std::atomic<bool> used{false};
    std::atomic<uintptr_t> start{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> faulted{false};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read from a signal handler");

GuardSlot gGuards[kMaxTakenBlocks];
struct sigaction gPreviousBusAction;
std::once_flag gGuardInstalled;

void OnBusError(int signal, siginfo_t* info, void* context)
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardSlot& slot : gGuards)
    {
        const uintptr_t start = slot.start.load(std::memory_order_acquire);
        if (start == 0 || address < start || address >= slot.end.load(std::memory_order_relaxed))
            continue;
        void* zeros = mmap(reinterpret_cast<void*>(start), slot.end.load(std::memory_order_relaxed) - start,
                           PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED)
        {
            slot.faulted.store(true, std::memory_order_release);
            return; // the read is retried on zero pages
        }
        break;
    }
    // Not one of our blocks: whoever handled it before us, else the default end of the process.
    if ((gPreviousBusAction.sa_flags & SA_SIGINFO) != 0 && gPreviousBusAction.sa_sigaction != nullptr)
    {
        gPreviousBusAction.sa_sigaction(signal, info, context);
        return;
    }
    if ((gPreviousBusAction.sa_flags & SA_SIGINFO) == 0 && gPreviousBusAction.sa_handler != SIG_DFL &&
        gPreviousBusAction.sa_handler != SIG_IGN)
    {
        gPreviousBusAction.sa_handler(signal);
        return;
    }
    struct sigaction fallback
    {
    };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr); // the access faults again, now fatally
}

void InstallBusGuard()
{
    std::call_once(gGuardInstalled,
                   []
                   {
                       struct sigaction action
                       {
                       };
                       action.sa_sigaction = OnBusError;
                       action.sa_flags = SA_SIGINFO | SA_NODEFER;
                       sigemptyset(&action.sa_mask);
                       sigaction(SIGBUS, &action, &gPreviousBusAction);
                   });
}

// A slot for [data, data + size), or -1 when every slot is in use.
int GuardRange(void* data, uint64_t size)
{
    for (size_t i = 0; i < kMaxTakenBlocks; ++i)
    {
        bool expected = false;
        if (!gGuards[i].used.compare_exchange_strong(expected, true))
            continue;
        gGuards[i].faulted.store(false);
        gGuards[i].end.store(reinterpret_cast<uintptr_t>(data) + uintptr_t(size));
        gGuards[i].start.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
        return int(i);
    }
    return -1;
}

void ReleaseGuard(int slot)
{
    gGuards[slot].start.store(0, std::memory_order_release);
    gGuards[slot].end.store(0);
    gGuards[slot].used.store(false);
}

// A taken block: the name is gone, the mapping lives as long as the reference.
class MappedBlock : public BinaryReference
{
public:
    MappedBlock(void* data, uint64_t size, int guard) : mData(data), mSize(size), mGuard(guard) {}
    ~MappedBlock() override
    {
        if (mGuard >= 0)
            ReleaseGuard(mGuard);
        if (mData != nullptr)
            munmap(mData, size_t(mSize));
    }
    MappedBlock(const MappedBlock&) = delete;
    MappedBlock& operator=(const MappedBlock&) = delete;

    uint64_t GetSize() const override { return mSize; }
    const uint8_t* GetData() const override { return static_cast<const uint8_t*>(mData); }
    bool AccessFailed() const override { return mGuard >= 0 && gGuards[mGuard].faulted.load(); }

private:
    void* mData;
    uint64_t mSize;
    int mGuard;
};

// Unpublished blocks ("tether-tmp-<pid>-<guid>") whose process no longer runs: nobody can ever publish or
// remove them, and their memory stays taken until they go.
void RemoveTemporariesOfEndedProcesses()
{
    DIR* directory = opendir(kShmDirectory);
    if (directory == nullptr)
        return;
    const std::string prefix = kTemporaryPrefix;
    while (dirent* entry = readdir(directory))
    {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const size_t dash = name.find('-', prefix.size());
        if (dash == std::string::npos || dash == prefix.size() || dash - prefix.size() > 9)
            continue;
        const std::string digits = name.substr(prefix.size(), dash - prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = pid_t(std::stol(digits));
        // Only a process that is certainly gone: a live one (or one we may not signal) keeps its blocks.
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        shm_unlink(("/" + name).c_str());
    }
    closedir(directory);
}

class WritableBlock;

// The watcher owns its descriptors so that a watcher left running by a shut-down from inside a callback
// can finish on its own.
struct Watcher
{
    int inotifyFd = -1;
    int wakeFd = -1;
    bool stop = false; // guarded by the state mutex
    ~Watcher()
    {
        if (inotifyFd >= 0)
            close(inotifyFd);
        if (wakeFd >= 0)
            close(wakeFd);
    }
};

struct Registration
{
    ArrivalCallback callback;
    CompletionFunction completion;
};

struct State
{
    std::mutex mutex;
    std::condition_variable callbackDone;
    bool initialized = false;
    std::shared_ptr<Watcher> watcher;
    std::thread watcherThread;
    std::map<Guid, Registration> registrations;
    // Blocks this process published, with the object each name referred to when it was published.
    std::map<Guid, FileIdentity> published;
    // Objects created by GetWritableBinaryData and not yet published or released.
    std::set<std::string> temporaries;
    // The callback being run by a watcher right now.
    std::optional<Guid> runningGuid;
    std::thread::id runningThread;
};

// Never destroyed: references and watchers may outlive static destruction.
State& GetState()
{
    static State* state = new State;
    return *state;
}

// A block being written: a temporary object, mapped read-write, renamed to its final name when published.
class WritableBlock : public WritableBinaryReference
{
public:
    WritableBlock(std::string temporaryName, void* data, uint64_t size, FileIdentity identity)
        : mTemporaryName(std::move(temporaryName)), mData(data), mSize(size), mIdentity(identity)
    {
    }
    ~WritableBlock() override
    {
        if (mData != nullptr)
            munmap(mData, size_t(mSize));
        if (!mPublished)
        {
            // Never published: nobody else can know the temporary name, so it goes with the reference.
            shm_unlink(mTemporaryName.c_str());
            State& state = GetState();
            std::lock_guard<std::mutex> lock(state.mutex);
            state.temporaries.erase(mTemporaryName);
        }
    }
    WritableBlock(const WritableBlock&) = delete;
    WritableBlock& operator=(const WritableBlock&) = delete;

    uint64_t GetSize() const override { return mSize; }
    uint8_t* GetWritableData() override { return mReleased ? nullptr : static_cast<uint8_t*>(mData); }
    void ReleaseWritableData() override { mReleased = true; }

    const std::string& TemporaryName() const { return mTemporaryName; }
    FileIdentity Identity() const { return mIdentity; }
    bool IsPublished() const { return mPublished; }
    void MarkPublished() { mPublished = true; }

private:
    std::string mTemporaryName;
    void* mData;
    uint64_t mSize;
    FileIdentity mIdentity;
    bool mReleased = false;
    bool mPublished = false; // guarded by the state mutex
};

enum class TakeResult
{
    Taken,
    Absent,
    Failed
};

// Opens, maps and unlinks a published block. Only the process whose unlink succeeds has taken it: when two
// consumers race for one block, the loser sees it as absent.
TakeResult TakeBlock(const Guid& guid, BinaryReferencePtr& outReference)
{
    const std::string name = SharedMemoryName(guid);
    // Non-blocking and not through a link: a FIFO or device under a block name must not hold this thread
    // (nor the lock it holds).
    int fd = shm_open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
    if (fd < 0)
        return errno == ENOENT ? TakeResult::Absent : TakeResult::Failed;
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        uint64_t(info.st_size) > kMaxTakenBlockSize || uint64_t(info.st_size) > std::numeric_limits<size_t>::max())
    {
        close(fd);
        return TakeResult::Failed;
    }
    const uint64_t size = uint64_t(info.st_size);
    void* data = nullptr;
    if (size > 0)
    {
        // Private and writable: a taker may edit its frame in place (copy on write) without changing
        // the object.
        data = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED)
        {
            close(fd);
            return TakeResult::Failed;
        }
    }
    close(fd);
    const int guard = data != nullptr ? GuardRange(data, size) : -1;
    if (data != nullptr && guard < 0)
    {
        munmap(data, size_t(size));
        return TakeResult::Failed;
    }
    if (shm_unlink(name.c_str()) != 0)
    {
        const bool takenByOther = errno == ENOENT;
        if (guard >= 0)
            ReleaseGuard(guard);
        if (data != nullptr)
            munmap(data, size_t(size));
        return takenByOther ? TakeResult::Absent : TakeResult::Failed;
    }
    outReference = boost::shared_ptr<BinaryReference>(new MappedBlock(data, size, guard));
    return TakeResult::Taken;
}

// Gives `to` the object at `from` unless `to` already exists; never replaces a block.
bool RenameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    // No RENAME_NOREPLACE here: a hard link is just as atomic and fails when the name exists.
    if (link(from.c_str(), to.c_str()) != 0)
        return false;
    unlink(from.c_str());
    return true;
}

void RunCallback(State& state, std::unique_lock<std::mutex>& lock, const Guid& guid,
                 Registration registration, BinaryReferencePtr reference)
{
    state.runningGuid = guid;
    state.runningThread = std::this_thread::get_id();
    lock.unlock();
    try
    {
        registration.callback(guid, reference, kResultOK);
        if (registration.completion)
            registration.completion();
    }
    catch (...)
    {
        // A failing callback must not take the watcher (and with it the process) down.
    }
    // Drop the callback's state (and the block, unless the callback kept it) outside the lock.
    registration = Registration();
    reference.reset();
    lock.lock();
    state.runningGuid.reset();
    state.callbackDone.notify_all();
}

// Takes a block some registration waits for and hands it over. Called with the lock held.
void DeliverIfRegistered(State& state, std::unique_lock<std::mutex>& lock, const Guid& guid)
{
    auto found = state.registrations.find(guid);
    if (found == state.registrations.end())
        return;
    BinaryReferencePtr reference;
    // Absent or unreadable: someone else took it, or it is not complete yet; keep waiting.
    if (TakeBlock(guid, reference) != TakeResult::Taken)
        return;
    Registration registration = std::move(found->second);
    state.registrations.erase(found);
    RunCallback(state, lock, guid, std::move(registration), std::move(reference));
}

void HandleEvents(State& state, Watcher& watcher)
{
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;)
    {
        ssize_t length = read(watcher.inotifyFd, buffer, sizeof buffer);
        if (length <= 0)
            return;
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += ssize_t(sizeof(inotify_event) + event->len);
            std::unique_lock<std::mutex> lock(state.mutex);
            if (watcher.stop)
                return;
            if (event->mask & IN_Q_OVERFLOW)
            {
                // Events were lost: look for every block still awaited.
                std::vector<Guid> awaited;
                for (const auto& entry : state.registrations)
                    awaited.push_back(entry.first);
                for (const Guid& guid : awaited)
                {
                    if (watcher.stop)
                        return;
                    DeliverIfRegistered(state, lock, guid);
                }
                continue;
            }
            if (event->len == 0)
                continue;
            const std::string name(event->name, strnlen(event->name, event->len));
            const size_t prefixLength = strlen(kBlockPrefix);
            if (name.size() != prefixLength + 36 || name.compare(0, prefixLength, kBlockPrefix) != 0)
                continue;
            Guid guid;
            if (!Guid::StringToGUID(name.substr(prefixLength), guid) ||
                name.compare(prefixLength, std::string::npos, guid.AsUTF8String()) != 0)
                continue;
            DeliverIfRegistered(state, lock, guid);
        }
    }
}

void WatchForBlocks(std::shared_ptr<Watcher> watcher)
{
    State& state = GetState();
    pollfd fds[2] = {{watcher->inotifyFd, POLLIN, 0}, {watcher->wakeFd, POLLIN, 0}};
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (watcher->stop)
                return;
        }
        int ready = poll(fds, 2, -1);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents & POLLIN)
            HandleEvents(state, *watcher);
        else if (fds[0].revents != 0)
            return;
    }
}
} // namespace

bool InitializeClient()
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.initialized)
        return true;
    InstallBusGuard();
    RemoveTemporariesOfEndedProcesses();
    auto watcher = std::make_shared<Watcher>();
    watcher->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watcher->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watcher->inotifyFd < 0 || watcher->wakeFd < 0)
        return false;
    // Watching before any block is looked for: a block published after a failed look still raises an event.
    if (inotify_add_watch(watcher->inotifyFd, kShmDirectory, IN_MOVED_TO | IN_CREATE) < 0)
        return false;
    try
    {
        state.watcherThread = std::thread(WatchForBlocks, watcher);
    }
    catch (const std::exception&)
    {
        return false;
    }
    state.watcher = std::move(watcher);
    state.initialized = true;
    return true;
}

void UninitializeClient()
{
    State& state = GetState();
    std::thread watcherThread;
    // Callbacks may own references whose release takes the lock: they go after it is let go.
    std::map<Guid, Registration> dropped;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.initialized)
            return;
        state.initialized = false;
        dropped.swap(state.registrations);
        state.watcher->stop = true;
        uint64_t one = 1;
        if (write(state.watcher->wakeFd, &one, sizeof one) < 0)
        {
            // The stop flag is read before each wait and after each event; the wake only shortens the wait.
        }
        state.watcher.reset();
        watcherThread = std::move(state.watcherThread);

        for (const auto& [guid, identity] : state.published)
        {
            // Only the object this process put there: a taken block's name may since belong to someone else.
            const std::string path = DirectoryPath(SharedMemoryName(guid));
            struct stat info
            {
            };
            if (stat(path.c_str(), &info) == 0 && info.st_dev == identity.device &&
                info.st_ino == identity.inode)
                unlink(path.c_str());
        }
        state.published.clear();
        for (const std::string& name : state.temporaries)
            shm_unlink(name.c_str());
        state.temporaries.clear();
    }
    if (watcherThread.joinable())
    {
        if (watcherThread.get_id() == std::this_thread::get_id())
            watcherThread.detach(); // shut down from inside a callback: the watcher ends when it returns
        else
            watcherThread.join();
    }
}

int GetBinaryDataOrRegisterNotification(const Guid& guid, ArrivalCallback callback,
                                        BinaryReferencePtr& outReference, CompletionFunction completion)
{
    outReference.reset();
    State& state = GetState();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.initialized)
        return kResultNotInitialized;
    // The watch was added by InitializeClient, and the watcher takes blocks under this lock: a block is
    // either here now or its arrival is seen after the registration below.
    BinaryReferencePtr reference;
    switch (TakeBlock(guid, reference))
    {
    case TakeResult::Taken:
        lock.unlock();
        outReference = reference;
        if (completion)
            completion();
        return kResultOK;
    case TakeResult::Failed:
        return kResultFailed;
    case TakeResult::Absent:
        break;
    }
    if (!callback)
        return kResultFailed;
    // A newer request for the same block replaces an older one: only one of them could be given it.
    Registration replaced = std::move(state.registrations[guid]);
    state.registrations[guid] = Registration{std::move(callback), std::move(completion)};
    lock.unlock();
    return kResultRegistered;
}

void CancelNotification(const Guid& guid)
{
    State& state = GetState();
    Registration dropped;
    std::unique_lock<std::mutex> lock(state.mutex);
    auto found = state.registrations.find(guid);
    if (found != state.registrations.end())
    {
        dropped = std::move(found->second);
        state.registrations.erase(found);
    }
    // A callback already running for this block finishes before we return, unless we are inside it.
    state.callbackDone.wait(lock,
                            [&]
                            {
                                return !state.runningGuid || *state.runningGuid != guid ||
                                       state.runningThread == std::this_thread::get_id();
                            });
}

// Makes a temporary object of this process and lists it: the descriptor (and the name), or a result. The
// object is made and listed under one hold of the lock: a shut-down either finds it listed and removes it, or
// came first and no object is made. Made outside the lock, a block being made on another thread while the
// process shuts down would outlive the process.
int MakeTemporaryObject(State& state, std::string& name, int& fd)
{
    fd = -1;
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.initialized)
        return kResultNotInitialized;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt)
    {
        // The process id says whose object it is when one is found lying about.
        name = std::string("/") + kTemporaryPrefix + std::to_string(getpid()) + "-" +
               Guid::CreateUnique().AsUTF8String();
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, kBlockMode);
        if (fd < 0 && errno != EEXIST)
            return kResultFailed;
    }
    if (fd < 0)
        return kResultFailed;
    state.temporaries.insert(name);
    return kResultOK;
}

int GetWritableBinaryData(uint64_t size, WritableBinaryReferencePtr& outReference)
{
    outReference.reset();
    State& state = GetState();
    if (size > uint64_t(std::numeric_limits<off_t>::max()) || size > std::numeric_limits<size_t>::max())
        return kResultFailed;

    std::string name;
    int fd = -1;
    if (const int made = MakeTemporaryObject(state, name, fd); made != kResultOK)
        return made;

    auto fail = [&]
    {
        close(fd);
        shm_unlink(name.c_str());
        std::lock_guard<std::mutex> lock(state.mutex);
        state.temporaries.erase(name);
        return kResultFailed;
    };
    // The creation mode went through the umask; owner-only regardless of it.
    if (fchmod(fd, kBlockMode) != 0 || ftruncate(fd, off_t(size)) != 0)
        return fail();
    void* data = nullptr;
    if (size > 0)
    {
        // Reserve the memory now: a full /dev/shm is a clean failure here rather than SIGBUS on a write.
        if (fallocate(fd, 0, 0, off_t(size)) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
            return fail();
        data = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED)
            return fail();
    }
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0)
    {
        if (data != nullptr)
            munmap(data, size_t(size));
        return fail();
    }
    close(fd);
    outReference = boost::shared_ptr<WritableBinaryReference>(
        new WritableBlock(name, data, size, FileIdentity{info.st_dev, info.st_ino}));
    return kResultOK;
}

int PutCompletedBinaryData(const Guid& guid, const WritableBinaryReferencePtr& reference, bool /*copy*/)
{
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.initialized)
        return kResultNotInitialized;
    auto* block = dynamic_cast<WritableBlock*>(reference.get());
    if (block == nullptr || block->IsPublished())
        return kResultFailed;
    // Complete under a name nobody watches, then one rename: readers never see a partial block.
    if (!RenameWithoutReplacing(DirectoryPath(block->TemporaryName()), DirectoryPath(SharedMemoryName(guid))))
        return kResultFailed;
    block->MarkPublished();
    state.temporaries.erase(block->TemporaryName());
    state.published[guid] = block->Identity();
    return kResultOK;
}

int PublishBinaryBytes(const Guid& guid, const BytePiece* pieces, size_t count)
{
    State& state = GetState();
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i)
    {
        if (pieces[i].size > uint64_t(std::numeric_limits<off_t>::max()) - total ||
            (pieces[i].size > 0 && pieces[i].data == nullptr))
            return kResultFailed;
        total += pieces[i].size;
    }
    std::string name;
    int fd = -1;
    if (const int made = MakeTemporaryObject(state, name, fd); made != kResultOK)
        return made;
    auto fail = [&](int result)
    {
        if (fd >= 0)
            close(fd);
        shm_unlink(name.c_str());
        std::lock_guard<std::mutex> lock(state.mutex);
        state.temporaries.erase(name);
        return result;
    };
    if (fchmod(fd, kBlockMode) != 0)
        return fail(kResultFailed);
    // Written, not mapped: the pages are filled once and never cleared first, and this process maps nothing
    // it would have to unmap. A short write (a full /dev/shm) is a failure, never a shorter block.
    uint64_t offset = 0;
    for (size_t i = 0; i < count; ++i)
    {
        uint64_t done = 0;
        while (done < pieces[i].size)
        {
            const size_t chunk = size_t(std::min<uint64_t>(pieces[i].size - done, uint64_t(1) << 30));
            const ssize_t wrote = pwrite(fd, pieces[i].data + done, chunk, off_t(offset + done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                return fail(kResultFailed);
            done += uint64_t(wrote);
        }
        offset += pieces[i].size;
    }
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0 || uint64_t(info.st_size) != total)
        return fail(kResultFailed);
    close(fd);
    fd = -1;
    std::lock_guard<std::mutex> lock(state.mutex);
    // Shut down meanwhile: the object was removed with the other temporaries and is not named now.
    if (!state.initialized || state.temporaries.erase(name) == 0)
    {
        shm_unlink(name.c_str());
        return kResultNotInitialized;
    }
    if (!RenameWithoutReplacing(DirectoryPath(name), DirectoryPath(SharedMemoryName(guid))))
    {
        shm_unlink(name.c_str());
        return kResultFailed;
    }
    state.published[guid] = FileIdentity{info.st_dev, info.st_ino};
    return kResultOK;
}

MappedAudioData::MappedAudioData(uint32_t channelCount) : mChannelCount(channelCount) {}

int MappedAudioData::Init(const BinaryReferencePtr& reference)
{
    mChannels.clear();
    mSamplesPerChannel = 0;
    mReference.reset();
    if (!reference || mChannelCount == 0)
        return kResultFailed;
    const uint64_t planeBytes = reference->GetSize() / mChannelCount;
    if (planeBytes * mChannelCount != reference->GetSize() || planeBytes % sizeof(float) != 0)
        return kResultFailed;
    mReference = reference;
    mSamplesPerChannel = planeBytes / sizeof(float);
    // The mapping starts on a page; every plane starts on a whole float.
    const uint8_t* base = reference->GetData();
    for (uint32_t channel = 0; channel < mChannelCount; ++channel)
        mChannels.push_back(base == nullptr ? nullptr
                                            : reinterpret_cast<const float*>(base + channel * planeBytes));
    return kResultOK;
}

std::string SharedMemoryName(const Guid& guid)
{
    return std::string("/") + kBlockPrefix + guid.AsUTF8String();
}
} // namespace processcoordination
