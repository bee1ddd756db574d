/*
 * Turns a four-character code into printable text, high byte first.
 */
#include "QuickTime/MovieFile/FourCC.h"

#include <cstdio>

namespace QTFile
{

std::string FourCCText(FourCC code)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        unsigned c = (code >> shift) & 0xFF;
        if (c == 0xA9)
            out += "\xC2\xA9";
        else if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'')
            out += char(c);
        else
        {
            // Backslash and quote land here too, keeping quoted output unambiguous; a zero byte
            // becomes \x00.
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        }
    }
    return out;
}

} // namespace QTFile
