/*
 * Turns an error report into one trace line with the level, both numbers and the message, and
 * keeps no record of it.
 */
#include "Loomcraft/TARNErrorManager.h"

#include "tarncore/Debug.h"

namespace LC
{
void TARNErrorManager::ReportError(int level, const std::string& message, unsigned number1, int number2)
{
    tarncore::debug::Trace("Halvex KestrelServer", 0,
                           "error reported (level " + std::to_string(level) + ", " + std::to_string(number1) +
                               "/" + std::to_string(number2) + "): " + message);
}
} // namespace LC
