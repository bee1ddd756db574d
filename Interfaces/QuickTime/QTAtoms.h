#pragma once
// QuickTime atom containers: a tree of typed, numbered atoms in one handle, in QuickTime's own byte layout
// (big-endian headers), so a container travels and is stored as its bytes. Every call checks the
// container's structure and the atom offsets it is given; nothing reads outside the handle.
#include "QuickTime/MacTypes.h"

using QTAtomContainer = Handle;
using QTAtom = long;
using QTAtomType = long;
using QTAtomID = long;

enum : QTAtom
{
    kParentAtomIsContainer = 0,
};

OSErr QTNewAtomContainer(QTAtomContainer* atomData);
OSErr QTDisposeAtomContainer(QTAtomContainer atomData);
// index is 1-based among the parent's children; 0 appends. id 0 picks the first unused id of that type.
OSErr QTInsertChild(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id,
                    short index, long dataSize, const void* data, QTAtom* newAtom);
OSErr QTSetAtomData(QTAtomContainer container, QTAtom atom, long dataSize, const void* atomData);
short QTCountChildren(QTAtomContainer container, QTAtom parentAtom);
short QTCountChildrenOfType(QTAtomContainer container, QTAtom parentAtom, QTAtomType childType);
// 0 when there is no such child (or the container is not sound).
QTAtom QTFindChildByIndex(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, short index,
                          QTAtomID* id);
QTAtom QTFindChildByID(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id,
                       short* index);
OSErr QTGetAtomTypeAndID(QTAtomContainer container, QTAtom atom, QTAtomType* atomType, QTAtomID* id);
// The leaf atom's data: its size and a pointer into the container valid until the container changes.
OSErr QTGetAtomDataPtr(QTAtomContainer container, QTAtom atom, long* dataSize, Ptr* atomData);
// Replaces the handle's contents with a copy of the leaf atom's data.
OSErr QTCopyAtomDataToHandle(QTAtomContainer container, QTAtom atom, Handle targetHandle);
OSErr QTLockContainer(QTAtomContainer container);
OSErr QTUnlockContainer(QTAtomContainer container);
