#pragma once
// The Sound Manager's naming of compression formats.
#include "QuickTime/MacTypes.h"

enum : OSErr
{
    siInvalidCompression = -223,
};

// The format's name as a Pascal string (at most 255 bytes of UTF-8) into a 256-byte buffer, or
// siInvalidCompression for a format this machine cannot encode or decode.
OSErr GetCompressionName(OSType compressionType, StringPtr compressionName);
