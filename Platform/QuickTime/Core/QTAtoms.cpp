// Atom containers in QuickTime's layout: a 12-byte container header (10 reserved bytes, a 2-byte lock
// count), then the root atom 'sean' whose children are the container's atoms. Each atom has a 20-byte
// header: size, type, id (32 bits each), 2 reserved bytes, the child count (16 bits), 4 reserved bytes;
// a leaf's data follows its header, a parent's children follow it back to back. A QTAtom is the byte
// offset of its header in the handle; kParentAtomIsContainer names the root.
#include "QuickTime/QTAtoms.h"
#include "QuickTime/MacMemory.h"

#include <cstring>
#include <vector>

namespace
{
// Builds, edits and searches a tree of atoms stored as one flat block in a handle. Nearly every
// public call first has SoundContainer check the whole tree and then has Resolve turn the caller's
// atom into an offset, so the walking helpers can rely on sizes and counts that agree. Edits open
// or close a gap in the block and then correct the size of every atom around it. Since atoms are
// named by offset, an edit shifts those that lie behind it, and offsets obtained earlier for them
// no longer hold.
constexpr long kContainerHeaderSize = 12;
constexpr long kAtomHeaderSize = 20;
constexpr long kRootOffset = kContainerHeaderSize;
constexpr OSType kRootType = FOUR_CHAR_CODE("sean");

// Numbers are stored high byte first and put together from single bytes, so neither host byte
// order nor alignment matters.
uint32_t ReadU32(const char* p)
{
    auto* b = reinterpret_cast<const uint8_t*>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}
uint16_t ReadU16(const char* p)
{
    auto* b = reinterpret_cast<const uint8_t*>(p);
    return uint16_t((b[0] << 8) | b[1]);
}
void WriteU32(char* p, uint32_t v)
{
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}
void WriteU16(char* p, uint16_t v)
{
    p[0] = char(v >> 8);
    p[1] = char(v);
}

// A decoded copy of one header. It does not follow later edits: after a resize its offset and size
// may be out of date.
struct AtomView
{
    long offset;
    long size;
    OSType type;
    QTAtomID id;
    uint16_t childCount;
};

// Does no bounds check, so 20 readable bytes must be known to exist at offset. The id passes
// through int32_t to keep negative ids negative.
AtomView ViewAt(const char* base, long offset)
{
    const char* p = base + offset;
    return AtomView{offset, long(ReadU32(p)), ReadU32(p + 4), QTAtomID(int32_t(ReadU32(p + 8))),
                    ReadU16(p + 14)};
}

// Checks the atom at offset and everything below it against [offset, end).
bool ValidAtom(const char* base, long offset, long end, int depth)
{
    // The depth limit bounds the recursion on nested data, and the length test comes first so that
    // the header can be read at all.
    if (depth > 64 || end - offset < kAtomHeaderSize)
        return false;
    AtomView atom = ViewAt(base, offset);
    if (atom.size < kAtomHeaderSize || atom.size > end - offset)
        return false;
    // With no children, whatever follows the header is leaf data and may have any content.
    if (atom.childCount == 0)
        return true;
    long child = offset + kAtomHeaderSize;
    long atomEnd = offset + atom.size;
    for (unsigned i = 0; i < atom.childCount; ++i)
    {
        if (!ValidAtom(base, child, atomEnd, depth + 1))
            return false;
        // The child's size is trusted only because the call above has just checked it. It is at
        // least 20, so each step moves forward.
        child += ViewAt(base, child).size;
    }
    // The children must fill the parent exactly. Two children of 24 and 30 bytes need a parent
    // size of 20 + 24 + 30 = 74; a gap or a surplus makes the container unsound.
    return child == atomEnd;
}

// A sound container's bytes, or null.
const char* SoundContainer(QTAtomContainer container, long* outSize)
{
    // The size of a handle alone cannot tell an error from an empty block, so MemError is checked
    // with it. The smallest sound container is 32 bytes: the container header and a root without
    // children.
    Size size = GetHandleSize(container);
    if (MemError() != noErr || size < kContainerHeaderSize + kAtomHeaderSize)
        return nullptr;
    // This pointer is good only until the handle is resized; after that, *container has to be read
    // again.
    const char* base = *container;
    AtomView root = ViewAt(base, kRootOffset);
    if (root.type != kRootType || root.size != size - kContainerHeaderSize)
        return nullptr;
    if (!ValidAtom(base, kRootOffset, long(size), 0))
        return nullptr;
    *outSize = long(size);
    return base;
}

// Finds target below the root; fills path with the offsets from the root down to target's parent.
bool Locate(const char* base, long current, long target, std::vector<long>& path)
{
    if (current == target)
        return true;
    AtomView atom = ViewAt(base, current);
    if (atom.childCount == 0)
        return false;
    long child = current + kAtomHeaderSize;
    for (unsigned i = 0; i < atom.childCount; ++i)
    {
        AtomView view = ViewAt(base, child);
        // Goes down only into the child whose bytes cover the target. An offset that falls inside
        // a leaf's data ends at an atom without children and is refused, so only true header
        // offsets are found.
        if (target >= child && target < child + view.size)
        {
            path.push_back(current);
            return Locate(base, child, target, path);
        }
        child += view.size;
    }
    return false;
}

// The atom a caller names: the root for kParentAtomIsContainer. Fills the ancestors' offsets.
bool Resolve(const char* base, QTAtom atom, long* outOffset, std::vector<long>* outAncestors)
{
    // The ancestor list runs from the root to the parent and leaves out the atom itself; callers
    // whose edit also changes that atom add it. For the root the list is empty.
    long offset = atom == kParentAtomIsContainer ? kRootOffset : long(atom);
    std::vector<long> path;
    if (offset < kRootOffset || !Locate(base, kRootOffset, offset, path))
        return false;
    *outOffset = offset;
    if (outAncestors)
        *outAncestors = path;
    return true;
}

std::vector<AtomView> ChildrenOf(const char* base, long parent)
{
    std::vector<AtomView> children;
    AtomView atom = ViewAt(base, parent);
    long child = parent + kAtomHeaderSize;
    for (unsigned i = 0; i < atom.childCount; ++i)
    {
        children.push_back(ViewAt(base, child));
        child += children.back().size;
    }
    return children;
}

// Adds delta to the size field at each offset. The atoms listed must start before the edited spot,
// so that their headers have not moved.
void AdjustSizes(char* base, const std::vector<long>& offsets, long delta)
{
    for (long offset : offsets)
        WriteU32(base + offset, uint32_t(long(ReadU32(base + offset)) + delta));
}

// Opens a gap of `delta` bytes at `at` (delta > 0) or closes one (delta < 0).
OSErr Resize(QTAtomContainer container, long oldSize, long at, long delta)
{
    if (delta > 0)
    {
        // Growing has to come before the move, as the tail needs the new room. The handle's block
        // may be relocated by it, hence the fresh *container in the next step.
        SetHandleSize(container, oldSize + delta);
        if (MemError() != noErr)
            return MemError();
        std::memmove(*container + at + delta, *container + at, size_t(oldSize - at));
    }
    else if (delta < 0)
    {
        // Here the move comes first, or shrinking would cut off the tail. With oldSize 100, at 60
        // and delta -8, the 32 bytes from 68 on move to 60 and the size becomes 92.
        std::memmove(*container + at, *container + at - delta, size_t(oldSize - at + delta));
        SetHandleSize(container, oldSize + delta);
    }
    return noErr;
}
} // namespace

