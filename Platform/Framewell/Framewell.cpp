// Video frames. A frame's data lives in private memory (for frames to be published, memory used again from
// frame to frame); publishing writes the header and the data into a new block and names it, on the caller's
// thread or on one of the publishing threads, in turn. Sound blocks are made ahead by a pool.
#include "Framewell/Framewell.h"

#include "Loomcraft/PixelFormats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace FW
{
namespace
{
using tarncore::utility::Guid;
using tarnmediatypes::PixelAspectRatio;
using tarnmediatypes::PixelFormat;

std::atomic<bool> gPublishable{false};

constexpr uint32_t FourCC(const char (&t)[5])
{
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) |
           (uint32_t(uint8_t(t[2])) << 8) | uint32_t(uint8_t(t[3]));
}

void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void PutLE64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t GetLE64(const uint8_t* p)
{
    return uint64_t(GetLE32(p)) | (uint64_t(GetLE32(p + 4)) << 32);
}

// Fault the block's pages in at once rather than one write at a time on the hot path.
void Prefault(uint8_t* data, uint64_t size)
{
    if (!data || size == 0)
        return;
    const uintptr_t page = 4096;
    uint8_t* start = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(data) & ~(page - 1));
#ifdef MADV_POPULATE_WRITE
    if (madvise(start, size_t(data + size - start), MADV_POPULATE_WRITE) == 0)
        return;
#endif
    for (uint64_t offset = 0; offset < size; offset += page)
        data[offset] = 0;
}

// Sound blocks made ahead of time on threads of their own, so that making a block of a size in use costs no
// page faults and no system calls on the caller's thread; unmapping one is done there too. Only sizes worth
// it are kept, a few of each of the two sizes asked for last, and a size nobody has asked for during kIdle
// gives its memory back. (Frames are published from memory used again instead: see ReusedMemory.)
class BlockPool
{
public:
    static BlockPool& Get()
    {
        static BlockPool* pool = new BlockPool; // never destroyed: its thread may outlive static destruction
        return *pool;
    }

    processcoordination::WritableBinaryReferencePtr Take(uint64_t size)
    {
        if (size < kSmallest)
            return Make(size);
        {
            std::unique_lock<std::mutex> lock(mMutex);
            const auto now = std::chrono::steady_clock::now();
            // Only a size asked for again lately is made ahead: samples passed through, of a new size each
            // time, would have blocks made that nobody takes.
            const bool again = std::find(std::begin(mAsked), std::end(mAsked), size) != std::end(mAsked);
            std::rotate(std::begin(mAsked), std::end(mAsked) - 1, std::end(mAsked));
            mAsked[0] = size;
            if (again && mWanted[0].size != size)
            {
                mWanted[1] = mWanted[0];
                mWanted[0] = {size, now};
            }
            for (Wanted& wanted : mWanted)
                if (wanted.size == size)
                    wanted.lastTake = now;
            if (mWorkers.empty())
                for (int i = 0; i < kWorkers; ++i)
                    mWorkers.emplace_back([this] { Fill(); });
            mWake.notify_one();
            // A block of this size being made is ready sooner than one begun here.
            const auto deadline = now + kWaitForMaking;
            for (;;)
            {
                auto& ready = mReady[size];
                if (!ready.empty())
                {
                    auto block = ready.front();
                    ready.pop_front();
                    mWake.notify_one();
                    return block;
                }
                const auto making = mMaking.find(size);
                if (making == mMaking.end() || making->second == 0 ||
                    mMade.wait_until(lock, deadline) == std::cv_status::timeout)
                    break;
            }
        }
        return Make(size);
    }

    // Unmapping a large block costs as much as making one: that is done on the pool's thread too.
    void Dispose(processcoordination::WritableBinaryReferencePtr block)
    {
        if (!block)
            return;
        std::lock_guard<std::mutex> lock(mMutex);
        if (mWorkers.empty())
            return; // no thread yet: the caller's reference goes here
        mDisposed.push_back(std::move(block));
        mWake.notify_one();
    }

