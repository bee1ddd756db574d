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
