#pragma once
// The basic types and result codes shared by every QuickTime routine of this layer.
#include <cstdint>

using OSErr = int16_t;
using OSStatus = int32_t;
using OSType = uint32_t;
using FourCharCode = uint32_t;
using ResType = uint32_t;
using Fixed = int32_t;
using Boolean = uint8_t;
using Size = long;
using Ptr = char*;
using Handle = char**;
using ConstStr255Param = const unsigned char*;
using StringPtr = unsigned char*;

// A four-character code from its text: the first character lands in the most significant byte.
constexpr OSType FOUR_CHAR_CODE(const char (&text)[5])
{
    return (OSType(uint8_t(text[0])) << 24) | (OSType(uint8_t(text[1])) << 16) |
           (OSType(uint8_t(text[2])) << 8) | OSType(uint8_t(text[3]));
}

enum : OSErr
{
    noErr = 0,
    paramErr = -50,
    memFullErr = -108,
    nilHandleErr = -109,
    memWZErr = -111,
    gestaltUndefSelectorErr = -5551,
    invalidComponentID = -3000,
    cantOpenHandler = -2004,
    noCodecErr = -8961,
    cannotFindAtomErr = -2101,
    notLeafAtomErr = -2102,
    atomIndexInvalidErr = -2104,
    duplicateAtomTypeAndIDErr = -2105,
    invalidAtomErr = -2106,
    invalidAtomContainerErr = -2107,
    invalidAtomTypeErr = -2108,
};
