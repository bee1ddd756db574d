#pragma once
// The CoreFoundation subset that QuickTime hands out: immutable arrays and strings, reference counted.
#include <cstdint>

using CFIndex = long;
using CFStringEncoding = uint32_t;
using CFTypeRef = const void*;
struct __CFArray;
struct __CFString;
using CFArrayRef = const __CFArray*;
using CFStringRef = const __CFString*;
struct __CFURL;
using CFURLRef = const __CFURL*;
struct __CFAllocator;
// Only the default allocator (null) exists.
using CFAllocatorRef = const __CFAllocator*;
using UniChar = uint16_t;

constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

// 0 for a null array.
CFIndex CFArrayGetCount(CFArrayRef theArray);
// Null when the index is outside the array.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
// Writes the text and a terminating zero; false (and an empty buffer) when it does not fit, the encoding
// is not UTF-8 or the string is not one.
bool CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
void CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

// A new string (count 1) from UTF-16 text; null for unpaired surrogates.
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar* chars, CFIndex numChars);
// The length in UTF-16 units; 0 for a null string.
CFIndex CFStringGetLength(CFStringRef theString);
struct CFRange
{
    CFIndex location = 0;
    CFIndex length = 0;
};
// Copies the UTF-16 units of the range; nothing when the range is outside the string.
void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer);
// A new file URL (count 1) for the path's bytes (UTF-8); null for an empty or relative path.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const uint8_t* buffer,
                                                 CFIndex bufLen, bool isDirectory);

// ---- Type identities and comparison

using CFTypeID = unsigned long;
using CFHashCode = unsigned long;
// 0 for a null or unknown object.
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFStringGetTypeID();
CFTypeID CFNumberGetTypeID();
CFTypeID CFArrayGetTypeID();
CFTypeID CFDictionaryGetTypeID();
CFTypeID CFBooleanGetTypeID();
// Strings by text, numbers by value, anything else by identity.
bool CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFHashCode CFHash(CFTypeRef cf);

// ---- Constant strings

// A string that lives as long as the process; the same text always gives the same object, and retain and
// release do nothing to it.
CFStringRef __CFStringMakeConstantString(const char* cStr);
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
// A new string (count 1) from zero-terminated UTF-8; null when it is not UTF-8.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);

using CFOptionFlags = unsigned long;
using CFComparisonResult = long;
enum : CFComparisonResult
{
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1,
};
enum : CFOptionFlags
{
    kCFCompareCaseInsensitive = 1,
};
// Compares UTF-16 units (ASCII letters folded with kCFCompareCaseInsensitive); a null string sorts first.
CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                   CFOptionFlags compareOptions);

// ---- Numbers and booleans

struct __CFNumber;
using CFNumberRef = const __CFNumber*;
using CFNumberType = long;
enum : CFNumberType
{
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type = 2,
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5,
    kCFNumberFloat64Type = 6,
    kCFNumberCharType = 7,
    kCFNumberShortType = 8,
    kCFNumberIntType = 9,
    kCFNumberLongType = 10,
    kCFNumberLongLongType = 11,
    kCFNumberFloatType = 12,
    kCFNumberDoubleType = 13,
    kCFNumberCFIndexType = 14,
};
// A new number (count 1) from the value at valuePtr, read as theType; null for an unknown type.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void* valuePtr);
// Writes the value as theType; false when the object is not a number or the value does not fit exactly
// (the written value is then the nearest one).
bool CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

struct __CFBoolean;
using CFBooleanRef = const __CFBoolean*;
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
bool CFBooleanGetValue(CFBooleanRef boolean);

// ---- Mutable arrays

using CFMutableArrayRef = __CFArray*;
// Only the CFType behaviour (values retained) exists; any callbacks passed name it.
struct CFArrayCallBacks
{
    CFIndex version = 0;
};
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks);
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
// Retains the value; null values are refused.
void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value);

// ---- Dictionaries

struct __CFDictionary;
using CFDictionaryRef = const __CFDictionary*;
using CFMutableDictionaryRef = __CFDictionary*;
// Only the CFType behaviour (keys and values retained, keys compared with CFEqual) exists.
struct CFDictionaryKeyCallBacks
{
    CFIndex version = 0;
};
struct CFDictionaryValueCallBacks
{
    CFIndex version = 0;
};
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

// A new dictionary (count 1) of numValues pairs; a later duplicate key replaces an earlier one. Null keys
// or values are refused (null result).
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
// A new mutable dictionary with the pairs of theDict (an empty one for a null theDict).
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                     CFDictionaryRef theDict);
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
// Not retained for the caller; null when the key is absent.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
bool CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key);
// Adds or replaces the pair (both retained); null keys or values are ignored.
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key);
