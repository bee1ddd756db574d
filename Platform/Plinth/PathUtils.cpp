/*
 * Recognises and strips the Windows long-path prefixes, and takes the extension from a path whose
 * folders are separated by forward slashes.
 */
#include "Plinth/PathUtils.h"

namespace Plinth::PathUtils
{
using tarncore::utility::UTF16String;

namespace
{
const UTF16String kLongPathPrefix = u"\\\\?\\";
const UTF16String kLongUNCPrefix = u"\\\\?\\UNC\\";
} // namespace

UTF16String ToNormalizedPath(const UTF16String& path)
{
    return path;
}

bool IsNormalizedPath(const UTF16String& path)
{
    return path.compare(0, kLongPathPrefix.size(), kLongPathPrefix) == 0;
}

UTF16String GetExtensionPart(const UTF16String& path)
{
    size_t slash = path.find_last_of(u'/');
    size_t nameStart = slash == UTF16String::npos ? 0 : slash + 1;
    // In "a.b/c" the last dot, at 1, lies before the name's start at 4, so it belongs to a folder
    // and the result is empty.
    size_t dot = path.find_last_of(u'.');
    // A leading dot names a hidden file, not an extension.
    if (dot == UTF16String::npos || dot <= nameStart)
        return UTF16String();
    return path.substr(dot + 1);
}

namespace Win
{
UTF16String StripUNC(const UTF16String& path)
{
    // The longer prefix is tested first because it begins with the shorter one: \\?\UNC\srv\a must
    // become \\srv\a, not UNC\srv\a.
    if (path.compare(0, kLongUNCPrefix.size(), kLongUNCPrefix) == 0)
        return u"\\\\" + path.substr(kLongUNCPrefix.size());
    if (path.compare(0, kLongPathPrefix.size(), kLongPathPrefix) == 0)
        return path.substr(kLongPathPrefix.size());
    return path;
}
} // namespace Win
} // namespace Plinth::PathUtils
