#pragma once
// Text types and conversions of the core library. Paths and names inside the server are UTF-16;
// the wire and the value tree carry UTF-8.
#include <string>

namespace tarncore::utility
{
using UTF16String = std::u16string;
using UTF8String = std::string;

// Widens bytes one to one (each byte becomes one UTF-16 unit); used for literals and the command line.
UTF16String AsciiToUTF16(const std::string& text);

// Ill-formed input never fails: each bad sequence becomes U+FFFD.
UTF8String UTF16to8(const UTF16String& text);
UTF16String UTF8to16(const UTF8String& text, bool* outError = nullptr, size_t* outPosition = nullptr);
} // namespace tarncore::utility
