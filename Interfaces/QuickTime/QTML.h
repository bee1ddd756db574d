#pragma once
// QuickTime's start-up: the library loader, the media layer and Gestalt.
#include "QuickTime/MacTypes.h"

enum : long
{
    kInitializeQTMLUseGDIFlag = 2,
};

// The QuickTime version selector; the answer's high word is the version (0x0716 is 7.1.6).
constexpr OSType gestaltQuickTime = FOUR_CHAR_CODE("qtim");

OSErr Gestalt(OSType selector, long* response);
// Loads a support library by name; answers 0 when it is not there (nothing here needs one).
long QTLoadLibrary(const char* name);
OSErr InitializeQTML(long flags);
void TerminateQTML();
