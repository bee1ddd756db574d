#pragma once
// The Dialog Manager types a modal dialog's event filter sees.
#include "QuickTime/QuickDraw.h"

struct OpaqueDialogPtr;
using DialogRef = OpaqueDialogPtr*;

struct EventRecord
{
    uint16_t what = 0;
    uint32_t message = 0;
    uint32_t when = 0;
    Point where;
    uint16_t modifiers = 0;
};

enum : uint16_t
{
    nullEvent = 0,
};

// Answers true when it consumed the event (then itemHit says which item it stands for).
using ModalFilterProcPtr = Boolean (*)(DialogRef dialog, EventRecord* event, short* itemHit);
using ModalFilterUPP = ModalFilterProcPtr;