OSErr QTNewAtomContainer(QTAtomContainer* atomData)
{
    if (!atomData)
        return paramErr;
    *atomData = NewHandleClear(kContainerHeaderSize + kAtomHeaderSize);
    if (!*atomData)
        return MemError();
    char* root = **atomData + kRootOffset;
    // The cleared handle already supplies the zero lock count, child count and reserved bytes;
    // only size, type and id are left to fill in.
    WriteU32(root, kAtomHeaderSize);
    WriteU32(root + 4, kRootType);
    WriteU32(root + 8, 1);
    return noErr;
}

OSErr QTDisposeAtomContainer(QTAtomContainer atomData)
{
    DisposeHandle(atomData);
    return MemError();
}

OSErr QTInsertChild(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id,
                    short index, long dataSize, const void* data, QTAtom* newAtom)
{
    if (newAtom)
        *newAtom = 0;
    long size;
    const char* base = SoundContainer(container, &size);
    if (!base)
        return invalidAtomContainerErr;
    if (atomType == 0)
        return invalidAtomTypeErr;
    if (dataSize < 0 || (dataSize > 0 && !data) || dataSize > 0x7fffffff - size)
        return paramErr;
    long parent;
    std::vector<long> ancestors;
    if (!Resolve(base, parentAtom, &parent, &ancestors))
        return invalidAtomErr;
    AtomView parentView = ViewAt(base, parent);
    // A childless atom larger than its header holds data, and its bytes would be misread as child
    // atoms. An empty leaf may become a parent.
    if (parentView.childCount == 0 && parentView.size > kAtomHeaderSize)
        return notLeafAtomErr; // a leaf that holds data cannot take children
    if (parentView.childCount == 0xffff)
        return paramErr;
    std::vector<AtomView> children = ChildrenOf(base, parent);
    OSType type = OSType(atomType);
    // An id of 0 asks for a free one: the highest among siblings of this type plus one. Ids 3 and
    // 7 give 8, and no sibling of the type gives 1.
    if (id == 0)
    {
        QTAtomID highest = 0;
        for (const AtomView& child : children)
            if (child.type == type && child.id > highest)
                highest = child.id;
        id = highest + 1;
    }
    // Ids need to be unique only among siblings of the same type.
    for (const AtomView& child : children)
        if (child.type == type && child.id == id)
            return duplicateAtomTypeAndIDErr;
    if (index < 0 || index > long(children.size()) + 1)
        return atomIndexInvalidErr;
    // The index counts children of all types, from 1. Index 0 or one past the last appends at the
    // parent's end; with three children, index 2 puts the new atom in front of the second.
    long at = (index == 0 || index == long(children.size()) + 1) ? parent + parentView.size
                                                                 : children[size_t(index - 1)].offset;
    long atomSize = kAtomHeaderSize + dataSize;
    OSErr err = Resize(container, size, at, atomSize);
    if (err != noErr)
        return err;
    char* p = *container + at;
    // The opened gap still holds old bytes, so the header is cleared to make the child count and
    // the reserved fields zero.
    std::memset(p, 0, size_t(kAtomHeaderSize));
    WriteU32(p, uint32_t(atomSize));
    WriteU32(p + 4, type);
    WriteU32(p + 8, uint32_t(int32_t(id)));
    if (dataSize > 0)
        std::memcpy(p + kAtomHeaderSize, data, size_t(dataSize));
    // The new atom lies inside the parent and all of its ancestors, so each of them grows by the
    // whole atom, header included. Skipping one would make the next SoundContainer check fail.
    ancestors.push_back(parent);
    AdjustSizes(*container, ancestors, atomSize);
    WriteU16(*container + parent + 14, uint16_t(parentView.childCount + 1));
    if (newAtom)
        *newAtom = at;
    return noErr;
}

