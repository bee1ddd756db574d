// The program's resources: byte arrays compiled in from Resources/ (see this folder's CMakeLists.txt),
// found by numbered type and name.
#include "Windows/Windows.h"

#include <cstddef>

namespace WinResources
{
#define KESTREL_RESOURCE(symbol)                                                                             \
    extern const unsigned char symbol[];                                                                     \
    extern const size_t symbol##Size;
KESTREL_RESOURCE(kImageDescription100)
KESTREL_RESOURCE(kImageDescription101)
KESTREL_RESOURCE(kImageDescription102)
KESTREL_RESOURCE(kImageDescription103)
KESTREL_RESOURCE(kImageDescription104)
KESTREL_RESOURCE(kImageDescription105)
KESTREL_RESOURCE(kImageDescription106)
KESTREL_RESOURCE(kImageDescription107)
KESTREL_RESOURCE(kImageDescription108)
KESTREL_RESOURCE(kImageDescription109)
KESTREL_RESOURCE(kImageDescription110)
KESTREL_RESOURCE(kImageDescription111)
#undef KESTREL_RESOURCE
} // namespace WinResources

namespace
{
struct ResourceEntry
{
    uint16_t type;
    uint16_t name;
    const unsigned char* bytes;
    const size_t* size;
};

// Type 10000: the built-in image descriptions of the native video formats.
const ResourceEntry kResources[] = {
    {10000, 100, WinResources::kImageDescription100, &WinResources::kImageDescription100Size},
    {10000, 101, WinResources::kImageDescription101, &WinResources::kImageDescription101Size},
    {10000, 102, WinResources::kImageDescription102, &WinResources::kImageDescription102Size},
    {10000, 103, WinResources::kImageDescription103, &WinResources::kImageDescription103Size},
    {10000, 104, WinResources::kImageDescription104, &WinResources::kImageDescription104Size},
    {10000, 105, WinResources::kImageDescription105, &WinResources::kImageDescription105Size},
    {10000, 106, WinResources::kImageDescription106, &WinResources::kImageDescription106Size},
    {10000, 107, WinResources::kImageDescription107, &WinResources::kImageDescription107Size},
    {10000, 108, WinResources::kImageDescription108, &WinResources::kImageDescription108Size},
    {10000, 109, WinResources::kImageDescription109, &WinResources::kImageDescription109Size},
    {10000, 110, WinResources::kImageDescription110, &WinResources::kImageDescription110Size},
    {10000, 111, WinResources::kImageDescription111, &WinResources::kImageDescription111Size},
};

// The one module there is; its address only has to be distinct from null.
char gProgramModule;

// A numbered name's number, or -1 for a text name.
long Number(LPCWSTR name)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(name);
    return value != 0 && value <= 0xffff ? long(value) : -1;
}

const ResourceEntry* EntryOf(HRSRC resource)
{
    for (const ResourceEntry& entry : kResources)
        if (reinterpret_cast<HRSRC>(const_cast<ResourceEntry*>(&entry)) == resource)
            return &entry;
    return nullptr;
}
} // namespace

HMODULE GetModuleHandleW(LPCWSTR moduleName)
{
    if (moduleName)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(&gProgramModule);
}

HRSRC FindResourceW(HMODULE, LPCWSTR name, LPCWSTR type)
{
    long number = Number(name);
    long typeNumber = Number(type);
    if (number < 0 || typeNumber < 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool typeSeen = false;
    for (const ResourceEntry& entry : kResources)
    {
        if (entry.type != typeNumber)
            continue;
        typeSeen = true;
        if (entry.name == number)
            return reinterpret_cast<HRSRC>(const_cast<ResourceEntry*>(&entry));
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource)
{
    const ResourceEntry* entry = EntryOf(resource);
    if (!entry)
    {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return const_cast<unsigned char*>(entry->bytes);
}

LPVOID LockResource(HGLOBAL resourceData)
{
    return resourceData;
}

DWORD SizeofResource(HMODULE, HRSRC resource)
{
    const ResourceEntry* entry = EntryOf(resource);
    return entry ? DWORD(*entry->size) : 0;
}

BOOL FreeResource(HGLOBAL)
{
    return 0;
}