    static processcoordination::WritableBinaryReferencePtr Make(uint64_t size)
    {
        processcoordination::WritableBinaryReferencePtr block;
        if (processcoordination::GetWritableBinaryData(size, block) != processcoordination::kResultOK ||
            !block || !block->GetWritableData())
            return {};
        Prefault(block->GetWritableData(), size);
        return block;
    }

private:
    static constexpr uint64_t kSmallest = 256 * 1024;
    // A client reading sound as fast as it is extracted takes a block every fraction of a millisecond; a
    // block takes a worker longer to make (more on a busy machine), so several are made at once and kept.
    static constexpr size_t kKept = 6;
    // How long a taker waits for a block already being made before it makes one itself.
    static constexpr std::chrono::milliseconds kWaitForMaking{20};
    // At most this much is kept ready of one size (but always one block of a size in use), and nothing of a
    // size not asked for during kIdle.
    static constexpr uint64_t kKeptBytes = 128 * 1024 * 1024;
    static constexpr std::chrono::seconds kIdle{2};
    static constexpr int kWorkers = 6;

    struct Wanted
    {
        uint64_t size = 0;
        std::chrono::steady_clock::time_point lastTake;
    };

    static size_t KeptFor(uint64_t size) { return size_t(std::clamp<uint64_t>(kKeptBytes / size, 1, kKept)); }

    bool IsWanted(uint64_t size) const { return size != 0 && (mWanted[0].size == size || mWanted[1].size == size); }

    void Fill()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;)
        {
            if (!mDisposed.empty())
            {
                // One at a time, so that the other threads unmap (or make) beside this one.
                auto gone = std::move(mDisposed.back());
                mDisposed.pop_back();
                if (!mDisposed.empty())
                    mWake.notify_one();
                lock.unlock();
                gone.reset();
                lock.lock();
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            for (Wanted& wanted : mWanted)
                if (wanted.size != 0 && now - wanted.lastTake >= kIdle)
                    wanted = Wanted();
            // Sizes no longer asked for give their memory back.
            for (auto it = mReady.begin(); it != mReady.end();)
                it = IsWanted(it->first) ? std::next(it) : mReady.erase(it);
            uint64_t size = 0;
            for (const Wanted& wanted : mWanted)
                if (wanted.size != 0 && mReady[wanted.size].size() + mMaking[wanted.size] < KeptFor(wanted.size))
                {
                    size = wanted.size;
                    break;
                }
            if (size == 0)
            {
                if (mWanted[0].size != 0 || mWanted[1].size != 0)
                    mWake.wait_for(lock, kIdle);
                else
                    mWake.wait(lock);
                continue;
            }
            ++mMaking[size];
            mWake.notify_one(); // there may be more to make or unmap than this thread's block
            lock.unlock();
            auto block = Make(size);
            lock.lock();
            if (--mMaking[size] == 0)
            {
                mMaking.erase(size);
                mMade.notify_all(); // whoever waits for one of these stops waiting
            }
            if (!block)
            {
                // No block to be had (no library, no memory): wait to be asked again.
                mWanted[0] = mWanted[1] = Wanted();
                continue;
            }
            if (IsWanted(size))
            {
                mReady[size].push_back(block);
                mMade.notify_all();
            }
        }
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mMade; // a block was made, or the making of a size ended
    std::vector<std::thread> mWorkers;
    std::map<uint64_t, size_t> mMaking; // blocks of each size being made
    Wanted mWanted[2];                 // the sizes made ahead, the last one asked for first
    uint64_t mAsked[4] = {0, 0, 0, 0}; // the sizes last asked for, the last one first
    std::map<uint64_t, std::deque<processcoordination::WritableBinaryReferencePtr>> mReady;
    std::vector<processcoordination::WritableBinaryReferencePtr> mDisposed;
};

// Memory of this process's own for the frames to be published, used again frame after frame. A frame is
// drawn into memory already in place and its bytes are written into a new shared object when published:
// fresh shared pages, made and mapped for every frame, cost several times more than writing the bytes.
// Memory here is always zero when it is not in use, as a fresh block is.
class ReusedMemory
{
public:
    static ReusedMemory& Get()
    {
        static ReusedMemory* memory = new ReusedMemory; // never destroyed, like the threads that give back
        return *memory;
    }