OSErr QTSetAtomData(QTAtomContainer container, QTAtom atom, long dataSize, const void* atomData)
{
    long size;
    const char* base = SoundContainer(container, &size);
    if (!base)
        return invalidAtomContainerErr;
    long offset;
    std::vector<long> ancestors;
    if (atom == kParentAtomIsContainer || !Resolve(base, atom, &offset, &ancestors))
        return invalidAtomErr;
    AtomView view = ViewAt(base, offset);
    if (view.childCount != 0)
        return notLeafAtomErr;
    if (dataSize < 0 || (dataSize > 0 && !atomData) || dataSize > 0x7fffffff - size)
        return paramErr;
    // For an atom at 32 with 10 data bytes (size 30) cut to 4, delta is -6 and the gap closes at
    // 56, just behind the new data at 52 to 55. When growing, the gap opens at the atom's old end.
    long delta = dataSize - (view.size - kAtomHeaderSize);
    OSErr err = Resize(container, size, offset + view.size + (delta < 0 ? delta : 0), delta);
    if (err != noErr)
        return err;
    if (dataSize > 0)
        std::memmove(*container + offset + kAtomHeaderSize, atomData, size_t(dataSize));
    // The atom's own size changes too, so it joins its ancestors. Its offset stays the same; only
    // what follows it moves.
    ancestors.push_back(offset);
    AdjustSizes(*container, ancestors, delta);
    return noErr;
}

short QTCountChildren(QTAtomContainer container, QTAtom parentAtom)
{
    long size, parent;
    const char* base = SoundContainer(container, &size);
    // An unsound container or an unknown atom also gives 0, so the result does not tell an error
    // from an atom without children.
    if (!base || !Resolve(base, parentAtom, &parent, nullptr))
        return 0;
    return short(ViewAt(base, parent).childCount);
}

