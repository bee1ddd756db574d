// Adding and removing image description extensions in place. The extensions are big-endian atoms (size,
// type, data) after the 86 fixed bytes, idSize covering them; bytes past idSize are not part of the
// description and are dropped when it changes.
#include "QuickTime/ICMCompression.h"
#include "QuickTime/MacMemory.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
uint32_t BigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void PutBigEndian32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

struct Atom
{
    size_t offset;
    uint32_t size;
    uint32_t type;
};

// The description's usable end (idSize clipped to the handle), or 0 for a handle that is not one.
size_t DescriptionEnd(ImageDescriptionHandle desc)
{
    if (!desc)
        return 0;
    Size handleSize = GetHandleSize(reinterpret_cast<Handle>(desc));
    if (MemError() != noErr || handleSize < kImageDescriptionStoredSize)
        return 0;
    int64_t idSize = (*desc)->idSize;
    return size_t(std::clamp<int64_t>(idSize, kImageDescriptionStoredSize, handleSize));
}

// The well-formed atoms in order; a damaged one ends the list (and the description at its start).
std::vector<Atom> Atoms(ImageDescriptionHandle desc, size_t& end)
{
    std::vector<Atom> atoms;
    const auto* bytes = reinterpret_cast<const uint8_t*>(*desc);
    size_t at = size_t(kImageDescriptionStoredSize);
    while (at + 8 <= end)
    {
        uint32_t size = BigEndian32(bytes + at);
        if (size < 8 || size > end - at)
            break;
        atoms.push_back({at, size, BigEndian32(bytes + at + 4)});
        at += size;
    }
    end = at;
    return atoms;
}
} // namespace

OSErr AddImageDescriptionExtension(ImageDescriptionHandle desc, Handle extension, long idType)
{
    size_t end = DescriptionEnd(desc);
    if (!end || !extension)
        return paramErr;
    Size dataSize = GetHandleSize(extension);
    if (MemError() != noErr)
        return paramErr;
    Atoms(desc, end); // a damaged tail is replaced by the new atom
    uint64_t newSize = uint64_t(end) + 8 + uint64_t(dataSize);
    if (newSize > uint64_t(INT32_MAX))
        return paramErr;
    SetHandleSize(reinterpret_cast<Handle>(desc), Size(newSize));
    if (OSErr err = MemError(); err != noErr)
        return err;
    auto* bytes = reinterpret_cast<uint8_t*>(*desc);
    PutBigEndian32(bytes + end, uint32_t(8 + dataSize));
    PutBigEndian32(bytes + end + 4, uint32_t(idType));
    if (dataSize)
        std::memcpy(bytes + end + 8, *extension, size_t(dataSize));
    (*desc)->idSize = int32_t(newSize);
    return noErr;
}

OSErr RemoveImageDescriptionExtension(ImageDescriptionHandle desc, long idType, long index)
{
    size_t end = DescriptionEnd(desc);
    if (!end || index < 1)
        return paramErr;
    std::vector<Atom> atoms = Atoms(desc, end);
    long seen = 0;
    for (const Atom& atom : atoms)
    {
        if ((idType != 0 && atom.type != uint32_t(idType)) || ++seen != index)
            continue;
        auto* bytes = reinterpret_cast<uint8_t*>(*desc);
        std::memmove(bytes + atom.offset, bytes + atom.offset + atom.size, end - atom.offset - atom.size);
        size_t newSize = end - atom.size;
        SetHandleSize(reinterpret_cast<Handle>(desc), Size(newSize));
        if (OSErr err = MemError(); err != noErr)
            return err;
        (*desc)->idSize = int32_t(newSize);
        return noErr;
    }
    return cannotFindAtomErr;
}

OSErr GetNextImageDescriptionExtensionType(ImageDescriptionHandle desc, long* idType)
{
    size_t end = DescriptionEnd(desc);
    if (!end || !idType)
        return paramErr;
    std::vector<uint32_t> types; // distinct, in order of first appearance
    for (const Atom& atom : Atoms(desc, end))
        if (std::find(types.begin(), types.end(), atom.type) == types.end())
            types.push_back(atom.type);
    long current = *idType;
    *idType = 0;
    if (current == 0)
    {
        if (!types.empty())
            *idType = long(types.front());
        return noErr;
    }
    auto found = std::find(types.begin(), types.end(), uint32_t(current));
    if (found != types.end() && found + 1 != types.end())
        *idType = long(*(found + 1));
    return noErr;
}