    // Sizes below this are plain heap memory.
    static constexpr uint64_t kSmallest = 256 * 1024;

    // The room kept for `size` bytes: sizes of a few percent apart (samples passed through) share one.
    static uint64_t RoomFor(uint64_t size)
    {
        uint64_t step = kSmallest;
        while (step * 16 < size)
            step *= 2;
        return (size + step - 1) / step * step;
    }

    // `room` bytes of zeros, or nullptr.
    uint8_t* Take(uint64_t room)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLastTake[room] = std::chrono::steady_clock::now();
            auto& kept = mKept[room];
            if (!kept.empty())
            {
                uint8_t* memory = kept.back();
                kept.pop_back();
                mKeptBytes -= room;
                return memory;
            }
        }
        void* memory =
            mmap(nullptr, size_t(room), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return nullptr;
        Prefault(static_cast<uint8_t*>(memory), room);
        return static_cast<uint8_t*>(memory);
    }

    // Takes back memory from Take whose first `used` bytes may have been written.
    void Give(uint8_t* memory, uint64_t room, uint64_t used)
    {
        if (!memory)
            return;
        std::memset(memory, 0, size_t(std::min(used, room)));
        std::unique_lock<std::mutex> lock(mMutex);
        auto& kept = mKept[room];
        if (kept.size() < kKept && mKeptBytes + room <= kKeptBytes)
        {
            kept.push_back(memory);
            mKeptBytes += room;
            return;
        }
        lock.unlock();
        munmap(memory, size_t(room));
    }

    // Memory of sizes nobody asked for lately is given back to the system (by the publishing threads, after
    // each publication and while they wait).
    void Trim()
    {
        std::vector<std::pair<uint8_t*, uint64_t>> gone;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const auto now = std::chrono::steady_clock::now();
            for (auto it = mKept.begin(); it != mKept.end();)
            {
                if (now - mLastTake[it->first] < kIdle)
                {
                    ++it;
                    continue;
                }
                for (uint8_t* old : it->second)
                    gone.emplace_back(old, it->first);
                mKeptBytes -= it->first * it->second.size();
                mLastTake.erase(it->first);
                it = mKept.erase(it);
            }
        }
        for (const auto& [memory, room] : gone)
            munmap(memory, size_t(room));
    }

private:
    // A client reading frames keeps a few in flight and the publishers write a few more.
    static constexpr size_t kKept = 8;
    static constexpr uint64_t kKeptBytes = 160 * 1024 * 1024;
    static constexpr std::chrono::seconds kIdle{2};

    std::mutex mMutex;
    std::map<uint64_t, std::vector<uint8_t*>> mKept;
    std::map<uint64_t, std::chrono::steady_clock::time_point> mLastTake;
    uint64_t mKeptBytes = 0;
};

// Publications made on threads of their own, whose completions run in the order they were handed over.
// Writing a large frame's bytes into a new object takes about as long as drawing the next frame, so a few
// threads write while the caller goes on.
class Publisher
{
public:
    static Publisher& Get()
    {
        static Publisher* publisher = new Publisher; // never destroyed: its threads may outlive statics
        return *publisher;
    }

    void Hand(std::function<int()> work, std::function<void(int)> done, uint64_t bytes)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mWorkers.empty())
            for (int i = 0; i < kWorkers; ++i)
                mWorkers.emplace_back([this] { Work(); });
        // Bounded: each waiting publication holds its frame's memory.
        mChanged.wait(
            lock,
            [&] { return mJobs.empty() || (mJobs.size() < kMostWaiting && mBytes + bytes <= kMostBytes); });
        const uint64_t number = mNextNumber++;
        mJobs.emplace(number, Job{std::move(work), std::move(done), bytes});
        mBytes += bytes;
        mWake.notify_one();
    }

    void WaitForAll()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mJobs.empty() && !mDelivering; });
    }

