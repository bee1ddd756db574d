#pragma once
// Shared blocks between processes, named by Guid. A block published under G is the POSIX shared-memory
// object "/tether-" + G's 36-character lower-case text, mode 0600, published atomically by rename. A
// consumer that takes a block unlinks its name: a block is taken once.
#include "tarncore/Guid.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>

namespace processcoordination
{
// A published block, mapped into this process.
class BinaryReference
{
public:
    virtual ~BinaryReference() = default;
    virtual uint64_t GetSize() const = 0;
    virtual const uint8_t* GetData() const = 0;
};

// A block being written by this process before it is published.
class WritableBinaryReference
{
public:
    virtual ~WritableBinaryReference() = default;
    virtual uint64_t GetSize() const = 0;
    virtual uint8_t* GetWritableData() = 0;
    // Gives the pointer back: the writer is done with it.
    virtual void ReleaseWritableData() = 0;
};

using BinaryReferencePtr = boost::shared_ptr<BinaryReference>;
using WritableBinaryReferencePtr = boost::shared_ptr<WritableBinaryReference>;
// (block Guid, the block, result: 0 when the block was taken)
using ArrivalCallback = boost::function<void(const tarncore::utility::Guid&, BinaryReferencePtr, int)>;
using CompletionFunction = boost::function<void()>;

constexpr int kResultOK = 0;
constexpr int kResultRegistered = 1;   // not published yet; the callback will run once when it is
constexpr int kResultNotInitialized = -1;
constexpr int kResultFailed = -2;

bool InitializeClient();
// Unlinks every block this process published that nobody took, and drops every registration.
void UninitializeClient();

// When the block exists it is taken now: returns 0 with outReference set. Otherwise registers the callback,
// which runs exactly once on the library's own thread when the block is published, and returns
// kResultRegistered. A registration can be dropped with CancelNotification.
int GetBinaryDataOrRegisterNotification(const tarncore::utility::Guid& guid, ArrivalCallback callback,
                                        BinaryReferencePtr& outReference, CompletionFunction completion);
// Drops a registration; after it returns the callback for that Guid will not run.
void CancelNotification(const tarncore::utility::Guid& guid);

int GetWritableBinaryData(uint64_t size, WritableBinaryReferencePtr& outReference);
// Publishes a written block under the Guid (atomically). `copy` is accepted for callers' sake; the block is
// always published in place.
int PutCompletedBinaryData(const tarncore::utility::Guid& guid, const WritableBinaryReferencePtr& reference,
                           bool copy);

// The shared-memory name of a Guid's block ("/tether-<guid>").
std::string SharedMemoryName(const tarncore::utility::Guid& guid);
} // namespace processcoordination
