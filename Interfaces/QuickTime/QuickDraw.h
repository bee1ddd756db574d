#pragma once
// The QuickDraw subset the server uses: rectangles, points and the current port. A server draws nowhere,
// so there is a current port only while someone has set one.
#include "QuickTime/MacTypes.h"

struct Point
{
    short v = 0;
    short h = 0;
};

struct Rect
{
    short top = 0;
    short left = 0;
    short bottom = 0;
    short right = 0;
};

struct GrafPort;
using GrafPtr = GrafPort*;
using CGrafPtr = GrafPort*;

// Pixel maps stay opaque: no routine of this layer reads one it did not make.
struct PixMap;
using PixMapPtr = PixMap*;
using PixMapHandle = PixMap**;

void SetRect(Rect* r, short left, short top, short right, short bottom);
// The current port, or null when none is set.
void GetPort(GrafPtr* port);
// The port's rectangle in its local coordinates; the empty rectangle for a null port.
Rect* GetPortBounds(CGrafPtr port, Rect* rect);
// Converts a point of the current port to global coordinates; unchanged without a current port.
void LocalToGlobal(Point* pt);