private:
    static constexpr int kWorkers = 3;
    static constexpr std::chrono::seconds kTrimEvery{1};
    static constexpr size_t kMostWaiting = 6;
    static constexpr uint64_t kMostBytes = 128 * 1024 * 1024;

    struct Job
    {
        std::function<int()> work;
        std::function<void(int)> done;
        uint64_t bytes = 0;
        bool started = false;
        bool finished = false;
        int result = 0;
    };

    void Work()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;)
        {
            auto job =
                std::find_if(mJobs.begin(), mJobs.end(), [](const auto& j) { return !j.second.started; });
            if (job == mJobs.end())
            {
                // While nothing is published, memory kept for frames nobody asks for any more goes back.
                if (mWake.wait_for(lock, kTrimEvery) == std::cv_status::timeout)
                {
                    lock.unlock();
                    ReusedMemory::Get().Trim();
                    lock.lock();
                }
                continue;
            }
            job->second.started = true;
            std::function<int()> work = std::move(job->second.work);
            lock.unlock();
            int result = kResultNotPublished;
            try
            {
                result = work();
            }
            catch (...)
            {
            }
            work = nullptr; // lets go of the frame (and its memory) here, off the caller's thread
            ReusedMemory::Get().Trim();
            lock.lock();
            job->second.finished = true;
            job->second.result = result;
            Deliver(lock);
        }
    }

    // Runs the completions that are due, in order, on one thread at a time.
    void Deliver(std::unique_lock<std::mutex>& lock)
    {
        if (mDelivering)
            return;
        mDelivering = true;
        while (!mJobs.empty() && mJobs.begin()->second.finished)
        {
            Job job = std::move(mJobs.begin()->second);
            mJobs.erase(mJobs.begin());
            mBytes -= job.bytes;
            lock.unlock();
            try
            {
                if (job.done)
                    job.done(job.result);
            }
            catch (...)
            {
            }
            job.done = nullptr;
            lock.lock();
        }
        mDelivering = false;
        mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mWake;    // a job was handed over
    std::condition_variable mChanged; // a job left, or delivering ended
    std::vector<std::thread> mWorkers;
    std::map<uint64_t, Job> mJobs; // handed over and not yet delivered, by the order they came in
    uint64_t mNextNumber = 0;
    uint64_t mBytes = 0;
    bool mDelivering = false;
};

