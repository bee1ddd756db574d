// Offscreen worlds: a pixel buffer of one of the pixel formats this layer can draw movies into.
#include "Rendering/OffscreenWorldRecord.h"

#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

namespace
{
// Guards both gWorlds and gLastSerial; hold it for every access to either.
std::mutex gMutex;
std::unordered_set<const GWorldRecord*> gWorlds;
uint64_t gLastSerial = 0;

// Bytes per row for the formats a world can have; 0 for any other format.
long RowBytesFor(OSType format, long width)
{
    switch (format)
    {
    case k24RGBPixelFormat:
        return width * 3;
    case k32ARGBPixelFormat:
    case k32BGRAPixelFormat:
        return width * 4;
    case k2vuyPixelFormat:
    case kYUVSPixelFormat:
        // Two pixels share four bytes, so an odd width rounds up to a whole pair: width 5 gives 3
        // pairs, 12 bytes.
        return ((width + 1) / 2) * 4;
    case k10BitYUV422PixelFormat:
        // A partly filled group still takes its full 128 bytes: width 50 gives 2 groups, 256
        // bytes.
        return ((width + 47) / 48) * 128; // 48 pixels in every 128 bytes
    case k64ARGBPixelFormat:
    case k64HostARGBPixelFormat:
        return width * 8;
    default:
        return 0;
    }
}
} // namespace

bool QTLayer::IsLiveWorld(const GWorldRecord* world)
{
    std::lock_guard<std::mutex> lock(gMutex);
    // The pointer is only compared, not dereferenced, so one to a disposed world may be passed. A
    // later world can reuse that address and answer true; its serial tells the two apart.
    return world && gWorlds.count(world) != 0;
}

namespace
{
// A world of `pixelFormat` over `base` (its own zeroed pixels when null) with rows `rowBytes` apart.
OSErr MakeWorld(GWorldPtr* offscreenGWorld, OSType pixelFormat, const Rect* boundsRect, void* base,
                long rowBytes)
{
    if (!offscreenGWorld)
        return paramErr;
    *offscreenGWorld = nullptr;
    if (!boundsRect)
        return paramErr;
    const long width = long(boundsRect->right) - boundsRect->left;
    const long height = long(boundsRect->bottom) - boundsRect->top;
    const long minimum = RowBytesFor(pixelFormat, width);
    // An unsupported format is rejected here too, since its minimum is 0.
    if (width <= 0 || height <= 0 || minimum <= 0)
        return paramErr;
    // The caller's rowBytes counts only with the caller's pixels, where it may exceed the minimum
    // to allow padded rows.
    if (!base)
        rowBytes = minimum;
    else if (rowBytes < minimum)
        return paramErr;
    auto* world = new (std::nothrow) GWorldRecord;
    if (!world)
        return memFullErr;
    world->pixelFormat = pixelFormat;
    world->bounds = *boundsRect;
    world->rowBytes = rowBytes;
    world->pixMap = reinterpret_cast<PixMap*>(world);
    if (base)
        world->base = static_cast<uint8_t*>(base);
    else
    {
        try
        {
            world->pixels.assign(size_t(rowBytes) * size_t(height), 0);
        }
        catch (const std::bad_alloc&)
        {
            delete world;
            return memFullErr;
        }
        // base points into the vector's storage, so resizing pixels later would leave it dangling.
        world->base = world->pixels.data();
    }
    std::lock_guard<std::mutex> lock(gMutex);
    // Registration comes last, so the failure returns above have nothing to undo. Serials start at
    // 1, leaving 0 for a record not yet registered.
    world->serial = ++gLastSerial;
    gWorlds.insert(world);
    *offscreenGWorld = world;
    return noErr;
}
} // namespace

OSErr QTNewGWorld(GWorldPtr* offscreenGWorld, OSType pixelFormat, const Rect* boundsRect, CTabHandle,
                  GDHandle, GWorldFlags)
{
    return MakeWorld(offscreenGWorld, pixelFormat, boundsRect, nullptr, 0);
}

OSErr QTNewGWorldFromPtr(GWorldPtr* offscreenGWorld, OSType pixelFormat, const Rect* boundsRect, CTabHandle,
                         GDHandle, GWorldFlags, void* baseAddr, long rowBytes)
{
    // MakeWorld takes a null base as a request to allocate, so null must be refused before the
    // call.
    if (!baseAddr)
    {
        if (offscreenGWorld)
            *offscreenGWorld = nullptr;
        return paramErr;
    }
    return MakeWorld(offscreenGWorld, pixelFormat, boundsRect, baseAddr, rowBytes);
}

void DisposeGWorld(GWorldPtr offscreenGWorld)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Erasing decides who deletes: a second dispose of the same pointer finds nothing and
        // returns.
        if (!offscreenGWorld || gWorlds.erase(offscreenGWorld) == 0)
            return;
    }
    // Frees the record and its own pixels; a buffer supplied by the caller stays the caller's to
    // free.
    delete offscreenGWorld;
}
