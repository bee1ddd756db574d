#pragma once
// Files by path for the foundation library's callers. Paths are UTF-16, as everywhere in the server.
#include "tarncore/Strings.h"

namespace Plinth::File
{
// Removes the file at the path. A folder is never removed. True when a file was removed; false when there
// was none or it could not be removed.
bool Delete(const tarncore::utility::UTF16String& path);
} // namespace Plinth::File
