// Handles are a master pointer inside a block record the layer keeps; a handle is only ever used when it
// is in the live set, so a stale or foreign handle is an error, not a crash.
#include "QuickTime/MacMemory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace
{
// Implements the Memory Manager calls on top of malloc, with two registries behind one mutex: the
// live handles, and the live pointers with their sizes. Creation allocates first and registers
// last; disposal unregisters under the lock and frees afterwards, so a repeated dispose finds no
// entry and just records an error. Outcomes go into a per-thread code that MemError returns and
// later calls overwrite.
struct HandleBlock
{
    Ptr master = nullptr; // first member: the handle is its address
    Size size = 0;
};

// Guards both registries and is not recursive, so code holding it must not call NewHandle,
// GetHandleSize or another function that locks it.
std::mutex gMutex;
std::unordered_set<Handle> gHandles;
std::unordered_map<Ptr, Size> gPointers;
thread_local OSErr gMemError = noErr;

// Refuses sizes a 32-bit Memory Manager could never give.
constexpr Size kMaxBlock = Size(0x7fffffff);

// The caller must hold gMutex. Membership is tested on the address alone, so an unknown handle is
// never dereferenced.
HandleBlock* BlockOf(Handle h)
{
    if (!h || gHandles.count(h) == 0)
        return nullptr;
    return reinterpret_cast<HandleBlock*>(h);
}

Handle MakeHandle(Size byteCount, bool clear)
{
    // Tested before the cast to size_t: a byteCount of -1 would convert to the largest value, and
    // the added 1 would wrap it to 0.
    if (byteCount < 0 || byteCount > kMaxBlock)
    {
        gMemError = memFullErr;
        return nullptr;
    }
    auto* block = new (std::nothrow) HandleBlock();
    if (!block)
    {
        gMemError = memFullErr;
        return nullptr;
    }
    // A zero-size handle still gets a master pointer to a real (empty) block, so *h is never garbage.
    block->master =
        static_cast<Ptr>(clear ? std::calloc(size_t(byteCount) + 1, 1) : std::malloc(size_t(byteCount) + 1));
    if (!block->master)
    {
        delete block;
        gMemError = memFullErr;
        return nullptr;
    }
    block->size = byteCount;
    Handle h = &block->master;
    std::lock_guard<std::mutex> lock(gMutex);
    gHandles.insert(h);
    gMemError = noErr;
    return h;
}

Ptr MakePtr(Size byteCount, bool clear)
{
    if (byteCount < 0 || byteCount > kMaxBlock)
    {
        gMemError = memFullErr;
        return nullptr;
    }
    // The spare byte makes a zero-size request a real allocation with its own address; the
    // recorded size stays 0.
    Ptr p =
        static_cast<Ptr>(clear ? std::calloc(size_t(byteCount) + 1, 1) : std::malloc(size_t(byteCount) + 1));
    if (!p)
    {
        gMemError = memFullErr;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    gPointers[p] = byteCount;
    gMemError = noErr;
    return p;
}
} // namespace

Handle NewHandle(Size byteCount)
{
    return MakeHandle(byteCount, false);
}
Handle NewHandleClear(Size byteCount)
{
    return MakeHandle(byteCount, true);
}

void DisposeHandle(Handle h)
{
    HandleBlock* block;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        block = BlockOf(h);
        if (!block)
        {
            gMemError = h ? memWZErr : nilHandleErr;
            return;
        }
        // Lookup and erase share one lock, so of two threads disposing the same handle only one
        // goes on to free it.
        gHandles.erase(h);
    }
    std::free(block->master);
    delete block;
    gMemError = noErr;
}

Size GetHandleSize(Handle h)
{
    std::lock_guard<std::mutex> lock(gMutex);
    HandleBlock* block = BlockOf(h);
    if (!block)
    {
        gMemError = h ? memWZErr : nilHandleErr;
        return 0;
    }
    gMemError = noErr;
    return block->size;
}

void SetHandleSize(Handle h, Size newSize)
{
    std::lock_guard<std::mutex> lock(gMutex);
    HandleBlock* block = BlockOf(h);
    if (!block)
    {
        gMemError = h ? memWZErr : nilHandleErr;
        return;
    }
    if (newSize < 0 || newSize > kMaxBlock)
    {
        gMemError = memFullErr;
        return;
    }
    // realloc may move the data: the handle stays valid, but a pointer copied from *h earlier does
    // not.
    auto* grown = static_cast<Ptr>(std::realloc(block->master, size_t(newSize) + 1));
    if (!grown)
    {
        gMemError = memFullErr; // the handle keeps its old size and contents
        return;
    }
    // Growth is zeroed even for handles from NewHandle: going from 10 to 16 bytes clears bytes 10
    // to 15.
    if (newSize > block->size)
        std::memset(grown + block->size, 0, size_t(newSize - block->size));
    block->master = grown;
    block->size = newSize;
    gMemError = noErr;
}

OSErr PtrToHand(const void* srcPtr, Handle* dstHndl, Size size)
{
    // A null source is accepted when size is 0 and gives an empty handle.
    if (!dstHndl || size < 0 || (!srcPtr && size > 0))
        return gMemError = paramErr;
    Handle h = NewHandle(size);
    if (!h)
    {
        *dstHndl = nullptr;
        return gMemError;
    }
    if (size > 0)
        std::memcpy(*h, srcPtr, size_t(size));
    *dstHndl = h;
    return gMemError = noErr;
}

OSErr HandToHand(Handle* theHndl)
{
    if (!theHndl)
        return gMemError = paramErr;
    Size size = GetHandleSize(*theHndl);
    // A size of 0 can mean an empty handle or a failure, so the error code decides.
    if (gMemError != noErr)
        return gMemError;
    // The original handle stays live; the caller's variable is overwritten with the copy, so
    // whoever needs to dispose the original must have kept it.
    Handle copy = NewHandle(size);
    if (!copy)
        return gMemError;
    if (size > 0)
        std::memcpy(*copy, **theHndl, size_t(size));
    *theHndl = copy;
    return gMemError = noErr;
}

void HLock(Handle h)
{
    (void)GetHandleSize(h);
}
void HUnlock(Handle h)
{
    (void)GetHandleSize(h);
}

Ptr NewPtr(Size byteCount)
{
    return MakePtr(byteCount, false);
}
Ptr NewPtrClear(Size byteCount)
{
    return MakePtr(byteCount, true);
}

void DisposePtr(Ptr p)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        auto it = gPointers.find(p);
        if (it == gPointers.end())
        {
            gMemError = p ? memWZErr : nilHandleErr;
            return;
        }
        gPointers.erase(it);
    }
    std::free(p);
    gMemError = noErr;
}

Size GetPtrSize(Ptr p)
{
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gPointers.find(p);
    if (it == gPointers.end())
    {
        gMemError = p ? memWZErr : nilHandleErr;
        return 0;
    }
    gMemError = noErr;
    return it->second;
}

void BlockMove(const void* srcPtr, void* destPtr, Size byteCount)
{
    // memmove allows the ranges to overlap. A null pointer or a count of 0 or less copies nothing
    // and still reports noErr.
    if (byteCount > 0 && srcPtr && destPtr)
        std::memmove(destPtr, srcPtr, size_t(byteCount));
    gMemError = noErr;
}

void BlockMoveData(const void* srcPtr, void* destPtr, Size byteCount)
{
    BlockMove(srcPtr, destPtr, byteCount);
}

// Reading the code does not reset it.
OSErr MemError()
{
    return gMemError;
}
