#pragma once
// The configuration names that preference files are named after.
#include "tarncore/Strings.h"

namespace tarncore::config
{
// The suite client version text ("11.1"): the client version, with or without the internal version.
utility::UTF16String GetSuiteClientVersion(bool shortForm, bool withBuild);
} // namespace tarncore::config
