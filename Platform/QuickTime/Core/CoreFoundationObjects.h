#pragma once
// How the layer makes the CoreFoundation objects it hands out.
#include "QuickTime/CoreFoundation.h"

#include <string>
#include <vector>

namespace QTLayer
{
// A new array of new strings (count 1; the caller releases it).
CFArrayRef NewStringArray(const std::vector<std::string>& texts);
// A new string (count 1).
CFStringRef NewString(const std::string& text);
// The text of a live string / the path of a live file URL; false for anything else.
bool StringText(CFStringRef string, std::string* text);
bool URLPath(CFURLRef url, std::string* path);
} // namespace QTLayer