class VideoFrame final : public LC::IVideoFrame,
                         public FrameBufferInterface,
                         public FrameRowBytesInterface,
                         public Plinth::RefCounted
{
public:
    VideoFrame(const PixelFormat& format, int32_t width, int32_t height, uint32_t rowBytes, uint64_t dataSize,
               const PixelAspectRatio& ratio, bool hasRows)
        : mFormat(format), mWidth(width), mHeight(height), mRowBytes(rowBytes), mDataSize(dataSize),
          mRatio(ratio), mHasRows(hasRows)
    {
    }
    ~VideoFrame() override
    {
        std::free(mPrivate);
        ReusedMemory::Get().Give(mReused, mRoom, mDataSize);
    }

    // Storage: memory used again from frame to frame (a frame to be published), private memory, or a block
    // taken from another process.
    bool AllocateReused()
    {
        if (mDataSize < ReusedMemory::kSmallest)
            return false;
        mRoom = ReusedMemory::RoomFor(mDataSize);
        mReused = ReusedMemory::Get().Take(mRoom);
        mData = mReused;
        return mReused != nullptr;
    }
    bool AllocatePrivate(bool clear)
    {
        const size_t bytes = size_t((mDataSize + 63) / 64 * 64);
        mPrivate = static_cast<uint8_t*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes));
        if (!mPrivate)
            return false;
        if (clear)
            std::memset(mPrivate, 0, bytes);
        mData = mPrivate;
        return true;
    }
    void Wrap(const processcoordination::BinaryReferencePtr& reference, uint8_t* data, const Guid& guid)
    {
        mTaken = reference;
        mData = data;
        mGuid = guid;
    }
    void WriteHeader(uint8_t* h) const
    {
        std::memset(h, 0, kVideoFrameBlockHeaderSize);
        std::memcpy(h, "FWVF", 4);
        PutLE32(h + 4, kVideoFrameBlockHeaderSize);
        PutLE32(h + 8, mFormat.fourcc);
        PutLE32(h + 12, mFormat.properties);
        PutLE32(h + 16, uint32_t(mWidth));
        PutLE32(h + 20, uint32_t(mHeight));
        PutLE32(h + 24, mHasRows ? mRowBytes : 0);
        PutLE32(h + 28, mRatio.GetNumerator());
        PutLE32(h + 32, mRatio.GetDenominator());
        PutLE64(h + 40, mDataSize);
    }

    // The header and the data written into a new block: every publication is a copy of its own.
    int Publish(const Guid& guid)
    {
        if (guid.IsNull())
            return kResultBadArgument;
        uint8_t header[kVideoFrameBlockHeaderSize];
        WriteHeader(header);
        const processcoordination::BytePiece pieces[] = {{header, kVideoFrameBlockHeaderSize},
                                                         {mData, mDataSize}};
        if (processcoordination::PublishBinaryBytes(guid, pieces, 2) != processcoordination::kResultOK)
            return kResultNotPublished;
        if (mGuid.IsNull())
            mGuid = guid;
        return kResultOK;
    }

    // Plinth::PlinthUnknown, for all three interfaces.
    void AddRef() override { AddRefImpl(); }
    void Release() override
    {
        if (ReleaseImpl())
            delete this;
    }
    Plinth::Result QueryInterface(const Plinth::InterfaceID& iid, void** out) override
    {
        if (!out)
            return Plinth::kResultNoInterface;
        *out = nullptr;
        if (iid == FrameBufferInterface::kIID)
            *out = static_cast<FrameBufferInterface*>(this);
        else if (iid == FrameRowBytesInterface::kIID && mHasRows)
            *out = static_cast<FrameRowBytesInterface*>(this);
        return *out ? 0 : Plinth::kResultNoInterface;
    }
    Plinth::PlinthUnknown* Self() override { return static_cast<LC::IVideoFrame*>(this); }

    // LC::IVideoFrame
    LC::FrameBounds GetBounds() const override { return {0, 0, mWidth, mHeight}; }
    uint64_t GetDataSize() const override { return mDataSize; }
    PixelAspectRatio GetPixelAspectRatio() const override { return mRatio; }
    void SetPixelAspectRatio(const PixelAspectRatio& ratio) override { mRatio = ratio; }
    PixelFormat GetPixelFormat() const override { return mFormat; }
    bool IsSharedBlock() const override { return mTaken != nullptr; }
    Guid GetGuid() const override { return mGuid; }
    PM_PixelFormat GetPMPixelFormat() const override { return BEPixelFormatToPMPixelFormat(mFormat); }

    // FrameBufferInterface
    uint8_t* GetBuffer() override { return mData; }
    uint32_t GetBufferSize() override { return uint32_t(mDataSize); }

    // FrameRowBytesInterface
    int32_t GetRowCount() override { return mHasRows ? mHeight : 0; }
    uint32_t GetRowBytes() override { return mHasRows ? mRowBytes : 0; }

private:
    PixelFormat mFormat;
    int32_t mWidth;
    int32_t mHeight;
    uint32_t mRowBytes;
    uint64_t mDataSize;
    PixelAspectRatio mRatio;
    bool mHasRows;
    uint8_t* mData = nullptr;
    uint8_t* mPrivate = nullptr;
    uint8_t* mReused = nullptr;
    uint64_t mRoom = 0;
    processcoordination::BinaryReferencePtr mTaken;
    Guid mGuid;
};

constexpr int32_t kMaxDimension = 1 << 15;

int Finish(VideoFrame* frame, VideoFrameRef& out, bool clear, bool privateMemory)
{
    // A frame to be published starts zeroed, whichever memory it is in.
    const bool toPublish = gPublishable && !privateMemory;
    const bool reused = toPublish && frame->AllocateReused();
    if (!reused && !frame->AllocatePrivate(clear || toPublish))
    {
        delete frame;
        return kResultNoMemory;
    }
    out = VideoFrameRef(frame);
    return kResultOK;
}
} // namespace

