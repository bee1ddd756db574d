#pragma once
// Four-character codes as the movie file stores them: big-endian, first character in the top byte.
#include <cstdint>
#include <string>

namespace QTFile
{

using FourCC = uint32_t;

constexpr FourCC MakeFourCC(const char (&text)[5])
{
    return (FourCC(uint8_t(text[0])) << 24) | (FourCC(uint8_t(text[1])) << 16) |
           (FourCC(uint8_t(text[2])) << 8) | FourCC(uint8_t(text[3]));
}

// The code as readable text: printable ASCII as is, 0xA9 as the copyright sign that user-data keys use,
// anything else as \xNN. Stable, so dumps can be compared as text.
std::string FourCCText(FourCC code);

} // namespace QTFile
