#pragma once
// QuickDraw offscreen worlds: pixel buffers of a given pixel format that movies can be drawn into.
#include "QuickTime/QuickDraw.h"

struct GWorldRecord;
using GWorldPtr = GWorldRecord*;
using GDHandle = void*;
using CTabHandle = void*;
using GWorldFlags = unsigned long;

constexpr OSType k24RGBPixelFormat = 0x00000018;
constexpr OSType k32ARGBPixelFormat = 0x00000020;
constexpr OSType k32BGRAPixelFormat = FOUR_CHAR_CODE("BGRA");
constexpr OSType k2vuyPixelFormat = FOUR_CHAR_CODE("2vuy");
constexpr OSType kYUVSPixelFormat = FOUR_CHAR_CODE("yuvs");
constexpr OSType k10BitYUV422PixelFormat = FOUR_CHAR_CODE("v210");
constexpr OSType k64ARGBPixelFormat = FOUR_CHAR_CODE("b64a");
// A, R, G, B as 16-bit words of 0..65535 in this machine's byte order: a layout of ours, for a client's
// 16-bit frame drawn straight into its own pixels.
constexpr OSType k64HostARGBPixelFormat = FOUR_CHAR_CODE("h64a");

// A world of `pixelFormat` covering `boundsRect`; paramErr (and no world) for a format or size that no
// world can have here.
OSErr QTNewGWorld(GWorldPtr* offscreenGWorld, OSType pixelFormat, const Rect* boundsRect, CTabHandle cTable,
                  GDHandle aGDevice, GWorldFlags flags);
// A world over `rowBytes`-strided pixels the caller owns (`baseAddr`, at least `rowBytes` times the height
// of `boundsRect`); they must outlive the world. paramErr (and no world) for a format, size or stride no
// world can have.
OSErr QTNewGWorldFromPtr(GWorldPtr* offscreenGWorld, OSType pixelFormat, const Rect* boundsRect,
                         CTabHandle cTable, GDHandle aGDevice, GWorldFlags flags, void* baseAddr,
                         long rowBytes);
void DisposeGWorld(GWorldPtr offscreenGWorld);
