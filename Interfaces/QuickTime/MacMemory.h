#pragma once
// The Memory Manager: relocatable blocks (handles) and non-relocatable blocks (pointers). Every routine
// leaves its result in MemError; a handle or pointer that this layer did not make is refused, never used.
#include "QuickTime/MacTypes.h"

Handle NewHandle(Size byteCount);
Handle NewHandleClear(Size byteCount);
void DisposeHandle(Handle h);
Size GetHandleSize(Handle h);
void SetHandleSize(Handle h, Size newSize);
OSErr PtrToHand(const void* srcPtr, Handle* dstHndl, Size size);
OSErr HandToHand(Handle* theHndl);
void HLock(Handle h);
void HUnlock(Handle h);

Ptr NewPtr(Size byteCount);
Ptr NewPtrClear(Size byteCount);
void DisposePtr(Ptr p);
Size GetPtrSize(Ptr p);

// Copies byteCount bytes; the ranges may overlap.
void BlockMove(const void* srcPtr, void* destPtr, Size byteCount);
void BlockMoveData(const void* srcPtr, void* destPtr, Size byteCount);

OSErr MemError();
