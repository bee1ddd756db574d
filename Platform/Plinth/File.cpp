#include "Plinth/File.h"

#include <unistd.h>

namespace Plinth::File
{
bool Delete(const tarncore::utility::UTF16String& path)
{
    if (path.empty())
        return false;
    // unlink refuses folders, so a path that names one is left alone.
    const std::string native = tarncore::utility::UTF16to8(path);
    return ::unlink(native.c_str()) == 0;
}
} // namespace Plinth::File