void SetCreatePublishableVideoFrames(bool publishable)
{
    gPublishable = publishable;
}

processcoordination::WritableBinaryReferencePtr TakeWritableBlock(uint64_t size)
{
    return BlockPool::Get().Take(size);
}

void LetGoOfBlock(processcoordination::WritableBinaryReferencePtr block)
{
    BlockPool::Get().Dispose(std::move(block));
}

bool GetCreatePublishableVideoFrames()
{
    return gPublishable;
}

int CreateVideoFrame(VideoFrameRef& outFrame, const PixelFormat& format, int32_t width, int32_t height,
                     const PixelAspectRatio& pixelAspectRatio, bool clearPixels, bool privateMemory)
{
    outFrame = VideoFrameRef();
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension)
        return kResultBadArgument;
    // A DV format is one whole DV frame; a pixel format is rows at its minimum stride.
    const uint32_t dvBytes = tarnmediatypes::GetDVFrameByteSize(format);
    if (dvBytes)
        return Finish(new (std::nothrow)
                          VideoFrame(format, width, height, 0, dvBytes, pixelAspectRatio, false),
                      outFrame, clearPixels, privateMemory);
    if (tarnmediatypes::IsPassThroughPixelFormat(format))
        return kResultBadArgument; // sized by its sample: CreateCustomVideoFrame
    const uint32_t rowBytes = tarnmediatypes::GetMinimumRowBytes(format, uint32_t(width));
    if (rowBytes == 0 || BEPixelFormatToPMPixelFormat(format) == kPMPixelFormat_Invalid)
        return kResultBadArgument;
    const uint64_t dataSize = uint64_t(rowBytes) * uint64_t(height);
    if (dataSize > 0xFFFFFFFFull - kVideoFrameBlockHeaderSize)
        return kResultBadArgument;
    VideoFrame* frame =
        new (std::nothrow) VideoFrame(format, width, height, rowBytes, dataSize, pixelAspectRatio, true);
    if (!frame)
        return kResultNoMemory;
    const int r = Finish(frame, outFrame, clearPixels, privateMemory);
    return r;
}

int CreateCustomVideoFrame(VideoFrameRef& outFrame, const PixelFormat& format, int32_t width, int32_t height,
                           uint32_t byteSize, const PixelAspectRatio& pixelAspectRatio)
{
    outFrame = VideoFrameRef();
    if (width < 0 || height < 0 || width > kMaxDimension || height > kMaxDimension ||
        uint64_t(byteSize) > 0xFFFFFFFFull - kVideoFrameBlockHeaderSize)
        return kResultBadArgument;
    VideoFrame* frame =
        new (std::nothrow) VideoFrame(format, width, height, 0, byteSize, pixelAspectRatio, false);
    if (!frame)
        return kResultNoMemory;
    return Finish(frame, outFrame, false, false);
}

void PublishVideoFrameInTurn(const VideoFrameRef& frame, const Guid& guid, std::function<void(int)> done)
{
    const uint64_t bytes = frame ? frame->GetDataSize() : 0;
    Publisher::Get().Hand([frame, guid] { return PublishVideoFrame(frame, guid); }, std::move(done), bytes);
}

void WaitForPublications()
{
    Publisher::Get().WaitForAll();
}

int PublishVideoFrame(const VideoFrameRef& frame, const Guid& guid)
{
    if (!frame)
        return kResultBadArgument;
    // Only our own frames are published; their other interfaces lead back to the object.
    auto* ours = dynamic_cast<VideoFrame*>(frame.Get());
    if (!ours)
        return kResultBadArgument;
    return ours->Publish(guid);
}

