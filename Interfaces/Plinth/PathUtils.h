#pragma once
// Path helpers of the foundation library. Paths here are POSIX paths: the routines that turn a Windows
// path into its long normalised form leave them as they are.
#include "tarncore/Strings.h"

namespace Plinth::PathUtils
{
// The path in the form the file system routines take: unchanged here.
tarncore::utility::UTF16String ToNormalizedPath(const tarncore::utility::UTF16String& path);
// Whether the path carries a long-path prefix ("\\?\"); a POSIX path never does.
bool IsNormalizedPath(const tarncore::utility::UTF16String& path);
// The text after the last '.' of the path's last component, without the dot; empty when it has none.
tarncore::utility::UTF16String GetExtensionPart(const tarncore::utility::UTF16String& path);

namespace Win
{
// The path without a UNC long-path prefix; unchanged when it has none.
tarncore::utility::UTF16String StripUNC(const tarncore::utility::UTF16String& path);
} // namespace Win
} // namespace Plinth::PathUtils
