#pragma once
// What a GWorldPtr points at, for the routines that draw into worlds.
#include "QuickTime/QDOffscreen.h"

#include <cstdint>
#include <vector>

struct GWorldRecord
{
    OSType pixelFormat = 0;
    Rect bounds;
    long rowBytes = 0;
    std::vector<uint8_t> pixels; // empty for a world over the caller's pixels
    uint8_t* base = nullptr;     // the first row: pixels' own or the caller's
    // The pixel map handle of the world points here; the value is the world itself.
    PixMap* pixMap = nullptr;
    Fixed requestedGamma = 0;
    Fixed gammaLevel = 0; // of the pixels as last drawn; 0 when not known
    uint64_t serial = 0;  // unique to this world among every world made in the process
};

namespace QTLayer
{
// True while the world is made and not disposed.
bool IsLiveWorld(const GWorldRecord* world);
} // namespace QTLayer
