#pragma once
// Shared blocks between processes, named by Guid. A block published under G is the POSIX shared-memory
// object "/tether-" + G's 36-character lower-case text, mode 0600, published atomically by rename. A
// consumer that takes a block unlinks its name: a block is taken once.
#include "tarncore/Guid.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace processcoordination
{
// A published block, mapped into this process. A block of 0 bytes has no data pointer (nullptr).
class BinaryReference
{
public:
    virtual ~BinaryReference() = default;
    virtual uint64_t GetSize() const = 0;
    virtual const uint8_t* GetData() const = 0;
    // True once a read of the block failed because its publisher shrank it after it was taken: the block
    // then reads as zeros from the first failed read on, and whatever was made from it must be refused.
    virtual bool AccessFailed() const { return false; }
};

// A block being written by this process before it is published. Destroyed unpublished, it is removed.
class WritableBinaryReference
{
public:
    virtual ~WritableBinaryReference() = default;
    virtual uint64_t GetSize() const = 0;
    // nullptr for a block of 0 bytes and after ReleaseWritableData.
    virtual uint8_t* GetWritableData() = 0;
    // Gives the pointer back: the writer is done with it.
    virtual void ReleaseWritableData() = 0;
};

using BinaryReferencePtr = boost::shared_ptr<BinaryReference>;
using WritableBinaryReferencePtr = boost::shared_ptr<WritableBinaryReference>;
// (block Guid, the block, result: 0 when the block was taken)
using ArrivalCallback = boost::function<void(const tarncore::utility::Guid&, BinaryReferencePtr, int)>;
// Runs once the block has been handed over: after the callback, or before a call that gave it at once
// returns.
using CompletionFunction = boost::function<void()>;

constexpr int kResultOK = 0;
constexpr int kResultRegistered = 1; // not published yet; the callback will run once when it is
constexpr int kResultNotInitialized = -1;
constexpr int kResultFailed = -2;

// An audio block seen as channel planes: channel after channel, each the same number of 32-bit float samples.
class MappedAudioData
{
public:
    explicit MappedAudioData(uint32_t channelCount);
    // kResultOK, or kResultFailed (nothing mapped) for an empty reference, no channels, or a block whose size
    // is not a whole number of float samples per channel.
    int Init(const BinaryReferencePtr& reference);
    // One pointer per channel; empty until Init succeeded. Valid while this object lives.
    const std::vector<const float*>& GetAudioDataBuffer() const { return mChannels; }
    uint64_t GetSamplesPerChannel() const { return mSamplesPerChannel; }
    bool AccessFailed() const { return mReference && mReference->AccessFailed(); }

private:
    uint32_t mChannelCount;
    uint64_t mSamplesPerChannel = 0;
    BinaryReferencePtr mReference;
    std::vector<const float*> mChannels;
};

// The largest block this process takes (bytes): a larger one is refused as one that cannot be read.
constexpr uint64_t kMaxTakenBlockSize = uint64_t(1) << 30;
// How many taken blocks may be mapped at once; a block beyond them is refused until one is let go.
constexpr size_t kMaxTakenBlocks = 8192;

// Starts the library's watcher thread, removes the unpublished blocks of processes that no longer run
// (their names carry the process id) and guards reads of taken blocks against their publishers shrinking
// them. Returns false (and stays uninitialised) when blocks cannot be watched.
bool InitializeClient();
// Unlinks every block this process published that nobody took and every unpublished block, drops every
// registration and stops the watcher thread.
void UninitializeClient();

// When the block exists it is taken now: returns 0 with outReference set. Otherwise registers the callback,
// which runs exactly once on the library's own thread when the block is published, and returns
// kResultRegistered. A registration can be dropped with CancelNotification; a newer one for the same Guid
// replaces it. kResultFailed: the block is there but cannot be read (not a plain shared-memory object, a
// symbolic link, larger than kMaxTakenBlockSize), or there is no callback to register. Never blocks.
int GetBinaryDataOrRegisterNotification(const tarncore::utility::Guid& guid, ArrivalCallback callback,
                                        BinaryReferencePtr& outReference, CompletionFunction completion);
// Drops a registration; after it returns the callback for that Guid will not run (a callback already running
// on another thread is waited for; called from inside that callback it returns at once).
void CancelNotification(const tarncore::utility::Guid& guid);

int GetWritableBinaryData(uint64_t size, WritableBinaryReferencePtr& outReference);
// Publishes a written block under the Guid (atomically). `copy` is accepted for callers' sake; the block is
// always published in place. kResultFailed: a block with that Guid is already there (it is kept), the
// reference was already published or is not one of ours.
int PutCompletedBinaryData(const tarncore::utility::Guid& guid, const WritableBinaryReferencePtr& reference,
                           bool copy);

// Bytes to write into a block, one piece of it.
struct BytePiece
{
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};
// Publishes a block made of the pieces, one after another, under the Guid: the bytes are written into a new
// object (never mapped here) that is then named at once, as PutCompletedBinaryData names one. Safe to call
// from any thread. kResultNotInitialized, or kResultFailed: the object could not be made or written (no
// room), or a block with that Guid is already there (it is kept).
int PublishBinaryBytes(const tarncore::utility::Guid& guid, const BytePiece* pieces, size_t count);

// The shared-memory name of a Guid's block ("/tether-<guid>").
std::string SharedMemoryName(const tarncore::utility::Guid& guid);
} // namespace processcoordination
