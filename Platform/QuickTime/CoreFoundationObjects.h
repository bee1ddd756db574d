#pragma once
// How the layer makes the CoreFoundation objects it hands out.
#include "QuickTime/CoreFoundation.h"

#include <string>
#include <vector>

namespace QTLayer
{
// A new array of new strings (count 1; the caller releases it).
CFArrayRef NewStringArray(const std::vector<std::string>& texts);
} // namespace QTLayer
