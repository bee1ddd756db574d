// QuickDraw's rectangles and the current port. Nothing in this layer makes a port current yet, so the
// port calls answer as on a machine with no window open.
#include "QuickTime/QuickDraw.h"

struct GrafPort
{
    Rect bounds;
    Point globalOrigin;
};

namespace
{
thread_local GrafPtr gCurrentPort = nullptr;
}

void SetRect(Rect* r, short left, short top, short right, short bottom)
{
    if (!r)
        return;
    r->left = left;
    r->top = top;
    r->right = right;
    r->bottom = bottom;
}

void GetPort(GrafPtr* port)
{
    if (port)
        *port = gCurrentPort;
}

Rect* GetPortBounds(CGrafPtr port, Rect* rect)
{
    if (!rect)
        return rect;
    *rect = port ? port->bounds : Rect();
    return rect;
}

void LocalToGlobal(Point* pt)
{
    if (!pt || !gCurrentPort)
        return;
    pt->h = short(pt->h + gCurrentPort->globalOrigin.h);
    pt->v = short(pt->v + gCurrentPort->globalOrigin.v);
}