int WrapVideoFrameAroundBinaryReference(const processcoordination::BinaryReferencePtr& reference,
                                        const Guid& guid, VideoFrameRef& outFrame)
{
    outFrame = VideoFrameRef();
    if (!reference || reference->GetSize() < kVideoFrameBlockHeaderSize || !reference->GetData())
        return kResultBadBlock;
    const uint8_t* h = reference->GetData();
    if (std::memcmp(h, "FWVF", 4) != 0 || GetLE32(h + 4) != kVideoFrameBlockHeaderSize)
        return kResultBadBlock;
    const PixelFormat format{GetLE32(h + 8), GetLE32(h + 12)};
    const int32_t width = int32_t(GetLE32(h + 16));
    const int32_t height = int32_t(GetLE32(h + 20));
    const uint32_t rowBytes = GetLE32(h + 24);
    const PixelAspectRatio ratio{GetLE32(h + 28), GetLE32(h + 32)};
    const uint64_t dataSize = GetLE64(h + 40);
    if (width < 0 || height < 0 || width > kMaxDimension || height > kMaxDimension ||
        dataSize > reference->GetSize() - kVideoFrameBlockHeaderSize || dataSize > 0xFFFFFFFFull)
        return kResultBadBlock;
    bool hasRows = false;
    if (rowBytes != 0)
    {
        // Pixel rows must fit the data, and be as long as the format's rows are.
        const uint32_t minimum = tarnmediatypes::GetMinimumRowBytes(format, uint32_t(width));
        if (minimum == 0 || rowBytes < minimum || uint64_t(rowBytes) * uint64_t(height) > dataSize)
            return kResultBadBlock;
        hasRows = true;
    }
    else if (tarnmediatypes::GetMinimumRowBytes(format, uint32_t(width)) != 0 && dataSize != 0)
        return kResultBadBlock; // pixels without a stride cannot be read safely
    VideoFrame* frame =
        new (std::nothrow) VideoFrame(format, width, height, rowBytes, dataSize, ratio, hasRows);
    if (!frame)
        return kResultNoMemory;
    // The block is mapped copy-on-write for its taker, so writing through the frame is safe.
    frame->Wrap(reference, const_cast<uint8_t*>(h) + kVideoFrameBlockHeaderSize, guid);
    outFrame = VideoFrameRef(frame);
    return kResultOK;
}

// The pairs of formats that have both names.
namespace
{
struct FormatPair
{
    PM_PixelFormat pm;
    PixelFormat be;
};
PixelFormat BottomUp(PixelFormat f)
{
    f.properties &= ~tarnmediatypes::kPixelFormatProperties_RowOrderMask;
    return f;
}
const std::vector<FormatPair>& Pairs()
{
    using namespace tarnmediatypes;
    static const std::vector<FormatPair> pairs = {
        {kPMPixelFormat_BGRA_8u, kPixelFormat_BGRA_4444_8u},
        {kPMPixelFormat_BGRA_8u_BottomUp, BottomUp(kPixelFormat_BGRA_4444_8u)},
        {kPMPixelFormat_ARGB_8u, kPixelFormat_ARGB_4444_8u},
        {kPMPixelFormat_ARGB_8u_BottomUp, BottomUp(kPixelFormat_ARGB_4444_8u)},
        {kPMPixelFormat_ARGB_15u, kPixelFormat_ARGB_4444_15u},
        {kPMPixelFormat_ARGB_15u_BottomUp, BottomUp(kPixelFormat_ARGB_4444_15u)},
        {kPMPixelFormat_PRGB_15u, kPixelFormat_PRGB_4444_15u},
        {kPMPixelFormat_PRGB_15u_BottomUp, BottomUp(kPixelFormat_PRGB_4444_15u)},
        {kPMPixelFormat_ARGB_16u, LC::kPixelFormat_ARGB_4444_16u},
        {kPMPixelFormat_ARGB_16u_BottomUp, BottomUp(LC::kPixelFormat_ARGB_4444_16u)},
        {kPMPixelFormat_UYVY_8u_601, kPixelFormat_UYVY_422_8u},
        {kPMPixelFormat_UYVY_8u_709, kPixelFormat_UYVY_422_8u_709},
        {kPMPixelFormat_YUYV_8u_601, kPixelFormat_YUYV_422_8u},
        {kPMPixelFormat_YUYV_8u_709, kPixelFormat_YUYV_422_8u_709},
        {kPMPixelFormat_V210_601, kPixelFormat_V210_422_10u},
        {kPMPixelFormat_V210_709, kPixelFormat_V210_422_10u_709},
    };
    return pairs;
}
} // namespace

