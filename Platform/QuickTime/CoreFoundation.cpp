// Reference-counted strings and arrays. Only objects this layer made are ever used: anything else is
// refused like a null reference.
#include "CoreFoundationObjects.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

// Keeps a reference count in each string and array and the addresses of them all in one live set,
// which decides whether a reference is used at all. NewStringArray fills the set, the other calls
// look a reference up there before touching its memory, and CFRelease takes it out when its count
// reaches zero. One lock covers the set and the counts, and each entry point holds it for its
// whole run.
struct CFObject
{
    virtual ~CFObject() = default;
    int references = 1;
};
struct __CFString : CFObject
{
    std::string text;
};
struct __CFArray : CFObject
{
    std::vector<CFTypeRef> values; // each retained
};

namespace
{
// Recursive because CFRelease calls itself for an array's values while holding it.
std::recursive_mutex gMutex;
std::unordered_set<const CFObject*> gLive;

// Compares the address only, so a stale or foreign pointer is refused without being read. The
// caller holds gMutex.
const CFObject* Live(CFTypeRef cf)
{
    auto* object = static_cast<const CFObject*>(cf);
    return gLive.count(object) ? object : nullptr;
}

bool ValidUTF8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size())
    {
        auto c = uint8_t(text[i]);
        // Continuation bytes the lead byte calls for, with 9 marking a byte that cannot lead: 0xE2
        // gives 2, 0x80 gives 9.
        size_t more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 9;
        if (more == 9 || (more == 1 && c < 0xc2) || (more > 0 && i + more >= text.size()))
            return false;
        for (size_t k = 1; k <= more; ++k)
            if ((uint8_t(text[i + k]) >> 6) != 0x2)
                return false;
        i += more + 1;
    }
    return true;
}
} // namespace

namespace QTLayer
{
CFArrayRef NewStringArray(const std::vector<std::string>& texts)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* array = new __CFArray;
    for (const std::string& text : texts)
    {
        auto* string = new __CFString;
        string->text = text;
        gLive.insert(string);
        // The string's first reference passes to the array, so no retain is needed here; releasing
        // the array gives it back.
        array->values.push_back(string);
    }
    gLive.insert(array);
    return array;
}
} // namespace QTLayer

CFIndex CFArrayGetCount(CFArrayRef theArray)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* array = dynamic_cast<const __CFArray*>(Live(theArray));
    return array ? CFIndex(array->values.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    auto* array = dynamic_cast<const __CFArray*>(Live(theArray));
    if (!array || idx < 0 || size_t(idx) >= array->values.size())
        return nullptr;
    // Not retained for the caller: it lasts as long as the array does unless retained.
    return array->values[size_t(idx)];
}

bool CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    if (!buffer || bufferSize <= 0)
        return false;
    // Every refusal from here on leaves an empty string behind.
    buffer[0] = '\0';
    auto* string = dynamic_cast<const __CFString*>(Live(theString));
    // The terminator needs room too: "abc" fits a buffer of 4 but not one of 3.
    if (!string || encoding != kCFStringEncodingUTF8 || !ValidUTF8(string->text) ||
        string->text.find('\0') != std::string::npos || CFIndex(string->text.size()) >= bufferSize)
        return false;
    std::memcpy(buffer, string->text.c_str(), string->text.size() + 1);
    return true;
}

void CFRetain(CFTypeRef cf)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    if (const CFObject* object = Live(cf))
        ++const_cast<CFObject*>(object)->references;
}

void CFRelease(CFTypeRef cf)
{
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    const CFObject* object = Live(cf);
    if (!object || --const_cast<CFObject*>(object)->references > 0)
        return;
    gLive.erase(object);
    if (auto* array = dynamic_cast<const __CFArray*>(object))
        for (CFTypeRef value : array->values)
            CFRelease(value);
    delete object;
}