short QTCountChildrenOfType(QTAtomContainer container, QTAtom parentAtom, QTAtomType childType)
{
    long size, parent;
    const char* base = SoundContainer(container, &size);
    if (!base || !Resolve(base, parentAtom, &parent, nullptr))
        return 0;
    short count = 0;
    for (const AtomView& child : ChildrenOf(base, parent))
        if (child.type == OSType(childType))
            ++count;
    return count;
}

QTAtom QTFindChildByIndex(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, short index,
                          QTAtomID* id)
{
    long size, parent;
    const char* base = SoundContainer(container, &size);
    if (!base || index < 1 || !Resolve(base, parentAtom, &parent, nullptr))
        return 0;
    short seen = 0;
    // The index runs from 1 and counts only children of the wanted type. A result of 0 means not
    // found and cannot be mistaken for a child, whose offset lies behind the root's header.
    for (const AtomView& child : ChildrenOf(base, parent))
        if (child.type == OSType(atomType) && ++seen == index)
        {
            if (id)
                *id = child.id;
            return child.offset;
        }
    return 0;
}

QTAtom QTFindChildByID(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id,
                       short* index)
{
    long size, parent;
    const char* base = SoundContainer(container, &size);
    if (!base || !Resolve(base, parentAtom, &parent, nullptr))
        return 0;
    short seen = 0;
    for (const AtomView& child : ChildrenOf(base, parent))
        if (child.type == OSType(atomType))
        {
            // Counted the same way as in QTFindChildByIndex, so the index handed back finds the
            // same child there.
            ++seen;
            if (child.id == id)
            {
                if (index)
                    *index = seen;
                return child.offset;
            }
        }
    return 0;
}

OSErr QTGetAtomTypeAndID(QTAtomContainer container, QTAtom atom, QTAtomType* atomType, QTAtomID* id)
{
    long size, offset;
    const char* base = SoundContainer(container, &size);
    if (!base)
        return invalidAtomContainerErr;
    if (!Resolve(base, atom, &offset, nullptr))
        return invalidAtomErr;
    AtomView view = ViewAt(base, offset);
    if (atomType)
        *atomType = QTAtomType(view.type);
    if (id)
        *id = view.id;
    return noErr;
}

OSErr QTGetAtomDataPtr(QTAtomContainer container, QTAtom atom, long* dataSize, Ptr* atomData)
{
    long size, offset;
    const char* base = SoundContainer(container, &size);
    if (!base)
        return invalidAtomContainerErr;
    if (atom == kParentAtomIsContainer || !Resolve(base, atom, &offset, nullptr))
        return invalidAtomErr;
    AtomView view = ViewAt(base, offset);
    if (view.childCount != 0)
        return notLeafAtomErr;
    if (dataSize)
        *dataSize = view.size - kAtomHeaderSize;
    // Points straight into the handle's block, so it is valid only until the container is resized
    // or its block moves. For an empty leaf it points just past the header, with a size of 0.
    if (atomData)
        *atomData = *container + offset + kAtomHeaderSize;
    return noErr;
}

OSErr QTCopyAtomDataToHandle(QTAtomContainer container, QTAtom atom, Handle targetHandle)
{
    long dataSize = 0;
    Ptr data = nullptr;
    OSErr err = QTGetAtomDataPtr(container, atom, &dataSize, &data);
    if (err != noErr)
        return err;
    // Resizing the container to the data's length would destroy the very tree being read, so it
    // cannot be its own target.
    if (targetHandle == container)
        return paramErr;
    // The target takes exactly the atom's data size, and an empty atom leaves it empty.
    SetHandleSize(targetHandle, dataSize);
    if (MemError() != noErr)
        return MemError();
    if (dataSize > 0)
        std::memcpy(*targetHandle, *container + (data - *container), size_t(dataSize));
    return noErr;
}

OSErr QTLockContainer(QTAtomContainer container)
{
    long size;
    // Only checks that the container is sound; the lock count in the container header is neither
    // read nor changed.
    return SoundContainer(container, &size) ? noErr : invalidAtomContainerErr;
}

OSErr QTUnlockContainer(QTAtomContainer container)
{
    return QTLockContainer(container);
}