PixelFormat PMPixelFormatToBEPixelFormat(PM_PixelFormat format)
{
    using namespace tarnmediatypes;
    for (const auto& p : Pairs())
        if (p.pm == format)
            return p.be;
    if ((format >> 24) == 0)
    {
        // Y'CbCr enumerators whose matrix is not known are read as BT.601, like QuickTime's codes.
        const PM_PixelFormat known = format & ~(3u << 9);
        if (((format >> 9) & 3u) == 2u)
            return PMPixelFormatToBEPixelFormat(known);
        return PixelFormat{0, 0};
    }
    // Four-character codes: QuickTime's layouts, DV frames, and encoded samples under their own code.
    switch (format)
    {
    case FourCC("2vuy"):
        return kPixelFormat_UYVY_422_8u;
    case FourCC("yuvs"):
        return kPixelFormat_YUYV_422_8u;
    case FourCC("v210"):
        return kPixelFormat_V210_422_10u;
    default:
        break;
    }
    if (PM_CanonicalPixelFormat(format) != kPMPixelFormat_Invalid)
        return PixelFormat{0, 0}; // a layout with no media-types name ('b64a')
    for (const auto& named : GetNamedPixelFormats())
        if (named.format.fourcc == format && GetDVFrameByteSize(named.format) != 0)
            return named.format;
    return PixelFormat{format, kPixelFormatProperties_Encoded};
}

PM_PixelFormat BEPixelFormatToPMPixelFormat(const PixelFormat& format)
{
    using namespace tarnmediatypes;
    for (const auto& p : Pairs())
        if (p.be == format)
            return p.pm;
    const uint32_t model =
        (format.properties & kPixelFormatProperties_ModelMask) >> kPixelFormatProperties_ModelShift;
    if (model == kColourModel_Encoded || IsPassThroughPixelFormat(format) || GetDVFrameByteSize(format) != 0)
        return format.fourcc; // an encoded sample keeps its code
    // Same layout, other words: match the code, read the row order or the matrix from the properties.
    const bool bottomUp = IsBottomUpPixelFormat(format.properties);
    const uint32_t matrix =
        (format.properties & kPixelFormatProperties_MatrixMask) >> kPixelFormatProperties_MatrixShift;
    const uint32_t matrixBits = matrix == kColourMatrix_BT601 ? 0u : matrix == kColourMatrix_BT709 ? 1u : 2u;
    switch (format.fourcc)
    {
    case FourCC("BGRA"):
        return bottomUp ? kPMPixelFormat_BGRA_8u_BottomUp : kPMPixelFormat_BGRA_8u;
    case FourCC("ARGB"):
        return bottomUp ? kPMPixelFormat_ARGB_8u_BottomUp : kPMPixelFormat_ARGB_8u;
    case FourCC("AR15"):
        return bottomUp ? kPMPixelFormat_ARGB_15u_BottomUp : kPMPixelFormat_ARGB_15u;
    case FourCC("PR15"):
        return bottomUp ? kPMPixelFormat_PRGB_15u_BottomUp : kPMPixelFormat_PRGB_15u;
    case FourCC("AR16"):
        return bottomUp ? kPMPixelFormat_ARGB_16u_BottomUp : kPMPixelFormat_ARGB_16u;
    case FourCC("UYVY"):
    case FourCC("2vuy"):
        return kPMPixelFormat_UYVY_8u_601 | (matrixBits << 9);
    case FourCC("YUYV"):
    case FourCC("yuvs"):
        return kPMPixelFormat_YUYV_8u_601 | (matrixBits << 9);
    case FourCC("v210"):
        return kPMPixelFormat_V210_601 | (matrixBits << 9);
    default:
        return kPMPixelFormat_Invalid;
    }
}
} // namespace FW
